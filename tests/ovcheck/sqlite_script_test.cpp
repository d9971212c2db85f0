// Scripts of the data file loaded as they inflate: the lines kept, the statements cut where they
// end, and failures reported as when the script is read whole before it runs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "dbtest.hpp"
#include "ovcheck/app_check/db_manage/flatstore.hpp"
#include "ovcheck/app_check/db_manage/sqlite.hpp"
#include "ovcheck/app_check/db_manage/sqlite_script_internal.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "support/childrun.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/fs/filebeside.hpp"

using namespace std::string_literals;
using ovcheck::SQLite;
using tool::Json;

namespace {

// The kept text as the engine built it when it read a script whole.
std::string joined_whole(const std::string& text) {
    std::string out;
    bool first = true;
    for (const auto& line : tool::py_splitlines(text)) {
        if (line.starts_with("CREATE INDEX") || line.starts_with("CREATE TRIGGER")) continue;
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

// `text` cut into pieces of about `size` bytes, never inside a character.
std::vector<std::string> pieces(const std::string& text, size_t size) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = std::min(text.size(), i + size);
        while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
        out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

TEST(ScriptLines, KeptTextIsTheJoinedLinesInAnyPieces) {
    const std::vector<std::string> texts = {
        "",
        "\n",
        "a",
        "a\n",
        "a\r\nb\rc\r\n\r\nd",
        "a\vb\fc\x1c"
        "d\x1d"
        "e\x1e"
        "f",
        "one\xc2\x85two\xe2\x80\xa8three\xe2\x80\xa9"
        "four\xc3\xa9\xe2\x80\xa7",
        "CREATE INDEX i ON t (a);\nx;\nCREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;\ny;",
        "x;\nCREATE INDEX i ON t\n  (a);\n  CREATE INDEX kept ON t (a);\ncreate index lower ON t (a);",
        "CREATE INDEX\nCREATE INDE\nCREATE TRIGGER\nCREATE TRIGGE\nCREATE INDEXES x\n\nCREATE TRIGGERS",
        "x\n\n\ny\n\nCREATE INDEX a\n\n",
        "CREATE INDEX only",
        "\r\n\r\n",
        "a\r",
        "CREATE INDEX a\r\nCREATE TRIGGER b\rc\r\n",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(tool::py_repr(std::string_view(text)));
        const std::string want = joined_whole(text);
        for (size_t size : {1, 2, 3, 5, 13, 14, 15, 1000}) {
            std::string got;
            size_t line_ends = 0;
            ovcheck::ScriptLines lines([&](std::string_view t) { got += t; }, [&] { ++line_ends; });
            for (const auto& p : pieces(text, size)) lines.feed(p);
            lines.finish();
            EXPECT_EQ(got, want) << "pieces of " << size;
            // Every kept line but a last one without a break is announced once its text is there.
            size_t kept = 0;
            for (const auto& line : tool::py_splitlines(text, true)) {
                std::string bare = tool::py_splitlines(line).empty() ? "" : tool::py_splitlines(line)[0];
                if (bare.starts_with("CREATE INDEX") || bare.starts_with("CREATE TRIGGER")) continue;
                kept += bare.size() < line.size();
            }
            EXPECT_EQ(line_ends, kept) << "pieces of " << size;
        }
    }
}

// Where sqlite3_complete() sees the end of a statement, so does the engine, fed in any pieces;
// its last_end() is the end of the last complete statement.
TEST(StatementEnds, AgreesWithSqliteComplete) {
    const std::vector<std::string> tokens = {
        ";",      " ",         "\n",   "\t",      "x",       "1",        "'a;b'",        "'it''s'",
        "\"q;\"", "[b;]",      "`c;`", "-- d;\n", "--e",     "/* f; */", "/*",           "*/",
        "'",      "\"",        "[",    "-",       "/",       "CREATE",   "create",       "TRIGGER",
        "TEMP",   "TEMPORARY", "END",  "end",     "EXPLAIN", "BEGIN",    "SELECT 1",     "x'ab'",
        "$v",     ":v",        "@v",   "#v",      "créé",    "endx",     "createtrigger"};
    std::mt19937 rng(53);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 14);
        for (int i = 0; i < n; ++i) text += tokens[rng() % tokens.size()] + (rng() % 3 == 0 ? " " : "");
        SCOPED_TRACE(text);
        ovcheck::StatementEnds whole;
        whole.feed(text);
        EXPECT_EQ(whole.complete(), sqlite3_complete(text.c_str()) != 0);
        ovcheck::StatementEnds bytes;
        for (size_t i = 0; i < text.size(); ++i) bytes.feed(std::string_view(text).substr(i, 1));
        EXPECT_EQ(bytes.complete(), whole.complete());
        EXPECT_EQ(bytes.last_end(), whole.last_end());
        if (whole.last_end() > 0) {
            EXPECT_EQ(text[whole.last_end() - 1], ';');
            EXPECT_TRUE(sqlite3_complete(text.substr(0, whole.last_end()).c_str()));
        }
    }
    // Statements that sqlite3_complete() cuts differently from the tokenizer: a Tcl-style
    // variable runs to its ")" (or a blank), ";" and quotes included.
    struct Case {
        std::string text;
        bool complete;
    };
    for (const auto& c : std::vector<Case>{{"SELECT $a(;", false},
                                           {"SELECT $a(;);", true},
                                           {"SELECT $a('x);", true},
                                           {"SELECT $a(x ;", true},
                                           {"SELECT @a::b(c;d);", true},
                                           {"SELECT :a:b(;", false},
                                           {"SELECT $(;", true},
                                           {"CREATE TRIGGER t BEGIN SELECT @end; END;", true},
                                           {"CREATE TRIGGER t BEGIN SELECT 1; @end;", false}}) {
        ovcheck::StatementEnds ends;
        ends.feed(c.text);
        EXPECT_EQ(ends.complete(), c.complete) << c.text;
    }
}

// A byte-order mark that starts a token is a blank to SQLite's tokenizer, inside a name it is part
// of the name: CREATE <mark>TRIGGER opens a trigger that only its END; closes.
TEST(StatementEnds, ByteOrderMarkStartingATokenIsABlank) {
    const std::string bom = "\xef\xbb\xbf";
    struct Case {
        std::string text;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"CREATE " + bom + "TRIGGER tr AFTER INSERT ON y BEGIN\nSELECT 1;", false},
        {"CREATE " + bom + "TRIGGER tr AFTER INSERT ON y BEGIN\nSELECT 1;\nEND;", true},
        {bom + "CREATE TRIGGER tr AFTER INSERT ON y BEGIN SELECT 1;", false},
        {"CREATE TEMP" + bom + " " + bom + "TRIGGER tr BEGIN SELECT 1;", true},
        {"CREATE TEMP " + bom + bom + "TRIGGER tr BEGIN SELECT 1;", false},
        {"CREATE TRIGGER tr BEGIN SELECT 1;" + bom + "END;", true},
        {"CREATE TRIGGER tr BEGIN SELECT 1; END" + bom + ";", false},
        {"CREATE TRIGGER tr BEGIN SELECT 1;-" + bom + "END;", false},
        {"CREATE" + bom + "TRIGGER tr BEGIN SELECT 1;", true},
        {"CREATE \xef\xbb\xbeTRIGGER tr BEGIN SELECT 1;", true},
        {"CREATE \xef\xbb TRIGGER tr BEGIN SELECT 1;", true},
        {"SELECT 1;" + bom, true},
        {"SELECT 1;\xef", false},
        {"SELECT 1;\xef\xbb", false},
        {"SELECT 'a'" + bom + ";", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tool::py_repr(std::string_view(c.text)));
        ovcheck::StatementEnds whole;
        whole.feed(c.text);
        EXPECT_EQ(whole.complete(), c.complete);
        ovcheck::StatementEnds bytes;
        for (size_t i = 0; i < c.text.size(); ++i) bytes.feed(std::string_view(c.text).substr(i, 1));
        EXPECT_EQ(bytes.complete(), c.complete);
        EXPECT_EQ(bytes.last_end(), whole.last_end());
    }
}

