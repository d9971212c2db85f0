/*
 * Drives the keeper of a repository's primary database cache against a local HTTP server and
 * checks its requests, its printed lines, the files it leaves and the way it fails. Tests that
 * need a real database let createrepo_c build a repository in one temporary directory, serve it
 * below /r/ and hand the keeper a second directory for its databases. The keeper does its work in
 * the constructor: it reads repomd.xml, picks the primary_db entry, then uses the database already
 * there or downloads, locks and unpacks one. Standard output is captured around a download because
 * the keeper prints there, and one capture must be collected before the next starts.
 */
#include "hubdiff/mirrorkeeper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/lockholder.hpp"
#include "support/openfds.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/decompress.hpp"
#include "tool/command.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/net/http.hpp"

namespace fs = std::filesystem;
using hubdiff::mirrorkeeper;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::TempDir;
using testsupport::write_file;
using Strings = std::vector<std::string>;

namespace {

// Sets the wait for an unfinished database through the process environment for one scope. The
// destructor removes the variable rather than putting back an earlier value, so two of these must
// not overlap, and the object has to stand before the keepers it is meant for.
class ShortWait {
public:
    // The last argument makes setenv replace a value that the surrounding environment already has.
    explicit ShortWait(const char* seconds) { ::setenv("TARNIXER_CACHE_WAIT_SECONDS", seconds, 1); }
    ~ShortWait() { ::unsetenv("TARNIXER_CACHE_WAIT_SECONDS"); }
};

// The fixture repository's packages with metadata made by createrepo_c `args` in `dir`.
void make_repo(const std::string& dir, const Strings& args = {}) {
    // The copies keep their own file names, since createrepo_c records those names as the package
    // locations.
    for (const auto& rpm : testsupport::fixture_rpms("hubrepo"))
        fs::copy_file(rpm, dir + "/" + fs::path(rpm).filename().string());
    // The arguments go to the program as a vector, options first and the directory last, so a path
    // needs no quoting.
    tool::Argv argv = {"createrepo_c", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir);
    tool::ProcessResult r = tool::run_process(argv);
    // A fatal assertion needs a function returning void, which is why the outcome is not returned.
    // It leaves this helper, not the calling test.
    ASSERT_EQ(r.status, 0) << r.err;
}

// The file name of the repository's primary database.
std::string primary_name(const std::string& repo) {
    // The part before "-primary.sqlite" is a checksum and the suffix depends on the compression,
    // so the name is found by its middle. That middle also keeps out the primary XML file, which
    // lies in the same directory.
    for (const auto& e : fs::directory_iterator(repo + "/repodata"))
        if (e.path().filename().string().find("-primary.sqlite") != std::string::npos) return e.path().filename();
    // No primary database gives an empty name, which fails the suffix check of the compression
    // test.
    return "";
}

// Directory order is unspecified, so the names are sorted and a list to compare with must be
// sorted too. A missing directory reads as an empty one; tests that care about the difference ask
// fs::exists.
Strings entries(const std::string& dir) {
    if (!fs::exists(dir)) return {};
    Strings out = tool::fs::list_dir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// Proves that the open database is usable, not just present. A count(*) query gives one row with
// one non-null value, so both at(0) calls and the dereference hold; the fixture repository gives
// 6.
long long count_packages(mirrorkeeper& k) {
    return std::stoll(*k.conn().query("SELECT count(*) FROM packages").at(0).at(0));
}

// Runs `f` and hands back the message of the tool's own exception, checking its code on the way.
// Other exception types pass through and fail the test, so transfer, decompression and XML errors
// are checked by type instead.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const tool::BaseCustomException& e) {
        EXPECT_EQ(e.code, tool::ErrorCode("1012"));
        return e.message;
    }
    // Returned when nothing was thrown, so that the comparison in the caller fails with a readable
    // text.
    return "(no error)";
}

// The entries are pasted in unescaped, which lets a test place broken markup inside an otherwise
// valid root element.
std::string repomd(const std::string& datas) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<repomd xmlns=\"http://linux.duke.edu/metadata/repo\">" +
           datas + "</repomd>";
}

