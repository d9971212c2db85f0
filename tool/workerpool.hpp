#pragma once
// The threads of every pool of the programs: jobs run first in, first out, each on an idle worker
// or on a new one while fewer than the bound run; past that a job waits its turn. How a worker
// starts, waits for work and ends is written here once; the pools above it (OrderedTasks, the
// data collection's futures, the service's connections) say only what their jobs are.
#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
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

}  // namespace tool
