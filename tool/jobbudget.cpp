#include "tool/jobbudget.hpp"

#include <algorithm>
#include <thread>

namespace tool {

JobBudget::JobBudget(unsigned cores) : cores_(std::max(1u, cores)) {}

JobBudget& JobBudget::process() {
    static JobBudget budget(std::thread::hardware_concurrency());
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

unsigned JobBudget::taken() const {
    std::lock_guard lk(mu_);
    return taken_;
}

}  // namespace tool
