// The resource limit on a stand-in control-group tree below the test's system root.
#include "cmdhub_quotaguard.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"

using namespace tool;
using cmdhub::limit_resource;
using cmdhub::LimitResource;
using cmdhub::with_limit_resource;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace stdfs = std::filesystem;

namespace {

// These tests drive limit_resource and with_limit_resource against plain directories and files
// that play the memory and cpu hierarchies, and judge them by the files left there, the log,
// stdout and the calls made to the cgdelete script. The fixture rebuilds that tree for each test
// and points TARNIXER_CGDELETE at its own script, so a test must set in_local itself and rewrite
// the script when a deletion should fail. Entry is expected to prepare both groups and then move
// process 4242 into them; leaving moves it back to the roots and removes the memory group before
// the cpu one. The log outlives a single test, so each test reads it from a remembered offset.
class Quota : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(mem_root + "/tasks", "");
        write_file(cpu_root + "/tasks", "");
        // The offset is taken before the test body runs, so records of earlier tests in the same
        // log stay out of new_log().
        log_mark = log_text().size();
        ::setenv("TARNIXER_CGDELETE", cgdelete.c_str(), 1);
        // An empty name matches no group argument, so by default each deletion succeeds.
        write_cgdelete("");
    }
    void TearDown() override {
        ::unsetenv("in_local");
        ::unsetenv("TARNIXER_CGDELETE");
        stdfs::remove_all(settings::system_path("/sys"));
    }
    static std::string log_text() {
        try {
            return read_file(log_path());
        } catch (...) {
            // A log that does not exist yet counts as empty, which makes the mark 0 instead of
            // failing SetUp.
            return "";
        }
    }
    // Records written to the log since the test began.
    std::string new_log() { return log_text().substr(log_mark); }
    // The stand-in remover: records its argument, removes the group, and fails for `failing`.
    void write_cgdelete(const std::string& failing) {
        // The argument has the form hierarchy:group. The script splits it at the first colon, so
        // memory:__limit__4242 removes memory/__limit__4242 below the cgroup root. The call is
        // recorded before the failure check, and a failing call exits before rm, so its directory
        // stays in place.
        write_file(cgdelete,
                   "#!/bin/sh\n"
                   "echo \"$1\" >> " +
                       calls +
                       "\n"
                       "if [ \"$1\" = \"" +
                       failing +
                       "\" ]; then echo 'cgdelete: cannot remove' >&2; exit 1; fi\n"
                       "rm -rf \"" +
                       settings::system_path("/sys/fs/cgroup") + "/${1%%:*}/${1#*:}\"\n",
                   0755);
    }

    std::string mem_root = settings::system_path("/sys/fs/cgroup/memory");
    std::string cpu_root = settings::system_path("/sys/fs/cgroup/cpu");
    std::string mem_group = mem_root + "/__limit__4242";
    std::string cpu_group = cpu_root + "/__limit__4242";
    // Members are initialised in declaration order: bin has to come before the two paths built
    // from it, just as the roots come before the groups.
    TempDir bin{"cgbin"};
    std::string cgdelete = bin / "cgdelete";
    std::string calls = bin / "calls";
    size_t log_mark = 0;
};

}  // namespace

TEST_F(Quota, InLocalUnsetOrEmptyOnlyLogs) {
    // The null pointer stands for an unset variable, which the log shows as None, while an empty
    // value leaves nothing after the colon.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value)
            ::setenv("in_local", value, 1);
        else
            ::unsetenv("in_local");
        // A mark per round is needed because log_mark would also take in the first round's record
        // and break the count of one line.
        size_t mark = log_text().size();
        bool ran = false;
        with_limit_resource(4242, std::string("268435456"), std::string("10000"), std::string("50000"),
                            [&] { ran = true; });
        EXPECT_TRUE(ran);
        std::string log = log_text().substr(mark);
        EXPECT_NE(log.find(value ? "- in local::: \n" : "- in local::: None\n"), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_FALSE(stdfs::exists(mem_group));
        EXPECT_FALSE(stdfs::exists(cpu_group));
        // The root's tasks file is still as SetUp wrote it, so the process was not moved at all.
        EXPECT_EQ(read_file(mem_root + "/tasks"), "");
    }
}

