#include <gtest/gtest.h>

#include "executor/clanglib_internal.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"

namespace {

/// "name: tok tok tok" for every function declared in `main`, in file order.
std::vector<std::string> function_tokens(const std::string& root, const std::string& main_file) {
    using namespace executor::clanglib;
    const Api& a = api();
    Index index;
    TranslationUnit tu(index, main_file, {"-I" + root, "-x", "c", "-nostdinc"}, CXTranslationUnit_SkipFunctionBodies);
    std::vector<std::string> out;
    for (CXCursor c : children(a.clang_getTranslationUnitCursor(tu.get()))) {
        if (a.clang_getCursorKind(c) != CXCursor_FunctionDecl) continue;
        out.push_back(a.text(a.clang_getCursorSpelling(c)) + ": " + tool::py_join(tokens(tu.get(), c, false), " "));
    }
    return out;
}

}  // namespace

TEST(ClangTokens, DeclarationsBehindMacrosAreTokenizedAsWritten) {
    testsupport::TempDir d;
    testsupport::write_file(d.path() + "/lib/export.h", "#define LIB_API __attribute__((visibility(\"default\")))\n"
                                                        "#define LIB_DECL(type, name) type name\n");
    testsupport::write_file(d.path() + "/lib/api.h", "#include <lib/export.h>\n"
                                                     "#define LOCAL_API extern\n"
                                                     "/* plain */ int plain(int a);\n"
                                                     "LIB_API char *named(const char *s, int n);\n"
                                                     "LOCAL_API int local(void);\n"
                                                     "LIB_API\nint\nsplit(void *p);\n"
                                                     "LIB_DECL(int, wrapped)(long v);\n");
    EXPECT_EQ(function_tokens(d.path(), d.path() + "/lib/api.h"),
              (std::vector<std::string>{
                  "plain: int plain ( int a )",
                  "named: LIB_API char * named ( const char * s , int n )",
                  "local: LOCAL_API int local ( void )",
                  "split: LIB_API int split ( void * p )",
                  "wrapped: LIB_DECL ( int , wrapped ) ( long v )",
              }));
}

namespace {

/// Every top-level cursor of a unit with its arguments and fields, in walk order.
std::vector<CXCursor> cursors_of(CXTranslationUnit tu) {
    using namespace executor::clanglib;
    const Api& a = api();
    std::vector<CXCursor> out;
    for (CXCursor c : children(a.clang_getTranslationUnitCursor(tu))) {
        out.push_back(c);
        for (CXCursor sub : children(c)) out.push_back(sub);
    }
    return out;
}

}  // namespace

// Parses of one comparison share the tokens of the headers they include; what a parse reads from
// the cache is what it would have read itself.
TEST(ClangTokens, SharedTokensEqualTheUnitsOwn) {
    using namespace executor::clanglib;
    testsupport::TempDir d;
    testsupport::write_file(d.path() + "/lib/export.h", "#define LIB_API __attribute__((visibility(\"default\")))\n"
                                                        "#define LIB_DECL(type, name) type name\n");
    testsupport::write_file(d.path() + "/lib/types.h",
                            "#include <lib/export.h>\n/* counts */ typedef unsigned long count_t;\n"
                            "struct pair { int a; /* second */ long b; };\n"
                            "LIB_API count_t pair_sum(const struct pair *p, count_t n);\n"
                            "LIB_DECL(int, wrapped)(long v);\n");
    testsupport::write_file(d.path() + "/lib/api.h",
                            "#include <lib/types.h>\nLIB_API int use(struct pair p, count_t c);\n"
                            "#define LOCAL extern\nLOCAL int local(void);\n");
    // Entered twice without a guard: libclang places a bound inside a macro in the file's first
    // entry, so the second entry's declarations made through the macro have no tokens.
    testsupport::write_file(d.path() + "/lib/twice.h", "LIB_DECL(int, twice_made)(long v);\nint twice_plain(void);\n");
    testsupport::write_file(d.path() + "/lib/both.h",
                            "#include <lib/export.h>\n#include <lib/twice.h>\n#include <lib/twice.h>\n");
    // A file included once per meaning of the macro that begins its declarations: parsed alone it
    // has their tokens, in its includer none (the bound lies in the includer's definition).
    testsupport::write_file(d.path() + "/lib/vec.h", "scalar content(const int v);\nint plain(void);\n");
    testsupport::write_file(d.path() + "/lib/vector.h",
                            "#define scalar int\n#include <lib/vec.h>\n#undef scalar\n#define scalar long\n"
                            "#include <lib/vec.h>\n");
    const std::vector<std::string> args{"-I" + d.path(), "-x", "c", "-nostdinc"};
    Index index;
    TokenCache cache;
    size_t compared = 0;
    // types.h first: api.h, parsed second, meets its declarations in the cache.
    // twice.h and vec.h alone before and after the files that enter them twice, so that each
    // fills the cache for the other.
    for (const char* main : {"/lib/types.h", "/lib/api.h", "/lib/types.h", "/lib/twice.h", "/lib/both.h",
                             "/lib/twice.h", "/lib/vec.h", "/lib/vector.h", "/lib/vec.h"}) {
        TranslationUnit tu(index, d.path() + main, args, CXTranslationUnit_SkipFunctionBodies);
        TokenReader shared(tu.get(), &cache);
        // No unit here reads a precompiled file: a file entered once is placed from the extents.
        TokenReader own(tu.get(), nullptr, nullptr, true);
        for (CXCursor c : cursors_of(tu.get()))
            for (bool keep : {false, true}) {
                EXPECT_EQ(*shared.tokens(c, keep), tokens(tu.get(), c, keep)) << main;
                EXPECT_EQ(*own.tokens(c, keep), tokens(tu.get(), c, keep)) << main;
                ++compared;
            }
    }
    EXPECT_GT(compared, 20u);
}

