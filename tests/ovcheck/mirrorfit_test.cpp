// Repository mode end to end: a fixture repository served on 127.0.0.1 and an application
// compiled at test time.
#include "ovcheck/app_check/repo_check/mirrorfit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "logged.hpp"
#include "ovcheck/app_check/elf_check/objcore.hpp"
#include "ovcheck/app_check/repo_check/needscan.hpp"
#include "ovcheck/utils/common.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/log.hpp"
#include "ovcheck/utils/utils.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/jobbudget.hpp"
#include "tool/config/settings.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"

using namespace ovcheck;
using testsupport::HttpServer;
using testsupport::TempDir;
using testsupport::write_file;
using tool::Json;

namespace {

// The application: bin/main and its own lib/libself.so.1, linked against stubs of every library
// it needs (the stubs are not part of it).
struct App {
    TempDir build{"rcbuild"};
    std::string dir;
    std::string main_path, self_path;

    App() {
        dir = tool::settings::system_path("/tmp") + "/rcapp-unpack";
        ovcheck::run_command({"mkdir", "-p", dir + "/bin", dir + "/lib"});
        auto src = [&](const std::string& name, const std::string& text) { write_file(build / name, text); };
        src("a.c", "int a_fn(void) { return 1; }\n");
        src("a.map", "A_1.0 { global: a_fn; local: *; };\n");
        src("gone.c", "int gone_v(void) { return 2; }\n");
        src("gone.map", "GONE_1.0 { global: gone_v; local: *; };\n");
        src("gone2.c", "int gone_u(void) { return 3; }\n");
        src("d.c", "int d_fn(void) { return 4; }\n");
        src("l.c", "int l_fn(void) { return 5; }\n");
        src("n.c", "int n_fn(void) { return 6; }\n");
        src("self.c", "int ghost_fn(void);\nint self_fn(void) { return ghost_fn(); }\n");
        src("main.c",
            "int a_fn(void); int d_fn(void); int l_fn(void); int n_fn(void); int gone_v(void); int gone_u(void);\n"
            "int self_fn(void);\n"
            "int run(void) { return a_fn() + d_fn() + l_fn() + n_fn() + gone_v() + gone_u() + self_fn(); }\n"
            "void _start(void) { for (;;) run(); }\n");
        lib("liba.so.1", "a.c", "a.map");
        lib("libd.so.1", "d.c");
        lib("libl.so.1", "l.c");
        lib("libn.so.1", "n.c");
        lib("libgone.so.1", "gone.c", "gone.map");
        lib("libgone2.so.1", "gone2.c");
        self_path = dir + "/lib/libself.so.1";
        cc({"-shared", "-fPIC", "-nostdlib", "-Wl,-soname,libself.so.1", "-o", self_path, "self.c"});
        main_path = dir + "/bin/main";
        cc({"-fPIE", "-pie", "-nostdlib", "-Wl,--no-as-needed", "-Wl,--allow-shlib-undefined", "-o", main_path,
            "main.c", "-L.", "-L" + dir + "/lib", "-l:liba.so.1", "-l:libd.so.1", "-l:libl.so.1", "-l:libn.so.1",
            "-l:libgone.so.1", "-l:libgone2.so.1", "-l:libself.so.1"});
    }
    ~App() { ovcheck::run_command({"rm", "-rf", dir}); }
    void lib(const std::string& so, const std::string& c, const std::string& map = "") {
        std::vector<std::string> a{"-shared", "-fPIC", "-nostdlib", "-Wl,-soname," + so, "-o", so, c};
        if (!map.empty()) a.push_back("-Wl,--version-script=" + map);
        cc(a);
    }
    void cc(std::vector<std::string> args) {
        args.insert(args.begin(), "gcc");
        ovcheck::run_command(args, build.path());
    }
    Json elf_dict() const { return Json{{"elf", {main_path, self_path}}}; }
};

// The checker's root pointed at a fresh directory and the repositories at `repo_url`.
struct Env {
    TempDir root{"rcroot"};
    explicit Env(const std::string& repo_url) {
        ::setenv("TARNIXER_OVCHECK_ROOT", root.path().c_str(), 1);
        ovcheck::conf().set_repo_url(repo_url);
    }
    ~Env() {
        ::unsetenv("TARNIXER_OVCHECK_ROOT");
        ::unsetenv("TARNIXER_REPO_READ_JOBS");
        ovcheck::conf().rwconf.erase("repo_url");
    }
    std::vector<std::string> left() const { return tool::fs::list_dir(root.path()); }
};

using ovchecktest::logged;

// The record: liba.so.1 in two packages (the first wins), libd.so.1 only in a "-devel-" package,
// libself.so.1 carried by the application, libgone*.so.1 nowhere (versioned gone_v "not provided",
// unversioned gone_u "removed" with so_name null), ghost_fn only imported by liba.so.1 ("removed"),
// libn.so.1 a text file (library found, n_fn not), libl.so.1 an absolute link inside the package.
const char* const kRecord =
    R"J({"app_path": "/opt/app", "interface_num": 8, "func_deps_result": 0, "pkg_deps_list": [{"pkg_name": "rc-aone-1.)J"
    R"J(0-1.x86_64.rpm", "infos": [{"elf_name": "@MAIN@", "pkg_type": "", "so_name": "liba.so.1", "result": 1}], "resu)J"
    R"J(lt": 1}, {"pkg_name": "-", "infos": [{"elf_name": "@MAIN@", "pkg_type": "", "so_name": "libgone.so.1", "result)J"
    R"J(": 0}, {"elf_name": "@MAIN@", "pkg_type": "", "so_name": "libd.so.1", "result": 0}, {"elf_name": "@MAIN@", "pk)J"
    R"J(g_type": "", "so_name": "libgone2.so.1", "result": 0}], "result": 0}, {"pkg_name": "rc-link-1.0-1.x86_64.rpm",)J"
    R"J( "infos": [{"elf_name": "@MAIN@", "pkg_type": "", "so_name": "libl.so.1", "result": 1}], "result": 1}, {"pkg_n)J"
    R"J(ame": "rc-notelf-1.0-1.x86_64.rpm", "infos": [{"elf_name": "@MAIN@", "pkg_type": "", "so_name": "libn.so.1", ")J"
    R"J(result": 1}], "result": 1}, {"pkg_name": "SELF_CONTAINER", "infos": [{"elf_name": "@MAIN@", "pkg_type": "", "s)J"
    R"J(o_name": "libself.so.1", "result": 1}], "result": 1}], "func_deps_list": [{"change_type": "removed", "src_func)J"
    R"J(tion": "", "target_function": "", "elf_names": ["@MAIN@"], "pkg_name": "", "so_name": null, "function_name": ")J"
    R"J(gone_u", "result": 0}, {"change_type": "", "src_function": "", "target_function": "", "elf_names": ["@MAIN@"],)J"
    R"J( "pkg_name": "rc-link-1.0-1.x86_64.rpm", "so_name": null, "function_name": "l_fn", "result": 1}, {"change_type)J"
    R"J(": "not provided", "src_function": "", "target_function": "", "elf_names": ["@MAIN@"], "pkg_name": "", "so_nam)J"
    R"J(e": "libgone.so.1(GONE_1.0)(64bit)", "function_name": "gone_v", "result": 0}, {"change_type": "", "src_functio)J"
    R"J(n": "", "target_function": "", "elf_names": ["@MAIN@"], "pkg_name": "rc-aone-1.0-1.x86_64.rpm", "so_name": "li)J"
    R"J(ba.so.1(A_1.0)(64bit)", "function_name": "a_fn", "result": 1}, {"change_type": "removed", "src_function": "", )J"
    R"J("target_function": "", "elf_names": ["@MAIN@"], "pkg_name": "", "so_name": null, "function_name": "n_fn", "res)J"
    R"J(ult": 0}, {"change_type": "", "src_function": "", "target_function": "", "elf_names": ["@MAIN@"], "pkg_name": )J"
    R"J("/opt/app", "so_name": null, "function_name": "self_fn", "result": 1}, {"change_type": "removed", "src_functio)J"
    R"J(n": "", "target_function": "", "elf_names": ["@MAIN@"], "pkg_name": "", "so_name": null, "function_name": "d_f)J"
    R"J(n", "result": 0}, {"change_type": "removed", "src_function": "", "target_function": "", "elf_names": ["@SELF@")J"
    R"J(], "pkg_name": "", "so_name": null, "function_name": "ghost_fn", "result": 0}], "provides": ["libself.so.1()(6)J"
    R"J(4bit)"], "requires": ["liba.so.1(A_1.0)(64bit)", "libgone.so.1(GONE_1.0)(64bit)", "liba.so.1()(64bit)", "libd.)J"
    R"J(so.1()(64bit)", "libl.so.1()(64bit)", "libn.so.1()(64bit)", "libgone.so.1()(64bit)", "libgone2.so.1()(64bit)",)J"
    R"J( "libself.so.1()(64bit)", "rtld(GNU_HASH)"], "has_rpath": false})J";

}  // namespace

