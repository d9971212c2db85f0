/*
 * Keeps a queue of tasks that workers start in submission order, while the caller's thread alone
 * runs the follow-ups, taken from the front. A submission index never changes: it lies at position
 * index - base_ in tasks_, and next_ splits the queue into started tasks below it and waiting ones
 * from it on. One mutex guards this state, and one condition variable announces each change of it,
 * so waiters recheck their own condition after a wake-up. Tasks come from fixed workers, from
 * helpers on budget cores together with the waiting caller, or run straight on the calling thread.
 * The indexed loops build on the same queue, one task per chain.
 */
#include "tool/process/orderedtasks.hpp"

#include <algorithm>
#include <utility>

#include "tool/config/jobbudget.hpp"

namespace tool {

namespace {
// Belongs to the thread, not to one OrderedTasks object, so code that runs tasks on a thread
// already numbered elsewhere has to put the old number back afterwards.
thread_local unsigned worker_number = 0;
}

OrderedTasks::OrderedTasks(unsigned threads, size_t queued, size_t window)
    : queued_(std::max<size_t>(1, queued)), window_(window), threads_(std::max(1u, threads)) {
    start_workers(std::max(1u, threads));
}

OrderedTasks::OrderedTasks(PerJobs per_jobs, size_t queued)
    : queued_(std::max<size_t>(1, queued)),
      window_(0),
      on_caller_(per_jobs.jobs <= 1),
      threads_(std::max(1u, per_jobs.jobs)) {
    if (!on_caller_) start_workers(per_jobs.jobs);
}

void OrderedTasks::start_workers(unsigned n) {
    try {
        // Each serve() loop occupies one pool thread until stopping_ is set, so the pool is sized
        // to the same count as the loops submitted here.
        for (unsigned i = 0; i < n; ++i) threads_.submit([this, i] { serve(i); });
    } catch (...) {
        {
            // The destructor does not run for a constructor that throws, so the loops already
            // started are told to stop here; otherwise they would go on waiting on cv_ and the
            // shutdown would have nothing to end them.
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        threads_.shutdown();
        throw;
    }
}

OrderedTasks::OrderedTasks(JobBudget& budget, unsigned helpers, size_t queued)
    : queued_(std::max<size_t>(1, queued)),
      window_(0),
      budget_(&budget),
      most_helpers_(helpers),
      threads_(std::max(1u, helpers)) {
    // Pushed from high to low because recruit() takes from the back: with 3 helpers the list is 3,
    // 2, 1 and the first one started is number 1. Number 0 stays with the caller.
    for (unsigned n = helpers; n >= 1; --n) free_numbers_.push_back(n);
}

OrderedTasks::~OrderedTasks() {
    {
        std::unique_lock lk(mu_);
        // Tasks not started are dropped; the started ones end first (they use the caller's data).
        for (size_t i = next_ - base_; i < tasks_.size(); ++i) tasks_[i].ended = true;
        // With next_ at the end of the queue run_next() finds nothing to start, so a worker that
        // finishes its current task leaves its loop instead of taking up a dropped one.
        next_ = base_ + tasks_.size();
        stopping_ = true;
    }
    cv_.notify_all();
    threads_.shutdown();
}

unsigned OrderedTasks::worker() { return worker_number; }

void OrderedTasks::serve(unsigned number) {
    worker_number = number;
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return stopping_ || next_ < base_ + tasks_.size(); });
        if (!run_next(lk)) break;  // stopping with nothing left to start
    }
    worker_number = 0;
}

// Enters and returns with the lock held, but releases it while the task runs. The reference to the
// task stays valid meanwhile: a deque keeps its elements in place when others are pushed at the
// back or popped at the front, and a task leaves the queue only after it has ended.
bool OrderedTasks::run_next(std::unique_lock<std::mutex>& lk) {
    if (next_ >= base_ + tasks_.size()) return false;
    Task& task = tasks_[next_ - base_];
    ++next_;
    cv_.notify_all();  // a place in the queue is free
    lk.unlock();
    std::exception_ptr failure;
    try {
        if (task.work) task.work();
    } catch (...) {
        failure = std::current_exception();
    }
    lk.lock();
    // The failure is stored before ended is set, both under the lock, so whoever sees an ended
    // task also sees its outcome.
    task.failure = failure;
    task.ended = true;
    cv_.notify_all();
    return true;
}

