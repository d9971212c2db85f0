// The ELF reader and the undefined-function and library dependency checks, over files compiled
// here and data files written with the test data-file helper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "dbtest.hpp"
#include "ovcheck/app_check/db_manage/sqlite.hpp"
#include "ovcheck/app_check/elf_check/needcheck.hpp"
#include "ovcheck/app_check/elf_check/objcore.hpp"
#include "ovcheck/app_check/elf_check/objreader.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "support/fifounblock.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"

using ovcheck::ELFBase;
using tool::Json;

namespace {

void sh(const std::vector<std::string>& argv) {
    auto r = tool::run_process(argv);
    ASSERT_EQ(r.status, 0) << tool::py_repr(argv) << r.err;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// An application tree built once per test binary:
//   app/lib/libdemo.so.1   defines demo_fn, demo_data
//   app/bin/tool           RPATH $ORIGIN/../lib (DT_RPATH), needs libdemo.so.1 and libovdemo.so.1
//   app/bin/runtool        RUNPATH $ORIGIN/../lib only
//   app/bin/libuser.so     undefined data (demo_data), weak undefined (maybe_fn), absolute symbol
//   app/bin/dup            DT_NEEDED libdup.so.1 twice
//   app/bin/noshdr         tool without section headers
struct App {
    std::string dir;
    std::string tool, runtool, user, dup, noshdr, libdemo, libovdemo;
};

const App& app() {
    static App a = [] {
        App x;
        x.dir = testsupport::test_root() + "/elfapp";
        std::string src = x.dir + "/src";
        for (auto d : {"", "/src", "/lib", "/bin", "/ext"}) ::mkdir((x.dir + d).c_str(), 0755);
        testsupport::write_file(src + "/demo.c", "int demo_data = 1; int demo_fn(void) { return demo_data; }\n");
        testsupport::write_file(src + "/ovdemo.c", "int ovdemo_answer(void) { return 42; }\n");
        testsupport::write_file(src + "/tool.c",
                                "#include <stdio.h>\nint demo_fn(void); int ovdemo_answer(void);\n"
                                "int main(void) { puts(\"x\"); return demo_fn() + ovdemo_answer(); }\n");
        testsupport::write_file(src + "/user.c", "extern int demo_data; void maybe_fn(void) __attribute__((weak));\n"
                                                 "int user_fn(void) { if (maybe_fn) maybe_fn(); return demo_data; }\n"
                                                 "__asm__(\".globl abs_sym\\n.set abs_sym, 0x1234\");\n");
        x.libdemo = x.dir + "/lib/libdemo.so.1";
        x.libovdemo = x.dir + "/ext/libovdemo.so.1";
        x.tool = x.dir + "/bin/tool";
        x.runtool = x.dir + "/bin/runtool";
        x.user = x.dir + "/bin/libuser.so";
        x.dup = x.dir + "/bin/dup";
        x.noshdr = x.dir + "/bin/noshdr";
        sh({"gcc", "-shared", "-fPIC", "-Wl,-soname,libdemo.so.1", "-o", x.libdemo, src + "/demo.c"});
        sh({"gcc", "-shared", "-fPIC", "-Wl,-soname,libovdemo.so.1", "-o", x.libovdemo, src + "/ovdemo.c"});
        sh({"gcc", "-o", x.tool, src + "/tool.c", x.libdemo, x.libovdemo, "-Wl,--disable-new-dtags",
            "-Wl,-rpath,$ORIGIN/../lib"});
        sh({"gcc", "-o", x.runtool, src + "/tool.c", x.libdemo, x.libovdemo, "-Wl,--enable-new-dtags",
            "-Wl,-rpath,$ORIGIN/../lib"});
        sh({"gcc", "-shared", "-fPIC", "-o", x.user, src + "/user.c", x.libdemo});
        // Two sonames of equal length; the second is renamed in the file so the name repeats.
        sh({"gcc", "-shared", "-fPIC", "-Wl,-soname,libdup.so.1", "-o", src + "/libdup1.so", src + "/ovdemo.c"});
        sh({"gcc", "-shared", "-fPIC", "-Wl,-soname,libdup.so.X", "-o", src + "/libdup2.so", src + "/ovdemo.c"});
        sh({"gcc", "-o", src + "/dup", src + "/tool.c", x.libdemo, "-Wl,--no-as-needed", src + "/libdup1.so",
            src + "/libdup2.so"});
        std::string bytes = tool::read_file(src + "/dup");
        auto at = bytes.find(std::string("libdup.so.X\0", 12));
        bytes.replace(at, 12, std::string("libdup.so.1\0", 12));
        testsupport::write_file(x.dup, bytes, 0755);
        // No section header table: e_shoff, e_shnum and e_shstrndx cleared (ELF64 layout).
        bytes = tool::read_file(x.tool);
        std::fill(bytes.begin() + 0x28, bytes.begin() + 0x30, '\0');
        std::fill(bytes.begin() + 0x3c, bytes.begin() + 0x40, '\0');
        testsupport::write_file(x.noshdr, bytes, 0755);
        testsupport::write_file(x.dir + "/lib/notes.txt", "text");
        ::mkdir((x.dir + "/lib/sub").c_str(), 0755);
        testsupport::write_file(x.dir + "/lib/sub/inner.so", tool::read_file(x.libdemo));
        return x;
    }();
    return a;
}

}  // namespace

TEST(ElfBase, DynamicEntries) {
    const App& a = app();
    EXPECT_EQ(ELFBase::get_dep_obj(a.tool, "rpath"), (std::vector<std::string>{"$ORIGIN/../lib"}));
    EXPECT_TRUE(ELFBase::get_dep_obj(a.tool, "runpath").empty());
    EXPECT_EQ(ELFBase::get_dep_obj(a.runtool, "runpath"), (std::vector<std::string>{"$ORIGIN/../lib"}));
    EXPECT_TRUE(ELFBase::get_dep_obj(a.runtool, "rpath").empty());
    EXPECT_EQ(ELFBase::get_dep_obj(a.tool, "needed"),
              (std::vector<std::string>{"libdemo.so.1", "libovdemo.so.1", "libc.so.6"}));
    EXPECT_EQ(ELFBase::get_dep_obj(a.dup, "needed"),
              (std::vector<std::string>{"libdemo.so.1", "libdup.so.1", "libdup.so.1", "libc.so.6"}));
    EXPECT_TRUE(ELFBase::get_dep_obj(a.noshdr, "needed").empty());
    EXPECT_TRUE(ELFBase::get_func_obj(a.noshdr, ELFBase::eq).empty());
    EXPECT_THROW(ELFBase::get_dep_obj(a.dir + "/lib/notes.txt", "needed"), ovcheck::ParseELFError);
    EXPECT_THROW(ELFBase::get_dep_obj(a.dir + "/none", "needed"), tool::OSError);
}

TEST(ElfBase, DynamicSymbols) {
    const App& a = app();
    auto und = ELFBase::get_func_obj(a.tool, ELFBase::eq);
    EXPECT_TRUE(contains(und, "puts"));
    EXPECT_TRUE(contains(und, "demo_fn"));
    EXPECT_FALSE(contains(und, ""));
    auto user_und = ELFBase::get_func_obj(a.user, ELFBase::eq);
    EXPECT_TRUE(contains(user_und, "demo_data"));  // undefined data object
    EXPECT_TRUE(contains(user_und, "maybe_fn"));   // weak undefined
    auto user_def = ELFBase::get_func_obj(a.user, ELFBase::ne);
    EXPECT_TRUE(contains(user_def, "user_fn"));
    EXPECT_TRUE(contains(user_def, "abs_sym"));  // absolute counts as defined
    EXPECT_FALSE(contains(user_def, "demo_data"));
}

// An application folder another user keeps changing: the reader reads the ELF file named or fails
// naming it; a FIFO never holds it, and a link to a private file is never read. An RPATH library
// is read through its links, as the loader finds it.
TEST(ElfBase, OnlyTheRegularFileNamedIsRead) {
    const App& a = app();
    testsupport::TempDir dir("elfswap");
    const std::string lib = dir / "app/lib.so", swap = dir / "app/swap", secret = dir / "private/secret.so";
    testsupport::write_file(lib, tool::read_file(a.libdemo));
    testsupport::write_file(secret, tool::read_file(a.libovdemo), 0600);
    ::chmod((dir / "private").c_str(), 0700);
    ASSERT_EQ(::mkfifo((dir / "app/fifo.so").c_str(), 0644), 0);
    std::filesystem::create_symlink(secret, dir / "app/link.so");
    testsupport::FifoUnblocker unblock({dir / "app/fifo.so", lib, swap});
    for (const char* name : {"fifo.so", "link.so"}) {
        const std::string path = dir / (std::string("app/") + name);
        try {
            ELFBase::get_func_obj(path, ELFBase::ne);
            ADD_FAILURE() << "read " << path;
        } catch (const tool::OSError& e) {
            EXPECT_EQ(e.path, path);
            EXPECT_EQ(e.err, std::string(name) == "link.so" ? ELOOP : EINVAL);
        }
    }
    EXPECT_TRUE(contains(ELFBase::get_func_obj(dir / "app/link.so", ELFBase::ne, tool::fs::FinalLink::followed),
                         "ovdemo_answer"));

    for (const bool as_fifo : {true, false}) {
        SCOPED_TRACE(as_fifo ? "exchanged with a FIFO" : "exchanged with a link");
        std::filesystem::remove(swap);
        if (as_fifo)
            ASSERT_EQ(::mkfifo(swap.c_str(), 0644), 0);
        else
            std::filesystem::create_symlink(secret, swap);
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            while (!done) ::renameat2(AT_FDCWD, lib.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        });
        int redirected = 0, waited = 0;
        for (int i = 0; i < 100; ++i) {
            try {
                const auto defined = ELFBase::get_func_obj(lib, ELFBase::ne);
                redirected += contains(defined, "ovdemo_answer");
            } catch (const tool::OSError& e) {
                EXPECT_EQ(e.path, lib);
            } catch (const ovcheck::ParseELFError&) {
                ++waited;  // what a FIFO's writer gave a reader that waited on it
            }
        }
        done = true;
        swapper.join();
        EXPECT_EQ(redirected, 0);
        EXPECT_EQ(waited, 0);
        struct stat st {};
        if (::lstat(lib.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            ::renameat2(AT_FDCWD, lib.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
}

TEST(ElfBase, RpathPieces) {
    EXPECT_EQ(ELFBase::get_rpath_list({"a::b", ":c", "d:"}),
              (std::vector<std::string>{"a", "", "b", "", "c", "d", ""}));
}

TEST(ElfBase, FormatRpath) {
    const App& a = app();
    std::string lib = a.dir + "/lib";
    struct Case {
        const char* name;
        std::vector<std::string> rpath;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    std::vector<Case> cases = {
        {"empty list", {}, {}},
        {"$ORIGIN/../lib is the application's lib", {"$ORIGIN/../lib"}, {{"libdemo.so.1", lib + "/libdemo.so.1"}}},
        {"${ORIGIN} too", {"${ORIGIN}/../lib"}, {{"libdemo.so.1", lib + "/libdemo.so.1"}}},
        {"relative piece below the file's directory", {"../lib"}, {{"libdemo.so.1", lib + "/libdemo.so.1"}}},
        {"absolute piece", {a.dir + "/ext"}, {{"libovdemo.so.1", a.dir + "/ext/libovdemo.so.1"}}},
        {"later directory wins a name",
         {a.dir + "/lib:" + a.dir + "/lib/sub"},
         {{"libdemo.so.1", lib + "/libdemo.so.1"}, {"inner.so", lib + "/sub/inner.so"}}},
        {"missing directory", {a.dir + "/nowhere"}, {}},
        {"other tokens stay literal", {"$LIB"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        ovcheck::RpathDict got;
        log = dbtest::logged([&] { got = ELFBase::format_rpath(a.tool, c.rpath); });
        std::vector<std::pair<std::string, std::string>> items(got.begin(), got.end());
        EXPECT_EQ(items, c.expected);
        EXPECT_TRUE(log.empty());
    }
    // The empty piece names the file's own directory: executables and libraries, no text file.
    auto own = ELFBase::format_rpath(a.libdemo, {""});
    std::vector<std::string> keys;
    for (auto& [k, v] : own) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"libdemo.so.1"}));
}

TEST(ElfBase, FormatRpathTypesWhatALinkLeadsTo) {
    // A link to a library counts as the library would; one that dangles or leads to a
    // directory or a text file does not.
    const App& a = app();
    std::string dir = a.dir + "/links";
    ::mkdir(dir.c_str(), 0755);
    for (auto [name, target] : {std::pair{"libl.so.1", "../lib/libdemo.so.1"}, std::pair{"dangling.so.1", "nowhere"},
                                std::pair{"dir.so.1", "../lib/sub"}, std::pair{"text.so.1", "../lib/notes.txt"},
                                std::pair{"chain.so.1", "libl.so.1"}})
        ::symlink(target, (dir + "/" + name).c_str());
    ovcheck::RpathDict got;
    auto log = dbtest::logged([&] { got = ELFBase::format_rpath(a.tool, {dir}); });
    std::vector<std::pair<std::string, std::string>> items(got.begin(), got.end());
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"chain.so.1", dir + "/chain.so.1"},
                                                                       {"libl.so.1", dir + "/libl.so.1"}}));
    EXPECT_TRUE(log.empty());
}

