// Schemas, the SQLite file wrapper, the ABI row records and the ABI database manager.
#include "ovdata/database.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "ovdata/const.hpp"
#include "store_support.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/openfds.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"

namespace {

using ovdata::Command;
using ovdata::DatabaseManager;
using ovdata::So;
using ovdata::SoDiff;
using ovdata::SqliteDB;
using storetest::rows_of;
using testsupport::TempDir;
using tool::Json;

// The suites of this file share this set-up through aliases. Each test makes its own temporary
// directory, since some need a fresh one for every case they run.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { storetest::collection_log_file(); }
};

// Sorting by rowid of sqlite_master returns the names in the order of creation, so comparing with
// a list checks the order as well as the set.
Json names_of(const std::string& db, const std::string& type) {
    Json out = Json::array();
    for (const auto& r : rows_of(db, "select name from sqlite_master where type='" + type + "' order by rowid"))
        out.push_back(r[0]);
    return out;
}

Json table_info(const std::string& db, const std::string& table) {
    return rows_of(db, "PRAGMA table_info(" + table + ")");
}

// ---- Schemas -------------------------------------------------------------------------------------

using SchemaTest = StoreTest;

TEST_F(SchemaTest, NewFilesHoldExactlyTheirTables) {
    TempDir dir("schema");
    // Constructing the two objects is enough to create the seven files and their tables. No writer
    // is started and no row is stored.
    ovdata::DataBaseForRepoData repo(dir / "out", "relA", "relB", "aarch64");
    DatabaseManager manager(dir / "pair/relA.sqlite", dir / "pair/relB.sqlite", dir / "pair/relA-relB.sqlite");
    const Json primary = Json::parse(R"j(["db_info", "packages", "files", "requires", "provides", "conflicts",
        "obsoletes", "suggests", "enhances", "recommends", "supplements"])j");
    const Json filelists = Json::parse(R"j(["filelist", "db_info", "packages"])j");
    struct Case {
        std::string path;
        Json tables;
    } cases[] = {
        {dir / "out/relA/aarch64/primary/primary.sqlite", primary},
        {dir / "out/relB/aarch64/primary/primary.sqlite", primary},
        {dir / "out/relA/aarch64/filelists/filelists.sqlite", filelists},
        {dir / "out/relB/aarch64/filelists/filelists.sqlite", filelists},
        {dir / "pair/relA.sqlite", Json::parse(R"j(["command", "so_id"])j")},
        {dir / "pair/relB.sqlite", Json::parse(R"j(["command", "so_id"])j")},
        {dir / "pair/relA-relB.sqlite", Json::parse(R"j(["so_diff"])j")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(names_of(c.path, "table"), c.tables);
        EXPECT_EQ(names_of(c.path, "trigger"), Json::array());
        EXPECT_EQ(names_of(c.path, "view"), Json::array());
        // Only the indexes SQLite keeps for declared keys.
        for (const auto& idx : names_of(c.path, "index"))
            EXPECT_TRUE(idx.get<std::string>().starts_with("sqlite_autoindex_")) << idx;
        // The ABI files have two tables or one, and a repodata file has at least three. The count
        // thus picks out the files that have a db_info table to look at.
        if (c.tables.size() > 2) {
            EXPECT_EQ(rows_of(c.path, "select * from db_info"), Json::array());
        }
    }
}

TEST_F(SchemaTest, PrimaryAndFilelistsColumnsEqualCreaterepo) {
    TempDir dir("schema");
    ovdata::DataBaseForRepoData repo(dir.path(), "a", "b", "x86_64");
    const std::string theirs_primary = testsupport::fixture_repo_db("sheetrows", "primary");
    const std::string theirs_filelists = testsupport::fixture_repo_db("sheetrows", "filelists");
    // The list of tables comes from the code under test, so a table added there is compared
    // without touching this test. Primary is read from release a and filelists from release b, so
    // both directories take part.
    for (const auto& [table, sql] : ovdata::primary_tables()) {
        SCOPED_TRACE("primary " + table);
        EXPECT_EQ(table_info(dir / "a/x86_64/primary/primary.sqlite", table), table_info(theirs_primary, table));
    }
    for (const auto& [table, sql] : ovdata::filelists_tables()) {
        SCOPED_TRACE("filelists " + table);
        EXPECT_EQ(table_info(dir / "b/x86_64/filelists/filelists.sqlite", table), table_info(theirs_filelists, table));
    }
    // table_info answers with no rows for a table that does not exist, and two empty answers would
    // compare equal. These sizes make sure that the reference database really has the columns that
    // were compared.
    EXPECT_EQ(table_info(theirs_primary, "requires").size(), 7u);
    EXPECT_EQ(table_info(theirs_primary, "provides").size(), 6u);
}

TEST_F(SchemaTest, AbiTablesColumns) {
    TempDir dir("schema");
    DatabaseManager manager(dir / "a.sqlite", dir / "b.sqlite", dir / "d.sqlite");
    // cid, name, type, notnull, default, pk
    EXPECT_EQ(table_info(dir / "a.sqlite", "command"), Json::parse(R"j([
        [0, "command_id", "INTEGER", 1, null, 1], [1, "command", "VARCHAR", 0, null, 0],
        [2, "pkg_name", "VARCHAR", 0, null, 0]])j"));
    EXPECT_EQ(table_info(dir / "b.sqlite", "so_id"), Json::parse(R"j([
        [0, "so_id", "INTEGER", 1, null, 1], [1, "pkg_name", "VARCHAR", 0, null, 0],
        [2, "repo", "VARCHAR", 0, null, 0], [3, "so_name", "VARCHAR", 0, null, 0],
        [4, "real_so_id", "INTEGER", 0, null, 0]])j"));
    EXPECT_EQ(table_info(dir / "d.sqlite", "so_diff"), Json::parse(R"j([
        [0, "so_diff_id", "INTEGER", 1, null, 1], [1, "src_so_id", "INTEGER", 0, null, 0],
        [2, "target_so_id", "INTEGER", 0, null, 0], [3, "change_type", "VARCHAR", 0, null, 0],
        [4, "file", "VARCHAR", 0, null, 0], [5, "function_name", "VARCHAR", 0, null, 0],
        [6, "src_function", "VARCHAR", 0, null, 0], [7, "target_function", "VARCHAR", 0, null, 0],
        [8, "change", "VARCHAR", 0, null, 0]])j"));
    // The ids are unique too: each file has the one index of its UNIQUE constraint.
    EXPECT_EQ(names_of(dir / "d.sqlite", "index"), Json::array({"sqlite_autoindex_so_diff_1"}));
}