namespace {

/// The expansion places of every cursor of a unit and of its extent's bounds, as libclang gives
/// them and as FilePlaces does; and whether each cursor has tokens, both ways (`own_entries`: the
/// unit read no precompiled file, and a reader may take that as given).
void expect_places_of(CXTranslationUnit tu, const std::string& what, bool own_entries) {
    using namespace executor::clanglib;
    const Api& a = api();
    FilePlaces places(tu);
    LineCache lines;
    FilePlaces shared_lines(tu, &lines);
    TokenReader reader(tu, nullptr, nullptr, own_entries);
    size_t compared = 0;
    for (CXCursor c : cursors_of(tu)) {
        const CXSourceRange extent = a.clang_getCursorExtent(c);
        for (CXSourceLocation loc :
             {a.clang_getCursorLocation(c), a.clang_getRangeStart(extent), a.clang_getRangeEnd(extent)}) {
            CXFile file = nullptr;
            unsigned line = 0, column = 0, offset = 0;
            a.clang_getExpansionLocation(loc, &file, &line, &column, &offset);
            for (FilePlaces* p : {&places, &shared_lines}) {
                const FilePlaces::Place got = p->place(loc);
                EXPECT_EQ(got.file == nullptr, file == nullptr) << what;
                if (!file || !got.file) continue;
                EXPECT_TRUE(a.clang_File_isEqual(got.file, file)) << what;
                EXPECT_EQ(got.offset, offset) << what << " " << a.text(a.clang_getFileName(file));
                EXPECT_EQ(p->line(loc), line) << what << " " << a.text(a.clang_getFileName(file)) << ":" << offset;
                ++compared;
            }
        }
        EXPECT_EQ(reader.has_tokens(c), !tokens(tu, c, false).empty())
            << what << " " << a.text(a.clang_getCursorSpelling(c));
    }
    EXPECT_GT(compared, 40u) << what;
}

}  // namespace

// The places a walk reads (file, offset, line) are libclang's own: for a header entered twice, for
// declarations made by macros, for lines ended by CR LF or by a lone CR, and for declarations
// read from a precompiled file.
TEST(ClangPlaces, PlacesLinesAndTokensAreLibclangsOwn) {
    using namespace executor::clanglib;
    const Api& a = api();
    testsupport::TempDir d;
    testsupport::write_file(
        d.path() + "/lib/macros.h",
        "#define LIB_API extern\n#define LIB_FN(name) int name(void)\n#define LIB_ALL LIB_API int all(void);\n");
    // No guard: entered twice, each time its own entry.
    testsupport::write_file(d.path() + "/lib/twice.h",
                            "LIB_API int twice_fn(long n);\nLIB_FN(twice_made);\nstruct twice_s;\n");
    testsupport::write_file(d.path() + "/lib/cr.h",
                            "/* lone\rcarriage\rreturns */\rint cr_a(void);\r\rint cr_b(int x);\r");
    // Entered twice, its declaration begins in the file the first time and in a macro the second:
    // only the second asks where the file's first entry lies.
    testsupport::write_file(d.path() + "/lib/maybe.h", "LIB_MAYBE int maybe_fn(long n);\n");
    // The first line a walk asks for says nothing of the line ends after it.
    testsupport::write_file(d.path() + "/lib/late.h", "int late_a(void);\rint late_b(void);\r\n\rint late_c(void);\n");
    testsupport::write_file(
        d.path() + "/lib/main.h",
        "#include <lib/macros.h>\r\n#include <lib/twice.h>\r\n/* crlf\r\n */ int main_a(int);\r\n"
        "#include <lib/cr.h>\n#include <lib/late.h>\n#include <lib/twice.h>\nLIB_ALL\nLIB_FN(main_made);\n"
        "struct m { int x;\n  LIB_API_NONE; long y; };\nLIB_API int main_b(struct m *p);\n"
        "#define LIB_MAYBE\n#include <lib/maybe.h>\n#undef LIB_MAYBE\n#define LIB_MAYBE extern\n#include <lib/maybe.h>\n");
    const std::vector<std::string> args{"-I" + d.path(), "-x", "c", "-nostdinc"};
    Index index;
    {
        TranslationUnit tu(index, d.path() + "/lib/main.h", args, CXTranslationUnit_SkipFunctionBodies);
        expect_places_of(tu.get(), "full parse", false);
        expect_places_of(tu.get(), "full parse, its entries its own", true);
    }
    // The same declarations behind a precompiled file.
    testsupport::write_file(d.path() + "/pre.h",
                            "#include <lib/macros.h>\n#include <lib/twice.h>\n#include <lib/cr.h>\n");
    const std::string pch = d.path() + "/pre.pch";
    {
        TranslationUnit pre(index, d.path() + "/pre.h", args,
                            CXTranslationUnit_SkipFunctionBodies | CXTranslationUnit_Incomplete |
                                CXTranslationUnit_ForSerialization);
        ASSERT_EQ(a.clang_saveTranslationUnit(pre.get(), pch.c_str(), CXSaveTranslationUnit_None), CXSaveError_None);
    }
    std::vector<std::string> through = args;
    through.insert(through.end(), {"-include-pch", pch});
    TranslationUnit tu(index, d.path() + "/lib/main.h", through, CXTranslationUnit_SkipFunctionBodies);
    expect_places_of(tu.get(), "through a precompiled file", false);
}