TEST(RepoCompat, ApplicationAgainstFixtureRepository) {
    App app;
    HttpServer server;
    server.on_folder("/repo/", testsupport::fixture_repo("repocheck"));
    Env env(server.url("/repo/"));

    std::string first;
    for (const char* jobs : {"1", "100"}) {
        ::setenv("TARNIXER_REPO_READ_JOBS", jobs, 1);
        Json record;
        auto lines = logged([&] { record = RepoCompat::execute("/opt/app", app.elf_dict()).as_dict(); });
        std::string text = tool::json_dumps(record);
        std::string want = tool::py_replace(tool::py_replace(kRecord, "@MAIN@", ovcheck::pruge_elf_path(app.main_path)),
                                            "@SELF@", ovcheck::pruge_elf_path(app.self_path));
        EXPECT_EQ(text, want) << "jobs " << jobs;
        if (first.empty()) first = text;
        EXPECT_EQ(text, first) << "jobs " << jobs;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "INFO 开始进行无数据库模式检查");
        EXPECT_EQ(lines.back(), "INFO 无数据库模式检查执行完成");
        std::vector<std::string> ours;
        for (auto& l : lines)
            if (l.find("开始进行库") != std::string::npos) ours.push_back(l);
        EXPECT_EQ(ours, (std::vector<std::string>{"DEBUG 开始进行库" + app.main_path + "的依赖检查",
                                                  "DEBUG 开始进行库" + app.main_path + "的接口依赖检查",
                                                  "DEBUG 开始进行库" + app.self_path + "的依赖检查",
                                                  "DEBUG 开始进行库" + app.self_path + "的接口依赖检查"}));
        EXPECT_TRUE(env.left().empty()) << "jobs " << jobs;
    }
}

