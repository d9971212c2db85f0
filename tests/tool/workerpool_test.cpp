// The threads of every pool: a worker per waiting job up to the bound, queued jobs run before
// the workers end, nothing accepted after the shutdown, and the workers' signal mask; the
// hand-over queue's bound, order, end and close.
#include "tool/process/workerpool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/openfds.hpp"

namespace {

TEST(WorkerPool, AWorkerPerWaitingJobUpToTheBoundTheRestInTurn) {
    tool::WorkerPool pool(3);
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0, most = 0;
    bool release = false;
    std::vector<int> started;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pool.submit([&, i] {
            std::unique_lock lk(mu);
            started.push_back(i);
            most = std::max(most, ++running);
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
            --running;
        }));
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return running == 3; });
        EXPECT_EQ(pool.workers(), 3u);
        EXPECT_EQ(started.size(), 3u) << "a job past the bound started";
        for (int i : started) EXPECT_LT(i, 3) << "a later job started before an earlier one";
        release = true;
    }
    cv.notify_all();
    pool.shutdown();  // the two queued jobs still run first
    EXPECT_EQ(started.size(), 5u);
    EXPECT_EQ(most, 3u);
    EXPECT_EQ(pool.workers(), 0u);
    bool ran = false;
    EXPECT_FALSE(pool.submit([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(WorkerPool, WorkersStartWithTheirSignalsBlocked) {
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    ASSERT_EQ(sigismember(&before, SIGCHLD), 0);
    tool::WorkerPool pool(1, {SIGCHLD, SIGINT});
    std::promise<std::pair<bool, bool>> seen;
    pool.submit([&] {
        sigset_t cur;
        pthread_sigmask(SIG_BLOCK, nullptr, &cur);
        seen.set_value({sigismember(&cur, SIGCHLD) == 1, sigismember(&cur, SIGINT) == 1});
    });
    EXPECT_EQ(seen.get_future().get(), std::make_pair(true, true));
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGCHLD), 0) << "the submitting thread's mask changed";

    std::promise<bool> watch;
    tool::start_thread({SIGCHLD}, [&] {
        sigset_t cur;
        pthread_sigmask(SIG_BLOCK, nullptr, &cur);
        watch.set_value(sigismember(&cur, SIGCHLD) == 1);
    }).join();
    EXPECT_TRUE(watch.get_future().get());
}

TEST(HandOverQueue, WeightsBoundWhatWaitsItemsComeInOrderAndCloseLetsEveryoneGo) {
    // A put that waits sleeps in a futex of its condition variable: the kernel says when the
    // thread `tid` sits there, or else `passed` tells that it went through without waiting.
    const auto wait_until_blocked = [](const std::atomic<pid_t>& tid, const std::atomic<int>& passed) {
        for (;;) {
            if (passed > 0) return;
            if (const pid_t t = tid.load(); t && testsupport::thread_waits_in_futex(t)) return;
            std::this_thread::yield();
        }
    };
    tool::HandOverQueue<int> q(10);
    EXPECT_TRUE(q.put(1, 40));  // heavier than the limit, yet taken: the queue was empty
    std::atomic<int> done{0};
    std::atomic<pid_t> producer_tid{0};
    std::thread producer([&] {
        producer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        EXPECT_TRUE(q.put(2, 4));  // waits until the heavy one is taken
        ++done;
        EXPECT_TRUE(q.put(3, 4));  // fits beside 2
        ++done;
    });
    wait_until_blocked(producer_tid, done);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.take(), 1);
    producer.join();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(q.take(), 2);
    EXPECT_EQ(q.take(), 3);

    // Once nobody takes, nobody waits and nothing is kept.
    EXPECT_TRUE(q.put(4, 10));
    std::atomic<int> late_done{0};
    std::atomic<pid_t> late_tid{0};
    std::thread late([&] {
        late_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        EXPECT_FALSE(q.put(5, 10));  // the limit is reached: waits for the close
        ++late_done;
        EXPECT_FALSE(q.put(6, 100));
        ++late_done;
    });
    wait_until_blocked(late_tid, late_done);
    EXPECT_EQ(late_done, 0);
    q.close();
    late.join();
    EXPECT_EQ(late_done, 2);
    EXPECT_EQ(q.size(), 0u);
}

TEST(HandOverQueue, AfterTheEndTheQueuedItemsStillComeThenNothing) {
    tool::HandOverQueue<std::string> q;  // no bound: puts never wait
    for (const char* s : {"a", "b", "c"}) EXPECT_TRUE(q.put(s, 1000));
    std::vector<std::optional<std::string>> taken;
    std::thread user([&] {
        for (int i = 0; i < 4; ++i) taken.push_back(q.take());  // the last one waits for the end
    });
    q.end();
    user.join();
    EXPECT_EQ(taken, (std::vector<std::optional<std::string>>{"a", "b", "c", std::nullopt}));
    tool::HandOverQueue<std::string> r;
    std::vector<std::string> got;
    std::thread taker([&] {
        while (auto s = r.take()) got.push_back(*s);
    });
    for (const char* s : {"x", "y", "z"}) EXPECT_TRUE(r.put(s));
    r.end();
    taker.join();
    EXPECT_EQ(got, (std::vector<std::string>{"x", "y", "z"}));
}

}  // namespace
