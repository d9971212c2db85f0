#pragma once
// Confines a process in memory and CPU time while a block of work runs, through the version-1
// control groups below "/sys/fs/cgroup" (through the settings seam). Only processes started by
// the local web service (environment variable in_local set and not empty) are confined.
#include <exception>
#include <string>
#include <utility>

#include "tool/config/conf.hpp"

namespace cmdhub {

/// The scope: entered by limit_resource(); leave() is the normal end of the work.
///
///     auto guard = limit_resource(::getpid(), memory, quota, period);
///     work();
///     guard.leave();
///
/// When the work ends by an error instead, the destructor takes the process back to the root
/// groups and removes both groups; failures of that clean-up are logged, never thrown, so the
/// work's own error passes on unchanged.
class LimitResource {
public:
    LimitResource(long long pid, const std::string& memory_size, const std::string& cfs_quota_us,
                  const std::string& cfs_period_us);
    ~LimitResource();
    LimitResource(const LimitResource&) = delete;
    LimitResource& operator=(const LimitResource&) = delete;

    /// Back to the root groups, both groups removed, "removed dir " logged for each. Errors
    /// (a group that still holds tasks, say) reach the caller and skip the remaining steps.
    void leave();

    /// True while the process is confined by this scope.
    bool confined() const { return active_; }
    const std::string& memory_resource_path() const { return memory_resource_path_; }
    const std::string& cpu_resource_path() const { return cpu_resource_path_; }

private:
    void clean_up_after_error() noexcept;

    std::string pid_;
    std::string memory_resource_path_;
    std::string cpu_resource_path_;
    bool active_ = false;
};

/// Checks that the three limits are texts (a truth value from the configuration is refused with
/// TypeError naming the parameter, before anything is logged), then enters the scope for `pid`.
/// The stale-group remover is the program of the setting CGDELETE (default "cgdelete").
LimitResource limit_resource(long long pid, const tool::ConfValue& memory_size = std::string("268435456"),
                             const tool::ConfValue& cfs_quota_us = std::string("10000"),
                             const tool::ConfValue& cfs_period_us = std::string("50000"));

/// Runs `work` inside limit_resource(...): leave() after a normal end, the error clean-up otherwise.
template <class Work>
void with_limit_resource(long long pid, const tool::ConfValue& memory_size, const tool::ConfValue& cfs_quota_us,
                         const tool::ConfValue& cfs_period_us, Work&& work) {
    LimitResource guard = limit_resource(pid, memory_size, cfs_quota_us, cfs_period_us);
    std::forward<Work>(work)();
    guard.leave();
}

}  // namespace cmdhub
