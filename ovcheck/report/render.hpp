#pragma once
// The HTML assessment report: the host facts, the host snapshot and the application check
// results rendered through the template "assessment_format.html".
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// The template the report is rendered from, looked up in the template directory.
inline constexpr const char* kAssessmentTemplate = "assessment_format.html";

/// How the check behind the result file ended, so that the page can tell a failed check from a
/// compatible one: the result file of a failed check ends with an error record whose verdicts
/// read as success.
struct CheckOutcome {
    int state = 1;                   // 1 compatible, 0 not, -1 ended by an error of the checker
    std::string error;               // the text of that error
    std::vector<std::string> items;  // the check's items, in order
};

/// Renders the assessment report into `generate_report_path` (mode 0640, written to a new name
/// and renamed). The template is loaded from `report_format_path` before any input is read. A
/// data file that cannot be read prints "{}数据读取错误:{}" and counts as empty; a missing snapshot
/// directory or result file (or an empty `business_data_path`) leaves that part empty. Any other
/// failure passes to the caller with nothing written.
///
/// With `outcome` the template also gets `check_run`: {"state", "failed", "error",
/// "unchecked_apps", "first_unchecked"}. For a failed check the applications from the one it
/// stopped at on (its error record is the last record) are unchecked; otherwise the list is
/// empty and "first_unchecked" is null.
void assessment_render(const std::string& assessment_data_path, const std::string& generate_report_path,
                       const std::string& report_format_path, const std::string& sys_collection_data_dir,
                       const std::string& business_data_path,
                       const std::optional<CheckOutcome>& outcome = std::nullopt);

/// Prepares the application check records for the page.
class Parse {
public:
    /// {"nav_data": [names], "content_data": [items]} for the result file at `path`; both lists
    /// empty, after the read-error line, when the file cannot be read.
    static tool::Json parse_business_data(const std::string& path);

    /// The application's name: the last path component, a package file's package name, an
    /// archive's name without its ".tar"/".tgz"/".zip" tail.
    std::string _parse_app_path(const std::string& app_path) const;
    /// 0 when some group's "result" is 0, else 1.
    int _parse_pkg_dep_result(const tool::Json& pkg_deps_list) const;
    /// (elements with "result" 0, elements with "result" 1), each in list order.
    std::pair<tool::Json, tool::Json> _parse_func_deps_list(const tool::Json& func_deps_list) const;
};

/// The [key, value] pairs of a JSON object sorted by key (byte order, which is code-point order).
tool::Json sort_dict_data(const tool::Json& dict_data);

}  // namespace ovcheck
