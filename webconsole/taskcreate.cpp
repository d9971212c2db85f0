#include <cstdlib>

#include "tool/base/pytext.hpp"
#include "tool/base/timeuuid.hpp"
#include "tool/command.hpp"
#include "tool/config/programs.hpp"
#include "tool/logger.hpp"
#include "tool/net/http.hpp"
#include "webconsole/files_internal.hpp"
#include "webconsole/taskcreate_internal.hpp"
#include "webconsole/taskwatch_internal.hpp"

namespace webconsole {

namespace {

const Json kInputParamError = "input param error";

// Settings the check child reads itself; without them it would post to another port or with
// another key than the service expects, or keep its work, log and limits outside the system root
// the service writes below.
const char* const kSharedSettings[] = {"TARNIXER_LOCAL_WEB_PORT", "TARNIXER_AUTH_KEY_CONSTANT", "TARNIXER_SYSROOT"};

// The URL and the tag become arguments of the child: only a web URL, and never an option.
bool usable_url(const Json& v) { return v.is_string() && tool::http::is_http_url(v.get_ref<const std::string&>()); }

bool usable_tag(const Json& v) {
    return v.is_string() && !v.get_ref<const std::string&>().empty() && v.get_ref<const std::string&>()[0] != '-';
}

Json value_or_null(const Json& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? Json(nullptr) : *it;
}

}  // namespace

std::string tarnixer_program() { return tool::settings::project_program("tarnixer", "WEBCONSOLE_TARNIXER", true); }

std::vector<std::string> child_argv(const std::string& url, const std::optional<std::string>& tag) {
    std::vector<std::string> argv = {tarnixer_program(), "-o", report_dir(), "koji", "-p", url};
    if (tag) {
        argv.push_back("-tag");
        argv.push_back(*tag);
    }
    return argv;
}

std::map<std::string, std::string> child_env(const std::string& task_id) {
    std::map<std::string, std::string> env = {{"in_local", "true"}, {"task_id", task_id}};
    for (const char* name : kSharedSettings)
        if (const char* v = std::getenv(name)) env[name] = v;
    return env;
}

std::string new_task_id() { return tool::time_uuid(); }

void create_task_web(const Request& req, Response& res) {
    auto body = request_json(req);
    if (!has_body(body) || !body->is_object()) throw UserException(kInputParamError, 600);
    const Json url = value_or_null(*body, "taskinfo_url");
    const Json tag = value_or_null(*body, "tag");
    if (!usable_url(url) || (!tag.is_null() && !usable_tag(tag))) throw UserException(kInputParamError, 600);

    std::string id = new_task_id();
    db::Task task;
    task.id = id;
    task.name = "门禁任务";
    // The task list shows the URL; only the check child gets it whole.
    task.koji_task_url = tool::http::url_for_display(url.get<std::string>());
    task.compare_pkg = value_or_null(*body, "compare_pkg");
    task.arch = value_or_null(*body, "arch");
    task.state = "pending";
    task.clear_pkg = true;
    task.created_at = db::now_text();
    task.updated_at = db::now_text();
    task.tag = tag;
    // The row is committed before the child starts, so its first post always finds the task; its
    // lock exists before the row, so a restart never takes a task being made for an abandoned one.
    std::optional<TaskLock> lock;
    try {
        lock.emplace(id);
        session_maker([&](db::Session& s) { s.add(task); });
    } catch (const std::exception& e) {
        if (lock) lock->discard();
        throw UserException(e.what(), 801);
    }

    std::optional<std::string> tag_arg;
    if (!tag.is_null()) tag_arg = tag.get<std::string>();
    auto argv = child_argv(url.get<std::string>(), tag_arg);
    std::vector<std::string> shown = argv;
    for (auto& arg : shown) arg = tool::http::url_for_display(arg);
    tool::logger().info("running cmd: " + tool::py_repr(shown));
    try {
        start_watched(id,
                      [&] { return tool::Command::run_signle_cmd_with_env(argv, child_env(id), lock->fd()).pid(); });
    } catch (const std::exception& e) {
        // No check will ever report on this task.
        try {
            if (end_task(id, std::string("the check process could not be started: ") + e.what())) lock->discard();
        } catch (...) {
        }
        throw;
    }
    send_json(res, success(Json{{"id", id}}));
}

}  // namespace webconsole
