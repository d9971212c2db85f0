// The cached databases of the repository metadata manager as the index judges them: sizes read
// the one way, a declared open size that never raises the decode bound, and a file planted at a
// database's name fetched again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mirrorcompare/mirrorfetch.hpp"
#include "mirrorfetch_support.hpp"
#include "support/bombs.hpp"
#include "support/compress.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/sizetexts.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/decompress.hpp"
#include "tool/base/pyrepr.hpp"
#include "tool/exception.hpp"
#include "tool/formats/digest.hpp"

using mirrorcompare::RepoDataManager;
using namespace fetchtest;

namespace {

// A repository at ROOT/x86_64 whose only database is the primary `db`, compressed as `file`
// (ending in ".gz" or ".bz2") says; the index's sizes are the texts given, else the true ones.
struct OnePrimary {
    OnePrimary(const std::string& db_bytes, std::string file_name)
        : db(db_bytes),
          file(std::move(file_name)),
          compressed(file.ends_with(".gz") ? testsupport::gzip(db) : testsupport::bzip2(db)) {
        write_file(dir / ("x86_64/repodata/" + file), compressed);
        index();
        server.on_folder("/r/", dir.path());
    }
    void index(std::optional<std::string> size = std::nullopt, std::optional<std::string> open_size = std::nullopt) {
        write_file(dir / "x86_64/repodata/repomd.xml",
                   "<?xml version=\"1.0\"?>\n<repomd xmlns=\"http://linux.duke.edu/metadata/repo\">"
                   "<data type=\"primary_db\"><checksum type=\"sha256\">" +
                       sha256_of(compressed) + "</checksum><open-checksum type=\"sha256\">" + sha256_of(db) +
                       "</open-checksum><location href=\"repodata/" + file + "\"/><timestamp>1</timestamp><size>" +
                       size.value_or(std::to_string(compressed.size())) + "</size><open-size>" +
                       open_size.value_or(std::to_string(db.size())) + "</open-size></data></repomd>\n");
    }
    std::string url() const { return server.url("/r"); }
    // The database's name in a work folder.
    std::string local_db() const { return file.substr(0, file.rfind('.')) + ".sqlite"; }

    std::string db, file, compressed;
    TempDir dir;
    HttpServer server;
};

std::string real_db() { return testsupport::read_file(testsupport::fixture_primary_db()); }

long long package_count(RepoDataManager& m) {
    return std::stoll(*m.connections.at("primary_db")->query("SELECT count(*) FROM packages").at(0).at(0));
}

// The message of what ends a manager's construction: the code's message, else the error's text.
std::string failure_of(const std::function<void()>& make) {
    try {
        make();
    } catch (const tool::BaseCustomException& e) {
        return e.message;
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(made)";
}

}  // namespace

// A file at a cached database's name that does not match the index is another run's leftover or
// someone's plant: fetched again at once, as a mismatching database is, not waited for.
TEST(MirrorFetchCache, PlantedDatabaseIsFetchedAgainWithoutWaiting) {
    ShortWait wait("10");
    const std::string db = real_db();
    OnePrimary repo(db, "x-primary.sqlite.bz2");
    struct Case {
        const char* name;
        std::string planted;
    } cases[] = {
        {"four bytes", "abcd"},
        {"empty", ""},
        {"larger than the database", std::string(db.size() + 4096, 'x')},
        {"the database one byte short", db.substr(0, db.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        write_file(work / repo.local_db(), c.planted);
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<RepoDataManager> m;
        ASSERT_NO_THROW(m = std::make_unique<RepoDataManager>(repo.url(), "x86_64", work.path()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_GT(package_count(*m), 0);
        EXPECT_EQ(testsupport::read_file(work / repo.local_db()), db);
        m->clean();
    }
}

// Each size text reads as Python's int() reads it. With a matching database in place, the index's
// compressed size is its size rule: a number above the database's size waits and times out,
// anything else is used at once, and a text that is no whole number is refused.
TEST(MirrorFetchCache, SizeTextsOfACachedDatabase) {
    ShortWait wait("0.2");
    OnePrimary repo(real_db(), "x-primary.sqlite.bz2");
    TempDir work;
    RepoDataManager filled(repo.url(), "x86_64", work.path());
    const long long db_size = static_cast<long long>(fs::file_size(work / repo.local_db()));
    for (const auto& row : testsupport::kSizeTexts) {
        SCOPED_TRACE(row.text);
        repo.index(row.text);
        std::string want = "(made)";
        if (!row.number)
            want = "the size the index gives is not a whole number: " + tool::py_repr(row.text);
        else if (*row.number > db_size)
            want = "wait db download timeout";
        EXPECT_EQ(failure_of([&] { RepoDataManager(repo.url(), "x86_64", work.path()); }), want);
    }
}

// The declared open size stops the decoding below what real metadata inflates to, never above:
// a small compressed database that inflates without end fails at the inflate limit, over HTTP
// and from a local tree, leaving no database behind.
TEST(MirrorFetchCache, DeclaredOpenSizeNeverRaisesTheDecodeBound) {
    const std::string bomb = testsupport::deflated_fill(80u << 20, 31, '\0');
    ASSERT_LT(bomb.size(), 1u << 20);
    OnePrimary repo("", "x-primary.sqlite.gz");
    write_file(repo.dir / "x86_64/repodata/x-primary.sqlite.gz", bomb);
    repo.compressed = bomb;
    for (const char* open_size : {"9223372036854775807", "99999999999999999999", "-1", "1e3"}) {
        for (bool http : {true, false}) {
            SCOPED_TRACE(std::string(open_size) + (http ? ", http" : ", local"));
            repo.index(std::nullopt, std::string(open_size));
            TempDir work;
            const std::string url = http ? repo.url() : repo.dir / "x86_64";
            const std::string message = failure_of([&] { RepoDataManager(url, "x86_64", work.path(), !http); });
            EXPECT_NE(message.find("decoded larger than the " + std::to_string(tool::kInflateFloor) +
                                   " bytes expected"),
                      std::string::npos)
                << message;
            EXPECT_FALSE(fs::exists(work / repo.local_db()));
            for (const auto& e : fs::directory_iterator(work.path()))
                EXPECT_LT(fs::file_size(e.path()), 1u << 20) << e.path();
        }
    }
    // Below the limit the declared size is the bound.
    repo.index(std::nullopt, "1000");
    TempDir work;
    EXPECT_NE(failure_of([&] {
                  RepoDataManager(repo.url(), "x86_64", work.path());
              }).find("decoded larger than the 1000 bytes expected"),
              std::string::npos);
}
