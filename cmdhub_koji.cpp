// The drivers of "koji" and "rpm": one package check each. The koji driver runs inside the
// process's resource limit and reports its task's states and one report row per architecture.
#include <unistd.h>

#include <exception>
#include <optional>
#include <string>

#include "cmdhub.hpp"
#include "cmdhub_quotaguard.hpp"
#include "hubdiff/buildvet.hpp"
#include "local_web/webclient.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/config/conf.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"
#include "tool/net/http.hpp"
#include "tool/process/interrupt.hpp"

namespace cmdhub {

namespace {

std::string text_or_none(const std::optional<std::string>& value) { return value.value_or("None"); }

std::string text_form(const tool::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "None";
    return tool::py_repr_json(value);
}

// The part after the last "/"; a path without one is its own base name, null the empty text.
std::string file_name(const tool::Json& path) {
    if (path.is_null()) return "";
    std::string text = text_form(path);
    return text.substr(text.rfind('/') + 1);
}

// A task URL as the log shows it: without a user name or password.
std::optional<std::string> shown_path(const std::optional<std::string>& path) {
    return path ? std::optional<std::string>(tool::http::url_for_display(*path)) : path;
}

void log_entry(const tool::Json& web_result) {
    tool::logger().info("scan arch: " + text_form(web_result.at("arch")) +
                        ", json file path: " + text_form(web_result.at("json_file")) +
                        ", html file path: " + text_form(web_result.at("html_file")));
}

void check_koji(const tool::argparse::Namespace& args) {
    const std::string work_dir = *args.text("work_dir");
    const std::string output_dir = *args.text("output_dir");
    const std::optional<std::string> path = args.text("path");
    const std::optional<std::string> version = args.text("version");
    const std::optional<std::string> tag = args.text("tag");
    tool::logger().info("run koji: " + work_dir + " " + text_or_none(shown_path(path)) + " " + text_or_none(version) +
                        ", " + text_or_none(tag) + ", " + output_dir);
    // The check needs its input: an unset path is the same error a text operation on None gives.
    if (!path) throw tool::TypeError("no task URL given (-p, --path)");
    hubdiff::Tarnixer checker(work_dir, output_dir, *path, version, tag, args.text("arch"), args.text("tag_action"));
    local_web::local_http_clt.update_task("running");
    tool::Json res = checker.compare();
    local_web::local_http_clt.update_task("success");
    for (const tool::Json& web_result : res) {
        log_entry(web_result);
        const std::string json_file_name = file_name(web_result.at("json_file"));
        const std::string html_file_name = file_name(web_result.at("html_file"));
        const tool::Json row_tag = checker.is_remote ? tool::Json(checker.koji_cli->get_tag()) : tool::Json("None");
        local_web::local_http_clt.update_report(web_result.at("arch"), json_file_name, html_file_name,
                                                web_result.at("ret_code"), web_result.at("ret_desc"), row_tag);
    }
}

// The task leaves "running" for "fail" before the error ends the process; when even that post
// fails, it is logged and the check's own error is the one that counts.
void post_fail(const std::exception& error) {
    tool::interrupt::stop_point();
    tool::Json code = "5000";
    std::string reason = error.what();
    if (auto* custom = dynamic_cast<const tool::BaseCustomException*>(&error)) {
        code = code_json(custom->code);
        reason = custom->message;
    }
    try {
        local_web::local_http_clt.update_task("fail", code, reason);
    } catch (const std::exception& post_error) {
        tool::logger().error(std::string("update task: fail not posted: ") + post_error.what());
    }
}

}  // namespace

/// The `koji` sub-command.
void run_koji(const tool::argparse::Namespace& args) {
    tool::interrupt::install();
    // A stopped check still ends its task; post_fail below parks at the interrupt's stop point.
    tool::interrupt::set_cleanup_hook([](int sig) { local_web::local_http_clt.update_task_interrupted(sig); });
    try {
        tool::ConfValue memory = tool::get_from_conf_with_default_value("tarnixer", kMemoryKey,
                                                                        std::string(kMemoryDefault));
        tool::ConfValue period = tool::get_from_conf_with_default_value("tarnixer", kCfsPeriodKey,
                                                                        std::string(kCfsPeriodDefault));
        tool::ConfValue quota = tool::get_from_conf_with_default_value("tarnixer", kCfsQuotaKey,
                                                                       std::string(kCfsQuotaDefault));
        with_limit_resource(::getpid(), memory, quota, period, [&] { check_koji(args); });
    } catch (const std::exception& error) {
        post_fail(error);
        throw;
    }
}

/// The `rpm` sub-command: the same check on a local directory; it only logs.
void run_rpm(const tool::argparse::Namespace& args) {
    tool::interrupt::install();
    const std::string work_dir = *args.text("work_dir");
    const std::string output_dir = *args.text("output_dir");
    const std::optional<std::string> path = args.text("path");
    tool::logger().info("run rpm: " + work_dir + ", " + output_dir + ", " + text_or_none(shown_path(path)) + ", ");
    if (!path) throw tool::TypeError("no folder to check given (-p, --path)");
    hubdiff::Tarnixer checker(work_dir, output_dir, *path);
    tool::Json res = checker.compare();
    for (const tool::Json& web_result : res) log_entry(web_result);
}

}  // namespace cmdhub
