// Which program of this project a program runs: the setting; for the web service's child the
// working directory's; the one beside it; the build tree's place, only where a CMakeCache.txt
// marks one; else the PATH's. The probe is copied into trees laid out as each case needs, since
// the lookup starts from the running program.
// Whole-number bounds: what each text gives, and the warning a text not taken as it is gets, once
// per process and setting; the probe reads them from several threads, as bounds are read.
#include "tool/config/settings.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/config/jobbudget.hpp"

namespace {

namespace fs = std::filesystem;

// Each case runs in a process of its own, because the answer depends on where the running program
// lies, on its working directory and on its environment. The probe prints one line, which must be
// the expected path and nothing else.
TEST(SettingsProjectProgram, SettingWorkingDirectoryBesideBuildTreeThenPath) {
    struct Case {
        const char* name;
        const char* program;                                  // the looked-up name
        const char* probe;                                    // where the running program lies
        std::vector<std::pair<const char*, unsigned>> files;  // with modes; 0 makes a folder
        const char* cwd;                                      // the working directory, made
        bool from_cwd;
        const char* setting;   // TARNIXER_<setting> given, or none
        const char* expected;  // below the tree, or "=" and as is
    };
    // Zero serves as the mark for a folder, so this table cannot ask for a file without
    // permissions; a file that must not be runnable gets 0644 instead.
    constexpr unsigned dir = 0;
    // Several cases differ in one fact only, so a failure points at one rule. With the probe at
    // build/webconsole/probe, build/tarnixer is found while build/CMakeCache.txt is a plain file,
    // is not found when that name is a folder, and is passed over when a runnable
    // build/webconsole/tarnixer exists.
    const Case cases[] = {
        // clang-format off
        {"installed: beside the program", "ksymcheck", "usr/bin/probe", {{"usr/bin/ksymcheck", 0755}}, "w", false,
         nullptr, "usr/bin/ksymcheck"},
        {"build tree: the parent of the program's folder", "tarnixer", "build/webconsole/probe",
         {{"build/CMakeCache.txt", 0644}, {"build/tarnixer", 0755}}, "w", false, nullptr, "build/tarnixer"},
        {"build tree: name/name in the program's own folder, past a folder of that name beside", "ksymcheck",
         "build/probe", {{"build/CMakeCache.txt", 0644}, {"build/ksymcheck", dir}, {"build/ksymcheck/ksymcheck", 0755}},
         "w", false, nullptr, "build/ksymcheck/ksymcheck"},
        {"build tree: name/name in the parent", "ksymcheck", "build/webconsole/probe",
         {{"build/CMakeCache.txt", 0644}, {"build/ksymcheck/ksymcheck", 0755}}, "w", false, nullptr,
         // clang-format on
         "build/ksymcheck/ksymcheck"},
        // clang-format off
        {"no CMakeCache.txt: a stray name/name is never run", "ksymcheck", "usr/bin/probe",
         {{"usr/bin/ksymcheck/ksymcheck", 0755}}, "w", false, nullptr, "=ksymcheck"},
        {"no CMakeCache.txt: a stray file in the parent is never run", "tarnixer", "opt/app/bin/probe",
         {{"opt/app/tarnixer", 0755}}, "w", false, nullptr, "=tarnixer"},
        {"a CMakeCache.txt that is a folder marks no build tree", "tarnixer", "build/webconsole/probe",
         {{"build/CMakeCache.txt", dir}, {"build/tarnixer", 0755}}, "w", false, nullptr, "=tarnixer"},
        {"two levels up is no build tree's place", "tarnixer", "build/a/b/probe",
         {{"build/CMakeCache.txt", 0644}, {"build/tarnixer", 0755}}, "w", false, nullptr, "=tarnixer"},
        {"beside wins over the build tree", "tarnixer", "build/webconsole/probe",
         {{"build/CMakeCache.txt", 0644}, {"build/tarnixer", 0755}, {"build/webconsole/tarnixer", 0755}}, "w",
         false, nullptr, "build/webconsole/tarnixer"},
        {"not runnable anywhere: the PATH's", "tarnixer", "build/webconsole/probe",
         {{"build/CMakeCache.txt", 0644}, {"build/tarnixer", 0644}, {"build/webconsole/tarnixer", 0644}}, "w",
         false, nullptr, "=tarnixer"},
        // clang-format on
        {"nothing of our own: the PATH's", "koji", "usr/bin/probe", {}, "w", false, nullptr, "=koji"},
        // clang-format off
        {"the working directory first when asked", "tarnixer", "build/webconsole/probe",
         {{"build/CMakeCache.txt", 0644}, {"build/webconsole/tarnixer", 0755}, {"w/tarnixer", 0755}}, "w", true,
         nullptr, "w/tarnixer"},
        {"the working directory without it: the build tree", "tarnixer", "build/webconsole/probe",
         {{"build/CMakeCache.txt", 0644}, {"build/tarnixer", 0755}}, "w", true, nullptr, "build/tarnixer"},
        {"the build tree as the working directory", "tarnixer", "build/webconsole/probe",
         {{"build/CMakeCache.txt", 0644}, {"build/tarnixer", 0755}}, "build", true, nullptr, "build/tarnixer"},
        {"not runnable in the working directory: on to beside", "tarnixer", "usr/bin/probe",
         {{"w/tarnixer", 0644}, {"usr/bin/tarnixer", 0755}}, "w", true, nullptr, "usr/bin/tarnixer"},
        {"the working directory only when asked", "ksymcheck", "usr/bin/probe", {{"w/ksymcheck", 0755}}, "w",
         false, nullptr, "=ksymcheck"},
        {"the setting wins over everything", "tarnixer", "build/webconsole/probe",
         {{"build/CMakeCache.txt", 0644}, {"build/tarnixer", 0755}, {"w/tarnixer", 0755}}, "w", true,
         "/opt/t/tarnixer", "=/opt/t/tarnixer"},
        {"an empty setting counts as unset", "ksymcheck", "build/probe",
         {{"build/CMakeCache.txt", 0644}, {"build/ksymcheck/ksymcheck", 0755}}, "w", false, "",
         // clang-format on
         "build/ksymcheck/ksymcheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so that files laid out for one case cannot answer the lookup
        // of the next.
        testsupport::TempDir tree("settings");
        const fs::path probe = tree / c.probe;
        fs::create_directories(probe.parent_path());
        // A copy, since the place of the running program is itself an input of the lookup.
        fs::copy_file(SETTINGS_PROBE, probe);
        // Made before the files, and harmless if the same folder comes up again below: one case
        // uses build, which also holds its files, as the working directory.
        fs::create_directories(tree / c.cwd);
        for (const auto& [file, mode] : c.files) {
            // A folder entry stops here; falling through would try to write a script over it. It
            // lets build/ksymcheck exist as a folder, which must not be mistaken for the program.
            if (mode == dir) {
                fs::create_directories(tree / file);
                continue;
            }
            // The table names files only, so the folders above them are made on the way.
            fs::create_directories(fs::path(tree / file).parent_path());
            testsupport::write_file(tree / file, "#!/bin/sh\n", mode);
        }
        tool::EnvList env{{"PATH", "/usr/bin:/bin"}};
        // The name carries PROBE_ so that it cannot meet a setting the project really reads. For
        // koji the variable is TARNIXER_PROBE_koji, while the probe is handed PROBE_koji, because
        // the lookup puts the prefix on by itself.
        const std::string setting = std::string("TARNIXER_PROBE_") + c.program;
        // A null pointer leaves the variable out and an empty text sets it to nothing. Both must
        // end in the same lookup, so the two must stay apart here.
        if (c.setting) env.emplace_back(setting, c.setting);
        // The probe is started by its full path, since the child runs in another folder than the
        // test.
        tool::ProcessResult r = tool::run_process({probe.string(), "program", c.program,
                                                   setting.substr(strlen("TARNIXER_")), c.from_cwd ? "cwd" : "nocwd"},
                                                  {.env = env, .cwd = tree / c.cwd});
        ASSERT_EQ(r.status, 0) << r.err;
        // With "=koji" the output must be the bare word koji: the fallback hands back the name for
        // the PATH to resolve, not a path. Without the sign, usr/bin/ksymcheck is taken below this
        // case's tree.
        const std::string expected = c.expected[0] == '=' ? std::string(c.expected + 1) : tree / c.expected;
        EXPECT_EQ(r.out, expected + "\n");
    }
}

// Run without arguments, the probe prints the ksymcheck program on the first line and the koji
// client on the second, so both expectations below hang on that order.
TEST(SettingsProjectProgram, KsymcheckAndKojiClientFollowTheRule) {
    // A build tree as cmake lays it out: the probe stands where tarnixer does.
    testsupport::TempDir tree("settings");
    const std::string build = tree / "build";
    fs::create_directories(build + "/ksymcheck");
    fs::copy_file(SETTINGS_PROBE, build + "/probe");
    // An empty file is enough, as its presence marks the build tree, not its content.
    testsupport::write_file(build + "/CMakeCache.txt", "");
    // The two programs are found by different steps: build/ksymcheck is a folder, so the name/name
    // place of the build tree answers, while build/koji lies right beside the probe.
    testsupport::write_file(build + "/ksymcheck/ksymcheck", "#!/bin/sh\n", 0755);
    testsupport::write_file(build + "/koji", "#!/bin/sh\n", 0755);
    tool::ProcessResult r = tool::run_process({build + "/probe"}, {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, build + "/ksymcheck/ksymcheck\n" + build + "/koji\n");
    // The same tree still holds both programs, so this shows the settings going first. The test
    // creates neither path under /opt: a setting is passed on as given.
    r = tool::run_process({build + "/probe"}, {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"},
                                                                    {"TARNIXER_KSYMCHECK", "/opt/k/ksymcheck"},
                                                                    {"TARNIXER_KOJI_CLIENT", "/opt/k/koji"}}});
    EXPECT_EQ(r.out, "/opt/k/ksymcheck\n/opt/k/koji\n");
}

// Fixes the bounds at most 86400 and fallback 60, in the order the probe takes them, which is the
// reverse of whole()'s own. Names are read in the order given and may repeat. A status of 1 means
// that some thread read another value than the first read did, so callers check the status before
// the output.
tool::ProcessResult probe_bounds(const char* mode, const tool::EnvList& env, std::vector<std::string> names) {
    std::vector<std::string> argv = {SETTINGS_PROBE, mode, "86400", "60"};
    argv.insert(argv.end(), names.begin(), names.end());
    return tool::run_process(argv, {.env = env});
}

// One process for each text: the warning comes once per process and setting, so a second text
// under the same name would go unreported.
TEST(SettingsWhole, TextGivenToValueUsed) {
    struct Case {
        std::optional<std::string> text;  // TARNIXER_PROBE_BOUND, or unset
        // Two words, whole() first. They differ where the text gives no number: whole() falls back
        // to 60, whole_given() has no value.
        const char* taken;                // whole(…, 60, 86400) and whole_given(…, 86400)
        const char* warning;              // after "warning: TARNIXER_PROBE_BOUND is ", or none
    };
    const std::string too_large = "99999999999999999999999";
    // Digits alone decide between the two warnings. 86401 is a number above the range and is cut
    // to 86400 by both functions, and so is one too long for 64 bits. Zero, signs, blanks,
    // fractions and units count as no number in range and give the default. Leading zeros are
    // fine: 0042 is 42. A line break is shown escaped, which keeps the warning on one line.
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
        // In this mode whole() reads the setting first, so the warning can name the default of 60.
        tool::ProcessResult r = probe_bounds("whole", env, {"PROBE_BOUND"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.taken) + "\n");
        // Compared as a whole: the probe makes one read and then 4 x 100 more from its threads,
        // each through both functions, and still a single line may appear, or none for a text
        // taken as it is.
        EXPECT_EQ(r.err, c.warning ? "warning: TARNIXER_PROBE_BOUND is " + std::string(c.warning) + "\n" : "");
    }
}

// A pool size is the whole text read as a number, else the cores: a text that only begins with
// one is not that number.
TEST(SettingsJobs, WholeTextOrTheCores) {
    const unsigned cores = tool::usable_cores();
    // This reading is looser than that of the bounds: blanks around the number and a plus sign are
    // allowed. A number above the limit is cut, 5000 to 1024, but one too long to hold gives the
    // cores, where whole() would give its upper limit.
    const std::pair<const char*, unsigned> cases[] = {
        // clang-format off
        {"", cores}, {"1", 1}, {" 3 ", 3}, {"+2", 2}, {"5000", 1024}, {"0", cores},
        {"-4", cores}, {"abc", cores}, {"4x", cores}, {"2.5", cores}, {"99999999999999999999999", cores},
        // clang-format on
    };
    // Set in this very process under one name, so the cases pass only if jobs() looks at the
    // environment on each call and remembers nothing.
    for (const auto& [text, taken] : cases) {
        ::setenv("TARNIXER_PROBE_JOBS", text, 1);
        EXPECT_EQ(tool::settings::jobs("PROBE_JOBS"), taken) << "'" << text << "'";
    }
    ::unsetenv("TARNIXER_PROBE_JOBS");
    EXPECT_EQ(tool::settings::jobs("PROBE_JOBS"), cores);
    // With the setting gone, the second argument takes the place of the cores.
    EXPECT_EQ(tool::settings::jobs("PROBE_JOBS", 1), 1u);
    // A thread held to one core (as taskset or a container's cpuset holds a run) sizes its
    // pools to that core, whatever the machine has.
    std::thread pinned([] {
        cpu_set_t one;
        CPU_ZERO(&one);
        cpu_set_t mine;
        // Asked first because core 0 may be closed to this run, and an affinity without any
        // permitted core is refused by the kernel. Process id 0 means the calling thread, so the
        // narrowing ends with this thread and other tests keep their cores.
        ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &mine)) {
                CPU_SET(c, &one);
                break;
            }
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(tool::usable_cores(), 1u);
        // The variable was removed above, so the 1 comes from the affinity and not from a setting.
        EXPECT_EQ(tool::settings::jobs("PROBE_JOBS"), 1u);
    });
    pinned.join();
}

// PROBE_A is named twice, so its second round must print the same values without a second warning.
TEST(SettingsWhole, WarnsOncePerProcessAndSetting) {
    // Two settings not taken as given and one that is, each read a few hundred times over.
    tool::EnvList env{{"PATH", "/usr/bin:/bin"},
                      {"TARNIXER_PROBE_A", "many"},
                      {"TARNIXER_PROBE_B", "200000"},
                      {"TARNIXER_PROBE_C", "30"}};
    // Mode "given" lets whole_given() come first. It knows no fallback, hence a warning without
    // the number, and whole() must then stay silent about the same setting although it would have
    // named 60.
    tool::ProcessResult r = probe_bounds("given", env, {"PROBE_A", "PROBE_B", "PROBE_C", "PROBE_A"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "60 none\n86400 86400\n30 30\n60 none\n");
    EXPECT_EQ(r.err, "warning: TARNIXER_PROBE_A is 'many', not a whole number from 1 to 86400; the default is used\n"
                     "warning: TARNIXER_PROBE_B is '200000', above 86400; 86400 is used\n");
}

}  // namespace
