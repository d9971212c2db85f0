#pragma once
// The kABI check of one kernel module against the reference lists of earlier releases:
// ksymcheck's history mode writes one result file per list, the first three (one per edition)
// become the module's report.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/base/pyjson.hpp"
#include "tool/process/reportname.hpp"
#include "tool/rpm/kabilock.hpp"

namespace kmoddiff {

/// An edition of the report and the position of its reference list in ksymcheck's series.
struct Edition {
    std::string_view key;
    int position;
};
inline constexpr Edition kEditions[] = {{"Q20SP3", 0}, {"Q20SP3(2403)", 1}, {"Q21", 2}};

/// Edition key -> the result file ksymcheck writes for it, in edition order.
std::vector<std::pair<std::string, std::string>> default_output_file();

/// Writes the kernel-module kABI report (document; "<name>.json" and "<name>.html" of the time
/// name, which then holds the name taken).
using ModuleReportWriter = std::function<void(tool::Json& document, tool::TimeName& name)>;
/// The report writer's kernel-module kABI page.
void write_module_report(tool::Json& document, tool::TimeName& name);

class ModuleCompareExecutor {
public:
    /// `module` goes to ksymcheck as given; its last component names the report files, which go
    /// to `output`.
    ModuleCompareExecutor(std::string module, std::string arch, std::string output);

    /// Runs ksymcheck, writes the report files into `output_dir` and logs where they are. A
    /// failed run leaves the document empty and still writes the report. A module path that names
    /// no regular file fails with OSError [Errno 2] before ksymcheck runs, and no report is
    /// written. Takes the host's kABI lock, held until post ends or the executor goes; a lock
    /// that cannot be had (another check kept it for the whole wait) fails the run as a failed
    /// ksymcheck does, logged with the lock's path.
    void compare();
    /// Removes the result files of the three editions (others stay), then releases the lock;
    /// without the lock the files are another check's and stay.
    void post();

    std::string module_path;
    std::string _arch;
    std::string output_dir;
    ModuleReportWriter report_writer = write_module_report;

private:
    std::optional<tool::fs::FileLock> lock_;
};

}  // namespace kmoddiff
