#pragma once
// Runs a built program as an ordinary user next to root, as a team's machine does. Only a root
// test run can switch users; tests skip otherwise.
#include <sys/types.h>

#include <string>

#include "tool/command.hpp"

namespace testsupport {

/// The user the tests switch to ("nobody" on Debian).
inline constexpr uid_t kOtherUser = 65534;

/// Whether this run can switch users at all.
bool can_switch_user();

/// Gives others search rights on every folder from the test root down to `path` (the test root
/// is private to root), and read rights on `path` itself.
void open_to_others(const std::string& path);

/// `argv` run as kOtherUser (its group, no supplementary groups) with exactly `env`, both
/// streams collected; status as tool::run_process gives it.
tool::ProcessResult run_as_other_user(const tool::Argv& argv, const tool::EnvList& env);

}  // namespace testsupport