// ---- SqliteDB ------------------------------------------------------------------------------------

using SqliteDBTest = StoreTest;

TEST_F(SqliteDBTest, CreatesDirectoriesFileAndMissingTablesInMapOrder) {
    TempDir dir("sqlite");
    const std::string path = dir / "a/b/c/x.sqlite";
    // The mask decides which mode new directories get: 0777 without 022 is 0755. It belongs to the
    // whole process, so it is set just for the construction and put back right after.
    const mode_t mask = ::umask(022);
    storetest::LogTap tap;
    {
        SqliteDB db(path, ovdata::release_tables());
        // Creating the tables must not leave work marked as pending, or the first close would seem
        // to drop something.
        EXPECT_FALSE(db.needcommit());
    }
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const auto lines = tap.lines();
    // Exactly two statements were logged, one for each missing table, and command comes before
    // so_id as in the table map.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(std::string("DEBUG"), std::string("UPDATE SQL: ") + ovdata::COMMAND));
    EXPECT_EQ(lines[1], std::make_pair(std::string("DEBUG"), std::string("UPDATE SQL: ") + ovdata::SO_ID));

    // A file that has some of its tables gets only the missing ones; rows stay.
    const std::string partial = dir / "p.sqlite";
    // The file starts with so_id and one row in it. The wrapper must then run the statement for
    // command alone, and row 5 shows that the existing table was left as it was.
    storetest::exec_sql(partial, std::string(ovdata::SO_ID) + "; insert into so_id values (5, 'p', null, 's', 5)");
    storetest::LogTap tap2;
    SqliteDB db(partial, ovdata::release_tables());
    EXPECT_EQ(tap2.messages(), std::vector<std::string>{std::string("UPDATE SQL: ") + ovdata::COMMAND});
    EXPECT_EQ(rows_of(partial, "select * from so_id"), Json::parse(R"j([[5, "p", null, "s", 5]])j"));
    // A third opening finds both tables and runs nothing, although another wrapper still has the
    // same file open.
    storetest::LogTap tap3;
    SqliteDB again(partial, ovdata::release_tables());
    EXPECT_TRUE(tap3.lines().empty());
}

TEST_F(SqliteDBTest, FailureKinds) {
    TempDir dir("sqlite");
    SqliteDB db(dir / "x.sqlite", ovdata::release_tables());
    // The committed row 1 is what the "primary key taken" case runs into. It is also the only row
    // that may be left at the end.
    db.update("insert into command values (?, ?, ?)", Json::array({1, "ls", "p.rpm"}));
    db.commit();
    // Misuse covers calls that are wrong in themselves, such as too few values, a second statement
    // or a value that cannot be bound. The database kind covers what SQLite refuses, such as bad
    // syntax, a missing table or a broken constraint.
    enum Kind { misuse, database };
    struct Case {
        const char* name;
        std::string sql;
        Json args;
        Kind kind;
    } cases[] = {
        {"fewer values", "insert into command values (?, ?, ?)", Json::array({2, "x"}), misuse},
        {"more values", "insert into command values (?, ?, ?)", Json::array({2, "x", "y", "z"}), misuse},
        {"values without placeholders", "select 1", Json::array({1}), misuse},
        {"second statement", "insert into command values (3, 'a', 'b'); select 1", Json::array(), misuse},
        {"unbindable value", "insert into command values (?, ?, ?)", Json::array({2, Json::object(), "p"}), misuse},
        {"syntax", "insert into command valuez (1)", Json::array(), database},
        {"missing table", "insert into nothing values (1)", Json::array(), database},
        {"row too short for the table", "insert into command values (?, ?)", Json::array({4, "x"}), database},
        {"primary key taken", "insert into command values (?, ?, ?)", Json::array({1, "x", "y"}), database},
        {"datatype mismatch", "insert into command values (?, ?, ?)", Json::array({"one", "x", "y"}), database},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::expect_error<tool::PyError>([&] { db.update(c.sql, c.args); },
                                                 [&](const tool::PyError& e) {
                                                     // The check for misuse comes first, so such an error
                                                     // cannot be counted as the database kind even if it
                                                     // also matches the second cast.
                                                     if (dynamic_cast<const tool::sqlite::MisuseError*>(&e)) {
                                                         EXPECT_EQ(c.kind, misuse) << e.what();
                                                         EXPECT_STREQ(e.kind(), "ProgrammingError");
                                                     } else if (dynamic_cast<const tool::sqlite::Error*>(&e)) {
                                                         EXPECT_EQ(c.kind, database) << e.what();
                                                     } else {
                                                         throw;
                                                     }
                                                 });
        // A statement that failed has changed nothing, so it must not mark work as pending.
        EXPECT_FALSE(db.needcommit());
        // An insert opens its transaction before it runs. The rollback ends one that a failed case
        // may have left open, so the next case starts from the same state.
        db.rollback();
    }
    // Nothing of the failed statements was stored.
    EXPECT_EQ(rows_of(dir / "x.sqlite", "select command_id from command"), Json::parse("[[1]]"));
}

