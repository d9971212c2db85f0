#pragma once
// A program a test started and interrupts: it never outlives the test, and every wait on it is
// bounded, so a program that hangs fails the test instead of holding it.
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "tool/command.hpp"

namespace testsupport {

class RunningChild {
public:
    explicit RunningChild(tool::ChildProcess child, std::chrono::seconds bound = std::chrono::seconds(60))
        : child_(std::move(child)), deadline_(std::chrono::steady_clock::now() + bound) {}
    ~RunningChild() {
        if (!child_.poll()) {
            ::kill(child_.pid(), SIGKILL);
            child_.wait();
        }
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    pid_t pid() const { return child_.pid(); }
    /// Waits until `reached` holds, the child ends or the bound passes; whether `reached` holds.
    bool wait_until(const std::function<bool()>& reached) {
        while (!reached() && !child_.poll() && std::chrono::steady_clock::now() < deadline_)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return reached();
    }
    /// Sends `sig` and waits for the end within the bound: the exit status (-signal when killed).
    std::optional<int> interrupt(int sig) {
        ::kill(child_.pid(), sig);
        std::optional<int> status;
        while (!(status = child_.poll()) && std::chrono::steady_clock::now() < deadline_)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return status;
    }

private:
    tool::ChildProcess child_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace testsupport
