#pragma once
// The results of a repository-against-repository comparison: one row per binary package
// (verdicts, counts, version change), the link of its ABI changes to the header API changes of
// its source package, its detail report, and at the end the repository report, the all-API
// export and the zip archive of the report directory.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result/apirecords.hpp"
#include "result/resultcore.hpp"

namespace result {

class RepoPkgrecord : public BaseData {
public:
    /// `origin_rpm`/`target_rpm` are version-release texts (1.2.3-4.ov10); nothing or an empty
    /// text for a package the repository lacks. Computes nothing yet.
    RepoPkgrecord(std::string name, tool::Json category_level, std::optional<std::string> origin_rpm,
                  std::optional<std::string> target_rpm, std::shared_ptr<tool::Json> raw_data);

    /// (origin side, target side) Requires verdicts: "NA" for a missing package, 1 with any
    /// unresolved entry, else 0. Never 2.
    std::pair<Verdict, Verdict> parse_rpm_ret(const tool::Json& base_rpm_result,
                                              const tool::Json& other_rpm_result) const;
    /// Evaluates "pkgdiff" and writes the Requires verdicts, the Requires and Provides counts and
    /// the unresolved entries into the row; a malformed item fails before anything is written.
    std::pair<Verdict, Verdict> do_parse_rpm();
    /// VERSION_UP, VERSION_DOWN or VERSION_SAME of two version-release texts, the distribution
    /// tag left out. `name` does not matter.
    static std::string parse_pkg_version(std::string_view name, std::string_view origin_rpm,
                                         std::string_view target_rpm);
    /// Every verdict, count and the version change into the row; a one-sided row gets only its
    /// Requires entries and "chg_type". Values already present stay.
    void caluc_rpm_res() override;

    bool has_origin() const { return origin_rpm && !origin_rpm->empty(); }
    bool has_target() const { return target_rpm && !target_rpm->empty(); }

    /// Set for a pair whose comparison failed: every verdict of the row becomes "NA", the
    /// version change stays, and the row carries this under "error".
    std::optional<tool::Json> failure;

private:
    void mark_failed();
};

/// The 11 columns of the all-API export, which are also the keys of its rows.
const std::vector<std::string>& api_export_header();

class RepoData {
public:
    /// Fills the summary; creates no directory and writes nothing.
    RepoData(std::string output_path, const std::string& origin_data, const std::string& target_data,
             const std::string& arch);
    /// Waits for detail reports still being written.
    ~RepoData();
    RepoData(const RepoData&) = delete;
    RepoData& operator=(const RepoData&) = delete;

    /// "sys_arch", "origin_repo", "target_repo", each only where absent.
    void pre_parse_data(const std::string& origin_data, const std::string& target_data, const std::string& arch);
    /// Computes one row, links its ABI changes to `apidiffs` (source package -> symbol ->
    /// record; "changed" records get their "change desc" rewritten in place), writes its detail
    /// report and keeps its row mapping.
    void parse_result(BaseData& component_obj, tool::Json& apidiffs);
    /// The same with the records of a whole run, read back only for the names the row's ABI
    /// changes match; a record rewritten is written back, so later rows see it rewritten.
    void parse_result(BaseData& component_obj, ApiRecords& apidiffs);
    /// From now on parse_result() leaves the detail reports to `jobs` threads (1: written at once
    /// as before); parse_mirrorset() and zip_repo_result() wait for them, log what the sequential
    /// run logs in its order, and throw the first failure in row order.
    void write_details_on(unsigned jobs);
    /// (export rows, api_comp) of one row's raw result against its source package's records.
    std::pair<tool::Json, int> connect_abi_and_api_data(tool::Json& raw_data, tool::Json& api_diffs) const;
    /// The same against the records `api_diffs` holds for `source`.
    std::pair<tool::Json, int> connect_abi_and_api_data(tool::Json& raw_data, ApiRecords& api_diffs,
                                                        const std::string& source) const;
    /// Merges the row mapping into the raw result and writes it as detail/NAME/NAME.json and
    /// .html. A name that cannot be a file name gets no files (one error line).
    void generate_rpm_report(const tool::Json& ret_data, tool::Json& raw_data) const;

    /// Writes repo.json/repo.html and all-api-result.json/.csv.
    void parse_mirrorset(bool software_ret, const std::optional<std::string>& software_path) const;
    /// The 12-key repository row of one row mapping; "NA" for a verdict it lacks. The row of a
    /// failed pair has its "error" as a 13th key.
    static tool::Json format_comp_data(const tool::Json& comp_info);
    static bool caluc_repo_upgrade_res(long long system_ret, bool software_ret);
    /// Packs repo_output_dir into "<its base name>.zip" inside it.
    void zip_repo_result() const;

    std::string repo_output_dir;
    std::string rpm_output_dir;
    tool::Json summary_data = tool::Json::object();
    /// The rows' own mappings, in call order.
    std::vector<std::shared_ptr<tool::Json>> components_data;
    /// A list of export rows, in call order.
    tool::Json export_api_datas = tool::Json::array();
    /// The first failure of a run whose pairs did not all compare; "repo.json" then ends with it
    /// under "error".
    std::optional<tool::Json> run_error;

private:
    struct DetailWriting;
    /// The name of the detail report of `raw_data`, read before `ret_data` is merged into it.
    static std::string detail_name(const tool::Json& ret_data, tool::Json& raw_data);
    void write_detail(const std::string& name, tool::Json& raw_data) const;
    /// (export rows, api_comp) of a row's raw result against the records of a source package;
    /// nothing when the source has none.
    using SourceLink =
        std::function<std::optional<std::pair<tool::Json, int>>(const std::string& source, tool::Json& raw_data)>;
    void parse_result(BaseData& component_obj, bool apidiffs_mapping, const SourceLink& link);
    /// Everything parse_result() does but writing the detail report, whose name it returns.
    std::string parse_row(BaseData& component_obj, bool apidiffs_mapping, const SourceLink& link);
    static void log_unusable_name(const std::string& name);
    /// Ends the detail reports written in parallel (see parse_result).
    void finish_details() const;

    std::unique_ptr<DetailWriting> details_;
};

}  // namespace result