namespace {

class Script : public dbtest::DbEnv {
protected:
    // The outcome of one query over one script: its rows, or its failure's kind and text, and
    // the warnings logged.
    std::string outcome(const std::string& key, const std::string& sql) {
        std::string out;
        auto log = dbtest::logged([&] {
            try {
                out = Json(SQLite::execute({key}, sql)).dump();
            } catch (const tool::PyError& e) {
                out = std::string(e.kind()) + ": " + e.what();
            }
        });
        for (const auto& line : log)
            if (line.starts_with("WARNING")) out += "\n" + line;
        return out;
    }
    // The failure of reading a stored script whole, as the query reports it: what the stream
    // must report.
    std::string whole_failure(const std::string& key) {
        std::string reason;
        try {
            std::string text = *ovcheck::Flatstore::open_readonly(ovcheck::conf().db_path()).get(key);
            if (text.find('\0') == std::string::npos) return "";
            reason = "the script holds a null character";
        } catch (const tool::PyError& e) {
            reason = e.what();
        }
        return "SQLException: database operate error:data file " +
               tool::py_repr(std::string_view(ovcheck::conf().db_path())) + ", script " +
               tool::py_repr(std::string_view(key)) + ": " + reason;
    }
    // Spoils `n` bytes of the stored block of `key`, from `from_end` bytes before its end.
    void damage(const std::string& key, size_t from_end, size_t n) {
        const std::string path = ovcheck::conf().db_path();
        Json entry = ovcheck::Flatstore::open_readonly(path).header()[key];
        auto off = entry[0].get<std::uint64_t>(), len = entry[1].get<std::uint64_t>();
        ::chmod(path.c_str(), 0600);
        std::string bytes = tool::read_file(path);
        for (size_t i = 0; i < n; ++i) bytes[off + len - from_end + i] ^= 0x5a;
        tool::fs::write_replacing(path, bytes, 0600);
        ::chmod(path.c_str(), 0400);
    }
};

// A script big enough that its statements run long before its end is inflated.
std::string big_script(const std::string& last_lines) {
    std::string s = "CREATE TABLE t (a, b);\nbroken statement;\n";
    for (int i = 0; i < 40000; ++i)
        s += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'row " + std::to_string(i * 7919 % 100003) + "');\n";
    return s + last_lines;
}

}  // namespace

