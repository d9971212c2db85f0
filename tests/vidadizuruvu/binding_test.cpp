// The program-wide binding: bound at start-up (a missing or incomplete library ends the start
// with exit 1 and the loader's message), at most ABI_JOBS comparisons at once per process, each on
// a core of the process's budget.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/scripted_worker.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"

namespace {

using testsupport::TempDir;

tool::ProcessResult probe(const std::vector<std::pair<std::string, std::string>>& settings, const tool::Argv& args = {},
                          const tool::Argv& before = {}) {
    tool::EnvList env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (name == "TARNIXER_VIDADIZURUVU" || name == "TARNIXER_ABI_JOBS") continue;
        env.emplace_back(name, entry.substr(eq + 1));
    }
    for (const auto& s : settings) env.push_back(s);
    tool::Argv cmd = before;
    cmd.push_back(VIDADIZURUVU_PROBE);
    cmd.insert(cmd.end(), args.begin(), args.end());
    tool::SpawnOptions options;
    options.env = env;
    options.timeout = 300;  // a probe that waits for ever fails instead of holding up the suite
    return tool::run_process(cmd, options);
}

TEST(VidadizuruvuBindingTest, StartFindsTheLibraryByName) {
    auto r = probe({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "started\n");
}

TEST(VidadizuruvuBindingTest, LibraryThatCannotBeBoundEndsTheStart) {
    TempDir tmp("binding");
    std::string missing = tmp / "libvidadizuruvu.so.0";
    struct Case {
        const char* name;
        std::string library, message;
    } cases[] = {
        {"missing file", missing,
         "OSError: " + missing + ": cannot open shared object file: No such file or directory\n"},
        {"library without sodiff", "libz.so.1", "OSError: libz.so.1: undefined symbol: sodiff\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = probe({{"TARNIXER_VIDADIZURUVU", c.library}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");  // nothing of the program ran
        EXPECT_EQ(r.err, c.message);
    }
}

/// Six comparisons at once through the probe (`flags` before the pairs, `prefix` before the
/// probe, ABI_JOBS `jobs`), each worker noting how many workers run beside it before it takes a
/// while: the most that ran at once, "" when the run failed.
std::string most_at_once(const std::string& jobs, const tool::Argv& flags = {}, const tool::Argv& prefix = {}) {
    TempDir tmp("jobs");
    std::filesystem::create_directory(tmp / "running");
    testsupport::scripted_library(tmp.path(), VIDADIZURUVU_LIBRARY, SCRIPTED_WORKER,
                                  "#!/bin/sh\n"
                                  "d=$(dirname \"$0\")\n"
                                  ": > \"$d/running/$$\"\n"
                                  "ls \"$d/running\" | wc -l >> \"$d/counts\"\n"
                                  "sleep 0.4\n"
                                  "rm -f \"$d/running/$$\"\n"
                                  "printf '{\"retcode\": 0, \"retmsg\": \"\", \"rettotal\": [0, 0, 0, 0, 0, 0], "
                                  "\"retdata\": []}'\n");
    tool::Argv args = flags;
    for (int i = 0; i < 6; ++i) args.insert(args.end(), {"a.so", "b.so"});
    auto r = probe({{"TARNIXER_VIDADIZURUVU", tmp / "libvidadizuruvu.so.0"}, {"TARNIXER_ABI_JOBS", jobs}}, args,
                   prefix);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "started\n0\n0\n0\n0\n0\n0\n");
    auto counts = tool::py_split(testsupport::read_file(tmp / "counts"));
    EXPECT_EQ(counts.size(), 6u);
    if (r.status != 0 || counts.empty()) return "";
    return *std::max_element(counts.begin(), counts.end());
}

TEST(VidadizuruvuBindingTest, AbiJobsLimitsRunningWorkersInTheWholeProcess) { EXPECT_EQ(most_at_once("2"), "2"); }

// With fewer cores than ABI_JOBS the cores bound the comparisons: each runs on one of the
// process's budget. A thread that holds a core already runs its comparison on that core rather
// than waiting for a second one, which would never come with every core held so.
TEST(VidadizuruvuBindingTest, ComparisonsRunOnTheCoresOfTheProcesssBudget) {
    // The first two cores this test may run on (one where it has only one).
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    std::string cpus;
    int cores = 0;
    for (int c = 0; c < CPU_SETSIZE && cores < 2; ++c)
        if (CPU_ISSET(c, &mine)) cpus += (cores++ ? "," : "") + std::to_string(c);
    const tool::Argv on_them = {"taskset", "-c", cpus};
    EXPECT_EQ(most_at_once("6", {}, on_them), std::to_string(cores)) << "no thread holds a core";
    EXPECT_EQ(most_at_once("6", {"--hold-core"}, on_them), std::to_string(cores)) << "every thread holds a core";
}

}  // namespace
