// ELF facts and repository-mode result records.
#include <gtest/gtest.h>

#include "ovcheck/app_check/repo_check/fitfacts.hpp"
#include "ovcheck/app_check/repo_check/objfacts.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"

using namespace ovcheck;
using tool::Json;

namespace {

// The plain name and the versioned text are separate arguments so that a test can pair "c" with
// "c@V1". The capability is left unset, as these tests don't look at it.
SymInfo sym(const std::string& name, Json shndx, const std::string& fnv, Json bind = "STB_GLOBAL",
            Json type = "STT_FUNC") {
    return SymInfo(name, std::move(shndx), std::move(bind), std::move(type), std::nullopt, fnv);
}

std::vector<std::string> caps(const std::vector<SOInfo>& list) {
    std::vector<std::string> out;
    for (auto& s : list) out.push_back(s.prov_soname());
    return out;
}

// Takes pointers because the derived views return pointers to symbols instead of copies; only
// names are compared, in the order given.
std::vector<std::string> names(const std::vector<const SymInfo*>& list) {
    std::vector<std::string> out;
    for (auto* s : list) out.push_back(s->function_name);
    return out;
}

// so_name stays optional because null and the empty text count as different libraries when records
// are merged. Each record starts with one file name, and merging adds further ones.
FuncDep func(const std::string& name, std::optional<std::string> so, const std::string& elf, int result,
             const std::string& pkg = "", const std::string& change = "") {
    FuncDep f;
    f.function_name = name;
    f.so_name = std::move(so);
    f.elf_names = {elf};
    f.result = result;
    f.pkg_name = pkg;
    f.change_type = change;
    return f;
}

}  // namespace

// A capability is the soname, the version in parentheses, then the marker. That is why differently
// split parts can be equal: ("a()", "", "") and ("a", ")(", "") both give "a()()".
TEST(SOInfo, CapabilityStringsTextFormsAndEquality) {
    struct Row {
        const char* what;
        SOInfo so;
        const char* cap;
    } rows[] = {
        {"full", SOInfo("libc.so.6", "GLIBC_2.17", "(64bit)"), "libc.so.6(GLIBC_2.17)(64bit)"},
        {"no version", SOInfo("libc.so.6", "", "(64bit)"), "libc.so.6()(64bit)"},
        {"nothing", SOInfo("libc.so.6", "", ""), "libc.so.6()"},
        {"rtld", SOInfo("rtld", "GNU_HASH", ""), "rtld(GNU_HASH)"},
    };
    for (auto& r : rows) {
        EXPECT_EQ(r.so.prov_soname(), r.cap) << r.what;
        EXPECT_EQ(r.so.str(), std::string("SOInfo<") + r.cap + ">") << r.what;
    }
    // The parts come back as they were given, with an empty marker kept as an element, so the list
    // has three entries here.
    EXPECT_EQ(SOInfo("a", "B", "").soname_list(), (std::vector<std::string>{"a", "B", ""}));
    // Equal by capability string only, whatever parts made it.
    EXPECT_TRUE(SOInfo("a()", "", "") == SOInfo("a", ")(", ""));
    EXPECT_FALSE(SOInfo("a", "1", "") == SOInfo("a", "2", ""));
    EXPECT_EQ(tool::json_dumps(SOInfo("libm.so.6", "", "").as_dict()),
              R"J({"soname": "libm.so.6", "pkg_type": null, "prov_soname": "libm.so.6()"})J");
    // A missing capability is null, an empty one a text.
    EXPECT_EQ(tool::json_dumps(SymInfo("g", 1, "STB_WEAK", 10, std::nullopt, "g").as_dict()["prov_soname"]), "null");
    EXPECT_EQ(tool::json_dumps(SymInfo("g", 1, "STB_WEAK", 10, "", "g").as_dict()["prov_soname"]), "\"\"");
    SymInfo s("f", "SHN_UNDEF", "STB_GLOBAL", "STT_FUNC", "libx.so(V1)", "f_V1");
    EXPECT_EQ(s.str(), "SymInfo<function_name_version=f_V1, >");
    EXPECT_EQ(tool::json_dumps(s.as_dict()),
              R"({"function_name": "f", "st_shndx": "SHN_UNDEF", "bind": "STB_GLOBAL", "type": "STT_FUNC", )"
              R"J("prov_soname": "libx.so(V1)", "function_name_version": "f_V1"})J");
}

