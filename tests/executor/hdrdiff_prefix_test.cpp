// Headers that begin the same way share one precompiled prefix per side. The tables and records
// must be those of full parses, on headers laid out as a GLib-like package, and a header for
// which any condition of the move fails is parsed in full.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "executor/hdrdiff.hpp"
#include "executor/hdrdiff_internal.hpp"
#include "hdrdiff_support.hpp"
#include "tool/config/jobbudget.hpp"
#include "tool/logger.hpp"

using namespace executor;
using hdrtest::AtLevel;

TEST(HeaderHeads, WhatMovesIntoAPrefix) {
    struct Case {
        const char* name;
        std::string text;
        bool moves;
        std::string guard;
        std::vector<std::string> tests, moved;
    };
    const Case cases[] = {
        {"a guard and its include",
         "/* c */\n#ifndef A_H\n#define A_H\n#include <p/t.h>\nint x;\n#endif\n",
         true,
         "A_H",
         {},
         {"p/t.h"}},
        {"a test whose block holds an #error",
         "#ifndef A_H\n#define A_H\n#if !defined (INSIDE) && !defined (COMP)\n#error \"Only <p/p.h> can be included\"\n"
         "#endif\n#include <p/t.h>\n",
         true,
         "A_H",
         {"INSIDE", "COMP"},
         {"p/t.h"}},
        {"#pragma once and comments across lines",
         "#pragma once\n#include <a.h> /* x\n y */\n// c\n#  include<b.h>\n",
         true,
         "",
         {},
         {"a.h", "b.h"}},
        {"a spliced guard", "#ifndef A_\\\nH\n#define A_H\n#include <a.h>\n", true, "A_H", {}, {"a.h"}},
        {"an #ifndef that guards nothing is a test",
         "#ifndef X\n#error x\n#endif\n#include <a.h>\n",
         true,
         "",
         {"X"},
         {"a.h"}},
        {"a definition ends the moved block",
         "#ifndef A_H\n#define A_H\n#include <a.h>\n#define X 1\n#include <b.h>\n",
         true,
         "A_H",
         {},
         {"a.h"}},
        {"a quoted include first", "#include \"q.h\"\n#include <a.h>\n", false, "", {}, {}},
        {"an include inside a test", "#ifdef X\n#include <a.h>\n#endif\n#include <b.h>\n", false, "", {}, {}},
        {"a comment mark in an #error", "#if X\n#error don't /* here\n#endif\n#include <a.h>\n", false, "", {}, {}},
        {"a trigraph before the include", "/* ?\?/ */\n#include <a.h>\n", false, "", {}, {}},
        {"__COUNTER__ in a test", "#if __COUNTER__\n#error x\n#endif\n#include <a.h>\n", false, "", {}, {}},
        {"a byte order mark", "\xef\xbb\xbf#include <a.h>\n", false, "", {}, {}},
        {"include_next", "#include_next <a.h>\n", false, "", {}, {}},
        {"something after the name", "#include <a.h> x\n", false, "", {}, {}},
        {"code first", "int x;\n#include <a.h>\n", false, "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto head = detail::read_head(c.text);
        ASSERT_EQ(head.has_value(), c.moves);
        if (!head) continue;
        EXPECT_EQ(head->guard, c.guard);
        EXPECT_EQ(head->tests, c.tests);
        EXPECT_EQ(head->moved, c.moved);
    }
}

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

const std::string kTypesPath = "usr/include/gpkg-1/gpkg/gtypes.h";

// The shared beginning of a GLib-like package: more than a prefix needs to be worth making, an
// unnamed structure inside a union, a type only declared here, bool, enumerations and an error
// (libclang then spells bool as bool).
std::string types_h(const std::string& extra = "", bool pragma_once = false) {
    std::string body =
        "#include <gpkg/gversion.h>\n#include <stdio.h>\n"
        "typedef int gboolean;\ntypedef double gdouble;\ntypedef unsigned int guint;\ntypedef char gchar;\n"
        "typedef union _GDoubleIEEE754 GDoubleIEEE754;\n"
        "union _GDoubleIEEE754 { gdouble v_double; struct { guint mantissa_low : 32; guint mantissa_high : 20;\n"
        "  guint biased_exponent : 11; guint sign : 1; } mpn; };\n"
        "struct _GMixed { union { int a; struct { char c; } in; } u; int tail; };\n"
        "typedef struct _GLater GLater;\ntypedef struct { bool on; int n; } GFlags;\n"
        "typedef enum { G_ONE, G_TWO = 4 } GCount;\nenum GNamed { G_N1 = -1, G_N2 };\n"
        "GPKG_API bool g_flag_get(GFlags *f, bool *out);\ng_unknown_t g_broken(void);\n"
        "extern const gchar *g_names[3];\n" +
        extra;
    // Enough declarations that the prefix is worth making.
    for (int i = 0; i < 1600; ++i)
        body += "GPKG_API gboolean g_generated_function_number_" + std::to_string(i) +
                " (const gchar *text, guint length, gdouble weight);\n";
    return pragma_once ? "#pragma once\n" + body : hdrtest::guarded(body, "__G_TYPES_H__");
}

const std::string kCheck = "#if !defined (__GPKG_INSIDE__) && !defined (GPKG_COMPILATION)\n"
                           "#error \"Only <gpkg.h> can be included directly.\"\n#endif\n";

// A header that begins like every GLib header, its own declarations after.
std::string user_h(const std::string& guard, const std::string& body, const std::string& before = kCheck) {
    return "/* gpkg - a package like GLib */\n" + hdrtest::guarded(before + "#include <gpkg/gtypes.h>\n" + body, guard);
}

Files package(int version) {
    const std::string v = std::to_string(version);
    return {
        {"usr/include/gpkg-1/gpkg/gversion.h",
         hdrtest::guarded("#define GPKG_API extern\n#define GPKG_VERSION " + v + "\n", "__G_VERSION_H__")},
        {kTypesPath, types_h()},
        {"usr/include/gpkg-1/gpkg/garray.h",
         user_h("__G_ARRAY_H__",
                "typedef struct _GArray GArray;\nstruct _GArray { gchar *data; guint len; GDoubleIEEE754 d; };\n"
                "GPKG_API GArray *g_array_new(bool zero, bool clear, guint size" +
                    std::string(version > 1 ? ", guint reserve" : "") + ");\n")},
        // No error of its own: bool reads as after its prefix's error.
        {"usr/include/gpkg-1/gpkg/gflag.h", user_h("__G_FLAG_H__", "GPKG_API bool g_flag_set(GFlags *f, bool on);\n")},
        // Completes the type the prefix only declares.
        {"usr/include/gpkg-1/gpkg/glater.h",
         user_h("__G_LATER_H__", "struct _GLater { long when; guint count" + std::string(version > 1 ? ", extra" : "") +
                                     "; };\nGPKG_API GLater *g_later_new(void);\n")},
        {"usr/include/gpkg-1/gpkg/gcount.h", user_h("__G_COUNT_H__", "GPKG_API GCount g_count(enum GNamed n);\n")},
        // Includes two of them and begins otherwise: the other two keep the records their own
        // units, on top of the prefix, give.
        {"usr/include/gpkg-1/gpkg.h",
         hdrtest::guarded("#define __GPKG_INSIDE__\n#include <gpkg/garray.h>\n#include <gpkg/glater.h>\n"
                          "#undef __GPKG_INSIDE__\n",
                          "__GPKG_H__")},
    };
}

const size_t kUsers = 4;  // the headers of package() that begin with the shared include

// Every prefix of `jobs` made, one after the other.
std::unique_ptr<detail::Prefixes> made_prefixes(const std::vector<detail::ParseJob>& jobs) {
    auto prefixes = detail::Prefixes::plan(jobs);
    for (size_t k = 0; k < prefixes->size(); ++k) prefixes->make(k, nullptr);
    return prefixes;
}

// The side's tables, and how many of its parses went through a prefix.
std::string side_tables(const std::vector<std::string>& headers, bool reuse, unsigned jobs,
                        size_t* prefixed = nullptr) {
    const size_t before = detail::parses_through_prefix();
    std::string text = hdrtest::side_tables(headers, reuse, jobs);
    if (prefixed) *prefixed = detail::parses_through_prefix() - before;
    return text;
}

std::string records(const std::vector<std::string>& origin, const std::vector<std::string>& target, bool reuse) {
    return hdrtest::records(origin, target, reuse, 3, "gpkg");
}

}  // namespace