template <class Done>
void OrderedTasks::wait_for(std::unique_lock<std::mutex>& lk, Done done) {
    // done() is called with the lock held and is tested again after each task the caller runs
    // itself, so the caller takes on no further work once its condition holds. It sleeps only when
    // there is nothing it could start.
    while (!done()) {
        if (budget_ && !stopping_) {
            // Helpers start on what the caller's own next task leaves, so that a long first task
            // does not hold the others back.
            recruit(1);
            // The caller may itself be a worker of another pool: its number is lent, not lost.
            const unsigned own = std::exchange(worker_number, 0);
            const bool ran = run_next(lk);
            worker_number = own;
            if (ran) {
                recruit();
                continue;
            }
        }
        cv_.wait(lk);
    }
}

void OrderedTasks::recruit(size_t kept) {
    // Waiting tasks are compared with the helpers already running plus those kept. With 3 waiting,
    // 1 helper running and kept = 1, 3 > 2 starts a second helper; then 3 > 3 fails and the loop
    // ends. The budget is asked last, so a core is taken only when a helper has a number and work
    // to do.
    while (!free_numbers_.empty() && base_ + tasks_.size() - next_ > most_helpers_ - free_numbers_.size() + kept &&
           budget_->try_take()) {
        const unsigned number = free_numbers_.back();
        free_numbers_.pop_back();
        bool started = false;
        try {
            started = threads_.submit([this, number] { help(number); });
        } catch (...) {
        }
        // A helper that could not be started is no error: its number and core go back, and the
        // waiting tasks are left to the caller and the helpers already running.
        if (!started) {
            free_numbers_.push_back(number);
            budget_->give();
            return;
        }
    }
}

void OrderedTasks::help(unsigned number) {
    // The core recruit() took is this thread's: what the tasks nest takes no second one.
    JobBudget::Lease core(*budget_, std::adopt_lock);
    worker_number = number;
    std::unique_lock lk(mu_);
    while (!stopping_ && run_next(lk)) {
        lk.unlock();
        // Asked between tasks with the lock released. Leaving with tasks still queued loses none
        // of them, as the caller works through the queue whenever it waits.
        const bool wanted = budget_->wanted();
        lk.lock();
        if (wanted) break;
    }
    // Returned only after this thread's last task, and under the lock, so two running tasks never
    // share a helper number.
    free_numbers_.push_back(number);
    lk.unlock();
    worker_number = 0;
}

// Runs without the lock, so a slow follow-up does not hold up the workers. Once failed_ is set,
// later calls do nothing, which keeps the first failure in submission order.
void OrderedTasks::follow_up(Task& task) {
    if (failed_) return;
    if (task.failure) {
        failed_ = task.failure;
        return;
    }
    try {
        if (task.then) task.then();
    } catch (...) {
        failed_ = std::current_exception();
    }
}

size_t OrderedTasks::submit(std::function<void()> work, std::function<void()> then) {
    std::unique_lock lk(mu_);
    if (on_caller_) {
        // The index counts as past before the work runs, so wait_ended() on it returns at once.
        // The lock is released first because the work may call back into this object.
        const size_t index = base_++;
        next_ = base_;
        lk.unlock();
        if (work) work();
        if (then) then();
        return index;
    }
    for (;;) {
        // Two limits apply: fewer than queued_ tasks unstarted, and room in the window or an ended
        // task at the front to make some. With queued 1 and window 2, a third submit() waits until
        // both earlier tasks have started and the first has ended, then follows that one up and
        // takes its place.
        wait_for(lk, [&] {
            return base_ + tasks_.size() - next_ < queued_ &&
                   (!window_ || tasks_.size() < window_ || tasks_.front().ended);
        });
        if (!window_ || tasks_.size() < window_) break;
        // The oldest task ended: its follow-up runs here and its place is free.
        Task done = std::move(tasks_.front());
        tasks_.pop_front();
        ++base_;
        lk.unlock();
        follow_up(done);
        // Thrown before the new task is queued. failed_ stays set, so the remaining follow-ups are
        // skipped and finish() throws the same failure again.
        if (failed_) std::rethrow_exception(failed_);
        lk.lock();
    }
    tasks_.push_back(Task{std::move(work), std::move(then), nullptr, false});
    cv_.notify_all();
    return base_ + tasks_.size() - 1;
}

