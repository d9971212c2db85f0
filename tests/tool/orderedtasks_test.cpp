#include "tool/process/orderedtasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/expect_error.hpp"
#include "tool/config/jobbudget.hpp"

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

// try_submit hands work over only while the queue has room, never waiting; ended tasks it lets
// go keep their failure for finish().
TEST(OrderedTasks, TrySubmitRefusesAFullQueueAndKeepsTheFailure) {
    tool::OrderedTasks tasks(1, 1);
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, release = false;
    std::atomic<int> done{0};
    ASSERT_TRUE(tasks.try_submit([&] {
        std::unique_lock lk(mu);
        started = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        throw std::runtime_error("first");
    }));
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return started; });
    }
    EXPECT_TRUE(tasks.try_submit([&] { ++done; }));   // waits in the queue
    EXPECT_FALSE(tasks.try_submit([&] { ++done; }));  // the queue is full: the caller's to do
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    tasks.wait_ended(1);
    EXPECT_TRUE(tasks.try_submit([&] { ++done; }));  // lets the two ended ones go
    testsupport::expect_error<std::runtime_error>([&] { tasks.finish(); }, "first", "no failure reported");
    EXPECT_EQ(done.load(), 2);
}

// Whichever ends first, the failure reported is the lowest index's, and what the sequential run
// would not have reached does not start: index 1 fails only once index 3 failed, and index 4 is
// handed out after both.
TEST(OrderedTasks, MapReportsTheFirstFailureInIndexOrder) {
    tool::OrderedTasks tasks(2, 1);
    std::mutex mu;
    std::condition_variable cv;
    bool late_failed = false;
    std::vector<int> started;
    std::vector<std::string> followed;
    const std::vector<std::vector<size_t>> chains = {{3}, {0, 1}, {2}, {4}};
    const auto failed = tasks.map(
        5, chains,
        [&](size_t i) {
            std::unique_lock lk(mu);
            started.push_back(static_cast<int>(i));
            if (i == 3) {
                late_failed = true;
                cv.notify_all();
                throw std::runtime_error("late index");
            }
            if (i == 1) {
                cv.wait_for(lk, std::chrono::seconds(30), [&] { return late_failed; });
                throw std::runtime_error("early index");
            }
        },
        [&](size_t i) { followed.push_back("then " + std::to_string(i)); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed.index, 1u);
    try {
        std::rethrow_exception(failed.error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "early index");
    }
    EXPECT_EQ(followed, std::vector<std::string>{"then 0"});
    EXPECT_EQ(std::count(started.begin(), started.end(), 4), 0) << "an index after the failed one started";

    // A follow-up's failure is the run's too, and nothing after it follows up.
    tool::OrderedTasks one(1, 1);
    followed.clear();
    const auto then_failed = one.map(
        4, [](size_t) {},
        [&](size_t i) {
            followed.push_back("then " + std::to_string(i));
            if (i == 1) throw std::runtime_error("follow-up");
        });
    EXPECT_EQ(then_failed.index, 1u);
    EXPECT_EQ(followed, (std::vector<std::string>{"then 0", "then 1"}));
    EXPECT_FALSE(one.map(3, [](size_t) {}));
}

// A follow-up waits for every index before it, and runs while later indices are still at work:
// index 3 goes on only once the follow-up of index 2 ran. A chain keeps to one worker, in order.
TEST(OrderedTasks, MapFollowsUpAsSoonAsEveryEarlierIndexEnded) {
    tool::OrderedTasks tasks(3, 1);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<char> ended(6, 0);
    int followed = -1;
    bool early = true;
    std::vector<unsigned> worker(6);
    const std::vector<std::vector<size_t>> chains = {{0, 4}, {2, 5}, {3}, {1}};
    const auto failed = tasks.map(
        6, chains,
        [&](size_t i) {
            std::unique_lock lk(mu);
            worker[i] = tool::OrderedTasks::worker();
            if (i == 3) early = cv.wait_for(lk, std::chrono::seconds(30), [&] { return followed >= 2; });
            // A chain's next index starts after the one before it ended.
            EXPECT_TRUE(i != 4 || ended[0]);
            EXPECT_TRUE(i != 5 || ended[2]);
            ended[i] = 1;
            cv.notify_all();
        },
        [&](size_t i) {
            std::lock_guard lk(mu);
            for (size_t j = 0; j <= i; ++j) EXPECT_TRUE(ended[j]) << "follow-up " << i << " before " << j << " ended";
            EXPECT_EQ(followed, static_cast<int>(i) - 1);
            followed = static_cast<int>(i);
            cv.notify_all();
        });
    EXPECT_FALSE(failed);
    EXPECT_EQ(followed, 5);
    EXPECT_TRUE(early) << "the follow-up of index 2 waited for index 3";
    EXPECT_EQ(worker[0], worker[4]);
    EXPECT_EQ(worker[2], worker[5]);
    for (unsigned w : worker) EXPECT_LT(w, 3u);
}

// With a window, no more tasks are submitted and not followed up than it holds: submit() runs the
// follow-ups of the ended tasks itself, long before finish().
TEST(OrderedTasks, AWindowBoundsTheTasksNotFollowedUp) {
    tool::OrderedTasks tasks(4, 8, 3);
    std::atomic<int> submitted{0}, followed{0};
    int most = 0;
    for (int i = 0; i < 20; ++i) {
        tasks.submit([] {},
                     [&, i] {
                         EXPECT_EQ(followed.load(), i);
                         ++followed;
                     });
        ++submitted;
        most = std::max(most, submitted - followed);
    }
    EXPECT_LE(most, 3);
    EXPECT_GE(followed.load(), 17);
    tasks.finish();
    EXPECT_EQ(followed.load(), 20);

    // The first failure comes out of submit() once the follow-ups reach it; nothing after it follows up.
    tool::OrderedTasks failing(2, 8, 1);
    followed = 0;
    failing.submit([] { throw std::runtime_error("first"); }, [&] { ++followed; });
    try {
        for (int i = 0; i < 3; ++i) failing.submit({}, [&] { ++followed; });
        failing.finish();
        FAIL() << "no failure thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(followed.load(), 0);
}

// On a budget the caller works too, helpers start only on free cores and give them back, and
// what follows up is the sequential run's, whichever thread did the work.
TEST(OrderedTasks, OnABudgetTheCallerWorksAndHelpersTakeOnlyFreeCores) {
    for (unsigned cores : {1u, 3u}) {
        SCOPED_TRACE("cores " + std::to_string(cores));
        tool::JobBudget budget(cores);
        tool::JobBudget::Lease own(budget);
        tool::OrderedTasks tasks(budget, 4, 64);
        const std::thread::id caller = std::this_thread::get_id();
        const size_t n = 40;
        std::mutex mu;
        std::vector<unsigned> worker(n);
        std::vector<bool> on_caller(n);
        unsigned most_taken = 0;
        std::vector<size_t> followed;
        std::vector<size_t> order(n);
        for (size_t k = 0; k < n; ++k) order[k] = n - 1 - k;
        const auto failed = tasks.map(
            n, order,
            [&](size_t i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                std::lock_guard lk(mu);
                worker[i] = tool::OrderedTasks::worker();
                on_caller[i] = std::this_thread::get_id() == caller;
                most_taken = std::max(most_taken, budget.taken());
            },
            [&](size_t i) { followed.push_back(i); });
        EXPECT_FALSE(failed);
        std::vector<size_t> all(n);
        for (size_t i = 0; i < n; ++i) all[i] = i;
        EXPECT_EQ(followed, all);
        EXPECT_LE(most_taken, cores);
        EXPECT_EQ(budget.taken(), 1u) << "a helper kept its core";
        EXPECT_TRUE(on_caller[n - 1]) << "the caller starts the work itself";
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(on_caller[i], worker[i] == 0) << i;
            EXPECT_LT(worker[i], cores) << i;
        }
        if (cores == 1) {
            EXPECT_EQ(std::count(on_caller.begin(), on_caller.end(), true), static_cast<long>(n));
        }
    }
}

// A helper gives its core back between tasks once somebody waits for one, and the caller goes
// on alone; the caller's own worker number in an outer pool is left as it was.
TEST(OrderedTasks, OnABudgetAHelperLeavesForAWaiter) {
    tool::OrderedTasks outer(2, 1);
    outer.submit([] {});
    outer.submit([&] {
        const unsigned outer_number = tool::OrderedTasks::worker();
        tool::JobBudget budget(2);
        tool::JobBudget::Lease own(budget);
        std::mutex mu;
        std::condition_variable cv;
        bool waiter_has_core = false, waiter_started = false;
        std::thread waiter;
        std::vector<size_t> helper_tasks;
        size_t helper_after_waiter = 0;
        const size_t n = 1000;
        {
            tool::OrderedTasks tasks(budget, 1, 64);
            const auto failed = tasks.map(n, [&](size_t i) {
                std::unique_lock lk(mu);
                if (tool::OrderedTasks::worker() != 0) {
                    helper_tasks.push_back(i);
                    if (waiter_started) {
                        ++helper_after_waiter;
                        // A helper that never stops would do all that is left at this pace.
                        lk.unlock();
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        lk.lock();
                    }
                }
                if (i >= 1 && !waiter_started) {
                    waiter_started = true;
                    waiter = std::thread([&] {
                        budget.take();
                        std::lock_guard hold(mu);
                        waiter_has_core = true;
                        cv.notify_all();
                    });
                }
                if (!waiter_started || tool::OrderedTasks::worker() != 0) return;
                // Only the caller waits: the helper must reach its next stop to leave.
                cv.wait_for(lk, std::chrono::seconds(60), [&] { return waiter_has_core; });
            });
            EXPECT_FALSE(failed);
            std::lock_guard lk(mu);
            EXPECT_TRUE(waiter_has_core) << "the helper kept its core while the waiter waited";
        }
        waiter.join();
        EXPECT_EQ(budget.taken(), 2u);
        budget.give();
        EXPECT_FALSE(helper_tasks.empty()) << "no helper started on the free core";
        EXPECT_LT(helper_after_waiter, n - 100) << "the helper did not leave for the waiter";
        EXPECT_EQ(tool::OrderedTasks::worker(), outer_number);
    });
    outer.finish();
}

// Work on a budget runs on the core of the thread that does it, the caller's or the one a helper
// took: a task that leases a core of the same budget (as a comparison does when its thread holds
// none) takes no second one, which with every core held would never come.
TEST(OrderedTasks, OnABudgetATaskRunsOnItsThreadsCore) {
    tool::JobBudget budget(2);
    tool::JobBudget::Lease own(budget);
    std::mutex mu;
    bool every_task_held = true, helper_worked = false;
    unsigned most_taken = 0;
    {
        tool::OrderedTasks tasks(budget, 1, 64);
        const auto failed = tasks.map(200, [&](size_t) {
            tool::JobBudget::Lease core(budget);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lk(mu);
            every_task_held = every_task_held && budget.held_here();
            most_taken = std::max(most_taken, budget.taken());
            helper_worked = helper_worked || tool::OrderedTasks::worker() != 0;
        });
        EXPECT_FALSE(failed);
    }
    EXPECT_TRUE(every_task_held);
    EXPECT_LE(most_taken, 2u);
    EXPECT_TRUE(helper_worked) << "no helper ran a task: the case was not met";
    EXPECT_EQ(budget.taken(), 1u);
}

// A loop written once: with one job it is the sequential run itself, on the calling thread as
// worker 0 (the caller's own number in an outer pool kept), the indices in index order whatever
// the chains' order, nothing after the first failure; `work_first` holds the follow-ups back
// until the work ran out.
TEST(OrderedTasks, RunWithOneJobIsTheSequentialRun) {
    using Trace = std::vector<std::string>;
    struct Case {
        bool work_first;
        int failing_work, failing_then;  // -1: none
        Trace trace;
        size_t failed;
    };
    const size_t none = tool::OrderedTasks::Failure::npos;
    const std::vector<Case> cases = {
        {false, -1, -1, {"w0", "t0", "w1", "t1", "w2", "t2", "w3", "t3", "t4", "w5", "t5"}, none},
        {true, -1, -1, {"w0", "w1", "w2", "w3", "w5", "t0", "t1", "t2", "t3", "t4", "t5"}, none},
        {false, 2, -1, {"w0", "t0", "w1", "t1", "w2"}, 2},
        {true, 2, -1, {"w0", "w1", "w2", "t0", "t1"}, 2},
        {false, -1, 1, {"w0", "t0", "w1", "t1"}, 1},
        {true, -1, 1, {"w0", "w1", "w2", "w3", "w5", "t0", "t1"}, 1},
    };
    // Index 4 is in no chain: it has nothing to do but still follows up.
    const std::vector<std::vector<size_t>> chains = {{3}, {0, 2}, {5}, {1}};
    tool::OrderedTasks outer(2, 1);
    outer.submit([] {});
    outer.submit([&] {
        const unsigned outer_number = tool::OrderedTasks::worker();
        const std::thread::id caller = std::this_thread::get_id();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.work_first ? "work first" : "in turn") + " work " +
                         std::to_string(c.failing_work) + " then " + std::to_string(c.failing_then));
            Trace trace;
            bool on_caller = true;
            auto step = [&](const char* what, size_t i, int failing) {
                on_caller = on_caller && std::this_thread::get_id() == caller && tool::OrderedTasks::worker() == 0;
                trace.push_back(what + std::to_string(i));
                if (static_cast<int>(i) == failing) throw std::runtime_error(trace.back());
            };
            const auto failed = tool::OrderedTasks::run(
                1, 6, chains, [&](size_t i) { step("w", i, c.failing_work); },
                [&](size_t i) { step("t", i, c.failing_then); }, c.work_first);
            EXPECT_EQ(trace, c.trace);
            EXPECT_EQ(failed.index, c.failed);
            EXPECT_EQ(bool(failed), c.failed != none);
            if (failed) {
                try {
                    std::rethrow_exception(failed.error);
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(e.what(), (c.failing_work >= 0 ? "w" : "t") + std::to_string(c.failed));
                }
            }
            EXPECT_TRUE(on_caller);
            EXPECT_EQ(tool::OrderedTasks::worker(), outer_number);
        }
    });
    outer.finish();
}

