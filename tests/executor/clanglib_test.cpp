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