TEST(ElfBase, LinkLoopEndsFormatRpath) {
    const App& a = app();
    std::string loop = a.dir + "/loop";
    ::symlink((a.dir + "/loop2").c_str(), loop.c_str());
    ::symlink(loop.c_str(), (a.dir + "/loop2").c_str());
    ovcheck::RpathDict got;
    std::vector<std::string> rpath{a.dir + "/lib:" + loop + "/x"};
    auto log = dbtest::logged([&] { got = ELFBase::format_rpath(a.tool, rpath); });
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("ERROR ELF文件" + a.tool + "存在无法处理的rpath:['" + rpath[0] + "'],原因:[Errno 40]", 0),
              0u)
        << log[0];
    EXPECT_NE(log[0].find(",包依赖分析将无法处理自依赖!!!!"), std::string::npos);
}

namespace {

class ElfChecks : public dbtest::DbEnv {
protected:
    void SetUp() override {
        DbEnv::SetUp();
        write_db({{"A1-B2/x86_64/A1-B2.sql", tool::read_file(testsupport::test_data("ovcheck/so_diff.sql"))},
                  {"A1-B2/x86_64/B2.sql", tool::read_file(testsupport::test_data("ovcheck/so_id.sql"))},
                  {"A1-B2/x86_64/B2/primary.sql", testsupport::primary_dump("ovcheck")}});
    }
};

}  // namespace

