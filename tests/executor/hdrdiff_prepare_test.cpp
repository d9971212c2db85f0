/*
 * Checks the steps that ready a header for parsing: picking compiler flags from its content,
 * deriving search directories from its include directives, and decoding its bytes to UTF-8. The
 * tests write small headers into a temporary directory and call the static functions of
 * ApiCompareExecutor on them, or decode_text directly. The header list given to the directory
 * search is plain path strings that need not exist on disk. Failures are checked by exception
 * type, and in two places by the exact message.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "executor/hdrdiff.hpp"
#include "executor/hdrdiff_internal.hpp"
#include "hdrdiff_support.hpp"
#include "tool/exception.hpp"

using executor::ApiCompareExecutor;
using hdrtest::guarded;

TEST(HeaderPreparation, FileTypeDecidesWhatIsParsed) {
    testsupport::TempDir d;
    testsupport::write_file(d / "c.h", guarded("int add(int a, int b);\n"));
    testsupport::write_file(d / "cxx.h",
                            "#include <string>\nnamespace demo {\nclass Box {\npublic:\n  int v;\n};\n}\n");
    // Text that is neither C nor C++ gives the same nullopt as the C++ header, so nullopt means
    // only that no C flags apply.
    testsupport::write_file(d / "plain.h", "just some words\n");
    EXPECT_EQ(ApiCompareExecutor::get_file_type(d / "c.h"), (std::vector<std::string>{"-x", "c"}));
    EXPECT_EQ(ApiCompareExecutor::get_file_type(d / "cxx.h"), std::nullopt);
    EXPECT_EQ(ApiCompareExecutor::get_file_type(d / "plain.h"), std::nullopt);
    // Links are not followed: a link to a C header and a dangling link are both no C source.
    ASSERT_EQ(::symlink((d / "c.h").c_str(), (d / "link.h").c_str()), 0);
    // The dangling link must give nullopt, not an error, unlike the missing path below: the link
    // itself exists even though its target does not.
    ASSERT_EQ(::symlink((d / "gone.h").c_str(), (d / "dangling.h").c_str()), 0);
    EXPECT_EQ(ApiCompareExecutor::get_file_type(d / "link.h"), std::nullopt);
    EXPECT_EQ(ApiCompareExecutor::get_file_type(d / "dangling.h"), std::nullopt);
    try {
        ApiCompareExecutor::get_file_type(d / "missing.h");
        // FAIL leaves the test here, so a call that returns normally cannot pass unnoticed.
        FAIL() << "no error for a missing header";
    } catch (const tool::OSError& e) {
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + (d / "missing.h") + "'");
    }
}

TEST(HeaderPreparation, SearchDirectoriesFromIncludeDirectives) {
    const std::string root = "/w/_zlib__rpm__";
    const std::vector<std::string> headers = {
        root + "/usr/include/zlib.h",      root + "/usr/include/linux/types.h", root + "/usr/include/foobar.h",
        root + "/opt/first/dup.h",         root + "/opt/second/dup.h",          root + "/usr/include/x/mix.h",
        root + "/usr/include/sp/spaced.h",
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> dirs;
    };
    // A directory is what remains of a listed path once the included name is cut from its end. The
    // match is on text, not on path components: cutting bar.h from /usr/include/foobar.h leaves
    // /usr/include/foo, with no slash. For dup.h two paths match, and the earlier one in the list
    // supplies the directory.
    const std::vector<Case> cases = {
        {"angle brackets", "#include <zlib.h>\n", {root + "/usr/include/"}},
        {"sub-directory", "#include \"linux/types.h\"\n", {root + "/usr/include/"}},
        {"text match inside a name", "#include <bar.h>\n", {root + "/usr/include/foo"}},
        {"first header wins", "#include <dup.h>\n", {root + "/opt/first/"}},
        {"not shipped", "#include <stdio.h>\n", {}},
        {"in a comment, blanks after the sign", "/* # include <zlib.h> */\n", {root + "/usr/include/"}},
        {"mixed delimiters", "#include <x/mix.h\"\n", {root + "/usr/include/"}},
        {"unicode blank after the sign",
         "/* \xe4\xb8\xad\xe6\x96\x87\xe6\xb3\xa8\xe9\x87\x8a \xe4\xb8\xad\xe6\x96\x87 */\n#\xc2\xa0include <sp/spaced.h>\n",
         {root + "/usr/include/"}},
        {"only the first of a line", "#include <zlib.h> #include <dup.h>\n", {root + "/usr/include/"}},
        {"include_next, import, macro, continued",
         "#include_next <zlib.h>\n#import <dup.h>\n#include HDR\n"
         "#include \\\n<foobar.h>\n#include <>\n",
         {}},
        {"CR line ends", "#include <dup.h>\r#include <zlib.h>\r\n", {root + "/opt/first/", root + "/usr/include/"}},
        {"empty file", "", {}},
    };
    testsupport::TempDir d;
    for (const auto& c : cases) {
        testsupport::write_file(d / "h.h", c.text);
        auto got = ApiCompareExecutor::get_search_header_path(d / "h.h", headers);
        // Both sides are sorted because the order of the result is not checked; a repeated
        // directory would still fail the comparison.
        std::sort(got.begin(), got.end());
        auto want = c.dirs;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.name;
    }
}

