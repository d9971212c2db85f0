// The header API comparison reuses parse work (the values that a later header replaces left
// unread, a header parsed once for both packages). Its tables and records must be those of
// parsing and reading every header in full: on the headers of installed Debian packages at two
// "versions", and on package headers that shadow what the forced includes pull in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "collector/magicfile.hpp"
#include "executor/clanglib_internal.hpp"
#include "executor/hdrdiff.hpp"
#include "executor/hdrdiff_internal.hpp"
#include "hdrdiff_support.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/logger.hpp"

using namespace executor;
namespace fs = std::filesystem;

namespace {

using hdrtest::AtLevel;

// The regular .h files of an installed package below `below` (directly in it when `flat`),
// sorted, at most `most`.
std::vector<std::string> installed_headers(const std::string& package, const std::string& below, bool flat,
                                           size_t most) {
    auto r = tool::run_process({"dpkg", "-L", package});
    std::vector<std::string> out;
    if (r.status != 0) return out;
    for (const auto& line : tool::py_split(r.out, "\n")) {
        std::error_code ec;
        if (tool::starts_with(line, below) && tool::ends_with(line, ".h") &&
            (!flat || line.find('/', below.size()) == std::string::npos) &&
            fs::is_regular_file(fs::symlink_status(line, ec)))
            out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    if (out.size() > most) out.resize(most);
    return out;
}

// One side's copy below `root`, unpacked like a package; the target side gets new declarations
// in every fifth header and a changed structure in every seventh.
std::vector<std::string> copy_side(const std::vector<std::string>& headers, const std::string& root, bool target) {
    std::vector<std::string> out;
    for (size_t i = 0; i < headers.size(); ++i) {
        std::string dst = root + (target ? "/_target_x__rpm__" : "/_origin_x__rpm__") + headers[i];
        fs::create_directories(fs::path(dst).parent_path());
        fs::copy_file(headers[i], dst);
        if (target && i % 5 == 0)
            std::ofstream(dst, std::ios::app) << "\nint reuse_added_" << i << "(long reuse_arg);\n";
        if (target && i % 7 == 0)
            std::ofstream(dst, std::ios::app) << "\nstruct reuse_probe { int a; long b[" << i << "]; };\n";
        if (!target && i % 7 == 0) std::ofstream(dst, std::ios::app) << "\nstruct reuse_probe { int a; };\n";
        out.push_back(dst);
    }
    return out;
}

using hdrtest::side_tables;

std::string records(const std::vector<std::string>& origin, const std::vector<std::string>& target, bool reuse) {
    return hdrtest::records(origin, target, reuse, 4);
}

}  // namespace

TEST(ParseReuse, InstalledHeadersGiveTheTablesOfFullParses) {
    AtLevel level(tool::LogLevel::info);
    struct Set {
        const char* package;
        const char* below;
        bool flat;
        size_t most;
    };
    // OpenSSL's headers include each other a lot; the kernel's folder holds a stddef.h and the C
    // library's holds stdint.h and the forced unistd.h and sys/*.h, both shadowing. (libclang 16
    // crashes on some kernel headers of the subfolders, whichever way they are parsed.)
    const Set sets[] = {{"libssl-dev", "/usr/include/", false, 200},
                        {"linux-libc-dev", "/usr/include/linux/", true, 60},
                        {"libc6-dev", "/usr/include/", true, 40}};
    size_t ran = 0;
    for (const Set& set : sets) {
        auto headers = installed_headers(set.package, set.below, set.flat, set.most);
        if (headers.empty()) continue;
        ++ran;
        testsupport::TempDir d;
        auto origin = copy_side(headers, d.path(), false);
        auto target = copy_side(headers, d.path(), true);
        for (const auto* side : {&origin, &target}) {
            const std::string full = side_tables(*side, false, 4);
            EXPECT_NE(full.find("func "), std::string::npos) << set.package;
            // Side by side, a unit takes stand-ins for what later units said they store: a key
            // said and never stored would leave a stand-in, and the side read a second time.
            const size_t again = detail::sides_read_again();
            for (unsigned jobs : {1u, 5u})
                EXPECT_EQ(side_tables(*side, true, jobs), full) << set.package << " " << jobs;
            EXPECT_EQ(detail::sides_read_again(), again) << set.package;
        }
        EXPECT_EQ(records(origin, target, true), records(origin, target, false)) << set.package;
    }
    EXPECT_GT(ran, 0u) << "no Debian -dev package with headers is installed";
}

TEST(ParseReuse, HeadersShadowingTheForcedIncludes) {
    AtLevel level(tool::LogLevel::info);
    const std::string builtin = clanglib::builtin_include_dir();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        const char* expect;  // a line the full parse gives, showing the shadow took effect
    };
    // The compiler's stdint.h includes the next stdint.h in the search path: the package's.
    const std::string uses = "#include <stdint.h>\n#include <stddef.h>\n#ifdef PKG_SHADOW\nint shadowed_fn(void);\n"
                             "#endif\nstruct s { int32_t x; size_t n; };\n";
    const Case cases[] = {
        {"stdint.h of the package",
         {{"usr/include/pkg/a.h", hdrtest::guarded(uses)},
          {"usr/include/pkg/stdint.h", hdrtest::guarded("#define PKG_SHADOW 1\ntypedef int int32_t;\n", "S_H")}},
         "func shadowed_fn"},
        {"shadow seen only from the second header on",
         {{"usr/include/pkg/first.h", hdrtest::guarded("#include <stddef.h>\nsize_t first_fn(void);\n", "F_H")},
          {"usr/include/pkg/a.h", hdrtest::guarded(uses)},
          {"usr/include/pkg/stdint.h", hdrtest::guarded("#define PKG_SHADOW 1\ntypedef int int32_t;\n", "S_H")}},
         "func shadowed_fn"},
        {"unistd.h and sys/types.h of the package",
         {{"usr/include/pkg/b.h",
           hdrtest::guarded("#include <unistd.h>\n#include <sys/types.h>\nstruct t { pkg_pid_t p; };\n", "B_H")},
          {"usr/include/pkg/unistd.h", hdrtest::guarded("typedef int pkg_pid_t;\nint pkg_close(int);\n", "U_H")},
          {"usr/include/pkg/sys/types.h", hdrtest::guarded("typedef long pkg_off_t;\n", "T_H")}},
         "func pkg_close"},
    };
    for (const Case& c : cases) {
        testsupport::TempDir d;
        auto headers = hdrtest::write_headers(d.path(), "pkg", c.files);
        const std::string full = side_tables(headers, false, 1);
        EXPECT_NE(full.find(c.expect), std::string::npos) << c.name << "\n" << full;
        for (unsigned jobs : {1u, 3u}) EXPECT_EQ(side_tables(headers, true, jobs), full) << c.name << " " << jobs;
    }
    // The compiler's own stddef.h listed as a package header: its declarations are recorded.
    testsupport::TempDir d;
    auto headers = hdrtest::write_headers(d.path(), "pkg", {{"usr/include/pkg/c.h", hdrtest::guarded(uses)}});
    headers.insert(headers.begin(), builtin + "/stddef.h");
    const std::string full = side_tables(headers, false, 1);
    EXPECT_NE(full.find("typedef size_t"), std::string::npos) << full;
    EXPECT_EQ(side_tables(headers, true, 1), full);
}

