#include "tool/process/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tool/exception.hpp"
#include "tool/fs/runpaths.hpp"
#include "tool/logger.hpp"

namespace tool::interrupt {

namespace {

// The children; the paths are tool/fs/runpaths' own.
struct Registry {
    std::mutex mu;
    bool stopping = false;           // under mu; `taken` below is the lock-free view of it
    std::map<pid_t, bool> children;  // pid -> leads its own process group
    std::function<void(int)> hook;
    std::function<void(int)> reaction;  // set once, before the handler: read without the lock
    // Signals that only wake a watcher: its work, and when it asked to run again without one.
    struct Watcher {
        std::function<int()> work;
        std::optional<std::chrono::steady_clock::time_point> again;
    };
    std::map<int, Watcher> watchers;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: the cleanup may run during exit
    return *r;
}

std::atomic<bool> taken{false};
int wake_fd[2] = {-1, -1};

void on_signal(int sig) {
    // Only async-signal-safe work here: one byte to the cleanup thread.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(wake_fd[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void kill_child(pid_t pid, bool own_group) {
    if (own_group)
        ::killpg(pid, SIGKILL);
    else
        ::kill(pid, SIGKILL);
}

[[noreturn]] void end_by(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

[[noreturn]] void clean_up_and_end(int sig) {
    Registry& r = registry();
    if (r.reaction) {
        {
            std::lock_guard lk(r.mu);
            r.stopping = true;
            taken = true;
        }
        try {
            r.reaction(sig);
        } catch (...) {
        }
        end_by(sig);
    }
    std::map<pid_t, bool> children;
    std::function<void(int)> hook;
    {
        std::lock_guard lk(r.mu);
        r.stopping = true;
        taken = true;
        children = r.children;
        hook = r.hook;
        // Children and paths stop being taken at the same moment.
        fs::stop_registering();
    }
    for (const auto& [pid, own_group] : children) kill_child(pid, own_group);
    try {
        logger().info("received signal " + std::to_string(sig) + ", removing the work of the run");
    } catch (...) {
    }
    fs::remove_registered();
    if (hook) {
        try {
            hook(sig);
        } catch (...) {
        }
    }
    end_by(sig);
}

sigset_t signal_set(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    return set;
}

// Runs the watchers whose signal came (`woken`) or whose time to run again has passed.
void run_watchers(const std::vector<int>& woken) {
    Registry& r = registry();
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<int, std::function<int()>>> due;
    {
        std::lock_guard lk(r.mu);
        for (auto& [sig, w] : r.watchers)
            if (std::find(woken.begin(), woken.end(), sig) != woken.end() || (w.again && *w.again <= now))
                due.emplace_back(sig, w.work);
    }
    for (auto& [sig, work] : due) {
        int again_ms = -1;
        try {
            again_ms = work();
        } catch (...) {
        }
        std::lock_guard lk(r.mu);
        auto it = r.watchers.find(sig);
        if (it == r.watchers.end()) continue;
        it->second.again.reset();
        if (again_ms >= 0) it->second.again = std::chrono::steady_clock::now() + std::chrono::milliseconds(again_ms);
    }
}

// How long the thread may wait for a byte: until the first watcher asked to run again, or for
// good.
int wait_ms() {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    std::optional<std::chrono::steady_clock::time_point> first;
    for (auto& [sig, w] : r.watchers)
        if (w.again && (!first || *w.again < *first)) first = w.again;
    if (!first) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

bool watched(int sig) {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    return r.watchers.count(sig) > 0;
}

// Every signal this module may take: the cleanup thread keeps them open whoever blocks them.
sigset_t taken_signals() { return signal_set({SIGINT, SIGTERM, SIGCHLD}); }

// The self-pipe and the one thread that reads it, once for the process.
void start_cleanup_thread() {
    static std::once_flag started;
    std::call_once(started, [] {
        if (::pipe2(wake_fd, O_CLOEXEC) != 0) throw_errno();
        // A burst of signals fills the pipe at worst; the handler never blocks on it.
        if (::fcntl(wake_fd[1], F_SETFL, O_NONBLOCK) != 0) throw_errno();
        registry();
        std::thread([set = taken_signals()] {
            // Whoever installs may block them in its own threads: here they are always taken.
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            unsigned char bytes[64];
            for (;;) {
                // Waiting in poll rather than in read: a sanitizer that holds a signal back until
                // its thread waits in a call it knows as blocking delivers it here at once.
                pollfd wake{wake_fd[0], POLLIN, 0};
                const int ready = ::poll(&wake, 1, wait_ms());
                if (ready < 0 && errno != EINTR) return;
                std::vector<int> woken;
                if (ready > 0) {
                    ssize_t n = ::read(wake_fd[0], bytes, sizeof bytes);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return;
                    for (ssize_t i = 0; i < n; ++i)
                        if (!watched(bytes[i])) clean_up_and_end(bytes[i]);
                    woken.assign(bytes, bytes + n);
                }
                run_watchers(woken);
            }
        }).detach();
    });
}

void handle(int sig) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // A stopped or resumed child is no end.
    sa.sa_flags = SA_RESTART | (sig == SIGCHLD ? SA_NOCLDSTOP : 0);
    sigemptyset(&sa.sa_mask);
    if (::sigaction(sig, &sa, nullptr) != 0) throw_errno();
}

// The cleanup thread and the handler of `signals`, once for the process.
void install_for(std::initializer_list<int> signals) {
    start_cleanup_thread();
    for (int sig : signals) handle(sig);
}

std::once_flag installed;

}  // namespace

void install() {
    std::call_once(installed, [] { install_for({SIGINT, SIGTERM}); });
}

void install_reaction(std::function<void(int)> reaction) {
    std::call_once(installed, [&] {
        registry().reaction = std::move(reaction);
        // The cleanup thread starts with SIGINT open, the caller's threads keep it blocked.
        install_for({SIGINT});
        const sigset_t set = signal_set({SIGINT});
        if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr)) {
            errno = err;
            throw_errno();
        }
    });
}

bool interrupted() { return taken.load(); }

void stop_point() {
    if (interrupted()) fs::park_for_good();
}

void set_cleanup_hook(std::function<void(int)> hook) {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.hook = std::move(hook);
}

void watch_signal(int sig, std::function<int()> work) {
    {
        Registry& r = registry();
        std::lock_guard lk(r.mu);
        r.watchers[sig] = {std::move(work), std::nullopt};
    }
    start_cleanup_thread();
    handle(sig);
}

void wake_watcher(int sig) {
    const int saved = errno;
    if (wake_fd[1] >= 0) on_signal(sig);
    errno = saved;
}

std::atomic<TrackFn> forward_track{nullptr};
std::atomic<UntrackFn> forward_untrack{nullptr};

void forward_children(TrackFn track, UntrackFn untrack) {
    forward_untrack = untrack;
    forward_track = track;
}

TrackFn track_fn() {
    return [](pid_t pid, int own_group) { track_child(pid, own_group != 0); };
}

UntrackFn untrack_fn() {
    return [](pid_t pid) { untrack_child(pid); };
}

void track_child(pid_t pid, bool own_group) {
    if (TrackFn forward = forward_track.load()) {
        forward(pid, own_group ? 1 : 0);
        return;
    }
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.children[pid] = own_group;
    if (r.stopping) kill_child(pid, own_group);
}

void untrack_child(pid_t pid) {
    if (UntrackFn forward = forward_untrack.load()) {
        forward(pid);
        return;
    }
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.children.erase(pid);
}

}  // namespace tool::interrupt
