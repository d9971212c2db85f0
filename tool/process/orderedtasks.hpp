#pragma once
// Work handed out in a sequence and done on a few threads, with what the caller sees kept as the
// sequential run gives it: the follow-ups of the tasks run on the caller's thread in submission
// order, and the first failure in that order is the one reported; nothing after it follows up.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "tool/process/workerpool.hpp"

namespace tool {

class JobBudget;

class OrderedTasks {
public:
    /// `threads` workers (at least one); at most `queued` tasks wait unstarted, so the caller is
    /// held back rather than holding every task's data at once. With a `window`, at most that many
    /// tasks are submitted and not followed up: submit() then runs the follow-ups of the tasks that
    /// ended, in order, while it waits, so that what they hold is let go as the run goes.
    OrderedTasks(unsigned threads, size_t queued, size_t window = 0);
    /// Tasks handed out one at a time, written once for every number of jobs as run() is for a
    /// loop: with more than one job as the first constructor (`jobs` workers, `queued`); with
    /// one, no thread starts and submit() is the sequential run itself: the task and then its
    /// follow-up on the calling thread, whatever they throw thrown from there.
    struct PerJobs {
        unsigned jobs;
    };
    OrderedTasks(PerJobs per_jobs, size_t queued);
    /// Work on the cores of `budget`, for a caller that holds a core already: the caller's thread
    /// does queued work itself while it waits (worker 0), and before and after each task of its
    /// own it starts up to `helpers` further workers (1 to `helpers`) for the tasks it leaves,
    /// each on a core taken from the budget when one is free; a helper leaves between tasks once
    /// somebody waits in the budget, or when nothing is left to start, and gives its core back.
    OrderedTasks(JobBudget& budget, unsigned helpers, size_t queued);
    /// Waits for every task started; follow-ups not run yet are dropped.
    ~OrderedTasks();
    OrderedTasks(const OrderedTasks&) = delete;
    OrderedTasks& operator=(const OrderedTasks&) = delete;

    /// Queues `work` (may be empty) and `then` (may be empty), which finish() runs in order after
    /// `work` succeeded. Returns the task's index. With a window, throws the first failure once
    /// the follow-ups reached it; on the calling thread alone (PerJobs of one), runs both now.
    size_t submit(std::function<void()> work, std::function<void()> then = {});
    /// Queues `work`, with no follow-up, unless that has to wait (the queue or the window is
    /// full, or no worker runs): false then, and the caller does the work itself. Safe from any thread, not while
    /// finish() runs. Ended tasks at the front with no follow-up are let go here, so that a long
    /// run of them holds no more than the queue.
    bool try_submit(std::function<void()> work);
    /// Waits until task `index` has ended, whatever its outcome.
    void wait_ended(size_t index);
    /// Waits for every task, runs the follow-ups in order up to the first failure and throws it.
    /// The tasks are forgotten afterwards either way.
    void finish();

    /// The first failure of an indexed run; `index` is npos when there is none.
    struct Failure {
        static constexpr size_t npos = static_cast<size_t>(-1);
        size_t index = npos;
        std::exception_ptr error;
        explicit operator bool() const { return bool(error); }
    };
    /// Runs work(i) for the indices of every chain on the workers: a chain's indices in turn on
    /// one worker, the chains started in their order; an index in no chain has nothing to do.
    /// then(i) runs on the caller's thread in index order [0, n), as soon as every index up to i
    /// has ended. As in the sequential run, nothing from a failed index (work or follow-up) on
    /// follows up, and no index above it starts once it failed. Returns once every started index
    /// ended. Called with no task submitted.
    Failure map(size_t n, const std::vector<std::vector<size_t>>& chains, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& then = {});
    /// The same with every index alone, started in `order` (every index below n once).
    Failure map(size_t n, const std::vector<size_t>& order, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& then = {});
    /// The same started in index order.
    Failure map(size_t n, const std::function<void(size_t)>& work, const std::function<void(size_t)>& then = {});

    /// A loop written once for every number of jobs: map() on `threads` workers, no more than
    /// there are chains. With one, no thread starts: the calling thread runs the sequential run
    /// itself, the indices of the chains in index order, each followed at once by its follow-up
    /// or, with `work_first`, every follow-up after the last work (a loop whose sequential run
    /// does all its work first); with workers the follow-ups come as soon as they can either way.
    static Failure run(unsigned threads, size_t n, const std::vector<std::vector<size_t>>& chains,
                       const std::function<void(size_t)>& work, const std::function<void(size_t)>& then = {},
                       bool work_first = false);
    /// The same with every index alone, started in `order` (every index below n once).
    static Failure run(unsigned threads, size_t n, const std::vector<size_t>& order,
                       const std::function<void(size_t)>& work, const std::function<void(size_t)>& then = {});
    /// The same started in index order.
    static Failure run(unsigned threads, size_t n, const std::function<void(size_t)>& work,
                       const std::function<void(size_t)>& then = {});
    /// The same on the cores of `budget`, as the budget constructor, for a caller that holds one:
    /// with no helper the sequential run on the calling thread, else map() started in `order`.
    static Failure run(JobBudget& budget, unsigned helpers, size_t n, const std::vector<size_t>& order,
                       const std::function<void(size_t)>& work, const std::function<void(size_t)>& then = {});

    /// The number (from 0) of the worker running the calling task; 0 outside any pool.
    static unsigned worker();

private:
    /// The sequential run of map() over the indices marked in `todo`, on the calling thread as
    /// worker 0.
    static Failure in_order(const std::vector<char>& todo, const std::function<void(size_t)>& work,
                            const std::function<void(size_t)>& then, bool work_first);

    struct Task {
        std::function<void()> work, then;
        std::exception_ptr failure;
        bool ended = false;
    };
    void start_workers(unsigned n);
    void serve(unsigned number);
    /// Starts the next queued task on this thread and waits for it; false when none is queued.
    bool run_next(std::unique_lock<std::mutex>& lk);
    /// Waits until `done`; a caller with a budget works through the queue meanwhile.
    template <class Done>
    void wait_for(std::unique_lock<std::mutex>& lk, Done done);
    /// Starts helpers while the budget has free cores and more tasks wait than helpers run, `kept`
    /// of the waiting tasks left to the caller.
    void recruit(size_t kept = 0);
    void help(unsigned number);
    /// Runs the follow-up of `task`, taken off the front, unless a failure came before it.
    void follow_up(Task& task);

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;  // index - base_ is the position; stable addresses for the workers
    size_t base_ = 0;         // index of tasks_.front()
    size_t next_ = 0;         // next index to start
    size_t queued_;
    size_t window_;
    std::exception_ptr failed_;  // the first failure the follow-ups met
    bool stopping_ = false;
    bool on_caller_ = false;       // no worker: submit() runs each task at once
    JobBudget* budget_ = nullptr;  // set for work on a budget's cores
    unsigned most_helpers_ = 0;
    std::vector<unsigned> free_numbers_;  // helper numbers not in use
    WorkerPool threads_;                  // last: its workers end before the rest goes
};

}  // namespace tool
