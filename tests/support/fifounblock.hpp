#pragma once
// A bound for tests of readers that must never wait on a FIFO: a reader that wrongly waits gets
// its end of file and fails its test instead of hanging the suite.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tool/fs/fd.hpp"

namespace testsupport {

/// Opens and closes, as a writer, whatever FIFO stands at `paths` while the object lives, which
/// ends a reader waiting on it.
class FifoUnblocker {
public:
    explicit FifoUnblocker(std::vector<std::string> paths) : paths_(std::move(paths)), thread_([this] { run(); }) {}
    ~FifoUnblocker() {
        done_ = true;
        thread_.join();
    }
    FifoUnblocker(const FifoUnblocker&) = delete;
    FifoUnblocker& operator=(const FifoUnblocker&) = delete;

private:
    void run() {
        while (!done_) {
            for (const std::string& p : paths_) {
                struct stat st {};
                if (::lstat(p.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
                // Opened and at once closed again: the open alone ends the reader's wait.
                tool::fs::Fd(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::vector<std::string> paths_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace testsupport
