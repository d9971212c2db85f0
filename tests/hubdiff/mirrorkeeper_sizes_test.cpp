// The primary database cache of the effect query as the index's open size judges it: the size
// read as every reader of repository metadata reads it, and a bound on the decoding that the
// index cannot raise.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "hubdiff/mirrorkeeper.hpp"
#include "support/bombs.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/sizetexts.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/decompress.hpp"
#include "tool/exception.hpp"

namespace fs = std::filesystem;
using hubdiff::mirrorkeeper;
using testsupport::HttpReply;
using testsupport::HttpServer;
using testsupport::TempDir;

namespace {

class ShortWait {
public:
    explicit ShortWait(const char* seconds) { ::setenv("TARNIXER_CACHE_WAIT_SECONDS", seconds, 1); }
    ~ShortWait() { ::unsetenv("TARNIXER_CACHE_WAIT_SECONDS"); }
};

std::string index_with_open_size(const std::string& open_size) {
    return "<?xml version=\"1.0\"?>\n<repomd xmlns=\"http://linux.duke.edu/metadata/repo\"><data type=\"primary_db\">"
           "<checksum type=\"sha256\">c</checksum><location href=\"repodata/x-primary.sqlite.gz\"/>"
           "<timestamp>1</timestamp><open-size>" +
           open_size + "</open-size></data></repomd>";
}

std::string failure_of(const std::function<void()>& enter) {
    try {
        enter();
    } catch (const tool::BaseCustomException& e) {
        return e.message;
    }
    return "(entered)";
}

}  // namespace

// With the database in place, the open size is the size rule: a number above the database's size
// waits once and times out, any other number is used at once, and a text Python's int() refuses
// is no primary entry it can use.
TEST(MirrorkeeperSizes, OpenSizeTextsOfACachedDatabase) {
    ShortWait wait("0.2");
    TempDir dbs;
    const std::string local_db = dbs / "x-primary.sqlite.sqlite";
    fs::copy_file(testsupport::fixture_primary_db("hubrepo"), local_db);
    const long long db_size = static_cast<long long>(fs::file_size(local_db));
    HttpServer server;
    for (const auto& row : testsupport::kSizeTexts) {
        SCOPED_TRACE(row.text);
        server.on("/r/repodata/repomd.xml", HttpReply{200, {}, index_with_open_size(row.text)});
        std::string want = "(entered)";
        if (!row.number)
            want = "read repo metadata error";
        else if (*row.number > db_size)
            want = "wait db download timeout";
        EXPECT_EQ(failure_of([&] { mirrorkeeper k(server.url("/r"), dbs.path()); }), want);
    }
}

// A small compressed database that inflates without end stops at the inflate limit whatever open
// size the index declares, and below it at the declared size; no database is left behind.
TEST(MirrorkeeperSizes, DeclaredOpenSizeNeverRaisesTheDecodeBound) {
    const std::string bomb = testsupport::deflated_fill(80u << 20, 31, '\0');
    ASSERT_LT(bomb.size(), 1u << 20);
    HttpServer server;
    server.on("/r/repodata/x-primary.sqlite.gz", HttpReply{200, {}, bomb});
    const std::string shown = server.url("/r/repodata/x-primary.sqlite.gz");
    struct Case {
        const char* open_size;
        unsigned long long bound;
    } cases[] = {
        {"9223372036854775807", tool::kInflateFloor},
        {"99999999999999999999", tool::kInflateFloor},
        {"-1", tool::kInflateFloor},
        {"1000", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.open_size);
        server.on("/r/repodata/repomd.xml", HttpReply{200, {}, index_with_open_size(c.open_size)});
        TempDir dbs;
        testing::internal::CaptureStdout();
        const std::string message = failure_of([&] { mirrorkeeper k(server.url("/r"), dbs.path()); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(message, "download file error: " + shown + ": decoded larger than the " + std::to_string(c.bound) +
                               " bytes expected");
        EXPECT_FALSE(fs::exists(dbs / "x-primary.sqlite.sqlite"));
        for (const auto& e : fs::directory_iterator(dbs.path()))
            EXPECT_LT(fs::file_size(e.path()), 1u << 20) << e.path();
    }
}