// Pins the key order and the starting values. Texts not yet read are null, but the marker starts
// as an empty text because it is joined onto capabilities directly.
TEST(ELFInfo, FreshRecordAndTextForm) {
    ELFInfo e("app", "/usr/lib64/libx.so");
    EXPECT_EQ(e.str(), "<ELFInfo(app, /usr/lib64/libx.so)>");
    EXPECT_EQ(tool::json_dumps(e.as_dict()),
              R"({"app_path": "app", "elf_name": "/usr/lib64/libx.so", "requires": [], "provides": [], )"
              R"("machine": null, "is_dso": false, "dt_debug": false, "dt_hash": false, "dt_gnu_hash": false, )"
              R"("soname": null, "interp": null, "marker": "", "runpath": null, "rpath": null, "ei_osabi": null, )"
              R"("und_syms": [], "self_syms": []})");
}

TEST(ELFInfo, CapabilitiesCopyTheMarkerAndKeepDuplicates) {
    ELFInfo e("app", "x");
    e.marker = "(64bit)";
    // Without a third argument the record's current marker is copied into the capability; an
    // explicit empty one, as in the next line, overrides it. The marker therefore has to be set
    // before the requirements are added.
    e.add_requires("libm.so.6", "");
    e.add_requires("libm.so.6", "", "");
    e.add_requires("rtld", "GNU_HASH", "");
    // The name begins with "rtld" but isn't equal to it, so needed() must keep it while leaving
    // out the real rtld entry.
    e.add_requires("rtldx.so", "");
    e.add_requires("libm.so.6", "");
    e.marker = "";  // later changes leave the added records alone
    e.add_provides("libx.so", "V1");
    EXPECT_EQ(caps(e.requires_), (std::vector<std::string>{"libm.so.6()(64bit)", "libm.so.6()", "rtld(GNU_HASH)",
                                                           "rtldx.so()(64bit)", "libm.so.6()(64bit)"}));
    EXPECT_EQ(caps(e.provides), (std::vector<std::string>{"libx.so(V1)"}));
    std::vector<std::string> needed;
    for (auto* s : e.needed()) needed.push_back(s->prov_soname());
    // Of the five requirements four remain, duplicates included; only the loader feature is
    // dropped.
    EXPECT_EQ(needed, (std::vector<std::string>{"libm.so.6()(64bit)", "libm.so.6()", "rtldx.so()(64bit)",
                                                "libm.so.6()(64bit)"}));
    // Here each soname appears once, at its first place, so the three libm.so.6 entries become
    // one.
    EXPECT_EQ(e.needed_list(), (std::vector<std::string>{"libm.so.6", "rtldx.so"}));
    EXPECT_EQ(e.as_dict()["requires"].size(), 5u);
}

TEST(ELFInfo, SymbolsByListFirstKeptAndDerivedViews) {
    ELFInfo e("app", "x");
    e.add_sym(sym("a", 12, "a"));
    e.add_sym(sym("a", 13, "a", "STB_WEAK"));  // same identity: the first stays
    e.add_sym(sym("b", "SHN_ABS", "b", "STB_GLOBAL", "STT_OBJECT"));
    e.add_sym(sym("c", "SHN_UNDEF", "c@V1"));
    e.add_sym(sym("a", "SHN_UNDEF", "a"));  // undefined twin lives in the other list
    e.add_sym(sym("w", 12, "w", "STB_WEAK", "STT_LOOS"));
    e.add_sym(sym("l", 12, "l", "STB_LOCAL", "STT_FUNC"));
    // Six symbols are offered as defined or undefined twins around "a", and of the defined ones a,
    // b, w and l remain; the weak "a" is dropped because its name and versioned text are already
    // present.
    ASSERT_EQ(e.self_syms.size(), 4u);
    EXPECT_EQ(e.self_syms[0].bind, "STB_GLOBAL");
    EXPECT_EQ(e.self_syms[0].st_shndx, 12);
    // Defined symbols come first and undefined ones after, each in arrival order, so "a" appears
    // twice.
    EXPECT_EQ(names(e.all_func_list()), (std::vector<std::string>{"a", "b", "w", "l", "c", "a"}));
    // The local l, the undefined c and a, and b, an STT_OBJECT in SHN_ABS, are left out. The weak
    // w stays, and so does its type STT_LOOS, the number GNU systems use for indirect functions.
    EXPECT_EQ(names(e.external_syms()), (std::vector<std::string>{"a", "w"}));
    auto d = e.as_dict();
    EXPECT_EQ(d["und_syms"][0]["function_name_version"], "c@V1");
    EXPECT_EQ(d["self_syms"][1]["st_shndx"], "SHN_ABS");
}

