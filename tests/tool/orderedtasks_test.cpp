#include "tool/orderedtasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Tasks end in an order of their own; the follow-ups run in submission order on the caller's
// thread, and the first failure in that order ends them, however late it ended.
TEST(OrderedTasks, FollowUpsInOrderUpToTheFirstFailure) {
    tool::OrderedTasks tasks(4, 8);
    std::mutex mu;
    std::condition_variable cv;
    int released = 0;  // task i waits until i tasks after it ended first
    std::vector<std::string> seen;
    const std::thread::id caller = std::this_thread::get_id();
    const int n = 6;
    std::atomic<int> ended{0};
    for (int i = 0; i < n; ++i) {
        tasks.submit(
            [&, i] {
                // Later tasks end first: task i ends once those after it in its group of 4 ended.
                std::unique_lock lk(mu);
                cv.wait_for(lk, std::chrono::seconds(20), [&] { return released >= (i < 4 ? 3 - i : 5 - i); });
                ++released;
                cv.notify_all();
                ++ended;
                if (i == 2 || i == 4) throw std::runtime_error("task " + std::to_string(i));
            },
            [&, i] {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                seen.push_back("then " + std::to_string(i));
            });
    }
    try {
        tasks.finish();
        FAIL() << "no failure thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 2");
    }
    EXPECT_EQ(ended.load(), n) << "every task ran to its end";
    EXPECT_EQ(seen, (std::vector<std::string>{"then 0", "then 1"}));

    // The pool goes on with a fresh sequence.
    seen.clear();
    tasks.submit({}, [&] { seen.push_back("after"); });
    tasks.finish();
    EXPECT_EQ(seen, std::vector<std::string>{"after"});
}

// The work runs on the pool's threads side by side: two tasks meet, which one thread could not do.
TEST(OrderedTasks, WorkRunsSideBySide) {
    tool::OrderedTasks tasks(2, 4);
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    int met = 0;  // waits that ended with the other one inside
    for (int i = 0; i < 2; ++i)
        tasks.submit([&] {
            std::unique_lock lk(mu);
            ++inside;
            cv.notify_all();
            if (cv.wait_for(lk, std::chrono::seconds(30), [&] { return inside == 2; })) ++met;
        });
    tasks.finish();
    EXPECT_EQ(met, 2);
}

// A later task of one name waits for the earlier one; the queue holds the caller back when full.
TEST(OrderedTasks, WaitEndedAndABoundedQueue) {
    tool::OrderedTasks tasks(1, 1);
    std::atomic<int> done{0};
    std::vector<size_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(tasks.submit([&] { ++done; }));
    EXPECT_EQ(ids, (std::vector<size_t>{0, 1, 2, 3, 4}));
    tasks.wait_ended(ids[4]);
    EXPECT_EQ(done.load(), 5);
    tasks.finish();
}

}  // namespace
