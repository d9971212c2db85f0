#pragma once
// Shared functions of tarnixer: the configuration file and the module data loaded at start-up.
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "tool/pyjson.hpp"

namespace tool {

/// What the default-aware configuration read gives: a truth value or a text.
using ConfValue = std::variant<bool, std::string>;

/// "/etc/tarnixer.conf", through the settings seam.
std::string conf_file();

/// The value of `option2` in section `option1`, or nothing (Python's False) when the file,
/// section or key is missing. Reads the file anew on every call; a broken file throws.
std::optional<std::string> get_from_conf(const std::string& option1, const std::string& option2,
                                         const std::optional<std::string>& file = std::nullopt);
/// "True"/"False" become truth values; a missing value gives `default_value`.
ConfValue get_from_conf_with_default_value(const std::string& option1, const std::string& option2,
                                           const ConfValue& default_value);
/// Changes an existing key (never creates one); false when the file, section or key is missing.
bool set_to_conf(const std::string& option1, const std::string& option2, const std::string& option);
bool set_to_conf(const std::string& option1, const std::string& option2, bool option);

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
