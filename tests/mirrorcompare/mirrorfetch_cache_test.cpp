// The databases in the work folder: one lock per location, writers of other processes, the
// index's size rule, databases just filled, and decoding held to the index while it downloads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logcapture.hpp"
#include "mirrorcompare/mirrorfetch.hpp"
#include "mirrorfetch_support.hpp"
#include "support/compress.hpp"
#include "support/expect_error.hpp"
#include "support/httpserver.hpp"
#include "support/lockholder.hpp"
#include "support/openfds.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"
#include "tool/net/http.hpp"

using mirrorcompare::RepoDataManager;
using namespace fetchtest;

// Two entries of one index that name the same location share the database and its one lock:
// clean() then finds no other holder and removes it.
TEST(MirrorFetch, TwoEntriesOfOneLocationTakeOneLock) {
    Served repo({}, false);
    const std::string primary = repodata_file(repo.repodata(), "-primary.sqlite.bz2");
    const std::string body = testsupport::read_file(repo.repodata() + "/" + primary);
    std::string entries;
    for (const char* type : {"primary_db", "filelists_db"})
        entries += std::string("<data type=\"") + type + "\"><checksum type=\"sha256\">" + sha256_of(body) +
                   "</checksum><location href=\"repodata/" + primary + "\"/><timestamp>1</timestamp><size>" +
                   std::to_string(body.size()) + "</size></data>";
    const std::string index = "<?xml version=\"1.0\"?>\n<repomd xmlns=\"http://linux.duke.edu/metadata/repo\">\n" +
                              entries + "\n</repomd>\n";
    repo.server.on("/r/x86_64/repodata/repomd.xml", [&](const HttpRequest&) { return HttpReply{200, {}, index}; });
    TempDir work;
    RepoDataManager m(repo.url(), "x86_64", work.path());
    EXPECT_EQ(m.connections.size(), 2u);
    const std::string db = work / (primary.substr(0, primary.size() - 4) + ".sqlite");
    EXPECT_TRUE(fs::exists(db));
    m.clean();
    EXPECT_FALSE(fs::exists(db)) << "no other holder: the database goes";
}

TEST(MirrorFetch, LockHeldByAnotherWriterFailsAfterTheWait) {
    Served repo({}, false);
    TempDir work;
    ShortWait wait("0.5");
    // Every database's lock is held elsewhere (flock locks belong to the open file).
    std::vector<tool::fs::Fd> held;
    for (const char* kind : {"-primary", "-filelists", "-other"}) {
        std::string file = repodata_file(repo.repodata(), std::string(kind) + ".sqlite.bz2");
        tool::fs::Fd fd(::open((work / (file.substr(0, file.size() - 4) + ".sqlite.lock")).c_str(), O_RDWR | O_CREAT,
                               0644));
        ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0);
        held.push_back(std::move(fd));
    }
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    auto e = expect_custom([&] { RepoDataManager(repo.url(), "x86_64", work.path()); });
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    held.clear();
    EXPECT_EQ(e.code, tool::ErrorCode("1012"));
    // The message names the lock and its holder (this process).
    const std::string lead = "Another process is already writing to the file. The lock file '" + work.path() + "/";
    EXPECT_TRUE(e.message.starts_with(lead)) << e.message;
    EXPECT_TRUE(e.message.ends_with(".sqlite.lock' is held by " + testsupport::this_program_as_holder(::getpid()) +
                                    "."))
        << e.message;
    EXPECT_GE(took, 0.5);  // the whole wait went by first
    bool logged = false;
    for (const auto& l : log.lines()) logged = logged || tool::starts_with(l, "INFO local db: " + work.path());
    EXPECT_TRUE(logged);
    for (const auto& name : listing(work.path())) EXPECT_TRUE(tool::ends_with(name, ".lock")) << name;
    EXPECT_EQ(count_requests(repo.server, ".sqlite.bz2"), 0u);
}

TEST(MirrorFetch, TwoProcessesOnOneWorkFolderFetchEachDatabaseOnce) {
    Served repo({}, false);
    // Slow answers keep the first writer busy while the second one waits for the lock.
    for (const char* kind : {"-primary", "-filelists", "-other"}) {
        std::string file = repodata_file(repo.repodata(), std::string(kind) + ".sqlite.bz2");
        repo.server.on("/r/x86_64/repodata/" + file,
                       HttpReply{200, {}, testsupport::read_file(repo.repodata() + "/" + file), {}, 0.7});
    }
    TempDir work;
    tool::ProcessResult results[2];
    std::thread runs[2];
    for (int i = 0; i < 2; ++i)
        runs[i] = std::thread([&, i] {
            results[i] = tool::run_process({MIRRORFETCH_PROBE, repo.url(), "x86_64", work.path()});
        });
    for (auto& t : runs) t.join();
    for (const auto& r : results) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(tool::py_split(r.out).size(), 3u) << r.out;
    }
    for (const char* kind : {"-primary", "-filelists", "-other"})
        EXPECT_EQ(count_requests(repo.server, std::string(kind) + ".sqlite.bz2"), 1u) << kind;
}

