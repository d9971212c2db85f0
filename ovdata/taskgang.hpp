#pragma once
// The data collection's one pool of worker threads: an unbounded first-in-first-out queue served
// by at most `max_workers` threads (tool::WorkerPool's), a future per task, as_completed over
// futures, and a non-waiting shutdown for the Ctrl+C path.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "tool/exception.hpp"
#include "tool/workerpool.hpp"

namespace ovdata {

/// submit() after shutdown(): Python's RuntimeError.
class PoolShutdownError : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "RuntimeError"; }
};

namespace detail {

/// Tells listeners that a task has ended; a listener added later runs at once.
class Completion {
public:
    void finish();
    bool done() const;
    void on_done(std::function<void()> listener);

private:
    mutable std::mutex m_;
    bool done_ = false;
    std::vector<std::function<void()>> listeners_;
};

struct ReadyQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<size_t> ready;
};

}  // namespace detail

/// A task's handle: its return value or the error it raised, once it has ended.
template <class R>
class Future {
public:
    Future() = default;
    /// Waits for the task; its value, or its error raised again.
    R result() const {
        if constexpr (std::is_void_v<R>)
            fut_.get();
        else
            return fut_.get();
    }
    bool done() const { return done_ && done_->done(); }
    void wait() const { fut_.wait(); }
    bool valid() const { return fut_.valid(); }
    /// Same task, same handle.
    bool same_task(const Future& other) const { return done_ == other.done_; }

private:
    friend class ThreadPool;
    template <class>
    friend class AsCompleted;
    Future(std::shared_future<R> fut, std::shared_ptr<detail::Completion> done)
        : fut_(std::move(fut)), done_(std::move(done)) {}
    std::shared_future<R> fut_;
    std::shared_ptr<detail::Completion> done_;
};

class ThreadPool {
public:
    /// tool::ValueError when `max_workers` is not positive. Workers start when work needs them,
    /// each with SIGINT blocked (the driver's own thread takes it).
    explicit ThreadPool(int64_t max_workers);
    /// Waits for the queued and running tasks.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// Queues f(args...) and returns its handle at once.
    template <class F, class... Args>
    auto submit(F&& f, Args&&... args) {
        using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
        auto task = std::make_shared<std::packaged_task<R()>>(
            [fn = std::forward<F>(f), tup = std::make_tuple(std::forward<Args>(args)...)]() mutable -> R {
                return std::apply(fn, std::move(tup));
            });
        auto done = std::make_shared<detail::Completion>();
        Future<R> handle(task->get_future().share(), done);
        enqueue([task, done] {
            (*task)();
            done->finish();
        });
        return handle;
    }

    /// work(i) for every i below `count` on at most `lanes` threads of their own (with one, the
    /// calling thread), so that the items keep to a few threads (every thread that runs items
    /// keeps an allocator heap as big as the biggest it ran), and then(i) on the calling thread
    /// in index order: the sequential run's results, the first failure in index order raised
    /// after the follow-ups before it, once every started item ended; nothing after it starts.
    /// Once the pool is shut down, PoolShutdownError before anything runs, as submit() raises it.
    void run_in_order(size_t count, size_t lanes, const std::function<void(size_t)>& work,
                      const std::function<void(size_t)>& then);

    /// No task is accepted afterwards; the queued ones still run. With `wait` false it returns
    /// at once, otherwise when every worker has ended.
    void shutdown(bool wait = true);
    int64_t max_workers() const { return max_workers_; }

private:
    void enqueue(std::function<void()> job);

    const int64_t max_workers_;
    std::atomic<bool> shut_{false};
    tool::WorkerPool workers_;
};

/// The data collection's pool, made on first use with Option::thread_pool_size workers.
/// OptionError when that size is unset or below 2: the open store's writer holds one worker
/// for the whole phase, so with fewer the work items would never start.
ThreadPool& thread_pool();

/// The handles of `futures`, each once, in the order their tasks end (those already ended
/// first, in the order given).
template <class R>
class AsCompleted {
public:
    explicit AsCompleted(std::vector<Future<R>> futures)
        : futures_(std::move(futures)), queue_(std::make_shared<detail::ReadyQueue>()) {
        std::unordered_set<const detail::Completion*> seen;
        for (size_t i = 0; i < futures_.size(); ++i) {
            const auto& done = futures_[i].done_;
            if (!done || !seen.insert(done.get()).second) continue;
            ++left_;
            done->on_done([q = queue_, i] {
                {
                    std::lock_guard lk(q->m);
                    q->ready.push_back(i);
                }
                q->cv.notify_all();
            });
        }
    }

    /// Waits for the next task to end; nothing once every handle has been given.
    std::optional<Future<R>> next() {
        if (left_ == 0) return std::nullopt;
        std::unique_lock lk(queue_->m);
        queue_->cv.wait(lk, [&] { return !queue_->ready.empty(); });
        size_t i = queue_->ready.front();
        queue_->ready.pop_front();
        --left_;
        return futures_[i];
    }

private:
    std::vector<Future<R>> futures_;
    std::shared_ptr<detail::ReadyQueue> queue_;
    size_t left_ = 0;
};

template <class R>
AsCompleted<R> as_completed(std::vector<Future<R>> futures) {
    return AsCompleted<R>(std::move(futures));
}

}  // namespace ovdata