TEST(RepoCompat, FailedFetchLeavesNothingAndApplicationErrorsComeFirst) {
    App app;
    HttpServer server;
    Env env(server.url("/norepo/"));
    EXPECT_THROW(RepoCompat::execute("/opt/app", app.elf_dict()), ovcheck::CheckError);
    EXPECT_TRUE(env.left().empty());

    // An unreadable application file fails before anything is logged or made.
    TempDir d("rcbad");
    write_file(d / "bad", "text");
    std::vector<std::string> lines;
    lines = logged([&] {
        EXPECT_THROW(RepoCompat::execute("/opt/app", Json{{"elf", {d / "bad"}}}), ovcheck::ParseELFError);
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(env.left().empty());
    EXPECT_THROW(RepoCompat::execute("/opt/app", Json::object()), tool::KeyError);
}

namespace {

ElfPtr record(const std::string& owner, const std::string& path, std::optional<std::string> soname,
              std::vector<std::string> needed, std::vector<std::string> defined, std::vector<std::string> undefined) {
    auto e = std::make_shared<ELFInfo>(owner, path);
    e->soname = std::move(soname);
    for (auto& n : needed) e->add_requires(n, "");
    for (auto& d : defined) e->add_sym(SymInfo(d, 12, "STB_GLOBAL", "STT_FUNC", std::nullopt, d));
    for (auto& u : undefined) e->add_sym(SymInfo(u, "SHN_UNDEF", "STB_GLOBAL", "STT_FUNC", std::nullopt, u));
    return e;
}

ovcheck::RecordPtr package(const std::string& name, const std::vector<std::string>& files) {
    auto r = std::make_shared<ovcheck::Pkgrecord>(name, "0", "1", "1", "x86_64");
    for (auto& f : files) r->add_filelists(f);
    return r;
}

}  // namespace

TEST(LibCompat, ProvidersTable) {
    ovcheck::RpmDict rpmdict;
    rpmdict.put("p1.rpm", package("p1", {"/usr/lib64/liba.so.1"}));
    rpmdict.put("p2.rpm", package("p2", {"/opt/liba.so.1", "/usr/lib64/libb.so.1"}));
    auto app = record("app", "/x/bin/app", std::nullopt, {"liba.so.1", "libb.so.1", "libs.so", "libown.so", "libz.so"},
                      {}, {});
    auto s1 = record("app", "/x/lib/s1", "libs.so", {}, {}, {});
    auto s2 = record("app", "/x/lib/s2", "libs.so", {}, {}, {});
    app->soname = "libown.so";
    std::vector<ElfPtr> list{app, s1, s2};
    CompatInfo out("app");
    const DepInfo none;
    auto [missing, selfs] = LibCompat::execute(*app, out, rpmdict, list, none);
    EXPECT_EQ(missing, SoNameSet{"libz.so()"});
    // The later record of a soname is handed back; the file's own soname counts as provided.
    ASSERT_EQ(selfs.size(), 2u);
    EXPECT_EQ(selfs[0], s2);
    EXPECT_EQ(selfs[1], app);
    EXPECT_EQ(
        tool::json_dumps(out.fmt_pkg_deps_list()),
        R"J([{"pkg_name": "p1.rpm", "infos": [{"elf_name": "/x/bin/app", "pkg_type": "", "so_name": "liba.so.1", "result": 1}], "result": 1}, )J"
        R"J({"pkg_name": "p2.rpm", "infos": [{"elf_name": "/x/bin/app", "pkg_type": "", "so_name": "libb.so.1", "result": 1}], "result": 1}, )J"
        R"J({"pkg_name": "SELF_CONTAINER", "infos": [{"elf_name": "/x/bin/app", "pkg_type": "", "so_name": "libs.so", "result": 1}, )J"
        R"J({"elf_name": "/x/bin/app", "pkg_type": "", "so_name": "libown.so", "result": 1}], "result": 1}, )J"
        R"J({"pkg_name": "-", "infos": [{"elf_name": "/x/bin/app", "pkg_type": "", "so_name": "libz.so", "result": 0}], "result": 0}])J");
    EXPECT_EQ(LibCompat(*app, out, rpmdict, none).get_repo_dep_rpm("liba.so.1"),
              (std::vector<std::string>{"p1.rpm", "p2.rpm"}));
}

namespace {

// `e` as the reader leaves a 64-bit x86-64 file, a 32-bit i386 one or a 64-bit AArch64 one.
enum class Kind { x86_64, i386, aarch64 };
ElfPtr of_kind(ElfPtr e, Kind k) {
    e->marker = k == Kind::i386 ? "" : "(64bit)";
    e->machine = k == Kind::x86_64 ? "EM_X86_64" : k == Kind::i386 ? "EM_386" : "EM_AARCH64";
    for (auto& r : e->requires_) r.marker = e->marker;  // the reader sets the marker first
    return e;
}

}  // namespace

// A package file read as an object of another class or machine provides nothing to the needing
// file; one that could not be read keeps the verdict of its name. The application's own files
// count alike.
TEST(LibCompat, OnlyFilesOfTheNeedingFilesKind) {
    ovcheck::RpmDict rpmdict;
    rpmdict.put("k32.rpm", package("k32", {"/usr/lib32/libk.so.1"}));
    rpmdict.put("karm.rpm", package("karm", {"/usr/lib64/libk.so.1"}));
    rpmdict.put("k64.rpm", package("k64", {"/usr/lib64/libk.so.1"}));
    rpmdict.put("kunread.rpm", package("kunread", {"/usr/lib64/libk.so.1"}));
    DepInfo read;
    auto read_as = [&](const std::string& rpm, Kind k) {
        auto file = rpmdict.find(rpm)->filenames().at("libk.so.1");
        read.push_back(of_kind(record(rpm, "/t" + file->file, "libk.so.1", {}, {}, {}), k), file.get());
    };
    read_as("k32.rpm", Kind::i386);
    read_as("karm.rpm", Kind::aarch64);
    read_as("k64.rpm", Kind::x86_64);
    struct Row {
        Kind kind;
        std::vector<std::string> providers;
    } rows[] = {
        {Kind::x86_64, {"k64.rpm", "kunread.rpm"}},
        {Kind::i386, {"k32.rpm", "kunread.rpm"}},
        {Kind::aarch64, {"karm.rpm", "kunread.rpm"}},
    };
    for (auto& r : rows) {
        auto app = of_kind(record("app", "/x/bin/app", std::nullopt, {"libk.so.1"}, {}, {}), r.kind);
        CompatInfo out("app");
        EXPECT_EQ(LibCompat(*app, out, rpmdict, read).get_repo_dep_rpm("libk.so.1"), r.providers);
    }

    // The application's own: the later file of the needing file's kind; none of it, "-".
    auto app = of_kind(record("app", "/x/bin/app", std::nullopt, {"libs.so", "libo.so"}, {}, {}), Kind::x86_64);
    auto s64 = of_kind(record("app", "/x/lib64/libs.so", "libs.so", {}, {}, {}), Kind::x86_64);
    auto s32 = of_kind(record("app", "/x/lib/libs.so", "libs.so", {}, {}, {}), Kind::i386);
    auto o32 = of_kind(record("app", "/x/lib/libo.so", "libo.so", {}, {}, {}), Kind::i386);
    CompatInfo out("app");
    std::vector<ElfPtr> list{app, s64, s32, o32};
    auto [missing, selfs] = LibCompat::execute(*app, out, rpmdict, list, read);
    EXPECT_EQ(selfs, std::vector<ElfPtr>{s64});
    EXPECT_EQ(missing, (SoNameSet{"libo.so()(64bit)"}));
    EXPECT_EQ(
        tool::json_dumps(out.fmt_pkg_deps_list()),
        R"J([{"pkg_name": "SELF_CONTAINER", "infos": [{"elf_name": "/x/bin/app", "pkg_type": "", "so_name": "libs.so", "result": 1}], "result": 1}, )J"
        R"J({"pkg_name": "-", "infos": [{"elf_name": "/x/bin/app", "pkg_type": "", "so_name": "libo.so", "result": 0}], "result": 0}])J");
}

TEST(SymCompat, CandidatesTable) {
    DepInfo dep_info;
    dep_info.push_back(record("r1.rpm", "/t/r1", "libr.so", {}, {"f"}, {"g"}));
    dep_info.push_back(record("r2.rpm", "/t/r2", "libr.so", {}, {"f", "h"}, {}));
    auto own = record("/opt/app", "/x/own", "libo.so", {}, {"g", "h"}, {});
    dep_info.push_back(own);
    dep_info.push_back(own);  // handed back twice: no change to what is found
    struct Row {
        const char* name;
        std::optional<std::string> bound;
        const char* pkg;
        int result;
        const char* change;
    } rows[] = {
        {"f", std::nullopt, "r1.rpm", 1, ""},        // first candidate in list order
        {"g", std::nullopt, "/opt/app", 1, ""},      // r1 only imports g
        {"h", "libr.so(V)", "r2.rpm", 1, ""},        // repository files before the application's
        {"m", "libm.so(V)", "", 0, "not provided"},  // bound to a missing library's version
        {"u", std::nullopt, "", 0, "removed"},       // unversioned, found nowhere
        {"p", "libp.so(V)", "", 0, "removed"},       // library provided, name found nowhere
    };
    auto app = std::make_shared<ELFInfo>("/opt/app", "/x/bin/app");
    for (auto& r : rows) app->add_sym(SymInfo(r.name, "SHN_UNDEF", "STB_GLOBAL", "STT_FUNC", r.bound, r.name));
    CompatInfo out("/opt/app");
    SymCompat::execute(*app, dep_info, out, SoNameSet{"libm.so(V)"});
    ASSERT_EQ(out.func_deps_list.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        auto& f = out.func_deps_list[i];
        EXPECT_EQ(f.pkg_name, rows[i].pkg) << rows[i].name;
        EXPECT_EQ(f.result, rows[i].result) << rows[i].name;
        EXPECT_EQ(f.change_type, rows[i].change) << rows[i].name;
        EXPECT_EQ(f.so_name, rows[i].bound) << rows[i].name;
        EXPECT_EQ(f.elf_names, std::vector<std::string>{"/x/bin/app"}) << rows[i].name;
    }
}

// Symbols of a file of another kind are found in no candidate of the needing file's kind; a weak
// undefined symbol nothing defines gets no record, a strong one is reported as before.
TEST(SymCompat, KindsAndWeakSymbols) {
    DepInfo dep_info;
    dep_info.push_back(of_kind(record("k32.rpm", "/t/lib32/libk.so.1", "libk.so.1", {}, {"k", "w1"}, {}), Kind::i386));
    dep_info.push_back(of_kind(record("k64.rpm", "/t/lib64/libk.so.1", "libk.so.1", {}, {"k", "w2"}, {}),
                               Kind::x86_64));
    struct Row {
        const char* name;
        const char* bind;
        std::optional<std::string> bound;
        // pkg, result and change type; nullptr: no record.
        const char* pkg;
        int result;
        const char* change;
    } rows[] = {
        {"k", "STB_GLOBAL", "libk.so.1(K)(64bit)", "k64.rpm", 1, ""},  // the first of the file's kind
        {"w1", "STB_WEAK", "libk.so.1(K)(64bit)", nullptr, 0, ""},     // only a 32-bit file has it
        {"w2", "STB_WEAK", std::nullopt, "k64.rpm", 1, ""},            // weak and found: as before
        {"__gmon_start__", "STB_WEAK", std::nullopt, nullptr, 0, ""},
        {"_ITM_registerTMCloneTable", "STB_WEAK", std::nullopt, nullptr, 0, ""},
        {"w3", "STB_WEAK", "libm.so(V)(64bit)", nullptr, 0, ""},           // weak, library missing
        {"s1", "STB_GLOBAL", "libk.so.1(K)(64bit)", "", 0, "removed"},     // strong, found nowhere
        {"s2", "STB_GLOBAL", "libm.so(V)(64bit)", "", 0, "not provided"},  // strong, library missing
        {"s3", "STB_GNU_UNIQUE", std::nullopt, "", 0, "removed"},          // not weak
    };
    auto app = of_kind(std::make_shared<ELFInfo>("/opt/app", "/x/bin/app"), Kind::x86_64);
    for (auto& r : rows) app->add_sym(SymInfo(r.name, "SHN_UNDEF", r.bind, "STT_FUNC", r.bound, r.name));
    CompatInfo out("/opt/app");
    SymCompat::execute(*app, dep_info, out, SoNameSet{"libm.so(V)(64bit)"});
    std::vector<std::string> got, want;
    for (auto& f : out.func_deps_list)
        got.push_back(f.function_name + " " + f.pkg_name + " " + std::to_string(f.result) + " " + f.change_type);
    for (auto& r : rows)
        if (r.pkg) want.push_back(std::string(r.name) + " " + r.pkg + " " + std::to_string(r.result) + " " + r.change);
    EXPECT_EQ(got, want);

    // A 32-bit file needing the same finds the 32-bit candidate; a kind no candidate has, none.
    for (auto [kind, pkg] : {std::pair{Kind::i386, "k32.rpm"}, std::pair{Kind::aarch64, ""}}) {
        auto other = of_kind(std::make_shared<ELFInfo>("/opt/app", "/x/bin/other"), kind);
        other->add_sym(SymInfo("k", "SHN_UNDEF", "STB_GLOBAL", "STT_FUNC", std::nullopt, "k"));
        CompatInfo o("/opt/app");
        SymCompat::execute(*other, dep_info, o, {});
        ASSERT_EQ(o.func_deps_list.size(), 1u);
        EXPECT_EQ(o.func_deps_list[0].pkg_name, pkg);
    }
}

// Results in submission order whatever the pool; the first failing task in that order is raised
// after every task has run.
TEST(RepoCompat, ReadingPoolOrderAndFirstFailure) {
    TempDir tree("rcpool");
    std::string lib = tool::fs::real_path_lenient("/usr/lib/x86_64-linux-gnu/libz.so.1");
    std::string image = tool::read_file(lib);
    auto put = [&](const std::string& rel, const std::string& bytes) { write_file(tree / rel, bytes, 0755); };
    // Bytes past the sections change no record but the pool's taking order (biggest first): the
    // later bad1.so and good1.so are taken before bad2.so and good2.so.
    const std::string tail(8192, '\0');
    put("usr/lib64/good1.so", image + tail);
    put("usr/lib64/good2.so", image);
    put("usr/lib64/good3.so", image);
    // A version definition before the base one fails the reader.
    std::string bad = image;
    {
        const tool::fs::Fd fd(::open(lib.c_str(), O_RDONLY | O_CLOEXEC));
        ovcheck::ElfImage elf(fd.get(), lib);
        auto verdef = elf.section_by_name(".gnu.version_d");
        ASSERT_TRUE(verdef);
        bad[verdef->offset + 2] = 0;  // vd_flags of the first definition (little-endian)
        bad[verdef->offset + 3] = 0;
    }
    put("usr/lib64/bad1.so", bad + tail);
    put("usr/lib64/bad2.so", bad);
    auto rc = [&](const std::vector<std::pair<std::string, std::vector<std::string>>>& pkgs) {
        RepoCompat self("/opt/app", Json{{"elf", Json::array()}});
        self.rpmdict.emplace();
        for (auto& [name, files] : pkgs) {
            std::vector<std::string> full, base;
            for (auto& f : files) {
                full.push_back("/usr/lib64/" + f);
                base.push_back(f);
            }
            auto r = package(name, full);
            r->has_file(base);
            for (auto& e : r->filelists) {
                e->real_file = tree.path() + e->file;
                e->real_root = tree.path();
            }
            self.rpmdict->put(name + ".rpm", r);
        }
        return self;
    };
    // Whole records, not only their names: every pool size gives what one reader gives.
    std::string sequential;
    for (const char* jobs : {"1", "3", "100", ""}) {
        if (*jobs)
            ::setenv("TARNIXER_REPO_READ_JOBS", jobs, 1);
        else
            ::unsetenv("TARNIXER_REPO_READ_JOBS");
        auto ok = rc({{"p1", {"good2.so", "good1.so"}}, {"p2", {"good3.so"}}}).get_dep_info();
        std::vector<std::string> got;
        std::string dumps;
        for (auto& r : ok.records()) {
            got.push_back(r->app_path + " " + tool::ospath::basename(r->elf_name));
            dumps += tool::json_dumps(r->as_dict()) + "\n";
        }
        EXPECT_EQ(got, (std::vector<std::string>{"p1.rpm good2.so", "p1.rpm good1.so", "p2.rpm good3.so"})) << jobs;
        if (sequential.empty()) sequential = dumps;
        EXPECT_EQ(dumps, sequential) << jobs;

        auto failing = rc({{"p1", {"good1.so", "bad2.so"}}, {"p2", {"bad1.so", "good2.so"}}});
        testsupport::expect_error_containing<ovcheck::ParseELFError>([&] { failing.get_dep_info(); }, "bad2.so",
                                                                     std::string("with jobs ") + jobs);
    }
    ::unsetenv("TARNIXER_REPO_READ_JOBS");
    EXPECT_EQ(read_jobs(0), 1u);
    EXPECT_EQ(read_jobs(3), 3u);
    // By default no more readers than cores; a setting may ask for more.
    EXPECT_EQ(read_jobs(1000), tool::usable_cores());
    ::setenv("TARNIXER_REPO_READ_JOBS", "100", 1);
    EXPECT_EQ(read_jobs(1000), 100u);
    EXPECT_EQ(read_jobs(7), 7u);
    ::unsetenv("TARNIXER_REPO_READ_JOBS");
    // Biggest first, equal sizes and files that cannot be queried (as empty) in list order.
    EXPECT_EQ(read_order({tree / "usr/lib64/good2.so", tree / "usr/lib64/bad1.so", tree / "missing",
                          tree / "usr/lib64/good3.so", tree / "usr/lib64/good1.so"}),
              (std::vector<size_t>{1, 4, 0, 3, 2}));
    EXPECT_TRUE(read_order({}).empty());
}