// A complete entry: checksum, location, timestamp and open size are there, so a test that wants
// one missing writes its XML by hand. The checksum carries the type, "c-primary_db" for
// "primary_db", to show which entry was read.
std::string data(const std::string& type, const std::string& href, const std::string& extra = "") {
    return "<data type=\"" + type + "\"><checksum type=\"sha256\">c-" + type + "</checksum><location href=\"" + href +
           "\"/><timestamp>1</timestamp><open-size>100</open-size>" + extra + "</data>";
}

// Whether this process holds a descriptor on `path`.
bool holds_open(const std::string& path) {
    // Both sides are compared as paths, element by element, so a doubled slash in one spelling
    // makes no difference.
    const std::vector<std::string> open = testsupport::open_descriptors();
    return std::any_of(open.begin(), open.end(), [&](const std::string& p) { return fs::path(p) == fs::path(path); });
}

}  // namespace

// Two keepers run in turn on the same cache directory for each compression: the first has to
// download, the second has to find the unpacked database.
TEST(Mirrorkeeper, FetchesEachCompressionOnceAndNamesTheCacheFiles) {
    for (const char* type : {"bz2", "gz", "xz"}) {
        SCOPED_TRACE(type);
        TempDir repo("repo"), dbs("dbs");
        // bz2 is what createrepo_c is expected to choose without an option; the suffix check below
        // fails should its default differ.
        make_repo(repo.path(), std::string(type) == "bz2" ? Strings{} : Strings{"--compress-type", type});
        HttpServer server;
        server.on_folder("/r/", repo.path());
        const std::string name = primary_name(repo.path());
        ASSERT_TRUE(name.ends_with(std::string(".sqlite.") + type)) << name;
        // Cuts the compression suffix alone: "h-primary.sqlite.gz" becomes "h-primary.sqlite", and
        // the unpacked database is then "h-primary.sqlite.sqlite".
        const std::string stem = name.substr(0, name.rfind('.'));
        // Neither "a" nor "b" exists yet, so the keeper has to create the whole chain of
        // directories.
        const std::string db_dir = dbs / "a/b";

        testing::internal::CaptureStdout();
        {
            mirrorkeeper k(server.url("/r"), db_dir);
            EXPECT_EQ(count_packages(k), 6);
            EXPECT_EQ(k.local_db(), db_dir + "/" + stem + ".sqlite");
        }
        // The second printed line names the compressed download, not the unpacked file that
        // local_db() returns.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "download status: <Response [200]>\nlocal db: " + db_dir + "/" + name + "\n");
        // The download and the lock file both stay beside the database after a successful run.
        Strings files = {name, stem + ".sqlite", stem + ".sqlite.lock"};
        // The order depends on the type: ".sqlite.gz" sorts before ".sqlite.sqlite", but
        // ".sqlite.xz" after ".sqlite.sqlite.lock".
        std::sort(files.begin(), files.end());
        EXPECT_EQ(entries(db_dir), files);

        // Cached: repomd.xml again, the database not, nothing printed; the trailing "/" changes nothing.
        testing::internal::CaptureStdout();
        {
            mirrorkeeper k(server.url("/r/"), db_dir);
            EXPECT_EQ(count_packages(k), 6);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // The request list covers both keepers: two requests from the first and one from the
        // second.
        Strings targets;
        for (const auto& r : server.requests()) targets.push_back(r.target);
        EXPECT_EQ(targets, (Strings{"/r/repodata/repomd.xml", "/r/repodata/" + name, "/r/repodata/repomd.xml"}));
    }
}

// A cached database does not stand in for the index: without repomd.xml the keeper fails, whether
// or not the cache is filled.
TEST(Mirrorkeeper, RepomdNotFoundAlsoWhenCached) {
    TempDir repo("repo"), dbs("dbs");
    make_repo(repo.path());
    HttpServer server;
    // The handler holds this by reference, so the same server address turns from serving the index
    // to 404 between two keepers.
    bool missing = false;
    server.on("/r/repodata/repomd.xml", [&](const HttpRequest&) {
        HttpReply r;
        if (missing)
            r.status = 404;
        else
            r.body = testsupport::read_file(repo / "repodata/repomd.xml");
        return r;
    });
    server.on_folder("/r/", repo.path());
    const std::string db_dir = dbs / "c";
    testing::internal::CaptureStdout();
    { mirrorkeeper k(server.url("/r"), db_dir); }
    testing::internal::GetCapturedStdout();
    missing = true;
    // The base address ends in "/" here, yet the address in the message has a single slash before
    // "repodata".
    EXPECT_EQ(message_of([&] { mirrorkeeper k(server.url("/r/"), db_dir); }),
              "network error: " + server.url("/r/repodata/repomd.xml"));
    TempDir fresh("fresh");
    EXPECT_EQ(message_of([&] { mirrorkeeper k(server.url("/r"), fresh / "d"); }),
              "network error: " + server.url("/r/repodata/repomd.xml"));
    // The index is read before the database directory is created, so this failure leaves no
    // directory.
    EXPECT_FALSE(fs::exists(fresh / "d"));
}

TEST(Mirrorkeeper, PrimaryEntrySelection) {
    pugi::xml_document doc;
    // The plain "primary" entry comes first to show that the type must match as a whole. The two
    // primary_db entries differ in their location alone, which tells that the first one wins.
    std::string xml = repomd(data("primary", "p1") + data("filelists_db", "f") + data("primary_db", "first") +
                             data("primary_db", "second"));
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    // The nodes are handles into `doc`, which therefore has to outlive this list.
    std::vector<pugi::xml_node> datas;
    for (pugi::xml_node d : doc.document_element().children("data")) datas.push_back(d);
    hubdiff::PrimaryMetadata m = hubdiff::get_primary_metadata(datas);
    EXPECT_TRUE(m.success);
    EXPECT_EQ(m.location, "first");
    EXPECT_EQ(m.check_sum, "c-primary_db");
    EXPECT_EQ(m.size, "100");
    EXPECT_EQ(m.time_stamp, "1");
    // These two are the "primary" and "filelists_db" entries; without a match the location stays
    // an empty optional.
    hubdiff::PrimaryMetadata none = hubdiff::get_primary_metadata({datas[0], datas[1]});
    EXPECT_FALSE(none.success);
    EXPECT_FALSE(none.location);
    EXPECT_FALSE(hubdiff::get_primary_metadata({}).success);
}

TEST(Mirrorkeeper, RefusesRepomdBeforeWritingAnything) {
    // The rows fail in two groups. An entry that lacks a part, has an absolute location or ends in
    // no usable file name ("repodata/.." and "repodata/") is a metadata error. A suffix outside
    // the supported ones is named in its own message, and the upper case row shows that suffixes
    // are compared by exact case.
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    } cases[] = {
        {"no primary_db", repomd(data("primary", "repodata/p.xml.gz")), "read repo metadata error"},
        {"dot dot", repomd(data("primary_db", "repodata/..")), "read repo metadata error"},
        {"empty name", repomd(data("primary_db", "repodata/")), "read repo metadata error"},
        {"absolute location", repomd(data("primary_db", "/etc/x-primary.sqlite.bz2")), "read repo metadata error"},
        {"no location",
         repomd(
             "<data type=\"primary_db\"><checksum>c</checksum><timestamp>1</timestamp><open-size>1</open-size></data>"),
         "read repo metadata error"},
        {"no checksum",
         repomd("<data type=\"primary_db\"><location href=\"repodata/x.bz2\"/><timestamp>1</timestamp>"
                "<open-size>1</open-size></data>"),
         "read repo metadata error"},
        {"size not decimal",
         repomd("<data type=\"primary_db\"><checksum>c</checksum><location href=\"repodata/x.bz2\"/>"
                "<timestamp>1</timestamp><open-size>1e3</open-size></data>"),
         "read repo metadata error"},
        {"zstd", repomd(data("primary_db", "repodata/x-primary.sqlite.zst")),
         "unsupported database compression: x-primary.sqlite.zst"},
        {"upper case", repomd(data("primary_db", "repodata/x-primary.sqlite.BZ2")),
         "unsupported database compression: x-primary.sqlite.BZ2"},
    };
    for (const auto& c : cases) {
        // A new server for each row keeps the request count below to this row's keeper.
        HttpServer server;
        server.on("/r/repodata/repomd.xml", HttpReply{200, {}, c.body});
        TempDir dbs("dbs");
        EXPECT_EQ(message_of([&] { mirrorkeeper k(server.url("/r"), dbs / "d"); }), c.message) << c.name;
        EXPECT_FALSE(fs::exists(dbs / "d")) << c.name;
        // The one request is repomd.xml: the entry is judged before the database is asked for.
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }
    // Not well-formed, or nested past the reader's bound: the XML error, nothing written.
    auto repeated = [](const std::string& part, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += part;
        return out;
    };
    // Valid on its own, so in the row that appends an element after the root nothing else can be
    // at fault.
    const std::string good = repomd(data("primary_db", "repodata/x-primary.sqlite.bz2"));
    // The "deep" row closes all of its 20000 elements, which leaves the nesting depth as the sole
    // reason to refuse it.
    const std::pair<const char*, std::string> malformed[] = {
        {"unclosed", "<repomd><data"},
        {"content after the root", good + "<extra/>"},
        {"duplicate attribute",
         repomd("<data type=\"primary_db\" type=\"x\"><location href=\"repodata/x-primary.sqlite.bz2\"/>"
                "<checksum>c</checksum><timestamp>1</timestamp><open-size>1</open-size></data>")},
        {"undefined entity", repomd("<data type=\"primary_db\">&ent;</data>")},
        {"deep", "<repomd>" + repeated("<a>", 20000) + repeated("</a>", 20000) + "</repomd>"},
    };
    for (const auto& [name, body] : malformed) {
        HttpServer server;
        server.on("/r/repodata/repomd.xml", HttpReply{200, {}, body});
        TempDir dbs("dbs");
        testsupport::expect_error<tool::ValueError>(
            [&] { mirrorkeeper k(server.url("/r"), dbs / "d"); },
            [&](const tool::ValueError& e) {
                // Position 0 pins the start of the message; the parser's detail inside the
                // parentheses is left open.
                EXPECT_EQ(std::string(e.what()).find("not well-formed XML ("), 0u) << name << ": " << e.what();
            },
            std::string(name) + ": read as valid");
        EXPECT_FALSE(fs::exists(dbs / "d")) << name;
    }
}

