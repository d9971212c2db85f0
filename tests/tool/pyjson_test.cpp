/*
 * Holds the project's JSON and repr helpers to Python's behaviour, mostly by comparing them with
 * tables of recorded Python results. Texts go in through four readers (text, file, raw bytes,
 * decoded text) and are written out again by json_dumps, so one comparison covers both directions.
 * nlohmann's own parser loads the tables and serves as the second reference for value kinds. The
 * remaining tests cover key order, the nesting limit, error types, py_repr and the form meant for
 * HTML script blocks.
 */
#include "tool/base/pyjson.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/exception.hpp"

using tool::Json;

// Expected texts were produced by Python's json module and committed as fixture data.
TEST(PyJson, DumpsMatchesPythonTable) {
    Json rows = Json::parse(testsupport::read_file(testsupport::test_data("pyjson/dumps_cases.json")));
    // A table that lost its rows would otherwise let the loop pass without checking anything.
    ASSERT_GT(rows.size(), 30u);
    for (const auto& row : rows) {
        // The input is itself JSON text stored inside a JSON string, so it needs a second parse.
        const std::string input = row["input"];
        Json v = Json::parse(input);
        SCOPED_TRACE(input);
        EXPECT_EQ(tool::json_dumps(v), row["compact"].get<std::string>());
        EXPECT_EQ(tool::json_dumps(v, 2), row["indent2"].get<std::string>());
        EXPECT_EQ(tool::json_dumps(v, 4), row["indent4"].get<std::string>());
        // An indent of 0 is not the compact form: Python still breaks the lines, only without
        // leading blanks.
        EXPECT_EQ(tool::json_dumps(v, 0), row["indent0"].get<std::string>());
        EXPECT_EQ(tool::json_dumps_unicode(v), row["unicode"].get<std::string>());
    }
}

TEST(PyJson, FloatReprMatchesPython) {
    Json rows = Json::parse(testsupport::read_file(testsupport::test_data("pyjson/float_repr.json")));
    for (const auto& row : rows) {
        // Each row is a pair: the expected text first, then the number that must produce it.
        SCOPED_TRACE(row[0].get<std::string>());
        EXPECT_EQ(tool::py_float_repr(row[1].get<double>()), row[0].get<std::string>());
    }
}

TEST(PyJson, SpecialValuesAndUndecodableBytes) {
    // Standard JSON has no spelling for these three, so they are built in code and not parsed.
    Json v = Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()});
    EXPECT_EQ(tool::json_dumps(v), "[NaN, Infinity, -Infinity]");
    // Bytes that are not UTF-8 come out as surrogate escapes, one per byte.
    EXPECT_EQ(tool::json_dumps(Json(std::string("a\xff\xfe") + "b")), "\"a\\udcff\\udcfeb\"");
    EXPECT_EQ(tool::json_dumps(Json(std::string("\xe4\xb8"))), "\"\\udce4\\udcb8\"");
}

TEST(PyJson, ReplacingAKeyKeepsItsPosition) {
    Json v = Json::object();
    v["b"] = 1;
    v["a"] = 2;
    // Assigning to an existing key must change the value in place. Erasing and adding it again
    // would move "b" behind "a", and a sorted map would put "a" first as well.
    v["b"] = 3;
    EXPECT_EQ(tool::json_dumps(v), "{\"b\": 3, \"a\": 2}");
}

TEST(PyJson, IntAndTextTwoStayApart) {
    // nlohmann makes an object from a brace list when every element is a pair that starts with a
    // string.
    Json v = {{"n", 2}, {"s", "2"}, {"na", "NA"}};
    EXPECT_EQ(tool::json_dumps(v), "{\"n\": 2, \"s\": \"2\", \"na\": \"NA\"}");
}

