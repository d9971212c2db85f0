#pragma once
// What `appcheck` runs once the configuration and logging are set: the check, its summaries and
// state on standard output, the host facts, the host snapshot on request and the HTML report.
#include <string>
#include <vector>

namespace ovcheck {

/// The exit status that tells the check's state apart: 0 compatible (state 1), 4 needs
/// adaptation (state 0), 3 the check failed with an error of the checker (state -1).
int exit_status(int state);

/// The whole front-end run over `apps` (the items as the user named them). Ends with
/// tool::SystemExit for a state other than 1; errors the checker cannot handle pass.
void run_check(const std::vector<std::string>& apps);

/// Binds run_check as appcheck's driver.
void use_check_driver();

}  // namespace ovcheck
