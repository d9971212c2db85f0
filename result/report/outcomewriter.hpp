#pragma once
// The report writer: one result document into its JSON file, an HTML page rendered from the
// writer's templates, or a CSV table; and a finished report directory into a zip archive.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/pagetemplate.hpp"
#include "tool/pyjson.hpp"

namespace result::report {

// Style sheets, relative to the writer's data directory (`work_dir`).
inline constexpr std::string_view common_css = "common/css/common.css";
inline constexpr std::string_view src_css = "common/css/src_binary.css";
inline constexpr std::string_view repo_css = "common/css/repo_binary.css";
inline constexpr std::string_view env_css = "common/css/repo_env.css";
inline constexpr std::string_view module_css = "common/css/module_kabi.css";

/// What `_get_css_data` reads: the common style text, and the page's own when one was asked for.
struct CssData {
    std::string common;
    std::optional<std::string> page;
};

/// The local time a page writer starts at, "%Y-%m-%d %H:%M:%S".
std::string page_start_time();

/// One document's report files. Built per document, one public writer called, then dropped.
/// Nothing here catches or logs: every failure passes to the caller unchanged.
class ReportGenerator {
public:
    /// Sets the fields only; no file is touched.
    ReportGenerator(tool::Json& raw_data, std::string json_path, std::string html_path);

    /// The caller's document itself: what a page writer adds to it, the caller sees.
    tool::Json& raw_data;
    /// os.path.dirname(json_path): "" when the path holds no "/".
    const std::string report_dir;
    const std::string json_path;
    /// The page, or for the API table export the CSV table.
    const std::string html_path;
    /// Open flags and mode of new JSON documents and pages (0640 less the umask).
    const int flag;
    const unsigned mod;
    /// The writer's data directory holding "template" and "common/css".
    const std::string work_dir;

    /// Creates report_dir with its parents when nothing at all is there.
    void _check_param_valid() const;
    /// Writes raw_data as indented JSON; the text is made whole before the file is opened.
    void _generate_json_file() const;
    /// The common style text, and with a non-empty `css_path` the page's style text too.
    CssData _get_css_data(std::string_view css_path = {}) const;

    /// The page-rendering step every page writer ends with: a new template environment over
    /// work_dir/template, `values` and, with `with_raw_data`, every top-level entry of raw_data
    /// as a value of its own (a name given twice fails naming it). The page is rendered whole
    /// before html_path is opened, so a failure leaves an older page untouched.
    void _render_page(const std::string& template_name, tool::TemplateValues values, bool with_raw_data) const;

    /// The API table export: raw_data (a list of row mappings) as JSON, then as CSV with the
    /// columns of `header`.
    void generate_api_file(const std::vector<std::string>& header) const;
    /// The CSV step alone: UTF-8, CRLF, fields quoted only when they must be.
    void _generate_api_csv_file(const std::vector<std::string>& header) const;

    /// Packs `zip_dir` into "<base name>.zip" inside it (deflate, ZIP64 when needed). Files
    /// named like the archive are left out at any depth; the archive is closed valid also when
    /// adding a member fails, and that failure then passes on.
    static void zip_repo_report(const std::string& zip_dir);
};

}  // namespace result::report
