// The driver of the `repo` sub-command: two repositories, one comparison, the task states.
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "cmdhub.hpp"
#include "collector/pkgcore.hpp"
#include "local_web/webclient.hpp"
#include "mirrorcompare/mirrorduel.hpp"
#include "tool/base/ospath.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/logger.hpp"
#include "tool/net/http.hpp"
#include "tool/process/interrupt.hpp"

namespace cmdhub {

namespace {

/// Reports a handled failure; it is kept to end the process with when no web task reads the state.
tool::BaseCustomException report_fail(const tool::ErrorCode& code, const std::string& fail_reason) {
    tool::interrupt::stop_point();
    // The state goes out before its log line.
    local_web::local_http_clt.update_task("fail", code_json(code), fail_reason);
    tool::logger().error("repo check failed: " + fail_reason);
    return tool::BaseCustomException(code, fail_reason);
}

}  // namespace

tool::Json code_json(const tool::ErrorCode& code) { return mirrorcompare::error_code_json(code); }

/// The `repo` sub-command.
void run_repo(const tool::argparse::Namespace& args) {
    tool::interrupt::install();
    const std::string arch = args.text("arch").value_or("x86_64");
    const std::string work_path = *args.text("work_dir");
    const std::string work_path_origin = tool::ospath::join(work_path, "origin");
    const std::string work_path_target = tool::ospath::join(work_path, "target");
    const std::string origin_repo = *args.text("origin_repo");
    const std::string origin_debug_repo = args.text("origin_debug_repo").value_or("");
    const std::string target_repo = *args.text("target_repo");
    const std::string target_debug_repo = args.text("target_debug_repo").value_or("");
    const int repo_level = args.get("level").get<int>();
    int check_abi_level = args.get("check_abi_level").get<int>();
    if (check_abi_level == 99) check_abi_level = repo_level <= 2 ? repo_level : 2;
    if (check_abi_level > repo_level) {
        tool::logger().error("abi-l value error");
        throw tool::BaseCustomException("1020", "abi-l argument value error");
    }

    auto origin = std::make_shared<mirrorcompare::Repo>(work_path_origin, origin_repo, check_abi_level, "origin_repo",
                                                        origin_debug_repo);
    auto target = std::make_shared<mirrorcompare::Repo>(work_path_target, target_repo, check_abi_level, "target_repo",
                                                        target_debug_repo);

    std::string output_dir = *args.text("output_dir");
    const char* in_local = std::getenv("in_local");
    const bool web_task = in_local && *in_local;
    // A task folder this run makes holds its report: an interrupt before the report is done
    // removes it.
    std::optional<tool::interrupt::RemoveOnInterrupt> unfinished;
    if (web_task) {
        const char* task_id = std::getenv("task_id");
        if (!task_id) throw tool::KeyError("task_id");
        output_dir = tool::ospath::join(output_dir, task_id);
        if (!tool::ospath::exists(output_dir)) {
            tool::fs::makedirs(output_dir, 0777, true);
            unfinished.emplace(output_dir);
        }
    }

    std::exception_ptr pending;
    std::optional<tool::BaseCustomException> failed;
    try {
        bool done = false;
        try {
            mirrorcompare::RepoCompare comparison(output_dir, origin, target, arch, repo_level, check_abi_level, &args);
            local_web::local_http_clt.update_task("running");
            struct Finished {
                std::optional<tool::interrupt::RemoveOnInterrupt>& guard;
                ~Finished() { guard.reset(); }
            } finished{unfinished};
            comparison.run_compare();
            done = true;
        } catch (const tool::BaseCustomException& error) {
            failed = report_fail(error.code, error.message);
        } catch (const std::exception& error) {
            if (!mirrorcompare::low_level_error(error)) throw;
            failed = report_fail("5000", error.what());
        }
        tool::interrupt::stop_point();
        if (done) local_web::local_http_clt.update_task("success");
    } catch (...) {
        pending = std::current_exception();
    }
    // Released on every path that got this far; an error here replaces the one on its way out.
    origin->repo_post();
    target->repo_post();
    if (pending) std::rethrow_exception(pending);
    // A web task's state says it failed; from a shell or a script only the exit status does.
    if (failed && !web_task) throw *failed;
}

}  // namespace cmdhub
