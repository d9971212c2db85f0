// The worker pool: FIFO start, bounded concurrency, errors through futures, items followed up in
// their order as they end, shutdown without waiting, and the size check of the data collection's
// pool.
#include "ovdata/taskgang.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ovdata/opt.hpp"

namespace {

using namespace std::chrono_literals;
using ovdata::Future;
using ovdata::ThreadPool;

/// Opens once; tasks wait on it.
class Gate {
public:
    void open() { p_.set_value(); }
    void wait() const { f_.wait(); }
    /// False when it stays shut for a minute: a test that never opens it fails instead of hanging.
    bool wait_bounded() const { return f_.wait_for(std::chrono::minutes(1)) == std::future_status::ready; }

private:
    std::promise<void> p_;
    std::shared_future<void> f_ = p_.get_future().share();
};

TEST(TaskGang, TasksStartInSubmissionOrder) {
    // One worker held (as the store's writer holds it), the rest run one after another.
    ThreadPool pool(2);
    Gate writer_gate;
    auto writer = pool.submit([&] {
        writer_gate.wait();
        return std::string("saved");
    });
    std::mutex m;
    std::vector<int> order;
    std::vector<Future<int>> items;
    for (int i = 0; i < 50; ++i)
        items.push_back(pool.submit(
            [&](int n) {
                std::lock_guard lk(m);
                order.push_back(n);
                return n * n;
            },
            i));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(items[i].result(), i * i);
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    writer_gate.open();
    EXPECT_EQ(writer.result(), "saved");
}

TEST(TaskGang, NeverRunsMoreThanItsSize) {
    ThreadPool pool(3);
    std::mutex m;
    std::condition_variable changed;
    int running = 0, peak = 0, started = 0;
    Gate gate;
    std::vector<Future<void>> fs;
    for (int i = 0; i < 12; ++i)
        fs.push_back(pool.submit([&] {
            {
                std::lock_guard lk(m);
                peak = std::max(peak, ++running);
                ++started;
            }
            changed.notify_all();
            gate.wait();
            std::lock_guard lk(m);
            --running;
        }));
    {
        std::unique_lock lk(m);
        changed.wait(lk, [&] { return started == 3; });
    }
    // Workers start as tasks are submitted: a fourth would exist by now, and none does.
    EXPECT_EQ(pool.workers(), 3u);
    {
        std::lock_guard lk(m);
        EXPECT_EQ(started, 3);  // the fourth waits for a free worker
    }
    gate.open();
    for (auto& f : fs) f.result();
    EXPECT_EQ(started, 12);
    EXPECT_EQ(peak, 3);
    EXPECT_EQ(pool.workers(), 3u);
}

TEST(TaskGang, ErrorsComeThroughTheFuture) {
    ThreadPool pool(2);
    auto bad = pool.submit([]() -> int { throw tool::ValueError("broken header"); });
    auto good = pool.submit([] { return 7; });
    try {
        bad.result();
        FAIL() << "no error";
    } catch (const tool::ValueError& e) {
        EXPECT_STREQ(e.what(), "broken header");
    }
    EXPECT_THROW(bad.result(), tool::ValueError);  // kept, raised again
    EXPECT_EQ(good.result(), 7);
    EXPECT_EQ(pool.submit([] { return 8; }).result(), 8);  // the worker survived
}

TEST(TaskGang, ItemsInOrderKeepToAFewThreads) {
    // A pool of eight, items in two lanes: never more than two at once, on two threads only;
    // each item's follow-up in index order on the calling thread, up to the first failure.
    ThreadPool pool(8);
    std::mutex m;
    std::vector<size_t> started, followed;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0}, peak{0};
    std::vector<size_t> values(40);
    auto work = [&](size_t i) {
        int now = ++running;
        for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
        }
        {
            std::lock_guard lk(m);
            started.push_back(i);
            threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(1ms);
        --running;
        if (i == 27) throw tool::ValueError("item 27");
        values[i] = i * 10;
    };
    const auto caller = std::this_thread::get_id();
    auto follow = [&](size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(values[i], i * 10);
        followed.push_back(i);
    };
    try {
        pool.run_in_order(40, 2, work, follow);
        FAIL() << "no error";
    } catch (const tool::ValueError& e) {
        EXPECT_STREQ(e.what(), "item 27");
    }
    EXPECT_LE(peak, 2);
    EXPECT_LE(threads.size(), 2u);
    std::vector<size_t> want(27);
    for (size_t i = 0; i < want.size(); ++i) want[i] = i;
    EXPECT_EQ(followed, want);

    // One lane: the sequential run on the calling thread.
    started.clear();
    followed.clear();
    threads.clear();
    values.assign(20, 0);
    pool.run_in_order(20, 1, work, follow);
    want.resize(20);
    for (size_t i = 0; i < want.size(); ++i) want[i] = i;
    EXPECT_EQ(started, want);
    EXPECT_EQ(followed, want);
    EXPECT_EQ(threads, std::set<std::thread::id>{caller});

