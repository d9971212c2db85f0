// A run that ends its own way on SIGINT, under the interrupt handling: the reaction writes a line
// to OUT and ends with status 7. OUT says first whether SIGINT is blocked in the run's threads
// (the installing one and one it starts later); then a child runs in a session of its own beside
// a tree registered for removal:
//   interrupt_reaction_probe TREE OUT
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tool/base/fileio.hpp"
#include "tool/command.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/process/interrupt.hpp"

namespace {

void append_line(const std::string& path, const std::string& line) {
    const tool::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) ::_exit(4);
    tool::write_all(fd.get(), line + "\n");
}

bool sigint_blocked() {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string tree = argv[1], out = argv[2];
    tool::interrupt::install_reaction([out](int sig) {
        append_line(out, "reaction " + std::to_string(sig));
        ::_exit(7);
    });
    bool in_later_thread = false;
    std::thread([&] { in_later_thread = sigint_blocked(); }).join();
    append_line(out, sigint_blocked() && in_later_thread ? "blocked" : "open");
    tool::fs::makedirs(tree + "/a");
    tool::interrupt::RemoveOnInterrupt guard(tree);
    tool::run_process({"timeout", "60", "sleep", "60"});
    return 0;
}
