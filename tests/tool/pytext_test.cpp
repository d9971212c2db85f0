#include "tool/pytext.hpp"

#include <gtest/gtest.h>

#include "tool/exception.hpp"
#include "tool/ospath.hpp"

using namespace tool;

TEST(PyText, Repr) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"both ' and \"", "'both \\' and \"'"},
        {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
        {"back\\slash", "'back\\\\slash'"},
        {std::string("\x01\x7f"), "'\\x01\\x7f'"},
        {"中文", "'中文'"},
        {"", "''"},
        // Unassigned, private-use and format characters are escaped; printable ones stay.
        {"\u0378\U000F0000\u0600\U000E0001\u00e9", "'\\u0378\\U000f0000\\u0600\\U000e0001\u00e9'"},
    };
    for (auto& c : cases) EXPECT_EQ(py_repr(c.in), c.out) << c.in;
    EXPECT_EQ(py_repr(std::vector<std::string>{"sleep", "5"}), "['sleep', '5']");
    EXPECT_EQ(py_repr(std::vector<std::string>{}), "[]");
    EXPECT_EQ(py_bytes_repr(std::string_view("a'\x00\xff", 4)), "b\"a'\\x00\\xff\"");
}

TEST(PyText, SplitStripAndLines) {
    EXPECT_EQ(py_split("  a  b\tc\n"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(py_split(""), std::vector<std::string>{});
    EXPECT_EQ(py_split(" a b  c ", 1), (std::vector<std::string>{"a", "b  c"}));
    EXPECT_EQ(py_split("a::b", ":"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(py_split("a:b:c", ":", 1), (std::vector<std::string>{"a", "b:c"}));
    EXPECT_EQ(py_strip(" \t x y \n"), "x y");
    EXPECT_EQ(py_strip("xxhixx", "x"), "hi");
    EXPECT_EQ(py_splitlines("a\nb\r\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(py_splitlines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(py_splitlines("a\nb", true), (std::vector<std::string>{"a\n", "b"}));
    EXPECT_EQ(universal_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
}

TEST(PyText, StrictDecodingNamesTheFault) {
    EXPECT_EQ(decode_utf8_strict("ok é"), "ok é");
    try {
        decode_utf8_strict("ab\xff");
        FAIL();
    } catch (const UnicodeDecodeError& e) {
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    }
    try {
        decode_utf8_strict("\xe4\xb8");
        FAIL();
    } catch (const UnicodeDecodeError& e) {
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data");
    }
    EXPECT_EQ(decode_utf8_replace("a\xff"
                                  "b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(PyText, Utf8ValidityAtEveryOffset) {
    // Python's strict decoder is the reference: a fault or a whole sequence placed before, on and
    // after each boundary of the eight-byte ASCII skip must give the same answer there.
    struct Piece {
        const char* bytes;
        bool valid;
    } pieces[] = {
        {"\xc3\xa9", true},
        {"\xe4\xb8\xad", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\x80", false},
        {"\xc0\xaf", false},  // overlong
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},  // surrogate, > U+10FFFF
        {"\xe4\xb8", false},
        {"\xc3", false},  // cut short
    };
    for (const auto& piece : pieces) {
        for (size_t before : {0, 1, 6, 7, 8, 9, 15, 16, 31, 32, 33}) {
            for (size_t after : {0, 1, 7, 8, 9}) {
                const std::string s = std::string(before, 'a') + piece.bytes + std::string(after, 'z');
                // A cut-short sequence followed by ASCII is still invalid.
                EXPECT_EQ(is_valid_utf8(s), piece.valid) << before << " + " << piece.bytes << " + " << after;
            }
        }
    }
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8(std::string(1000, 'x') + "\xc3\xa9" + std::string(100, 'y') + "\xe4\xb8\xad"));
    EXPECT_FALSE(is_valid_utf8(std::string(1000, 'x') + "\xc3\xa9" + std::string(100, 'y') + "\xe4\xb8"));
    EXPECT_TRUE(is_valid_utf8(std::string("nul\0inside", 10)));
}

TEST(OsPath, PosixpathSemantics) {
    namespace op = tool::ospath;
    EXPECT_EQ(op::join("a", "b"), "a/b");
    EXPECT_EQ(op::join("a/", "b"), "a/b");
    EXPECT_EQ(op::join("a", "/b", "c"), "/b/c");
    EXPECT_EQ(op::join("", "b"), "b");
    EXPECT_EQ(op::join("//x", "y"), "//x/y");
    EXPECT_EQ(op::basename("/a/b/"), "");
    EXPECT_EQ(op::basename("/a/b.c"), "b.c");
    EXPECT_EQ(op::dirname("/a/b"), "/a");
    EXPECT_EQ(op::dirname("/a//b"), "/a");
    EXPECT_EQ(op::dirname("b"), "");
    EXPECT_EQ(op::dirname("//b"), "//");
    EXPECT_EQ(op::splitext("a/b.tar.gz"), (std::pair<std::string, std::string>{"a/b.tar", ".gz"}));
    EXPECT_EQ(op::splitext(".bashrc"), (std::pair<std::string, std::string>{".bashrc", ""}));
    EXPECT_EQ(op::splitext("a.d/b"), (std::pair<std::string, std::string>{"a.d/b", ""}));
    EXPECT_EQ(op::splitext("..x.y"), (std::pair<std::string, std::string>{"..x", ".y"}));
    EXPECT_EQ(op::normpath("a/./b/../c//"), "a/c");
    EXPECT_EQ(op::normpath("../../a"), "../../a");
    EXPECT_EQ(op::normpath("/../a"), "/a");
    EXPECT_EQ(op::normpath("//a/b"), "//a/b");
    EXPECT_EQ(op::normpath("///a"), "/a");
    EXPECT_EQ(op::normpath(""), ".");
    EXPECT_EQ(op::relpath("/a/b/c", "/a/d"), "../b/c");
    // Relative texts take abspath's form; what names no path or is absolute stays as given.
    const std::string cwd = op::abspath(".");
    EXPECT_EQ(op::make_absolute("r/w"), op::join(cwd, "r/w"));
    EXPECT_EQ(op::make_absolute("./r//w/"), op::join(cwd, "r/w"));
    EXPECT_EQ(op::make_absolute("."), cwd);
    EXPECT_EQ(op::make_absolute("/a//b/../c/"), "/a//b/../c/");
    EXPECT_EQ(op::make_absolute(""), "");
}

TEST(Exception, TextForms) {
    struct Case {
        ErrorCode code;
        std::string msg, text;
    } cases[] = {
        {"1002", "x", "Abnormal exit, error_code: 1002, error_msg: x"},
        {1031, "m", "Abnormal exit, error_code: 1031, error_msg: m"},
        {std::nullopt, "m", "Abnormal exit, error_code: None, error_msg: m"},
        {"1", "", "Abnormal exit, error_code: 1, error_msg: "},
    };
    for (auto& c : cases) EXPECT_EQ(BaseCustomException(c.code, c.msg).what(), c.text);
    try {
        throw OSCommandError("1013", "m");
    } catch (const BaseCustomException& e) {
        EXPECT_STREQ(e.what(), "Abnormal exit, System command execution error: m");
        EXPECT_EQ(e.code, ErrorCode("1013"));
    }
    bool caught = false;
    try {
        throw BaseCustomException("1", "x");
    } catch (const std::exception&) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_STREQ(OSError(2, "/no/such").what(), "[Errno 2] No such file or directory: '/no/such'");
    EXPECT_STREQ(OSError(2, "/no/such").kind(), "FileNotFoundError");
    EXPECT_STREQ(KeyError("k").what(), "'k'");
}