TEST(MirrorFetch, SizeRuleForAPresentDatabase) {
    ShortWait wait("1");
    Served repo({}, false);
    // The rule is for a database the index gives no digest to judge: one that does not match a
    // digest is fetched again at once.
    const std::string md = repo.repodata() + "/repomd.xml";
    write_file(md, tool::py_replace(testsupport::read_file(md), "type=\"sha256\"", "type=\"unjudged\""));
    TempDir full, work;
    RepoDataManager first(repo.url(), "x86_64", full.path());
    const std::string db_name = tool::ospath::basename(first.local_dbs.front());
    const std::string complete = testsupport::read_file(first.local_dbs.front());
    const long long announced = std::stoll(first.mirrormetas.at("primary_db").size);
    ASSERT_GT(static_cast<long long>(complete.size()), announced);

    // Smaller than announced and not growing: the manager fails, the file stays as it was.
    write_file(work / db_name, "short");
    auto e = expect_custom([&] { RepoDataManager(repo.url(), "x86_64", work.path()); });
    EXPECT_EQ(e.message, "wait db download timeout");
    EXPECT_EQ(testsupport::read_file(work / db_name), "short");

    // Grown within the wait: reused without a download. The file grows once the manager sleeps
    // in the wait, having found it short; the writer is joined whatever the manager does.
    ShortWait longer("5");
    size_t before = count_requests(repo.server, "-primary.sqlite.bz2");
    const pid_t waiter = testsupport::this_thread_id();
    std::thread grow([&] {
        EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::thread_sleeps(waiter); }));
        write_file(work / db_name, complete);
    });
    std::optional<RepoDataManager> made;
    try {
        made.emplace(repo.url(), "x86_64", work.path());
    } catch (...) {
        grow.join();
        throw;
    }
    grow.join();
    RepoDataManager& m = *made;
    EXPECT_EQ(count_requests(repo.server, "-primary.sqlite.bz2"), before);
    EXPECT_EQ(m.connections.at("primary_db")->query("SELECT count(*) FROM packages")[0][0], "2");
}

// A database this run has just filled and checked is used as it is: the index's size rule is
// for one found in place, as a second manager on the same folder still finds. The primary's size
// not a whole number, and an empty database in xz (decoded smaller than its compressed file), over
// HTTP and read from the local tree, into another folder and beside the index.
TEST(MirrorFetch, ADatabaseJustFilledIsUsedAsItIs) {
    ShortWait wait("1");
    Served repo({}, false);
    const std::string arch = repo.dir / "x86_64";
    const std::string repodata = repo.repodata();
    const std::string primary = repodata_file(repodata, "-primary.sqlite.bz2");
    const std::string primary_bytes = testsupport::read_file(repodata + "/" + primary);
    const std::string empty = testsupport::xz("");
    ASSERT_GT(empty.size(), 0u);
    write_file(repodata + "/empty-primary.sqlite.xz", empty);
    auto index = [](const std::string& file, const std::string& body, const std::string& size) {
        return "<?xml version=\"1.0\"?>\n<repomd xmlns=\"http://linux.duke.edu/metadata/repo\">"
               "<data type=\"primary_db\"><checksum type=\"sha256\">" +
               sha256_of(body) + "</checksum><location href=\"repodata/" + file + "\"/><timestamp>1</timestamp><size>" +
               size + "</size></data></repomd>\n";
    };
    const std::string odd_size = std::to_string(primary_bytes.size()) + ".0";
    const struct {
        const char* name;
        std::string index, query, rows, in_place_error;
    } cases[] = {
        {"size not a whole number", index(primary, primary_bytes, odd_size), "SELECT count(*) FROM packages", "2",
         "the size the index gives is not a whole number: '" + odd_size + "'"},
        {"empty database in xz", index("empty-primary.sqlite.xz", empty, std::to_string(empty.size())),
         "SELECT count(*) FROM sqlite_master", "0", "wait db download timeout"},
    };
    const std::string md = repodata + "/repomd.xml";
    const std::string original = testsupport::read_file(md);
    for (const auto& c : cases) {
        write_file(md, c.index);
        for (const char* mode : {"http", "local", "local beside the index"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode);
            TempDir work;
            const bool http = std::string(mode) == "http";
            const std::string url = http ? repo.url() : arch;
            const std::string dir = std::string(mode) == "local" || http ? work.path() : repodata;
            auto make = [&] { return std::make_unique<RepoDataManager>(url, "x86_64", dir, !http); };
            std::unique_ptr<RepoDataManager> m;
            try {
                m = make();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "refused: " << e.what();
                continue;
            }
            EXPECT_EQ(m->connections.at("primary_db")->query(c.query)[0][0], c.rows);
            std::string in_place;
            try {
                make();
            } catch (const tool::BaseCustomException& e) {
                in_place = e.message;
            } catch (const tool::ValueError& e) {
                in_place = e.what();
            }
            EXPECT_EQ(in_place, c.in_place_error);
            m->clean();
        }
    }
    write_file(md, original);
}