TEST(SharedPrefixes, TablesOfAGlibLikePackageAreThoseOfFullParses) {
    AtLevel level(tool::LogLevel::info);
    testsupport::TempDir d;
    const auto origin = hdrtest::write_headers(d.path(), "origin", package(1));
    const auto target = hdrtest::write_headers(d.path(), "target", package(2));
    for (const auto* side : {&origin, &target}) {
        const std::string full = side_tables(*side, false, 1);
        // What the fixture is about shows in the full parse.
        for (const char* line :
             {"type _GMixed => StructNodeData(fields='[FieldNodeData(name='tail'",
              "func g_flag_set => FuncNodeData(args='[BaseNodeData(d_type='GFlags *'", "g_flag_set(GFlags *, bool)",
              "type _GLater => StructNodeData(fields='[FieldNodeData(name='when'", "typedef GDoubleIEEE754 =>"})
            EXPECT_NE(full.find(line), std::string::npos) << line;
        for (unsigned jobs : {1u, 3u}) {
            size_t prefixed = 0;
            EXPECT_EQ(side_tables(*side, true, jobs, &prefixed), full) << jobs;
            // Beside other parses, a header taken before its prefix is made is parsed in full.
            if (jobs == 1)
                EXPECT_EQ(prefixed, kUsers);
            else
                EXPECT_LE(prefixed, kUsers);
        }
    }
    EXPECT_EQ(records(origin, target, true), records(origin, target, false));
}

