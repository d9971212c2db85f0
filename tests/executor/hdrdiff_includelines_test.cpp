// The names a header's text makes the compiler look up, which decide whether a search folder
// added since a shared prefix was made leaves the prefix's lookups as they were. A name missed
// there lets a header reuse a prefix where its full parse reads another file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "executor/hdrdiff_internal.hpp"
#include "hdrdiff_support.hpp"
#include "tool/logger.hpp"

using executor::detail::include_lookups;
using Names = std::optional<std::vector<std::string>>;

namespace {

using V = std::vector<std::string>;

// The texts where a plain reading of include lines missed what the compiler looks up, and the
// name it looks up (found in a folder the prefix was made without).
struct Missed {
    const char* name;
    std::string text;
    std::string looked_up;
};

const std::vector<Missed>& missed() {
    static const std::vector<Missed> cases = {
        {"gt-in-quoted-name", "#include \"g>h.h\"\n", "g>h.h"},
        {"digraph-hash", "%:include <k.h>\n", "k.h"},
        {"trigraph-hash", "?\?=include <k.h>\n", "k.h"},
        {"import", "#import <k.h>\n", "k.h"},
        {"comment-after-hash", "#/**/include <k.h>\n", "k.h"},
        {"splice-in-keyword", "#inc\\\nlude <k.h>\n", "k.h"},
        {"splice-in-name", "#include \"a\\\n.h\"\n", "a.h"},
        {"macro-after-cr-line", "#include <a.h>\r#define M <k.h>\r#include M\r", "k.h"},
        {"comment-before-hash-macro", "#define M <k.h>\n/**/ #include M\n", "k.h"},
        {"has-include-text-in-comment", "// __has_include(\"x\n#include <a.h>\n", "a.h"},
    };
    return cases;
}

}  // namespace

TEST(IncludeLookups, NamesAsTheCompilerReadsThem) {
    struct Case {
        const char* name;
        std::string text;
        Names names;  // nothing: the lookups cannot be told
    };
    const Names refused = std::nullopt;
    const Case cases[] = {
        // The texts a line-by-line reading missed.
        {"gt-in-quoted-name", missed()[0].text, V{"g>h.h"}},
        {"digraph-hash", missed()[1].text, V{"k.h"}},
        {"trigraph-hash", missed()[2].text, V{"k.h"}},
        {"import", missed()[3].text, V{"k.h"}},
        {"comment-after-hash", missed()[4].text, V{"k.h"}},
        {"splice-in-keyword", missed()[5].text, V{"k.h"}},
        {"splice-in-name", missed()[6].text, V{"a.h"}},
        {"macro-after-cr-line", missed()[7].text, refused},
        {"comment-before-hash-macro", missed()[8].text, refused},
        {"has-include-text-in-comment", missed()[9].text, V{"a.h"}},
        // Line ends, splices and the trigraph backslash.
        {"CRLF and CR lines", "#include <a.h>\r\n#include <b.h>\r#include <c.h>", V{"a.h", "b.h", "c.h"}},
        {"splices with blanks, CRLF and LF CR", "#inc\\  \r\nlu\\\n\rde <k.h>\n", V{"k.h"}},
        {"a trigraph backslash splices", "#inc?\?/\nlude <k.h>\n", V{"k.h"}},
        {"a trigraph ends an angled name", "#include <a?\?>b.h>\n", V{"a}b.h"}},
        {"a comment across lines inside the directive", "# /*x*/ include /*\n*/ <k.h>\n", V{"k.h"}},
        // What is no directive, or no lookup.
        {"a hash after code and a comment across lines", "int x; /*\n*/ #include <k.h>\n", V{}},
        {"include text in comments and literals",
         "/* #include <a.h>\n */ // #include <b.h>\nconst char *s = \"/*\";\n#include <c.h>\n"
         "char q = '\"'; char r = '/'; /* ' */\n#include <d.h>\n",
         V{"c.h", "d.h"}},
        {"a pasted hash is no directive", "%:%:include <k.h>\n## include <j.h>\n", V{}},
        {"an empty name looks nothing up", "#include <>\n#include \"\"\n", V{}},
        {"include_next and quoted names holding blanks", "#include_next <n.h>\n#include \"s p.h\"\n",
         V{"n.h", "s p.h"}},
        {"a byte order mark", "\xef\xbb\xbf#include <a.h>\n", V{"a.h"}},
        // __has_include.
        {"__has_include tests",
         "#if __has_include(<x.h>) || __has_include_next ( /* c */ \"y.h\" )\n#endif\n"
         "#if defined(__has_include) || defined __has_include_next\n#endif\n#ifdef __has_include\n#endif\n"
         "#ifndef __has_include\n#define __has_include(x) 0\n#endif\n",
         V{"x.h", "y.h"}},
        {"a quoted name in a macro's body", "#define HAS_K __has_include(\"k.h\")\n", V{"k.h"}},
        {"an angled name in a macro's body", "#define HAS_K __has_include(<k.h>)\n", refused},
        {"__has_include under another name", "#define has_inc __has_include\n", refused},
        {"__has_include of a macro's argument", "#define HI(x) __has_include(x)\n", refused},
        {"__has_include of a macro", "#define K <k.h>\n#if __has_include(K)\n#endif\n", refused},
        {"__has_include made by a paste", "#define P(a, b) a##b\n#if P(__has_, include)(<k.h>)\n#endif\n", refused},
        // Where the compiled reading and the skipped reading of a line differ.
        {"an #error text opening a comment", "#error a /* b\n#include <k.h>\n*/\n", refused},
        {"an #error text with a closed comment and a quote", "#error don't /* x */ go\n#include <k.h>\n", V{"k.h"}},
        {"a comment mark in an angled name", "#include <a/*b.h>\n", refused},
        // Names made by macros, and texts not read to their end.
        {"an include through a macro", "#define H <k.h>\n#include H\n", refused},
        {"an unterminated angled name", "#define GT >\n#include <k.h GT\n", refused},
        {"a NUL byte", std::string("#include <a.h>\n\0#include <k.h>\n", 31), refused},
        {"a name going on in an escape", "#include\\u00e9 <k.h>\n", refused},
        {"a dependency pragma", "#pragma GCC dependency \"k.h\"\n", V{"k.h"}},
        {"a dependency pragma in _Pragma", "_Pragma(\"GCC dependency \\\"k.h\\\"\")\n", refused},
        {"a module pragma", "#pragma clang module import k\n", refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(include_lookups(c.text), c.names);
    }
}

TEST(IncludeLookups, AFileIsReadWhole) {
    testsupport::TempDir d;
    testsupport::write_file(d / "h.h", "#include <b.h>\n#include \"a.h\"\n#include <b.h>\n");
    EXPECT_EQ(executor::detail::looked_up_names(d / "h.h"), (V{"a.h", "b.h"}));
    EXPECT_EQ(executor::detail::looked_up_names(d / "missing.h"), std::nullopt);
}

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A package whose headers all begin with one big shared header, which holds `text`. Three of
// them come before a folder is searched that holds `looked_up`; three after, and they use the
// type that file declares.
Files package(const std::string& text, const std::string& looked_up) {
    std::string base = text;
    for (int i = 0; i < 1600; ++i)
        base += "extern int pk_generated_function_number_" + std::to_string(i) +
                " (const char *text, unsigned length, double weight);\n";
    Files files;
    auto user = [&](const std::string& n, const std::string& decl) {
        files.emplace_back("usr/include/pk/" + n + ".h",
                           hdrtest::guarded("#include <pk/base.h>\n" + decl, "PK_" + n + "_H"));
    };
    for (const char* n : {"u1", "u2", "u3"}) user(n, std::string("int ") + n + "(void);\n");
    files.emplace_back("usr/include/compat/" + looked_up, hdrtest::guarded("typedef long k_t;\n", "K_T_H"));
    files.emplace_back("usr/include/compat/pkmark.h", hdrtest::guarded("typedef int pk_mark_t;\n", "PK_MARK_H"));
    // Its include adds the folder to the search of every header after it.
    files.emplace_back("usr/include/pk/adder.h", hdrtest::guarded("#include <pkmark.h>\npk_mark_t pk_add(void);\n"));
    for (const char* n : {"u4", "u5", "u6"}) user(n, std::string("k_t ") + n + "(void);\n");
    // Last, so that the folder its own lookups would add comes only after the others.
    files.emplace_back("usr/include/pk/base.h", hdrtest::guarded(base, "PK_BASE_H"));
    return files;
}

}  // namespace