// Thousands of symbols (the index grows many times, reserved or not): the first of each identity
// stays, in arrival order, a copied record keeps its own index, and one let go is built anew.
TEST(ELFInfo, ManySymbolsFirstKept) {
    for (bool reserved : {false, true}) {
        ELFInfo e("app", "x");
        // Reserving is only about capacity: both passes must end with the same symbols in the same
        // order.
        if (reserved) e.reserve_syms(3000, 10);
        std::vector<std::string> want;
        for (int i = 0; i < 3000; ++i) {
            // The names f0 to f999 are offered three times each, and the section number 12 + i
            // tells the rounds apart. f999 arrives with 1011, then 2011 and 3011, so finding 1011
            // below proves that the first was kept.
            std::string n = "f" + std::to_string(i % 1000);
            if (i < 1000) want.push_back(n);
            e.add_sym(sym(n, 12 + i, n));
        }
        ASSERT_EQ(e.self_syms.size(), 1000u) << reserved;
        EXPECT_EQ(names(e.all_func_list()), want);
        EXPECT_EQ(e.self_syms[999].st_shndx, 12 + 999);
        ELFInfo copy = e;
        // The copy refuses f5, which it took over, and accepts the new name, giving 1001 symbols.
        // The original still has 1000, so the two don't share a list.
        copy.add_sym(sym("f5", 1, "f5"));
        copy.add_sym(sym("new", 1, "new"));
        EXPECT_EQ(copy.self_syms.size(), 1001u);
        EXPECT_EQ(e.self_syms.size(), 1000u);
        // A record whose indexes were let go (as the reader leaves it) still keeps the first.
        e.release_index();
        // Capacity is asked for again after the release, and for fewer symbols than the record
        // already holds; the kept ones must not be lost.
        if (reserved) e.reserve_syms(10, 0);
        // Copied while the index is gone, so the copy has to build its own from the symbols alone.
        ELFInfo released = e;
        for (auto* r : {&e, &released}) {
            // The last and the first kept name are offered again, to show that a rebuilt index
            // covers the whole list. Only "late" is new, and only its first arrival counts: 1000 +
            // 1 symbols, with section 1 at the end rather than 2.
            r->add_sym(sym("f999", 1, "f999"));
            r->add_sym(sym("f0", 1, "f0"));
            r->add_sym(sym("late", 1, "late"));
            r->add_sym(sym("late", 2, "late"));
            ASSERT_EQ(r->self_syms.size(), 1001u) << reserved;
            EXPECT_EQ(r->self_syms.back().st_shndx, 1);
        }
    }
}

