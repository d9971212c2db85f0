// The host snapshot's files as a run leaves and finds them: its folder private from the start,
// and a snapshot file of an earlier run that does not read named in the error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/filemode.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/command.hpp"

using testsupport::mode_of;

using testsupport::TempDir;

namespace {

// An appcheck whose item is no file and no installed package: the check fails at once (status
// 3) and the run still writes its files and report.
tool::ProcessResult failing_check(const std::string& out, bool snapshot) {
    std::vector<std::string> argv = {OVCHECK_PROGRAM,    "appcheck", "--app",    "x", "--target-os", "t",
                                     "--target-version", "1",        "--output", out};
    if (snapshot) argv.push_back("--snapshot");
    return tool::run_process(argv, {.timeout = 300});
}

}  // namespace

TEST(SnapshotFiles, TheSnapshotsFolderIsPrivateFromTheStart) {
    TempDir d("ovsnap");
    const mode_t mask = ::umask(022);
    ::umask(mask);
    auto with = failing_check(d / "with", true);
    EXPECT_EQ(with.status, 3) << with.err;
    EXPECT_EQ(mode_of(d / "with/json"), 0750u & ~mask);
    EXPECT_TRUE(tool::ospath::isfile(d / "with/json/app_check_result.json"));
    EXPECT_TRUE(tool::ospath::isfile(d / "with/html/assessment_report.html"));

    // Without the snapshot the results' folder is made as before.
    auto without = failing_check(d / "without", false);
    EXPECT_EQ(without.status, 3) << without.err;
    EXPECT_EQ(mode_of(d / "without/json"), 0777u & ~mask);
}

TEST(SnapshotFiles, ASnapshotFileThatDoesNotReadIsNamed) {
    TempDir d("ovsnapbad");
    const struct {
        const char* name;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"empty", "", "Expecting value"},
        {"cut short", "{\"a\": ", "Expecting value"},
        {"not UTF-8", "{\"a\": \"\xff\"}", "utf-8"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = d / ("out" + std::to_string(++n));
        const std::string file = out + "/json/process_status_before.json";
        testsupport::write_file(file, c.bytes);
        auto run = failing_check(out, false);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "state: -1\n");
        EXPECT_NE(run.err.find("'" + file + "'"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Traceback"), std::string::npos) << run.err;
        EXPECT_FALSE(tool::ospath::exists(out + "/html/assessment_report.html"));
    }
}
