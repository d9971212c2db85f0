#include "mirrorcompare/mirrorfetch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "logcapture.hpp"
#include "support/compress.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/command.hpp"
#include "tool/digest.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/http.hpp"
#include "tool/logger.hpp"
#include "tool/ospath.hpp"
#include "tool/pytext.hpp"
#include "tool/settings.hpp"

namespace fs = std::filesystem;
using mirrorcompare::RepoDataManager;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const char* const kHello = "fixture-hello-0.9-1.ov1.x86_64.rpm";
const char* const kNoarch = "fixture-noarch-1.2.3-4.ov1.noarch.rpm";
const char* const kHelloDebug = "fixture-hello-debuginfo-0.9-1.ov1.x86_64.rpm";
const char* const kHelloSrpm = "fixture-hello-0.9-1.ov1.src.rpm";

void run(const tool::Argv& argv) {
    tool::ProcessResult r = tool::run_process(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
}

// A repository at ROOT/x86_64 made by createrepo_c from the fixture packages, and (when `debug`)
// its debug repository at ROOT/x86_64/debug holding the fixture debuginfo package.
void make_repo(const std::string& root, const std::vector<std::string>& args = {}, bool debug = true) {
    const std::string arch = root + "/x86_64";
    fs::create_directories(arch + "/Packages");
    for (const char* rpm : {kHello, kNoarch})
        fs::copy_file(testsupport::fixture_rpm(rpm), arch + "/Packages/" + rpm, fs::copy_options::overwrite_existing);
    tool::Argv argv = {"createrepo_c", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(arch);
    run(argv);
    if (!debug) return;
    fs::create_directories(arch + "/debug/Packages");
    fs::copy_file(testsupport::fixture_rpm(kHelloDebug), arch + "/debug/Packages/" + kHelloDebug,
                  fs::copy_options::overwrite_existing);
    run({"createrepo_c", "-q", arch + "/debug"});
}

// The file of `repodata` whose name ends with `suffix` ("-primary.sqlite.bz2").
std::string repodata_file(const std::string& repodata, const std::string& suffix) {
    for (const auto& name : tool::fs::list_dir(repodata))
        if (tool::ends_with(name, suffix)) return name;
    ADD_FAILURE() << "no *" << suffix << " in " << repodata;
    return "";
}

std::vector<std::string> listing(const std::string& dir) {
    if (!fs::exists(dir)) return {};
    std::vector<std::string> names = tool::fs::list_dir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

size_t count_requests(const HttpServer& s, const std::string& needle, const std::string& method = "GET") {
    auto reqs = s.requests();
    return std::count_if(reqs.begin(), reqs.end(), [&](const HttpRequest& r) {
        return r.method == method && r.target.find(needle) != std::string::npos;
    });
}

template <class M>
std::vector<std::string> keys(const M& map) {
    std::vector<std::string> out;
    for (const auto& [k, v] : map) out.push_back(k);
    return out;
}

// The configuration file with one "verifySSL" value, removed again afterwards.
struct VerifySetting {
    explicit VerifySetting(const std::string& value) {
        write_file(tool::settings::conf_file(), "[tarnixer]\nverifySSL = " + value + "\n");
    }
    ~VerifySetting() { ::unlink(tool::settings::conf_file().c_str()); }
};

struct ShortWait {
    explicit ShortWait(const char* seconds) { ::setenv("TARNIXER_CACHE_WAIT_SECONDS", seconds, 1); }
    ~ShortWait() { ::unsetenv("TARNIXER_CACHE_WAIT_SECONDS"); }
};

template <class F>
tool::BaseCustomException expect_custom(F&& f) {
    try {
        f();
    } catch (const tool::BaseCustomException& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
        return tool::BaseCustomException("", "");
    }
    ADD_FAILURE() << "no error";
    return tool::BaseCustomException("", "");
}

std::string sha256_of(const std::string& bytes) {
    tool::Hasher h("sha256");
    h.update(bytes);
    return h.hex_digest();
}

// `md` with the primary database's entry announcing `body` as its file: its checksum and size.
std::string announcing(std::string md, const std::string& body) {
    size_t at = md.find("<data type=\"primary_db\">");
    size_t end = md.find("</data>", at);
    auto replace_text = [&](const std::string& open, const std::string& value) {
        size_t a = md.find(open, at);
        if (a == std::string::npos || a > end) return;
        a = md.find('>', a) + 1;
        size_t b = md.find('<', a);
        md.replace(a, b - a, value);
        end = md.find("</data>", at);
    };
    replace_text("<checksum ", sha256_of(body));
    replace_text("<size>", std::to_string(body.size()));
    // The decoded content is no longer the one the index knew.
    for (const std::string name : {"open-checksum", "open-size"}) {
        size_t a = md.find("<" + name, at);
        if (a == std::string::npos || a > end) continue;
        md.erase(a, md.find("</" + name + ">", a) + name.size() + 3 - a);
        end = md.find("</data>", at);
    }
    return md;
}

// A served repository: ROOT on the server under "/r/".
struct Served {
    explicit Served(const std::vector<std::string>& args = {}, bool debug = true,
                    HttpServer::Scheme scheme = HttpServer::Scheme::http)
        : server(scheme) {
        make_repo(dir.path(), args, debug);
        server.on_folder("/r/", dir.path());
    }
    std::string repodata() const { return dir / "x86_64/repodata"; }
    std::string url() const { return server.url("/r"); }
    TempDir dir;
    HttpServer server;
};

}  // namespace

TEST(TestServer, FolderHandler) {
    TempDir t;
    write_file(t / "a/b.txt", "b");
    write_file(t / "top.txt", "top");
    HttpServer s;
    s.on_folder("/f/", t.path());
    s.on_folder("/f/a/", t / "a");  // the longer prefix wins
    s.on("/f/top.txt", HttpReply{200, {}, "route"});
    std::string body;
    const std::vector<std::tuple<std::string, long, std::string>> cases = {
        {"/f/a/b.txt", 200, "b"}, {"/f/a/a/b.txt", 404, ""}, {"/f/top.txt", 200, "route"},
        {"/f/missing", 404, ""},  {"/f/a", 404, ""},         {"/f/a/b.txt?x=1", 200, "b"},
    };
    for (const auto& [path, status, want] : cases) {
        body.clear();
        auto r = tool::http::get(s.url(path), tool::http::Options{}, body);
        EXPECT_EQ(r.status, status) << path;
        if (status == 200) {
            EXPECT_EQ(body, want) << path;
        }
    }
}

TEST(MirrorFetch, UrlTable) {
    Served repo;
    repo.server.on_folder("/d/", repo.dir / "x86_64/debug");
    const std::string base = repo.url();
    const std::string iso_dir = repo.dir / "x86_64";
    struct Row {
        const char* name;
        std::string repo_url;
        bool iso;
        std::string debug_repo;
        std::string arch_url, md_url, debug_md_url;
    };
    const std::vector<Row> rows = {
        {"plain", base, false, "", base + "/x86_64", base + "/x86_64/repodata/repomd.xml",
         base + "/x86_64/debug/repodata/repomd.xml"},
        {"trailing slash", base + "/", false, "", base + "/x86_64", base + "/x86_64/repodata/repomd.xml",
         base + "/x86_64/debug/repodata/repomd.xml"},
        {"debug repo given", base, false, repo.server.url("/d"), base + "/x86_64", base + "/x86_64/repodata/repomd.xml",
         repo.server.url("/d/repodata/repomd.xml")},
        {"debug repo with slash", base, false, repo.server.url("/d/"), base + "/x86_64",
         base + "/x86_64/repodata/repomd.xml", repo.server.url("/d/repodata/repomd.xml")},
        {"iso", iso_dir, true, repo.server.url("/d/"), iso_dir, iso_dir + "/repodata/repomd.xml", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir work;
        size_t before = repo.server.requests().size();
        RepoDataManager m(row.repo_url, "x86_64", work / "w", row.iso, row.debug_repo);
        EXPECT_EQ(m.repo_url, row.repo_url);
        EXPECT_EQ(m.repo_arch_url, row.arch_url);
        EXPECT_EQ(m.mirrorset_url, row.arch_url + "/repodata");
        EXPECT_EQ(m.mirrorset_md_url, row.md_url);
        EXPECT_EQ(m.debug_mirrorset_md_url, row.debug_md_url);
        EXPECT_EQ(m.work_dir, work / "w");
        EXPECT_EQ(m.iso, row.iso);
        EXPECT_EQ(keys(m.connections).size(), 3u);
        if (row.iso) {
            EXPECT_EQ(repo.server.requests().size(), before) << "no request at all";
            EXPECT_TRUE(m.debug_connections.empty());
            EXPECT_EQ(m.debug_repo_arch_url, "");
        } else {
            EXPECT_EQ(keys(m.debug_connections), std::vector<std::string>{"primary_db"});
        }
        m.clean();
    }
}

TEST(MirrorFetch, OpensThreeDatabasesInIndexOrderAndReusesThem) {
    Served repo;
    TempDir work;
    const std::string w = work / "deep/work";  // made with its parents
    RepoDataManager m(repo.url(), "x86_64", w);

    std::vector<std::string> db_types;
    for (const auto& [type, d] : m.mirrormetas)
        if (tool::ends_with(type, "_db")) db_types.push_back(type);
    EXPECT_EQ(db_types.size(), 3u);
    EXPECT_EQ(keys(m.connections), db_types) << "index order";
    EXPECT_EQ(m.verify_ssl, tool::ConfValue(true));

    // Names: P.sqlite.bz2 -> P.sqlite.sqlite beside its lock P.sqlite.sqlite.lock.
    std::vector<std::string> want_files, want_dbs;
    for (const auto& type : db_types) {
        std::string file = tool::ospath::basename(m.mirrormetas.at(type).location);
        ASSERT_TRUE(tool::ends_with(file, ".sqlite.bz2")) << file;
        std::string stem = file.substr(0, file.size() - 4);
        want_files.push_back(w + "/" + file);
        want_dbs.push_back(w + "/" + stem + ".sqlite");
        EXPECT_TRUE(fs::exists(w + "/" + stem + ".sqlite.lock"));
    }
    // The debug repository's primary comes last.
    ASSERT_EQ(m.local_files.size(), 4u);
    EXPECT_TRUE(std::equal(want_files.begin(), want_files.end(), m.local_files.begin()));
    EXPECT_TRUE(tool::ends_with(m.local_files.back(), "-primary.sqlite.bz2"));
    ASSERT_EQ(m.local_dbs.size(), 4u);
    EXPECT_TRUE(tool::ends_with(m.local_dbs.back(), "-primary.sqlite.debug.sqlite"));
    EXPECT_TRUE(std::equal(want_dbs.begin(), want_dbs.end(), m.local_dbs.begin()));

    auto rows = m.connections.at("primary_db")->query("SELECT name FROM packages ORDER BY name");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "fixture-hello");
    EXPECT_EQ(count_requests(repo.server, ".sqlite.bz2"), 4u) << "three databases and the debug primary";

    // A second manager on the same work folder requests no database.
    RepoDataManager again(repo.url(), "x86_64", w);
    EXPECT_EQ(count_requests(repo.server, ".sqlite.bz2"), 4u);
    EXPECT_EQ(again.local_dbs, m.local_dbs);

    // clean leaves what another manager still reads: `again` holds the databases, so m's clean
    // closes its connections and keeps the files.
    const std::vector<std::string> all = listing(w);
    EXPECT_EQ(all.size(), 12u);
    m.clean();
    EXPECT_EQ(listing(w), all);
    EXPECT_THROW(m.connections.at("primary_db")->query("SELECT 1"), tool::DatabaseError);
    EXPECT_EQ(again.connections.at("primary_db")->query("SELECT count(*) FROM packages")[0][0], "2");
    // The last user's clean removes files and databases and keeps the locks.
    EXPECT_NO_THROW(again.clean());
    for (const auto& name : listing(w)) EXPECT_TRUE(tool::ends_with(name, ".lock")) << name;
    EXPECT_EQ(listing(w).size(), 4u);

    // Another process that holds a database's lock shared keeps it, and only it, in place.
    RepoDataManager third(repo.url(), "x86_64", w);
    const std::string primary = third.local_dbs.front();
    int reader = ::open((primary + ".lock").c_str(), O_RDWR);
    ASSERT_EQ(::flock(reader, LOCK_SH), 0);
    third.clean();
    ::close(reader);
    std::vector<std::string> kept;
    for (const auto& name : listing(w))
        if (!tool::ends_with(name, ".lock")) kept.push_back(name);
    std::vector<std::string> want = {tool::ospath::basename(third.local_files.front()),
                                     tool::ospath::basename(primary)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want);
}

TEST(MirrorFetch, CompressionVariants) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string primary_suffix;  // of the local database
    };
    const std::vector<Row> rows = {
        {"gzip", {"--compress-type", "gz"}, "-primary.sqlite.sqlite"},
        {"xz", {"--compress-type", "xz"}, "-primary.sqlite.sqlite"},
        {"simple names", {"--simple-md-filenames"}, "/primary.sqlite.sqlite"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Served repo(row.args, false);
        TempDir work;
        RepoDataManager m(repo.url(), "x86_64", work.path());
        ASSERT_EQ(m.connections.size(), 3u);
        EXPECT_TRUE(tool::ends_with(m.local_dbs.front(), row.primary_suffix)) << m.local_dbs.front();
        EXPECT_EQ(m.connections.at("primary_db")->query("SELECT count(*) FROM packages")[0][0], "2");
        EXPECT_EQ(m.connections.at("filelists_db")
                      ->query("SELECT count(*) FROM filelist WHERE dirname = ?", {"/usr/bin"})[0][0],
                  "1");
        EXPECT_TRUE(m.debug_connections.empty()) << "no debug repository beside it";
    }
}

TEST(MirrorFetch, IndexFailures) {
    {
        HttpServer empty;
        TempDir work;
        LogCapture log;
        auto e = expect_custom([&] { RepoDataManager(empty.url("/r"), "x86_64", work / "w"); });
        EXPECT_EQ(e.code, tool::ErrorCode("1012"));
        EXPECT_EQ(e.message, "network error: " + empty.url("/r/x86_64/repodata/repomd.xml"));
        EXPECT_TRUE(log.has("INFO repo md url : " + empty.url("/r/x86_64/repodata/repomd.xml")));
        EXPECT_FALSE(fs::exists(work / "w")) << "nothing opened";
    }
    {
        TempDir work;
        std::string url = "http://127.0.0.1:" + std::to_string(HttpServer::unused_port());
        EXPECT_THROW(RepoDataManager(url, "x86_64", work.path()), tool::http::TransferError);
    }
    // Self-signed HTTPS: refused under the default, read with "False" or the certificate's path.
    Served tls({}, true, HttpServer::Scheme::https);
    {
        TempDir work;
        try {
            RepoDataManager m(tls.url(), "x86_64", work.path());
            ADD_FAILURE() << "certificate accepted";
        } catch (const tool::http::TransferError& e) {
            EXPECT_EQ(e.kind, tool::http::TransferError::Kind::tls) << e.what();
        }
    }
    for (const std::string& setting : {std::string("False"), tls.server.certificate_file()}) {
        SCOPED_TRACE(setting);
        VerifySetting v(setting);
        TempDir work;
        RepoDataManager m(tls.url(), "x86_64", work.path());
        EXPECT_EQ(m.connections.size(), 3u);
        EXPECT_EQ(m.debug_connections.size(), 1u);
        if (setting == "False")
            EXPECT_EQ(m.verify_ssl, tool::ConfValue(false));
        else
            EXPECT_EQ(m.verify_ssl, tool::ConfValue(setting));
    }
}

TEST(MirrorFetch, DatabaseDownloadFailureLeavesNothingAndTheNextRunSucceeds) {
    Served repo({}, false);
    const std::string primary = repodata_file(repo.repodata(), "-primary.sqlite.bz2");
    const std::string content = testsupport::read_file(repo.repodata() + "/" + primary);
    std::atomic<int> calls{0};
    repo.server.on("/r/x86_64/repodata/" + primary, [&](const HttpRequest&) {
        return ++calls == 1 ? HttpReply{404, {}, "not found"} : HttpReply{200, {}, content};
    });
    TempDir work;
    {
        LogCapture log;
        EXPECT_THROW(RepoDataManager(repo.url(), "x86_64", work.path()), tool::ValueError);
        EXPECT_TRUE(log.has("INFO download status: 404"));
        EXPECT_TRUE(log.has("INFO local db: " + work / primary));
    }
    for (const auto& name : listing(work.path()))
        EXPECT_TRUE(name.find("primary") == std::string::npos || tool::ends_with(name, ".lock")) << name;
    for (const auto& name : listing(work.path())) EXPECT_EQ(name.find(".fill-"), std::string::npos) << name;

    RepoDataManager m(repo.url(), "x86_64", work.path());
    EXPECT_EQ(m.connections.at("primary_db")->query("SELECT count(*) FROM packages")[0][0], "2");
}

TEST(MirrorFetch, ExtensionsMatchExactly) {
    Served repo({}, false);
    const std::string primary = repodata_file(repo.repodata(), "-primary.sqlite.bz2");
    const std::string upper = primary.substr(0, primary.size() - 4) + ".BZ2";
    fs::copy_file(repo.repodata() + "/" + primary, repo.repodata() + "/" + upper);
    std::string md = testsupport::read_file(repo.repodata() + "/repomd.xml");
    write_file(repo.repodata() + "/repomd.xml", tool::py_replace(md, primary, upper));
    TempDir work;
    try {
        RepoDataManager m(repo.url(), "x86_64", work.path());
        ADD_FAILURE() << "no failure";
    } catch (const tool::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("'.BZ2'"), std::string::npos) << e.what();
    }
    EXPECT_EQ(count_requests(repo.server, upper), 1u) << "downloaded first";
    for (const auto& name : listing(work.path())) EXPECT_FALSE(tool::ends_with(name, ".sqlite")) << name;
}