// Statements are cut where SQLite ends them, whatever the lines: several on a line, one over
// many lines, ";" inside strings, comments and trigger bodies.
TEST_F(Script, StatementsAcrossLinesRunAsWritten) {
    write_db({{"a/t.sql",
               "CREATE TABLE t (a);\nINSERT INTO t VALUES ('x;\n-- not a comment;\n'); INSERT INTO t VALUES\n(2)\n;"
               "-- a comment; INSERT INTO t VALUES (99);\n/* INSERT INTO t VALUES (98);\n*/INSERT INTO t VALUES (3);\n"
               "  CREATE TRIGGER tr AFTER INSERT ON t WHEN new.a = 4 BEGIN\n"
               "  INSERT INTO t VALUES (5);\n  INSERT INTO t VALUES (CASE WHEN 1 THEN 6 END);\n  END;\n"
               "INSERT INTO t VALUES (4);\nINSERT INTO t VALUES (7)"}});
    EXPECT_EQ(outcome("a/t.sql", "SELECT group_concat(a, '|') AS a FROM t"),
              "[{\"a\":\"x;\\n-- not a comment;\\n|2|3|4|5|6|7\"}]");
}

// Scripts with byte-order marks load as their kept lines do when run as one script, statement
// after statement to the first failure, on a plain connection.
TEST_F(Script, StreamedAsTheJoinedScriptAroundByteOrderMarks) {
    const std::string bom = "\xef\xbb\xbf";
    const std::string head = "CREATE TABLE y (b);\nCREATE TABLE z (c);\n";
    const std::string body = " AFTER INSERT ON y BEGIN\nINSERT INTO z VALUES (new.b);\nSELECT 1;\n";
    const std::vector<std::string> scripts = {
        head + "CREATE " + bom + "TRIGGER tr" + body + "END;\nINSERT INTO y VALUES (1);",
        head + "  CREATE TRIGGER tr" + body + bom + "END;\nINSERT INTO y VALUES (2);\nINSERT INTO y VALUES (3);",
        head + bom + "CREATE TRIGGER tr" + body + "END;\n" + bom + "INSERT INTO y VALUES (4);",
        head + "CREATE TEMP " + bom + "TRIGGER tr" + body + "END;\nINSERT INTO y VALUES (5);",
        head + "CREATE TRIGGER" + bom + " tr" + body + "END;\nINSERT INTO y VALUES (6);",
        head + "CREATE \xef\xbb\xbeTRIGGER tr" + body + "END;\nINSERT INTO y VALUES (7);",
        head + "CREATE " + bom + "TRIGGER tr" + body + "INSERT INTO y VALUES (8);",
        head + "INSERT INTO y VALUES (9);" + bom + "\nINSERT INTO y VALUES (" + bom + "10);",
    };
    const std::string query =
        "SELECT (SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)) "
        "AS names, (SELECT group_concat(b, ',') FROM y) AS y, (SELECT group_concat(c, ',') FROM z) AS z";
    for (const auto& text : scripts) {
        SCOPED_TRACE(tool::py_repr(std::string_view(text)));
        // The joined kept lines, run as one script.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        const std::string joined = joined_whole(text);
        std::string warning;
        for (const char* p = joined.c_str(); *p;) {
            sqlite3_stmt* st = nullptr;
            const char* tail = nullptr;
            int rc = sqlite3_prepare_v2(db, p, -1, &st, &tail);
            if (rc == SQLITE_OK && st) {
                while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
                }
                if (rc == SQLITE_DONE) rc = SQLITE_OK;
            }
            if (rc != SQLITE_OK) warning = "\nWARNING SQLite error:" + std::string(sqlite3_errmsg(db));
            sqlite3_finalize(st);
            if (rc != SQLITE_OK || !st) break;
            p = tail;
        }
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        Json row = Json::object();
        for (int i = 0; i < 3; ++i) {
            const char* v = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            row[sqlite3_column_name(st, i)] = v ? Json(v) : Json(nullptr);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        write_db({{"a/t.sql", text}});
        EXPECT_EQ(outcome("a/t.sql", query), Json::array({row}).dump() + warning);
    }
}

