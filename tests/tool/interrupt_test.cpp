// The interrupt handling of a run, through a probe program: its child's whole process group
// ends, its tree goes, and the probe ends by the signal it was sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/command.hpp"
#include "tool/exception.hpp"
#include "tool/fs/claimeddir.hpp"
#include "tool/fs/fd.hpp"

namespace fs = std::filesystem;

namespace {

// A process as /proc shows it: its parent, state and start time (in clock ticks since boot).
struct ProcStat {
    pid_t ppid = 0;
    char state = 0;
    unsigned long long start = 0;
};

// Nothing once the process is gone, also when it goes while its file is read.
std::optional<ProcStat> stat_of(pid_t pid) {
    std::string text;
    try {
        text = tool::read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const tool::OSError&) {
        return std::nullopt;
    }
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 > text.size()) return std::nullopt;
    std::istringstream rest(text.substr(paren + 2));
    ProcStat st;
    rest >> st.state >> st.ppid;
    // Fields 5 to 21 lie between the parent and the start time.
    std::string skip;
    for (int field = 5; field <= 21; ++field) rest >> skip;
    rest >> st.start;
    if (!rest) return std::nullopt;
    return st;
}

// A process by its pid and start time: with pids reused quickly on a busy machine, a new
// process under the same pid is not the one we watch.
struct Proc {
    pid_t pid = 0;
    unsigned long long start = 0;
};

std::optional<Proc> child_of(pid_t parent) {
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (auto st = stat_of(pid); st && st->ppid == parent) return Proc{pid, st->start};
    }
    return std::nullopt;
}

bool gone(const Proc& proc) {
    auto st = stat_of(proc.pid);
    return !st || st->state == 'Z' || st->start != proc.start;
}

template <class Fn>
bool poll_until(Fn done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The probe's grandchild (the sleeper below its `timeout` child), once both run.
std::optional<Proc> grandchild(const tool::ChildProcess& probe) {
    std::optional<Proc> timeout, sleeper;
    if (!poll_until([&] { return (timeout = child_of(probe.pid())) && (sleeper = child_of(timeout->pid)); }))
        return std::nullopt;
    return sleeper;
}

// Sends `sig` and waits for the end; nothing (and the probe killed) when it does not end.
std::optional<int> end_by(tool::ChildProcess& probe, int sig) {
    ::kill(probe.pid(), sig);
    std::optional<int> status;
    if (!poll_until([&] { return bool(status = probe.poll()); })) {
        ::kill(probe.pid(), SIGKILL);
        probe.wait();
    }
    return status;
}

}  // namespace

TEST(Interrupt, EndsTheChildGroupsRemovesTheTreeAndEndsByTheSignal) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        testsupport::TempDir dir("interrupt");
        const std::string tree = dir / "tree";
        fs::create_directories(dir / "tmp");  // the probe's log, through the settings seam
        tool::ChildProcess probe = tool::Command::run_signle_cmd_with_env({INTERRUPT_PROBE, tree},
                                                                          {{"TARNIXER_SYSROOT", dir.path()}});
        std::optional<Proc> sleeper = grandchild(probe);
        ASSERT_TRUE(sleeper) << "the probe's child and grandchild never ran";
        ASSERT_TRUE(fs::exists(tree + "/a/b/file"));
        std::optional<int> status = end_by(probe, sig);
        ASSERT_TRUE(status) << "the probe did not end";
        EXPECT_EQ(*status, -sig);
        EXPECT_FALSE(fs::exists(tree));
        EXPECT_TRUE(poll_until([&] { return gone(*sleeper); }, std::chrono::seconds(5)))
            << "the grandchild in the child's group outlived the run";
        if (!gone(*sleeper)) ::kill(sleeper->pid, SIGKILL);
    }
}

TEST(Interrupt, ASharedPathGoesOnlyWhenNoOtherProcessHoldsIt) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held elsewhere" : "not held");
        testsupport::TempDir dir("interrupt");
        const std::string tree = dir / "tree";
        const std::string shared = dir / "cache.sqlite";
        fs::create_directories(dir / "tmp");
        testsupport::write_file(shared, "database");
        testsupport::write_file(shared + ".lock", "");
        tool::fs::Fd reader(::open((shared + ".lock").c_str(), O_RDWR));
        ASSERT_TRUE(reader);
        if (held) {
            ASSERT_EQ(::flock(reader.get(), LOCK_SH), 0);
        }
        tool::ChildProcess probe = tool::Command::run_signle_cmd_with_env({INTERRUPT_PROBE, tree, shared},
                                                                          {{"TARNIXER_SYSROOT", dir.path()}});
        std::optional<Proc> sleeper = grandchild(probe);
        ASSERT_TRUE(sleeper) << "the probe's child and grandchild never ran";
        std::optional<int> status = end_by(probe, SIGTERM);
        reader.reset();
        ASSERT_TRUE(status) << "the probe did not end";
        EXPECT_EQ(*status, -SIGTERM);
        EXPECT_FALSE(fs::exists(tree));
        EXPECT_EQ(fs::exists(shared), held);
        if (!gone(*sleeper)) ::kill(sleeper->pid, SIGKILL);
    }
}