TEST(MirrorFetch, HandEditedIndexes) {
    Served repo({}, false);
    const std::string primary = repodata_file(repo.repodata(), "-primary.sqlite.bz2");
    auto data = [](const std::string& type_attr, const std::string& inner) {
        return "<data" + type_attr + ">" + inner + "</data>";
    };
    auto entry = [&](const std::string& type, const std::string& checksum, const std::string& href,
                     const std::string& ts = "<timestamp>1</timestamp>", const std::string& size = "<size>3</size>") {
        return data(type.empty() ? "" : " type=\"" + type + "\"", "<checksum type=\"sha256\">" + checksum +
                                                                      "</checksum><location href=\"" + href + "\"/>" +
                                                                      ts + size);
    };
    auto index = [](const std::string& body) {
        return "<?xml version=\"1.0\"?>\n<repomd xmlns=\"http://linux.duke.edu/metadata/repo\">\n" + body +
               "\n</repomd>\n";
    };
    std::string current;
    repo.server.on("/r/x86_64/repodata/repomd.xml", [&](const HttpRequest&) { return HttpReply{200, {}, current}; });

    // Repeated type: the later record, at the first position; no type: the empty key; texts as written.
    current = index(entry("primary", "A", "repodata/p.xml.gz") + entry("other", "O", "o") +
                    entry("primary", "B", "x", "<timestamp>2</timestamp>", "<size>  12 </size>") +
                    data("", "<checksum>C</checksum><location/><timestamp>3</timestamp><size>4</size>"));
    {
        TempDir work;
        RepoDataManager m(repo.url(), "x86_64", work.path());
        EXPECT_EQ(keys(m.mirrormetas), (std::vector<std::string>{"primary", "other", ""}));
        EXPECT_EQ(m.mirrormetas.at("primary").checksum, "B");
        EXPECT_EQ(m.mirrormetas.at("primary").size, "  12 ");
        EXPECT_EQ(m.mirrormetas.at("").location, "") << "a location without href";
        EXPECT_TRUE(m.connections.empty());
    }

    // Texts as a DOM reader over libexpat gives them: an empty CDATA section is no text, and a
    // processing instruction's line ends are normalised as every other node's.
    current = index(data(" type=\"other\"", "<checksum> <![CDATA[]]>abc</checksum><location href=\"o\"/>"
                                            "<timestamp><?t 1700000000\r?></timestamp><size>1<![CDATA[]]>2</size>"));
    {
        TempDir work;
        RepoDataManager m(repo.url(), "x86_64", work.path());
        const auto& other = m.mirrormetas.at("other");
        EXPECT_EQ(other.checksum, " abc");
        EXPECT_EQ(other.timestamp, "1700000000\n");
        EXPECT_EQ(other.size, "12");
    }

    // A location with leading "/" is read below the architecture URL all the same.
    const std::string primary_bytes = testsupport::read_file(repo.repodata() + "/" + primary);
    current = index(entry("primary_db", sha256_of(primary_bytes), "///repodata/" + primary, "<timestamp>1</timestamp>",
                          "<size>" + std::to_string(primary_bytes.size()) + "</size>"));
    {
        TempDir work;
        RepoDataManager m(repo.url(), "x86_64", work.path());
        EXPECT_EQ(m.connections.size(), 1u);
        EXPECT_EQ(count_requests(repo.server, "/r/x86_64/repodata/" + primary), 1u);
    }

    struct Bad {
        const char* name;
        std::string body;
        std::string message;  // of the "1012" error; empty for another error
    };
    const std::vector<Bad> bad = {
        {"missing timestamp", entry("other", "A", "o", ""),
         "data entry 'other' of " + repo.url() + "/x86_64/repodata/repomd.xml has no element 'timestamp'"},
        {"empty size", entry("other", "A", "o", "<timestamp>1</timestamp>", "<size></size>"),
         "data entry 'other' of " + repo.url() + "/x86_64/repodata/repomd.xml has an empty element 'size'"},
        {"empty checksum", entry("other", "", "o"),
         "data entry 'other' of " + repo.url() + "/x86_64/repodata/repomd.xml has an empty element 'checksum'"},
        {"checksum of an empty CDATA section", entry("other", "<![CDATA[]]>", "o"),
         "data entry 'other' of " + repo.url() + "/x86_64/repodata/repomd.xml has an empty element 'checksum'"},
        {"no location", data(" type=\"x\"", "<checksum>a</checksum><timestamp>1</timestamp><size>1</size>"),
         "data entry 'x' of " + repo.url() + "/x86_64/repodata/repomd.xml has no element 'location'"},
        {"dot-dot location", entry("primary_db", "A", "repodata/../../../etc/" + primary),
         "location outside the repository: repodata/../../../etc/" + primary},
        {"directory location", entry("other_db", "A", "repodata/"), "no usable file name in the location: repodata/"},
        {"dot location", entry("other_db", "A", "repodata/.."), "no usable file name in the location: repodata/.."},
        {"not XML", "<data type=\"x\">", ""},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        current = index(b.body);
        TempDir work;
        if (b.message.empty()) {
            EXPECT_THROW(RepoDataManager(repo.url(), "x86_64", work.path()), tool::ValueError);
            continue;
        }
        auto e = expect_custom([&] { RepoDataManager(repo.url(), "x86_64", work.path()); });
        EXPECT_EQ(e.code, tool::ErrorCode("1012"));
        EXPECT_EQ(e.message, b.message);
    }

    // What the parser alone would let pass is refused as not well-formed.
    std::string deep;
    for (int i = 0; i < 20000; ++i) deep += "<x>";
    for (int i = 0; i < 20000; ++i) deep += "</x>";
    const std::vector<std::pair<std::string, std::string>> malformed = {
        {index(entry("other", "A", "o")) + "<extra/>", "junk after document element"},
        {index(data(" type=\"other\" type=\"primary_db\"", "")), "duplicate attribute"},
        {index(entry("other", "&unknown;", "o")), "undefined entity"},
        {index(deep), "elements nested deeper than 1000 levels"},
    };
    for (const auto& [body, description] : malformed) {
        SCOPED_TRACE(description);
        current = body;
        TempDir work;
        try {
            RepoDataManager(repo.url(), "x86_64", work.path());
            ADD_FAILURE() << "accepted";
        } catch (const tool::ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "not well-formed XML (" + description + "): " + repo.url() + "/x86_64/repodata/repomd.xml");
        }
    }
}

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