TEST_F(SqliteDBTest, TransactionsOpenBeforeDataChangesOnly) {
    TempDir dir("sqlite");
    const std::string path = dir / "x.sqlite";
    SqliteDB db(path, ovdata::release_tables());
    // CREATE TABLE outside a transaction takes effect at once.
    db.update("create table extra (v)");
    // The names are read through another connection. Seeing the new table there, before commit()
    // is called, shows that no transaction was opened for it.
    EXPECT_EQ(names_of(path, "table"), Json::parse(R"j(["command", "so_id", "extra"])j"));
    db.commit();

    // An insert does open a transaction. The new row is marked as pending, and the second reader
    // sees an empty table until commit().
    db.update("insert into extra values (?)", Json::array({1}));
    EXPECT_TRUE(db.needcommit());
    EXPECT_EQ(rows_of(path, "select * from extra"), Json::array());  // not visible before commit
    db.commit();
    EXPECT_FALSE(db.needcommit());
    EXPECT_EQ(rows_of(path, "select * from extra"), Json::parse("[[1]]"));
    db.commit();  // nothing left: does nothing

    // The four kinds of data change share one transaction. Starting from row 1, the insert adds 2,
    // the update makes them 10 and 20, the delete takes the 10 and the replace adds 3. The
    // rollback undoes all of it, so the single 1 is back.
    db.update("insert into extra values (2)");
    db.update("update extra set v = v * 10");
    db.update("delete from extra where v = 10");
    db.update("replace into extra values (3)");
    db.rollback();
    EXPECT_FALSE(db.needcommit());
    // A commit after a rollback has nothing to write. The row read below would differ if any of
    // the four statements had survived.
    db.commit();
    EXPECT_EQ(rows_of(path, "select * from extra"), Json::parse("[[1]]"));

    // An absent statement does nothing at all.
    storetest::LogTap tap;
    db.update("");
    EXPECT_FALSE(db.needcommit());
    EXPECT_TRUE(tap.lines().empty());

    // The bound values are not logged, the statement is.
    db.update("insert into extra values (?)", Json::array({"secret-value"}));
    EXPECT_EQ(tap.messages(), std::vector<std::string>{"UPDATE SQL: insert into extra values (?)"});
    db.commit();
}

TEST_F(SqliteDBTest, ValuesKeepTheirTypes) {
    TempDir dir("sqlite");
    const std::string path = dir / "x.sqlite";
    // The columns have no declared type, so SQLite converts nothing on the way in. What comes back
    // depends on the binding and reading code alone.
    SqliteDB db(path, {{"t", "CREATE TABLE t (a, b, c, d, e, f)"}});
    const Json blob = Json::binary({0xff, 0x00, 0xfe});
    // SQLite has no boolean type, so true is expected back as 1 and false as 0. The other values
    // must return in the form they were given.
    const Json row = Json::array({nullptr, -7, 2.5, "text \"quoted\" and 'single'", blob, true});
    // The second row holds the empty value of each type. Empty text and an empty blob must not
    // turn into null.
    db.update_many_datas({{"t", {row, Json::array({"", 0, 0.0, "", Json::binary({}), false})}}});
    const Json want = Json::array({Json::array({nullptr, -7, 2.5, "text \"quoted\" and 'single'", blob, 1}),
                                   Json::array({"", 0, 0.0, "", Json::binary({}), 0})});
    EXPECT_EQ(rows_of(path, "select * from t"), want);
    EXPECT_EQ(db.queryall("select * from t", [](Json rows) { return rows; }), want);
    // typeof() asks SQLite itself how the values are stored, so the empty blob is confirmed as a
    // blob independently of how the reader presents it.
    EXPECT_EQ(rows_of(path, "select typeof(e) from t"), Json::parse(R"j([["blob"], ["blob"]])j"));
}

TEST_F(SqliteDBTest, QueriesHandRowsToTheHandler) {
    TempDir dir("sqlite");
    SqliteDB db(dir / "x.sqlite", ovdata::release_tables());
    // With no matching row queryone() still calls the handler, with null. queryall() passes an
    // empty array instead, so a handler has to expect a different form of "nothing" from each.
    EXPECT_TRUE(db.queryone("select * from command", [](Json r) { return r; }).is_null());
    EXPECT_EQ(db.queryall("select * from command", [](Json r) { return r; }), Json::array());
    db.update_many_datas({{"command", {Json::array({1, "a", "p"}), Json::array({2, "b", "p"})}}});
    // Two rows match, but the handler of queryone() receives the first alone, as an array of its
    // columns. The ordering in the query makes that choice definite.
    EXPECT_EQ(db.queryone("select command from command order by command_id", [](Json r) { return r; }),
              Json::array({"a"}));
    // The handler's return type is passed on as it is: here a size, elsewhere JSON. The rows need
    // not leave the query as JSON.
    EXPECT_EQ(db.queryall("select command from command order by command_id",
                          [](const Json& rows) { return rows.size(); }),
              2u);
}

TEST_F(SqliteDBTest, ReconnectsAfterClose) {
    TempDir dir("sqlite");
    const std::string path = dir / "x.sqlite";
    SqliteDB db(path, ovdata::release_tables());
    // This insert is deliberately left uncommitted. The wrapper keeps remembering it after
    // close(), and the checks that follow depend on that.
    db.update("insert into command values (1, 'a', 'p')");
    db.close();
    db.close();  // a closed wrapper stays closed
    EXPECT_EQ(db.connection(), nullptr);
    // What was not committed is gone with the connection.
    EXPECT_EQ(rows_of(path, "select * from command"), Json::array());
    // With work believed pending, neither a query nor an update reopens the file silently.
    EXPECT_THROW(db.queryone("select 1", [](Json r) { return r; }), tool::sqlite::MisuseError);
    EXPECT_THROW(db.update("insert into command values (2, 'b', 'p')"), tool::sqlite::MisuseError);
    EXPECT_THROW(db.commit(), tool::sqlite::MisuseError);
    EXPECT_TRUE(db.needcommit());
    // The rollback fails because there is no connection, yet it clears the mark of pending work.
    // That is what allows the wrapper to reopen the file in the next step.
    EXPECT_THROW(db.rollback(), tool::sqlite::MisuseError);
    EXPECT_FALSE(db.needcommit());

    // Nothing pending: the next query or update reopens the file, table check included.
    storetest::exec_sql(path, "drop table so_id");
    // The table so_id was dropped from outside. The reopening repeats the check for missing
    // tables, so it is there again below, although the query itself asked about command.
    EXPECT_EQ(db.queryone("select count(*) from command", [](Json r) { return r[0]; }), 0);
    EXPECT_NE(db.connection(), nullptr);
    EXPECT_EQ(names_of(path, "table"), Json::parse(R"j(["command", "so_id"])j"));
    db.close();
    // An update reopens a closed file in the same way as a query does. Its row, and not the one
    // lost at the first close, is what remains.
    db.update("insert into command values (3, 'c', 'p')");
    db.commit();
    EXPECT_EQ(rows_of(path, "select command_id from command"), Json::parse("[[3]]"));

    db.close();
    // update_many_datas() does not share this behaviour: on a closed wrapper it throws even with
    // nothing pending.
    EXPECT_THROW(db.update_many_datas({{"command", {Json::array({4, "d", "p"})}}}), tool::sqlite::MisuseError);
}

