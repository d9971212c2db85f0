#pragma once
// Small inputs of the assessment report: host facts, two snapshot topics and three application
// check records, with markup in places a page must show as text.
#include <string>

namespace rendertest {

struct Inputs {
    std::string assessment;    // base_info.json
    std::string snapshot_dir;  // network_state and card_info
    std::string results;       // app_check_result.json
};

/// The markup the fixtures carry in a snapshot value and in a function name.
inline const std::string kMarkup = "<b>x</b>";
inline const std::string kHostile = "<img src=x onerror=alert(1)>";

/// Writes the inputs below `dir` ("inputs/...", "snapshot/...").
Inputs write_fixture_inputs(const std::string& dir);

}  // namespace rendertest