TEST(MirrorFetch, LockHeldByAnotherWriterFailsAfterTenSeconds) {
    Served repo({}, false);
    TempDir work;
    // Every database's lock is held elsewhere (flock locks belong to the open file).
    std::vector<int> held;
    for (const char* kind : {"-primary", "-filelists", "-other"}) {
        std::string file = repodata_file(repo.repodata(), std::string(kind) + ".sqlite.bz2");
        int fd = ::open((work / (file.substr(0, file.size() - 4) + ".sqlite.lock")).c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        held.push_back(fd);
    }
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    auto e = expect_custom([&] { RepoDataManager(repo.url(), "x86_64", work.path()); });
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int fd : held) ::close(fd);
    EXPECT_EQ(e.code, tool::ErrorCode("1012"));
    EXPECT_EQ(e.message, "Another process is already writing to the file.");
    EXPECT_GE(took, 9.9);
    EXPECT_LT(took, 20);  // generous: a loaded machine adds to the fixed wait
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

    // Grown within the wait: reused without a download. The wait is long beside the growth so
    // that a loaded machine still sees it in time; the writer is joined whatever the manager does.
    ShortWait longer("5");
    size_t before = count_requests(repo.server, "-primary.sqlite.bz2");
    std::thread grow([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
         "invalid literal for int() with base 10: '" + odd_size + "'"},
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

namespace {

const char* const kComps = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE comps PUBLIC "-//Red Hat, Inc.//DTD Comps info//EN" "comps.dtd">
<comps>
  <group>
    <id>core</id>
    <name>Core</name>
    <name xml:lang="de">Kern</name>
    <description>Smallest set</description>
    <description xml:lang="de">Kleinste Menge</description>
    <default>true</default>
    <uservisible>false</uservisible>
    <packagelist>
      <packagereq type="mandatory">fixture-hello</packagereq>
      <packagereq type="optional">fixture-noarch</packagereq>
      <packagereq type="default">fixture-hello</packagereq>
      <packagereq>bare</packagereq>
    </packagelist>
  </group>
  <group>
    <id>nodesc</id>
    <name>No description</name>
    <default>false</default>
    <uservisible>true</uservisible>
  </group>
  <group>
    <id>emptydesc</id>
    <name>Empty description</name>
    <description></description>
    <default>false</default>
    <uservisible>true</uservisible>
  </group>
  <group>
    <id>nodefault</id>
    <name>No default</name>
    <uservisible>true</uservisible>
    <packagelist><packagereq type="mandatory"></packagereq><packagereq type="mandatory">kept</packagereq></packagelist>
  </group>
  <group>
    <id>noname</id>
    <default>false</default>
  </group>
  <group>
    <id>first-twin</id>
    <name>Twin</name>
    <default>false</default>
    <uservisible>true</uservisible>
  </group>
  <group>
    <id>second-twin</id>
    <name>Twin</name>
    <default>true</default>
    <uservisible>true</uservisible>
  </group>
</comps>
)";

}  // namespace

TEST(MirrorFetch, CompsGroups) {
    TempDir src;
    write_file(src / "comps.xml", kComps);
    Served repo({"-g", src / "comps.xml"}, false);
    TempDir work;
    LogCapture log;
    RepoDataManager m(repo.url(), "x86_64", work.path());
    EXPECT_EQ(keys(m.comps_groups),
              (std::vector<std::string>{"Core", "No description", "Empty description", "No default", "Twin"}));
    const auto& core = m.comps_groups.at("Core");
    EXPECT_EQ(core.id, "core");
    EXPECT_EQ(core.description, "Smallest set");
    EXPECT_EQ(core.default_, "true");
    EXPECT_EQ(core.uservisible, "false");
    EXPECT_EQ(keys(core.package_dict), (std::vector<std::string>{"fixture-hello", "fixture-noarch", "bare"}));
    EXPECT_EQ(core.package_dict.at("fixture-hello").type, "default") << "the later request";
    EXPECT_EQ(core.package_dict.at("bare").type, "");
    EXPECT_EQ(m.comps_groups.at("No description").description, "");
    EXPECT_EQ(m.comps_groups.at("Empty description").description, "");
    EXPECT_EQ(m.comps_groups.at("No default").default_, "");
    EXPECT_EQ(keys(m.comps_groups.at("No default").package_dict), std::vector<std::string>{"kept"});
    EXPECT_EQ(m.comps_groups.at("Twin").id, "second-twin");
    EXPECT_TRUE(log.has("ERROR comps group without name skipped, id: 'noname'"));
    EXPECT_TRUE(log.has("ERROR packagereq without package name skipped in comps group 'No default'"));
    EXPECT_EQ(m.connections.size(), 3u);

    // Answered 404: the manager is built all the same, without groups.
    const std::string comps_name = tool::ospath::basename(m.mirrormetas.at("group").location);
    repo.server.on("/r/x86_64/repodata/" + comps_name, HttpReply{404, {}, "gone"});
    LogCapture log404;
    TempDir work2;
    RepoDataManager without(repo.url(), "x86_64", work2.path());
    EXPECT_TRUE(without.comps_groups.empty());
    EXPECT_EQ(without.connections.size(), 3u);
    EXPECT_TRUE(log404.has("ERROR read comps error, Abnormal exit, error_code: 1012, error_msg: network error: " +
                           repo.url() + "/x86_64/repodata/" + comps_name));
}

TEST(MirrorFetch, DebugRepository) {
    Served repo;
    TempDir work;
    RepoDataManager m(repo.url(), "x86_64", work.path());
    EXPECT_EQ(m.debug_repo_arch_url, repo.url() + "/x86_64/debug");
    EXPECT_EQ(keys(m.debug_mirrormetas), std::vector<std::string>{"primary_db"});
    EXPECT_EQ(count_requests(repo.server, "/debug/repodata/"), 2u) << "the index and the primary database only";
    EXPECT_EQ(count_requests(repo.server, "/debug/repodata/" +
                                              tool::ospath::basename(m.debug_mirrormetas.at("primary_db").location)),
              1u);

    auto pkg = m.query_symbolpkg_by_src_name(kHelloSrpm);
    ASSERT_TRUE(pkg);
    EXPECT_EQ(pkg->uri(), repo.url() + "/x86_64/debug/Packages/" + kHelloDebug);
    // One debug package for the source: every binary package gets it, as above, alone.
    for (const char* name : {"fixture-hello", "fixture-other"}) {
        auto own = m.query_symbolpkg_for_binary(name, kHelloSrpm);
        ASSERT_TRUE(own) << name;
        EXPECT_EQ(own->uri(), pkg->uri()) << name;
        EXPECT_TRUE(own->companions.empty()) << name;
    }
    for (const std::string& name : {std::string("fixture-hello-0.9-1.ov1.src.rpm' OR '1'='1"),
                                    std::string("FIXTURE-HELLO-0.9-1.ov1.src.rpm"), std::string("nothing.src.rpm")})
        EXPECT_FALSE(m.query_symbolpkg_by_src_name(name)) << name;
    m.clean();

    // No debug repository at the default place: built, nothing to query.
    Served plain({}, false);
    TempDir work2;
    LogCapture log;
    RepoDataManager without(plain.url(), "x86_64", work2.path());
    EXPECT_TRUE(log.has("INFO debug repo md url: " + plain.url() + "/x86_64/debug/repodata/repomd.xml"));
    EXPECT_TRUE(without.debug_connections.empty());
    EXPECT_FALSE(without.query_symbolpkg_by_src_name(kHelloSrpm));

    // A debug host that refuses connections fails the construction.
    TempDir work3;
    std::string refused = "http://127.0.0.1:" + std::to_string(HttpServer::unused_port()) + "/debug";
    EXPECT_THROW(RepoDataManager(plain.url(), "x86_64", work3.path(), false, refused), tool::http::TransferError);
}

// Debug packages split per binary package: each binary package gets its own, else the source's,
// else the first; the source's other debug packages follow as companions, the source's first.
TEST(MirrorFetch, DebugPackageOfASplitBuild) {
    HttpServer server;
    server.on_folder("/r/", testsupport::served_repo("splitorigin"));
    TempDir work;
    RepoDataManager m(server.url("/r"), "x86_64", work.path());
    const std::string packages = server.url("/r") + "/x86_64/debug/Packages/";
    const std::string split = "splitdbg-1.0-1.ov1.src.rpm", odd = "splitodd-1.0-1.ov1.src.rpm";
    auto file = [](const std::string& name) { return name + "-1.0-1.ov1.x86_64.rpm"; };
    // Which of splitodd's two debug packages comes first is the database's choice.
    auto first = m.query_symbolpkg_by_src_name(odd);
    ASSERT_TRUE(first);
    const std::string odd_first = tool::ospath::basename(first->uri());
    const std::string odd_second = odd_first == file("splitodd-libs-debuginfo") ? file("splitodd-util-debuginfo")
                                                                                : file("splitodd-libs-debuginfo");
    const struct {
        const char* what;
        std::string name, srpm;
        std::optional<std::string> chosen;
        std::vector<std::string> companions;
    } cases[] = {
        {"its own", "splitdbg-extra", split, file("splitdbg-extra-debuginfo"), {file("splitdbg-debuginfo")}},
        {"its own, the source's too",
         "splitdbg",
         split,
         file("splitdbg-debuginfo"),
         {file("splitdbg-extra-debuginfo")}},
        {"the source's", "splitdbg-tools", split, file("splitdbg-debuginfo"), {file("splitdbg-extra-debuginfo")}},
        {"the first", "splitodd", odd, odd_first, {odd_second}},
        // clang-format off
        {"its own, no source's", "splitodd-util", odd, file("splitodd-util-debuginfo"), {file("splitodd-libs-debuginfo")}},
        {"another source's name", "splitodd-libs", split, file("splitdbg-debuginfo"), {file("splitdbg-extra-debuginfo")}},
        // clang-format on
        {"an unknown source", "splitdbg", "splitdbg-9-1.src.rpm", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = m.query_symbolpkg_for_binary(c.name, c.srpm);
        ASSERT_EQ(bool(d), bool(c.chosen));
        if (!d) continue;
        EXPECT_EQ(d->uri(), packages + *c.chosen);
        std::vector<std::string> companions;
        for (const auto& u : d->companions)
            companions.push_back(tool::starts_with(u, packages) ? u.substr(packages.size()) : u);
        EXPECT_EQ(companions, c.companions);
        // Each package carries the checksum of its bytes from the primary data.
        auto sha256 = [&](const std::string& url) {
            tool::Hasher h("sha256");
            h.update(testsupport::read_file(testsupport::served_repo("splitorigin") + "/x86_64/debug/Packages/" +
                                            tool::ospath::basename(url)));
            return h.hex_digest();
        };
        ASSERT_TRUE(d->checksum);
        EXPECT_EQ(d->checksum->type, "sha256");
        EXPECT_EQ(d->checksum->value, sha256(d->uri()));
        ASSERT_EQ(d->companion_checksums.size(), d->companions.size());
        for (const auto& u : d->companions) EXPECT_EQ(d->companion_checksums.at(u).value, sha256(u)) << u;
    }
    // The package of a source's first row as well.
    auto first_row = m.query_symbolpkg_by_src_name(split);
    ASSERT_TRUE(first_row && first_row->checksum);
    EXPECT_EQ(first_row->checksum->type, "sha256");
    m.clean();
}

TEST(MirrorFetch, IsoModeReadsLocallyAndKeepsTheRepositoryIntact) {
    TempDir src;
    write_file(src / "comps.xml", kComps);
    TempDir root;
    make_repo(root.path(), {"-g", src / "comps.xml"});
    const std::string arch = root / "x86_64";
    const std::string repodata = arch + "/repodata";
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& name : listing(repodata)) before.emplace_back(name, testsupport::read_file(repodata + "/" + name));

    HttpServer never;
    {
        RepoDataManager m(arch, "ignored", repodata, true, never.url("/debug/"));
        EXPECT_EQ(m.connections.size(), 3u);
        EXPECT_EQ(m.comps_groups.size(), 5u);
        EXPECT_TRUE(m.debug_connections.empty());
        EXPECT_FALSE(m.query_symbolpkg_by_src_name(kHelloSrpm));
        EXPECT_TRUE(never.requests().empty());
        EXPECT_EQ(m.read_content(repodata + "/repomd.xml").first, 200);
        EXPECT_EQ(m.connections.at("primary_db")->query("SELECT count(*) FROM packages")[0][0], "2");
        m.clean();
    }
    for (const auto& [name, content] : before) {
        ASSERT_TRUE(fs::exists(repodata + "/" + name)) << name;
        EXPECT_EQ(testsupport::read_file(repodata + "/" + name), content) << name;
    }
    for (const auto& name : listing(repodata))
        EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.first == name; }) ||
                    tool::ends_with(name, ".lock"))
            << name;

    // A relative directory works the same.
    {
        TempDir work;
        RepoDataManager rel(tool::ospath::relpath(arch, fs::current_path().string()), "x86_64", work.path(), true);
        EXPECT_EQ(rel.connections.size(), 3u);
    }

    // A missing comps file is logged like any other comps error.
    TempDir work;
    fs::remove(repodata + "/" + repodata_file(repodata, "comps.xml"));
    LogCapture log;
    RepoDataManager m(arch, "x86_64", work.path(), true);
    EXPECT_TRUE(m.comps_groups.empty());
    bool logged = false;
    for (const auto& l : log.lines()) logged = logged || tool::starts_with(l, "ERROR read comps error, [Errno 2] ");
    EXPECT_TRUE(logged);
}