TEST(MirrorFetch, DecodingWhileDownloadingEndsAsDownloadingFirst) {
    Served repo({}, false);
    const std::string primary = repodata_file(repo.repodata(), "-primary.sqlite.bz2");
    const std::string route = "/r/x86_64/repodata/" + primary;
    // A "database" of several pipe loads; opening a connection reads nothing of it.
    std::string text;
    for (std::uint64_t i = 0; text.size() < (6u << 20); ++i)
        text += std::to_string(i * 7919 % 1000003) + (i % 9 ? " " : "\n");
    TempDir src;
    write_file(src / "big", text);
    run({"bzip2", "-k", src / "big"});
    const std::string big = testsupport::read_file(src / "big.bz2");
    const std::string db_name = primary.substr(0, primary.size() - 4) + ".sqlite";

    struct Row {
        const char* name;
        HttpReply reply;
        std::string error;  // a part of it; empty: success
    };
    HttpReply broken{200, {}, big.substr(0, big.size() / 2)};
    broken.announced_length = big.size();
    const std::vector<Row> rows = {
        {"whole", HttpReply{200, {}, big}, ""},
        {"broken off: the transfer error, not the decoder's", broken, "transfer"},
        {"garbage of several pipe loads", HttpReply{200, {}, std::string(3u << 20, 'x')}, "Invalid data stream: "},
        {"damaged in the middle",
         HttpReply{200, {}, big.substr(0, big.size() / 2) + std::string(64, '\0') + big.substr(big.size() / 2 + 64)},
         "Invalid data stream: "},
    };
    const std::string md = testsupport::read_file(repo.repodata() + "/repomd.xml");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        repo.server.on(route, row.reply);
        // The index announces what the row serves (broken off: the whole of it).
        write_file(repo.repodata() + "/repomd.xml", announcing(md, row.reply.announced_length ? big : row.reply.body));
        TempDir work;
        LogCapture log;
        if (row.error.empty()) {
            RepoDataManager m(repo.url(), "x86_64", work.path());
            EXPECT_EQ(testsupport::read_file(work / db_name), text);
            EXPECT_EQ(testsupport::read_file(work / primary), big);
            continue;
        }
        testsupport::expect_error<std::exception>([&] { RepoDataManager m(repo.url(), "x86_64", work.path()); },
                                                  [&](const std::exception& e) {
                                                      if (dynamic_cast<const tool::http::TransferError*>(&e)) {
                                                          EXPECT_EQ(row.error, "transfer") << e.what();
                                                          EXPECT_FALSE(log.has("INFO download status: 200"));
                                                      } else if (dynamic_cast<const tool::ValueError*>(&e)) {
                                                          EXPECT_EQ(std::string(e.what()), row.error + work / primary);
                                                          EXPECT_TRUE(log.has("INFO download status: 200"))
                                                              << "logged before the decoder's error";
                                                      } else {
                                                          throw;
                                                      }
                                                  });
        for (const auto& name : listing(work.path()))
            EXPECT_TRUE(name.find("-primary.") == std::string::npos || tool::ends_with(name, ".lock")) << name;
    }
}

// The decoded database is held to the index's open-size and open-checksum while it is written:
// a database past its size, or another one, fails as a download error and leaves nothing.
TEST(MirrorFetch, DecodedDatabasesAreHeldToTheIndex) {
    Served repo({}, false);
    const std::string primary = repodata_file(repo.repodata(), "-primary.sqlite.bz2");
    const std::string md = testsupport::read_file(repo.repodata() + "/repomd.xml");
    const size_t entry = md.find("<data type=\"primary_db\">");
    auto element = [&](const std::string& name) {
        size_t a = md.find(">", md.find("<" + name, entry)) + 1;
        return std::make_pair(a, md.find("<", a) - a);
    };
    auto [size_at, size_len] = element("open-size");
    auto [sum_at, sum_len] = element("open-checksum");
    const std::string open_sum = md.substr(sum_at, sum_len);
    std::string small = md, other = md;
    small.replace(size_at, size_len, "1000");
    other.replace(sum_at, sum_len, std::string(64, 'a'));
    const std::string url = repo.url() + "/x86_64/repodata/" + primary;
    const struct {
        const char* name;
        std::string index;
        std::string message;
    } cases[] = {
        {"past the open-size", small, "download file error: " + url + ": decoded larger than the 1000 bytes expected"},
        {"another open-checksum", other,
         "download file error: " + url + ": decoded checksum mismatch: sha256 " + std::string(64, 'a') + " expected, " +
             open_sum + " received"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(repo.repodata() + "/repomd.xml", c.index);
        TempDir work;
        auto e = expect_custom([&] { RepoDataManager(repo.url(), "x86_64", work.path()); });
        EXPECT_EQ(e.code, tool::ErrorCode("1012"));
        EXPECT_EQ(e.message, c.message);
        for (const auto& name : listing(work.path()))
            EXPECT_TRUE(name.find("-primary.") == std::string::npos || tool::ends_with(name, ".lock")) << name;
    }
}