// A signal that only wakes (the service's SIGCHLD) runs its work on the cleanup thread: every
// child it watches is reaped, the runner still waits for its own, and SIGTERM still cleans up
// and ends the run.
TEST(Interrupt, AWatchedSignalRunsItsWorkBesideTheCleanup) {
    testsupport::TempDir dir("interrupt");
    const std::string tree = dir / "tree", out = dir / "out";
    fs::create_directories(dir / "tmp");
    tool::ChildProcess probe = tool::Command::run_signle_cmd_with_env({INTERRUPT_PROBE, "--watch", tree, out},
                                                                      {{"TARNIXER_SYSROOT", dir.path()}});
    std::optional<Proc> sleeper = grandchild(probe);
    ASSERT_TRUE(sleeper) << "the probe's child and grandchild never ran";
    EXPECT_TRUE(poll_until([&] { return fs::exists(out); })) << "the watched children were not all reaped";
    std::optional<int> status = end_by(probe, SIGTERM);
    ASSERT_TRUE(status) << "the probe did not end";
    EXPECT_EQ(*status, -SIGTERM);
    EXPECT_EQ(tool::read_file(out), "reaped 3\n");
    EXPECT_FALSE(fs::exists(tree));
    if (!gone(*sleeper)) ::kill(sleeper->pid, SIGKILL);
}

// A run with a reaction of its own: SIGINT runs it on the cleanup thread, with the run's threads
// never interrupted (it is blocked in them) and nothing killed or removed for it; SIGTERM keeps
// its default end, without the reaction.
TEST(Interrupt, AReactionEndsTheRunItsOwnWayOnSigintAlone) {
    struct Case {
        int sig;
        int status;
        const char* out;
    };
    for (const Case& c : {Case{SIGINT, 7, "blocked\nreaction 2\n"}, Case{SIGTERM, -SIGTERM, "blocked\n"}}) {
        SCOPED_TRACE(c.sig);
        testsupport::TempDir dir("interrupt");
        const std::string tree = dir / "tree", out = dir / "out";
        fs::create_directories(dir / "tmp");
        tool::ChildProcess probe = tool::Command::run_signle_cmd_with_env({INTERRUPT_REACTION_PROBE, tree, out},
                                                                          {{"TARNIXER_SYSROOT", dir.path()}});
        std::optional<Proc> sleeper = grandchild(probe);
        ASSERT_TRUE(sleeper) << "the probe's child and grandchild never ran";
        std::optional<int> status = end_by(probe, c.sig);
        ASSERT_TRUE(status) << "the probe did not end";
        EXPECT_EQ(*status, c.status);
        EXPECT_EQ(tool::read_file(out), c.out);
        EXPECT_TRUE(fs::exists(tree + "/a"));
        EXPECT_FALSE(gone(*sleeper));
        ::kill(sleeper->pid, SIGKILL);
    }
}

// A claimed tree's lock file goes only after its tree: a tree the interrupt could not remove
// (another user's file in it) stays claimed, and the next run of its user reclaims it with its
// lock file. Another user's sweep (root's here) passes over a claim that is not theirs.
TEST(Interrupt, AClaimedTreesLockFileGoesOnlyAfterTheTree) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to run as another user";
    testsupport::TempDir dir("interrupt");
    const std::string work = dir / "work", tree = work + "/_x.rpm_abcd1234__rpm__";
    fs::create_directories(dir / "tmp");
    fs::create_directories(work);
    for (const std::string& d : {dir / "tmp", work}) {
        ::chmod(d.c_str(), 01777);
        testsupport::open_to_others(d);
    }
    tool::ChildProcess probe = tool::Command::run_signle_cmd_with_env(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", testsupport::reachable_program(INTERRUPT_PROBE),
         "--claimed", tree},
        {{"TARNIXER_SYSROOT", dir.path()}});
    std::optional<Proc> sleeper = grandchild(probe);
    ASSERT_TRUE(sleeper) << "the probe's child and grandchild never ran";
    ASSERT_TRUE(fs::is_directory(tree + "/a"));
    // What the user cannot remove: root's file in a folder of root's.
    fs::create_directories(tree + "/root-owned");
    testsupport::write_file(tree + "/root-owned/file", "x");
    std::optional<int> status = end_by(probe, SIGINT);
    ASSERT_TRUE(status) << "the probe did not end";
    EXPECT_EQ(*status, -SIGINT);
    EXPECT_FALSE(fs::exists(tree + "/a")) << "what could go went";
    EXPECT_TRUE(fs::exists(tree + "/root-owned/file"));
    EXPECT_TRUE(fs::exists(tree + ".lock")) << "the tree left behind stays claimed";
    EXPECT_EQ(tool::fs::sweep_dead_claims(
                  work, tool::fs::LockName::appended, [](std::string_view n) { return n.ends_with("__rpm__"); },
                  tool::fs::DeadFolder::whole_tree),
              std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(tree + "/root-owned/file")) << "another user's claim is not root's to sweep";
    fs::remove_all(tree + "/root-owned");
    const auto swept = testsupport::run_as_other_user({INTERRUPT_PROBE, "--sweep", work}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(swept.status, 0) << swept.err;
    EXPECT_EQ(swept.out, tree + "\n");
    EXPECT_TRUE(fs::is_empty(work));
    if (!gone(*sleeper)) ::kill(sleeper->pid, SIGKILL);
}
