#pragma once
// The data collection's pool: Option::thread_pool_size threads, one of them held by the open
// store's writer (a task on tool::WorkerPool's threads, its handle a future), the others the
// walk's items in order (tool::OrderedTasks); and a non-waiting shutdown for the Ctrl+C path.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <tuple>
#include <type_traits>

#include "tool/exception.hpp"
#include "tool/process/workerpool.hpp"

namespace ovdata {

/// submit() after shutdown(): Python's RuntimeError.
class PoolShutdownError : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "RuntimeError"; }
};

/// A task's handle: its return value or the error it raised, once it has ended.
template <class R>
class Future {
public:
    Future() = default;
    explicit Future(std::shared_future<R> fut) : fut_(std::move(fut)) {}
    /// Waits for the task; its value, or its error raised again.
    R result() const {
        if constexpr (std::is_void_v<R>)
            fut_.get();
        else
            return fut_.get();
    }
    bool done() const { return fut_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    void wait() const { fut_.wait(); }
    bool valid() const { return fut_.valid(); }

private:
    std::shared_future<R> fut_;
};

class ThreadPool {
public:
    /// tool::ValueError when `max_workers` is not positive. Workers start when work needs them,
    /// each with SIGINT blocked (the interrupt's cleanup thread takes it).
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
        Future<R> handle(task->get_future().share());
        enqueue([task] { (*task)(); });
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
    /// The threads started for submitted tasks (never more than max_workers()).
    size_t workers() const { return workers_.workers(); }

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

}  // namespace ovdata