// Each text with a folder searched from the fourth header on that holds the file it looks up:
// the headers parsed over the prefix give the tables of full parses.
TEST(IncludeLookups, APrefixIsNotReusedWhereALaterFolderHoldsWhatItLooksUp) {
    hdrtest::AtLevel level(tool::LogLevel::info);
    for (const Missed& c : missed()) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir d;
        const auto headers = hdrtest::write_headers(d.path(), "pk", package(c.text, c.looked_up));
        const std::string full = hdrtest::side_tables(headers, false, 1);
        // The full parse finds the type: what the fixture is about.
        EXPECT_NE(full.find("dispalyname=k_t u4()"), std::string::npos);
        const size_t before = executor::detail::parses_through_prefix();
        EXPECT_EQ(hdrtest::side_tables(headers, true, 1), full);
        // The prefix is still made and taken by the headers before the folder.
        EXPECT_EQ(executor::detail::parses_through_prefix() - before, 3u);
    }
}

// A header naming its own file through a spliced word is parsed on each side: its records are
// those of full parses where the two package folders' names differ in length.
TEST(IncludeLookups, ASplicedFileNameKeepsTheOriginsRecords) {
    hdrtest::AtLevel level(tool::LogLevel::info);
    const Files files = {
        {"usr/include/pkg/b.h", hdrtest::guarded("struct b_s { long n; };\n", "B_H")},
        {"usr/include/pkg/c.h",
         hdrtest::guarded("#include <pkg/b.h>\nstatic const char c_where[] = __FI\\\nLE__;\n", "C_H")},
    };
    testsupport::TempDir d;
    const auto origin = hdrtest::write_headers(d.path(), "origin", files);
    const auto target = hdrtest::write_headers(d.path(), "target-2.0", files);
    const std::string full = hdrtest::records(origin, target, false, 1);
    EXPECT_NE(full.find("c_where"), std::string::npos);
    EXPECT_EQ(hdrtest::records(origin, target, true, 1), full);
}
