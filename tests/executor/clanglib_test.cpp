#include <gtest/gtest.h>

#include "executor/clanglib.hpp"
#include "support/tempdir.hpp"
#include "tool/pytext.hpp"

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
    testsupport::write_file(d.path() + "/lib/export.h",
                            "#define LIB_API __attribute__((visibility(\"default\")))\n"
                            "#define LIB_DECL(type, name) type name\n");
    testsupport::write_file(d.path() + "/lib/api.h",
                            "#include <lib/export.h>\n"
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
    testsupport::write_file(d.path() + "/lib/export.h",
                            "#define LIB_API __attribute__((visibility(\"default\")))\n"
                            "#define LIB_DECL(type, name) type name\n");
    testsupport::write_file(d.path() + "/lib/types.h",
                            "#include <lib/export.h>\n/* counts */ typedef unsigned long count_t;\n"
                            "struct pair { int a; /* second */ long b; };\n"
                            "LIB_API count_t pair_sum(const struct pair *p, count_t n);\n"
                            "LIB_DECL(int, wrapped)(long v);\n");
    testsupport::write_file(d.path() + "/lib/api.h",
                            "#include <lib/types.h>\nLIB_API int use(struct pair p, count_t c);\n"
                            "#define LOCAL extern\nLOCAL int local(void);\n");
    const std::vector<std::string> args{"-I" + d.path(), "-x", "c", "-nostdinc"};
    Index index;
    TokenCache cache;
    size_t compared = 0;
    // types.h first: api.h, parsed second, meets its declarations in the cache.
    for (const char* main : {"/lib/types.h", "/lib/api.h", "/lib/types.h"}) {
        TranslationUnit tu(index, d.path() + main, args, CXTranslationUnit_SkipFunctionBodies);
        TokenReader shared(tu.get(), &cache);
        for (CXCursor c : cursors_of(tu.get()))
            for (bool keep : {false, true}) {
                EXPECT_EQ(*shared.tokens(c, keep), tokens(tu.get(), c, keep)) << main;
                ++compared;
            }
    }
    EXPECT_GT(compared, 20u);
}
