#pragma once
// Shared by the benchmarks: a temporary directory that goes away however the benchmark ends,
// and the statistics every benchmark prints.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool/archive/safetree.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"

namespace bench {

/// A fresh directory below the system's temporary directory. A watchdog process removes it when
/// the benchmark ends in any way, a kill included: it waits for the end of a pipe whose other
/// end only the benchmark holds.
class TempDir {
public:
    explicit TempDir(const std::string& tag) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory");
        path_ = tmpl;
        tool::fs::Fd watched;
        if (!tool::fs::open_pipe(watched, guard_)) throw std::runtime_error("cannot make a pipe");
        pid_t pid = ::fork();
        if (pid == 0) {
            // Only the read end stays open here: an inherited write end would keep it waiting.
            // Every number is closed, whoever holds it in this copy of the process (objects of
            // the benchmark included), which only a raw close can do.
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != watched.get()) ::close(fd);
            ::setsid();  // a Ctrl-C of the terminal stops the benchmark, not its clean-up
            char c;
            while (::read(watched.get(), &c, 1) != 0) {
            }
            std::error_code ec;
            if (std::filesystem::exists(path_, ec)) {
                // The benchmark ended without cleaning up: a child it started may still write for
                // a moment before the signal of its parent's death reaches it.
                std::filesystem::remove_all(path_, ec);
                ::sleep(1);
            }
            std::filesystem::remove_all(path_, ec);
            ::_exit(0);
        }
        watchdog_ = pid;
    }
    ~TempDir() {
        tool::fs::remove_tree(path_);
        guard_.reset();  // the watchdog ends at the end of its pipe
        if (watchdog_ > 0) ::waitpid(watchdog_, nullptr, 0);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    tool::fs::Fd guard_;  ///< the pipe's write end, which only the benchmark holds
    pid_t watchdog_ = -1;
};

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

/// Times of repeated runs of one thing.
struct Samples {
    std::vector<double> s;
    void add(double v) { s.push_back(v); }
    double min() const { return *std::min_element(s.begin(), s.end()); }
    double median() const {
        std::vector<double> v = s;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
};

}  // namespace bench