TEST(ElfName, NamesNumbersAndJson) {
    EXPECT_EQ(ElfName(Json("STB_GLOBAL")), "STB_GLOBAL");
    EXPECT_EQ(ElfName(Json(65521)), 65521);
    EXPECT_TRUE(ElfName(Json("")).is_string());
    // A number never equals a text, even when the digits look the same.
    EXPECT_FALSE(ElfName(12) == "12");
    EXPECT_FALSE(ElfName("12") == 12);
    EXPECT_EQ(tool::json_dumps(ElfName(7).json()), "7");
    // Values around the one-word form's limits: the largest number held in place, numbers kept
    // apart, texts with a NUL inside or none at all, and names of the reader's tables.
    const std::uint64_t big = std::uint64_t(1) << 63;
    // For a number the text is empty, and for a text the number is 0, so is_string() is what tells
    // an empty text from a number.
    struct Row {
        ElfName v;
        bool text;
        std::string_view name;
        std::uint64_t number;
        const char* json;
    } rows[] = {
        {ElfName(big - 1), false, "", big - 1, "9223372036854775807"},
        {ElfName(big), false, "", big, "9223372036854775808"},
        {ElfName(Json(UINT64_MAX)), false, "", UINT64_MAX, "18446744073709551615"},
        {ElfName(std::string_view("a\0b", 3)), true, std::string_view("a\0b", 3), 0, "\"a\\u0000b\""},
        {ElfName(""), true, "", 0, "\"\""},
        {ElfName::standard("SHN_UNDEF"), true, "SHN_UNDEF", 0, "\"SHN_UNDEF\""},
    };
    for (auto& r : rows) {
        EXPECT_EQ(r.v.is_string(), r.text) << r.json;
        EXPECT_EQ(r.v.text(), r.name) << r.json;
        EXPECT_EQ(r.v.number(), r.number) << r.json;
        EXPECT_EQ(tool::json_dumps(r.v.json()), r.json);
        // Going through JSON and back must give an equal value, also for numbers above the signed
        // 64-bit range.
        EXPECT_EQ(ElfName(r.v.json()), r.v) << r.json;
    }
    EXPECT_EQ(ElfName::standard("SHN_UNDEF"), ElfName("SHN_UNDEF"));
    // The length is passed explicitly because a plain C string would end at the NUL. Comparison
    // covers all three characters, so this isn't equal to "a".
    EXPECT_FALSE(ElfName(std::string_view("a\0b", 3)) == "a");
    EXPECT_FALSE(ElfName(big) == ElfName(big - 1));
    // Only texts and non-negative whole numbers are accepted; a negative, a fraction, null or an
    // array raises TypeError instead of being converted.
    for (auto bad : {Json(-1), Json(1.5), Json(nullptr), Json::array()})
        EXPECT_THROW(ElfName{bad}, tool::TypeError) << bad.dump();
}

