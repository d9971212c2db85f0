#pragma once
// How a lock's holder is named when it is this test program or a child forked from it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/tempdir.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/owners.hpp"

namespace testsupport {

/// "pid N (<command>) of <user> (uid N)" for `pid`, a process running this program as this user.
inline std::string this_program_as_holder(pid_t pid) {
    std::string comm = read_file("/proc/self/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return "pid " + std::to_string(pid) + " (" + comm + ") of " + tool::fs::user_text(::geteuid());
}

/// A child of this program that holds an exclusive flock on `path` (an existing file) under the
/// command name `name` (at most 15 bytes, as the kernel keeps it) until the object goes.
class NamedLockHolder {
public:
    NamedLockHolder(const std::string& path, const char* name) {
        tool::fs::Fd ready_read, ready_write;
        if (!tool::fs::open_pipe(ready_read, ready_write)) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::prctl(PR_SET_NAME, name) != 0) ::_exit(1);
            (void)!::write(ready_write.get(), "x", 1);
            ::pause();
            ::_exit(0);
        }
        ready_write.reset();
        char c = 0;
        bool held = ::read(ready_read.get(), &c, 1) == 1;
        ready_read.reset();
        if (!held) {
            end();
            throw std::runtime_error("the holder did not take the lock on " + path);
        }
    }
    ~NamedLockHolder() { end(); }
    NamedLockHolder(const NamedLockHolder&) = delete;
    NamedLockHolder& operator=(const NamedLockHolder&) = delete;
    pid_t pid() const { return pid_; }

private:
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

}  // namespace testsupport