    // More lanes than items, and no items at all.
    std::atomic<int> sum{0};
    pool.run_in_order(3, 8, [&](size_t i) { sum += static_cast<int>(i); }, {});
    EXPECT_EQ(sum, 3);
    pool.run_in_order(0, 4, [](size_t) { FAIL() << "no item to run"; }, {});

    // A pool shut down takes no items, as it takes no task.
    pool.shutdown(true);
    try {
        pool.run_in_order(2, 2, [](size_t) { FAIL() << "ran after shutdown"; }, {});
        FAIL() << "accepted items after shutdown";
    } catch (const ovdata::PoolShutdownError& e) {
        EXPECT_STREQ(e.what(), "cannot schedule new futures after shutdown");
    }
    pool.run_in_order(0, 2, [](size_t) {}, {});  // nothing to schedule: nothing refused
}

TEST(TaskGang, ItemsAreFollowedUpInTheirOrderAsSoonAsTheyEnd) {
    // Three lanes; the items end in the order 2, 0, 1: item 2 at once, item 0 once 2 ended,
    // item 1 only once 0 has been followed up. The follow-ups keep the index order, and each
    // comes as soon as the items before it ended, not after the last one.
    ThreadPool pool(4);
    Gate gates[3];
    std::mutex m;
    std::vector<size_t> ended, followed;
    auto work = [&](size_t i) {
        if (i != 2) {
            EXPECT_TRUE(gates[i].wait_bounded()) << "item " << i << " never let go";
        }
        std::lock_guard lk(m);
        ended.push_back(i);
        if (i == 2) gates[0].open();
    };
    auto follow = [&](size_t i) {
        followed.push_back(i);
        if (i == 0) gates[1].open();
    };
    pool.run_in_order(3, 3, work, follow);
    EXPECT_EQ(ended, (std::vector<size_t>{2, 0, 1}));
    EXPECT_EQ(followed, (std::vector<size_t>{0, 1, 2}));
}

TEST(TaskGang, ShutdownWithoutWaiting) {
    auto* pool = new ThreadPool(2);
    Gate gate;
    std::atomic<bool> queued_ran{false};
    auto running = pool->submit([&] {
        gate.wait();
        return 1;
    });
    auto queued = pool->submit([&] {
        gate.wait();
        queued_ran = true;
    });
    auto start = std::chrono::steady_clock::now();
    pool->shutdown(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(running.done());
    try {
        pool->submit([] {});
        FAIL() << "accepted a task after shutdown";
    } catch (const ovdata::PoolShutdownError& e) {
        EXPECT_STREQ(e.what(), "cannot schedule new futures after shutdown");
    }
    gate.open();  // nothing is cancelled: both still end
    EXPECT_EQ(running.result(), 1);
    queued.result();
    EXPECT_TRUE(queued_ran);
    delete pool;
}

TEST(TaskGang, WorkersStartWithSigintBlocked) {
    ThreadPool pool(2);
    auto blocked = pool.submit([] {
        sigset_t cur;
        pthread_sigmask(SIG_BLOCK, nullptr, &cur);
        return sigismember(&cur, SIGINT) == 1;
    });
    EXPECT_TRUE(blocked.result());
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_EQ(sigismember(&mine, SIGINT), 0);  // the submitting thread keeps its mask
}

TEST(TaskGang, SizeMustBePositive) {
    EXPECT_THROW(ThreadPool(0), tool::ValueError);
    EXPECT_THROW(ThreadPool(-1), tool::ValueError);
}

TEST(TaskGang, DataCollectionPoolNeedsTwoWorkers) {
    const char* msg = "option: invalid value for option 'thread-pool-size', it should be at least 2";
    using ovdata::Option;
    for (std::optional<int64_t> size :
         {std::optional<int64_t>(), std::optional<int64_t>(1), std::optional<int64_t>(0), std::optional<int64_t>(-4)}) {
        SCOPED_TRACE(size ? std::to_string(*size) : "unset");
        Option::thread_pool_size = size;
        try {
            ovdata::thread_pool();
            FAIL() << "pool made";
        } catch (const ovdata::OptionError& e) {
            EXPECT_STREQ(e.what(), msg);
        }
    }
    Option::thread_pool_size = 2;
    ThreadPool& pool = ovdata::thread_pool();
    EXPECT_EQ(pool.max_workers(), 2);
    Option::thread_pool_size = 5;  // read once: never remade or resized
    EXPECT_EQ(&ovdata::thread_pool(), &pool);
    EXPECT_EQ(ovdata::thread_pool().max_workers(), 2);
    EXPECT_EQ(pool.submit([](int a, int b) { return a + b; }, 2, 3).result(), 5);
    Option::reset();
}

}  // namespace
