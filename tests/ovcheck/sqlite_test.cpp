// The SQL engine over the data file and its custom functions.
#include "ovcheck/app_check/db_manage/sqlite.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>

#include "dbtest.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "support/expect_error.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"

using ovcheck::SQLite;
using tool::Json;

namespace {

// Adds nothing to DbEnv: it gives the tests their suite name and BoundedSql a base to extend.
class Sql : public dbtest::DbEnv {};

// Lets params default to an empty object, so a test without bound values passes just scripts and
// SQL. Each returned Json is one row, keyed by column name.
std::vector<Json> run(const std::vector<std::string>& scripts, const std::string& sql,
                      const Json& params = Json::object()) {
    return SQLite::execute(scripts, sql, params);
}

// Loads no script, so the SQL here works on constants, bound values and functions, not on tables
// of the data file. A row count other than one is recorded as a failure without ending the test;
// an empty result then gives a null Json instead of reading past the end at rows[0].
Json one(const std::string& sql, const Json& params = Json::object()) {
    auto rows = run({}, sql, params);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? Json() : rows[0];
}

}  // namespace

// Lines that begin exactly with upper-case CREATE INDEX or CREATE TRIGGER are dropped before the
// script runs. A leading blank or lower case is enough to keep a line, so of three index lines two
// survive and the trigger is gone.
TEST_F(Sql, ScriptLinesAndLineEnds) {
    write_db({{"x/t.sql",
               "CREATE TABLE t (a TEXT);\r\n"
               "  CREATE INDEX kept ON t (a);\r"  // leading blanks: kept and run
               "create index lower ON t (a);\n"   // lower case: kept and run
               "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;\n"
               "CREATE INDEX dropped ON t (a);\n"
               "INSERT INTO t VALUES ('one\xe2\x80\xa8two');\n"}});
    auto rows = run({"x/t.sql"}, "SELECT a, (SELECT count(*) FROM sqlite_master WHERE type='index') AS idx, "
                                 "(SELECT count(*) FROM sqlite_master WHERE type='trigger') AS trg FROM t");
    ASSERT_EQ(rows.size(), 1u);
    // The three bytes between "one" and "two" are U+2028, the Unicode line separator. It comes
    // back as a newline, so line ends are normalised even inside a string literal.
    EXPECT_EQ(rows[0]["a"], "one\ntwo");
    EXPECT_EQ(rows[0]["idx"], 2);
    EXPECT_EQ(rows[0]["trg"], 0);
}

// The index statement spans two lines and the line filter removes just its first, so "ON (x);" is
// left as a syntax error. That ends a/one.sql after the row 1: the row 2 is never inserted.
// a/two.sql still loads and supplies y = 3, and the whole failure costs one warning.
TEST_F(Sql, FailingStatementStopsOnlyItsScript) {
    write_db(
        {{"a/one.sql",
          "CREATE TABLE p (x);\nINSERT INTO p VALUES (1);\nCREATE INDEX i ON p\n  ON (x);\nINSERT INTO p VALUES (2);"},
         {"a/two.sql", "CREATE TABLE q (y);\nINSERT INTO q VALUES (3);"}});
    std::vector<Json> rows;
    // The rows leave through a captured variable because logged returns the log lines.
    auto log = dbtest::logged([&] {
        rows = run({"a/one.sql", "a/two.sql"}, "SELECT x, (SELECT y FROM q) AS y FROM p");
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Json{{"x", 1}, {"y", 3}}));
    EXPECT_EQ(dbtest::count_prefix(log, "WARNING SQLite error:"), 1u);
}

