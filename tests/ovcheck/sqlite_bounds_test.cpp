// The engine's own SQL functions and its replacements of built-ins: the same answers as before
// (and as SQLite's own built-ins), and bounded on hostile input.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dbtest.hpp"
#include "ovcheck/app_check/db_manage/sqlite.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "support/childrun.hpp"
#include "tool/base/pyjson.hpp"

using ovcheck::SQLite;
using tool::Json;

namespace {

// The type and the bytes of one value, or the failure's code and text.
struct Answer {
    int type = 0;
    std::string bytes;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << "type " << a.type << " '" << a.bytes.substr(0, 80) << "' (" << a.bytes.size() << " bytes)";
}

Answer eval(sqlite3* db, const std::string& expr) {
    sqlite3_stmt* st = nullptr;
    Answer a;
    int rc = sqlite3_prepare_v2(db, ("SELECT " + expr).c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        a.type = sqlite3_column_type(st, 0);
        const void* p = sqlite3_column_blob(st, 0);
        a.bytes.assign(static_cast<const char*>(p ? p : ""), sqlite3_column_bytes(st, 0));
    } else {
        a.type = -(rc & 0xff);
        a.bytes = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return a;
}

class Builtins : public dbtest::DbEnv {};

// The engine at a length bound beside a plain connection with SQLite's own built-ins at the same
// bound, to compare their answers.
struct BesideThePlainBuiltIns {
    std::optional<SQLite> engine;
    sqlite3* plain = nullptr;
    explicit BesideThePlainBuiltIns(int length) {
        ::setenv("TARNIXER_OVCHECK_SQL_LENGTH", std::to_string(length).c_str(), 1);
        engine.emplace();
        if (sqlite3_open(":memory:", &plain) == SQLITE_OK) sqlite3_limit(plain, SQLITE_LIMIT_LENGTH, length);
    }
    ~BesideThePlainBuiltIns() {
        sqlite3_close(plain);
        ::unsetenv("TARNIXER_OVCHECK_SQL_LENGTH");
    }
    sqlite3* conn() const { return engine->conn; }
};

}  // namespace

// Each replacement answers as SQLite's own built-in on a plain connection: value, type and
// failure alike.
TEST_F(Builtins, ReplacementsAnswerAsTheBuiltIns) {
    const std::vector<std::string> exprs = {
        // printf and format
        "printf('%d|%5d|%-5d|%05d|%+d|% d|%,d', 7, 7, 7, 7, 7, 7, 1234567)",
        "printf('%.3f|%10.2e|%g|%!.20f|%#x|%o|%X|%lld|%llx', 3.14159, 12345.678, 0.0001, 0.1, 255, 8, 255, 1 << 40, -1)",
        "printf('%s|%.2s|%10s|%-10s|%q|%Q|%Q|%w|%z', 'abc', 'abc', 'r', 'l', 'it''s', 'it''s', NULL, 'a\"b', 'zz')",
        "printf('%c|%.*c|%*c|%-*c|%.0c', 'xyz', 5, 'y', -4, 'z', 3, 'w', 'v')",
        "printf('%*.*f|%.*d|%*d', 10, 3, 2.5, 4, 12, -6, 5)",
        "printf('%5%|%n|%T|rest', 1)",
        "printf('%s %s %s', 1)",
        "printf('%d %i %u', '12abc', 3.9, -1)",
        "printf('%.*s', 2147483648 + 3, 'abcdef')",
        "printf('%*d', -2147483648, 9)",
        "printf('%r %r %r %p', 1, 2, 23, 255)",
        // clang-format off
        "printf('%', 1)", "printf('abc%')", "printf('%5.')", "printf('%y %d', 1)", "printf()", "printf(NULL, 1)",
        "printf(12)", "printf(X'41', 1)", "format('%s=%d', 'a', 1)", "format('%.1000000c', 'x')",
        "printf('%.*c', 100001, 'x')", "printf('%100001d', 1)", "printf('%.100001f', 1.5)",
        "length(printf('%.*c', 100000, 'x'))", "printf('%.*d', 1000000, 5) IS NULL",
        // clang-format on
        // instr
        // clang-format off
        "instr('hello world', 'o')", "instr('hello', '')", "instr('', 'a')", "instr(NULL, 'a')", "instr('a', NULL)",
        "instr('h\xc3\xa9llo', 'l')", "instr('\xc3\xa9\xc3\xa9x', 'x')", "instr(X'00410042', X'42')", "instr(X'414243', 'C')",
        "instr(12345, 34)", "instr(1.5, '.')", "instr('a\xc3\xa9', X'a9')", "instr(X'a9a9', X'a9')",
        "instr(CAST(X'80a9' AS TEXT), CAST(X'a9' AS TEXT))", "instr(CAST(X'a9' AS TEXT), CAST(X'a9' AS TEXT))",
        "instr(CAST(X'41a9a9' AS TEXT), CAST(X'a9' AS TEXT))", "instr(CAST(X'c3a9c3a9' AS TEXT), CAST(X'c3' AS TEXT))",
        "instr('abc', 'abcd')", "instr('aaab', 'ab')",
        // clang-format on
        // replace
        // clang-format off
        "replace('aaaa', 'aa', 'b')", "replace('abcabc', 'b', 'xyz')", "replace('abc', '', 'x')", "replace(12, '', 'x')",
        "typeof(replace(12, '', 'x'))", "replace(NULL, 'a', 'b')", "replace('a', NULL, 'b')", "replace('a', 'a', NULL)",
        "replace(1212, 2, 3)", "replace(X'410041', X'00', 'z')", "replace('abc', 'abcd', 'x')", "replace('ab', 'ab', '')",
        "replace(printf('%.*c', 99999, 'a'), 'a', 'bb')", "replace(printf('%.*c', 50000, 'a'), 'a', 'bb')",
        "replace(printf('%.*c', 99999, 'a'), 'b', 'cc')", "replace(printf('%.*c', 100000, 'a'), 'b', 'c')",
        // clang-format on
        // trim with a set
        // clang-format off
        "trim('xxhixx', 'x')", "ltrim('xxhixx', 'x')", "rtrim('xxhixx', 'x')", "trim('  a  ')", "trim('abcba', 'ba')",
        "trim('abc', '')", "trim(NULL, 'a')", "trim('a', NULL)", "trim(123321, 31)", "trim(X'41424141', 'A')",
        "trim('\xc3\xa9\xc3\xa9" "a\xc3\xa9', '\xc3\xa9')", "trim('\xc3\xa9' || 'a', '\xc3')", "rtrim('a\xc3\xa9', '\xa9')",
        "rtrim('a\xc3\xa9', '\xc3\xa9\xa9')", "ltrim('\xc3\xa9\xc3\xa9" "b', '\xa9\xc3')",
        "ltrim(CAST(X'c3a9a9a9' AS TEXT), CAST(X'c3a9' AS TEXT))", "rtrim(CAST(X'41c3a9a9' AS TEXT), CAST(X'a9c3a9a9' AS TEXT))",
        "ltrim(CAST(X'c3a9a9a9' AS TEXT), CAST(X'a9c3a9a9c3' AS TEXT))", "trim('ab', 'ab' || X'00' || 'x')",
        // clang-format on
        "trim(CAST(X'c3a9c3a9' AS TEXT), CAST(X'c3a9a9' AS TEXT) || CAST(X'c3a9' AS TEXT))",
        // LIKE and GLOB
        // clang-format off
        "'abc' LIKE 'A%'", "'abc' NOT LIKE 'a_'", "'a_c' LIKE 'a\\_c' ESCAPE '\\'", "'abc' LIKE 'a' ESCAPE 'xy'",
        "NULL LIKE 'a'", "'a' LIKE NULL", "like('a%', 'abc')", "like('a!%', 'a%', '!')", "X'616263' LIKE 'abc'",
        "'abc' LIKE X'616263'", "123 LIKE '1%'", "1.5 GLOB '1.*'", "'Ã' LIKE 'Ã©'", "'Ã©tÃ©' LIKE '_t_'",
        "'abc' GLOB 'a*'", "'abc' GLOB 'A*'", "'abc' GLOB '[a-b]?c'", "'abc' GLOB '[^a]*'", "glob('*', NULL)",
        "X'616263' GLOB 'abc'", "'abc' GLOB '*' || printf('%.*c', 200, 'a')", "'ab' LIKE '%' || printf('%.*c', 200, 'a')",
        // clang-format on
        // json_patch: the merges of RFC 7396, then SQLite's own ways
        "json_patch('{\"a\":\"b\"}', '{\"a\":\"c\"}')",
        "json_patch('{\"a\":\"b\"}', '{\"b\":\"c\"}')",
        "json_patch('{\"a\":\"b\"}', '{\"a\":null}')",
        "json_patch('{\"a\":\"b\",\"b\":\"c\"}', '{\"a\":null}')",
        "json_patch('{\"a\":[\"b\"]}', '{\"a\":\"c\"}')",
        "json_patch('{\"a\":\"c\"}', '{\"a\":[\"b\"]}')",
        "json_patch('{\"a\":{\"b\":\"c\"}}', '{\"a\":{\"b\":\"d\",\"c\":null}}')",
        // clang-format off
        "json_patch('{\"a\":[{\"b\":\"c\"}]}', '{\"a\":[1]}')", "json_patch('[\"a\",\"b\"]', '[\"c\",\"d\"]')",
        "json_patch('{\"a\":\"b\"}', '[\"c\"]')", "json_patch('{\"a\":\"foo\"}', 'null')",
        "json_patch('{\"a\":\"foo\"}', '\"bar\"')", "json_patch('{\"e\":null}', '{\"a\":1}')",
        "json_patch('[1,2]', '{\"a\":\"b\",\"c\":null}')", "json_patch('{}', '{\"a\":{\"bb\":{\"ccc\":null}}}')",
        "json_patch('{\"a\":1,\"a\":2}', '{\"a\":3,\"b\":4,\"b\":5}')", "json_patch('{\"\\u0061\":1}', '{\"a\":2}')",
        "json_patch(' \t{\"a\" : 1 }\n', ' {\"b\":[1, {\"c\":null}]} ')", "json_patch('{\"a\":1}', '{\"a\":null,\"a\":2}')",
        "json_patch('{', '{}')", "json_patch('{}', '{\"a\"}')", "json_patch('{}', 'x')", "json_patch(NULL, '{}')",
        "json_patch('{}', NULL)", "json_patch(5, '{\"a\":1}')", "json_patch('{\"a\":1}', 5)", "json_patch(X'7b7d', X'7b2261223a317d')",
        "json_patch(1.5, 2.5)", "typeof(json_patch('{}', '{}'))", "json_array(json_patch('{\"a\":1}', '{\"b\":2}'))",
        "json_type(json_patch('{\"a\":1}', '{\"b\":[2]}'), '$.b')", "json_patch('{}', json_object('a', json('[1]')))",
        // clang-format on
        // A target or a patch that is no object merges in linear time, at any size.
        "length(json_patch('[' || replace(printf('%.*c', 15000, 'x'), 'x', '0,') || '0]', '{' || "
        "replace(printf('%.*c', 15000, 'x'), 'x', '\"a\":0,') || '\"a\":0}'))",
        "length(json_patch('{' || replace(printf('%.*c', 15000, 'x'), 'x', '\"a\":0,') || '\"a\":0}', "
        "'[' || replace(printf('%.*c', 15000, 'x'), 'x', '0,') || '0]'))",
    };
    write_db({});
    BesideThePlainBuiltIns both(100000);
    ASSERT_NE(both.plain, nullptr);
    for (const auto& e : exprs) {
        SCOPED_TRACE(e);
        Answer want = eval(both.plain, e);
        Answer got = eval(both.conn(), e);
        // A width or precision past the length bound is refused before it is formatted.
        if (want.type >= 0 && got.type == -SQLITE_TOOBIG &&
            (e.find("printf") != std::string::npos || e.find("format") != std::string::npos))
            continue;
        EXPECT_EQ(got, want);
    }
    // A view over the replacements loads under the untrusted schema, as it would over the built-ins.
    sqlite3_exec(both.conn(),
                 "CREATE VIEW v AS SELECT printf('%d', 1) || instr('ab', 'b') || replace('a', 'a', 'b') || "
                 "trim('xax', 'x') || format('%s', 'f') AS a",
                 nullptr, nullptr, nullptr);
    EXPECT_EQ(eval(both.conn(), "a FROM v"), (Answer{SQLITE_TEXT, "12baf"}));
    // This SQLite's json_patch is not innocuous: a view over it is refused, as over the built-in.
    sqlite3_exec(both.conn(), "CREATE VIEW w AS SELECT json_patch('{}', '{}') AS j", nullptr, nullptr, nullptr);
    EXPECT_EQ(eval(both.conn(), "j FROM w"), (Answer{-SQLITE_ERROR, "unsafe use of json_patch()"}));
}

// At a small length bound: characters of hundreds of bytes in trim, sets the built-in refuses
// for their size, and precisions that only cut a text. Each answers exactly as the built-in.
TEST_F(Builtins, ReplacementsAnswerAsTheBuiltInsAtASmallBound) {
    // A character of n bytes: a lead byte and n - 1 continuation bytes.
    auto chr = [](size_t n) {
        std::string hex = "c3";
        for (size_t i = 1; i < n; ++i) hex += "80";
        return "CAST(X'" + hex + "' AS TEXT)";
    };
    auto text = [](const std::string& hex) { return "CAST(X'" + hex + "' AS TEXT)"; };
    std::string run300;
    for (int i = 0; i < 299; ++i) run300 += "80";
    const std::vector<std::string> exprs = {
        "hex(ltrim(" + text("c341") + ", " + chr(256) + "))",
        "hex(ltrim(" + text("c3") + ", " + chr(257) + "))",
        "hex(rtrim(" + text("41c3") + ", " + chr(257) + "))",
        "hex(ltrim(" + text("c3" + run300 + "41") + ", " + text("c380") + "))",
        "hex(ltrim(" + text("c3" + run300 + "41") + ", " + chr(300) + "))",
        "hex(ltrim(" + text("c3" + run300 + "41") + ", 'x' || " + chr(300) + " || " + chr(2) + "))",
        "hex(ltrim(" + text("c3" + run300 + "c3" + run300 + "41") + ", " + chr(2) + " || " + chr(300) + "))",
        "hex(rtrim(" + text("41c3" + run300) + ", " + chr(300) + "))",
        "hex(rtrim(" + text("41c3" + run300) + ", " + chr(256) + "))",
        "hex(rtrim(" + text("41c3" + run300) + ", " + text("80") + "))",
        "hex(trim(" + text("c3" + run300 + "41c3" + run300) + ", " + chr(300) + "))",
        "hex(trim(" + text("c3" + run300) + ", " + text("c380c380") + "))",
        // The set's table takes 12 bytes a character: 341 fit in 4,096, 342 do not.
        "ltrim('aab', printf('%.*c', 341, 'a'))",
        "ltrim('aab', printf('%.*c', 342, 'a'))",
        "rtrim('baa', printf('%.*c', 342, 'a'))",
        "trim('xyz', hex(zeroblob(400)))",
        "ltrim('xyz', '')",
        // Precisions that cut.
        "printf('%.5000s', 'abc')",
        "printf('%.*q', 5000, 'it''s')",
        "printf('%.5000%')",
        "printf('%.5000Q|%.5000w', 'x', 'a\"b')",
        "printf('%!.5000s|%.5000z', 'abc', 'zz')",
        "printf('%.*s|%d', 2147483647, 'abc', 7)",
        "format('%.4097s', 'abc')",
    };
    write_db({});
    BesideThePlainBuiltIns both(4096);
    ASSERT_NE(both.plain, nullptr);
    for (const auto& e : exprs) {
        SCOPED_TRACE(e.substr(0, 120));
        EXPECT_EQ(eval(both.conn(), e), eval(both.plain, e));
    }
    // Precisions that make output, and widths, past the bound are refused before they are made:
    // of one conversion or added up over the call, even where the text made would be short.
    // json_patch past the size at which one call takes long: a patch of 2.9 KB into 1 KB (7 bytes
    // under).
    const std::string patch = "'{' || replace(printf('%.*c', 320, 'x'), 'x', '\"b\":null,') || '\"b\":null}'";
    const std::vector<std::string> refused = {
        "printf('%.5000c', 'x')",
        "printf('%.5000d', 1)",
        "printf('%.*f', 5000, 1.5)",
        "printf('%5000s', 'a')",
        "printf('%.2000c%2000s%.97c', 'x', 'y', 'z')",
        "printf('%.3000g%.3000g', 1.0, 1.0)",
        "format('%.*d%.*d', 2048, 1, 2049, 1)",
        "json_patch(json_object('a', hex(zeroblob(500))), " + patch + ")",
    };
    for (const auto& e : refused) {
        SCOPED_TRACE(e);
        EXPECT_EQ(eval(both.conn(), e).type, -SQLITE_TOOBIG);
    }
    // Just under, or no object: the built-in's answer.
    const std::vector<std::string> answered = {
        "length(printf('%.2000c%2000s%.95c', 'x', 'y', 'z'))",
        "printf('%.2000g%.2000g', 1.0, 1.0)",
        "length(format('%.*d%.*d', 2048, 1, 2047, 1))",
        "json_patch(json_object('a', 1), " + patch + ")",
        // JSON has fewer blanks than C: past a form feed no object starts, and the call fails at once.
        "json_patch(json_object('a', hex(zeroblob(500))), char(12) || " + patch + ")",
    };
    for (const auto& e : answered) {
        SCOPED_TRACE(e);
        Answer want = eval(both.plain, e);
        EXPECT_NE(want.type, -SQLITE_TOOBIG);
        EXPECT_EQ(eval(both.conn(), e), want);
    }
}

// The name list read straight or through json_loads answers as the list functions of the class
// do, failures included.
TEST_F(Builtins, NameListsAnswerAsBefore) {
    write_db({});
    const std::vector<std::pair<Json, std::string>> cases = {
        {"libfoo.so.1", "[\"libfoo\", \"x\"]"},
        {"libfoo.so.1", " [ \"x\" ,\"so.1\" ] "},
        {"a\"b", "[\"\\\"\"]"},
        {"a\xc3\xa9", "[\"\\u00e9\"]"},
        {"a\xc3\xa9", "[\"\xc3\xa9\"]"},
        {"abc", "{\"k\": \"b\"}"},
        {"abc", "\"c\""},
        {"abc", "null"},
        {"abc", "[\"a\", 1]"},
        {"abc", "[1, \"a\"]"},
        {"abc", "[\"z\", [\"a\"]]"},
        {nullptr, "[\"a\"]"},
        {12, "[\"1\"]"},
        {12, "[]"},
        {"abc", "[\"a\",]"},
        {"abc", "[\"a\" \"b\"]"},
        {"abc", "[\"a\"] x"},
        {"abc", "\xef\xbb\xbf[\"a\"]"},
        {"abc", "[\"a\xff\"]"},
        {"abc", "[\"a\tb\"]"},
        {"abc", "7"},
    };
    auto expected = [](const char* message, auto&& call) -> std::string {
        try {
            Json v = call();
            return v.dump();
        } catch (const std::exception& e) {
            return std::string(message) + e.what();
        }
    };
    for (const auto& [item, list] : cases) {
        SCOPED_TRACE(list);
        Json parsed;
        std::string parse_error;
        try {
            parsed = tool::json_loads(list);
        } catch (const std::exception& e) {
            parse_error = e.what();
        }
        for (const char* fn : {"INCLUDE", "GET_SO_NAME"}) {
            SCOPED_TRACE(fn);
            const bool inc = std::string(fn) == "INCLUDE";
            const std::string message = inc ? "ERROR function include execute error:"
                                            : "ERROR function get_so_name execute error:";
            std::string want = !parse_error.empty() ? message + parse_error : expected(message.c_str(), [&] {
                return inc ? Json(ovcheck::SQLiteFunction::include(item, parsed))
                           : ovcheck::SQLiteFunction::get_so_name(item, parsed);
            });
            std::string got;
            auto log = dbtest::logged([&] {
                try {
                    got = SQLite::execute({}, std::string("SELECT ") + fn + "(?, ?) AS r",
                                          Json::array({item, list}))[0]["r"]
                              .dump();
                } catch (const ovcheck::SQLException&) {
                }
            });
            if (got.empty()) {
                ASSERT_EQ(log.size(), 2u);
                got = log[0];
            }
            EXPECT_EQ(got, want);
        }
    }
}

namespace {

class BoundedFunctions : public dbtest::DbEnv {
protected:
    void TearDown() override {
        for (const char* name :
             {"TARNIXER_OVCHECK_SQL_SECONDS", "TARNIXER_OVCHECK_SQL_MIB", "TARNIXER_OVCHECK_SQL_LENGTH"})
            ::unsetenv(name);
        DbEnv::TearDown();
    }
    // The query's failure text, or "" when it answered.
    std::string fails(const std::string& script, const std::string& sql, std::vector<Json>* rows = nullptr) {
        write_db({{"h/evil.sql", script}});
        std::string text;
        auto log = dbtest::logged([&] {
            try {
                auto r = SQLite::execute({"h/evil.sql"}, sql);
                if (rows) *rows = r;
            } catch (const ovcheck::SQLException& e) {
                text = e.what();
            }
        });
        EXPECT_EQ(dbtest::count_prefix(log, "ERROR function"), 0u) << "a bound is no function failure";
        return text;
    }
};

const char* const kTime = " (time limit of 2 s, TARNIXER_OVCHECK_SQL_SECONDS)";
const char* const kSize = " (size limit of 16 MiB, TARNIXER_OVCHECK_SQL_MIB)";
const char* const kLength = " (length limit of 1000000 bytes, TARNIXER_OVCHECK_SQL_LENGTH)";

// A JSON list of n copies of `name`, built by the script itself.
std::string list_of(int n, const std::string& name) {
    return "'[\"" + name + "' || replace(printf('%.*c', " + std::to_string(n - 1) + ", 'x'), 'x', '\", \"" + name +
           "') || '\"]'";
}

}  // namespace

TEST_F(BoundedFunctions, HostileCallsEndAtTheirBound) {
    ::setenv("TARNIXER_OVCHECK_SQL_SECONDS", "2", 1);
    ::setenv("TARNIXER_OVCHECK_SQL_MIB", "16", 1);
    ::setenv("TARNIXER_OVCHECK_SQL_LENGTH", "1000000", 1);
    struct Case {
        const char* name;
        std::string script;
        const char* bound;
    };
    std::string many_lists = "SELECT 1";
    for (int i = 0; i < 12; ++i)
        many_lists += ", INCLUDE('a', " + list_of(80000, "abcdef" + std::to_string(i % 10)) + ")";
    std::string many_entries = "SELECT 1";
    for (int i = 0; i < 12; ++i)
        many_entries += ", CHECK_PROV_REQ('a', '1', '[' || replace(printf('%.*c', 30000, 'x'), 'x', '[\"b" +
                        std::to_string(i % 10) + "\", \"\", \"\", false], ') || '[\"b\", \"\", \"\", false]]')";
    const std::vector<Case> cases = {
        {"a short name searched in a long item, many times",
         "SELECT INCLUDE(printf('%.*c', 999000, 'a'), " + list_of(100001, "ab") + ");", kTime},
        {"the same through GET_SO_NAME",
         "SELECT GET_SO_NAME(printf('%.*c', 999000, 'a'), " + list_of(100001, "ab") + ");", kTime},
        {"printf repeating a character past the length bound", "SELECT printf('%.*c', 2147483647, 'x');", kLength},
        {"format with a width past the length bound", "SELECT format('%2147483647d', 1);", kLength},
        {"printf repeating characters in 10,000 conversions, each under the length bound",
         "SELECT printf(replace(printf('%.*c', 9999, 'x'), 'x', '%.999999c'), 'a');", kLength},
        {"json_patch of two objects of 40,000 keys, none shared",
         "SELECT json_patch('{' || replace(printf('%.*c', 39999, 'x'), 'x', '\"a\":0,') || '\"a\":0}', '{' || "
         "replace(printf('%.*c', 39999, 'x'), 'x', '\"b\":0,') || '\"b\":0}');",
         kLength},
        {"name lists held by many call sites", many_lists + ";", kSize},
        {"search lists held by many call sites", many_entries + ";", kSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bound that ends a call tells whether it ran on to the clock: the length bound is
        // met before any work, the time bound only after it.
        std::string text = fails(c.script, "SELECT 1");
        EXPECT_TRUE(text.ends_with(c.bound)) << text;
        EXPECT_NE(text.find("script 'h/evil.sql'"), std::string::npos) << text;
    }
}

// Inputs at the length bound that the built-ins took minutes over: each call answers within the
// time bound, with the built-in's result.
TEST_F(BoundedFunctions, LongInputsAnswerWithinTheTimeBound) {
#if defined(__SANITIZE_ADDRESS__)
    // ASan's realloc copies at every call, and SQLite's own printf grows a long text a little at
    // a time past half the length bound: the inputs alone take minutes there.
    GTEST_SKIP() << "long texts are built in quadratic time under ASan";
#endif
    ::setenv("TARNIXER_OVCHECK_SQL_SECONDS", "2", 1);
    ::setenv("TARNIXER_OVCHECK_SQL_LENGTH", "1000000", 1);
    const std::string a = "printf('%.*c', 999999, 'a')";
    const std::string half = "printf('%.*c', 400000, 'a')";
    std::vector<Json> rows;
    std::string text = fails("SELECT 1;",
                             "SELECT instr(" + a + ", " + half + " || 'b') AS i, length(replace(" + a + ", " + half +
                                 " || 'b', 'x')) AS r, length(replace(" + a + ", " + half +
                                 ", 'x')) AS r2, length(trim(" + a +
                                 ", printf('%.*c', 80000, 'b') || 'a')) AS t, length(rtrim(" + a +
                                 ", printf('%.*c', 80000, 'b') || 'a')) AS rt",
                             &rows);
    ASSERT_EQ(text, "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Json{{"i", 0}, {"r", 999999}, {"r2", 199999 + 2}, {"t", 0}, {"rt", 0}}));
    // LIKE and GLOB keep their own code under a short pattern bound.
    text = fails("SELECT 1;", "SELECT " + a + " LIKE '%' || printf('%.*c', 2000, 'a') || 'b'");
    EXPECT_NE(text.find("LIKE or GLOB pattern too complex"), std::string::npos) << text;
    text = fails("SELECT 1;", "SELECT 'abc' LIKE '%b%' AS l, 'abc' GLOB '*c' AS g", &rows);
    ASSERT_EQ(text, "");
    EXPECT_EQ(rows[0], (Json{{"l", 1}, {"g", 1}}));
}

// A list that changes from row to row is parsed per call and given back after it: many rows stay
// under a small memory bound.
TEST_F(BoundedFunctions, ListsOfEachRowAreGivenBack) {
    ::setenv("TARNIXER_OVCHECK_SQL_MIB", "16", 1);
    std::vector<Json> rows;
    const std::string names = "replace(printf('%.*c', 20000, 'x'), 'x', '\"zz\", ')";
    const std::string entries = "replace(printf('%.*c', 5000, 'x'), 'x', '[\"zz\", \"\", \"\", false], ')";
    std::string text = fails("SELECT 1;",
                             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 200), "
                             "t(l, p) AS (SELECT '[\"' || x || '\", ' || " +
                                 names + " || '\"q\"]', '[' || " + entries +
                                 " || '[\"q\", \"\", \"\", false]]' || substr(x, 1, 0) FROM c) "
                                 "SELECT sum(INCLUDE('17', l)) AS i, count(GET_SO_NAME('q', l)) AS g, "
                                 "sum(CHECK_PROV_REQ('q', '', p)) AS p FROM t",
                             &rows);
    ASSERT_EQ(text, "");
    EXPECT_EQ(rows[0], (Json{{"i", 3}, {"g", 200}, {"p", 200}}));
}

// One statement of a few KB calling LIKE, GLOB or json_patch a hundred times over long values,
// each call a good share of a second: the query ends at its time bound, not after all the calls.
TEST_F(BoundedFunctions, PatternCallsEndNearTheDeadline) {
    ::setenv("TARNIXER_OVCHECK_SQL_SECONDS", "2", 1);
    const std::string many_a = "replace(hex(zeroblob(500000)), '0', 'a')";
    // Objects of 5,000 keys, none shared, within the size bound of one call.
    auto object = [](char key) {
        return "'{' || replace(printf('%.*c', 4999, 'x'), 'x', '\"" + std::string(1, key) + "\":0,') || '\"z\":0}'";
    };
    const std::vector<std::array<std::string, 3>> cases = {
        {"GLOB", many_a + ", '*" + std::string(124, 'a') + "b'", "(x GLOB p)"},
        {"LIKE", many_a + ", '%" + std::string(124, 'a') + "b'", "(x LIKE p)"},
        {"json_patch", object('a') + ", " + object('b'), "length(json_patch(x, p))"},
    };
    for (const auto& [name, values, call] : cases) {
        SCOPED_TRACE(name);
        std::string sql = "SELECT 0";
        for (int i = 0; i < 100; ++i) sql += " + " + call;
        ASSERT_LT(sql.size(), 4096u);
        const auto start = std::chrono::steady_clock::now();
        std::string text = fails("CREATE TABLE h (x, p);\nINSERT INTO h VALUES (" + values + ");\n" + sql + " FROM h;",
                                 "SELECT 1");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(text.ends_with(kTime)) << text;
        // A call in flight when the time is up still ends: a wide margin for it and for a loaded
        // machine; before, the calls ran on for tens of seconds past the bound.
        EXPECT_LT(seconds, 2 + 10) << "seconds past the start";
    }
}

// The memory bound holds for what the process spends on SQLite's blocks, not only for what
// SQLite asked for: many small blocks (a chain of views each read twice, compiled into one
// statement) and a long sort stay within the bound in resident memory.
TEST_F(BoundedFunctions, ResidentMemoryStaysWithinTheBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps freed memory in quarantine: the peak says nothing here";
#endif
    const long bound_mib = 64;
    ::setenv("TARNIXER_OVCHECK_SQL_MIB", std::to_string(bound_mib).c_str(), 1);
    std::string chain = "WITH a0(x) AS NOT MATERIALIZED (SELECT 1)";
    for (int k = 1; k <= 29; ++k)
        chain += ", a" + std::to_string(k) + "(x) AS NOT MATERIALIZED (SELECT x FROM a" + std::to_string(k - 1) +
                 " UNION ALL SELECT x FROM a" + std::to_string(k - 1) + ")";
    chain += " SELECT count(*) FROM a29";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"views read twice", chain},
        {"a sort of 6 M integers", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 6000000) "
                                   "SELECT x FROM c ORDER BY x DESC LIMIT 1 OFFSET 5999999"},
    };
    write_db({});
    for (const auto& [name, sql] : cases) {
        SCOPED_TRACE(name);
        // 0 answered, 1 stopped at the size bound, 2 another SQL failure, 3 anything else.
        const auto child = testsupport::run_in_child_measuring_growth([&] {
            try {
                SQLite::execute({}, sql);
                return 0;
            } catch (const ovcheck::SQLException& e) {
                return std::string(e.what()).ends_with(" (size limit of 64 MiB, TARNIXER_OVCHECK_SQL_MIB)") ? 1 : 2;
            } catch (...) {
                return 3;
            }
        });
        ASSERT_TRUE(child.run.exited) << "signal " << child.run.signal;
        EXPECT_TRUE(child.run.code == 0 || child.run.code == 1)
            << "neither answered nor stopped at the size bound: " << child.run.code;
        EXPECT_LE(child.grown_kib(), bound_mib * 1024 * 11 / 10) << "kB resident beyond the start";
    }
}
