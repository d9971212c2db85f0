#pragma once
// What a process holds open or waits to open, read from /proc: for tests that wait until a
// process has got somewhere (a connection accepted, a lock file in use, a FIFO's open) instead
// of sleeping.
#include <sys/syscall.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

/// What the descriptors of process `pid` (0: this one) lead to ("socket:[123]", a path); a
/// descriptor closed while it is read is left out.
inline std::vector<std::string> open_descriptors(pid_t pid = 0) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    const std::string dir = "/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/fd";
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        fs::path target = fs::read_symlink(it->path(), link_ec);
        if (!link_ec) out.push_back(target.string());
    }
    return out;
}

/// Whether a thread of process `pid` waits in the open of a FIFO for the other end.
inline bool waits_in_fifo_open(pid_t pid) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream wchan(it->path() / "wchan");
        std::string where;
        if (std::getline(wchan, where) && where == "wait_for_partner") return true;
    }
    return false;
}

/// Whether the thread `tid` of this process sits in a futex wait (a condition variable, a lock).
inline bool thread_waits_in_futex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number && number == SYS_futex;
}

}  // namespace testsupport
