#pragma once
// What the work items of the handler module share: the failure guard that ends the process.
#include <exception>
#include <string>

namespace ovdata::detail {

/// Where a work item is: its name, its package and the operation under way. The guard names
/// all three when the operation fails.
struct WorkStep {
    const char* work_item;
    std::string package;
    const char* operation = "start";
};

/// The failure's kind and text, as "KeyError: 'release'".
std::string describe_failure(const std::exception_ptr& error);

/// Logs one error line naming `step` and `error`, writes it to standard error followed by the
/// line naming the log (name_log_after_failure), and ends the process with status 1 at once,
/// every open store settled first (exit_with_stores_settled).
[[noreturn]] void end_work_item(const WorkStep& step, const std::exception_ptr& error) noexcept;

}  // namespace ovdata::detail