// One header of each case may not go through the prefix; the others still do, where the
// prefix is made at all.
TEST(SharedPrefixes, EachConditionFallsBackToTheFullParse) {
    AtLevel level(tool::LogLevel::info);
    struct Case {
        const char* name;
        Files extra;        // headers added in front of the package's (or replacing one of its own)
        std::string types;  // the shared header, when not the usual one
        size_t through;     // headers that go through a prefix
    };
    const std::string dir = "usr/include/gpkg-1/gpkg/";
    const Case cases[] = {
        // Without guards (one would be named in the prefix, and a guarded file open while it
        // is included again is entered twice, which no prefix takes).
        {"the header is reached from its prefix",
         {{dir + "gsub.h", "#pragma once\n" + kCheck + "#include <gpkg/gtypes.h>\nint g_sub(void);\n"}},
         types_h("#include <gpkg/gsub.h>\n", true),
         kUsers},
        // gtypes.h is entered again from gsub.h while it is open: its second entry declares
        // nothing, but a full parse places its declarations by its first.
        {"a file of the prefix entered twice",
         {{dir + "gsub.h", hdrtest::guarded("#include <gpkg/gtypes.h>\nint g_sub(void);\n", "__G_SUB_H__")}},
         types_h("#include <gpkg/gsub.h>\n"),
         0},
        // As glib-object.h is: entered twice, declaring nothing.
        {"a file of the prefix entered twice that declares nothing",
         {{dir + "gall.h", hdrtest::guarded("#include <gpkg/gversion.h>\n#include <gpkg/gall.h>\n", "__G_ALL_H__")}},
         types_h("#include <gpkg/gall.h>\n"),
         kUsers},
        {"its test reads a macro the prefix defines",
         {{dir + "gtest.h",
           user_h("__G_TEST_H__", "int g_test(void);\n", "#ifndef G_TYPES_DONE\n#error \"gtypes.h first\"\n#endif\n")}},
         types_h("#define G_TYPES_DONE 1\n"),
         kUsers},
        {"its guard is named in the prefix",
         {{dir + "gnamed.h", user_h("__G_NAMED_H__", "int g_named(void);\n")}},
         types_h("#ifdef __G_NAMED_H__\nint g_seen;\n#endif\n"),
         kUsers},
        {"a definition before its include",
         {{dir + "gdef.h", user_h("__G_DEF_H__", "int g_def(void);\n", "#define G_DEF 1\n")}},
         "",
         kUsers},
        {"a forced include beside it",
         {{"usr/include/gpkg-1/other/gbeside.h", user_h("__G_BESIDE_H__", "int g_beside(void);\n")},
          {"usr/include/gpkg-1/other/unistd.h", hdrtest::guarded("int g_close(int);\n", "G_UNISTD_H")}},
         "",
         kUsers},
        // The prefix asks for gextra.h in vain; a folder searched from the fourth header on holds one.
        {"a later search folder holds what the prefix looks up",
         {{dir + "a1.h", user_h("__A1_H__", "int a1(void);\n")},
          {dir + "a2.h", user_h("__A2_H__", "int a2(void);\n")},
          {dir + "a3.h", user_h("__A3_H__", "int a3(void);\n")},
          {"usr/include/gpkg-1/compat/gextra.h", hdrtest::guarded("typedef long g_extra_t;\n", "G_EXTRA_H")},
          {dir + "gfile.h", user_h("__G_FILE_H__", "#include <gextra.h>\ng_extra_t g_file(void);\n")}},
         types_h("#if __has_include(<gextra.h>)\nint g_extra_seen;\n#endif\n"),
         3},
        {"a forced include the package ships",
         {{"usr/include/gpkg-1/sys/types.h", hdrtest::guarded("typedef long g_off_t;\n", "G_SYS_TYPES_H")},
          {dir + "guse.h", user_h("__G_USE_H__", "#include <sys/types.h>\ng_off_t g_use(void);\n")}},
         "",
         0},
        {"the prefix redefines bool after an error", {}, types_h("#undef bool\n#define bool int\n"), 0},
        {"the prefix names the main file", {}, types_h("static const char g_base[] = __BASE_FILE__;\n"), 0},
        {"the prefix pushes a pragma state",
         {},
         types_h(
             "#pragma clang attribute push (__attribute__((packed)), apply_to = record)\nstruct g_packed { char c; int i; };\n"
             "#pragma clang attribute pop\n"),
         0},
        {"a prefix too small to be worth it",
         {},
         hdrtest::guarded("#include <gpkg/gversion.h>\ntypedef int gboolean;\n"
                          "typedef char gchar;\ntypedef unsigned int guint;\n"
                          "typedef double gdouble;\ntypedef struct { bool on; } GFlags;\n"
                          "typedef union { double d; } GDoubleIEEE754;\n"
                          "typedef struct _GLater GLater;\ntypedef enum { G_ONE } GCount;\n"
                          "enum GNamed { G_N1 };\n",
                          "__G_TYPES_H__"),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir d;
        Files files = package(1);
        if (!c.types.empty())
            for (auto& [rel, text] : files)
                if (rel == kTypesPath) text = c.types;
        files.insert(files.begin() + 2, c.extra.begin(), c.extra.end());
        const auto headers = hdrtest::write_headers(d.path(), "pkg", files);
        const std::string full = side_tables(headers, false, 1);
        for (unsigned jobs : {1u, 3u}) {
            size_t prefixed = 0;
            EXPECT_EQ(side_tables(headers, true, jobs, &prefixed), full) << jobs;
            if (jobs == 1)
                EXPECT_EQ(prefixed, c.through);
            else
                EXPECT_LE(prefixed, c.through);
        }
    }
}

// At debug level each header's diagnostics are logged, its prefix's among them: no prefix is
// made, and the lines are those of full parses on the package where prefixes are shared.
TEST(SharedPrefixes, AtDebugLevelEveryHeaderIsParsedInFull) {
    testsupport::TempDir d;
    const auto headers = hdrtest::write_headers(d.path(), "pkg", package(1));
    {
        AtLevel level(tool::LogLevel::info);
        size_t prefixed = 0;
        side_tables(headers, true, 1, &prefixed);
        ASSERT_EQ(prefixed, kUsers) << "the package shares a prefix at the usual level";
    }
    std::vector<std::string> logs[2];
    std::string tables[2];
    size_t prefixed = 0;
    {
        AtLevel level(tool::LogLevel::debug);
        for (bool reuse : {false, true}) {
            hdrtest::LogCapture capture;
            tables[reuse] = side_tables(headers, reuse, 3, reuse ? &prefixed : nullptr);
            logs[reuse] = capture.lines();
        }
    }
    EXPECT_EQ(prefixed, 0u);
    EXPECT_EQ(tables[1], tables[0]);
    // Each unit's forced includes fail as they fail in the prefix.
    EXPECT_GE(logs[0].size(), headers.size());
    EXPECT_EQ(logs[1], logs[0]);
}

// What a prefix read is checked before each use: a file changed since then leaves the header to
// its full parse.
TEST(SharedPrefixes, AFileChangedSinceThePrefixWasMadeIsNotUsed) {
    AtLevel level(tool::LogLevel::info);
    testsupport::TempDir d;
    const auto headers = hdrtest::write_headers(d.path(), "pkg", package(1));
    std::exception_ptr error;
    const auto jobs = detail::parse_jobs(headers, nullptr, error);
    ASSERT_FALSE(error);
    auto prefixes = made_prefixes(jobs);
    std::vector<size_t> users;
    for (size_t i = 0; i < jobs.size(); ++i)
        if (prefixes->args_for(i, jobs[i].args)) users.push_back(i);
    ASSERT_EQ(users.size(), kUsers);
    std::ofstream(d.path() + "/_pkg_x__rpm__/usr/include/gpkg-1/gpkg/gversion.h", std::ios::app) << "/* later */\n";
    for (size_t i : users) EXPECT_FALSE(prefixes->args_for(i, jobs[i].args)) << jobs[i].path;
}

namespace {

// A prefix whose functions, structures and enumerations lie in one header and its variables and
// type definitions in another; a last header includes the first only, so that the units before
// it read the prefix's declarations from its summary and their variables and type definitions
// are the ones that stay.
Files split_package(const std::string& vars, const std::string& funcs_extra) {
    const std::string dir = "usr/include/gpkg-1/gpkg/";
    std::string funcs =
        "#define GPKG_API extern\nstruct gs { int a; bool b; };\nenum ge { E1, E2 };\nunknown_t g_err(void);\n"
        "typedef struct { int x; bool y; } g_anon_t;\n" +
        funcs_extra;
    for (int i = 0; i < 2400; ++i)
        funcs += "GPKG_API int g_split_function_number_" + std::to_string(i) +
                 " (const char *text, unsigned length);\n";
    return {
        {dir + "gfuncs.h", hdrtest::guarded(funcs, "__G_FUNCS_H__")},
        {dir + "gvars.h", hdrtest::guarded(vars, "__G_VARS_H__")},
        {kTypesPath, hdrtest::guarded("#include <gpkg/gfuncs.h>\n#include <gpkg/gvars.h>\n", "__G_TYPES_H__")},
        {dir + "gu1.h", user_h("__G_U1_H__", "GPKG_API bool g_u1(struct gs *s);\n")},
        {dir + "gu2.h", user_h("__G_U2_H__", "int g_table[8];\nGPKG_API bool g_u2(bool on);\n")},
        {dir + "gu3.h", user_h("__G_U3_H__", "GPKG_API int g_u3(enum ge e);\n")},
        {dir + "gzlast.h", hdrtest::guarded("#include <gpkg/gfuncs.h>\nint g_last(void);\n", "__G_ZLAST_H__")},
    };
}

}  // namespace

TEST(SharedPrefixes, DeclarationsReadFromThePrefixSummaryAreTheUnitsOwn) {
    const std::string vars = "typedef bool g_flag_t;\ntypedef int (*g_cb_t)(bool on, g_anon_t *a);\n"
                             "extern int g_count;\nextern const char *g_names[];\n";
    struct Case {
        const char* name;
        std::string vars, funcs_extra;
        bool summary_read;
    };
    const Case cases[] = {
        {"variables and type definitions", vars, "", true},
        // Completed at the end of each unit, to one element or to what a header gives.
        {"a table of no size", vars + "int g_table[];\n", "", false},
        // Each unit logs its warning.
        {"an enumeration that warns", vars, "enum __attribute__((packed)) gw { W1, W2 };\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir d;
        const auto headers = hdrtest::write_headers(d.path(), "pkg", split_package(c.vars, c.funcs_extra));
        std::vector<std::string> logs[2];
        std::string tables[2];
        size_t prefixed = 0, read = 0;
        for (bool reuse : {false, true}) {
            hdrtest::LogCapture capture;
            AtLevel level(tool::LogLevel::info);  // after the capture, which asks for every level
            const size_t read_before = detail::prefix_summaries_read();
            tables[reuse] = side_tables(headers, reuse, 1, &prefixed);
            read = detail::prefix_summaries_read() - read_before;
            logs[reuse] = capture.lines();
        }
        EXPECT_EQ(tables[1], tables[0]);
        EXPECT_EQ(logs[1], logs[0]);
        EXPECT_EQ(prefixed, 3u);
        EXPECT_EQ(read > 0, c.summary_read) << read;
    }
}

// A header its prefix reaches is not given the prefix at all (its unit would be refused later).
TEST(SharedPrefixes, AHeaderItsPrefixReachesIsNotGivenIt) {
    AtLevel level(tool::LogLevel::info);
    testsupport::TempDir d;
    Files files = package(1);
    for (auto& [rel, text] : files)
        if (rel == kTypesPath) text = types_h("#include <gpkg/gsub.h>\n", true);
    files.insert(files.begin() + 2, {"usr/include/gpkg-1/gpkg/gsub.h",
                                     "#pragma once\n" + kCheck + "#include <gpkg/gtypes.h>\nint g_sub(void);\n"});
    const auto headers = hdrtest::write_headers(d.path(), "pkg", files);
    std::exception_ptr error;
    const auto jobs = detail::parse_jobs(headers, nullptr, error);
    ASSERT_FALSE(error);
    auto prefixes = made_prefixes(jobs);
    size_t given = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const bool sub = jobs[i].path.ends_with("/gsub.h");
        ASSERT_TRUE(!sub || jobs[i].head) << "gsub.h begins as the others do";
        if (prefixes->args_for(i, jobs[i].args)) {
            EXPECT_FALSE(sub);
            ++given;
        }
    }
    EXPECT_EQ(given, kUsers);
}

// A prefix is made only for the headers it would serve: one that reaches all but a few of the
// headers that begin with it (each parsed in full then) is not made, and they read as full parses.
TEST(SharedPrefixes, APrefixThatReachesMostOfItsHeadersIsNotMade) {
    AtLevel level(tool::LogLevel::info);
    const std::string dir = "usr/include/gpkg-1/gpkg/";
    auto reached = [&](int i) {
        return "#pragma once\n" + kCheck + "#include <gpkg/gtypes.h>\nint g_reached_" + std::to_string(i) + "(void);\n";
    };
    // Three headers that gtypes.h itself includes, so that its prefix reaches them.
    auto add_reached = [&](Files& files) {
        std::string includes;
        for (int i = 0; i < 3; ++i) {
            files.push_back({dir + "gr" + std::to_string(i) + ".h", reached(i)});
            includes += "#include <gpkg/gr" + std::to_string(i) + ".h>\n";
        }
        for (auto& [rel, text] : files)
            if (rel == kTypesPath) text = types_h(includes, true);
    };
    // Three headers of the group reached, package()'s kUsers not: made.
    {
        testsupport::TempDir d;
        Files files = package(1);
        add_reached(files);
        const auto headers = hdrtest::write_headers(d.path(), "pkg", files);
        std::exception_ptr error;
        const auto jobs = detail::parse_jobs(headers, nullptr, error);
        ASSERT_FALSE(error);
        EXPECT_EQ(detail::Prefixes::plan(jobs)->size(), 1u);
    }
    // Only two of the group's headers are not reached: nothing is made, the tables are the full
    // parses'.
    testsupport::TempDir d;
    Files files;
    for (const auto& [rel, text] : package(1)) {
        const bool user = text.find("#include <gpkg/gtypes.h>") != std::string::npos;
        if (!user || files.size() < 4) files.push_back({rel, text});
    }
    add_reached(files);
    const auto headers = hdrtest::write_headers(d.path(), "pkg", files);
    std::exception_ptr error;
    const auto jobs = detail::parse_jobs(headers, nullptr, error);
    ASSERT_FALSE(error);
    size_t group = 0;
    for (const auto& job : jobs) group += job.head && job.head->moved == std::vector<std::string>{"gpkg/gtypes.h"};
    ASSERT_EQ(group, 5u) << "two headers not reached, three reached";
    EXPECT_EQ(detail::Prefixes::plan(jobs)->size(), 0u);
    size_t prefixed = 0;
    EXPECT_EQ(side_tables(headers, true, 1, &prefixed), side_tables(headers, false, 1));
    EXPECT_EQ(prefixed, 0u);
}
