#pragma once
// The module data read at start-up: the compatibility levels of the package checks, and the
// display texts of their verdicts.
#include <map>
#include <string>

#include "tool/base/pyjson.hpp"

namespace tool {

/// The parsed JSON value of the whole file at `path`.
Json get_rpm_level_dict(const std::string& path);

/// Display texts of the verdict numbers 0, 1 and 2.
const std::map<int, std::string>& analyser_result();

/// The module data read at start-up: "data/compatibility_level.json" and
/// "data/compatibility_level_for_repo.json". load_module_data() throws when either is unusable.
void load_module_data();
const Json& rpm_level_data();
const Json& rpm_level_data_for_repo();

}  // namespace tool
