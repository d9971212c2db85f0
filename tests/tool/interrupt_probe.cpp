// Runs a child in a session of its own under the interrupt handling, with a tree to remove and,
// given SHARED, a file that goes only when no other process holds SHARED.lock; or, with
// --claimed, a tree claimed by the lock file TREE.lock:
//   interrupt_probe TREE [SHARED]
//   interrupt_probe --claimed TREE
// or, with --reaction, a run that ends its own way on SIGINT: the reaction writes a line to OUT
// and ends with status 7; OUT says first whether SIGINT is blocked in the run's threads:
//   interrupt_probe --reaction TREE OUT
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tool/command.hpp"
#include "tool/fileio.hpp"
#include "tool/fs/claimeddir.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/filelock.hpp"
#include "tool/interrupt.hpp"

namespace {

void append_line(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) ::_exit(4);
    tool::write_all(fd, line + "\n");
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--reaction") {
        const std::string tree = argv[2], out = argv[3];
        tool::interrupt::install_reaction([out](int sig) {
            append_line(out, "reaction " + std::to_string(sig));
            ::_exit(7);
        });
        auto blocked = [] {
            sigset_t now;
            pthread_sigmask(SIG_BLOCK, nullptr, &now);
            return sigismember(&now, SIGINT) == 1;
        };
        bool in_later_thread = false;
        std::thread([&] { in_later_thread = blocked(); }).join();
        append_line(out, blocked() && in_later_thread ? "blocked" : "open");
        tool::fs::makedirs(tree + "/a");
        tool::interrupt::RemoveOnInterrupt guard(tree);
        tool::run_process({"timeout", "60", "sleep", "60"});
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
