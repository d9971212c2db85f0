// What the repo sub-command fetches: packages and metadata checked against their index, downloads
// bounded by size and rate, passwords kept out of what it writes, reports made on threads and
// development trees reused for their own pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

#include "repoprogram.hpp"
#include "support/compress.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/formats/digest.hpp"

using namespace repotest::preamble;

TEST(RepoCommand, PackagesThatDifferFromTheirChecksumFailTheirPair) {
    RepoProgram p;
    // The target's httpd answers with the origin's httpd: a package, but not the one indexed.
    // Its size is made the indexed one's (the two builds' sizes differ by a byte or two from
    // build to build), so that the checksum, not the size, tells them apart.
    const std::string target_httpd = "/t/x86_64/Packages/" + served_name("dueltarget", "Packages", "httpd-");
    const std::string origin_httpd = served_name("duelorigin", "Packages", "httpd-");
    std::string other = testsupport::read_file(testsupport::served_repo("duelorigin") + "/x86_64/Packages/" +
                                               origin_httpd);
    other.resize(fs::file_size(testsupport::served_repo("dueltarget") + "/x86_64/Packages/" +
                               served_name("dueltarget", "Packages", "httpd-")),
                 '\0');
    p.mirror.on(target_httpd, testsupport::HttpReply{200, {}, other});
    // The target's debug package of libpq cannot be had: the pair goes on without it.
    const std::string debug = "/t/x86_64/debug/Packages/" +
                              served_name("dueltarget", "debug/Packages", "libpq-debuginfo-");
    p.mirror.on(debug, testsupport::HttpReply{404, {}, "gone"});

    auto r = p.run(p.repo_args());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string printed = "Abnormal exit, error_code: 1012, error_msg: download file error: " +
                                p.mirror.url(target_httpd) + ": checksum mismatch: sha256 ";
    EXPECT_TRUE(r.out.starts_with(printed)) << r.out;
    tool::Json repo = tool::json_load_file(only_report(p.output()) / "repo.json");
    for (const tool::Json& row : repo["mirrorset"]) {
        if (row["name"] == "httpd")
            EXPECT_EQ(row["error"]["error_code"], "1012") << row.dump();
        else
            EXPECT_FALSE(row.contains("error")) << row.dump();
    }
    const std::string log = testsupport::read_file(p.root / "tmp/orvane_tarnixer.log");
    EXPECT_NE(log.find("unpacking debuginfo rpm: " + fs::path(debug).filename().string() +
                       " error: download file error: " + p.mirror.url(debug) + ": answered with status 404"),
              std::string::npos)
        << log;
}

