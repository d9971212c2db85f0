#pragma once
// Work handed out in a sequence and done on a few threads, with what the caller sees kept as the
// sequential run gives it: the follow-ups of the tasks run on the caller's thread in submission
// order, and the first failure in that order is the one thrown; nothing after it follows up.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tool {

class OrderedTasks {
public:
    /// `threads` workers (at least one); at most `queued` tasks wait unstarted, so the caller is
    /// held back rather than holding every task's data at once.
    OrderedTasks(unsigned threads, size_t queued);
    /// Waits for every task started; follow-ups not run yet are dropped.
    ~OrderedTasks();
    OrderedTasks(const OrderedTasks&) = delete;
    OrderedTasks& operator=(const OrderedTasks&) = delete;

    /// Queues `work` (may be empty) and `then` (may be empty), which finish() runs in order after
    /// `work` succeeded. Returns the task's index.
    size_t submit(std::function<void()> work, std::function<void()> then = {});
    /// Waits until task `index` has ended, whatever its outcome.
    void wait_ended(size_t index);
    /// Waits for every task, runs the follow-ups in order up to the first failure and throws it.
    /// The tasks are forgotten afterwards either way.
    void finish();

private:
    struct Task {
        std::function<void()> work, then;
        std::exception_ptr failure;
        bool ended = false;
    };
    void serve();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;  // index - base_ is the position; stable addresses for the workers
    size_t base_ = 0;          // index of tasks_.front()
    size_t next_ = 0;          // next index to start
    size_t queued_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tool