TEST_F(ElfChecks, UndefinedFunctions) {
    const App& a = app();
    auto& c = ovcheck::conf();
    ovcheck::ELFReader::Result r;
    auto log = dbtest::logged([&] {
        r = ovcheck::ELFReader::get_readelf_result({a.tool, a.runtool}, c.elf_db_list());
    });
    EXPECT_EQ(log.front(), "INFO begin get readelf data.");
    EXPECT_EQ(log.back(), "INFO return func_name's number and func_name list.");
    EXPECT_EQ(r.interface_num, static_cast<std::int64_t>(r.func_records.size()));
    Json puts, demo_fn;
    for (const auto& rec : r.func_records) {
        if (rec["function_name"] == "puts") puts = rec;
        if (rec["function_name"] == "demo_fn") demo_fn = rec;
    }
    ASSERT_FALSE(puts.is_null());
    EXPECT_EQ(puts.dump(), Json({{"change_type", nullptr},
                                 {"src_function", nullptr},
                                 {"target_function", nullptr},
                                 {"elf_names", {a.tool, a.runtool}},
                                 {"pkg_name", nullptr},
                                 {"so_name", nullptr},
                                 {"function_name", "puts"},
                                 {"result", 1}})
                               .dump());
    // The RPATH library defines demo_fn for tool; runtool has only RUNPATH, so nothing is subtracted.
    ASSERT_FALSE(demo_fn.is_null());
    EXPECT_EQ(demo_fn["elf_names"], Json::array({a.runtool}));
    ASSERT_EQ(r.diff_rows.size(), 1u);
    EXPECT_EQ(r.diff_rows[0].dump(), Json({{"pkg_name", "glibc"},
                                           {"so_name", "libc.so.6"},
                                           {"function_name", "puts"},
                                           {"src_function", "int puts(const char*)"},
                                           {"target_function", "int puts(const char*, int)"},
                                           {"change_type", "changed"}})
                                         .dump());

    auto empty = ovcheck::ELFReader::get_readelf_result({}, c.elf_db_list());
    EXPECT_EQ(empty.interface_num, 0);
    EXPECT_TRUE(empty.diff_rows.empty());
    EXPECT_TRUE(empty.func_records.empty());
}

