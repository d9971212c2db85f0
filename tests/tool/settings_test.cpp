// Which ksymcheck a program runs: the setting, else the one of its own build or installation
// (beside it, or in ksymcheck/ below its folder), else the PATH's. The probe is copied into
// folders laid out as each case needs, since the lookup starts from the running program.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/tempdir.hpp"
#include "tool/command.hpp"
#include "tool/pytext.hpp"

namespace {

namespace fs = std::filesystem;

TEST(SettingsKsymcheck, SettingThenOwnBuildOrInstallationThenPath) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, unsigned>> files;  // below the program's folder, with modes
        const char* setting;                                   // TARNIXER_KSYMCHECK, or none
        const char* expected;                                  // below the folder, or as is
    };
    const Case cases[] = {
        {"installed: beside the program", {{"ksymcheck", 0755}}, nullptr, "ksymcheck"},
        {"build tree: in ksymcheck/ below the program's folder", {{"ksymcheck/ksymcheck", 0755}}, nullptr,
         "ksymcheck/ksymcheck"},
        {"not runnable beside: the PATH's", {{"ksymcheck", 0644}}, nullptr, "=ksymcheck"},
        {"nothing of our own: the PATH's", {}, nullptr, "=ksymcheck"},
        {"the setting wins over our own", {{"ksymcheck/ksymcheck", 0755}}, "/opt/k/bin/ksymcheck",
         "=/opt/k/bin/ksymcheck"},
        {"an empty setting counts as unset", {{"ksymcheck/ksymcheck", 0755}}, "", "ksymcheck/ksymcheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("settings");
        const std::string bin = dir / "bin";
        fs::create_directories(bin);
        fs::copy_file(SETTINGS_PROBE, bin + "/probe");
        for (const auto& [file, mode] : c.files) testsupport::write_file(bin + "/" + file, "#!/bin/sh\n", mode);
        tool::EnvList env{{"PATH", "/usr/bin:/bin"}};
        if (c.setting) env.emplace_back("TARNIXER_KSYMCHECK", c.setting);
        tool::ProcessResult r = tool::run_process({bin + "/probe"}, {.env = env});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string expected = c.expected[0] == '=' ? std::string(c.expected + 1) : bin + "/" + c.expected;
        EXPECT_EQ(tool::py_splitlines(r.out).at(0), expected);
    }
}

}  // namespace