// Reports written on several threads are those of one, document for document and in the
// archive's member order; where detail reports fail, the task fails with the first in row order.
TEST(RepoCommand, ReportsOnThreadsEqualThoseOfOneThread) {
    std::map<std::string, std::map<std::string, std::string>> docs;
    std::map<std::string, std::string> members, failures;
    RepoProgram p;  // one mirror: its address is in the reports
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(p.output());
        auto r = p.run(p.repo_args("-api"), {{"TARNIXER_REPORT_JOBS", jobs}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<fs::path> reports;
        for (auto& e : fs::directory_iterator(p.output())) reports.push_back(e.path());
        ASSERT_EQ(reports.size(), 1u);
        docs[jobs] = report_documents(reports[0]);
        auto listed = tool::run_process({"unzip", "-Z1", reports[0] / (reports[0].filename().string() + ".zip")});
        ASSERT_EQ(listed.status, 0) << listed.err;
        members[jobs] = listed.out;

        // A folder where two detail documents go: the task's report cannot be written whole.
        RepoProgram failing;
        for (const char* name : {"zlib", "httpd"})
            fs::create_directories(failing.output() + "/17/detail/" + name + "/" + name + ".json");
        auto env = failing.task(failing.web.port());
        env.push_back({"TARNIXER_REPORT_JOBS", jobs});
        failing.run(failing.repo_args("-api"), env);
        // The pairs' own lines interleave as the pair pool runs them; the failure is the run's.
        std::string log = testsupport::read_file(failing.root / "tmp/orvane_tarnixer.log");
        const size_t at = log.find("repo check failed: ");
        ASSERT_NE(at, std::string::npos) << log;
        std::string failure = log.substr(at, log.find('\n', at) - at);
        const size_t root_at = failure.find(failing.root.path());
        if (root_at != std::string::npos) failure.erase(root_at, failing.root.path().size());
        failures[jobs] = failure;
    }
    EXPECT_GT(docs["1"].size(), 10u);
    for (const auto& [path, text] : docs["1"]) EXPECT_EQ(docs["4"][path], text) << path;
    EXPECT_EQ(docs["4"].size(), docs["1"].size());
    EXPECT_EQ(members["4"], members["1"]);
    EXPECT_NE(failures["1"].find("/detail/"), std::string::npos) << failures["1"];
    EXPECT_EQ(failures["4"], failures["1"]);
}

// A user name and password in the repository URLs reach the mirror, and no byte the run prints,
// logs or writes holds the password: not the console, the log, the work folder, the reports, nor
// the members of the report archive.
TEST(RepoCommand, PasswordsInRepositoryUrlsAreNeitherPrintedNorStored) {
    RepoProgram p;
    const std::string secret = "s3cretPW";
    auto with_user = [&](const std::string& url) { return "http://alice:" + secret + "@" + url.substr(7); };
    auto r = p.run({"repo", "-o", with_user(p.mirror.url("/o")), "-t", with_user(p.mirror.url("/t"))});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    // The requests themselves carry the credentials.
    const auto requests = p.mirror.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& q : requests) {
        std::string auth;
        for (const auto& [k, v] : q.headers)
            if (tool::ascii_lower(k) == "authorization") auth = v;
        EXPECT_EQ(auth, "Basic YWxpY2U6czNjcmV0UFc=") << q.target;
    }
    size_t zips = 0, files = 0;
    for (auto& e : fs::recursive_directory_iterator(p.root.path())) {
        if (!e.is_regular_file()) continue;
        ++files;
        const std::string path = e.path().string();
        EXPECT_EQ(testsupport::read_file(path).find(secret), std::string::npos) << path;
        if (!path.ends_with(".zip")) continue;
        ++zips;
        auto members = tool::run_process({"unzip", "-p", path});
        EXPECT_EQ(members.status, 0) << members.err;
        EXPECT_GT(members.out.size(), 0u);
        EXPECT_EQ(members.out.find(secret), std::string::npos) << path;
    }
    EXPECT_EQ(zips, 1u);
    EXPECT_GT(files, 10u);

    // A target the mirror does not have: the run's error names its URL without them too.
    RepoProgram q;
    auto failed = q.run({"repo", "-o", with_user(q.mirror.url("/o")), "-t", with_user(q.mirror.url("/none"))});
    EXPECT_NE(failed.status, 0);
    EXPECT_NE(failed.out.find(q.mirror.url("/none")), std::string::npos) << failed.out;
    EXPECT_EQ((failed.out + failed.err).find(secret), std::string::npos) << failed.out << failed.err;
    for (auto& e : fs::recursive_directory_iterator(q.root.path())) {
        if (e.is_regular_file()) {
            EXPECT_EQ(testsupport::read_file(e.path()).find(secret), std::string::npos) << e.path();
        }
    }
}

