// "tarnixer kabi" with a small module, the ksymcheck of tarnixer's build tree and a stand-in `uname`.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "cmdhub/program.hpp"
#include "support/kmodule.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/process/reportname.hpp"

namespace {

using namespace cmdhubtest::preamble;
using testsupport::KernelSymbol;

// Directory iteration has no fixed order, so the names are sorted and the tests can rely on an
// index: of two names with the same stem, ".html" comes before ".json". A missing folder makes the
// iterator throw, so a test that expects an empty list also needs the folder to exist.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Checks one module against three lists, one of which disagrees with it. The run still has to end
// with 0: a differing checksum is a finding for the report and not a failure of the check.
TEST(TarnixerKabi, WritesTheReportAndLeavesNoEditionResult) {
    Program p;
    fs::create_directories(p.root / "bin");
    // The script prints this release whatever arguments it gets. It needs the execute bits, and
    // its folder stands first on the PATH so that it is found before the system's uname.
    testsupport::write_file(p.root / "bin/uname", "#!/bin/sh\necho '6.6.0-14.0.0.8.ov1.x86_64'\n", 0755);
    // No ksymcheck on the PATH: tarnixer runs the one of its own build tree.
    p.path = p.root / "bin" + ":/usr/bin:/bin";
    std::vector<KernelSymbol> syms{{"0x00000011", "printk"}, {"0x00000022", "kfree"}};
    for (int n = 0; n < 3; ++n) {
        auto list = syms;
        // `list` is a copy, so the module below is still built with 0x00000022 for kfree while
        // list 1 says 0x0000beef. Lists 0 and 2 agree with the module.
        if (n == 1) list[1].crc = "0x0000beef";
        testsupport::write_file(p.root / "usr/share/ksymcheck/server/x86/Module.kabi_x86_64_" + std::to_string(n),
                                testsupport::symvers_text(list));
    }
    std::string module = testsupport::build_kernel_module(syms, p.root / "mods", "demo.ko");
    const std::string out = p.root / "report";

    auto r = p.run({"-output", out, "kabi", "-m", module});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto names = files_in(out);
    ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
    EXPECT_TRUE(names[0].starts_with("demo.ko-") && names[0].ends_with(".html")) << names[0];
    EXPECT_TRUE(names[1].starts_with("demo.ko-") && names[1].ends_with(".json")) << names[1];
    tool::Json doc = tool::json_load_file(out + "/" + names[1]);
    EXPECT_TRUE(doc.dump().find("Q20SP3(2403)") != std::string::npos) << doc.dump();
    // The expected text breaks off after run_kabi, so whatever the log prints behind that name is
    // not compared. The architecture is x86_64 although the command line gives none.
    EXPECT_TRUE(cmdhubtest::contains(p.log(), "args: Namespace(work_dir='" + p.work() + "', output_dir='" + out +
                                                  "', module_path='" + module +
                                                  "', arch='x86_64', func=<function run_kabi"));
    // post removed the per-edition result files.
    for (int n = 0; n < 3; ++n)
        EXPECT_FALSE(fs::exists(p.output() + "/" + std::to_string(n) + "_module_compare.txt")) << n;
}

TEST(TarnixerKabi, ReportNamesOtherReportsTookAreLeftToThem) {
    Program p;
    fs::create_directories(p.root / "bin");
    testsupport::write_file(p.root / "bin/uname", "#!/bin/sh\necho '6.6.0-14.0.0.8.ov1.x86_64'\n", 0755);
    p.path = p.root / "bin" + ":/usr/bin:/bin";
    std::vector<KernelSymbol> syms{{"0x00000011", "printk"}};
    for (int n = 0; n < 3; ++n)
        testsupport::write_file(p.root / "usr/share/ksymcheck/server/x86/Module.kabi_x86_64_" + std::to_string(n),
                                testsupport::symvers_text(syms));
    const std::string module = testsupport::build_kernel_module(syms, p.root / "mods", "demo.ko");
    const std::string out = p.root / "report";
    // Checks of the same module took every name from a second ago to two minutes on; one took
    // only the page name.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    // The loop covers now-1 to now+119, which is 121 names. At i = 60 just the page exists and the
    // .json name is free: a program that looked at the .json name alone would settle there, and
    // the listing below would differ.
    for (int i = -1; i < 120; ++i) {
        const std::string name = tool::TimeName("", "demo.ko-", now + i).path();
        taken.push_back(name + ".html");
        if (i != 60) taken.push_back(name + ".json");
    }
    for (const std::string& name : taken) testsupport::write_file(out + "/" + name, "theirs");
    auto r = p.run({"-output", out, "kabi", "-m", module});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // now+120 is the first second for which both names are free. This holds as long as the program
    // picks its name no later than 120 seconds after `now` was read.
    const std::string mine = tool::TimeName("", "demo.ko-", now + 120).path();
    std::vector<std::string> expected = taken;
    expected.insert(expected.end(), {mine + ".html", mine + ".json"});
    std::sort(expected.begin(), expected.end());
    // Comparing the whole listing also catches a leftover temporary file or a second report.
    EXPECT_EQ(files_in(out), expected);
    for (const std::string& name : taken) EXPECT_EQ(testsupport::read_file(out + "/" + name), "theirs") << name;
    EXPECT_TRUE(tool::json_load_file(out + "/" + mine + ".json").contains("Q21"));
    EXPECT_TRUE(cmdhubtest::contains(p.log(), "report file dir: " + out + "/" + mine + ".html"));
}

// A host as the report test has it: a stand-in uname and the three server lists, the module in
// root/mods.
std::string kabi_host(Program& p) {
    fs::create_directories(p.root / "bin");
    testsupport::write_file(p.root / "bin/uname", "#!/bin/sh\necho '6.6.0-14.0.0.8.ov1.x86_64'\n", 0755);
    p.path = p.root / "bin" + ":/usr/bin:/bin";
    // The three lists carry the module's own checksums, so a check that gets through reports "0"
    // for an edition.
    std::vector<KernelSymbol> syms{{"0x00000011", "printk"}, {"0x00000022", "kfree"}};
    for (int n = 0; n < 3; ++n)
        testsupport::write_file(p.root / "usr/share/ksymcheck/server/x86/Module.kabi_x86_64_" + std::to_string(n),
                                testsupport::symvers_text(syms));
    return testsupport::build_kernel_module(syms, p.root / "mods", "demo.ko");
}

TEST(TarnixerKabi, AModulePathThatNamesNoRegularFileEndsWithOneBeforeKsymcheck) {
    Program p;
    const std::string module = kabi_host(p);
    fs::create_directories(p.root / "mods/folder.ko");
    // The target gone.ko is not created anywhere, so the link itself exists but leads nowhere.
    fs::create_symlink(p.root / "mods/gone.ko", p.root / "mods/dangling.ko");
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"missing, absolute", "/nonexistent.ko"},
        {"missing, relative to the working directory", "demo-missing.ko"},
        {"there, but relative to another directory", "mods/demo.ko"},
        {"a folder", p.root / "mods/folder.ko"},
        {"a dangling link", p.root / "mods/dangling.ko"},
    };
    // The cases share one report folder, so a file left behind by an earlier case would fail the
    // later ones too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = p.root / "report";
        // The working directory is root/mods, so "mods/demo.ko" resolves to
        // root/mods/mods/demo.ko, which does not exist, although demo.ko itself lies right there.
        auto r = p.run({"-output", out, "kabi", "-m", c.path}, p.root / "mods");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The path comes back as it was typed, and the folder gets the same errno 2 wording as a
        // missing file.
        EXPECT_EQ(r.out, "[Errno 2] No such file or directory: '" + c.path + "'\n");
        EXPECT_TRUE(files_in(out).empty());
        // ksymcheck never ran: no complaint of its logged.
        EXPECT_FALSE(cmdhubtest::contains(p.log(), "The ksymcheck tool encountered an exception")) << p.log();
    }
    // A relative path that names the module from the working directory is checked as ever.
    const std::string out = p.root / "relative";
    auto r = p.run({"-output", out, "kabi", "-m", "demo.ko"}, tool::ospath::dirname(module));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto names = files_in(out);
    ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
    tool::Json doc = tool::json_load_file(out + "/" + names[1]);
    EXPECT_EQ(doc.at("Q20SP3").at("result"), "0") << doc.dump();
}

TEST(TarnixerKabi, WithoutModuleEndsWithOne) {
    Program p;
    auto r = p.run({"kabi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "no module path given (-m, --module-path)\n");
}

}  // namespace