TEST_F(SqliteDBTest, UpdateManyDatas) {
    TempDir dir("sqlite");
    const std::string path = dir / "x.sqlite";
    SqliteDB db(path, ovdata::release_tables());
    // No tables, and tables without rows, are both valid input. They must neither build an insert
    // without values nor fail.
    db.update_many_datas({});
    db.update_many_datas({{"command", {}}, {"so_id", {}}});
    EXPECT_EQ(rows_of(path, "select count(*) from command"), Json::parse("[[0]]"));

    // A row shorter than the first row of its table: the earlier table stays committed, the
    // failing one is rolled back.
    try {
        db.update_many_datas({{"command", {Json::array({1, "a", "p"}), Json::array({2, "b", "p"})}},
                              {"so_id",
                               {Json::array({1, "p", nullptr, "s", 1}), Json::array({2, "p", nullptr, "t"})}}});
        FAIL() << "no error";
    } catch (const tool::sqlite::MisuseError&) {
    }
    EXPECT_EQ(rows_of(path, "select command_id from command"), Json::parse("[[1], [2]]"));
    EXPECT_EQ(rows_of(path, "select count(*) from so_id"), Json::parse("[[0]]"));
    // sqlite3_get_autocommit() returns 1 when no transaction is open. The failing table must have
    // been rolled back, or the next call would start inside its leftovers.
    EXPECT_EQ(sqlite3_get_autocommit(db.connection()), 1);

    // Rows one value short of the table: a database error; earlier tables stay committed.
    try {
        // The row has two values for a table of three columns. Values and placeholders agree with
        // each other, so the call is well formed and it is SQLite that refuses it. The so_id row
        // in front is committed and stays.
        db.update_many_datas({{"so_id", {Json::array({5, "p", nullptr, "s", 5})}},
                              {"command", {Json::array({7, "x"})}}});
        FAIL() << "no error";
    } catch (const tool::sqlite::MisuseError&) {
        FAIL() << "wrong kind";
    } catch (const tool::sqlite::Error&) {
    }
    EXPECT_EQ(rows_of(path, "select so_id from so_id"), Json::parse("[[5]]"));
    EXPECT_FALSE(db.needcommit());
}

// Grouped commits keep what a commit per table keeps: whatever the failure, the files end with
// the same rows. Before the group is committed another connection sees nothing of it.
TEST_F(SqliteDBTest, GroupedCommitsEndWithTheRowsOfACommitPerTable) {
    // Second table fails: a short row (misuse) or a row short of the table's columns (database).
    const std::vector<std::pair<const char*, ovdata::Tables>> failing = {
        {"misuse",
         {{"so_id", {Json::array({5, "p", nullptr, "s", 5})}},
          {"command", {Json::array({7, "x", "p"}), Json::array({8, "y"})}}}},
        {"database", {{"so_id", {Json::array({5, "p", nullptr, "s", 5})}}, {"command", {Json::array({7, "x"})}}}},
    };
    // Each kind of failure is run once in either mode, with the same calls in a fresh file. The
    // rows left at the end are then compared.
    for (const auto& [kind, tables] : failing) {
        SCOPED_TRACE(kind);
        Json ends[2];
        for (bool grouped : {false, true}) {
            TempDir dir("sqlite");
            const std::string path = dir / "x.sqlite";
            SqliteDB db(path, ovdata::release_tables());
            db.set_grouped_commits(grouped);
            db.update_many_datas({{"command", {Json::array({1, "a", "p"}), Json::array({2, "b", "p"})}}});
            // rows_of() reads through a connection of its own. In grouped mode the two rows are
            // still in an open transaction, so it counts 0. With a commit per table it counts 2.
            EXPECT_EQ(rows_of(path, "select count(*) from command"), Json::parse(grouped ? "[[0]]" : "[[2]]"));
            db.update_many_datas({{"command", {}}, {"so_id", {Json::array({3, "p", nullptr, "s", 3})}}});
            if (std::string(kind) == "misuse")
                EXPECT_THROW(db.update_many_datas(tables), tool::sqlite::MisuseError);
            else
                EXPECT_THROW(db.update_many_datas(tables), tool::sqlite::Error);
            // The failure has committed everything before the failing table, nothing of it.
            EXPECT_EQ(sqlite3_get_autocommit(db.connection()), 1);
            // The flag serves as the index: [0] holds the result of a commit per table, [1] that
            // of the grouped run.
            ends[grouped] = Json::array({rows_of(path, "select * from command order by 1"),
                                         rows_of(path, "select so_id from so_id order by 1")});
            db.close();
        }
        EXPECT_EQ(ends[0], ends[1]);
        // The expected rows are also spelled out, since two equal but wrong results would pass the
        // comparison. Commands 1 and 2 and so ids 3 and 5 stay, and command 7, from the table that
        // failed, is absent in both kinds.
        EXPECT_EQ(ends[1], Json::parse(R"j([[[1, "a", "p"], [2, "b", "p"]], [[3], [5]]])j"));
    }
}

TEST_F(SqliteDBTest, AnOpenGroupIsCommittedBySettleCloseAndUpdate) {
    const ovdata::Tables rows = {{"command", {Json::array({1, "a", "p"})}}};
    TempDir dir("sqlite");
    // settle() and close(): the group holds whole tables only, so it is kept, not dropped.
    for (const char* end : {"settle", "close", "commit_group"}) {
        SCOPED_TRACE(end);
        const std::string path = dir / (std::string(end) + ".sqlite");
        SqliteDB db(path, ovdata::release_tables());
        // From here update_many_datas() leaves its transaction open. Without one of the three
        // endings the row would not be visible to the reader below.
        db.set_grouped_commits(true);
        db.update_many_datas(rows);
        if (std::string(end) == "settle")
            db.settle();
        else if (std::string(end) == "close")
            db.close();
        else
            db.commit_group();
        EXPECT_EQ(rows_of(path, "select command_id from command"), Json::parse("[[1]]"));
    }
    // update() commits the group first: a later rollback() takes only its own statement.
    const std::string path = dir / "update.sqlite";
    SqliteDB db(path, ovdata::release_tables());
    db.set_grouped_commits(true);
    db.update_many_datas(rows);
    // The order of events is group committed, new transaction, insert. The rollback therefore
    // removes command 2 and leaves command 1, which a shared transaction would have lost.
    db.update("insert into command values (2, 'b', 'p')");
    db.rollback();
    db.close();
    EXPECT_EQ(rows_of(path, "select command_id from command"), Json::parse("[[1]]"));
}

