/*
 * Runs queued work on a few threads and the follow-ups on the caller's thread, in submission
 * order. submit() appends a task, serve() is each worker's loop and takes tasks at next_, and
 * finish() waits, empties the deque and reports. One mutex guards this state and one condition
 * variable serves every wait, hence notify_all rather than notify_one.
 */
#include "tool/orderedtasks.hpp"

#include <algorithm>

namespace tool {

OrderedTasks::OrderedTasks(unsigned threads, size_t queued) : queued_(std::max<size_t>(1, queued)) {
    const unsigned n = std::max(1u, threads);
    workers_.reserve(n);
    try {
        for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { serve(); });
    } catch (...) {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread terminates the process.
        for (auto& t : workers_) t.join();
        throw;
    }
}

OrderedTasks::~OrderedTasks() {
    {
        std::unique_lock lk(mu_);
        // Tasks not started are dropped; the started ones end first (they use the caller's data).
        for (size_t i = next_ - base_; i < tasks_.size(); ++i) tasks_[i].ended = true;
        next_ = base_ + tasks_.size();
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
}

void OrderedTasks::serve() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return stopping_ || next_ < base_ + tasks_.size(); });
        if (next_ >= base_ + tasks_.size()) return;  // stopping with nothing left to start
        Task& task = tasks_[next_ - base_];
        ++next_;
        cv_.notify_all();  // a place in the queue is free
        // The work runs unlocked: push_back on a deque keeps the reference valid, and finish()
        // takes no task away before it has ended.
        lk.unlock();
        std::exception_ptr failure;
        try {
            if (task.work) task.work();
        } catch (...) {
            failure = std::current_exception();
        }
        lk.lock();
        task.failure = failure;
        task.ended = true;
        cv_.notify_all();
    }
}

size_t OrderedTasks::submit(std::function<void()> work, std::function<void()> then) {
    std::unique_lock lk(mu_);
    // Counts the unstarted tasks: base_ 10, 4 tasks and next_ 12 leave 2, so with queued_ 2 the
    // caller waits.
    cv_.wait(lk, [&] { return base_ + tasks_.size() - next_ < queued_; });
    tasks_.push_back(Task{std::move(work), std::move(then), nullptr, false});
    const size_t index = base_ + tasks_.size() - 1;
    cv_.notify_all();
    return index;
}

void OrderedTasks::wait_ended(size_t index) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return index < base_ || tasks_[index - base_].ended; });
}

void OrderedTasks::finish() {
    std::deque<Task> done;
    {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return std::all_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return t.ended; }); });
        // Swapping the tasks out lets follow-ups run without the lock, so they may submit again;
        // base_ moves on, so an index is not reused.
        done.swap(tasks_);
        base_ += done.size();
        next_ = base_;
    }
    for (Task& task : done) {
        if (task.failure) std::rethrow_exception(task.failure);
        if (task.then) task.then();
    }
}

}  // namespace tool
