// The interrupt handling of a run, through a probe program: its child's whole process group
// ends, its tree goes, and the probe ends by the signal it was sent.
#include <gtest/gtest.h>
#include <fcntl.h>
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

#include "support/tempdir.hpp"
#include "tool/command.hpp"

namespace fs = std::filesystem;

namespace {

// (parent pid, state) of a process from /proc; nothing once it is gone.
std::optional<std::pair<pid_t, char>> stat_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(paren + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return std::make_pair(ppid, state);
}

std::optional<pid_t> child_of(pid_t parent) {
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (auto st = stat_of(pid); st && st->first == parent) return pid;
    }
    return std::nullopt;
}

bool gone(pid_t pid) {
    auto st = stat_of(pid);
    return !st || st->second == 'Z';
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
std::optional<pid_t> grandchild(const tool::ChildProcess& probe) {
    std::optional<pid_t> timeout, sleeper;
    if (!poll_until([&] { return (timeout = child_of(probe.pid())) && (sleeper = child_of(*timeout)); }))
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
        tool::ChildProcess probe =
            tool::Command::run_signle_cmd_with_env({INTERRUPT_PROBE, tree}, {{"TARNIXER_SYSROOT", dir.path()}});
        std::optional<pid_t> sleeper = grandchild(probe);
        ASSERT_TRUE(sleeper) << "the probe's child and grandchild never ran";
        ASSERT_TRUE(fs::exists(tree + "/a/b/file"));
        std::optional<int> status = end_by(probe, sig);
        ASSERT_TRUE(status) << "the probe did not end";
        EXPECT_EQ(*status, -sig);
        EXPECT_FALSE(fs::exists(tree));
        EXPECT_TRUE(poll_until([&] { return gone(*sleeper); }, std::chrono::seconds(5)))
            << "the grandchild in the child's group outlived the run";
        if (!gone(*sleeper)) ::kill(*sleeper, SIGKILL);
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
        int reader = ::open((shared + ".lock").c_str(), O_RDWR);
        ASSERT_GE(reader, 0);
        if (held) ASSERT_EQ(::flock(reader, LOCK_SH), 0);
        tool::ChildProcess probe = tool::Command::run_signle_cmd_with_env({INTERRUPT_PROBE, tree, shared},
                                                                          {{"TARNIXER_SYSROOT", dir.path()}});
        std::optional<pid_t> sleeper = grandchild(probe);
        ASSERT_TRUE(sleeper) << "the probe's child and grandchild never ran";
        std::optional<int> status = end_by(probe, SIGTERM);
        ::close(reader);
        ASSERT_TRUE(status) << "the probe did not end";
        EXPECT_EQ(*status, -SIGTERM);
        EXPECT_FALSE(fs::exists(tree));
        EXPECT_EQ(fs::exists(shared), held);
        if (!gone(*sleeper)) ::kill(*sleeper, SIGKILL);
    }
}
