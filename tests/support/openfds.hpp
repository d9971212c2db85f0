#pragma once
// What a process holds open or waits to open, read from /proc: for tests that wait until a
// process or thread has got somewhere (a connection accepted, a lock file in use, a FIFO's open,
// a timed wait begun) instead of sleeping.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

/// Whether the thread `tid` of this process sleeps a set time (sleep_for, SQLite's busy wait).
inline bool thread_sleeps(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

/// The calling thread's id, as the /proc readers above take it.
inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

/// Looks whether `reached` holds until it does or `bound` passes; whether it came.
inline bool wait_until(const std::function<bool()>& reached, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!reached()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

/// The peer ports of the TCP connections on local port `port` that process `pid` holds open.
inline std::set<int> tcp_peers_held(pid_t pid, int port) {
    std::set<std::string> inodes;
    for (const std::string& target : open_descriptors(pid))
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    std::set<int> peers;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            const auto port_of = [](const std::string& address) {
                return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
            };
            if (port_of(local) == port && inodes.count(inode)) peers.insert(port_of(remote));
        }
    }
    return peers;
}

}  // namespace testsupport
