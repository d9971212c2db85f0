#pragma once
// The results of a single-package check (a Koji build or local RPMs against a target repository):
// the record of one package pair (component verdicts, counts, the package compatibility code) and
// the result of one architecture, which collects the records and writes the report.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result/resultcore.hpp"
#include "tool/process/reportname.hpp"

namespace result {

/// What a package's three verdicts make of it.
struct PackageOutcome {
    std::string code;  // three characters: files, dependencies, ABI ("XXX": no target package)
    std::string desc;
    Verdict verdict = 0;
};

class Pkgrecord : public BaseData {
public:
    /// `origin_rpm`/`target_rpm` are version-release texts, empty for a missing package.
    Pkgrecord(std::string name, tool::Json category_level, std::string origin_rpm, std::string target_rpm,
              std::shared_ptr<tool::Json> raw_data);

    /// Computes every verdict, count and the code into the raw results and the component result.
    /// Entries already present keep their values; only the Java verdict and the package verdict
    /// are replaced on a second run.
    void caluc_rpm_res() override;
    /// The package verdict; 0 before caluc_rpm_res.
    Verdict get_result() const { return _result; }

    /// The dependencies verdict from "pkgdiff" (Requires 2 or Provides 2 -> 2, Provides 1 -> 1).
    Verdict do_parse_rpm() const;
    /// (verdict, counts) of the Java comparison; also stores the verdict into that mapping.
    std::pair<Verdict, tool::Json> do_parse_java_abi(std::string_view abi_type);
    /// The worst of the shared-object and Java verdicts, "NA" only when both are.
    static Verdict caluc_rpm_abis_res(Verdict elf_comp, Verdict java_comp);
    PackageOutcome single_rpm_result(Verdict files_comp, Verdict dep_comp, Verdict abi_comp) const;
    /// The verdict class of a compatibility code; "NA" for a code in none of the classes.
    static Verdict is_compatibility(std::string_view compatibility_flag);
    /// The description of a compatibility code, "未知兼容码" for one without.
    static std::string describe(std::string_view compatibility_flag);

private:
    /// The ABI character: a change of a package of level 0 to 2 weighs more than of level 3.
    char abi_char(Verdict abi_comp) const;

    Verdict _result = 0;
};

/// Writes the single-package report (document; "<name>.json" and "<name>.html" of the time name,
/// which then holds the name taken).
using SrcReportWriter = std::function<void(tool::Json& document, tool::TimeName& name)>;
/// The report writer's source-package page.
void write_src_report(tool::Json& document, tool::TimeName& name);

/// The result of one architecture of a single-package check.
class SrcData {
public:
    /// `target_data` (the target's source RPM file name) names the report files.
    SrcData(std::string output, const std::string& input_data, const std::string& rpm_name,
            const std::optional<std::string>& origin_data, const std::optional<std::string>& target_data,
            const std::string& arch, std::optional<std::string> tag,
            const std::optional<std::string>& repo = std::nullopt);

    /// Fills the summary; keys already there keep their values.
    void pre_parse_data(const std::string& input_data, const std::string& rpm_name,
                        const std::optional<std::string>& origin_data, const std::optional<std::string>& target_data,
                        const std::string& arch, const std::optional<std::string>& repo,
                        const std::optional<std::string>& tag);
    /// A package record, not yet computed, in comparison order.
    void add_component(std::shared_ptr<Pkgrecord> component_obj);
    /// Sorts every non-empty "changed_detail" of the object ABI records by "func_name" (UTF-8
    /// bytes, stable) and marks the changes whose symbol has a header API record: "is_api" "true"
    /// and "change_api" that record.
    static void connect_abi_and_api_data(tool::Json& abi_diffs, const tool::Json& api_diffs);
    /// Computes every record, collects both documents, links ABI changes to `api_diffs` and
    /// keeps the worst package verdict. Called once.
    void parse_result(const tool::Json& api_diffs);
    /// Writes "<target_srpm>-<local time>.json" and ".html" into `output_dir` (a time taken by
    /// another report goes on to the next second) and returns {"arch", "json_file", "html_file",
    /// "ret_code", "ret_desc"} with the names taken. A target source name that
    /// cannot be a file name is refused (ValueError) before anything is written.
    tool::Json combine_report_data();

    std::string output_dir;
    tool::Json summary_data = tool::Json::object();
    std::vector<std::shared_ptr<Pkgrecord>> components_data;
    /// The records' own documents, in the order of components_data.
    std::vector<std::shared_ptr<tool::Json>> component_res_list;
    std::vector<std::shared_ptr<tool::Json>> component_info_list;
    /// The worst numeric package verdict, 0 without any.
    int result = 0;
    std::optional<std::string> tag_action;
    SrcReportWriter report_writer = write_src_report;
};

}  // namespace result