// The size of the database in the cache decides alone: complete files are opened, a short one is
// taken for a download still under way.
TEST(Mirrorkeeper, CachedDatabaseBySize) {
    // Long enough that "at once" and "after the wait" stay apart on a loaded machine.
    ShortWait wait("1.5");
    TempDir repo("repo"), dbs("dbs");
    make_repo(repo.path());
    HttpServer server;
    server.on_folder("/r/", repo.path());
    const std::string name = primary_name(repo.path());
    const std::string local_db = dbs / (name.substr(0, name.rfind('.')) + ".sqlite");
    // The fixture database has to be as large as the open size createrepo_c has just written,
    // because the two cases below sit exactly at that size and one byte under it.
    const std::string real = testsupport::fixture_primary_db("hubrepo");
    fs::copy_file(real, local_db);

    // Exactly the open size: used at once, nothing fetched but repomd.xml.
    auto start = std::chrono::steady_clock::now();
    {
        mirrorkeeper k(server.url("/r"), dbs.path());
        EXPECT_EQ(count_packages(k), 6);
    }
    // The bound lies below the 1.5 seconds of the wait, so a keeper that waited cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));

    // One byte short: one wait, then the timeout; the file stays as it was.
    fs::resize_file(local_db, fs::file_size(real) - 1);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of([&] { mirrorkeeper k(server.url("/r"), dbs.path()); }), "wait db download timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(fs::file_size(local_db), fs::file_size(real) - 1);
    // No lock file and no download: a keeper that waits for another writer adds nothing of its
    // own.
    EXPECT_EQ(entries(dbs.path()), Strings{fs::path(local_db).filename()});
    for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/r/repodata/repomd.xml");
}