TEST(PyJson, LoadFileErrors) {
    testsupport::TempDir dir;
    EXPECT_THROW(tool::json_load_file(dir / "missing.json"), tool::OSError);
    // A directory opens but does not read, as with Python's open().
    EXPECT_THROW(tool::json_load_file(dir.path()), tool::OSError);
    // The text stops where a value is due, so reading the file succeeds and parsing fails, which
    // gives a ValueError and not an OSError.
    testsupport::write_file(dir / "bad.json", "{\"a\": ");
    EXPECT_THROW(tool::json_load_file(dir / "bad.json"), tool::ValueError);
    testsupport::write_file(dir / "ok.json", "{\"z\": 1, \"a\": 2}");
    // "z" stays ahead of "a", so loading from a file keeps the order of the keys.
    EXPECT_EQ(tool::json_dumps(tool::json_load_file(dir / "ok.json")), "{\"z\": 1, \"a\": 2}");
}

namespace {

// Gives the raw bytes of a table row. Input that cannot stand in a JSON string is stored under
// "input_hex" as two hex digits per byte.
std::string row_input(const Json& row) {
    if (row.contains("input")) return row["input"].get<std::string>();
    const std::string hex = row["input_hex"].get<std::string>();
    std::string out;
    // "e4b8" becomes the bytes 0xe4 and 0xb8. The bound i + 1 keeps each step on a full pair, so
    // an odd last digit would be dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The same kinds of value throughout (nlohmann's equality calls 5 and 5u and 5.0 equal).
bool same_kinds(const Json& a, const Json& b) {
    // Comparing types first tells signed, unsigned and float apart. Equal sizes are also what lets
    // the loops below walk both values in step without running past the end of b.
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i.key() != j.key() || !same_kinds(i.value(), j.value())) return false;
        return true;
    }
    if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_kinds(a[i], b[i])) return false;
        return true;
    }
    // Floats are compared by their text because NaN never equals itself and 0.0 == -0.0 would hide
    // a lost sign.
    return a.is_number_float() ? tool::json_dumps(a) == tool::json_dumps(b) : a == b;
}

}  // namespace

// Python's json.loads of the same bytes, re-dumped by json.dumps, with the messages of its decoding
// errors (tests/data/pyjson/make_loads_table.py); rows with "ours" are read otherwise on purpose.
// Every entry point: the text readers on what Python takes as UTF-8, the bytes reader on every
// row, and the decoded-text reader against json.loads of the bytes decoded as UTF-8 first. Bad
// text ends in ValueError and nothing else, undecodable bytes in the UnicodeDecodeError kind of it,
// whatever else is wrong with the text.
TEST(PyJson, LoadsMatchesPythonTable) {
    Json rows = Json::parse(testsupport::read_file(testsupport::test_data("pyjson/loads_cases.json")));
    ASSERT_GT(rows.size(), 100u);
    testsupport::TempDir dir;
    const std::string path = dir / "case.json";
    enum Entry { text, file, bytes, decoded };
    for (const auto& row : rows) {
        const std::string input = row_input(row);
        // The text and file readers run only on rows in these two encodings; other rows reach the
        // bytes reader alone, or the decoded-text reader too if they have "python_text".
        const bool utf8 = row["encoding"] == "utf-8" || row["encoding"] == "utf-8-sig";
        SCOPED_TRACE(row.contains("input") ? row["input"].get<std::string>().substr(0, 80)
                                           : row["input_hex"].get<std::string>());
        testsupport::write_file(path, input);
        for (Entry entry : {text, file, bytes, decoded}) {
            if ((entry == text || entry == file) && !utf8) continue;
            if (entry == decoded && !row.contains("python_text")) continue;
            // Each outcome holds either "dumps" or an "error" with its "message". The decoded-text
            // reader has its own column because Python can answer differently once the bytes are
            // already text.
            const Json& python = entry == decoded ? row["python_text"] : row["python"];
            const Json& expected = row.contains("ours") ? row["ours"] : python;
            // Taken from Python's outcome even when "ours" replaces the expectation; it is empty
            // where Python read the text.
            const std::string kind = python.value("error", "");
            SCOPED_TRACE(entry);
            // After the try block exactly one of these two is set, since any other exception is
            // reported and skips the comparison. The branches below rely on that when they
            // dereference them.
            std::optional<std::string> dumped, refused;
            std::string refused_kind;
            try {
                dumped = tool::json_dumps(entry == text    ? tool::json_loads(input)
                                          : entry == file  ? tool::json_load_file(path)
                                          : entry == bytes ? tool::json_loads_bytes(input)
                                                           : tool::json_loads_text(input));
            } catch (const tool::ValueError& e) {
                refused = e.what();
                refused_kind = e.kind();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "not a ValueError: " << e.what();
                continue;
            }
            // The order of the branches matters. Expected text comes first, then the demand that
            // the input was refused at all. The empty branch accepts any ValueError for a row with
            // "ours", because Python's message does not apply there.
            if (expected.contains("dumps")) {
                // A refused input leaves dumped empty, which never equals a string, so the check
                // fails and prints the reason for the refusal.
                EXPECT_EQ(dumped, expected["dumps"].get<std::string>()) << refused.value_or("");
            } else if (!refused) {
                ADD_FAILURE() << "read as " << *dumped;
            } else if (row.contains("ours")) {
            } else if (kind == "JSONDecodeError") {
                EXPECT_EQ(refused_kind, "ValueError") << *refused;
                // Only the file reader puts the path before the message; the other entries must
                // match Python's text exactly.
                EXPECT_EQ(*refused, (entry == file ? path + ": " : "") + python["message"].get<std::string>());
            } else if (kind == "UnicodeDecodeError") {
                EXPECT_EQ(refused_kind, kind) << *refused;
                // Only the end of the message is compared, which leaves room for a prefix such as
                // the file's path.
                EXPECT_TRUE(refused->ends_with(python["message"].get<std::string>())) << *refused;
            }
        }
    }
}

