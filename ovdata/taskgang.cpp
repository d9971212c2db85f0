/*
 * Runs submitted jobs on a bounded set of workers, and indexed batches through OrderedTasks
 * without using those workers. Both refuse work after shutdown: the workers reject a job
 * themselves, while batches check the pool's own flag. The process-wide pool takes its size from
 * the options.
 */
#include "ovdata/taskgang.hpp"

#include <signal.h>

#include <algorithm>

#include "ovdata/opt.hpp"
#include "tool/process/orderedtasks.hpp"

namespace ovdata {

namespace {

int64_t positive(int64_t max_workers) {
    if (max_workers <= 0) throw tool::ValueError("max_workers must be greater than 0");
    return max_workers;
}

}  // namespace

// max_workers_ is declared before workers_, so the check throws before a negative size could be
// cast to a huge size_t.
ThreadPool::ThreadPool(int64_t max_workers)
    : max_workers_(positive(max_workers)), workers_(static_cast<size_t>(max_workers), {SIGINT}) {}

ThreadPool::~ThreadPool() { shutdown(true); }

namespace {
const char* const kShutDown = "cannot schedule new futures after shutdown";
}

void ThreadPool::enqueue(std::function<void()> job) {
    // Errors end up in the task's future: the job itself never throws.
    if (!workers_.submit(std::move(job))) throw PoolShutdownError(kShutDown);
}

void ThreadPool::run_in_order(size_t count, size_t lanes, const std::function<void(size_t)>& work,
                              const std::function<void(size_t)>& then) {
    if (count == 0) return;
    if (shut_) throw PoolShutdownError(kShutDown);
    // The early return for 0 keeps the bounds valid (1 <= count); 8 lanes for 3 items give 3
    // threads, 0 lanes give 1.
    const unsigned threads = static_cast<unsigned>(std::clamp<size_t>(lanes, 1, count));
    if (auto failed = tool::OrderedTasks::run(threads, count, work, then)) std::rethrow_exception(failed.error);
}

void ThreadPool::shutdown(bool wait) {
    shut_ = true;
    workers_.shutdown(wait);
}

// A throw leaves the static unset, so the next call reads the option again.
ThreadPool& thread_pool() {
    // Never destroyed: workers may still run while the process ends (the Ctrl+C path).
    static ThreadPool* pool = [] {
        const auto& size = Option::thread_pool_size;
        if (!size || *size < 2)
            throw OptionError("option: invalid value for option 'thread-pool-size', it should be at least 2");
        return new ThreadPool(*size);
    }();
    return *pool;
}

}  // namespace ovdata
