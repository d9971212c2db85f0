#pragma once
// Runs a piece of a test in a forked child to measure what it costs: its exit and its peak
// resident set, which an address-space limit cannot stand in for (thread stacks reserve far more
// than they use).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>

#include "tool/fs/fd.hpp"

namespace testsupport {

struct ChildRun {
    bool exited = false;  ///< ended by _exit, not by a signal
    int code = -1;        ///< exit code: 0 when the body returned true, 1 false, 2 an escaped exception
    int signal = 0;
    long peak_rss_kib = 0;
};

/// `body` in a child process; the parent waits and reports. Keep `body` single-threaded.
inline ChildRun run_in_child(const std::function<bool()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 2;
        try {
            code = body() ? 0 : 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: uncaught %s\n", e.what());
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    ChildRun out;
    if (pid < 0) return out;
    int status = 0;
    struct rusage ru {};
    while (::wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR) return out;
    out.exited = WIFEXITED(status);
    out.code = out.exited ? WEXITSTATUS(status) : -1;
    out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    out.peak_rss_kib = ru.ru_maxrss;
    return out;
}

/// The calling process's resident set now, in KiB.
inline long resident_kib() {
    long kib = 0;
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
        std::fclose(f);
    }
    return kib;
}

struct ChildGrowth {
    ChildRun run;
    long start_kib = 0;  ///< the child's resident set before `body`: the pages it shares with us
    long grown_kib() const { return run.peak_rss_kib - start_kib; }
};

/// `body` in a child as run_in_child does, its return value the exit code (0 to 255), and what
/// the child's resident set grew by while it ran.
inline ChildGrowth run_in_child_measuring_growth(const std::function<int()>& body) {
    tool::fs::Fd from_child, to_parent;
    ChildGrowth out;
    if (!tool::fs::open_pipe(from_child, to_parent)) return out;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        from_child.reset();
        const long start = resident_kib();
        (void)!::write(to_parent.get(), &start, sizeof start);
        to_parent.reset();
        int code = 255;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: uncaught %s\n", e.what());
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    to_parent.reset();
    if (pid < 0) return out;
    while (::read(from_child.get(), &out.start_kib, sizeof out.start_kib) < 0 && errno == EINTR) {
    }
    from_child.reset();
    int status = 0;
    struct rusage ru {};
    while (::wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR) return out;
    out.run.exited = WIFEXITED(status);
    out.run.code = out.run.exited ? WEXITSTATUS(status) : -1;
    out.run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    out.run.peak_rss_kib = ru.ru_maxrss;
    return out;
}

/// A gigabyte in the unit of ChildRun::peak_rss_kib.
inline constexpr long kGibInKib = 1024L * 1024L;

}  // namespace testsupport