// The script stops at "broken;" with its BEGIN still open, since no COMMIT was reached. Going on
// to a/two.sql then throws instead of logging a warning. Loaded alone, the same script has no
// successor to block: the query runs on the same connection, sees the table p made inside the open
// transaction, and counts 0 rows.
TEST_F(Sql, OpenTransactionBlocksNextAttach) {
    write_db({{"a/one.sql", "BEGIN;\nCREATE TABLE p (x);\nbroken;"}, {"a/two.sql", "CREATE TABLE q (y);"}});
    EXPECT_THROW(run({"a/one.sql", "a/two.sql"}, "SELECT 1"), ovcheck::SQLException);
    EXPECT_EQ(run({"a/one.sql"}, "SELECT count(*) AS n FROM p")[0]["n"], 0);
}

TEST_F(Sql, FailuresBecomeSqlException) {
    // b/t.sql is here for its file name: together with a/t.sql it yields the schema name t twice.
    // c/bad.sql inserts the same value into a UNIQUE column to raise a constraint error, which
    // takes a different path from the cases in the table below.
    write_db({{"a/t.sql", "CREATE TABLE t (a INTEGER PRIMARY KEY);"},
              {"b/t.sql", "SELECT 1;"},
              {"c/bad.sql", "CREATE TABLE u (a UNIQUE);\nINSERT INTO u VALUES (1);\nINSERT INTO u VALUES (1);"}});
    struct Case {
        const char* name;
        std::vector<std::string> scripts;
        std::string sql;
    };
    // "no such table" passes no scripts, so t is unknown although a/t.sql in the data file would
    // create it: a script's tables exist only when the call names that script.
    std::vector<Case> cases = {
        {"missing script", {"a/t.sql", "nope.sql"}, "SELECT 1"},
        {"same schema name twice", {"a/t.sql", "b/t.sql"}, "SELECT 1"},
        {"no such table", {}, "SELECT * FROM t"},
        {"syntax", {"a/t.sql"}, "SELEC 1"},
        {"wrong argument count", {}, "SELECT INCLUDE('a')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        testsupport::expect_error<ovcheck::SQLException>(
            [&] { log = dbtest::logged([&] { run(c.scripts, c.sql); }); },
            [&](const ovcheck::SQLException& e) {
                // With a start position of 0, rfind can match at the beginning only, so a result
                // of 0 means that the message starts with this prefix.
                EXPECT_EQ(std::string(e.what()).rfind("database operate error:", 0), 0u);
            });
    }
    // A constraint violation is not operational: the engine's own error leaves execute.
    EXPECT_THROW(run({"c/bad.sql"}, "SELECT 1"), ovcheck::SqlEngineError);
    // Missing data file: an error, and nothing is created.
    ::unlink(ovcheck::conf().db_path().c_str());
    EXPECT_THROW(run({"a/t.sql"}, "SELECT 1"), ovcheck::SQLException);
    // SQLite's default open creates a missing file, so a changed open mode would show here as an
    // empty database left at the path.
    EXPECT_FALSE(tool::ospath::exists(ovcheck::conf().db_path()));
}

TEST_F(Sql, RowsParametersAndRepeatedColumns) {
    write_db({{"a/t.sql",
               "CREATE TABLE t (a, b);\nINSERT INTO t VALUES (1, 'x');\nINSERT INTO t VALUES (2.5, X'00ff');"}});
    // A row is an object, so two columns of one name share a key and the later one wins: a is
    // first 1, then 3.
    EXPECT_EQ(one("SELECT 1 AS a, 2 AS b, 3 AS a").dump(), "{\"a\":3,\"b\":2}");
    // An array binds to the ? marks by position, an object binds by name, with the key written
    // without its colon (n for :n). A JSON null goes in as SQL NULL and comes back as null.
    EXPECT_EQ(one("SELECT ? AS p, ? AS q", Json::array({"t", nullptr})), (Json{{"p", "t"}, {"q", nullptr}}));
    EXPECT_EQ(one("SELECT :n AS n", Json{{"n", 7}})["n"], 7);
    auto rows = run({"a/t.sql"}, "SELECT a, b FROM t ORDER BY rowid");
    ASSERT_EQ(rows.size(), 2u);
    // The columns have no declared type, so SQLite keeps each value's own storage class: 2.5 stays
    // a float and X'00ff' arrives as binary, not as text.
    EXPECT_TRUE(rows[1]["a"].is_number_float());
    EXPECT_TRUE(rows[1]["b"].is_binary());
    EXPECT_TRUE(run({"a/t.sql"}, "SELECT * FROM t WHERE a = 9").empty());
    // Two calls give equal rows because each starts from a fresh load. If tables outlived a call,
    // the second CREATE TABLE t would meet the first one.
    EXPECT_EQ(run({"a/t.sql"}, "SELECT a FROM t"), run({"a/t.sql"}, "SELECT a FROM t"));
    // Double-quoted texts are string constants, as the checks write them.
    EXPECT_EQ(one("SELECT ifnull(NULL,\"\") AS e")["e"], "");
}

