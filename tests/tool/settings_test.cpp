// Which ksymcheck a program runs: the setting, else the one of its own build or installation
// (beside it, or in ksymcheck/ below its folder), else the PATH's. The probe is copied into
// folders laid out as each case needs, since the lookup starts from the running program.
// Whole-number bounds: what each text gives, and the warning a text not taken as it is gets, once
// per process and setting; the probe reads them from several threads, as bounds are read.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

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

tool::ProcessResult probe_bounds(const char* mode, const tool::EnvList& env, std::vector<std::string> names) {
    std::vector<std::string> argv = {SETTINGS_PROBE, mode, "86400", "60"};
    argv.insert(argv.end(), names.begin(), names.end());
    return tool::run_process(argv, {.env = env});
}

TEST(SettingsWhole, TextGivenToValueUsed) {
    struct Case {
        std::optional<std::string> text;  // TARNIXER_PROBE_BOUND, or unset
        const char* taken;                  // whole(…, 60, 86400) and whole_given(…, 86400)
        const char* warning;                // after "warning: TARNIXER_PROBE_BOUND is ", or none
    };
    const std::string too_large = "99999999999999999999999";
    const Case cases[] = {
        {std::nullopt, "60 none", nullptr},
        {"", "60 none", nullptr},
        {"1", "1 1", nullptr},
        {"3600", "3600 3600", nullptr},
        {"0042", "42 42", nullptr},
        {"86400", "86400 86400", nullptr},
        {"86401", "86400 86400", "'86401', above 86400; 86400 is used"},
        {"100000", "86400 86400", "'100000', above 86400; 86400 is used"},
        {"18446744073709551615", "86400 86400", "'18446744073709551615', above 86400; 86400 is used"},
        {too_large, "86400 86400", "'99999999999999999999999', above 86400; 86400 is used"},
        {"0", "60 none", "'0', not a whole number from 1 to 86400; the default 60 is used"},
        {"000", "60 none", "'000', not a whole number from 1 to 86400; the default 60 is used"},
        {"abc", "60 none", "'abc', not a whole number from 1 to 86400; the default 60 is used"},
        {"-5", "60 none", "'-5', not a whole number from 1 to 86400; the default 60 is used"},
        {"+5", "60 none", "'+5', not a whole number from 1 to 86400; the default 60 is used"},
        {" 5", "60 none", "' 5', not a whole number from 1 to 86400; the default 60 is used"},
        {"1.5", "60 none", "'1.5', not a whole number from 1 to 86400; the default 60 is used"},
        {"60s", "60 none", "'60s', not a whole number from 1 to 86400; the default 60 is used"},
        {"1\n2", "60 none", "'1\\n2', not a whole number from 1 to 86400; the default 60 is used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? "'" + *c.text + "'" : "unset");
        tool::EnvList env{{"PATH", "/usr/bin:/bin"}};
        if (c.text) env.emplace_back("TARNIXER_PROBE_BOUND", *c.text);
        tool::ProcessResult r = probe_bounds("whole", env, {"PROBE_BOUND"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.taken) + "\n");
        EXPECT_EQ(r.err, c.warning ? "warning: TARNIXER_PROBE_BOUND is " + std::string(c.warning) + "\n" : "");
    }
}

TEST(SettingsWhole, WarnsOncePerProcessAndSetting) {
    // Two settings not taken as given and one that is, each read a few hundred times over.
    tool::EnvList env{{"PATH", "/usr/bin:/bin"},
                      {"TARNIXER_PROBE_A", "many"},
                      {"TARNIXER_PROBE_B", "200000"},
                      {"TARNIXER_PROBE_C", "30"}};
    tool::ProcessResult r = probe_bounds("given", env, {"PROBE_A", "PROBE_B", "PROBE_C", "PROBE_A"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "60 none\n86400 86400\n30 30\n60 none\n");
    EXPECT_EQ(r.err,
              "warning: TARNIXER_PROBE_A is 'many', not a whole number from 1 to 86400; the default is used\n"
              "warning: TARNIXER_PROBE_B is '200000', above 86400; 86400 is used\n");
}

}  // namespace