// What nlohmann's reader accepted reads as before, down to the kind of each number.
TEST(PyJson, LoadsKeepsTheKindsOfValues) {
    // The numbers sit on the borders between kinds: 18446744073709551615 is the last that fits an
    // unsigned 64-bit integer and one more becomes a float; -9223372036854775808 is the last
    // signed one. Of the two "dup" keys the later value wins.
    std::vector<std::string> texts = {
        R"({"u": 5, "i": -5, "z": 0, "nz": -0, "f": 5.0, "e": 1e2, "big": 18446744073709551615,
        "past": 18446744073709551616, "neg": -9223372036854775808, "negpast": -9223372036854775809, "s": "\u00e9\ud83d\ude00",
        "a": [null, true, false, [], {}], "dup": 1, "dup": [2]})"};
    for (const auto& row : Json::parse(testsupport::read_file(testsupport::test_data("pyjson/dumps_cases.json"))))
        texts.push_back(row["input"]);
    // nlohmann's reader took a NUL for the end of the text; Python and ours refuse what follows.
    for (const auto& row : Json::parse(testsupport::read_file(testsupport::test_data("pyjson/loads_cases.json"))))
        if (row.contains("input") && row["encoding"] == "utf-8" && row.value("ours", row["python"]).contains("dumps") &&
            Json::accept(row["input"].get<std::string>()))
            texts.push_back(row["input"]);
    ASSERT_GT(texts.size(), 60u);
    // Both sides parse the same text, so a number that merely changed its kind, such as 5 turning
    // into 5.0, fails here.
    for (const auto& text : texts) EXPECT_TRUE(same_kinds(tool::json_loads(text), Json::parse(text))) << text;
}

namespace {

// `levels` arrays and objects alternating, the innermost holding `core`.
std::string nested(size_t levels, const std::string& core = "1") {
    // Closers are inserted at the front so that they mirror the openers: nested(2) gives [{"k":
    // 1}].
    std::string open, close;
    for (size_t i = 0; i < levels; ++i) {
        open += i % 2 ? "{\"k\": " : "[";
        close.insert(0, i % 2 ? "}" : "]");
    }
    return open + core + close;
}

}  // namespace

