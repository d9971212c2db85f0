#include "tool/process/workerpool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace tool {

namespace {

sigset_t signal_set(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    return set;
}

// A new thread inherits its creator's mask: the signals are blocked around the creation only.
std::thread start_blocked(const sigset_t& blocked, std::function<void()> body) {
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    try {
        std::thread t(std::move(body));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return t;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
}

}  // namespace

std::thread start_thread(std::initializer_list<int> blocked, std::function<void()> body) {
    return start_blocked(signal_set(blocked), std::move(body));
}

WorkerPool::WorkerPool(size_t most, std::initializer_list<int> blocked)
    : most_(std::max<size_t>(1, most)), blocked_(signal_set(blocked)) {}

WorkerPool::~WorkerPool() { shutdown(true); }

bool WorkerPool::submit(std::function<void()> job) {
    std::unique_lock lk(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    // Every waiting job gets a worker of its own while the bound allows.
    if (idle_ < jobs_.size() && threads_.size() < most_) {
        try {
            threads_.reserve(threads_.size() + 1);
            threads_.push_back(start_blocked(blocked_, [this] { work(); }));
        } catch (...) {
            // No thread to be had now: the job waits for a running worker, if there is one.
            if (threads_.empty()) {
                jobs_.pop_back();
                throw;
            }
        }
    }
    lk.unlock();
    cv_.notify_one();
    return true;
}

void WorkerPool::work() {
    std::unique_lock lk(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lk, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (jobs_.empty()) return;  // shut down, nothing left
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job();
        job = nullptr;  // what the job holds goes before the next one starts
        lk.lock();
    }
}

void WorkerPool::shutdown(bool wait) {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        if (wait) threads.swap(threads_);
    }
    cv_.notify_all();
    for (std::thread& t : threads) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

size_t WorkerPool::workers() const {
    std::lock_guard lk(mu_);
    return threads_.size();
}

}  // namespace tool