TEST(MirrorFetch, AvailabilityProbes) {
    Served repo({}, false);
    repo.server.on("/moved", HttpReply{302, {{"Location", repo.server.url("/r/x86_64/repodata/repomd.xml")}}, ""});
    repo.server.on("/broken", HttpReply{500, {}, "oops"});
    TempDir work;
    RepoDataManager m(repo.url(), "x86_64", work.path());
    EXPECT_TRUE(m.is_repo_available(repo.server.url("/moved")));
    EXPECT_FALSE(m.is_repo_available(repo.server.url("/broken")));
    EXPECT_FALSE(m.is_repo_available(repo.server.url("/missing")));
    EXPECT_TRUE(m.is_remote_file_exists(repo.server.url("/r/x86_64/repodata/repomd.xml")));
    EXPECT_FALSE(m.is_remote_file_exists(repo.server.url("/moved"))) << "redirects are not followed";
    EXPECT_EQ(count_requests(repo.server, "/moved", "HEAD"), 1u);
    EXPECT_THROW(m.is_remote_file_exists("http://127.0.0.1:" + std::to_string(HttpServer::unused_port()) + "/"),
                 tool::http::TransferError);
    auto [status, body] = m.read_content(repo.server.url("/missing"));
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, "not found");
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
        try {
            RepoDataManager m(repo.url(), "x86_64", work.path());
            ADD_FAILURE() << "no failure";
        } catch (const tool::http::TransferError& e) {
            EXPECT_EQ(row.error, "transfer") << e.what();
            EXPECT_FALSE(log.has("INFO download status: 200"));
        } catch (const tool::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), row.error + work / primary);
            EXPECT_TRUE(log.has("INFO download status: 200")) << "logged before the decoder's error";
        }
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