// At any number of jobs, in both forms, the follow-ups, their order and the first failure are
// those of one job.
TEST(OrderedTasks, RunAtSeveralJobsFollowsUpAsOneJobDoes) {
    const size_t n = 24;
    std::vector<std::vector<size_t>> chains;
    for (size_t k = 0; k < 6; ++k) chains.push_back({5 - k, 11 - k, 17 - k, 23 - k});  // later chains first
    std::vector<size_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = n - 1 - k;
    tool::JobBudget budget(4);
    tool::JobBudget::Lease own(budget);
    for (int failing : {-1, 13}) {
        SCOPED_TRACE("failing " + std::to_string(failing));
        struct Outcome {
            std::vector<size_t> followed;
            size_t failed;
        };
        auto one_run = [&](auto&& run) {
            Outcome o;
            const auto failed = run(
                [&](size_t i) {
                    // Uneven work, so that indices end out of order.
                    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 3)));
                    if (static_cast<int>(i) == failing) throw std::runtime_error("index " + std::to_string(i));
                },
                [&](size_t i) { o.followed.push_back(i); });
            o.failed = failed.index;
            return o;
        };
        std::vector<Outcome> outcomes;
        for (unsigned threads : {1u, 3u, 6u})
            outcomes.push_back(one_run([&](auto work, auto then) {
                return tool::OrderedTasks::run(threads, n, chains, work, then);
            }));
        for (unsigned helpers : {0u, 3u})
            outcomes.push_back(one_run([&](auto work, auto then) {
                return tool::OrderedTasks::run(budget, helpers, n, order, work, then);
            }));
        for (unsigned threads : {1u, 4u}) {
            outcomes.push_back(one_run([&](auto work, auto then) {
                return tool::OrderedTasks::run(threads, n, order, work, then);
            }));
            outcomes.push_back(one_run([&](auto work, auto then) {
                return tool::OrderedTasks::run(threads, n, work, then);
            }));
        }
        std::vector<size_t> expected;
        for (size_t i = 0; i < (failing < 0 ? n : static_cast<size_t>(failing)); ++i) expected.push_back(i);
        for (size_t k = 0; k < outcomes.size(); ++k) {
            SCOPED_TRACE("run " + std::to_string(k));
            EXPECT_EQ(outcomes[k].followed, expected);
            EXPECT_EQ(outcomes[k].failed, failing < 0 ? tool::OrderedTasks::Failure::npos : size_t(failing));
        }
    }
    EXPECT_EQ(budget.taken(), 1u) << "a helper kept its core";
}