// Text pieces end at fixed sizes: characters, "\r\n" and statements cut by a piece's end load
// as when the script is read whole.
TEST_F(Script, PieceEndsInsideCharactersLinesAndStatements) {
    const size_t piece = 256 << 10;
    // A "\r\n" across the first piece's end, a three-byte line break across the second's, a
    // statement across the third's.
    std::string s = "CREATE TABLE t (a);\nINSERT INTO t VALUES ('cr');";
    s.append(piece - 1 - s.size(), ' ');
    s += "\r\nINSERT INTO t VALUES ('ls');";
    s.append(2 * piece - 1 - s.size(), ' ');
    s += "\xe2\x80\xa8INSERT INTO t VALUES ('after');\n";
    s.append(3 * piece - 10 - s.size(), ' ');
    s += "INSERT INTO t VALUES ('across');";
    write_db({{"a/t.sql", s}});
    EXPECT_EQ(outcome("a/t.sql", "SELECT count(*) AS n, group_concat(a, ',') AS a FROM t"),
              "[{\"n\":4,\"a\":\"cr,ls,after,across\"}]");
    // Characters of two, three and four bytes cut at every piece's end.
    std::string many = "CREATE TABLE t (a);\nBEGIN;\n";
    long long length = 0;
    for (int i = 0; i < 120000; ++i) {
        std::string n = std::to_string(i);
        many += "INSERT INTO t VALUES ('\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + n + "');\n";
        length += 3 + static_cast<long long>(n.size());
    }
    many += "COMMIT;";
    write_db({{"b/t.sql", many}});
    EXPECT_EQ(outcome("b/t.sql", "SELECT count(*) AS n, sum(length(a)) AS len FROM t"),
              "[{\"n\":120000,\"len\":" + std::to_string(length) + "}]");
}

