// The threads of every pool: a worker per waiting job up to the bound, queued jobs run before
// the workers end, nothing accepted after the shutdown, and the workers' signal mask.
#include "tool/workerpool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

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

}  // namespace