// Both functions look for a list element that occurs as a substring of the item. INCLUDE answers 1
// or 0; GET_SO_NAME gives the first such element, or null when there is none.
TEST_F(Sql, NameListFunctions) {
    write_db({});
    struct Case {
        const char* name;
        Json item;
        std::string list;
        Json include;
        Json so_name;
    };
    // "libfoo.so.1" matches "libfoo.so.10()(64bit)" because the test is for a substring, not a
    // whole name. With "bar" and "libbar.so.2" both contained in the item, list order decides, not
    // the longer match. An empty list never looks at the item, so even a null item passes; an
    // empty element is contained in every text.
    std::vector<Case> cases = {
        {"name inside longer name", "libfoo.so.10()(64bit)", "[\"libfoo.so.1\"]", 1, "libfoo.so.1"},
        {"first in list order wins", "libbar.so.2()(64bit)", "[\"bar\", \"libbar.so.2\"]", 1, "bar"},
        {"no match", "libz.so.1", "[\"libc.so.6\"]", 0, nullptr},
        {"empty list", "libz.so.1", "[]", 0, nullptr},
        {"empty list, null item", nullptr, "[]", 0, nullptr},
        {"empty element matches all", "x", "[\"\"]", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = one("SELECT INCLUDE(?, ?) AS i, GET_SO_NAME(?, ?) AS g",
                       Json::array({c.item, c.list, c.item, c.list}));
        EXPECT_EQ(row["i"], c.include);
        EXPECT_EQ(row["g"], c.so_name);
    }
    struct Bad {
        const char* name;
        std::string sql;
        Json params;
        const char* message;
    };
    // In the "element not a text" case the item equals the first element, yet the call fails over
    // the 1 behind it: the list is checked as a whole before a match is returned. A null item is
    // an error here because there is an element to compare it with.
    std::vector<Bad> bad = {
        {"null item, non-empty list", "SELECT INCLUDE(?, ?)", Json::array({nullptr, "[\"a\"]"}),
         "ERROR function include execute error:"},
        {"null list", "SELECT INCLUDE(?, ?)", Json::array({"a", nullptr}), "ERROR function include execute error:"},
        {"element not a text", "SELECT GET_SO_NAME(?, ?)", Json::array({"a", "[\"a\", 1]"}),
         "ERROR function get_so_name execute error:"},
        {"not JSON", "SELECT GET_SO_NAME(?, ?)", Json::array({"a", "[a"}), "ERROR function get_so_name execute error:"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        std::vector<std::string> log;
        EXPECT_THROW(log = dbtest::logged([&] { run({}, b.sql, b.params); }), ovcheck::SQLException);
        // The same call is made again because an exception that passes through logged leaves log
        // unassigned. Catching it inside the lambda lets logged return its lines, where the
        // function's own error must stand exactly once.
        log = dbtest::logged([&] {
            try {
                run({}, b.sql, b.params);
            } catch (const ovcheck::SQLException&) {
            }
        });
        EXPECT_EQ(dbtest::count_prefix(log, b.message), 1u);
    }
}

// Finds the entries that a package name and version satisfy. GET_PROV_REQ returns them as JSON
// text, each written as name, flag and version joined together, or an empty text when none fits;
// CHECK_PROV_REQ gives 1 or 0 for the same question.
TEST_F(Sql, ProvideRequireFunctions) {
    write_db({});
    // Builds one list entry: name, comparison flag, version, and whether it stands for a file. The
    // flag carries its surrounding blanks (" >= "), which both the comparison and the joined
    // output text rely on.
    auto entry = [](const std::string& n, const std::string& f, const std::string& v, bool file) {
        return Json::array({n, f, v, file});
    };
    // item_1 is the name to look up and item_3 its version. The CHECK_PROV_REQ result has no field
    // of its own: it is derived from whether expected is empty.
    struct Case {
        const char* name;
        Json item_1;
        Json item_3;
        Json list;
        std::string expected;
    };
    // Versions compare part by part as numbers: 10.0 is above 9.0, and 1.2 below 1.10. A release
    // counts only if the entry has one, so 2.28-1 equals 2.28 but not 2.28-2. The epoch comes
    // first: 4:5.26 beats 5.30, while 5.30 with no epoch loses to 1:5.0. A path matches by its
    // last component if its file mark is true, and then its version is ignored: 1 passes "> 9".
    // The flag ">=" without blanks does no harm while the entry's name differs from the item.
    std::vector<Case> cases = {
        {"satisfied >=", "bash", "5.1.8-4", Json::array({entry("bash", " >= ", "4.4", false)}), "[\"bash >= 4.4\"]"},
        {"version order, not text order", "bash", "10.0-1", Json::array({entry("bash", " >= ", "9.0", false)}),
         "[\"bash >= 9.0\"]"},
        {"release only when required", "glibc", "2.28-1", Json::array({entry("glibc", " = ", "2.28", false)}),
         "[\"glibc = 2.28\"]"},
        {"release compared when required", "glibc", "2.28-1", Json::array({entry("glibc", " = ", "2.28-2", false)}),
         ""},
        {"epoch wins", "perl", "4:5.26-1", Json::array({entry("perl", " > ", "5.30", false)}), "[\"perl > 5.30\"]"},
        {"required epoch", "perl", "5.30-1", Json::array({entry("perl", " >= ", "1:5.0", false)}), ""},
        {"less than", "z", "1.2", Json::array({entry("z", " < ", "1.10", false)}), "[\"z < 1.10\"]"},
        {"path entry by base name", "ls", "", Json::array({entry("/usr/bin/ls", "", "", true)}), "[\"/usr/bin/ls\"]"},
        {"path entry not a file", "ls", "", Json::array({entry("/usr/bin/ls", "", "", false)}), ""},
        {"path entry ignores versions", "ls", "1", Json::array({entry("/usr/bin/ls", " > ", "9", true)}),
         "[\"/usr/bin/ls > 9\"]"},
        {"two entries", "a", "1", Json::array({entry("a", "", "", false), entry("a", " = ", "1", false)}),
         "[\"a\", \"a = 1\"]"},
        {"non-ASCII", "\xc3\xa9", "", Json::array({entry("\xc3\xa9", "", "", false)}), "[\"\\u00e9\"]"},
        {"null name", nullptr, "1", Json::array({entry("a", "", "", false)}), ""},
        {"bad flag on another name", "b", "1", Json::array({entry("a", ">=", "1", false)}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string list = tool::json_dumps(c.list);
        auto row = one("SELECT GET_PROV_REQ(?, ?, ?) AS g, CHECK_PROV_REQ(?, ?, ?) AS c",
                       Json::array({c.item_1, c.item_3, list, c.item_1, c.item_3, list}));
        EXPECT_EQ(row["g"], c.expected);
        EXPECT_EQ(row["c"], c.expected.empty() ? 0 : 1);
    }
    // Each list is wrong in one way: three fields, five fields, or a flag without its blanks on an
    // entry whose name does match. The same flag passed in the table above, so flags are looked at
    // only after the names agree.
    for (const auto& list :
         {Json::array({Json::array({"a", "", ""})}), Json::array({Json::array({"a", "", "", false, 1})}),
          Json::array({entry("a", ">=", "1", false)})}) {
        SCOPED_TRACE(list.dump());
        std::vector<std::string> log = dbtest::logged([&] {
            EXPECT_THROW(run({}, "SELECT GET_PROV_REQ('a', '1', ?)", Json::array({tool::json_dumps(list)})),
                         ovcheck::SQLException);
        });
        // The log names prov_req_in, not the SQL function called, so the prefix must follow that
        // name.
        EXPECT_EQ(dbtest::count_prefix(log, "ERROR function prov_req_in execute error:"), 1u);
    }
}

// Data files come over HTTP: their scripts must not reach the file system.
TEST_F(Sql, HostileScriptsAreConfined) {
    // Lies under the test's own root. Its absence after each run is the proof that no statement
    // wrote outside the engine.
    std::string victim = root / "victim.db";
    struct Case {
        const char* name;
        std::string script;
    };
    // Each script holds one refused statement, at its start or after a table was made. The
    // writable_schema case touches no file: it is caught by the warning count alone.
    std::vector<Case> cases = {
        {"attach of a path", "ATTACH DATABASE '" + victim + "' AS v;\nCREATE TABLE v.t (a);"},
        {"vacuum into", "CREATE TABLE t (a);\nVACUUM INTO '" + victim + "';"},
        {"writable_schema", "PRAGMA writable_schema = ON;\nCREATE TABLE t (a);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_db({{"h/evil.sql", c.script}});
        // A refusal in a script ends that script with a warning and the query still runs. The same
        // ATTACH given as the query has nothing to fall back on, so it throws.
        std::vector<std::string> log = dbtest::logged([&] { run({"h/evil.sql"}, "SELECT 1 AS one"); });
        EXPECT_FALSE(tool::ospath::exists(victim));
        EXPECT_EQ(dbtest::count_prefix(log, "WARNING SQLite error:"), 1u);
        EXPECT_THROW(run({}, "ATTACH DATABASE '" + victim + "' AS v"), ovcheck::SQLException);
        EXPECT_FALSE(tool::ospath::exists(victim));
    }
}

// VACUUM is refused whatever SQLite passes over before it: empty statements, comments, blanks
// and byte-order marks. VACUUM INTO ':memory:' would otherwise run.
TEST_F(Sql, VacuumIsRefusedPastWhatPrecedesIt) {
    const std::vector<std::pair<const char*, std::string>> forms = {
        {"plain", "VACUUM INTO ':memory:'"},
        {"empty statement", ";VACUUM INTO ':memory:'"},
        {"empty statements and blanks", " ; ;\n\t;vacuum INTO ':memory:'"},
        {"byte-order mark", "\xef\xbb\xbfVACUUM INTO ':memory:'"},
        {"byte-order marks after an empty statement", ";\xef\xbb\xbf \xef\xbb\xbfVACUUM"},
        {"comments and empty statements", "/* a */;-- b\n;/**/VACUUM INTO ':memory:'"},
    };
    // Each form is tried on both paths: inside a script, where it costs a warning, and as the
    // query itself, where it throws.
    for (const auto& [name, statement] : forms) {
        SCOPED_TRACE(name);
        // In a script, after a statement on the same line: the next statement's text starts
        // right after the first one's ";".
        write_db({{"h/evil.sql", "CREATE TABLE t (a);\nINSERT INTO t VALUES ('kept');" + statement +
                                     ";\nINSERT INTO t VALUES ('late');"}});
        std::vector<Json> rows;
        auto log = dbtest::logged([&] { rows = run({"h/evil.sql"}, "SELECT group_concat(a) AS a FROM t"); });
        // "kept" was inserted before the refused statement and stays; "late" comes after it and
        // must be missing, which shows that the script ended there.
        EXPECT_EQ(rows, std::vector<Json>{(Json{{"a", "kept"}})});
        // Compares the whole log, so an extra line fails too, and the text "not authorized" tells
        // a refusal from a syntax error.
        EXPECT_EQ(log, std::vector<std::string>{"WARNING SQLite error:not authorized"});
        // As the query.
        log = dbtest::logged([&] { EXPECT_THROW(run({}, statement), ovcheck::SQLException); });
        EXPECT_EQ(log, std::vector<std::string>{"ERROR database operate error:not authorized"});
    }
    // What may stand before an ordinary statement still may.
    EXPECT_EQ(one(";\xef\xbb\xbf/* a */ -- b\n SELECT 1 AS one"), (Json{{"one", 1}}));
}

// No virtual table and no tokenizer reach a script: each statement is refused, ends its script
// with one warning, and the query runs over what loaded before it.
TEST_F(Sql, VirtualTablesAndTokenizersAreRefused) {
    const std::vector<std::string> lines = {
        "SELECT fts3_tokenizer('simple', x'4141414141414141');",
        "INSERT INTO t SELECT fts3_tokenizer('simple');",
        "CREATE VIRTUAL TABLE f USING fts4(a);",
        "CREATE VIRTUAL TABLE f USING fts5(a);",
        "CREATE VIRTUAL TABLE f USING rtree(id, x0, x1);",
        "CREATE VIRTUAL TABLE f USING fts3tokenize(simple);",
        "CREATE TABLE s AS SELECT * FROM dbstat;",
        "SELECT count(*) FROM main.DBSTAT;",
        "INSERT INTO t SELECT sql FROM sqlite_stmt;",
        "INSERT INTO t SELECT name FROM pragma_table_info('t');",
        "INSERT INTO t SELECT foreign_keys FROM pragma_foreign_keys;",
        "CREATE VIEW v AS SELECT * FROM Pragma_Table_List;\nSELECT * FROM v;",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        write_db({{"h/evil.sql", "CREATE TABLE t (a);\nINSERT INTO t VALUES ('kept');\n" + line +
                                     "\nINSERT INTO t VALUES ('late');"}});
        std::vector<Json> rows;
        auto log = dbtest::logged([&] { rows = run({"h/evil.sql"}, "SELECT group_concat(a) AS a FROM t"); });
        EXPECT_EQ(rows, std::vector<Json>{(Json{{"a", "kept"}})});
        // Stops the test at the first line with another count and prints the log, as later lines
        // would likely fail in the same way.
        ASSERT_EQ(dbtest::count_prefix(log, "WARNING SQLite error:"), 1u) << tool::py_repr(log);
    }
    // What stays: json_each under the length bound, the engine's own pragmas.
    write_db({{"ok/t.sql", "CREATE TABLE t (a);\nINSERT INTO t SELECT value FROM json_each('[1, 2]');"}});
    EXPECT_EQ(run({"ok/t.sql"}, "SELECT sum(a) AS s FROM t"), std::vector<Json>{(Json{{"s", 3}})});
}

namespace {

// Small bounds through the settings, so that hostile scripts end in a second or two and the test
// process stays small.
class BoundedSql : public Sql {
protected:
    // The numbers 16 and 100000 are repeated in kSize and kLength below, so they must change
    // together. The time limit is left to each test.
    void SetUp() override {
        Sql::SetUp();
        ::setenv("TARNIXER_OVCHECK_SQL_MIB", "16", 1);
        ::setenv("TARNIXER_OVCHECK_SQL_LENGTH", "100000", 1);
    }
    // Environment variables outlive a test within the process, so the seconds limit that a test
    // body sets is cleared here too; otherwise a later test could inherit a limit of 1 s.
    void TearDown() override {
        for (const char* name :
             {"TARNIXER_OVCHECK_SQL_SECONDS", "TARNIXER_OVCHECK_SQL_MIB", "TARNIXER_OVCHECK_SQL_LENGTH"})
            ::unsetenv(name);
        Sql::TearDown();
    }
};

// Counts 1, 2, 3 and so on with no end condition. A statement built on it ends only through a
// LIMIT of its own or a bound of the engine.
const std::string kCount = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
// These three texts close the error message and spell out the limits in force: 1 s is set per case
// in the test, the other two in SetUp.
const char* const kTime = "time limit of 1 s, TARNIXER_OVCHECK_SQL_SECONDS";
const char* const kSize = "size limit of 16 MiB, TARNIXER_OVCHECK_SQL_MIB";
const char* const kLength = "length limit of 100000 bytes, TARNIXER_OVCHECK_SQL_LENGTH";

// Fills one attached database with 200 blobs of 50000 bytes, 10,000,000 bytes or about 9.5 MiB.
// That is below the 16 MiB limit, but two of them are already above it, so the bound has to hold
// for the databases together.
std::string attach_and_fill(int n) {
    std::string db = "a" + std::to_string(n);
    return "ATTACH ':memory:' AS " + db + ";\nCREATE TABLE " + db + ".t (b);\n" + kCount + "INSERT INTO " + db +
           ".t SELECT randomblob(50000) FROM c LIMIT 200;\n";
}

// Columns for a single row, each value under the 100000-byte length limit. With n = 1000 the row
// needs 90,000,000 bytes at once, far above 16 MiB without a table being written. The loop starts
// at 1 because the first column is already there.
std::string many_blobs(int n) {
    std::string cols = "randomblob(90000)";
    for (int i = 1; i < n; ++i) cols += ", randomblob(90000)";
    return cols;
}

}  // namespace

// A data file comes from a server: whatever its scripts do, the query ends in SQLException naming
// the data file, where the bound was hit and the bound, instead of a warning and a query over
// half-loaded tables.
TEST_F(BoundedSql, HostileScriptsFailTheQueryWithTheBoundNamed) {
    // The expected message is put together from where, the script or the query in which the bound
    // is hit, and bound, one of the three constants above.
    struct Case {
        const char* name;
        std::string script;
        std::string sql;
        const char* where;
        const char* bound;
    };
    // The endless view is created without trouble and runs only when read, so the error names the
    // query, not the script. The join's table is about 3 MB and loads, but 3000 x 3000 pairs of
    // 1000-character texts cannot be held. In the over-long text, each half of 60000 passes and
    // the joined 120000 exceeds 100000.
    std::vector<Case> cases = {
        {"recursive blob insert", "CREATE TABLE t (b);\n" + kCount + "INSERT INTO t SELECT randomblob(50000) FROM c;",
         "SELECT count(*) FROM t", "script 'h/evil.sql'", kSize},
        {"endless recursive count", kCount + "SELECT count(*) FROM c;", "SELECT 1", "script 'h/evil.sql'", kTime},
        {"endless view, run by the query", "CREATE VIEW t AS " + kCount + "SELECT x FROM c;", "SELECT count(*) FROM t",
         "the query", kTime},
        {"databases of its own, each under the page bound",
         attach_and_fill(1) + attach_and_fill(2) + attach_and_fill(3) + attach_and_fill(4), "SELECT 1",
         "script 'h/evil.sql'", kSize},
        {"values held at once, each under the length bound", "SELECT " + many_blobs(1000) + ";", "SELECT 1",
         "script 'h/evil.sql'", kSize},
        {"distinct blobs without end",
         "WITH RECURSIVE d(b) AS (SELECT randomblob(50000) UNION SELECT randomblob(50000) FROM d) "
         "SELECT count(*) FROM d;",
         "SELECT 1", "script 'h/evil.sql'", kSize},
        {"rows of a join",
         "CREATE TABLE t (a);\n" + kCount + "INSERT INTO t SELECT printf('%.*c', 1000, 'x') FROM c LIMIT 3000;",
         "SELECT x.a, y.a FROM t x, t y", "the query", kSize},
        {"over-long blob", "CREATE TABLE t (b);\nINSERT INTO t VALUES (zeroblob(200000));", "SELECT count(*) FROM t",
         "script 'h/evil.sql'", kLength},
        {"over-long text",
         "CREATE TABLE t (a);\nINSERT INTO t VALUES (printf('%.*c', 60000, 'x') || printf('%.*c', 60000, 'y'));",
         "SELECT count(*) FROM t", "script 'h/evil.sql'", kLength},
        {"over-long statement", "CREATE TABLE t (a);\nINSERT INTO t VALUES ('" + std::string(200000, 'x') + "');",
         "SELECT count(*) FROM t", "script 'h/evil.sql'", kLength},
    };
    const std::string prefix = "database operate error:data file " +
                               tool::py_repr(std::string_view(ovcheck::conf().db_path())) + ", ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the time cases race the clock: the others must meet their own bound first.
        ::setenv("TARNIXER_OVCHECK_SQL_SECONDS", c.bound == kTime ? "1" : "600", 1);
        write_db({{"h/evil.sql", c.script}});
        std::string text;
        const auto start = std::chrono::steady_clock::now();
        // The exception is caught inside the lambda, so logged returns normally and both the
        // message and the log lines are there to be checked.
        auto log = dbtest::logged([&] {
            testsupport::expect_error<ovcheck::SQLException>([&] { run({"h/evil.sql"}, c.sql); },
                                                             [&](const ovcheck::SQLException& e) { text = e.what(); });
        });
        // Minutes would mean that the bound was never looked at.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        // The message reads: prefix with the quoted data file, place, colon, the engine's own
        // text, and the bound in parentheses. The middle is left open; just the two ends are
        // compared.
        EXPECT_EQ(text.rfind(prefix + c.where + ": ", 0), 0u) << text;
        EXPECT_TRUE(text.ends_with(std::string(" (") + c.bound + ")")) << text;
        EXPECT_EQ(dbtest::count_prefix(log, "ERROR " + text), 1u);
        // A bound that is hit must not pass as an ordinary script failure, which would log a
        // warning and let the query run.
        EXPECT_EQ(dbtest::count_prefix(log, "WARNING"), 0u);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer keeps freed memory in quarantine: its peak says nothing of the bounds.
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kB on Linux, so this allows 512 MiB. It is the peak of the process so far,
    // including tests that ran earlier in it.
    EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "peak kB";
#endif
}

// Below its bounds a script loads as before, and ordinary failures stay warnings.
TEST_F(BoundedSql, ScriptsWithinTheBoundsLoadAsBefore) {
    // 100 rows of 90000 characters make 9,000,000 bytes, about 8.6 MiB: near both limits but under
    // them. "broken;" then ends the script, so the row (0, 'not run') is missing and the count
    // stays 100, while the second script still fills packages.
    write_db({{"a/t.sql", "CREATE TABLE t (a, b);\n" + kCount +
                              "INSERT INTO t SELECT x, printf('%.*c', 90000, 'y') FROM c LIMIT 100;\nbroken;\n"
                              "INSERT INTO t VALUES (0, 'not run');"},
              {"b/primary.sql", testsupport::primary_dump("ovcheck")}});
    std::vector<Json> rows;
    auto log = dbtest::logged([&] {
        rows = run({"a/t.sql", "b/primary.sql"},
                   "SELECT count(*) AS n, max(length(b)) AS len, (SELECT count(*) FROM packages) > 0 AS pk FROM t");
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Json{{"n", 100}, {"len", 90000}, {"pk", 1}}));
    EXPECT_EQ(dbtest::count_prefix(log, "WARNING SQLite error:"), 1u);
    // The length bound is for the data file: the checks' own values pass, however long.
    const std::string names = tool::json_dumps(Json(std::vector<std::string>(20000, "a_long_function_name")));
    // Each quoted name takes at least 23 bytes with its comma, so the bound text is over 460,000
    // bytes, more than four times the length limit that scripts must keep.
    EXPECT_EQ(one("SELECT count(*) AS n FROM json_each(?)", Json::array({names}))["n"], 20000);
}