// Tasks handed out one at a time, at one job: each runs with its follow-up inside submit(), on
// the calling thread, and what it throws comes out of submit(), as a plain loop has it; at more
// jobs the same follow-ups come in order from finish().
TEST(OrderedTasks, PerJobsOfOneRunsEachTaskInSubmit) {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::string> trace;
    bool on_caller = true;
    auto step = [&](std::string what) {
        return [&, what] {
            on_caller = on_caller && std::this_thread::get_id() == caller;
            trace.push_back(what);
            if (what == "w2") throw std::runtime_error(what);
        };
    };
    tool::OrderedTasks one(tool::OrderedTasks::PerJobs{1}, 4);
    EXPECT_EQ(one.submit(step("w0"), step("t0")), 0u);
    EXPECT_EQ(trace, (std::vector<std::string>{"w0", "t0"}));
    EXPECT_EQ(one.submit({}, step("t1")), 1u);
    one.wait_ended(1);
    EXPECT_FALSE(one.try_submit(step("never")));
    EXPECT_THROW(one.submit(step("w2"), step("t2")), std::runtime_error);
    EXPECT_EQ(trace, (std::vector<std::string>{"w0", "t0", "t1", "w2"}));
    EXPECT_EQ(one.submit(step("w3")), 3u);
    one.finish();  // nothing left to wait for or throw
    EXPECT_TRUE(on_caller);
    std::vector<size_t> mapped;
    EXPECT_FALSE(one.map(3, [&](size_t i) { mapped.push_back(i); }));
    EXPECT_EQ(mapped, (std::vector<size_t>{0, 1, 2}));

    std::mutex m;
    std::vector<std::string> followed;
    std::atomic<bool> elsewhere{false};
    tool::OrderedTasks three(tool::OrderedTasks::PerJobs{3}, 8);
    for (int i = 0; i < 6; ++i)
        three.submit(
            [&, i] {
                if (std::this_thread::get_id() != caller) elsewhere = true;
                if (i == 4) throw std::runtime_error("w4");
            },
            [&, i] {
                std::lock_guard lk(m);
                followed.push_back("t" + std::to_string(i));
            });
    EXPECT_THROW(three.finish(), std::runtime_error);
    EXPECT_EQ(followed, (std::vector<std::string>{"t0", "t1", "t2", "t3"}));
    EXPECT_TRUE(elsewhere);
}

}  // namespace
