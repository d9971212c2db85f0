#include "tool/jobbudget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(JobBudget, CoresAreTakenAndGivenBack) {
    tool::JobBudget budget(2);
    EXPECT_EQ(budget.cores(), 2u);
    EXPECT_TRUE(budget.try_take());
    {
        tool::JobBudget::Lease lease(budget);
        EXPECT_EQ(budget.taken(), 2u);
        EXPECT_FALSE(budget.try_take()) << "no core is free";
    }
    EXPECT_EQ(budget.taken(), 1u);
    EXPECT_TRUE(budget.try_take());
    budget.give();
    budget.give();
    EXPECT_EQ(budget.taken(), 0u);
    EXPECT_EQ(tool::JobBudget(0).cores(), 1u) << "a machine that reports no cores still has one";
}

TEST(JobBudget, AWaiterGoesBeforeHelpers) {
    tool::JobBudget budget(1);
    budget.take();
    std::atomic<bool> got{false};
    std::atomic<bool> release{false};
    std::thread waiter([&] {
        tool::JobBudget::Lease lease(budget);
        got = true;
        // Held until the helper side has asked, so its answer is about the waiter's core.
        while (!release.load()) std::this_thread::yield();
    });
    while (!budget.wanted()) std::this_thread::yield();
    EXPECT_FALSE(got.load());
    budget.give();
    // The freed core is the waiter's: a helper asking now gets none until the waiter is done.
    while (!got.load()) EXPECT_FALSE(budget.try_take());
    EXPECT_FALSE(budget.try_take());
    release = true;
    waiter.join();
    EXPECT_FALSE(budget.wanted());
    EXPECT_TRUE(budget.try_take());
    budget.give();
}

}  // namespace