TEST(ParseReuse, DiagnosticsAreThoseOfFullParses) {
    // At debug level every diagnostic is logged: the forced includes (unistd.h and the sys/
    // headers, missing here) fail in the same place as in full parses.
    AtLevel level(tool::LogLevel::debug);
    testsupport::TempDir d;
    auto headers = hdrtest::write_headers(
        d.path(), "pkg",
        {{"usr/include/pkg/a.h", hdrtest::guarded("#include <pkg/b.h>\nstruct a { size_t n; b_t b; };\nint f(\n")},
         {"usr/include/pkg/b.h",
          hdrtest::guarded("#include <stdio.h>\ntypedef FILE *b_t;\nunknown_t g(void);\n", "B_H")}});
    std::vector<std::string> logs[2];
    for (bool reuse : {false, true}) {
        hdrtest::LogCapture capture;
        side_tables(headers, reuse, 1);
        logs[reuse] = capture.lines();
    }
    EXPECT_FALSE(logs[0].empty());
    EXPECT_EQ(logs[1], logs[0]);
}

// A header whose parse reads the same bytes through the same lookups in both packages is parsed
// once; the records are those of parsing both sides in full, whatever differs around it. An
// unnamed type reads the same in both packages however their folders are named.
TEST(ParseReuse, HeadersParsedOnceForBothPackages) {
    AtLevel level(tool::LogLevel::info);
    const std::string a_h = hdrtest::guarded(
        "#include <stdbool.h>\n#include \"b.h\"\n#include <stdio.h>\n#ifdef SHADOW_SEEN\nint shadow_fn(void);\n#endif\n"
        "struct a_s { struct { int x; } in; union { int u; float f; } un; struct b_s *b; };\n"
        "struct { int q; } a_var;\nbool a_f(bool *flag, struct a_s *s);\nenum { A_ONE, A_TWO };\n",
        "A_H");
    const std::string b_h = hdrtest::guarded("struct b_s { long n; };\nint b_f(struct b_s *b);\n", "B_H");
    const std::string c_h = hdrtest::guarded("#include <pkg/b.h>\nint c_f(const struct b_s *b);\n", "C_H");
    using Files = std::vector<std::pair<std::string, std::string>>;
    const Files base = {{"usr/include/pkg/a.h", a_h}, {"usr/include/pkg/b.h", b_h}, {"usr/include/pkg/c.h", c_h}};
    struct Case {
        const char* name;
        Files target;             // the headers of the target, in list order
        Files other;              // further files of the target, not in its header list
        size_t least, most;       // headers of the target that may take the origin's records
        bool origin_too = false;  // the origin holds the target's headers, not the base
    };
    Files b_changed = base;
    b_changed[1].second = hdrtest::guarded("struct b_s { long n; int more; };\nint b_f(struct b_s *b);\n", "B_H");
    Files file_named = base;
    file_named[2].second = hdrtest::guarded("#include <pkg/b.h>\nstatic const char c_where[] = __FILE__;\n", "C_H");
    // The name pasted together: a word search does not see it, and clang sizes the array by
    // the length of each side's path.
    Files name_pasted = base;
    name_pasted[2].second = hdrtest::guarded(
        "#include <pkg/b.h>\n#define C_CAT(a, b) a##b\nstatic const char c_where[sizeof(C_CAT(__FI, LE__))];\n", "C_H");
    // A paste that no piece of the header's text can make into such a name.
    Files other_paste = base;
    other_paste[2].second = hdrtest::guarded(
        "#include <pkg/b.h>\n#define C_CAT(a, b) a##b\n#define C_STR(a) #a\nint C_CAT(c_, f)(const struct b_s *b);\n"
        "static const char c_what[] = C_STR(c_f);\n",
        "C_H");
    Files moved = {base[1], base[0], base[2]};
    Files added_apart = {{"usr/include/other/new_types.h", hdrtest::guarded("typedef int new_t;\n", "NEW_TYPES_H")},
                         {"usr/include/other/new.h",
                          hdrtest::guarded("#include \"new_types.h\"\nnew_t new_f(void);\n", "NEW_H")},
                         base[0],
                         base[1],
                         base[2]};
    Files added = {
        {"usr/include/pkg/new.h", hdrtest::guarded("int new_f(void);\n", "NEW_H")}, base[0], base[1], base[2]};
    // The compiler's stdint.h, forced into every unit, includes the package's, which tests for
    // files: their lookups are compared as an include's.
    Files tests_for = base;
    tests_for.push_back({"usr/include/stdint.h",
                         hdrtest::guarded("#if __has_include(<pkg/opt.h>)\ntypedef int pkg_opt_t;\n#endif\n"
                                          "#if __has_include(\"b.h\")\nint pkg_has_b(void);\n#endif\n",
                                          "PKG_STDINT_H")});
    const Case cases[] = {
        {"identical", base, {}, 3, 3},
        {"an included header changed", b_changed, {}, 0, 0},
        // Only a.h looks stdio.h up.
        {"a failed lookup that finds a file there",
         base,
         {{"usr/include/pkg/stdio.h", "#define SHADOW_SEEN 1\n"}},
         2,
         2},
        {"a header that names its own file", file_named, {}, 0, 2, true},
        {"a header that pastes its own file's name", name_pasted, {}, 0, 2, true},
        {"a header that pastes other names", other_paste, {}, 3, 3, true},
        {"a test for a file", tests_for, {}, 4, 4, true},
        // a.h and b.h are parsed before the folder of that stdint.h is searched (c.h adds it).
        {"a test that finds a file there", tests_for, {{"usr/include/pkg/opt.h", "#define PKG_OPT 1\n"}}, 2, 2, true},
        // a.h's search folders come in another order: it is parsed again.
        {"the header list in another order", moved, {}, 2, 3},
        {"a header added in front", added, {}, 3, 3},
        // Its folder is searched by every later parse, in vain.
        {"a header added in a folder of its own", added_apart, {}, 3, 3},
        // The target's b.h is a link (so not a header of its list): a link may lead anywhere,
        // and the headers that look b.h up are parsed on each side.
        {"a header reached through a link", base, {{"usr/include/pkg/real/b.h", b_h}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir d;
        Files origin_files = base;
        if (c.origin_too) origin_files = c.target;
        const auto origin = hdrtest::write_headers(d.path(), "origin", origin_files);
        // A longer folder name on the target side, as package versions give.
        const auto target = hdrtest::write_headers(d.path(), "target-2.0", c.target);
        for (const auto& [rel, content] : c.other)
            testsupport::write_file(d.path() + "/_target-2.0_x__rpm__/" + rel, content);
        if (std::string(c.name) == "a header reached through a link") {
            const std::string b = d.path() + "/_target-2.0_x__rpm__/usr/include/pkg/b.h";
            fs::remove(b);
            fs::create_symlink("real/b.h", b);
        }
        EXPECT_EQ(records(origin, target, true), records(origin, target, false));

        ApiCompareExecutor ex(nullptr, nullptr);
        auto memo = new_parse_memo();
        const std::string full_origin = side_tables(origin, false, 1);
        const std::string full_target = side_tables(target, false, 1);
        for (unsigned jobs : {1u, 3u}) {
            ex.parse_jobs = jobs;
            memo = new_parse_memo();
            EXPECT_EQ(hdrtest::tables_text(ex.extract_symbols(origin, nullptr, memo.get())), full_origin) << jobs;
            EXPECT_EQ(hdrtest::tables_text(ex.extract_symbols(target, nullptr, memo.get())), full_target) << jobs;
            EXPECT_GE(headers_taken(*memo), c.least) << jobs;
            EXPECT_LE(headers_taken(*memo), c.most) << jobs;
        }
        if (std::string(c.name) == "identical") {
            // Nothing changed: the records are those of the package compared with itself.
            EXPECT_EQ(records(origin, target, true), records(origin, origin, true));
            EXPECT_EQ(full_origin, full_target);
        }
        if (c.target == name_pasted) {
            // Each side's records as clang reads its own path.
            const auto where = [&](const std::string& tables) {
                const size_t at = tables.find("c_where");
                const size_t from = tables.find("char[", at), to = tables.find(']', from);
                return at == std::string::npos || from == std::string::npos ? "" : tables.substr(from, to + 1 - from);
            };
            EXPECT_NE(where(full_origin), "");
            EXPECT_NE(where(full_target), "");
            EXPECT_NE(where(full_origin), where(full_target));
        }
        if (std::string(c.name) == "a failed lookup that finds a file there") {
            EXPECT_NE(full_target.find("shadow_fn"), std::string::npos);
        }
        if (c.target == tests_for) {
            EXPECT_NE(full_target.find("func pkg_has_b"), std::string::npos) << full_target;
            EXPECT_EQ(full_target.find("pkg_opt_t") != std::string::npos, !c.other.empty()) << full_target;
        }
    }
}

// After an error libclang spells _Bool as bool where the bool macro of stdbool.h is defined.
TEST(ParseReuse, ABoolAfterAnErrorReadsAsInAFullParse) {
    AtLevel level(tool::LogLevel::info);
    testsupport::TempDir d;
    const auto headers = hdrtest::write_headers(
        d.path(), "pkg",
        {{"usr/include/pkg/p.h", hdrtest::guarded("UNKNOWN_MACRO(p_free);\nbool p_set(int x, bool in);\n", "P_H")}});
    const std::string full = side_tables(headers, false, 1);
    EXPECT_NE(full.find("p_set(int, bool)"), std::string::npos) << full;
    EXPECT_EQ(side_tables(headers, true, 1), full);
}

// An unnamed type takes the name of its type definition, which a macro may make another in each
// header that includes it (a header of templates included for several types, or a name chosen by
// its includer): it keeps no stand-in, so the side is read once, with the tables of full parses.
TEST(ParseReuse, AnUnnamedTypeNamedOtherwiseInEachHeaderIsReadOnce) {
    AtLevel level(tool::LogLevel::info);
    using Files = std::vector<std::pair<std::string, std::string>>;
    const std::string named = "#ifndef PKG_NAME\n#define PKG_NAME first_t\n#endif\n"
                              "typedef struct { int x; long y; } PKG_NAME;\nint named_f(PKG_NAME *p);\n";
    const std::string templ = "typedef struct { PKG_T x; long y; } PKG_NAME;\n"
                              "typedef enum { PKG_ONE = sizeof(PKG_T) } PKG_KIND;\n";
    const auto user = [](const std::string& t, const std::string& name, const std::string& guard) {
        return hdrtest::guarded("#define PKG_T " + t + "\n#define PKG_NAME " + name + "_t\n#define PKG_KIND " + name +
                                    "_kind\n#define PKG_ONE " + name +
                                    "_one\n#include <pkg/templ.h>\n"
                                    "#undef PKG_T\n#undef PKG_NAME\n#undef PKG_KIND\n#undef PKG_ONE\nint " +
                                    name + "_f(" + name + "_t *p);\n",
                                guard);
    };
    const struct {
        const char* name;
        Files files;
        std::vector<const char*> expect;  // lines the full parse gives
    } cases[] = {
        {"a name its includer chooses",
         {{"usr/include/pkg/first.h", hdrtest::guarded("#define PKG_NAME second_t\n#include <pkg/named.h>\n", "F_H")},
          {"usr/include/pkg/named.h", named},
          {"usr/include/pkg/other.h", hdrtest::guarded("#include <pkg/named.h>\nint other_f(void);\n", "O_H")}},
         {"type second_t => StructNodeData", "type first_t => StructNodeData"}},
        {"templates included for three types",
         {{"usr/include/pkg/a.h", user("int", "a", "A_H")},
          {"usr/include/pkg/b.h", user("long", "b", "B_H")},
          {"usr/include/pkg/c.h", user("short", "c", "C_H")},
          {"usr/include/pkg/all.h", hdrtest::guarded("#include <pkg/a.h>\n#include <pkg/c.h>\n", "ALL_H")},
          {"usr/include/pkg/templ.h", templ}},
         {"type a_t => StructNodeData", "type b_t => StructNodeData", "type c_t => StructNodeData",
          "type b_kind => EnumNodeData"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir d;
        const auto headers = hdrtest::write_headers(d.path(), "pkg", c.files);
        const std::string full = side_tables(headers, false, 1);
        for (const char* line : c.expect) EXPECT_NE(full.find(line), std::string::npos) << line << "\n" << full;
        const size_t again = detail::sides_read_again();
        for (unsigned jobs : {1u, 3u}) EXPECT_EQ(side_tables(headers, true, jobs), full) << jobs;
        EXPECT_EQ(detail::sides_read_again(), again);
    }
}

// libmagic types a header by its bytes: a header the other side holds byte for byte takes the
// answer given there.
TEST(ParseReuse, LibmagicIsAskedOncePerHeaderBytesOfAPair) {
    AtLevel level(tool::LogLevel::info);
    testsupport::TempDir d;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"usr/include/pkg/a.h", hdrtest::guarded("int a_f(void);\n", "A_H")},
        {"usr/include/pkg/b.h", hdrtest::guarded("int b_f(void);\n", "B_H")},
        {"usr/include/pkg/c.hpp", "#include <vector>\nclass C { std::vector<int> v; };\n"}};
    auto changed = files;
    changed[1].second = hdrtest::guarded("int b_f(long);\n", "B_H");
    const auto origin = hdrtest::write_headers(d.path(), "origin", files);
    for (const auto& [what, target_files, asked] :
         {std::tuple{"the same headers", files, 3ull}, std::tuple{"one header changed", changed, 4ull}}) {
        const auto target = hdrtest::write_headers(d.path(), what[4] == 's' ? "same" : "changed", target_files);
        // One job: every question is put on this thread, where they are counted.
        HeaderListPackage o(origin, "pkg-1", "pkg-1.src.rpm"), t(target, "pkg-2", "pkg-2.src.rpm");
        ApiCompareExecutor ex(&o, &t);
        ex.parse_jobs = 1;
        const uint64_t before = collector::magicfile::questions_asked();
        const std::string reused = ex.compare().dump();
        EXPECT_EQ(collector::magicfile::questions_asked() - before, asked) << what;
        EXPECT_EQ(reused, records(origin, target, false)) << what;
        EXPECT_EQ(records(origin, target, true), reused) << what;
    }
}

// A unit parsed while later ones still run says which keys its walk will store, for the earlier
// units to leave to it: the named structures, enumerations and functions of the package's headers.
// A key said and not stored would leave a stand-in (the side read a second time); one stored and
// not said costs a full walk elsewhere.
TEST(ParseReuse, AUnitSaysTheKeysItsWalkStores) {
    AtLevel level(tool::LogLevel::info);
    testsupport::TempDir d;
    const auto headers = hdrtest::write_headers(
        d.path(), "pkg",
        {{"usr/include/pkg/a.h",
          hdrtest::guarded("#include <stdio.h>\n#include <pkg/b.h>\n#define PKG_DECL(n) int n(void);\n"
                           "int plain_fn(int x);\nstruct named_s { int a; };\nenum named_e { NAMED_ONE };\n"
                           "typedef struct { int x; } anon_t;\ntypedef enum { ANON_ONE } anon_e;\n"
                           "struct { int q; } a_var;\nunion named_u { int a; };\nPKG_DECL(made_fn)\n"
                           "int split_fn(\n#include \"args.h\"\n);\nstatic inline int inline_fn(void) { return 1; }\n",
                           "A_H")},
         {"usr/include/pkg/b.h", hdrtest::guarded("int b_fn(void);\nstruct b_s;\n", "B_H")},
         {"usr/include/pkg/args.h", "int a, int b\n"}});
    std::exception_ptr error;
    const auto jobs = detail::parse_jobs(headers, nullptr, error);
    ASSERT_FALSE(error);
    ASSERT_EQ(jobs.size(), 2u);  // args.h is no C header
    const clanglib::Index index;
    const clanglib::TranslationUnit tu(index, jobs[0].path, jobs[0].args, detail::kParseOptions);
    // Job 1 of 3: job 2 never says anything, so the unit waits its bounded while and goes on.
    detail::LaterWrites later(headers, true, 3);
    later.announce(1, clanglib::api(), tu.get());
    const std::string tables = side_tables(headers, false, 1);
    using K = detail::Action::Kind;
    const struct {
        K kind;
        const char* key;
        bool said;
    } cases[] = {
        {K::kFunc, "plain_fn", true}, {K::kFunc, "made_fn", true}, {K::kFunc, "inline_fn", true},
        {K::kFunc, "b_fn", true},     {K::kType, "named_s", true}, {K::kType, "named_e", true},
        {K::kType, "b_s", true},      {K::kType, "anon_t", false}, {K::kType, "anon_e", false},
        {K::kType, "named_u", false}, {K::kFunc, "printf", false}, {K::kType, "_IO_FILE", false},
        {K::kFunc, "split_fn", true},  // its tokens are read across the two files
    };
    for (const auto& c : cases) {
        EXPECT_EQ(later.replaced(0, c.kind, c.key), c.said) << c.key;
        EXPECT_FALSE(later.replaced(1, c.kind, c.key)) << c.key;  // said for job 1, not after it
        // What is said is what the walk stores: the tables of the unit read in full hold it.
        const std::string line = std::string(c.kind == K::kFunc ? "func " : "type ") + c.key + " =>";
        if (c.said) {
            EXPECT_NE(tables.find(line), std::string::npos) << line << "\n" << tables;
        }
    }
    // Nothing at all is said once every later job has ended, as at one job.
    detail::LaterWrites ended(headers, true, 2);
    ended.ended(1);
    ended.announce(0, clanglib::api(), tu.get());
    EXPECT_FALSE(ended.replaced(0, K::kFunc, "plain_fn"));
}