TEST_F(ElfChecks, NamesWithQuotesAreParameters) {
    // demo_it's is a so_diff name: looked up as plain text, never spliced into the statement.
    ovcheck::ELFReader reader;
    reader.func_dict.set("demo_it's", {"/x"});
    auto rows = ovcheck::SQLite::execute(ovcheck::conf().elf_db_list(),
                                         "SELECT function_name FROM so_diff WHERE function_name IN "
                                         "(SELECT value FROM json_each(?))",
                                         Json::array({tool::json_dumps(Json::array({"demo_it's"}))}));
    ASSERT_EQ(rows.size(), 1u);
}

TEST_F(ElfChecks, LibraryDependencies) {
    const App& a = app();
    auto& c = ovcheck::conf();
    auto groups = ovcheck::CheckDepend::get_ldd_result({a.tool, a.runtool}, c.ldd_db_list());
    ASSERT_EQ(groups.size(), 3u);
    // libovdemo.so.1 comes from the fixture package; libdemo.so.1 from tool's own RPATH, but not
    // for runtool (RUNPATH is not consulted); libc.so.6 from nowhere in this repository.
    EXPECT_EQ(groups[0]["pkg_name"], "ovc-app-1.0-1.x86_64.rpm");
    EXPECT_EQ(groups[0]["result"], 1);
    EXPECT_EQ(groups[0]["infos"].dump(),
              Json::array(
                  {Json{{"elf_name", a.tool}, {"result", 1}, {"pkg_type", nullptr}, {"so_name", "libovdemo.so.1"}},
                   Json{{"elf_name", a.runtool}, {"result", 1}, {"pkg_type", nullptr}, {"so_name", "libovdemo.so.1"}}})
                  .dump());
    EXPECT_EQ(
        groups[1].dump(),
        Json({{"pkg_name", "depend_self"},
              {"infos",
               Json::array({Json{{"elf_name", a.tool}, {"result", 1}, {"pkg_type", nullptr}, {"so_name", a.libdemo}}})},
              {"result", 1}})
            .dump());
    EXPECT_EQ(groups[2]["pkg_name"], "-");
    EXPECT_EQ(groups[2]["result"], 0);
    std::vector<std::string> missing;
    for (const auto& rec : groups[2]["infos"]) {
        EXPECT_EQ(rec["result"], 0);
        missing.push_back(rec["so_name"].get<std::string>() + "@" + rec["elf_name"].get<std::string>());
    }
    EXPECT_EQ(missing, (std::vector<std::string>{"libc.so.6@tool", "libc.so.6@runtool", "libdemo.so.1@runtool"}));

    EXPECT_TRUE(ovcheck::CheckDepend::get_ldd_result({}, c.ldd_db_list()).empty());
    EXPECT_TRUE(ovcheck::CheckDepend::get_ldd_result({a.noshdr}, c.ldd_db_list()).empty());
}

TEST_F(ElfChecks, EngineFailureIsLoggedAndRaised) {
    std::vector<std::string> log;
    EXPECT_THROW(ovcheck::CheckDepend::get_ldd_result({app().tool}, {"missing/primary.sql"}), ovcheck::SQLException);
    log = dbtest::logged([&] {
        try {
            ovcheck::CheckDepend::get_ldd_result({app().tool}, {"missing/primary.sql"});
        } catch (const ovcheck::SQLException&) {
        }
    });
    EXPECT_EQ(dbtest::count_prefix(log, "ERROR get data from sqlite error:database operate error:"), 1u);
}