// The child process takes the lock before the keeper starts, and the keeper must name that process
// in its error.
TEST(Mirrorkeeper, LockHeldByAnotherProcess) {
    ShortWait wait("0.3");
    TempDir repo("repo"), dbs("dbs");
    make_repo(repo.path());
    HttpServer server;
    server.on_folder("/r/", repo.path());
    const std::string name = primary_name(repo.path());
    const std::string lock = dbs / (name.substr(0, name.rfind('.')) + ".sqlite.lock");
    // The pipe tells the parent when the lock is held; without it the keeper could get there
    // first.
    tool::fs::Fd ready_read, ready_write;
    ASSERT_TRUE(tool::fs::open_pipe(ready_read, ready_write));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
        // _exit ends the child without running the exit handlers or flushing the streams it
        // inherited from the test program.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready_write.get(), "x", 1);
        ::sleep(30);
        ::_exit(0);
    }
    char c;
    // Blocks until the child has written its byte, which it does after taking the lock.
    ASSERT_EQ(::read(ready_read.get(), &c, 1), 1);
    testing::internal::CaptureStdout();
    std::string message = message_of([&] { mirrorkeeper k(server.url("/r"), dbs.path()); });
    std::string out = testing::internal::GetCapturedStdout();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(message, "Another process is already writing to the file. The lock file '" + lock + "' is held by " +
                           testsupport::this_program_as_holder(child) + ".");
    // The download lines are printed although the lock is refused: the database is fetched first
    // and the lock tried afterwards.
    EXPECT_EQ(out, "download status: <Response [200]>\nlocal db: " + (dbs / name) + "\n");
    // The file just downloaded is removed again, leaving the other process's lock file.
    EXPECT_EQ(entries(dbs.path()), Strings{fs::path(lock).filename()});
}