TEST(ELFInfo, SetAttrTable) {
    // Each row applies one attribute to a new record and checks it with its own predicate. The key
    // is JSON because an attribute may arrive as a number instead of a name; such a key is ignored
    // even when it comes with a text.
    struct Row {
        const char* what;
        Json key;
        std::optional<std::string> text;
        std::function<bool(const ELFInfo&)> holds;
    } rows[] = {
        {"runpath split", "DT_RUNPATH", "/opt/x/lib:/opt/y",
         [](const ELFInfo& e) {
             return e.runpath() == std::vector<std::string>{"/opt/x/lib", "/opt/y"} && !e.rpath();
         }},
        {"empty piece kept", "DT_RPATH", "a::b",
         [](const ELFInfo& e) {
             // Splitting at ":" keeps empty pieces, so "a::b" gives three and the empty text in
             // the next row gives one. An attribute that was set can thus be told from one that
             // never was.
             return e.rpath() == std::vector<std::string>{"a", "", "b"};
         }},
        {"empty text one piece", "dt_rpath", "",
         [](const ELFInfo& e) { return e.rpath() == std::vector<std::string>{""}; }},
        {"gnu hash any case", "dt_gnu_hash", std::nullopt,
         [](const ELFInfo& e) { return e.dt_gnu_hash && !e.dt_hash; }},
        {"hash", "DT_HASH", std::nullopt, [](const ELFInfo& e) { return e.dt_hash; }},
        {"debug", "DT_Debug", std::nullopt, [](const ELFInfo& e) { return e.dt_debug; }},
        {"needed ignored", "DT_NEEDED", "libc.so.6",
         [](const ELFInfo& e) {
             // Comparing the full dump with that of a new record shows that the ignored attribute
             // changed no field.
             return tool::json_dumps(e.as_dict()) == tool::json_dumps(ELFInfo("a", "b").as_dict());
         }},
        {"number ignored", 29, "x", [](const ELFInfo& e) { return !e.runpath(); }},
    };
    for (auto& r : rows) {
        ELFInfo e("a", "b");
        e.set_attr(r.key, r.text);
        EXPECT_TRUE(r.holds(e)) << r.what;
    }
    ELFInfo e("a", "b");
    e.set_attr("DT_RUNPATH", "first");
    // A second value replaces the first as a whole instead of adding to it.
    e.set_attr("DT_RUNPATH", "second:third");
    EXPECT_EQ(e.runpath(), (std::vector<std::string>{"second", "third"}));
    // A path attribute needs its text, unlike the hash and debug flags above, which come without
    // one. The error must leave the earlier value in place.
    EXPECT_THROW(e.set_attr("DT_RUNPATH", std::nullopt), tool::ValueError);
    EXPECT_EQ(e.runpath(), (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(e.as_dict()["runpath"], Json({"second", "third"}));
}

// With no function records the function result starts at 1, so an application without findings
// counts as compatible.
TEST(CompatInfo, EmptyRecord) {
    CompatInfo c("/opt/app");
    EXPECT_EQ(tool::json_dumps(c.as_dict()),
              R"({"app_path": "/opt/app", "interface_num": 0, "func_deps_result": 1, "pkg_deps_list": [], )"
              R"("func_deps_list": [], "provides": [], "requires": [], "has_rpath": false})");
}

TEST(CompatInfo, LibraryGroupsTable) {
    // Each addition lists package, file, package type, library and result. The first row shows
    // that file and library decide what a duplicate is: the second entry differs in package and
    // result, yet it is dropped, and its 0 doesn't reach any group.
    struct Row {
        const char* what;
        std::vector<PkgDep> adds;
        const char* groups;
    } rows[] = {
        {"duplicate dropped whatever its package and result",
         {{"A", "./x", "", "liba.so", 1}, {"B", "./x", "", "liba.so", 0}},
         R"([{"pkg_name": "A", "infos": [{"elf_name": "./x", "pkg_type": "", "so_name": "liba.so", "result": 1}], "result": 1}])"},
        {"two files one package in arrival order",
         {{"A", "./x", "", "liba.so", 1}, {"A", "./y", "", "liba.so", 1}},
         R"([{"pkg_name": "A", "infos": [{"elf_name": "./x", "pkg_type": "", "so_name": "liba.so", "result": 1}, )"
         R"({"elf_name": "./y", "pkg_type": "", "so_name": "liba.so", "result": 1}], "result": 1}])"},
        {"groups by first appearance A B A C",
         {{"A", "./x", "", "1", 1}, {"B", "./x", "", "2", 1}, {"A", "./x", "", "3", 1}, {"C", "./x", "", "4", 1}},
         R"([{"pkg_name": "A", "infos": [{"elf_name": "./x", "pkg_type": "", "so_name": "1", "result": 1}, )"
         R"({"elf_name": "./x", "pkg_type": "", "so_name": "3", "result": 1}], "result": 1}, )"
         R"({"pkg_name": "B", "infos": [{"elf_name": "./x", "pkg_type": "", "so_name": "2", "result": 1}], "result": 1}, )"
         R"({"pkg_name": "C", "infos": [{"elf_name": "./x", "pkg_type": "", "so_name": "4", "result": 1}], "result": 1}])"},
        {"one zero makes the group zero",
         {{"-", "./x", "", "1", 1}, {"-", "./y", "", "2", 0}},
         R"([{"pkg_name": "-", "infos": [{"elf_name": "./x", "pkg_type": "", "so_name": "1", "result": 1}, )"
         R"({"elf_name": "./y", "pkg_type": "", "so_name": "2", "result": 0}], "result": 0}])"},
    };
    for (auto& r : rows) {
        CompatInfo c("app");
        // Additions are made in table order, since both the groups and the entries inside them
        // follow first appearance: A B A C gives the groups A, B, C, with the third entry placed
        // inside A.
        for (auto& d : r.adds) c.add_pkg_deps_list(d);
        EXPECT_EQ(tool::json_dumps(c.fmt_pkg_deps_list()), r.groups) << r.what;
    }
}

TEST(CompatInfo, FunctionRecordsMergeAndVerdictTable) {
    // Records merge when function name and so_name are equal. The merged record collects the file
    // names, repeats included, but keeps the first result, so X with 1 followed by Y with 0 still
    // gives verdict 1.
    struct Row {
        const char* what;
        std::vector<FuncDep> adds;
        int records;
        int verdict;
        std::vector<std::string> first_elf_names;
        int first_result;
    } rows[] = {
        {"X then Y merge, first verdict stays",
         {func("f", "l(V)", "X", 1, "p"), func("f", "l(V)", "Y", 0, "", "removed")},
         1,
         1,
         {"X", "Y"},
         1},
        {"same file twice kept twice", {func("f", "l(V)", "X", 0), func("f", "l(V)", "X", 0)}, 1, 0, {"X", "X"}, 0},
        {"different so_name two records", {func("f", "l(V1)", "X", 1), func("f", "l(V2)", "X", 1)}, 2, 1, {"X"}, 1},
        {"both unversioned merge",
         {func("f", std::nullopt, "X", 0), func("f", std::nullopt, "Y", 1)},
         1,
         0,
         {"X", "Y"},
         0},
        {"null differs from empty", {func("f", std::nullopt, "X", 1), func("f", "", "Y", 1)}, 2, 1, {"X"}, 1},
        {"one zero among ones",
         {func("a", "s", "X", 1), func("b", "s", "X", 0), func("c", "s", "X", 1)},
         3,
         0,
         {"X"},
         1},
    };
    for (auto& r : rows) {
        CompatInfo c("app");
        for (auto& f : r.adds) c.add_func_deps_list(f);
        auto d = c.as_dict();
        // The interface number counts records after merging, not additions: two calls for the same
        // function and library count as one.
        EXPECT_EQ(d["interface_num"], r.records) << r.what;
        // The verdict is 0 as soon as one kept record has result 0, even when the first record is
        // fine, as in the last row.
        EXPECT_EQ(d["func_deps_result"], r.verdict) << r.what;
        EXPECT_EQ(d["func_deps_list"][0]["elf_names"], Json(r.first_elf_names)) << r.what;
        EXPECT_EQ(d["func_deps_list"][0]["result"], r.first_result) << r.what;
        EXPECT_EQ(tool::json_dumps(c.as_dict()), tool::json_dumps(d)) << r.what;  // stable on a second call
    }
    CompatInfo c("app");
    // An unversioned function is written with a null so_name, while the package name that wasn't
    // given appears as an empty text.
    c.add_func_deps_list(func("f", std::nullopt, "./x", 0, "", "removed"));
    EXPECT_EQ(tool::json_dumps(c.as_dict()["func_deps_list"]),
              R"([{"change_type": "removed", "src_function": "", "target_function": "", "elf_names": ["./x"], )"
              R"("pkg_name": "", "so_name": null, "function_name": "f", "result": 0}])");
    EXPECT_EQ(c.func_deps_list[0].str(), "<FuncDep(function_name=f)>");
}

TEST(CompatInfo, ProvidesAndRequiresOnceEach) {
    CompatInfo c("app");
    // Duplicates are dropped both across calls, as with the second add_provides, and within one
    // call, as with add_requires. The same soname with another version is a different capability
    // and stays, in arrival order.
    c.add_provides({SOInfo("liba.so", "", "(64bit)"), SOInfo("liba.so", "V1", "(64bit)")});
    c.add_provides({SOInfo("liba.so", "", "(64bit)")});
    c.add_requires({SOInfo("libc.so.6", "", ""), SOInfo("libc.so.6", "", "")});
    auto d = c.as_dict();
    EXPECT_EQ(d["provides"], Json({"liba.so()(64bit)", "liba.so(V1)(64bit)"}));
    EXPECT_EQ(d["requires"], Json({"libc.so.6()"}));
}
