#pragma once
// The work items of the data collection and their access to the store fronts. Each work item
// runs in a pool thread; a failure inside one is logged and ends the whole process, so the walk
// only ever sees completion texts.
#include <string>

#include "ovdata/pkgreader.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/logger.hpp"

namespace ovdata {

class DataBase;
class DataBaseForRepoData;

/// Brings the handler module into use, once per process: binds the ABI-difference library
/// (vidadizuruvu::LoadError when it cannot be loaded, for every task), takes the
/// collection's log (LoggerMissingError before the driver has made the Logger) and forgets
/// both fronts. A failed load is tried again by the next call. The driver calls it before it
/// hands a work item to the walk.
void load_handler();
/// The handler module's log object (loads the module on first use).
tool::Logger& handler_log();

/// The repodata front, or null (logged at debug level) while the driver has not made it.
DataBaseForRepoData* get_database_for_repodata();
/// The ABI front, or null (logged at debug level) while the driver has not made it.
DataBase* get_database_for_abi();

/// Work item of the task "repodata": queues the primary and filelists rows of `hdr` for the
/// side `role` and returns "handle repodata done: name-version-release". Never returns on
/// failure: one error line, then the process ends with status 1. Both row builders read one
/// view, so a compact header's values are decoded once.
std::string handle_repodata(const HdrView& hdr, int role);

}  // namespace ovdata
