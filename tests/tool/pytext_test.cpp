/*
 * Checks the C++ counterparts of Python's text functions, of posixpath and of its exception texts
 * against results written out in the tests. The text tests cover repr and escaping, splitting and
 * stripping, integer parsing, and UTF-8 decoding and validation. Much of the input is raw bytes,
 * since the edge cases lie in Unicode blanks, control characters and broken sequences. The last
 * two tests cover path handling and the messages, codes and kinds that exceptions carry.
 */
#include "tool/base/pytext.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "tool/base/ospath.hpp"
#include "tool/base/pyrepr.hpp"
#include "tool/exception.hpp"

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
    // The explicit length of 4 keeps the NUL and the byte after it. A bytes repr escapes every
    // non-ASCII byte as \x.
    EXPECT_EQ(py_bytes_repr(std::string_view("a'\x00\xff", 4)), "b\"a'\\x00\\xff\"");
}

// Texts of other processes as terminals and logs show them: controls in repr's escapes, every
// printable text (quotes, backslashes, non-ASCII) as it stands; a record keeps its lines.
TEST(PyText, EscapeControls) {
    // out is the default form and out_lines the form with the second argument true. The latter
    // keeps tabs, "\n" and "\r\n" but still escapes a lone "\r", which could make a terminal
    // overwrite the line.
    struct Case {
        std::string in, out, out_lines;
    } cases[] = {
        {"plain 'text' \\ \"中文\" \u00a0\u00e9", "plain 'text' \\ \"中文\" \u00a0\u00e9",
         "plain 'text' \\ \"中文\" \u00a0\u00e9"},
        {"\x1b[2J\x1b]0;pwn\x07X", "\\x1b[2J\\x1b]0;pwn\\x07X", "\\x1b[2J\\x1b]0;pwn\\x07X"},
        {"a\tb\nc\r\nd\re", "a\\tb\\nc\\r\\nd\\re", "a\tb\nc\r\nd\\re"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
        // C1 controls, valid (U+009B) or a lone byte that is no UTF-8 (0x9b, 0xff).
        {"c1 \u009b2J \x9b \xff", "c1 \\x9b2J \\x9b \\xff", "c1 \\x9b2J \\x9b \\xff"},
        {"", "", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
        EXPECT_EQ(escape_controls(c.in, true), c.out_lines) << c.in;
    }
}

TEST(PyText, SplitStripAndLines) {
    // Without a separator, runs of blanks count as one and the ends yield no empty fields.
    EXPECT_EQ(py_split("  a  b\tc\n"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(py_split(""), std::vector<std::string>{});
    EXPECT_EQ(py_split(" a b  c ", 1), (std::vector<std::string>{"a", "b  c"}));
    // With a separator given, every occurrence splits, so two in a row leave an empty field
    // between them.
    EXPECT_EQ(py_split("a::b", ":"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(py_split("a:b:c", ":", 1), (std::vector<std::string>{"a", "b:c"}));
    EXPECT_EQ(py_strip(" \t x y \n"), "x y");
    // The second argument is a set of characters to remove from both ends, not a prefix or suffix.
    EXPECT_EQ(py_strip("xxhixx", "x"), "hi");
    EXPECT_EQ(py_splitlines("a\nb\r\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    // A newline at the very end closes the last line and does not start an empty one, while the
    // empty line in the middle is kept.
    EXPECT_EQ(py_splitlines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(py_splitlines("a\nb", true), (std::vector<std::string>{"a\n", "b"}));
    EXPECT_EQ(universal_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
}

// Some bytes are written in octal because a hex escape takes every hex digit that follows: "\x1fa"
// would be read as one escape, while "\037a" is the byte 0x1f and then an "a".
TEST(PyText, StripCountsTheSeparatorsAndUnicodeSpaces) {
    // str.strip() takes U+001C..U+001F, U+0085 and the Unicode spaces; not U+200B or U+FEFF.
    EXPECT_EQ(py_strip("\x1c\037a\x1d\xc2\x85\xe3\x80\x80"), "a");
    EXPECT_EQ(py_lstrip("\x1e a \x1e"), "a \x1e");
    EXPECT_EQ(py_rstrip("\x1e a \x1e"), "\x1e a");
    EXPECT_EQ(py_strip("\xe2\x80\213a\xef\xbb\xbf"), "\xe2\x80\213a\xef\xbb\xbf");
    // Nothing but blanks is the case where the left and right scans could cross.
    EXPECT_EQ(py_strip(" \x1c\t"), "");
    EXPECT_EQ(py_lstrip(" \x1c\t"), "");
    EXPECT_EQ(py_rstrip(""), "");
}

TEST(PyText, IntReadsWhatPythonIntReads) {
    // What python3's int() gives for each text: nothing where it raises ValueError.
    struct Case {
        const char* name;
        std::string text;
        // Empty means that the text is refused. That includes "9223372036854775808", which Python
        // reads as a larger integer but a long long cannot hold.
        std::optional<long long> value;
    } cases[] = {
        {"plain", "42", 42},
        {"blanks and controls", " \t\n\x0b\x0c\r7 \r\n", 7},
        {"signs", "-5", -5},
        {"plus", "+5", 5},
        {"blank after sign", "+ 5", std::nullopt},
        {"two signs", "--5", std::nullopt},
        {"leading zeros", "007", 7},
        {"underscores", "1_000_000", 1000000},
        {"underscore after sign", "+_1", std::nullopt},
        {"double underscore", "1__0", std::nullopt},
        {"trailing underscore", "1_", std::nullopt},
        {"Arabic-Indic digits", "\xd9\xa1_\xd9\xa2", 12},
        {"fullwidth digit", "\xef\xbc\x91", 1},
        {"mathematical digit", "\xf0\x9d\x9f\x8e", 0},
        {"superscript is no decimal", "\xc2\xb2", std::nullopt},
        {"hex prefix", "0x10", std::nullopt},
        {"empty", "", std::nullopt},
        {"only blanks", " \t ", std::nullopt},
        {"NUL", std::string("1\0", 2), std::nullopt},
        // str.strip() removes the four separators, int() refuses them anywhere.
        {"FS after", "0\x1c", std::nullopt},
        {"FS before", "\0340", std::nullopt},
        {"GS after", "2\x1d", std::nullopt},
        {"RS after", "2\x1e", std::nullopt},
        {"US after", "2\x1f", std::nullopt},
        {"separator beside a Unicode space", "0\x1c\xc2\xa0", std::nullopt},
        // The other Unicode spaces it strips.
        {"NEL", "0\xc2\x85", 0},
        {"no-break space", "\xc2\2403", 3},
        {"line separator", "0\xe2\x80\xa8", 0},
        {"ideographic space", "0\xe3\x80\x80", 0},
        {"en quad", "\xe2\x80\2009", 9},
        {"zero width space is no space", "\xe2\x80\2130", std::nullopt},
        {"BOM is no space", "0\xef\xbb\xbf", std::nullopt},
        {"Mongolian vowel separator is no space", "0\xe1\xa0\x8e", std::nullopt},
        {"largest", "9223372036854775807", LLONG_MAX},
        {"smallest", "-9223372036854775808", LLONG_MIN},
        {"one past the largest", "9223372036854775808", std::nullopt},
        {"stray byte", "1\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Digits of any script count by their decimal value and may be mixed with underscores:
        // U+0661, "_", U+0662 reads as 12. An underscore is accepted only between two digits.
        EXPECT_EQ(py_int(c.text), c.value);
        // Held at the ends only where the number is too large; every refusal stays a refusal.
        const std::optional<long long> clamped = std::string_view(c.name) == "one past the largest"
                                                     ? std::optional<long long>(LLONG_MAX)
                                                     : c.value;
        // The one row whose clamped value differs is picked out by its name, so renaming that row
        // changes what is expected here.
        EXPECT_EQ(py_int_clamped(c.text), clamped);
    }
}

TEST(PyText, StrictDecodingNamesTheFault) {
    // Valid text is returned unchanged, including its non-ASCII characters.
    EXPECT_EQ(decode_utf8_strict("ok é"), "ok é");
    try {
        decode_utf8_strict("ab\xff");
        // Reached only when nothing was thrown; without it a decoder that accepts the bad byte
        // would pass.
        FAIL();
    } catch (const UnicodeDecodeError& e) {
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    }
    try {
        // These are two bytes of a three-byte character. A fault of several bytes is reported as
        // an inclusive range, 0-1, where a single byte gives one position.
        decode_utf8_strict("\xe4\xb8");
        FAIL();
    } catch (const UnicodeDecodeError& e) {
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data");
    }
    // The literals are split because "\xffb" would be read as a single hex escape. The bad byte
    // becomes U+FFFD, which is EF BF BD in UTF-8, and the "b" after it survives.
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
        // The lengths lie on both sides of multiples of eight. With 7 letters in front, a two-byte
        // character has its first byte at offset 7 and its second at offset 8, across the border
        // of a block.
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
    // Differs from the line above only in the missing last byte, so a fault at the very end of a
    // long text must still be seen.
    EXPECT_FALSE(is_valid_utf8(std::string(1000, 'x') + "\xc3\xa9" + std::string(100, 'y') + "\xe4\xb8"));
    // A NUL is valid UTF-8 and must not end the scan; the length of 10 keeps the text behind it.
    EXPECT_TRUE(is_valid_utf8(std::string("nul\0inside", 10)));
}

TEST(OsPath, PosixpathSemantics) {
    namespace op = tool::ospath;
    EXPECT_EQ(op::join("a", "b"), "a/b");
    EXPECT_EQ(op::join("a/", "b"), "a/b");
    // An absolute part discards everything joined before it.
    EXPECT_EQ(op::join("a", "/b", "c"), "/b/c");
    EXPECT_EQ(op::join("", "b"), "b");
    EXPECT_EQ(op::join("//x", "y"), "//x/y");
    EXPECT_EQ(op::basename("/a/b/"), "");
    EXPECT_EQ(op::basename("/a/b.c"), "b.c");
    EXPECT_EQ(op::dirname("/a/b"), "/a");
    // Trailing slashes are removed from the directory part, unless it consists of slashes alone,
    // as with "//b" below.
    EXPECT_EQ(op::dirname("/a//b"), "/a");
    EXPECT_EQ(op::dirname("b"), "");
    EXPECT_EQ(op::dirname("//b"), "//");
    EXPECT_EQ(op::splitext("a/b.tar.gz"), (std::pair<std::string, std::string>{"a/b.tar", ".gz"}));
    // Leading dots belong to the name and never start an extension, which is also why "..x.y"
    // splits only at its last dot.
    EXPECT_EQ(op::splitext(".bashrc"), (std::pair<std::string, std::string>{".bashrc", ""}));
    // Only a dot after the last slash counts.
    EXPECT_EQ(op::splitext("a.d/b"), (std::pair<std::string, std::string>{"a.d/b", ""}));
    EXPECT_EQ(op::splitext("..x.y"), (std::pair<std::string, std::string>{"..x", ".y"}));
    EXPECT_EQ(op::normpath("a/./b/../c//"), "a/c");
    // A leading ".." cannot be resolved and stays, while directly under the root it is dropped, as
    // in "/../a".
    EXPECT_EQ(op::normpath("../../a"), "../../a");
    EXPECT_EQ(op::normpath("/../a"), "/a");
    // POSIX gives exactly two leading slashes a meaning of their own, so they are kept; three or
    // more become one.
    EXPECT_EQ(op::normpath("//a/b"), "//a/b");
    EXPECT_EQ(op::normpath("///a"), "/a");
    EXPECT_EQ(op::normpath(""), ".");
    // The second argument is the starting directory: from /a/d the way goes up one level to /a,
    // then down to b/c.
    EXPECT_EQ(op::relpath("/a/b/c", "/a/d"), "../b/c");
    // Relative texts take abspath's form; what names no path or is absolute stays as given.
    const std::string cwd = op::abspath(".");
    EXPECT_EQ(op::make_absolute("r/w"), op::join(cwd, "r/w"));
    EXPECT_EQ(op::make_absolute("./r//w/"), op::join(cwd, "r/w"));
    EXPECT_EQ(op::make_absolute("."), cwd);
    // A path that is already absolute is not normalised, so its double slash and ".." remain.
    EXPECT_EQ(op::make_absolute("/a//b/../c/"), "/a//b/../c/");
    EXPECT_EQ(op::make_absolute(""), "");
}

// An error code can be a string, an integer or absent. The first two print alike, and an absent
// one prints as None.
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
        // This type leaves the code out of its text, so the code has to be read from the member,
        // which must survive a catch by the base class.
        throw OSCommandError("1013", "m");
    } catch (const BaseCustomException& e) {
        EXPECT_STREQ(e.what(), "Abnormal exit, System command execution error: m");
        EXPECT_EQ(e.code, ErrorCode("1013"));
    }
    // Handlers that know only std::exception must catch these errors too.
    bool caught = false;
    try {
        throw BaseCustomException("1", "x");
    } catch (const std::exception&) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    // The error number selects both the message text and the Python class name: 2 is ENOENT, which
    // Python raises as FileNotFoundError.
    EXPECT_STREQ(OSError(2, "/no/such").what(), "[Errno 2] No such file or directory: '/no/such'");
    EXPECT_STREQ(OSError(2, "/no/such").kind(), "FileNotFoundError");
    // As in Python, the text of a KeyError is the repr of the key, so it includes the quotes.
    EXPECT_STREQ(KeyError("k").what(), "'k'");
}
