// Repository databases come from a mirror whose own index vouches for them: a file built to make
// a reader run forever, or grow without end, must end in the reader's database error instead.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/repo/primarydb.hpp"

using DatabaseError = tool::sqlite::Error;
using tool::repo::SqliteConnection;

namespace {

// The start of a query that counts 1, 2, 3 and so on without end; the caller adds the SELECT that
// reads from r. With a LIMIT it also serves to fill tables, since SQLite makes the rows one by one
// and stops at the limit.
constexpr const char* kEndless = "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) ";

// Builds a database through plain SQLite, without the reader under test. A failed ASSERT leaves
// only this helper, not the test that called it.
void make_db(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // COMMIT is attached directly, so the given text must end in a semicolon. One transaction
    // keeps the large fills quick, and a lost flush does not matter for a file that lives as long
    // as the test.
    const std::string all = "PRAGMA synchronous = OFF; BEGIN;" + sql + "COMMIT;";
    EXPECT_EQ(sqlite3_exec(db, all.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// The primary tables, `table` replaced by `replacement` (empty: kept), padded to about 12 KiB.
std::string primary_schema(const std::string& table, const std::string& replacement) {
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"packages",
         "CREATE TABLE packages (pkgKey INTEGER PRIMARY KEY, pkgId TEXT, name TEXT, arch TEXT, version TEXT, "
         "epoch TEXT, release TEXT, rpm_sourcerpm TEXT, location_href TEXT, checksum_type TEXT)"},
        {"provides",
         "CREATE TABLE provides (name TEXT, flags TEXT, epoch TEXT, version TEXT, release TEXT, pkgKey INTEGER)"},
        {"requires",
         "CREATE TABLE requires (name TEXT, flags TEXT, epoch TEXT, version TEXT, release TEXT, pkgKey INTEGER)"},
        {"files", "CREATE TABLE files (name TEXT, type TEXT, pkgKey INTEGER)"},
        {"filelist", "CREATE TABLE filelist (pkgKey INTEGER, dirname TEXT, filenames TEXT, filetypes TEXT)"},
    };
    // Each statement gets its own semicolon, as make_db() needs. With an empty replacement the
    // name of the table has no effect, so primary_schema("", "") is the plain schema.
    std::string sql;
    for (const auto& [name, create] : tables)
        sql += (name == table && !replacement.empty() ? replacement : create) + ";";
    // The package of key 1 is added only while packages has its usual form: a view takes no
    // INSERT, and a replaced table may lack these columns, so the statement would fail the
    // building of the fixture.
    sql += "CREATE TABLE pad (x BLOB); INSERT INTO pad VALUES (zeroblob(8000));";
    if (table != "packages" || replacement.empty())
        sql += "INSERT INTO packages (pkgKey, name, location_href) VALUES (1, 'a', 'a.rpm');";
    return sql;
}

// One way into the database code. Each run opens the path itself, so a refusal counts whether it
// comes on opening or on reading, and no bound used up by one reader carries over to the next.
struct Reader {
    const char* what;
    const char* table;  // the table it reads that the fixture replaces
    void (*run)(const std::string& path);
};

// The arguments such as "x" and 1 need not match any row: the hostile files must be refused before
// rows matter, and the harmless file only has to be read without an error.
const Reader kReaders[] = {
    {"provider keys", "provides", [](const std::string& p) { tool::repo::PrimaryDb(p).provider_keys("x"); }},
    {"provider versions", "provides", [](const std::string& p) { tool::repo::PrimaryDb(p).provider_versions("x"); }},
    {"file keys", "files", [](const std::string& p) { tool::repo::PrimaryDb(p).file_keys("x"); }},
    {"package rows", "packages",
     [](const std::string& p) {
         SqliteConnection c(p);
         tool::repo::primary::package_rows(c);
     }},
    {"packages of a source", "packages",
     [](const std::string& p) {
         SqliteConnection c(p);
         tool::repo::primary::packages_of_source(c, "x.src.rpm");
     }},
    {"relations", "requires",
     [](const std::string& p) {
         SqliteConnection c(p);
         tool::repo::primary::dependency_rows(c, "requires", 1);
     }},
    {"files of a package", "files",
     [](const std::string& p) {
         SqliteConnection c(p);
         tool::repo::primary::file_rows(c, 1);
     }},
    {"holder lookup", "provides",
     [](const std::string& p) {
         SqliteConnection c(p);
         tool::repo::primary::HolderLookup("provides", "x", ">", "1.0").run(c);
     }},
    {"file lists", "filelist",
     [](const std::string& p) {
         SqliteConnection c(p);
         tool::repo::primary::include_file_lists(c);
     }},
};

// Every plant meets every reader, 3 x 9 databases, so a reader that skips the check of its table
// shows up by name in the trace.
TEST(OutsideDatabase, EveryReaderRefusesAViewOrATriggerInPlaceOfItsTable) {
    testsupport::TempDir dir;
    struct Plant {
        const char* what;
        // A function of the table's name, since the plant has to sit on whichever table the reader
        // at hand uses.
        std::string (*sql)(const std::string& table);
        std::string says;  // after the table's name
    };
    // The two views fail in different ways if they are run: in the first, x starts at 1 and grows,
    // so x < 0 never holds and no row ever comes out; the second gives rows without end. A bound
    // on rows alone would miss the first. The views offer only some of the columns, yet the error
    // must speak of the view and not of a missing column.
    const Plant plants[] = {
        {"a view that never ends",
         [](const std::string& t) {
             return primary_schema(t, "CREATE VIEW " + t + " AS " + kEndless +
                                          "SELECT 'x' AS name, x AS pkgKey, 'x' AS dirname FROM r WHERE x < 0");
         },
         " is a view, not a table"},
        {"a view of endless rows",
         [](const std::string& t) {
             return primary_schema(t, "CREATE VIEW " + t + " AS " + kEndless +
                                          "SELECT 'x' AS name, 1 AS pkgKey, '/usr/include' AS dirname FROM r");
         },
         " is a view, not a table"},
        {"a trigger on the table",
         [](const std::string& t) {
             return primary_schema(t, "") + "CREATE TRIGGER t AFTER INSERT ON " + t + " BEGIN SELECT 1; END;";
         },
         " has a trigger"},
    };
    int n = 0;
    for (const Plant& plant : plants) {
        for (const Reader& r : kReaders) {
            SCOPED_TRACE(std::string(plant.what) + ", " + r.what);
            // A new name for each pair, because the schema cannot be created twice in one file.
            const std::string path = dir / ("db" + std::to_string(++n) + ".sqlite");
            make_db(path, plant.sql(r.table));
            testsupport::expect_error<DatabaseError>(
                [&] { r.run(path); },
                [&](const DatabaseError& e) {
                    const std::string what = e.what();
                    // Only the parts a user needs are fixed: the quoted table with its fault, such
                    // as 'provides' is a view, not a table, and the path of the file. The words
                    // between them are free.
                    EXPECT_NE(what.find("'" + std::string(r.table) + "'" + plant.says), std::string::npos) << what;
                    EXPECT_NE(what.find(path), std::string::npos) << what;
                });
        }
    }
}

// The kind of a table and of its columns is what SQLite makes of the schema, not what its text
// looks like; a column computed on each read, or filled in by a long default for rows written
// before it was added, is refused by name before any row is read.
TEST(OutsideDatabase, TablesAndColumnsAreJudgedAsSQLiteReadsThem) {
    testsupport::TempDir dir;
    // Repeats one letter: 1000001 times for key 1 and 1000000 times for key 2. A row of a few
    // stored bytes thus becomes about a megabyte on each read.
    const std::string big = "printf('%.*c', 1000000 + (pkgKey & 1), 'x')";
    struct Plant {
        const char* what;
        const char* table;
        std::string sql;   // run after the schema; writable_schema is on
        std::string says;  // after "refusing the database '<path>': "
    };
    // The texts are chosen to mislead a search through the schema: two blanks in CREATE  VIRTUAL,
    // or an insert trigger that mentions DELETE ON in a string. ADD COLUMN leaves the stored rows
    // alone, so both old rows would take the long default from the schema. That default is counted
    // as written there, 300 letters and two quotes, hence 302 bytes.
    const Plant plants[] = {
        {"a virtual table whose text has two blanks", "provides",
         "DROP TABLE provides; CREATE VIRTUAL TABLE provides USING fts4(name, flags, epoch, version, release, "
         "pkgKey); UPDATE sqlite_schema SET sql = replace(sql, 'CREATE VIRTUAL', 'CREATE  VIRTUAL') "
         "WHERE name = 'provides';",
         "'provides' is a virtual table"},
        {"a virtual generated column", "packages",
         "DROP TABLE packages; CREATE TABLE packages (pkgKey INTEGER PRIMARY KEY, pkgId TEXT, name TEXT "
         "GENERATED ALWAYS AS (" +
             big +
             ") VIRTUAL, arch TEXT, version TEXT, epoch TEXT, release TEXT, "
             "rpm_sourcerpm TEXT, location_href TEXT, checksum_type TEXT); INSERT INTO packages (pkgKey) "
             "VALUES (1), (2);",
         "the column 'name' of 'packages' is generated"},
        {"a stored generated column", "requires",
         "DROP TABLE requires; CREATE TABLE requires (name TEXT AS ('x') STORED, flags TEXT, epoch TEXT, "
         "version TEXT, release TEXT, pkgKey INTEGER);",
         "the column 'name' of 'requires' is generated"},
        {"a generated column that globs", "files",
         "DROP TABLE files; CREATE TABLE files (name TEXT, type TEXT AS (glob(printf('%.*c', 5000, '*') || 'y', "
         "printf('%.*c', 5000, 'x'))), pkgKey INTEGER);",
         "the column 'type' of 'files' is generated"},
        {"a long default of rows written before the column", "files",
         "DROP TABLE files; CREATE TABLE files (type TEXT, pkgKey INTEGER); INSERT INTO files VALUES "
         "('file', 1), ('file', 1); ALTER TABLE files ADD COLUMN name TEXT DEFAULT '" +
             std::string(300, 'n') + "';",
         "the column 'name' of 'files' has a default of 302 bytes"},
        {"an insert trigger whose text names a deletion", "provides",
         "CREATE TRIGGER t AFTER  INSERT ON provides BEGIN SELECT ' DELETE ON '; END;",
         "the table 'provides' has a trigger"},
        {"an update trigger of one column", "files",
         "CREATE TRIGGER t AFTER UPDATE OF type ON files BEGIN SELECT 1; END;", "the table 'files' has a trigger"},
    };
    int n = 0;
    for (const Plant& plant : plants) {
        for (const Reader& r : kReaders) {
            // Only readers of the spoiled table have to refuse it, so a plant on files is tried
            // with the file keys and the files of a package.
            if (std::string(r.table) != plant.table) continue;
            SCOPED_TRACE(std::string(plant.what) + ", " + r.what);
            const std::string path = dir / ("db" + std::to_string(++n) + ".sqlite");
            make_db(path, primary_schema("", "") + "PRAGMA writable_schema = ON;" + plant.sql);
            testsupport::expect_error<DatabaseError>([&] { r.run(path); },
                                                     "refusing the database '" + path + "': " + plant.says);
        }
    }
    // createrepo's own trigger fires on deletions only, and a short default is read as it stands.
    const std::string path = dir / "createrepo.sqlite";
    // One file carries both things that are allowed, and all readers run on it, so a check grown
    // too strict fails here.
    make_db(path, primary_schema("", "") +
                      "CREATE TRIGGER removals AFTER DELETE ON packages BEGIN DELETE FROM files WHERE pkgKey = "
                      "old.pkgKey; END; ALTER TABLE requires ADD COLUMN pre BOOLEAN DEFAULT FALSE;"
                      "INSERT INTO files VALUES ('/a', 'file', 1);");
    for (const Reader& r : kReaders) {
        SCOPED_TRACE(r.what);
        EXPECT_NO_THROW(r.run(path));
    }
}

// All that one connection reads from a file counts, over every statement: a join that repeats
// large rows, or one read done again and again, ends in the database error.
TEST(OutsideDatabase, WhatAConnectionReadsIsBoundedAsAWhole) {
    testsupport::TempDir dir;
    const std::string path = dir / "primary.sqlite";
    // 200 rows of 4000 letters, 800000 in all; the LIMIT ends the otherwise endless source.
    make_db(path, primary_schema("", "") + "CREATE TABLE big (x TEXT); INSERT INTO big " + kEndless +
                      "SELECT printf('%.*c', 4000, 'x') FROM r LIMIT 200;");
    const std::string says = "the database '" + path + "' yields more data than it can hold for: ";
    {
        // The join pairs each row with each, 200 x 200 = 40000 rows of 4000 letters, or 160
        // million letters out of a file that stores 800000. The connection is this block's own, so
        // what it has read does not count against the ones below.
        SqliteConnection c(path);
        testsupport::expect_error<DatabaseError>([&] { c.query("SELECT a.x FROM big a, big b"); },
                                                 says + "SELECT a.x FROM big a, big b", "a join");
    }
    {
        // The file lists of one package key that the packages table repeats: one large row
        // joined again and again.
        const std::string lists = dir / "filelists.sqlite";
        // Without a primary key the packages table can hold key 1 2000 times. Joined with the
        // single file list of 300000 letters, that would come to 600 million.
        make_db(lists, primary_schema("packages", "CREATE TABLE packages (pkgKey INTEGER, pkgId TEXT)") +
                           "INSERT INTO packages " + kEndless + "SELECT 1, 'x' FROM r LIMIT 2000;" +
                           "INSERT INTO filelist VALUES (1, '/usr/include', printf('%.*c', 300000, 'f'), 'f');");
        SqliteConnection c(lists);
        // The text of the query belongs to include_file_lists(), so only the beginning of the
        // message is compared.
        testsupport::expect_error_containing<DatabaseError>(
            [&] { tool::repo::primary::include_file_lists(c); },
            "the database '" + lists + "' yields more data than it can hold for: ", "a join of the file lists");
    }
    SqliteConnection c(path);
    int reads = 0;
    testsupport::expect_error<DatabaseError>(
        [&] {
            // The loop has no end of its own: the error of the connection's total is what stops
            // it. The count goes up only after a read has succeeded.
            for (;; ++reads) c.query("SELECT x FROM big");
        },
        says + "SELECT x FROM big", "the same read again and again");
    // The total must not be so tight that ordinary repeated reading fails: at least 17 full reads,
    // 13.6 million letters, have to pass first.
    EXPECT_GT(reads, 16);
}

TEST(OutsideDatabase, AStatementPastItsBoundEndsInTheDatabaseError) {
    testsupport::TempDir dir;
    const std::string path = dir / "primary.sqlite";
    make_db(path, primary_schema("", ""));
    // One connection for all the statements below, so each also shows that the failure before it
    // left the connection in working order.
    SqliteConnection c(path);
    // count(*) would give its one row only at the end, so no row ever arrives and the bound on
    // work has to stop it.
    testsupport::expect_error<DatabaseError>([&] { c.query(std::string(kEndless) + "SELECT count(*) FROM r"); },
                                             [&](const DatabaseError& e) {
                                                 EXPECT_NE(std::string(e.what()).find("runs past the bound"),
                                                           std::string::npos);
                                             },
                                             "endless work");
    // Here rows come out at once and without end, so the bound on their number is the one that
    // answers.
    testsupport::expect_error<DatabaseError>(
        [&] { c.query(std::string(kEndless) + "SELECT x FROM r"); },
        [&](const DatabaseError& e) { EXPECT_NE(std::string(e.what()).find("yields more rows"), std::string::npos); },
        "endless rows");
    // A single row with a single value, which neither of the bounds above would notice. SQLite by
    // default allows values up to a billion bytes, so the refusal of 100 million needs a lower
    // limit on this connection.
    testsupport::expect_error<DatabaseError>([&] { c.query("SELECT zeroblob(100000000)"); }, "string or blob too big",
                                             "a value larger than the file");
    // The connection stays usable, and each statement gets its bound afresh.
    EXPECT_EQ(c.query("SELECT name FROM packages").size(), 1u);
    // The file itself is writable for the test, so the refusal comes from how the connection was
    // opened or set up.
    EXPECT_THROW(c.query("CREATE TABLE x (y)"), DatabaseError) << "read-only";
}

// The counterpart to the refusals: bounds that cut off an honest file would be as wrong as none.
TEST(OutsideDatabase, TheBoundsLeaveRoomForEveryRowOfARealFile) {
    // Rows as small as a table holds them: each legitimate row is within the row bound.
    testsupport::TempDir dir;
    const std::string path = dir / "primary.sqlite";
    // An empty name and a NULL key take next to no space in a row, so this packs very many rows
    // into few bytes, the hardest case for a bound on rows.
    make_db(path, primary_schema("", "") + "INSERT INTO provides (name, pkgKey) " + kEndless +
                      "SELECT '', NULL FROM r LIMIT 200000;");
    SqliteConnection c(path);
    EXPECT_EQ(c.query("SELECT name FROM provides").size(), 200000u);
    // The condition names only b, so each of the 200000 provides is paired with the one package of
    // key 1 and the result keeps its size.
    EXPECT_EQ(c.query("SELECT a.name FROM provides a JOIN packages b ON b.pkgKey = 1").size(), 200000u);
    // All the rows carry the name asked for, and the result holds an entry for each: equal keys
    // are not merged, and rows with a NULL key are not dropped.
    EXPECT_EQ(tool::repo::PrimaryDb(path).provider_keys("").size(), 200000u);
}

}  // namespace