TEST(PyJson, NestingBound) {
    // The limit is taken from the library, so the cases follow it when it changes.
    const size_t max = tool::json_max_depth();
    ASSERT_GE(max, 500u);  // far above real documents
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const std::string brackets(5000, '[');
    // The quoting cases catch a depth count that misreads strings. With max - 1 real levels,
    // taking the escaped quote as the end of the text would count four more brackets and refuse
    // good input. In the reverse case the same mistake would let "]]]]" lower the count and hide a
    // document one level too deep.
    const Case cases[] = {
        {"at the bound", nested(max), true},
        {"one past the bound", nested(max + 1), false},
        {"a 200 KB body 100000 deep", std::string(100000, '[') + std::string(100000, ']'), false},
        {"deep and not closed", std::string(100000, '{'), false},
        {"brackets inside a text do not nest", "[\"" + brackets + "\"]", true},
        {"an escaped quote does not end the text", nested(max - 1, "\"\\\" [[[[\""), true},
        {"an escaped quote does not end the text either way", "[\"\\\" ]]]]\", " + nested(max) + "]", false},
        {"an escaped backslash does not escape the quote", "[\"\\\\\", " + nested(max) + "]", false},
        {"closing brackets never go below zero", "]]]" + nested(max + 1), false},
    };
    for (const Case& c : cases) {
        if (c.ok) {
            Json v;
            // The assignment sits inside the macro so that v outlives it for the comparison below.
            EXPECT_NO_THROW(v = tool::json_loads(c.text)) << c.name;
            EXPECT_EQ(tool::json_dumps(v), tool::json_dumps(Json::parse(c.text))) << c.name;
        } else {
            EXPECT_THROW(tool::json_loads(c.text), tool::ValueError) << c.name;
        }
    }
    testsupport::TempDir dir;
    testsupport::write_file(dir / "deep.json", nested(max + 1));
    // The message must name the file, which the error for a bare text cannot do.
    testsupport::expect_error_containing<tool::ValueError>([&] { tool::json_load_file(dir / "deep.json"); },
                                                           dir / "deep.json", "a file nested too deep was read");
}

// Expected texts are Python's repr() of the same values.
TEST(PyJson, ReprOfPlainData) {
    Json v = Json::parse(R"({"a": [1, 2.5, null, true, false], "b": {}, "c": []})");
    EXPECT_EQ(tool::py_repr(v), "{'a': [1, 2.5, None, True, False], 'b': {}, 'c': []}");

    // Python quotes with ' unless the text holds a ' and no ", so only "it's" comes out in double
    // quotes. The entry with a NUL needs its explicit length, or the string would end before that
    // byte.
    Json texts = Json::array({"it's", "say \"hi\"", "both ' \"", "tab\there\n", std::string("\x7f\0", 2), "\u200b",
                              "中文", "\U0001F600", "\U000E0001", "back\\slash", 1e16, 1e-05,
                              std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()});
    EXPECT_EQ(tool::py_repr(texts),
              R"(["it's", 'say "hi"', 'both \' "', 'tab\there\n', '\x7f\x00', '\u200b', '中文', '😀', )"
              R"('\U000e0001', 'back\\slash', 1e+16, 1e-05, nan, inf])");
    // A bare text still takes the text overload.
    EXPECT_EQ(tool::py_repr(std::string("x")), "'x'");
    // A Json value holding a text must give the same result as the plain text overload.
    EXPECT_EQ(tool::py_repr(Json("x")), "'x'");
}

TEST(PyJson, ScriptSafeFormCannotEndAScriptBlock) {
    Json v = {{"name", "</script><script>alert('x')</script>"}, {"amp", "a&b"}, {"n", 2}, {"s", "2"}, {"u", "ö"}};
    std::string text = tool::json_dumps_script(v);
    EXPECT_EQ(text, R"({"name": "\u003c/script\u003e\u003cscript\u003ealert(\u0027x\u0027)\u003c/script\u003e", )"
                    R"("amp": "a\u0026b", "n": 2, "s": "2", "u": "\u00f6"})");
    // The escapes are ordinary JSON, so reading the text back must give the original value.
    EXPECT_EQ(tool::json_loads(text), v);
}