// The next id is one above the highest stored one. An empty table gives 1, a stored 0 also gives
// 1, and 41 with 7 gives 42 whatever the order of insertion. The other table keeps its own count.
TEST_F(SqliteDBTest, CurrentId) {
    TempDir dir("sqlite");
    SqliteDB db(dir / "x.sqlite", ovdata::release_tables());
    EXPECT_EQ(db.get_current_id("so_id", "so_id"), 1);
    db.update_many_datas({{"so_id", {Json::array({0, "p", nullptr, "s", 0})}}});
    EXPECT_EQ(db.get_current_id("so_id", "so_id"), 1);
    db.update_many_datas({{"so_id",
                           {Json::array({41, "p", nullptr, "s", 41}), Json::array({7, "p", nullptr, "s", 7})}}});
    EXPECT_EQ(db.get_current_id("so_id", "so_id"), 42);
    EXPECT_EQ(db.get_current_id("command_id", "command"), 1);
}

// The connection is opened here and used in another thread, as the writer tasks do. join() comes
// before the read, so the commit is certain to be done.
TEST_F(SqliteDBTest, UsableFromAnotherThread) {
    TempDir dir("sqlite");
    SqliteDB db(dir / "x.sqlite", ovdata::release_tables());
    std::thread([&] {
        db.update("insert into command values (1, 'a', 'p')");
        db.commit();
    }).join();
    EXPECT_EQ(rows_of(dir / "x.sqlite", "select command_id from command"), Json::parse("[[1]]"));
}

TEST_F(SqliteDBTest, WaitsForAnotherConnectionsLock) {
    TempDir dir("sqlite");
    const std::string path = dir / "x.sqlite";
    SqliteDB db(path, ovdata::release_tables());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, and the insert stays uncommitted. Readers are
    // not hindered, but the wrapper's write has to wait until this connection commits.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; insert into command values (1, 'a', 'p')", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // The lock is let go once this thread sleeps in the busy wait: the write has met it and
    // waits instead of failing, and it ends only after the other connection's commit.
    const pid_t writer = testsupport::this_thread_id();
    // The flag is raised before the COMMIT. If the write below ends after the lock was released,
    // the flag is therefore certain to be set.
    std::atomic<bool> released{false};
    std::thread holder([&] {
        EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::thread_sleeps(writer); }))
            << "the write never waited for the lock";
        released = true;
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    db.update("insert into command values (2, 'b', 'p')");
    db.commit();
    // The flag is copied before join(). Afterwards the holder has finished and it would be true in
    // any case, even if the write had never waited.
    const bool written_after_release = released;
    holder.join();
    sqlite3_close(other);
    EXPECT_TRUE(written_after_release);
    EXPECT_EQ(rows_of(path, "select command_id from command order by 1"), Json::parse("[[1], [2]]"));
}