// One server and one cache directory pass through three failures and then a success, so each step
// also shows that the failure before it does not stand in the way.
TEST(Mirrorkeeper, FailedDownloadsLeaveNothing) {
    TempDir repo("repo"), dbs("dbs");
    make_repo(repo.path());
    const std::string name = primary_name(repo.path());
    const std::string body = testsupport::read_file(repo / ("repodata/" + name));
    // Picks the reply for the database: 0 breaks off halfway, 1 is a 404, 2 sends bytes that are
    // not bzip2, and 3 sends the real file.
    int mode = 0;
    HttpServer server;
    server.on("/r/repodata/" + name, [&](const HttpRequest&) {
        HttpReply r;
        if (mode == 0) {
            // Half the body under the full announced length makes the client see a connection that
            // ended too early.
            r.body = body.substr(0, body.size() / 2);
            r.announced_length = body.size();  // breaks off
        } else if (mode == 1) {
            r.status = 404;
        } else if (mode == 2) {
            r.body = "this is no bzip2 data";
        } else {
            r.body = body;
        }
        return r;
    });
    server.on_folder("/r/", repo.path());
    testing::internal::CaptureStdout();
    EXPECT_THROW(mirrorkeeper(server.url("/r"), dbs.path()), tool::http::TransferError);
    // Not even a lock file, since the lock is not tried before the download is complete.
    EXPECT_EQ(entries(dbs.path()), Strings{});
    mode = 1;
    EXPECT_EQ(message_of([&] { mirrorkeeper k(server.url("/r"), dbs.path()); }),
              "network error: " + server.url("/r/repodata/" + name));
    EXPECT_EQ(entries(dbs.path()), Strings{});
    mode = 2;
    EXPECT_THROW(mirrorkeeper(server.url("/r"), dbs.path()), tool::DecompressFailure);
    const std::string stem = name.substr(0, name.rfind('.'));
    // Unpacking happens under the lock, so its file stays, while the bad download and the partial
    // database are gone.
    EXPECT_EQ(entries(dbs.path()), Strings{stem + ".sqlite.lock"});
    mode = 3;
    {
        // The lock file left by the failed attempt is no obstacle, because nobody holds a lock on
        // it.
        mirrorkeeper k(server.url("/r"), dbs.path());
        EXPECT_EQ(count_packages(k), 6);
    }
    testing::internal::GetCapturedStdout();
    Strings files = {name, stem + ".sqlite", stem + ".sqlite.lock"};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(entries(dbs.path()), files);
}