namespace {

// The served metadata file of `repo` whose name ends with `suffix` ("-primary.sqlite.bz2").
std::string served_metadata(const std::string& repo, const std::string& dir, const std::string& suffix) {
    for (auto& e : fs::directory_iterator(testsupport::served_repo(repo) + "/x86_64/" + dir))
        if (e.path().filename().string().ends_with(suffix)) return e.path().filename();
    throw std::runtime_error("no *" + suffix + " in " + repo);
}

// The digest of `bytes` by the algorithm an index names ("sha256").
std::string digest_hex(const std::string& type, const std::string& bytes) {
    tool::Hasher h(type);
    h.update(bytes);
    return h.hex_digest();
}

std::string sha256_hex(const std::string& bytes) { return digest_hex("sha256", bytes); }

// The one line of `out` that the run printed for its failure.
std::string failure_line(const std::string& out) {
    size_t at = out.find("Abnormal exit, error_code: ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

}  // namespace

// A metadata database that is not the one its index names fails the run as a download error
// naming the URL and both digests; a broken connection or a 5xx answer is tried again.
TEST(RepoCommand, MetadataDatabasesAreCheckedAgainstTheirIndex) {
    const std::string primary = served_metadata("dueltarget", "repodata", "-primary.sqlite.bz2");
    const std::string filelists = served_metadata("dueltarget", "repodata", "-filelists.sqlite.bz2");
    const std::string debug_primary = served_metadata("dueltarget", "debug/repodata", "-primary.sqlite.bz2");
    auto bytes = [](const std::string& repo, const std::string& dir, const std::string& name) {
        return testsupport::read_file(testsupport::served_repo(repo) + "/x86_64/" + dir + "/" + name);
    };
    const std::string stale = bytes("duelorigin", "repodata",
                                    served_metadata("duelorigin", "repodata", "-primary.sqlite.bz2"));
    std::string flipped = bytes("dueltarget", "repodata", filelists);
    flipped[flipped.size() / 2] ^= 0x01;
    const std::string stale_debug = bytes("duelorigin", "debug/repodata",
                                          served_metadata("duelorigin", "debug/repodata", "-primary.sqlite.bz2"));
    struct Case {
        const char* name;
        std::string route;  // below /t/x86_64/
        std::string body;   // what the mirror serves there
        std::string announced;
    };
    const Case cases[] = {
        {"an older build's primary", "repodata/" + primary, stale, bytes("dueltarget", "repodata", primary)},
        {"one flipped byte in the filelists", "repodata/" + filelists, flipped,
         bytes("dueltarget", "repodata", filelists)},
        {"an older debug primary", "debug/repodata/" + debug_primary, stale_debug,
         bytes("dueltarget", "debug/repodata", debug_primary)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepoProgram p;
        p.mirror.on("/t/x86_64/" + c.route, testsupport::HttpReply{200, {}, c.body});
        auto r = p.run(p.repo_args());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string line = failure_line(r.out);
        // A body longer than the index says is stopped at that size; one within it fails its digest.
        const std::string reason = c.body.size() > c.announced.size()
                                       ? "the answer is larger than the " + std::to_string(c.announced.size()) +
                                             " bytes expected"
                                       : "checksum mismatch: sha256 " + sha256_hex(c.announced) + " expected, " +
                                             sha256_hex(c.body) + " received";
        const std::string want = "Abnormal exit, error_code: 1012, error_msg: download file error: " +
                                 p.mirror.url("/t/x86_64/" + c.route) + ": " + reason;
        EXPECT_EQ(line, want) << r.out;
        const std::string log = testsupport::read_file(p.root / "tmp/orvane_tarnixer.log");
        EXPECT_NE(log.find("repo check failed: " + want.substr(want.find("download file error: "))), std::string::npos);
    }

    // A reset and a 503 before the whole file: tried again, the run as a clean one.
    RepoProgram p;
    int calls = 0;
    std::mutex mu;
    const std::string whole = bytes("dueltarget", "repodata", primary);
    p.mirror.on("/t/x86_64/repodata/" + primary, [&](const testsupport::HttpRequest&) {
        std::lock_guard lk(mu);
        ++calls;
        testsupport::HttpReply reply{200, {}, whole};
        if (calls == 1) {
            reply.body = whole.substr(0, whole.size() / 2);
            reply.announced_length = whole.size();
        } else if (calls == 2) {
            reply = testsupport::HttpReply{503, {}, "busy"};
        }
        return reply;
    });
    auto r = p.run(p.repo_args());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    {
        std::lock_guard lk(mu);  // the server's thread counted
        EXPECT_EQ(calls, 3);
    }
    const std::string log = testsupport::read_file(p.root / "tmp/orvane_tarnixer.log");
    EXPECT_NE(log.find("download of " + p.mirror.url("/t/x86_64/repodata/" + primary) + " tried again: "),
              std::string::npos);
    EXPECT_FALSE(tool::json_load_file(only_report(p.output()) / "repo.json").contains("error"));

    auto names = [](const fs::path& report) {
        std::vector<std::string> out;
        const tool::Json doc = tool::json_load_file(report / "repo.json");  // outlives the loop
        // Whole rows: they name no work folder and no time.
        for (const tool::Json& row : doc.at("mirrorset")) out.push_back(row.dump());
        return out;
    };
    const std::vector<std::string> clean_rows = names(only_report(p.output()));

    // A database that an older run left in the work folder and that is not the index's is
    // fetched again, not trusted.
    RepoProgram q;
    const fs::path planted = fs::path(q.root / "work/target") / (primary.substr(0, primary.size() - 4) + ".sqlite");
    fs::create_directories(planted.parent_path());
    fs::copy_file(testsupport::fixture_primary_db("hubrepo"), planted);
    fs::resize_file(planted, std::max<uintmax_t>(fs::file_size(planted), whole.size()));
    r = q.run(q.repo_args());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t fetched = 0;
    for (const auto& req : q.mirror.requests()) fetched += req.target == "/t/x86_64/repodata/" + primary;
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(names(only_report(q.output())), clean_rows);
    EXPECT_FALSE(tool::json_load_file(only_report(q.output()) / "repo.json").contains("error"));
}

// A package whose body never ends, passes the size its metadata gives or trickles ends its
// attempt within a bound: its pair names the URL, every other row is kept. A debug package that
// cannot be had is said in its pair's detail.
TEST(RepoCommand, PackageDownloadsAreBoundedBySizeAndRate) {
    const std::string httpd = "/t/x86_64/Packages/" + served_name("dueltarget", "Packages", "httpd-");
    const std::string real = testsupport::read_file(testsupport::served_repo("dueltarget") + "/x86_64/Packages/" +
                                                    fs::path(httpd).filename().string());
    struct Case {
        const char* name;
        std::function<testsupport::HttpReply(std::atomic<size_t>& sent)> reply;
        std::string reason;  // the start of the text after the URL
    };
    constexpr size_t kGuard = size_t{1} << 30;  // the server's own end, far past any bound
    const Case cases[] = {
        {"an endless chunked body",
         [&](std::atomic<size_t>& sent) {
             testsupport::HttpReply r;
             r.stream = [&sent](std::string& piece) {
                 piece.assign(1 << 16, 'x');
                 return (sent += piece.size()) < kGuard;
             };
             return r;
         },
         "the answer is larger than the " + std::to_string(real.size()) + " bytes expected"},
        {"a body longer than the metadata size",
         [&](std::atomic<size_t>& sent) {
             sent += real.size() + 4096;
             return testsupport::HttpReply{200, {}, real + std::string(4096, 'x')};
         },
         "the answer is larger than the " + std::to_string(real.size()) + " bytes expected"},
        {"a trickle",
         [&](std::atomic<size_t>& sent) {
             testsupport::HttpReply r;
             r.piece_pause = 0.05;
             r.stream = [&sent, &real](std::string& piece) {
                 size_t at = sent;
                 if (at >= real.size()) return false;
                 piece = real.substr(at, 16);
                 sent += piece.size();
                 return true;
             };
             return r;
         },
         "Operation too slow: less than 100000 bytes/sec transferred the last 1 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepoProgram p;
        std::atomic<size_t> sent{0};
        p.mirror.on(httpd, [&](const testsupport::HttpRequest&) { return c.reply(sent); });
        const std::string debug = "/t/x86_64/debug/Packages/" +
                                  served_name("dueltarget", "debug/Packages", "libpq-debuginfo-");
        p.mirror.on(debug, testsupport::HttpReply{404, {}, "gone"});
        // A small rate window keeps the trickle short; whole packages from 127.0.0.1 pass it.
        auto r = p.run(p.repo_args(), {{"TARNIXER_HTTP_MIN_RATE", "100000"}, {"TARNIXER_HTTP_MIN_RATE_SECONDS", "1"}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(failure_line(r.out).starts_with(
            "Abnormal exit, error_code: 1012, error_msg: download file error: " + p.mirror.url(httpd) + ": " +
            c.reason))
            << r.out;
        // What the mirror sent before the client stopped: the socket buffers at most.
        EXPECT_LT(sent.load(), size_t{64} << 20);
        tool::Json repo = tool::json_load_file(only_report(p.output()) / "repo.json");
        size_t rows = 0;
        for (const tool::Json& row : repo["mirrorset"]) {
            ++rows;
            if (row["name"] == "httpd") {
                EXPECT_EQ(row["error"]["error_code"], "1012") << row.dump();
                EXPECT_NE(row["error"]["error_msg"].get<std::string>().find(p.mirror.url(httpd)), std::string::npos);
            } else {
                EXPECT_FALSE(row.contains("error")) << row.dump();
            }
        }
        EXPECT_GT(rows, 1u);
        // The pair compared without its debug package says so in its detail, and only that pair.
        size_t with_key = 0;
        for (auto& e : fs::recursive_directory_iterator(only_report(p.output()) / "detail")) {
            if (e.path().extension() != ".json") continue;
            tool::Json detail = tool::json_load_file(e.path());
            if (!detail.contains("debuginfo_error")) continue;
            ++with_key;
            EXPECT_FALSE(detail["debuginfo_error"].contains("origin"));
            EXPECT_NE(detail["debuginfo_error"]["target"].get<std::string>().find(p.mirror.url(debug) +
                                                                                  ": answered with status 404"),
                      std::string::npos)
                << detail["debuginfo_error"].dump();
        }
        EXPECT_EQ(with_key, 1u);
    }
}

// A mirror that sends repomd.xml above the minimum rate and then blanks for ever, with no length,
// ends the run by the deadline in the download's own error instead of holding it for days.
TEST(RepoCommand, ADrippingIndexEndsByTheDeadline) {
    const std::string index = "/t/x86_64/repodata/repomd.xml";
    const std::string real = testsupport::read_file(testsupport::served_repo("dueltarget") +
                                                    "/x86_64/repodata/repomd.xml");
    std::atomic<size_t> asked{0};
    RepoProgram p;    // after what its server uses
    p.timeout = 600;  // without the deadline the run would wait for days
    p.mirror.on(index, [&](const testsupport::HttpRequest&) {
        ++asked;
        testsupport::HttpReply r;
        r.no_length = true;
        r.piece_pause = 0.1;  // 1,100 bytes a second
        auto sent = std::make_shared<size_t>(0);
        r.stream = [&real, sent](std::string& piece) {
            piece = *sent < real.size() ? real.substr(*sent, 110) : std::string(110, ' ');
            *sent += 110;
            return true;
        };
        return r;
    });
    auto r = p.run(p.repo_args(), {{"TARNIXER_HTTP_DEADLINE_SECONDS", "3"}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(failure_line(r.out),
              "Abnormal exit, error_code: 1012, error_msg: download file error: " + p.mirror.url(index) +
                  ": Operation timed out: not complete within its deadline of 3 seconds")
        << r.out;
    EXPECT_EQ(asked.load(), 1u) << "a request past its deadline is not tried again";
}

// A development package unpacked for the header comparison, and the kernel header package
// unpacked for the kernel's, is compared as a package from that same tree, fetched once, as long
// as the kept trees fit their room; the reports are those of fetching and unpacking it again.
TEST(RepoCommand, DevelopmentTreesOfTheHeaderComparisonServeTheirOwnPair) {
    std::map<std::string, std::map<std::string, std::string>> docs;
    RepoProgram p;  // one mirror: its address is in the reports
    for (const char* room : {"", "1"}) {
        SCOPED_TRACE(std::string("room ") + room);
        fs::remove_all(p.output());
        const size_t before = p.mirror.requests().size();
        tool::EnvList env{{"TARNIXER_PAIR_JOBS", "2"}};
        if (*room) env.push_back({"TARNIXER_KEPT_TREE_BYTES", room});
        auto args = p.repo_args("-api");
        args.insert(args.end(), {"-l", "3", "-abi-l", "3"});
        auto r = p.run(args, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::map<std::string, int> fetched;
        const auto requests = p.mirror.requests();
        for (size_t i = before; i < requests.size(); ++i)
            for (const char* kept : {"/libpq-devel-", "/zlib-devel-", "/kernel-headers-"})
                if (requests[i].target.find(kept) != std::string::npos && requests[i].target.ends_with(".rpm"))
                    ++fetched[requests[i].target];
        ASSERT_EQ(fetched.size(), 6u) << "both sides' libpq-devel, zlib-devel and kernel-headers";
        for (const auto& [target, times] : fetched) EXPECT_EQ(times, *room ? 2 : 1) << target;
        std::vector<fs::path> reports;
        for (auto& e : fs::directory_iterator(p.output())) reports.push_back(e.path());
        ASSERT_EQ(reports.size(), 1u);
        docs[room] = report_documents(reports[0]);
        EXPECT_TRUE(std::any_of(docs[room].begin(), docs[room].end(),
                                [](const auto& d) { return d.first.starts_with("api_result/"); }));
        // Nothing kept is left behind in the work folder.
        for (auto& e : fs::recursive_directory_iterator(p.root / "work"))
            EXPECT_EQ(e.path().string().find("__rpm__"), std::string::npos) << e.path();
    }
    ASSERT_EQ(docs[""].size(), docs["1"].size());
    for (const auto& [name, text] : docs[""]) EXPECT_EQ(text, docs["1"][name]) << name;
}

namespace {

// A copy of the served target whose primary database `sql` has changed (run by the sqlite3
// shell), its index giving the changed file's true digests and sizes: the mirror vouches for it.
std::string target_with_primary(const testsupport::TempDir& t, const std::string& sql) {
    const std::string served = t / "served";
    fs::copy(testsupport::served_repo("dueltarget"), served, fs::copy_options::recursive);
    const std::string repodata = served + "/x86_64/repodata";
    const std::string name = served_metadata("dueltarget", "repodata", "-primary.sqlite.bz2");
    const std::string db = t / "primary.sqlite";
    auto unpacked = tool::run_process({"bzip2", "-dc", repodata + "/" + name});
    EXPECT_EQ(unpacked.status, 0) << unpacked.err;
    testsupport::write_file(db, unpacked.out);
    auto changed = tool::run_process({"sqlite3", db, sql});
    EXPECT_EQ(changed.status, 0) << changed.err;
    const std::string open = testsupport::read_file(db);
    const std::string packed = testsupport::bzip2(open);
    testsupport::write_file(repodata + "/" + name, packed);
    std::string md = testsupport::read_file(repodata + "/repomd.xml");
    const size_t from = md.find("<data type=\"primary_db\">");
    const size_t to = md.find("</data>", from);
    EXPECT_NE(from, std::string::npos);
    std::string entry = md.substr(from, to - from);
    auto set = [&entry](const std::string& tag, const std::function<std::string(const std::string&)>& value) {
        const std::regex element("<" + tag + "( type=\"([a-z0-9]+)\")?>[^<]*</" + tag + ">");
        std::smatch m;
        if (!std::regex_search(entry, m, element)) return;
        entry.replace(m.position(0), m.length(0), "<" + tag + m[1].str() + ">" + value(m[2].str()) + "</" + tag + ">");
    };
    set("checksum", [&](const std::string& type) { return digest_hex(type, packed); });
    set("open-checksum", [&](const std::string& type) { return digest_hex(type, open); });
    set("size", [&](const std::string&) { return std::to_string(packed.size()); });
    set("open-size", [&](const std::string&) { return std::to_string(open.size()); });
    md.replace(from, to - from, entry);
    testsupport::write_file(repodata + "/repomd.xml", md);
    return served;
}

}  // namespace

// A mirror's primary database that reads as tables yet computes its values, or has a view or a
// virtual table where a table belongs, vouched for by its index: the run refuses it at once,
// naming the file and the column or the table, and nothing of the file stays in the work folder.
// A database kept in write-ahead-log mode is read as any other and leaves no file beside it.
TEST(RepoCommand, AMirrorDatabaseIsReadOnlyThroughStoredColumnsOfItsTables) {
    struct Case {
        const char* name;
        std::string sql;
        std::string says;  // after "refusing the database '<cached file>': "; empty: the run succeeds
    };
    const Case cases[] = {
        {"a column computed on every read",
         "ALTER TABLE packages ADD COLUMN junk GENERATED ALWAYS AS (printf('%.*c', 1000000 + (pkgKey & 1), "
         "'x')) VIRTUAL;",
         "the column 'junk' of 'packages' is generated"},
        {"a virtual table whose text has two blanks",
         "DROP TABLE provides; CREATE VIRTUAL TABLE provides USING fts4(name, flags, epoch, version, release, "
         "pkgKey); PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'CREATE VIRTUAL', "
         "'CREATE  VIRTUAL') WHERE name = 'provides';",
         "'provides' is a virtual table"},
        {"write-ahead-log mode", "PRAGMA journal_mode = WAL;", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir t{"hostilemirror"};
        RepoProgram p;
        p.mirror.on_folder("/t/x86_64/", target_with_primary(t, c.sql) + "/x86_64");
        auto r = p.run(p.repo_args());
        const std::string work = p.root / "work/target";
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            const std::string cached = work + "/" +
                                       tool::py_replace(served_metadata("dueltarget", "repodata",
                                                                        "-primary.sqlite.bz2"),
                                                        ".bz2", ".sqlite");
            EXPECT_NE((r.out + r.err).find("refusing the database '" + cached + "': " + c.says), std::string::npos)
                << r.out << r.err;
        }
        // Lock files stay; no database, compressed copy or side file does.
        for (auto& e : fs::directory_iterator(work))
            if (!e.is_directory()) {
                EXPECT_TRUE(e.path().string().ends_with(".lock")) << e.path();
            }
    }
}