TEST_F(SqliteDBTest, AFinishedFileIsOneOrdinaryFile) {
    // However the wrapper ends in order, the file is left in rollback-journal mode with every
    // committed row in it and nothing beside it.
    struct Case {
        const char* name;
        // The ending gets the owning pointer itself, not just the wrapper, so that the last case
        // can destroy it without calling close().
        void (*end)(std::unique_ptr<SqliteDB>&);
    } cases[] = {
        {"close", [](std::unique_ptr<SqliteDB>& db) { db->close(); }},
        {"close with work uncommitted",
         [](std::unique_ptr<SqliteDB>& db) {
             // Command 9 is never committed. It has to be missing from the rows read at the end,
             // which are the same for every case.
             db->update("insert into command values (9, 'z', 'p')");
             db->close();
         }},
        {"close after a reconnect",
         [](std::unique_ptr<SqliteDB>& db) {
             db->close();
             // Closing put the file back into rollback-journal mode, so the reopened connection
             // has to switch it to the log again. The second close must then undo that once more.
             EXPECT_EQ(db->queryone("PRAGMA journal_mode", [](Json r) { return r[0]; }), "wal");
             db->close();
         }},
        {"destroyed unclosed", [](std::unique_ptr<SqliteDB>& db) { db.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("sqlite");
        const std::string path = dir / "x.sqlite";
        auto db = std::make_unique<SqliteDB>(path, ovdata::release_tables());
        db->update_many_datas({{"command", {Json::array({1, "a", "p"}), Json::array({2, "b", "p"})}}});
        // While open, commits go to the write-ahead log.
        EXPECT_EQ(db->queryone("PRAGMA journal_mode", [](Json r) { return r[0]; }), "wal");
        EXPECT_EQ(db->queryone("PRAGMA synchronous", [](Json r) { return r[0]; }), 1);  // NORMAL
        // The log is present at this point. Without this check the state after the ending could be
        // right simply because the log had never been used.
        EXPECT_TRUE(tool::ospath::exists(path + "-wal"));
        c.end(db);
        EXPECT_EQ(storetest::file_state(path), "delete");
        EXPECT_EQ(rows_of(path, "select command_id from command order by 1"), Json::parse("[[1], [2]]"));
    }
}

TEST_F(SqliteDBTest, CommittedRowsOutliveAKilledWriter) {
    // A run killed mid-way (Ctrl+C leaves the store unclosed) keeps what it committed; the next
    // run recovers the log, adds to it and leaves one ordinary file.
    TempDir dir("sqlite");
    const std::string path = dir / "x.sqlite";
    // The child opens the database after the fork and the parent opens its own later. An SQLite
    // connection must not be carried across a fork, so none is open when the process splits.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        SqliteDB db(path, ovdata::release_tables());
        // Returning from this call means that the two rows are committed, so they must outlive the
        // process. The update after it stays in an open transaction and must not.
        db.update_many_datas({{"command", {Json::array({1, "a", "p"}), Json::array({2, "b", "p"})}}});
        db.update("insert into command values (3, 'c', 'p')");  // never committed
        ::raise(SIGKILL);
        ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    // The child has to have died by the signal. After an ordinary exit the log might have been
    // folded in and there would be nothing to recover.
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    EXPECT_TRUE(tool::ospath::exists(path + "-wal"));

    SqliteDB again(path, ovdata::release_tables());
    // The next id is 3, which shows two things at once: rows 1 and 2 were recovered from the log,
    // and the uncommitted row 3 was not.
    EXPECT_EQ(again.get_current_id("command_id", "command"), 3);
    again.update_many_datas({{"command", {Json::array({3, "d", "p"})}}});
    again.close();
    EXPECT_EQ(storetest::file_state(path), "delete");
    EXPECT_EQ(rows_of(path, "select command_id, command from command order by 1"),
              Json::parse(R"j([[1, "a"], [2, "b"], [3, "d"]])j"));
}

// ---- Records -------------------------------------------------------------------------------------

TEST(AbiRecords, ValuesAndTextForms) {
    So regular(3, "libfoo-1.0-1.x86_64.rpm", std::string("repo-x"), "libfoo.so.1", 3, "/usr/lib64/libfoo.so.1", false,
               std::nullopt, std::nullopt);
    // The record has the repo "repo-x", but the stored values carry null in that place. The name
    // is kept in the text form alone.
    EXPECT_EQ(regular.values(), Json::parse(R"j([3, "libfoo-1.0-1.x86_64.rpm", null, "libfoo.so.1", 3])j"));
    EXPECT_EQ(regular.str(),
              "{so_id:3, real_so_id:3, is_link:False, so_name:libfoo.so.1, pkg_name:libfoo-1.0-1.x86_64.rpm, "
              "path:/usr/lib64/libfoo.so.1, repo:repo-x, link_to:None, link_to_path:None}");
    So link(std::nullopt, "p.rpm", std::nullopt, "libfoo.so", std::nullopt, "/usr/lib64/libfoo.so", true,
            std::string("libfoo.so.1"), std::string("libfoo.so.1"));
    // A link whose ids are not known yet gives null for both. Its link fields have no column and
    // appear only in the text form, where missing values are written as None.
    EXPECT_EQ(link.values(), Json::parse(R"j([null, "p.rpm", null, "libfoo.so", null])j"));
    EXPECT_EQ(link.str(), "{so_id:None, real_so_id:None, is_link:True, so_name:libfoo.so, pkg_name:p.rpm, "
                          "path:/usr/lib64/libfoo.so, repo:None, link_to:libfoo.so.1, link_to_path:libfoo.so.1}");

    // The quote is passed on unchanged, because the values are bound to placeholders and not
    // pasted into the statement.
    Command cmd(9, "it's", "p.rpm");
    EXPECT_EQ(cmd.values(), Json::parse(R"j([9, "it's", "p.rpm"])j"));
    EXPECT_EQ(cmd.str(), "{command_id:9,command:it's,pkg_name:p.rpm}");

    SoDiff diff(4, 1, 2, std::string("changed"), std::string(""), std::string("f"), std::nullopt,
                std::string("int \"f\"(void)"), std::string(""));
    // An empty text is stored as null, the same as a missing one: file is "" and src_function is
    // absent, and both become null.
    EXPECT_EQ(diff.values(), Json::parse(R"j([4, 1, 2, "changed", null, "f", null, "int \"f\"(void)", null])j"));
    // The text form does keep the two apart: the empty file prints as nothing after the colon, the
    // missing src_function as None.
    EXPECT_EQ(diff.str(), "(so_diff_id:4,src_so_id:1,target_so_id:2,change_type:changed,file:,function_name:f,"
                          "src_function:None,target_function:int \"f\"(void),change:)");
    SoDiff bare(std::nullopt, 1, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(bare.values(), Json::parse("[null, 1, 2, null, null, null, null, null, null]"));
}

// Missing and empty text both become null. A single space counts as content and stays, so nothing
// is trimmed.
TEST(AbiRecords, NoneToNull) {
    EXPECT_TRUE(ovdata::_none_to_null(std::nullopt).is_null());
    EXPECT_TRUE(ovdata::_none_to_null(std::string()).is_null());
    EXPECT_EQ(ovdata::_none_to_null(std::string("a \"b\", c")), "a \"b\", c");
    EXPECT_EQ(ovdata::_none_to_null(std::string(" ")), " ");
}

TEST_F(SqliteDBTest, FormatSqlInsertSplitsByTheConnectionsLimit) {
    TempDir dir("sqlite");
    const std::string path = dir / "x.sqlite";
    SqliteDB db(path, ovdata::release_tables());
    // Without rows there is no statement to run, and the result is empty instead of a list with a
    // broken insert. The callers can test it like a pointer.
    EXPECT_FALSE(So::format_sql_insert({}, db.variable_limit()));
    EXPECT_FALSE(Command::format_sql_insert({}, db.variable_limit()));
    EXPECT_FALSE(SoDiff::format_sql_insert({}, db.variable_limit()));

    std::vector<So> sos;
    // The ids run from 9 down to 3, so the order of the list differs from the order of the keys.
    // The fourth record, with id 6, is the one without a real_so_id.
    for (int64_t i = 1; i <= 7; ++i)
        sos.emplace_back(10 - i, "p\"" + std::to_string(i) + ".rpm", std::nullopt, "lib'" + std::to_string(i) + ".so",
                         i == 4 ? std::nullopt : std::optional<int64_t>(10 - i), "/x", false, std::nullopt,
                         std::nullopt);
    auto one = So::format_sql_insert(sos, db.variable_limit());
    ASSERT_TRUE(one);
    // Seven rows of five values need 35 placeholders, which fits the connection's normal limit, so
    // one statement is enough.
    EXPECT_EQ(one->size(), 1u);

    db.set_variable_limit(12);  // two rows of five values per statement
    ASSERT_EQ(db.variable_limit(), 12);
    auto inserts = So::format_sql_insert(sos, db.variable_limit());
    ASSERT_TRUE(inserts);
    // A limit of 12 leaves room for 12 / 5 = 2 whole rows. Seven rows are then split into 2, 2, 2
    // and 1, and the last statement carries five values.
    ASSERT_EQ(inserts->size(), 4u);
    EXPECT_EQ(inserts->at(0).sql,
              "insert into so_id (so_id, pkg_name, repo, so_name, real_so_id) values (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)");
    EXPECT_EQ(inserts->at(3).values.size(), 5u);
    for (const auto& ins : *inserts) db.update(ins.sql, ins.values);
    db.commit();
    Json want = Json::array();
    for (const auto& so : sos) want.push_back(so.values());
    // The insertion order was 9 down to 3, so sorting the keys downwards gives the list as it was
    // built.
    EXPECT_EQ(rows_of(path, "select * from so_id order by rowid desc"), want);  // rowid is so_id: 9 down to 3
    EXPECT_EQ(rows_of(path, "select real_so_id from so_id where so_id = 6"), Json::parse("[[null]]"));

    // Empty texts of a difference become null; quotes stay.
    SqliteDB diffs(dir / "d.sqlite", ovdata::difference_tables());
    // A difference has nine values, so this limit holds exactly one row and the two records need
    // two statements. One placeholder less and not even a single row would fit.
    diffs.set_variable_limit(9);
    std::vector<SoDiff> list = {
        SoDiff(1, 1, 2, std::string("removed"), std::string("lib\"a\".so"), std::string(""), std::string("x"),
               std::string(""), std::nullopt),
        SoDiff(2, 1, 2, std::string("added"), std::string(""), std::string("g, h"), std::nullopt, std::string("y"),
               std::string("c")),
    };
    auto diff_inserts = SoDiff::format_sql_insert(list, diffs.variable_limit());
    ASSERT_EQ(diff_inserts->size(), 2u);
    for (const auto& ins : *diff_inserts) diffs.update(ins.sql, ins.values);
    diffs.commit();
    EXPECT_EQ(rows_of(dir / "d.sqlite", "select * from so_diff"), Json::parse(R"j([
        [1, 1, 2, "removed", "lib\"a\".so", null, "x", null, null],
        [2, 1, 2, "added", null, "g, h", null, "y", "c"]])j"));
}

// ---- DatabaseManager -----------------------------------------------------------------------------

class ManagerTest : public StoreTest {
protected:
    TempDir dir{"manager"};
    // All three files lie in a directory that this fixture does not create. The manager makes it
    // when it opens them.
    std::string db1 = dir / "pair/a.sqlite", db2 = dir / "pair/b.sqlite", diff = dir / "pair/a-b.sqlite";
};

using Ids = std::pair<int64_t, int64_t>;

TEST_F(ManagerTest, CountersStartAfterStoredIdsAndStayApart) {
    {
        DatabaseManager m(db1, db2, diff);
        // The pair is a half-open range: (1, 4) reserves 1, 2 and 3, and 4 is where the next
        // caller starts. Key 18 has a counter of its own and begins at 1 again.
        EXPECT_EQ(m.get_ids(17, 3), (Ids{1, 4}));
        EXPECT_EQ(m.get_ids(17, 2), (Ids{4, 6}));
        EXPECT_EQ(m.get_ids(18, 2), (Ids{1, 3}));
        // Asking for no ids returns an empty range and leaves the counter where it is, as the next
        // call shows by starting at 3.
        EXPECT_EQ(m.get_ids(18, 0), (Ids{3, 3}));
        EXPECT_EQ(m.get_ids(18, 1), (Ids{3, 4}));
        for (int key : {33, 34, 64}) EXPECT_EQ(m.get_ids(key, 1).first, 1) << key;
        // The keys form a fixed set. An unknown one is an error and does not start a new counter.
        EXPECT_THROW(m.get_ids(16, 1), tool::KeyError);
    }
    // The ids reserved in the block above were never stored, so a new manager forgets them. It
    // counts on from what the files hold, and these rows give each table a different highest id.
    storetest::exec_sql(db1, "insert into so_id values (120, 'p', null, 's', 120)");
    storetest::exec_sql(db2, "insert into so_id values (5, 'p', null, 's', 5)");
    storetest::exec_sql(db2, "insert into command values (9, 'c', 'p')");
    storetest::exec_sql(diff, "insert into so_diff (so_diff_id) values (30)");
    DatabaseManager m(db1, db2, diff);
    // The results tell which key belongs to which table: 17 continues the source so_id after 120,
    // 18 the target so_id after 5, 34 the target commands after 9 and 64 the differences after 30.
    // Key 33, the source commands, finds its table empty and starts at 1.
    EXPECT_EQ(m.get_ids(17, 1).first, 121);
    EXPECT_EQ(m.get_ids(33, 1).first, 1);
    EXPECT_EQ(m.get_ids(18, 1).first, 6);
    EXPECT_EQ(m.get_ids(34, 1).first, 10);
    EXPECT_EQ(m.get_ids(64, 1).first, 31);
}

TEST_F(ManagerTest, ThreadsReserveDisjointContiguousBlocks) {
    DatabaseManager m(db1, db2, diff);
    constexpr int kThreads = 8, kEach = 300;
    // The outer vector has its full size before the threads start and each thread appends to its
    // own element. The results need no lock, so get_ids() is the one thing being shared.
    std::vector<std::vector<std::pair<int64_t, int64_t>>> got(kThreads);
    std::vector<std::thread> threads;
    int64_t total = 0;
    // The sizes run through 0 to 4, so 300 calls ask for 600 ids and eight threads for 4800. The
    // counter has to end at 4801.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) total += (t + i) % 5;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(m.get_ids(64, (t + i) % 5));
        });
    for (auto& th : threads) th.join();
    std::vector<std::pair<int64_t, int64_t>> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    // Sorted by start, each block must begin where the one before ended. An empty block (b, b)
    // sorts in front of a filled one starting at b, so it does not break the chain.
    std::sort(all.begin(), all.end());
    int64_t next = 1;
    for (const auto& [b, e] : all) {
        ASSERT_EQ(b, next);  // no gap, no overlap
        next = e;
    }
    EXPECT_EQ(next, 1 + total);
    // A request for zero ids reads the counter without moving it, which confirms that the manager
    // agrees with the sum.
    EXPECT_EQ(m.get_ids(64, 0).first, 1 + total);
}

// Id and real id are equal and the name carries the id, so records differ in more than the key.
std::vector<So> sos_of(std::initializer_list<int64_t> ids) {
    std::vector<So> out;
    for (auto id : ids)
        out.emplace_back(id, "p.rpm", std::nullopt, "l" + std::to_string(id), id, "/x", false, std::nullopt,
                         std::nullopt);
    return out;
}

std::vector<Command> cmds_of(std::initializer_list<int64_t> ids) {
    std::vector<Command> out;
    for (auto id : ids) out.emplace_back(id, "c" + std::to_string(id), "p.rpm");
    return out;
}

std::vector<SoDiff> diffs_of(std::initializer_list<int64_t> ids) {
    std::vector<SoDiff> out;
    for (auto id : ids)
        out.emplace_back(id, 1, 1, std::string("changed"), std::string("l"), std::string("f"), std::nullopt,
                         std::nullopt, std::nullopt);
    return out;
}

// The five counts are always in this order: source so ids and commands, target so ids and
// commands, then differences. It is not the argument order of write(), which takes both so lists
// before the command lists.
Json counts(const std::string& db1, const std::string& db2, const std::string& diff) {
    return Json::array(
        {rows_of(db1, "select count(*) from so_id")[0][0], rows_of(db1, "select count(*) from command")[0][0],
         rows_of(db2, "select count(*) from so_id")[0][0], rows_of(db2, "select count(*) from command")[0][0],
         rows_of(diff, "select count(*) from so_diff")[0][0]});
}

TEST_F(ManagerTest, WritesOnlyTheFilesThatGetRows) {
    DatabaseManager m(db1, db2, diff);
    // Called without arguments and with five empty lists, write() must do nothing and leave no
    // transaction open.
    m.write();
    m.write({}, {}, {}, {}, {});
    EXPECT_EQ(counts(db1, db2, diff), Json::parse("[0, 0, 0, 0, 0]"));
    storetest::LogTap tap;
    m.write({}, {}, {}, {}, diffs_of({1, 2}));
    EXPECT_EQ(counts(db1, db2, diff), Json::parse("[0, 0, 0, 0, 2]"));
    // The release files saw no statement.
    EXPECT_EQ(tap.messages().size(), 1u);
    // The lists have different lengths so that a mix-up of sides would show: 2 and 1 so ids, 1 and
    // 3 commands. The third difference joins the two stored before.
    m.write(sos_of({1, 2}), sos_of({1}), cmds_of({1}), cmds_of({1, 2, 3}), diffs_of({3}));
    EXPECT_EQ(counts(db1, db2, diff), Json::parse("[2, 1, 1, 3, 3]"));
    // write() commits what it inserts, so none of the three wrappers may be left with pending
    // work.
    EXPECT_FALSE(m.db1().needcommit() || m.db2().needcommit() || m.db_diff().needcommit());
}

TEST_F(ManagerTest, FailingInsertLeavesAllThreeFilesUnchanged) {
    DatabaseManager m(db1, db2, diff);
    // One row in each of the five tables is the state that the failing write has to return to.
    m.write(sos_of({1}), sos_of({1}), cmds_of({1}), cmds_of({1}), diffs_of({1}));
    // The target's command 1 is taken: its insert fails after the source rows went in.
    EXPECT_THROW(m.write(sos_of({2}), sos_of({2}), cmds_of({2}), cmds_of({1}), diffs_of({2})), tool::sqlite::Error);
    // The counts are unchanged in every file. The source rows with id 2 had already been accepted
    // when the target command failed, so they had to be rolled back as well.
    EXPECT_EQ(counts(db1, db2, diff), Json::parse("[1, 1, 1, 1, 1]"));
    EXPECT_FALSE(m.db1().needcommit() || m.db2().needcommit() || m.db_diff().needcommit());
    // The files are usable afterwards.
    m.write(sos_of({2}), {}, {}, {}, {});
    EXPECT_EQ(counts(db1, db2, diff), Json::parse("[2, 1, 1, 1, 1]"));
}

TEST_F(ManagerTest, FailingDifferenceCommitKeepsTheReleaseRows) {
    // A difference table whose deferred key check fails only at commit.
    storetest::exec_sql(
        diff, "CREATE TABLE so_diff (so_diff_id INTEGER NOT NULL, src_so_id INTEGER REFERENCES absent_parent(id) "
              "DEFERRABLE INITIALLY DEFERRED, target_so_id INTEGER, change_type VARCHAR, file VARCHAR, "
              "function_name VARCHAR, src_function VARCHAR, target_function VARCHAR, change VARCHAR, "
              "PRIMARY KEY (so_diff_id)); CREATE TABLE absent_parent (id INTEGER PRIMARY KEY)");
    // The manager finds so_diff already present and does not create it, so the version with the
    // deferred reference stays in use.
    DatabaseManager m(db1, db2, diff);
    // SQLite checks foreign keys only where a connection asks for it, and not by default. The
    // setting must therefore be made on the manager's own connection.
    ASSERT_EQ(sqlite3_exec(m.db_diff().connection(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        // absent_parent is empty, so difference 1 refers to a missing row. The check is deferred:
        // the insert is accepted, and the commit of the difference file is what fails.
        m.write(sos_of({1}), sos_of({1, 2}), cmds_of({1}), {}, diffs_of({1}));
        FAIL() << "no error";
    } catch (const tool::sqlite::Error& e) {
        EXPECT_NE(std::string(e.what()).find("FOREIGN KEY"), std::string::npos) << e.what();
    }
    // The release files were committed before the difference file and keep their rows: one so id
    // and one command at the source, two so ids at the target. The difference is not stored.
    EXPECT_EQ(counts(db1, db2, diff), Json::parse("[1, 1, 2, 0, 0]"));
    EXPECT_FALSE(m.db_diff().needcommit());
    // SQLite leaves the transaction open when a deferred check makes a commit fail. It has to be
    // rolled back explicitly, or later writes would join it and fail in the same way.
    EXPECT_EQ(sqlite3_get_autocommit(m.db_diff().connection()), 1);
}

}  // namespace
