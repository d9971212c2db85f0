#pragma once
// The report writer: one result document into its JSON file, an HTML page rendered from the
// writer's templates, or a CSV table; and a finished report directory into a zip archive.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/base/pyjson.hpp"
#include "tool/formats/pagetemplate.hpp"

namespace tool {
class TimeName;
}

namespace result::report {

// Style sheets, relative to the writer's data directory (`work_dir`).
inline constexpr std::string_view common_css = "common/css/common.css";
inline constexpr std::string_view src_css = "common/css/src_binary.css";
inline constexpr std::string_view repo_css = "common/css/repo_binary.css";
inline constexpr std::string_view env_css = "common/css/repo_env.css";
inline constexpr std::string_view module_css = "common/css/module_kabi.css";

/// Mode of every report file, less the umask: JSON documents, pages, CSV tables and the archive.
inline constexpr unsigned kReportFileMode = 0640;

/// What `_get_css_data` reads: the common style text, and the page's own when one was asked for.
struct CssData {
    std::string common;
    std::optional<std::string> page;
};

/// The local time a page writer starts at, "%Y-%m-%d %H:%M:%S".
std::string page_start_time();

/// Sees the template name and the named values of every page just before it is rendered; for
/// tests that check which values a page gets. An empty function removes the observer.
using RenderObserver = std::function<void(const std::string&, const tool::TemplateValues&)>;
void set_render_observer(RenderObserver observer);

/// What the report writer writes while the object lives, files and the folders it made, so that
/// a run whose report cannot be finished takes back exactly its own files and nothing else.
/// One at a time per process; the writer's threads may share it.
class WrittenFiles {
public:
    WrittenFiles();
    ~WrittenFiles();
    WrittenFiles(const WrittenFiles&) = delete;
    WrittenFiles& operator=(const WrittenFiles&) = delete;
    /// Removes the files written, then the folders made when they are empty, newest first.
    void remove_all() noexcept;
};

/// One document's report files. Every file is made whole under a new name beside it and then
/// renamed into place, so a reader finds it whole or not at all. Built per document, one public writer called, then
/// dropped. Nothing here catches or logs: every failure passes to the caller unchanged.
class ReportGenerator {
public:
    /// Sets the fields only; no file is touched.
    ReportGenerator(tool::Json& raw_data_, std::string json_path_, std::string html_path_);
    /// The JSON document and the page take "<name>.json" and "<name>.html" of `name`, the first
    /// free one when the JSON file is committed; `name` then holds the name taken. json_path and
    /// html_path hold the first name tried.
    ReportGenerator(tool::Json& raw_data_, tool::TimeName& name);

    /// The caller's document itself: what a page writer adds to it, the caller sees.
    tool::Json& raw_data;
    /// os.path.dirname(json_path): "" when the path holds no "/".
    const std::string report_dir;
    const std::string json_path;
    /// The page, or for the API table export the CSV table.
    const std::string html_path;
    /// Mode of new JSON documents, pages and CSV tables (kReportFileMode less the umask).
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
    /// `template_text`: the template as loaded earlier by the writer, when it must be found
    /// before the writer changes raw_data.
    void _render_page(const std::string& template_name, tool::TemplateValues values, bool with_raw_data,
                      const std::optional<std::string>& template_text = std::nullopt) const;
    /// The text of a page template, looked up as the page's environment looks it up.
    std::string _load_template(const std::string& template_name) const;

    // ---- Page writers. Each writes the JSON document first, then its page; what a page
    // writer adds to raw_data lands in the caller's mapping, never in the JSON document.

    /// Repository package detail: JSON, style sheets, then the page.
    void generate_repo_package_file() const;
    /// Adds the three page scripts to raw_data (after the template is found) and renders
    /// "repo_package.html" with every entry of raw_data.
    void _generate_repo_package_html_file(const std::string& common_css_str, const std::string& single_css_str) const;

    /// Repository report: JSON, then "mirrorset.html" with exactly eight values.
    void generate_repo_file(bool upgrade_ret, const std::optional<std::string>& software_path) const;
    void _generate_repo_html_file(bool upgrade_ret, const std::optional<std::string>& software_path) const;
    /// Version chart: per level 0 to 3, the same/up/down/add/del counts.
    tool::Json _format_repo_change_data() const;
    /// Count chart: the "all" record (levels 0 to 3 summed) and one record per level key.
    tool::Json _format_repo_count_data() const;
    /// Type chart: per verdict kind, four counters by category level. Rows of level "NA" have
    /// no counter and are left out.
    tool::Json _format_mirrorduel_data() const;

    /// Single package: JSON, style sheets, then the page; "start_time" goes into the caller's
    /// own "summary_info" mapping.
    void generate_src_file() const;
    void _generate_src_package_html_file(const std::string& common_css_str, const std::string& single_css_str) const;

    /// Repository environment: style sheets, JSON, group lists chunked in place, the page.
    /// The report directory must exist already.
    void generate_repo_env_file(const tool::Json& origin_kerner_ver, const tool::Json& target_kerner_ver) const;
    /// Chunks the three package lists of every item of "group_comp_data" in place.
    void _format_repo_group_data() const;
    /// (element count, consecutive slices of at most `step` elements); null or empty gives
    /// (0, []). The list itself is left as it is.
    static std::pair<std::size_t, tool::Json> calc_change_count(const tool::Json* change_list, std::size_t step = 3);
    /// Chunks "compat_data" and "uncontroll_data" of "kabi_comp_data" by six; unused by the pages.
    void _format_kabi_data() const;

    /// Kernel-module kABI: JSON, then the page, which gets the document as "allData" alone.
    /// The output directory must exist already.
    void generate_module_kabi_file() const;
    void _generate_module_kabi_html_file() const;

    /// The API table export: raw_data (a list of row mappings) as JSON, then as CSV with the
    /// columns of `header`.
    void generate_api_file(const std::vector<std::string>& header) const;
    /// The CSV step alone: UTF-8, CRLF, fields quoted only when they must be.
    void _generate_api_csv_file(const std::vector<std::string>& header) const;

    /// Packs `zip_dir` into "<base name>.zip" inside it (deflate, ZIP64 when needed), written
    /// under a new name that the walk leaves out and renamed into place once it is whole. Files
    /// named like the archive are left out at any depth; a failure to add a member passes on,
    /// and no archive takes the name.
    static void zip_repo_report(const std::string& zip_dir);
    /// How the archive is written: its members deflated ahead on the report threads (the
    /// default; libarchive where that layout cannot hold them), or by libarchive alone. Both
    /// give the same bytes.
    enum class ZipWay { automatic, library };
    static void zip_report_folder(const std::string& zip_dir, ZipWay way);

private:
    /// Writes `text` whole under a new name, then gives it `path` (its own time name's `suffix`).
    void _write_whole(const std::string& path, std::string_view text, std::string_view suffix) const;

    tool::TimeName* time_name_ = nullptr;
};

}  // namespace result::report
