// Header fields of the binary package object read from a primary database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "builtpkg_support.hpp"
#include "collector/builtpkg.hpp"

using namespace builtpkgtest;

// ---------------------------------------------------------------- primary database

namespace {

// A plain SQLite connection for the test's own use, to look up rows or build tables, separate from
// the SqliteConnection that the package code reads through. It closes itself at the end of the
// scope.
struct Db {
    explicit Db(const std::string& path, int flags = SQLITE_OPEN_READONLY) {
        // A constructor cannot use ASSERT_EQ, which returns from the function it stands in, so a
        // failed open is only recorded and the test runs on.
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), SQLITE_OK);
    }
    ~Db() { sqlite3_close(db); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        // A failure here leaves exec alone; the calling test continues with its next statement.
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    }
    sqlite3* db = nullptr;
};

}  // namespace

TEST(BinaryRpmPrimary, ReadsHeaderFieldsFromCreaterepoDatabase) {
    TempDir work;
    Db db(testsupport::fixture_primary_db("builtpkg"));
    tool::repo::SqliteConnection repo(testsupport::fixture_primary_db("builtpkg"));
    sqlite3_stmt* st = nullptr;
    // The key is looked up by package name because it is a number the database assigned, which the
    // test should not fix in advance.
    ASSERT_EQ(sqlite3_prepare_v2(db.db,
                                 "SELECT pkgKey, name, arch, version, release, epoch, rpm_sourcerpm, location_href "
                                 "FROM packages WHERE name = 'fixture-builtpkg'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // SQLite owns the returned text and drops it when the statement is finalized, so each value is
    // copied into a string. The column must not be NULL.
    auto col = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
    BinaryRpm pkg("https://repo.invalid/" + col(7), work.path());
    // The arguments follow the method's order and not the query's: name, arch, version and release
    // come first, then the key from column 0. All columns are read before the statement is
    // finalized.
    pkg.read_header_from_dbs(col(1), col(2), col(3), col(4), sqlite3_column_int64(st, 0), col(5), col(6), repo);
    sqlite3_finalize(st);

    EXPECT_EQ(pkg.name(), "fixture-builtpkg");
    EXPECT_EQ(pkg.nvr(), "fixture-builtpkg-1.0-1.ov1");
    EXPECT_EQ(pkg.evr(), "0:1.0-1.ov1");
    EXPECT_EQ(pkg.nevr(), "fixture-builtpkg-0:1.0-1.ov1");
    EXPECT_EQ(pkg.vrd(), "1.0-1.ov1");
    EXPECT_EQ(pkg.dist(), "ov1");
    EXPECT_EQ(pkg.arch(), "x86_64");
    EXPECT_EQ(pkg.source_rpm(), std::optional<std::string>("fixture-builtpkg-1.0-1.ov1.src.rpm"));
    // An epoch of 0 is written out, as in "glibc >= 0:2.28", and a dependency without a version is
    // the bare name.
    EXPECT_EQ(pkg.requires_(), (PathList{"fixture-dep = 1:2.0-1", "fixture-plain", "glibc >= 0:2.28"}));
    EXPECT_EQ(pkg.provides(), (PathList{"fixture-builtpkg = 0:1.0-1.ov1", "fixture-builtpkg(x86-64) = 0:1.0-1.ov1",
                                        "fixture-cap = 0:1.0"}));
    EXPECT_EQ(pkg.conflicts(), (PathList{"fixture-old < 0:0.5"}));
    EXPECT_EQ(pkg.obsoletes(), (PathList{"fixture-ancient <= 0:0.1"}));
    // The primary database lists only /etc and bin paths, directories included.
    EXPECT_EQ(pkg.file_lists(),
              (PathList{"/etc/builtpkg", "/etc/builtpkg/conf.d", "/etc/builtpkg/conf.d/extra.conf",
                        "/etc/builtpkg/empty.conf", "/etc/builtpkg/ld.so.conf", "/etc/builtpkg/main.conf",
                        "/etc/builtpkg/run.sh", "/usr/bin/bpscript", "/usr/bin/bptool", "/usr/bin/bptool-abs",
                        "/usr/bin/bptool-absmissing", "/usr/bin/bptool-abspkg", "/usr/bin/bptool-dangling",
                        "/usr/bin/bptool-rel", "/usr/bin/sub", "/usr/bin/sub/inner", "/usr/sbin/bpadmin"}));
    // The epoch went into evr and nevr above, yet the epoch field itself stays unset after a read
    // from the database.
    EXPECT_THROW(pkg.epoch(), collector::UnsetFieldError);
    EXPECT_FALSE(pkg.is_header().has_value());
    EXPECT_TRUE(pkg.dispatch_files());
    EXPECT_EQ(pkg.get_simple_config_files().size(), 4u);
}

TEST(BinaryRpmPrimary, DependencyTextsFromHandMadeRows) {
    TempDir t;
    Db db(t / "primary.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    for (const char* table : {"requires", "provides", "conflicts", "obsoletes"})
        db.exec(std::string("CREATE TABLE ") + table +
                " (name TEXT, flags TEXT, epoch TEXT, version TEXT, release TEXT, pkgKey INTEGER)");
    db.exec("CREATE TABLE files (name TEXT, type TEXT, pkgKey INTEGER)");
    // Rows for key 7 cover a missing version, a missing release, a missing and an empty epoch, an
    // unknown flag and a duplicate. The last row belongs to key 8 and must not show up.
    db.exec(R"(INSERT INTO requires VALUES
        ('libc.so.6(GLIBC_2.34)(64bit)', NULL, NULL, NULL, NULL, 7),
        ('glibc', 'GE', '0', '2.28', NULL, 7),
        ('zlib', 'EQ', '0', '1.2.13', '3.ov10', 7),
        ('foo', 'LT', '1', '2.0', '1', 7),
        ('bar', 'GE', NULL, '2.0', NULL, 7),
        ('odd', 'XX', '', '1', '', 7),
        ('glibc', 'GE', '0', '2.28', NULL, 7),
        ('other', NULL, NULL, NULL, NULL, 8))");
    db.exec("INSERT INTO provides VALUES ('p', 'GT', '2', '1', '0', 7), ('q', 'LE', NULL, NULL, NULL, 7)");
    db.exec("INSERT INTO files VALUES ('/usr/bin/x', 'file', 7), ('/etc/d', 'dir', 7), ('/g', 'ghost', 7)");
    tool::repo::SqliteConnection repo(t / "primary.sqlite");
    // The space after the operator comes with the epoch: zlib gives "= 0:1.2.13-3.ov10", while bar
    // and odd, without an epoch, give ">=2.0" and "XX1". An unknown flag is passed through as it
    // stands, and the repeated glibc row is kept.
    EXPECT_EQ(BinaryRpm::_query_deps_by_table("requires", 7, repo),
              (PathList{"libc.so.6(GLIBC_2.34)(64bit)", "glibc >= 0:2.28", "zlib = 0:1.2.13-3.ov10", "foo < 1:2.0-1",
                        "bar >=2.0", "odd XX1", "glibc >= 0:2.28"}));
    EXPECT_EQ(BinaryRpm::_query_deps_by_table("provides", 7, repo), (PathList{"p > 2:1-0", "q <="}));
    EXPECT_TRUE(BinaryRpm::_query_deps_by_table("conflicts", 7, repo).empty());
    // The type column plays no part: files, directories and ghosts are all listed.
    EXPECT_EQ(BinaryRpm::_query_filelist(7, repo), (PathList{"/usr/bin/x", "/etc/d", "/g"}));
    EXPECT_TRUE(BinaryRpm::_query_filelist(99, repo).empty());
    // SQL cannot bind a table name as a parameter, so the method has to check it and refuses this
    // one with ValueError.
    EXPECT_THROW(BinaryRpm::_query_deps_by_table("packages; DROP TABLE files", 7, repo), tool::ValueError);

    struct Dist {
        const char* release;
        const char* dist;
    };
    // The dist is whatever follows the last dot of the release: "1.ov10.1" gives "1" and not
    // "ov10", and a release without a dot is returned whole.
    for (const Dist& d : {Dist{"1", "1"}, Dist{"1.ov10.1", "1"}, Dist{"2.ov10", "ov10"}}) {
        BinaryRpm pkg("http://repo.invalid/a.rpm", t.path());
        pkg.read_header_from_dbs("bash", "x86_64", "5.1", d.release, 7, "0", "bash.src.rpm", repo);
        EXPECT_EQ(pkg.dist(), d.dist) << d.release;
        EXPECT_EQ(pkg.nevr(), std::string("bash-0:5.1-") + d.release);
    }
    BinaryRpm pkg("http://repo.invalid/a.rpm", t.path());
    pkg.read_header_from_dbs("bash", "x86_64", "5.1", "2.ov10", 7, "0", "bash.src.rpm", repo);
    EXPECT_EQ(pkg.evr(), "0:5.1-2.ov10");
    EXPECT_EQ(pkg.nvr(), "bash-5.1-2.ov10");

    // A missing table fails after the fields before it were set. (A repository's database is read
    // as a file that never changes: a connection opened after the change sees it.)
    db.exec("DROP TABLE obsoletes");
    tool::repo::SqliteConnection changed(t / "primary.sqlite");
    BinaryRpm broken("http://repo.invalid/b.rpm", t.path());
    // Conflicts are read before obsoletes and the file list after them. The failure therefore
    // leaves a half-filled object: conflicts are set and empty, the later two still throw.
    EXPECT_THROW(broken.read_header_from_dbs("b", "noarch", "1", "1", 7, "0", "b.src.rpm", changed),
                 tool::sqlite::Error);
    EXPECT_EQ(broken.conflicts(), PathList{});
    EXPECT_THROW(broken.obsoletes(), collector::UnsetFieldError);
    EXPECT_THROW(broken.file_lists(), collector::UnsetFieldError);
}

TEST(BinaryRpmPrimary, IsHeaderByPackageName) {
    // An in-memory database exists only within its connection, so the tables are created through
    // the same object that the package then reads from.
    tool::repo::SqliteConnection db(":memory:", true);
    // The tables stay empty but must exist, because reading a header from a database without one
    // of them throws.
    for (const char* table : {"requires", "provides", "conflicts", "obsoletes"})
        db.query(std::string("CREATE TABLE ") + table +
                 " (name TEXT, flags TEXT, epoch TEXT, version TEXT, release TEXT, pkgKey INTEGER)");
    db.query("CREATE TABLE files (name TEXT, type TEXT, pkgKey INTEGER)");
    TempDir work;
    // The names show that "-devel" counts with its hyphen and need not come last:
    // kernel-devel-matched is a header package, develop is not.
    for (const auto& [name, header] : {std::pair{"zlib-devel", true}, std::pair{"zlib", false},
                                       std::pair{"kernel-devel-matched", true}, std::pair{"develop", false}}) {
        BinaryRpm pkg("https://repo.invalid/x.rpm", work.path());
        pkg.read_header_from_dbs(name, "x86_64", "1", "1", 1, "0", "x.src.rpm", db);
        auto answer = pkg.is_header();
        // The answer is either true or absent, never false, so callers should test whether it has
        // a value.
        EXPECT_EQ(answer.has_value(), header) << name;
        if (answer) {
            EXPECT_TRUE(*answer);
        }
    }
    TempDir t;
    BinaryRpm local(rpm(kMain), t.path());
    EXPECT_FALSE(local.is_header().has_value());
}
