#pragma once
// The data collection's one entry: settles the configuration and options, opens the run's log,
// brings the pool, the repository manager, the stores and the work items into use in a fixed
// order, and runs the repodata phase, the ABI phase or both.
#include "tool/base/pyjson.hpp"

namespace ovdata {

/// One collection run with the `data` sub-command's options (a JSON object; null or a missing
/// member for an option not given). Errors of any step propagate unchanged; a store that is
/// ready when its phase fails is closed first, and once the log exists the line naming it ends
/// the log and goes to standard error. From the pool's start on, Ctrl+C logs two lines
/// and ends the process with status 1. Runs once per process.
void data(const tool::Json& args);

}  // namespace ovdata
