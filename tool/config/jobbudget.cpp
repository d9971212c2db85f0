/*
 * A counter of job slots, guarded by one mutex, is kept within a fixed number of cores. A Lease
 * holds a slot for its lifetime, and each thread chains its leases so that a nested one on the
 * same budget finds the outer one and takes none.
 */
#include "tool/config/jobbudget.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tool {

namespace {
// The innermost lease of the calling thread; each one links to the one before it.
thread_local const JobBudget::Lease* innermost = nullptr;
}  // namespace

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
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
    // Threads blocked in take() go first, even when a slot is free.
    if (waiting_ > 0 || taken_ >= cores_) return false;
    ++taken_;
    return true;
}

void JobBudget::give() {
    {
        std::lock_guard lk(mu_);
        if (taken_ > 0) --taken_;
    }
    cv_.notify_one();
}

bool JobBudget::wanted() const {
    std::lock_guard lk(mu_);
    return waiting_ > 0;
}

bool JobBudget::held_here() const {
    for (const Lease* l = innermost; l; l = l->outer_)
        if (&l->budget_ == this) return true;
    return false;
}

// With one core, a second take() by the thread that holds the slot would wait for itself forever.
JobBudget::Lease::Lease(JobBudget& budget) : budget_(budget), own_(!budget.held_here()), outer_(innermost) {
    if (own_) budget_.take();
    innermost = this;
}

// The caller must already have taken a slot, with try_take() for example; the destructor gives it
// back.
JobBudget::Lease::Lease(JobBudget& budget, std::adopt_lock_t) : budget_(budget), own_(true), outer_(innermost) {
    innermost = this;
}

JobBudget::Lease::~Lease() {
    innermost = outer_;
    if (own_) budget_.give();
}

unsigned JobBudget::taken() const {
    std::lock_guard lk(mu_);
    return taken_;
}

}  // namespace tool
