#include "kmoddiff/kmoddiff.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "result/report/outcomewriter.hpp"
#include "tool/base/ospath.hpp"
#include "tool/config/programs.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"
#include "tool/process/reportname.hpp"
#include "tool/process/shellcmd.hpp"
#include "tool/rpm/kabiresult.hpp"
#include "tool/start/startup.hpp"

namespace kmoddiff {

std::vector<std::pair<std::string, std::string>> default_output_file() {
    std::vector<std::pair<std::string, std::string>> files;
    for (const Edition& edition : kEditions)
        files.emplace_back(std::string(edition.key), tool::kabi_module_result_file(edition.position));
    return files;
}

void write_module_report(tool::Json& document, tool::TimeName& name) {
    result::report::ReportGenerator writer(document, name);
    writer.generate_module_kabi_file();
}

ModuleCompareExecutor::ModuleCompareExecutor(std::string module, std::string arch, std::string output)
    : module_path(std::move(module)), _arch(std::move(arch)), output_dir(std::move(output)) {}

void ModuleCompareExecutor::compare() {
    // ksymcheck's complaint about a module that is not there never reaches the user, and its
    // failure would become a report of no result: a path that names no file ends here. A
    // relative path is read from the working directory, as ksymcheck hands it on.
    struct stat st;
    if (::stat(module_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw tool::OSError(ENOENT, module_path);
    tool::Json module_compat_data = tool::Json::object();
    // The result files are the host's: nobody else runs ksymcheck until post has removed them.
    if (!lock_) {
        try {
            lock_.emplace(tool::kabi_lock());
        } catch (const std::exception& e) {
            tool::logger().error("kABI check not run: " + tool::describe_error(e));
        }
    }
    if (lock_) {
        tool::ShellResult run = tool::shell_cmd({tool::settings::ksymcheck_program(), "-m", module_path, "-a", _arch,
                                                 "-t", "3"});
        if (run.status == 0) {
            for (const auto& [edition, file] : default_output_file()) {
                tool::Json module_data = tool::Json::object();
                if (tool::ospath::exists(file)) module_data = tool::parse_compat_kabi_data(file);
                module_compat_data[edition] = std::move(module_data);
            }
        } else {
            tool::logger().error("The ksymcheck tool encountered an exception while executing function 3 : " + run.err);
        }
    }

    tool::TimeName name(output_dir, tool::ospath::basename(module_path) + "-");
    report_writer(module_compat_data, name);
    tool::logger().info("scan module: " + module_path + ", report file dir: " + name.path(".html"));
}

void ModuleCompareExecutor::post() {
    if (!lock_) return;
    for (const auto& [edition, file] : default_output_file()) {
        if (!tool::ospath::lexists(file)) continue;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) tool::throw_errno(file);
    }
    lock_.reset();
}

}  // namespace kmoddiff