TEST_F(Quota, ConfinesDuringTheWorkAndCleansUpAfterANormalEnd) {
    ::setenv("in_local", "true", 1);
    {
        // Called with the process id alone, the defaults apply: 268435456 bytes is 256 MiB, and a
        // quota of 10000 in a period of 50000 microseconds is a fifth of one CPU.
        LimitResource guard = limit_resource(4242);
        EXPECT_TRUE(guard.confined());
        EXPECT_EQ(read_file(mem_group + "/memory.limit_in_bytes"), "268435456");
        EXPECT_EQ(read_file(mem_group + "/tasks"), "4242");
        EXPECT_EQ(read_file(cpu_group + "/cpu.cfs_period_us"), "50000");
        EXPECT_EQ(read_file(cpu_group + "/cpu.cfs_quota_us"), "10000");
        EXPECT_EQ(read_file(cpu_group + "/tasks"), "4242");
        guard.leave();
    }
    EXPECT_FALSE(stdfs::exists(mem_group));
    EXPECT_FALSE(stdfs::exists(cpu_group));
    // The id in the root's tasks file shows that the process was moved back out; the kernel
    // refuses to remove a group that still has tasks.
    EXPECT_EQ(read_file(mem_root + "/tasks"), "4242");
    EXPECT_EQ(read_file(cpu_root + "/tasks"), "4242");
    std::string log = new_log();
    size_t mem = log.find("- removed dir " + mem_group + "\n");
    size_t cpu = log.find("- removed dir " + cpu_group + "\n");
    EXPECT_NE(mem, std::string::npos) << log;
    EXPECT_NE(cpu, std::string::npos) << log;
    EXPECT_LT(mem, cpu);
    EXPECT_NE(log.find("- in local::: true\n"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(calls));  // nothing stale, nothing deleted
}

TEST_F(Quota, LimitsAreWrittenUnchanged) {
    ::setenv("in_local", "1", 1);
    // The values go through as text: 1G is not turned into bytes, and -1, which the kernel reads
    // as no quota, is not rejected. The checks sit inside the work because the groups are gone
    // once the call returns.
    with_limit_resource(4242, std::string("1G"), std::string("-1"), std::string("100000"), [&] {
        EXPECT_EQ(read_file(mem_group + "/memory.limit_in_bytes"), "1G");
        EXPECT_EQ(read_file(cpu_group + "/cpu.cfs_quota_us"), "-1");
        EXPECT_EQ(read_file(cpu_group + "/cpu.cfs_period_us"), "100000");
    });
    EXPECT_FALSE(stdfs::exists(mem_group));
}

TEST_F(Quota, StaleGroupsAreDeletedFirst) {
    ::setenv("in_local", "true", 1);
    // The old content differs from what entry writes, so finding 4242 alone during the work proves
    // that nothing was kept or appended to.
    write_file(mem_group + "/tasks", "1 2 3");
    write_file(mem_group + "/memory.limit_in_bytes", "1");
    write_file(cpu_group + "/tasks", "1 2 3");
    CaptureStdout();
    with_limit_resource(4242, std::string("268435456"), std::string("10000"), std::string("50000"),
                        [&] { EXPECT_EQ(read_file(mem_group + "/tasks"), "4242"); });
    EXPECT_EQ(GetCapturedStdout(), "");
    // Both deletions are asked for once, memory first.
    EXPECT_EQ(read_file(calls), "memory:__limit__4242\ncpu:__limit__4242\n");
    EXPECT_FALSE(stdfs::exists(mem_group));
}

TEST_F(Quota, FailedDeletionOfAStaleGroup) {
    ::setenv("in_local", "true", 1);
    // Memory: reported by the runner and ignored; the old directory is reused.
    write_cgdelete("memory:__limit__4242");
    // Only the memory group is stale here, so cgdelete is not needed for cpu.
    write_file(mem_group + "/tasks", "1");
    CaptureStdout();
    with_limit_resource(4242, std::string("268435456"), std::string("10000"), std::string("50000"), [] {});
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_FALSE(stdfs::exists(mem_group));

    // CPU: entry fails with 1013 and the work does not run.
    write_cgdelete("cpu:__limit__4242");
    // The memory group was removed by the first half, so this time cpu is the only stale one and
    // its deletion the only one to fail.
    write_file(cpu_group + "/tasks", "1");
    bool ran = false;
    CaptureStdout();
    testsupport::expect_error<BaseCustomException>(
        [&] {
            with_limit_resource(4242, std::string("268435456"), std::string("10000"), std::string("50000"),
                                [&] { ran = true; });
        },
        [&](const BaseCustomException& e) {
            EXPECT_EQ(e.code, ErrorCode("1013"));
            EXPECT_TRUE(e.message.starts_with("cgdelete cpu error")) << e.message;
        });
    std::string printed = GetCapturedStdout();
    EXPECT_TRUE(printed.starts_with("Command error : ")) << printed;
    EXPECT_FALSE(ran);
    EXPECT_TRUE(stdfs::is_directory(mem_group));  // prepared, but the process joined no group
    // No tasks file means that the process id is not written to the memory group until the stale
    // cpu group has been dealt with.
    EXPECT_FALSE(stdfs::exists(mem_group + "/tasks"));
}

// A stale group kept because its removal failed may hold anything: a link planted at a control
// file is never written through, and the entry fails.
TEST_F(Quota, ALinkInAStaleGroupIsNeverWrittenThrough) {
    ::setenv("in_local", "true", 1);
    // The deletion has to fail, or the script would remove the directory and the link with it
    // before entry reached them.
    write_cgdelete("memory:__limit__4242");
    const std::string victim = bin / "victim";
    write_file(victim, "theirs");
    stdfs::create_directories(mem_group);
    stdfs::create_symlink(victim, mem_group + "/tasks");
    CaptureStdout();
    EXPECT_THROW(limit_resource(4242).leave(), OSError);
    // This only ends the capture; the printed text is not checked.
    GetCapturedStdout();
    EXPECT_EQ(read_file(victim), "theirs");
}

TEST_F(Quota, AnErrorOfTheWorkPassesOnAfterTheCleanUp) {
    ::setenv("in_local", "true", 1);
    testsupport::expect_error<std::out_of_range>(
        [&] {
            with_limit_resource(4242, std::string("268435456"), std::string("10000"), std::string("50000"),
                                [] { throw std::out_of_range("the check failed"); });
        },
        "the check failed");
    EXPECT_FALSE(stdfs::exists(mem_group));
    EXPECT_FALSE(stdfs::exists(cpu_group));
    // The process was moved back to the root even though the work threw.
    EXPECT_EQ(read_file(cpu_root + "/tasks"), "4242");

    // A clean-up step that fails is logged; the work's error still arrives unchanged.
    testsupport::expect_error<BaseCustomException>(
        [&] {
            with_limit_resource(4242, std::string("268435456"), std::string("10000"), std::string("50000"), [&] {
                // A file that the guard did not create keeps the directory from being empty, so
                // removing the memory group fails during the clean-up.
                write_file(mem_group + "/leftover", "x");
                throw BaseCustomException("1030", "check error");
            });
        },
        [&](const BaseCustomException& e) {
            EXPECT_EQ(e.code, ErrorCode("1030"));
            EXPECT_EQ(e.message, "check error");
        });
    std::string log = new_log();
    // Errno 39 is ENOTEMPTY on Linux, caused by the leftover file.
    EXPECT_NE(log.find("resource limit clean-up: removing the memory group failed: [Errno 39]"), std::string::npos)
        << log;
    EXPECT_FALSE(stdfs::exists(cpu_group));  // the later steps still ran
}

TEST_F(Quota, AGroupThatCannotBeRemovedAtTheNormalEnd) {
    ::setenv("in_local", "true", 1);
    LimitResource guard = limit_resource(4242);
    write_file(mem_group + "/leftover", "x");  // stands for a task still in the group
    size_t mark = log_text().size();
    // With no error of the work to protect, leave() throws the failure to its caller, whereas the
    // clean-up after a throwing work only logs it.
    testsupport::expect_error<OSError>([&] { guard.leave(); }, [&](const OSError& e) { EXPECT_EQ(e.err, ENOTEMPTY); });
    EXPECT_EQ(log_text().substr(mark).find("removed dir"), std::string::npos);
    // The cpu group is still there because leave() stops at the first failure, before the cpu
    // removal.
    EXPECT_TRUE(stdfs::exists(cpu_group));
}

TEST_F(Quota, NonTextLimitsAreRefusedBeforeAnything) {
    ::setenv("in_local", "true", 1);
    // Each row puts a bool in a different position, and the message must name exactly that
    // argument.
    struct Case {
        ConfValue memory, quota, period;
        std::string message;
    } cases[] = {
        {true, std::string("1"), std::string("1"), "type of argument \"memory_size\" must be str; got bool instead"},
        {std::string("1"), false, std::string("1"), "type of argument \"cfs_quota_us\" must be str; got bool instead"},
        {std::string("1"), std::string("1"), true, "type of argument \"cfs_period_us\" must be str; got bool instead"},
    };
    for (auto& c : cases) {
        testsupport::expect_error<TypeError>([&] { limit_resource(4242, c.memory, c.quota, c.period); }, c.message,
                                             c.message);
    }
    // Even the in local record is absent, so the types are checked before the variable is logged.
    EXPECT_EQ(new_log(), "");
    EXPECT_FALSE(stdfs::exists(mem_group));
}

TEST_F(Quota, WithoutAVersionOneHierarchyTheWorkRunsUnconfined) {
    ::setenv("in_local", "true", 1);
    // This takes away the hierarchies that SetUp created, so in_local asks for a limit that cannot
    // be applied.
    stdfs::remove_all(settings::system_path("/sys"));
    bool ran = false;
    with_limit_resource(4242, std::string("1"), std::string("1"), std::string("1"), [&] { ran = true; });
    EXPECT_TRUE(ran);
    std::string log = new_log();
    EXPECT_NE(log.find("no version-1 control groups at "), std::string::npos) << log;
    // The missing tree is not created on the way: the work runs and no group directory appears.
    EXPECT_FALSE(stdfs::exists(mem_group));
}
