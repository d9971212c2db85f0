// Runs a child in a session of its own under the interrupt handling, with a tree to remove and,
// given SHARED, a file that goes only when no other process holds SHARED.lock; or, with
// --claimed, a tree claimed by the lock file TREE.lock; or, with --sweep, the sweep of the dead
// "*__rpm__" claims below WORK, printing those removed:
//   interrupt_probe TREE [SHARED]
//   interrupt_probe --claimed TREE
//   interrupt_probe --sweep WORK
// or, with --watch, three children reaped by a watch of SIGCHLD, which writes "reaped 3" to OUT,
// beside the handling of a tree:
//   interrupt_probe --watch TREE OUT
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/command.hpp"
#include "tool/fs/claimeddir.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/filelock.hpp"
#include "tool/process/interrupt.hpp"

namespace {

std::mutex watched_mu;
std::vector<pid_t> watched;  // under watched_mu
int reaped = 0;

// Reaps only the children it started: the runner waits for its own.
int reap_watched(const std::string& out) {
    std::lock_guard lk(watched_mu);
    for (auto it = watched.begin(); it != watched.end();) {
        int status = 0;
        if (::waitpid(*it, &status, WNOHANG) == *it) {
            ++reaped;
            it = watched.erase(it);
        } else {
            ++it;
        }
    }
    if (reaped == 3) {
        tool::fs::write_replacing(out, "reaped " + std::to_string(reaped) + "\n", 0644);
        ++reaped;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--watch") {
        const std::string tree = argv[2], out = argv[3];
        tool::interrupt::install();
        tool::fs::makedirs(tree + "/a");
        tool::interrupt::RemoveOnInterrupt guard(tree);
        tool::interrupt::watch_signal(SIGCHLD, [out] { return reap_watched(out); });
        {
            // Listed before the watch can look for them.
            std::lock_guard lk(watched_mu);
            for (int i = 0; i < 3; ++i) {
                const pid_t pid = ::fork();
                if (pid == 0) ::_exit(i);
                if (pid > 0) watched.push_back(pid);
            }
        }
        tool::run_process({"timeout", "60", "sleep", "60"});
        tool::interrupt::stop_point();
        return 0;
    }
    if (argc != 2 && argc != 3) return 2;
    if (std::string(argv[1]) == "--claimed") {
        tool::interrupt::install();
        auto claim = tool::fs::ClaimedDir::claim(argv[2], tool::fs::LockName::appended, 0700, 0);
        if (!claim) return 3;
        tool::fs::makedirs(std::string(argv[2]) + "/a");
        tool::run_process({"timeout", "60", "sleep", "60"});
        tool::interrupt::stop_point();
        return 0;
    }
    if (std::string(argv[1]) == "--sweep") {
        for (const std::string& removed : tool::fs::sweep_dead_claims(
                 argv[2], tool::fs::LockName::appended, [](std::string_view n) { return n.ends_with("__rpm__"); },
                 tool::fs::DeadFolder::whole_tree))
            std::cout << removed << "\n";
        return 0;
    }
    const std::string tree = argv[1];
    tool::interrupt::install();
    tool::fs::makedirs(tree + "/a/b");
    tool::fs::write_replacing(tree + "/a/b/file", "data", 0644);
    tool::interrupt::RemoveOnInterrupt guard(tree);
    std::optional<tool::interrupt::RemoveOnInterrupt> shared_guard;
    if (argc == 3) {
        const std::string shared = argv[2];
        auto lock = std::make_shared<tool::fs::FileLock>(shared + ".lock", 10, tool::fs::FileLock::Mode::shared);
        shared_guard.emplace(shared, [lock] { return lock->try_exclusive(); });
    }
    // timeout runs sleep in its own process group: only a kill of the group ends both.
    tool::run_process({"timeout", "60", "sleep", "60"});
    tool::interrupt::stop_point();
    return 0;
}