bool OrderedTasks::try_submit(std::function<void()> work) {
    std::lock_guard lk(mu_);
    if (on_caller_) return false;
    while (!tasks_.empty() && tasks_.front().ended && !tasks_.front().then) {
        if (!failed_) failed_ = tasks_.front().failure;  // what finish() would have met
        tasks_.pop_front();
        ++base_;
    }
    if (base_ + tasks_.size() - next_ >= queued_ || (window_ && tasks_.size() >= window_)) return false;
    tasks_.push_back(Task{std::move(work), {}, nullptr, false});
    cv_.notify_all();
    return true;
}

void OrderedTasks::wait_ended(size_t index) {
    std::unique_lock lk(mu_);
    // An index below base_ has already left the queue, which happens only to ended tasks. The
    // index must be one that submit() returned, since the position is not checked against the end
    // of the queue.
    wait_for(lk, [&] { return index < base_ || tasks_[index - base_].ended; });
}

void OrderedTasks::finish() {
    std::deque<Task> done;
    {
        std::unique_lock lk(mu_);
        wait_for(lk, [&] { return std::all_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return t.ended; }); });
        // The tasks are moved out so that the follow-ups run without the lock. base_ moves past
        // them, so indices go on counting, and clearing failed_ below leaves the object ready for
        // further tasks.
        done.swap(tasks_);
        base_ += done.size();
        next_ = base_;
    }
    for (Task& task : done) follow_up(task);
    if (std::exception_ptr failure = std::exchange(failed_, nullptr)) std::rethrow_exception(failure);
}

OrderedTasks::Failure OrderedTasks::map(size_t n, const std::vector<std::vector<size_t>>& chains,
                                        const std::function<void(size_t)>& work,
                                        const std::function<void(size_t)>& then) {
    if (on_caller_) {
        std::vector<char> todo(n, 0);
        for (const auto& chain : chains)
            for (size_t i : chain) todo[i] = 1;
        return in_order(todo, work, then, false);
    }
    // Indices in no chain start out as ended, so the caller's loop passes them without waiting and
    // still runs their follow-ups.
    std::vector<char> ended(n, 1);
    for (const auto& chain : chains)
        for (size_t i : chain) ended[i] = 0;
    std::vector<std::exception_ptr> failures(n);
    size_t lowest = Failure::npos;  // the lowest index failed so far: nothing above it starts
    auto run = [&](const std::vector<size_t>& chain) {
        for (size_t i : chain) {
            std::unique_lock lk(mu_);
            // If 5 fails and then 2 fails, lowest goes from 5 to 2. Indices 0 and 1 may still
            // start, so a failure earlier in the order can still be found, and the caller, walking
            // up from 0, reports the lowest one.
            if (i < lowest) {
                lk.unlock();
                try {
                    work(i);
                    lk.lock();
                } catch (...) {
                    lk.lock();
                    failures[i] = std::current_exception();
                    lowest = std::min(lowest, i);
                }
            }
            // Set for skipped indices as well, since a caller waiting for one would otherwise
            // never wake.
            ended[i] = 1;
            cv_.notify_all();
        }
    };
    {
        // Queued directly, past the limit of queued_: a task here holds only references. They
        // point to locals of this call and to the caller's chains, which is why finish() has to
        // come before the return.
        std::lock_guard lk(mu_);
        for (const auto& chain : chains) tasks_.push_back(Task{[&] { run(chain); }, {}, nullptr, false});
    }
    cv_.notify_all();
    Failure first;
    for (size_t i = 0; i < n && !first; ++i) {
        {
            std::unique_lock lk(mu_);
            wait_for(lk, [&] { return ended[i] != 0; });
            if (failures[i]) first = {i, failures[i]};
        }
        if (first || !then) continue;
        try {
            then(i);
        } catch (...) {
            std::lock_guard lk(mu_);
            // A failed follow-up stops the work as well: indices above i that have not started yet
            // are skipped by the chains.
            lowest = std::min(lowest, i);
            first = {i, std::current_exception()};
        }
    }
    finish();  // the chains' own tasks never fail
    return first;
}

