// The built tarnixer program under a system root of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "cmdhub/program.hpp"
#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"

using namespace cmdhubtest::preamble;
using tool::ProcessResult;

// An empty command line is valid for the parser, so the run gets as far as making its folders and
// logging its arguments. It then finds no sub-command, prints the help on standard output and ends
// with status 1, not with the 2 of a rejected command line.
TEST(Tarnixer, WithoutArgumentsMakesTheDirectoriesPrintsHelpAndFails) {
    Program p;
    auto r = p.run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("usage: tarnixer\n\nrpm package checker for koji, local and repo\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "    origin              origin repo compare\n"));
    EXPECT_TRUE(fs::is_directory(p.work()));
    EXPECT_TRUE(fs::is_directory(p.output()));
    std::string log = p.log();
    EXPECT_TRUE(contains(log, " - args: Namespace(work_dir='" + p.work() + "', output_dir='" + p.output() + "')\n"));
    EXPECT_TRUE(contains(log, " - Parameter parsing error\n"));
}

// Every sub-command has its driver: the dispatch reaches it after the directories exist, and the
// driver's error is the program's one line and status 1.
TEST(Tarnixer, SubCommandRunsItsDriverAfterTheDirectories) {
    Program p;
    std::string out = p.root / "chosen/out";
    auto r = p.run({"-o", out, "rpm", "-p", "u"});
    EXPECT_EQ(r.status, 1);
    // The error has an empty code, which leaves "error_code: ," with nothing between the space and
    // the comma.
    EXPECT_EQ(r.out, "Abnormal exit, error_code: , error_msg: path validation failed: The path is not a dir\n");
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_TRUE(fs::is_directory(p.work()));
    // A chosen output folder replaces the default one, which is then not created.
    EXPECT_FALSE(fs::exists(p.output()));
    EXPECT_TRUE(contains(p.log(), "args: Namespace(work_dir='" + p.work() + "', output_dir='" + out +
                                      "', path='u', func=<function run_rpm>)\n"));
    EXPECT_TRUE(contains(p.log(), " - run rpm: " + p.work() + ", " + out + ", u, \n"));
}

// Parsing comes before any work on disk, so a rejected command line leaves no folder behind. Usage
// and error go to standard error, and standard output stays empty.
TEST(Tarnixer, RejectedCommandLinesEndWithTwoBeforeAnyDirectory) {
    // The start of each error shows which parser refused. The koji parser does not know -w and
    // hands it back, so the complaint comes from "tarnixer:" and not from "tarnixer koji:".
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"repo without -t",
         {"repo", "-o", "x"},
         "tarnixer repo: error: the following arguments are required: -t/--target_repo\n"},
        {"level no integer",
         {"repo", "-o", "x", "-t", "y", "-l", "two"},
         "tarnixer repo: error: argument -l/--level: invalid int value: 'two'\n"},
        {"-w after koji", {"koji", "-w", "/w"}, "tarnixer: error: unrecognized arguments: -w /w\n"},
        {"tag action",
         {"koji", "-tag-action", "drop"},
         "tarnixer koji: error: argument -tag-action/--tag_action: invalid choice: 'drop' (choose from 'add', "
         "'remove')\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program p;
        auto r = p.run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("usage: tarnixer")) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
        EXPECT_FALSE(fs::exists(p.work()));
    }
}