// The keeper looks for the database again after its download and prefers a finished one to its own
// copy.
TEST(Mirrorkeeper, WriterThatFinishedFirstIsUsed) {
    TempDir repo("repo"), dbs("dbs");
    make_repo(repo.path());
    const std::string name = primary_name(repo.path());
    const std::string local_db = dbs / (name.substr(0, name.rfind('.')) + ".sqlite");
    HttpServer server;
    // While this entry downloads, another writer completes the database.
    server.on("/r/repodata/" + name, [&](const HttpRequest&) {
        fs::copy_file(testsupport::fixture_primary_db("hubrepo"), local_db);
        // These bytes cannot be unpacked, so six packages below prove that the other writer's
        // database was opened.
        return HttpReply{200, {}, "not the database"};
    });
    server.on_folder("/r/", repo.path());
    testing::internal::CaptureStdout();
    {
        mirrorkeeper k(server.url("/r"), dbs.path());
        EXPECT_EQ(count_packages(k), 6);
    }
    testing::internal::GetCapturedStdout();
    // The compressed download is missing from the list: the keeper drops it when it does not need
    // it. The two names are already in sorted order.
    Strings files = {fs::path(local_db).filename().string(), fs::path(local_db).filename().string() + ".lock"};
    EXPECT_EQ(entries(dbs.path()), files);
}

TEST(Mirrorkeeper, ClosesOnceWhenTheCallerFails) {
    TempDir repo("repo"), dbs("dbs");
    make_repo(repo.path());
    HttpServer server;
    server.on_folder("/r/", repo.path());
    testing::internal::CaptureStdout();
    std::string local_db;
    try {
        mirrorkeeper k(server.url("/r"), dbs.path());
        local_db = k.local_db();
        // Shows that the descriptor check can succeed, which gives the later checks for a closed
        // file their meaning.
        EXPECT_TRUE(holds_open(local_db));
        // The connection passes to `moved`; both keepers are destroyed when the exception leaves
        // the block, and one of them has nothing left to close.
        mirrorkeeper moved = std::move(k);
        EXPECT_EQ(count_packages(moved), 6);
        // The moved-from keeper is used on purpose: it must refuse, not reach the moved handle.
        EXPECT_THROW(k.conn(), tool::sqlite::MisuseError);  // NOLINT(bugprone-use-after-move)
        throw std::runtime_error("caller failed");
    } catch (const std::runtime_error& e) {
        // The caller's own exception must arrive unchanged after the keepers were destroyed on the
        // way.
        EXPECT_STREQ(e.what(), "caller failed");
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(holds_open(local_db));

    // The database is cached by now, so nothing is printed and no capture is needed.
    mirrorkeeper k(server.url("/r"), dbs.path());
    k.close();
    // A second close must do nothing, and the destructor runs later on the keeper that is already
    // closed.
    k.close();
    EXPECT_FALSE(holds_open(local_db));
    EXPECT_THROW(k.conn(), tool::sqlite::MisuseError);
}

// An HTTP error status, 404 or 500, means "not available", while a server that cannot be reached
// is an exception rather than false.
TEST(Mirrorkeeper, RepoAvailability) {
    HttpServer server;
    server.on("/ok", HttpReply{200, {}, "x"});
    server.on("/boom", HttpReply{500, {}, "x"});
    EXPECT_TRUE(hubdiff::is_repo_available(server.url("/ok")));
    EXPECT_FALSE(hubdiff::is_repo_available(server.url("/missing")));
    EXPECT_FALSE(hubdiff::is_repo_available(server.url("/boom")));
    EXPECT_THROW(hubdiff::is_repo_available("http://127.0.0.1:" + std::to_string(HttpServer::unused_port()) + "/"),
                 tool::http::TransferError);
}
