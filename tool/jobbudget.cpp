/*
 * Hands out cores by counting them under one mutex. take blocks until the count is below the
 * limit, give lowers it and wakes one waiter, and waiting_ tells helpers to hold back.
 */
#include "tool/jobbudget.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tool {

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // An empty or unreadable mask falls through to hardware_concurrency, which may itself be 0.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

JobBudget::JobBudget(unsigned cores) : cores_(std::max(1u, cores)) {}

JobBudget& JobBudget::process() {
    static JobBudget budget(usable_cores());
    return budget;
}

void JobBudget::take() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.wait(lk, [&] { return taken_ < cores_; });
    --waiting_;
    ++taken_;
}

bool JobBudget::try_take() {
    std::lock_guard lk(mu_);
    // With 4 cores and 3 taken, a helper is still refused while a thread in take has yet to claim
    // the fourth.
    if (waiting_ > 0 || taken_ >= cores_) return false;
    ++taken_;
    return true;
}

void JobBudget::give() {
    {
        std::lock_guard lk(mu_);
        // The guard keeps the unsigned count from wrapping at 0.
        if (taken_ > 0) --taken_;
    }
    cv_.notify_one();
}

bool JobBudget::wanted() const {
    std::lock_guard lk(mu_);
    return waiting_ > 0;
}

unsigned JobBudget::taken() const {
    std::lock_guard lk(mu_);
    return taken_;
}

}  // namespace tool