TEST(Tarnixer, HelpOfASubCommandEndsWithZero) {
    Program p;
    auto r = p.run({"repo", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("usage: tarnixer repo [-h] -o ORIGIN_REPO -t TARGET_REPO")) << r.out;
    EXPECT_EQ(r.err, "");
}

// Once root has run tarnixer, the default log in /tmp is root's: an ordinary user's run still
// works, logging to a file of its own beside it.
TEST(Tarnixer, OrdinaryUserAfterRoot) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to run as another user";
    Program p;
    const std::string tmp = p.root / "tmp";
    ::chmod(tmp.c_str(), 01777);
    testsupport::open_to_others(tmp);
    testsupport::open_to_others(p.root / "etc");
    // This first run, as root, creates the shared log, so the file belongs to root when the other
    // user's run finds it.
    ASSERT_EQ(p.run({"-h"}).status, 0);
    // The environment is passed explicitly, and TARNIXER_SYSROOT leads the second run to the same
    // root folder and so to the same log.
    auto r = testsupport::run_as_other_user({TARNIXER_PROGRAM, "-h"},
                                            {{"PATH", p.path}, {"TARNIXER_SYSROOT", p.root.path()}, {"COLUMNS", "80"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("usage: tarnixer")) << r.out;
    const std::string own = tmp + "/orvane_tarnixer-" + std::to_string(testsupport::kOtherUser) + ".log";
    // The notice goes to standard error, which keeps the help on standard output unchanged, and
    // the run still ends with status 0.
    EXPECT_EQ(r.err, "cannot write the log: [Errno 13] Permission denied: '" + tmp +
                         "/orvane_tarnixer.log': a file of root (uid 0); logging to '" + own + "' instead\n");
    EXPECT_TRUE(fs::is_regular_file(own));
}

// data has an --output-dir of its own. Its default of None replaces the value given before the
// sub-command, as argparse does with sub-parser defaults, so no output folder is made. The status
// is not checked, because what counts here is the folders and the logged arguments.
TEST(Tarnixer, DataAfterAGlobalOutputDirectoryLeavesItUnset) {
    Program p;
    std::string out = p.root / "global-out";
    p.run({"-output", out, "data", "--skip-src-rpms", "a,b"});
    EXPECT_TRUE(fs::is_directory(p.work()));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(p.output()));
    EXPECT_TRUE(contains(p.log(), "args: Namespace(work_dir='" + p.work() + "', output_dir=None, config_file=None"));
    EXPECT_TRUE(contains(p.log(), "skip_src_rpms='a,b'"));

    // Given after the sub-command, the folder is used, and the global one is again ignored.
    std::string own = p.root / "own-out";
    p.run({"-output", out, "data", "--output-dir", own});
    EXPECT_TRUE(fs::is_directory(own));
    EXPECT_FALSE(fs::exists(out));
}

TEST(Tarnixer, UncreatableWorkDirectoryPrintsTheSystemError) {
    Program p;
    testsupport::write_file(p.root / "plain", "x");
    std::string work = p.root / "plain/work";
    auto r = p.run({"-w", work, "rpm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[Errno 20] Not a directory: '" + work + "'\n");
    // The work folder is made first, and its failure ends the run before the output folder is
    // tried.
    EXPECT_FALSE(fs::exists(p.output()));
}

// Runs started at once into one new work and output folder: each takes the folders another made
// first and reaches its driver.
TEST(Tarnixer, RunsStartedAtOnceShareNewFolders) {
    Program p;
    constexpr int kRuns = 6, kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // New names in each round, each below a parent that is missing too, so the runs compete
        // for two levels of each path.
        const std::string work = p.root / ("w" + std::to_string(round) + "/work");
        const std::string out = p.root / ("o" + std::to_string(round) + "/out");
        // Holds every thread until all six have arrived, so that the programs start close
        // together.
        std::latch start(kRuns);
        // Sized in advance so that each thread writes its own element without a lock. The elements
        // are read after all threads were joined.
        std::vector<ProcessResult> results(kRuns);
        std::vector<std::thread> runs;
        for (int i = 0; i < kRuns; ++i)
            runs.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = p.run({"-w", work, "-output", out, "rpm", "-p", "u"});
            });
        for (auto& r : runs) r.join();
        for (const auto& r : results) {
            // Status 1 is the wanted result: the line below comes from the rpm driver, which a run
            // reaches after its folders are in place. A run that lost the race for a folder and
            // failed would print a system error instead.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "Abnormal exit, error_code: , error_msg: path validation failed: The path is not a dir\n");
        }
        EXPECT_TRUE(fs::is_directory(work));
        EXPECT_TRUE(fs::is_directory(out));
    }
}
