#include "ovdata/taskgang.hpp"

#include <pthread.h>
#include <signal.h>

#include "ovdata/opt.hpp"

namespace ovdata {

namespace detail {

void Completion::finish() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lk(m_);
        done_ = true;
        listeners.swap(listeners_);
    }
    for (auto& l : listeners) l();
}

bool Completion::done() const {
    std::lock_guard lk(m_);
    return done_;
}

void Completion::on_done(std::function<void()> listener) {
    {
        std::lock_guard lk(m_);
        if (!done_) {
            listeners_.push_back(std::move(listener));
            return;
        }
    }
    listener();
}

}  // namespace detail

namespace {

// New threads inherit the creator's signal mask: block SIGINT around the creation only.
class SigintBlocked {
public:
    SigintBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigintBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

}  // namespace

ThreadPool::ThreadPool(int64_t max_workers) : max_workers_(max_workers) {
    if (max_workers <= 0) throw tool::ValueError("max_workers must be greater than 0");
}

ThreadPool::~ThreadPool() { shutdown(true); }

void ThreadPool::enqueue(std::function<void()> job) {
    std::lock_guard lk(m_);
    if (shutdown_) throw PoolShutdownError("cannot schedule new futures after shutdown");
    queue_.push_back(std::move(job));
    if (idle_ < queue_.size() && static_cast<int64_t>(threads_.size()) < max_workers_) {
        SigintBlocked blocked;
        threads_.emplace_back([this] { work(); });
    } else {
        cv_.notify_one();
    }
}

void ThreadPool::work() {
    std::unique_lock lk(m_);
    for (;;) {
        ++idle_;
        cv_.wait(lk, [&] { return !queue_.empty() || shutdown_; });
        --idle_;
        if (queue_.empty()) return;  // shut down and nothing left
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        job();  // errors end up in the task's future
        job = nullptr;
        lk.lock();
    }
}

void ThreadPool::shutdown(bool wait) {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(m_);
        shutdown_ = true;
        if (wait) threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
}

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
