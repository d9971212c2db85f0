#pragma once
// The threads of every pool of the programs: jobs run first in, first out, each on an idle worker
// or on a new one while fewer than the bound run; past that a job waits its turn. How a worker
// starts, waits for work and ends is written here once; the pools above it (OrderedTasks, the
// data collection's futures, the service's connections) say only what their jobs are. Items
// handed from threads that make them to a thread that uses them go through HandOverQueue.
#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tool {

/// `body` on a new thread that starts with `blocked` signals blocked, so that another thread
/// takes them; the calling thread's own mask stays as it was.
std::thread start_thread(std::initializer_list<int> blocked, std::function<void()> body);

class WorkerPool {
public:
    /// At most `most` workers (at least one), started as jobs wait, each with the signals
    /// `blocked` blocked. Workers stay, idle, until the pool is shut down.
    explicit WorkerPool(size_t most, std::initializer_list<int> blocked = {});
    /// shutdown(): the queued and running jobs end first.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Queues `job`, which must not throw. False, the job dropped, once the pool is shut down.
    /// When no thread can be started and no worker runs, the job is dropped and the error thrown;
    /// with a worker running it waits for that one.
    bool submit(std::function<void()> job);
    /// No job is accepted afterwards; the queued ones still run. With `wait`, returns once every
    /// worker has ended (a worker that calls it leaves its own thread detached); else at once.
    void shutdown(bool wait = true);
    /// The workers started and not yet joined.
    size_t workers() const;

private:
    void work();

    const size_t most_;
    sigset_t blocked_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

/// Items handed over first in, first out, bounded by what they weigh: put() waits while the
/// queued items and the new one weigh more than the limit, so that makers faster than the user
/// hold at most the limit (plus the one item each is putting). An empty queue takes any item,
/// whatever its weight, so one heavy item stalls neither side.
/// The zip writer's hand-over (result/report/zipwriter.cpp) is not one of these: its writer takes
/// the blocks of one member of a window at a time while every member is filled at once, and it
/// spills what passes its budget to files instead of waiting.
template <class T>
class HandOverQueue {
public:
    /// `limit` 0: no bound.
    explicit HandOverQueue(size_t limit = 0) : limit_(limit) {}
    HandOverQueue(const HandOverQueue&) = delete;
    HandOverQueue& operator=(const HandOverQueue&) = delete;

    /// Queues `item`, waiting for room; false, the item dropped, once close() was called.
    bool put(T item, size_t weight = 0) {
        {
            std::unique_lock lk(mu_);
            if (!fits(weight)) {
                ++waiting_;
                space_.wait(lk, [&] { return fits(weight); });
                --waiting_;
            }
            if (closed_) return false;
            items_.emplace_back(std::move(item), weight);
            weight_ += weight;
        }
        ready_.notify_one();
        return true;
    }
    /// The oldest item, waiting for one; nothing once end() was called and none is left.
    std::optional<T> take() {
        std::unique_lock lk(mu_);
        ready_.wait(lk, [&] { return !items_.empty() || ended_; });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front().first);
        weight_ -= items_.front().second;
        items_.pop_front();
        // Waiting makers are woken together once half the limit is free, not at every item:
        // waking them all for each item would cost the one user more than its own work.
        const bool wake = waiting_ > 0 && weight_ <= limit_ / 2;
        lk.unlock();
        if (wake) space_.notify_all();
        return item;
    }
    size_t size() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }
    /// The weight put() may queue before it waits; 0 for no bound.
    void set_limit(size_t limit) {
        {
            std::lock_guard lk(mu_);
            limit_ = limit;
        }
        space_.notify_all();
    }
    /// Nothing more is put: take() gives what is queued, then nothing.
    void end() {
        {
            std::lock_guard lk(mu_);
            ended_ = true;
        }
        ready_.notify_all();
    }
    /// Nobody takes any more: the queued items are dropped, and every waiting and later put()
    /// returns false at once.
    void close() {
        std::deque<std::pair<T, size_t>> dropped;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            dropped.swap(items_);
            weight_ = 0;
        }
        space_.notify_all();
    }

private:
    bool fits(size_t weight) const { return closed_ || limit_ == 0 || weight_ == 0 || weight_ + weight <= limit_; }

    mutable std::mutex mu_;
    std::condition_variable ready_, space_;
    std::deque<std::pair<T, size_t>> items_;
    size_t weight_ = 0;
    size_t limit_;
    size_t waiting_ = 0;
    bool ended_ = false;
    bool closed_ = false;
};

}  // namespace tool
