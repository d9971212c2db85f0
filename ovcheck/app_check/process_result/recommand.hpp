#pragma once
// Graded compatibility advice for applications: grades every application check record and words one summary per name.
#include <string>
#include <vector>

#include "ovcheck/app_check/process_result/tips.hpp"
#include "ovcheck/app_check/process_result/verdictcode.hpp"
#include "tool/base/ordered_map.hpp"
#include "tool/base/pyjson.hpp"

namespace ovcheck {

class Recommand : public CheckState {
public:
    /// Holds the caller's list itself: grading writes into the caller's records.
    explicit Recommand(tool::Json& check_data) : check_data(check_data) {}

    /// Grades and sorts the incompatible states: sets "message" and "recommand" on every record in place and
    /// returns the summaries (one per application name, first-seen order). All four inputs of a
    /// record are read before its rule applies, so a missing one raises (tool::KeyError).
    static std::vector<std::string> grade(tool::Json& check_data);

    /// Suggestions: one three-line text per entry of `pkgs`, in insertion order.
    std::vector<std::string> suggest() const;

    tool::Json& check_data;
    tool::OrderedMap<TipsEnum> pkgs;
};

/// The application name grading uses: the text after the last "/".
std::string app_name(const std::string& app_path);

}  // namespace ovcheck
