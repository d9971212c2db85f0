#include "tool/config/jobbudget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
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

// A thread is one busy core: a lease nested in another of the same budget takes nothing, so
// nested work never waits for a second core (with every core held, it would wait for ever); a
// lease of another budget, or on another thread, is a core of its own.
TEST(JobBudget, ALeaseOnAThreadThatHoldsACoreTakesNone) {
    tool::JobBudget budget(1), other(1);
    EXPECT_FALSE(budget.held_here());
    {
        tool::JobBudget::Lease outer(budget);
        {
            tool::JobBudget::Lease nested(budget);  // the one core is taken: this would wait
            EXPECT_EQ(budget.taken(), 1u);
            tool::JobBudget::Lease elsewhere(other);
            EXPECT_EQ(other.taken(), 1u);
            EXPECT_TRUE(other.held_here());
        }
        EXPECT_TRUE(budget.held_here()) << "the nested lease gave back the outer one's core";
        EXPECT_EQ(budget.taken(), 1u);
        EXPECT_EQ(other.taken(), 0u);
        EXPECT_FALSE(other.held_here());
        bool held_there = true;
        std::thread([&] { held_there = budget.held_here(); }).join();
        EXPECT_FALSE(held_there) << "another thread's lease counted as its own";
    }
    EXPECT_FALSE(budget.held_here());
    EXPECT_EQ(budget.taken(), 0u);

    // A core taken with try_take and adopted is the thread's until the lease ends.
    ASSERT_TRUE(budget.try_take());
    {
        tool::JobBudget::Lease adopted(budget, std::adopt_lock);
        EXPECT_TRUE(budget.held_here());
        tool::JobBudget::Lease nested(budget);
        EXPECT_EQ(budget.taken(), 1u);
    }
    EXPECT_EQ(budget.taken(), 0u);
}

}  // namespace