// The stored block and its text fail the query as when the script is read whole before it runs:
// damage, invalid UTF-8 or a NUL far into the script win over what its statements did, and no
// warning of a statement that failed before them is logged.
TEST_F(Script, FailuresFurtherOnWinAsWhenReadWhole) {
    struct Case {
        const char* name;
        std::string last_lines;
        size_t damage_from_end = 0;  // bytes of the block to spoil, from its end
    };
    const std::vector<Case> cases = {
        {"damaged check value", "INSERT INTO t VALUES (-1, 'end');", 2},
        {"damaged deflate data", "INSERT INTO t VALUES (-1, 'end');", 40},
        {"invalid UTF-8 at the end", "INSERT INTO t VALUES (-1, '\xff');"},
        {"cut UTF-8 at the end", "INSERT INTO t VALUES (-1, 'x');\xe2\x82"},
        {"encoded surrogate", "INSERT INTO t VALUES (-1, '\xed\xa0\x80');"},
        {"NUL in a kept line", "INSERT INTO t VALUES (-1, 'a\0b');"s},
        {"NUL after invalid UTF-8", "SELECT '\xff';\nSELECT '\0';"s},
        {"invalid UTF-8 and a damaged block", "SELECT '\xff';", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_db({{"a/t.sql", big_script(c.last_lines)}});
        if (c.damage_from_end) damage("a/t.sql", c.damage_from_end, 1);
        const std::string want = whole_failure("a/t.sql");
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(outcome("a/t.sql", "SELECT count(*) AS n FROM t"), want);
    }
    // A NUL in a dropped line does not count; the failed statement is a warning as before.
    write_db({{"a/t.sql", big_script("CREATE INDEX i ON t (a) -- \0"s)}});
    EXPECT_EQ(outcome("a/t.sql", "SELECT count(*) AS n FROM t"),
              "[{\"n\":0}]\nWARNING SQLite error:near \"broken\": syntax error");
}

// A statement that never ends is cut at the statement length bound, as when read whole.
TEST_F(Script, StatementWithoutEndFailsAtTheLengthBound) {
    ::setenv("TARNIXER_OVCHECK_SQL_LENGTH", "100000", 1);
    std::string s = "CREATE TABLE t (a);\nINSERT INTO t VALUES (1);\n  CREATE TRIGGER late AFTER INSERT ON t BEGIN\n"
                    "  INSERT INTO t VALUES (2);\n";
    std::string endless = "CREATE TABLE u (a);\n  CREATE TRIGGER x AFTER INSERT ON u BEGIN\n";
    for (int i = 0; i < 100000; ++i) endless += "  SELECT 1;\n";
    write_db({{"a/t.sql", s},
              {"b/u.sql", endless},
              {"c/v.sql", "CREATE TABLE v (a);\nINSERT INTO v VALUES ('" + std::string(3 << 20, 'y')}});
    const std::string prefix = "SQLException: database operate error:data file ";
    std::string got = outcome("b/u.sql", "SELECT 1");
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
    EXPECT_NE(got.find("script 'b/u.sql': string or blob too big (length limit of 100000 bytes"), std::string::npos)
        << got;
    got = outcome("c/v.sql", "SELECT 1");
    EXPECT_NE(got.find("script 'c/v.sql': string or blob too big (length limit of 100000 bytes"), std::string::npos)
        << got;
    // An unfinished trigger at the end is run as it stands: a warning, the earlier rows stay.
    EXPECT_EQ(outcome("a/t.sql", "SELECT count(*) AS n FROM t"), "[{\"n\":1}]\nWARNING SQLite error:incomplete input");
    ::unsetenv("TARNIXER_OVCHECK_SQL_LENGTH");
}

// A script is never held whole: 48 MB of lines that are dropped (and a few kept) load in a
// fraction of their size, where reading the script whole held it four times over.
TEST_F(Script, ScriptIsNotHeldWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps freed memory in quarantine: the peak says nothing here";
#endif
    std::string s = "CREATE TABLE t (a);\n";
    const std::string dropped = "CREATE INDEX i ON t (a) -- " + std::string(70, 'x') + "\n";
    while (s.size() < (48u << 20)) {
        s += dropped;
        if (s.size() % 997 < dropped.size()) s += "INSERT INTO t VALUES (1);\n";
    }
    write_db({{"a/t.sql", s}});
    s.clear();
    s.shrink_to_fit();
    // What the child takes beyond what it starts with: its own pages, not the parent's.
    const auto child = testsupport::run_in_child_measuring_growth([] {
        try {
            return SQLite::execute({"a/t.sql"}, "SELECT count(*) AS n FROM t")[0]["n"].get<long>() > 1000 ? 0 : 1;
        } catch (...) {
            return 2;
        }
    });
    EXPECT_EQ(child.run.code, 0) << "the rows were not all loaded";
    EXPECT_LT(child.grown_kib(), 24 * 1024) << "kB taken beyond the start";
}

// Time and memory follow the script's size above their floors; a given setting replaces them.
TEST(SqlBoundsRule, FloorsRatesAndSettings) {
    ovcheck::SqlBounds b{std::nullopt, std::nullopt, 1 << 20};
    const std::uint64_t mib = 1 << 20;
    EXPECT_EQ(b.seconds_for(0), 60u);
    EXPECT_EQ(b.mib_for(0), 400u);
    EXPECT_EQ(b.seconds_for(100 * mib), 60u);
    EXPECT_EQ(b.mib_for(100 * mib), 400u);
    EXPECT_EQ(b.seconds_for(843 * mib), 421u);
    EXPECT_EQ(b.mib_for(843 * mib), 3372u);
    EXPECT_EQ(b.mib_for(843 * mib + 1), 3376u);
    b.seconds = 5;
    b.mib = 16;
    EXPECT_EQ(b.seconds_for(843 * mib), 5u);
    EXPECT_EQ(b.mib_for(843 * mib), 16u);
    ::setenv("TARNIXER_OVCHECK_SQL_SECONDS", "7", 1);
    ::setenv("TARNIXER_OVCHECK_SQL_MIB", "0", 1);
    auto s = ovcheck::SqlBounds::from_settings();
    EXPECT_EQ(s.seconds, std::optional<unsigned long long>(7));
    EXPECT_EQ(s.mib, std::nullopt);
    ::unsetenv("TARNIXER_OVCHECK_SQL_SECONDS");
    ::unsetenv("TARNIXER_OVCHECK_SQL_MIB");
}