TEST(HeaderPreparation, LegacyEncodingsAreDecodedAndBadBytesFail) {
    testsupport::TempDir d;
    const std::vector<std::string> headers = {"/p__rpm__/usr/include/demo/types.h"};
    // "这是一个中文注释，用于测试编码检测功能是否正常" in GB18030.
    std::string gb =
        "/* \xd5\xe2\xca\xc7\xd2\xbb\xb8\xf6\xd6\xd0\xce\xc4\xd7\xa2\xca\xcd\xa3\xac\xd3\xc3\xd3\xda\xb2\xe2\xca\xd4"
        "\xb1\xe0\xc2\xeb\xbc\xec\xb2\xe2\xb9\xa6\xc4\xdc\xca\xc7\xb7\xf1\xd5\xfd\xb3\xa3 */\n#include <demo/types.h>\n";
    testsupport::write_file(d / "gb.h", gb);
    EXPECT_EQ(ApiCompareExecutor::get_search_header_path(d / "gb.h", headers),
              std::vector<std::string>{"/p__rpm__/usr/include/"});

    // The include line below the bad bytes would match the list, so the throw shows that
    // undecodable text fails the whole header instead of being skipped.
    testsupport::write_file(d / "bad.h", "int a; /* \xff\xfe\x80\x81\xc3\x28 */\n#include <demo/types.h>\n");
    EXPECT_THROW(ApiCompareExecutor::get_search_header_path(d / "bad.h", headers), tool::UnicodeDecodeError);

    // The single byte e9 is U+00E9 in this charset, which takes the two bytes c3 a9 in UTF-8.
    EXPECT_EQ(executor::detail::decode_text("caf\xe9", "WINDOWS-1252"), "caf\xc3\xa9");
    // In GB18030 81 opens a multi-byte character, but ff cannot continue it.
    EXPECT_THROW(executor::detail::decode_text("\x81\xff", "GB18030"), tool::UnicodeDecodeError);
    EXPECT_THROW(executor::detail::decode_text("a", "X-NO-SUCH-SET"), tool::LookupError);
    try {
        executor::detail::decode_text("ab\xe9", "ASCII");
        FAIL();
    } catch (const tool::UnicodeDecodeError& e) {
        // The position counts bytes from zero: a is 0, b is 1, e9 is 2. The codec name appears in
        // lower case although it was passed in capitals.
        EXPECT_STREQ(e.what(), "'ascii' codec can't decode byte 0xe9 in position 2: ordinal not in range(128)");
    }
}