OrderedTasks::Failure OrderedTasks::map(size_t n, const std::vector<size_t>& order,
                                        const std::function<void(size_t)>& work,
                                        const std::function<void(size_t)>& then) {
    std::vector<std::vector<size_t>> alone;
    alone.reserve(order.size());
    for (size_t i : order) alone.push_back({i});
    return map(n, alone, work, then);
}

OrderedTasks::Failure OrderedTasks::map(size_t n, const std::function<void(size_t)>& work,
                                        const std::function<void(size_t)>& then) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    return map(n, order, work, then);
}

OrderedTasks::Failure OrderedTasks::in_order(const std::vector<char>& todo, const std::function<void(size_t)>& work,
                                             const std::function<void(size_t)>& then, bool work_first) {
    // The caller may itself be a worker of another pool: its number is lent, not lost.
    struct Lent {
        unsigned own = std::exchange(worker_number, 0);
        ~Lent() { worker_number = own; }
    } lent;
    const size_t n = todo.size();
    Failure first;
    size_t worked = 0;  // the indices below it have run their work
    auto follow = [&](size_t i) {
        if (!then) return true;
        try {
            then(i);
            return true;
        } catch (...) {
            first = {i, std::current_exception()};
            return false;
        }
    };
    for (; worked < n; ++worked) {
        if (todo[worked]) {
            try {
                work(worked);
            } catch (...) {
                first = {worked, std::current_exception()};
                break;
            }
        }
        if (!work_first && !follow(worked)) return first;
    }
    // Only the indices whose work succeeded follow up. If the work of 4 fails, follow-ups 0 to 3
    // still run, and should that of 2 fail, it replaces 4 as the first failure, being earlier in
    // index order.
    if (work_first)
        for (size_t i = 0; i < worked; ++i)
            if (!follow(i)) break;
    return first;
}

OrderedTasks::Failure OrderedTasks::run(unsigned threads, size_t n, const std::vector<std::vector<size_t>>& chains,
                                        const std::function<void(size_t)>& work,
                                        const std::function<void(size_t)>& then, bool work_first) {
    // With 8 threads and 3 chains, 3 workers start. A single chain, or none, takes the sequential
    // path below, where the follow-ups of all n indices still run even if there is no work.
    const size_t workers = std::min<size_t>(std::max(1u, threads), chains.size());
    if (workers > 1) return OrderedTasks(static_cast<unsigned>(workers), 1).map(n, chains, work, then);
    std::vector<char> todo(n, 0);
    for (const auto& chain : chains)
        for (size_t i : chain) todo[i] = 1;
    return in_order(todo, work, then, work_first);
}

OrderedTasks::Failure OrderedTasks::run(unsigned threads, size_t n, const std::vector<size_t>& order,
                                        const std::function<void(size_t)>& work,
                                        const std::function<void(size_t)>& then) {
    std::vector<std::vector<size_t>> alone;
    alone.reserve(order.size());
    for (size_t i : order) alone.push_back({i});
    return run(threads, n, alone, work, then);
}

OrderedTasks::Failure OrderedTasks::run(unsigned threads, size_t n, const std::function<void(size_t)>& work,
                                        const std::function<void(size_t)>& then) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    return run(threads, n, order, work, then);
}

OrderedTasks::Failure OrderedTasks::run(JobBudget& budget, unsigned helpers, size_t n, const std::vector<size_t>& order,
                                        const std::function<void(size_t)>& work,
                                        const std::function<void(size_t)>& then) {
    // The caller works too, as worker 0 beside helpers 1 to `helpers`, so data kept per worker
    // needs helpers + 1 places.
    if (helpers > 0) return OrderedTasks(budget, helpers, order.size()).map(n, order, work, then);
    std::vector<char> todo(n, 0);
    for (size_t i : order) todo[i] = 1;
    return in_order(todo, work, then, false);
}

}  // namespace tool
