/*
 * Carries a check process's task state and report rows to the local web service as JSON posts.
 * Each update passes through local_check, takes the task id from the environment, builds a body
 * and hands it to post_retrying, which repeats _post on transport failures; the interrupt path
 * calls _post directly because it has time for one try. An answer with any other code than 200 is
 * logged and not thrown, so a caller can't tell a refused update from an accepted one.
 */
#include "local_web/webclient.hpp"

#include <fcntl.h>

#include <exception>
#include <optional>

#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/config/authkey.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"
#include "tool/net/http.hpp"

namespace local_web {

using tool::Json;

namespace {

std::string task_id() {
    const char* id = std::getenv("task_id");
    if (!id) throw tool::KeyError("task_id");
    return id;
}

// Only the number 200 counts; the text "200" does not.
bool succeeded(const Json& answer) {
    if (!answer.is_object()) throw tool::TypeError("the answer is no JSON object: " + tool::json_dumps(answer));
    auto it = answer.find("code");
    if (it == answer.end()) throw tool::KeyError("code");
    return it->is_number() && *it == 200;
}

}  // namespace

// A port that is no number from 1 to 65535 is not used: the URL must stay the loopback service's.
static std::string local_web_port() {
    std::string port = tool::settings::value("LOCAL_WEB_PORT", "5000");
    // The length limit and digit test come first because std::stol throws on text without a number
    // or out of range; "70000" passes them, exceeds 65535 and gives "5000".
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stol(port) < 1 || std::stol(port) > 65535) return "5000";
    return port;
}

LocalHttpClt::LocalHttpClt()
    : headers{{"Content-type", "application/json"}}, host("http://127.0.0.1:" + local_web_port()) {}

void keep_task_lock_to_this_process() {
    if (!std::getenv("in_local")) return;
    int flags = ::fcntl(kTaskLockFd, F_GETFD);
    // Close-on-exec drops the descriptor when a started program is executed, while this process
    // keeps it open. The other flags are preserved, and a descriptor that isn't open (F_GETFD
    // gives -1) is left alone.
    if (flags >= 0) ::fcntl(kTaskLockFd, F_SETFD, flags | FD_CLOEXEC);
}

Json LocalHttpClt::_post(const std::string& api_path, const Json& body, double timeout) const {
    std::string url = host + api_path + "?key=" + tool::calc_auth_key();
    std::string text = tool::json_dumps(body);
    tool::http::Options options;
    options.headers = headers;
    // The URL carries the key, so a redirect must not take the request to another host.
    options.follow_redirects = false;
    options.timeout = timeout;
    std::string answer;
    tool::http::post(url, text, options, answer);
    // Reached only when the transfer succeeded: a try that throws prints nothing, so a retried
    // body appears once.
    tool::print_line(text);
    // The answer is decoded as UTF-8 first, so a byte order mark is text the JSON reader refuses.
    return tool::json_loads_text(tool::decode_utf8_strict(answer));
}

Json LocalHttpClt::post_retrying(const std::string& api_path, const Json& body, int tries) const {
    Json answer;
    std::exception_ptr last;
    bool done = false;
    // The service may be restarting: its answer to this post decides the task's end.
    const tool::http::RetryPolicy policy{tries, kRetryPause};
    // Returning a text reports a failed try, and nullopt ends the run. Only TransferError is
    // turned into a text; an answer that can't be decoded or parsed leaves at once, since the
    // service has then already replied.
    policy.run(
        [&]() -> std::optional<std::string> {
            try {
                answer = _post(api_path, body);
                done = true;
                return std::nullopt;
            } catch (const tool::http::TransferError& e) {
                last = std::current_exception();
                return std::string(e.what());
            }
        },
        [&api_path](const std::string& why) {
            tool::logger().warning("post to " + api_path + " failed (" + why + "), trying again");
        });
    // `done` is needed because a null `answer` may also be a genuine JSON null from the service.
    if (!done) std::rethrow_exception(last);
    return answer;
}

void LocalHttpClt::update_task(const Json& state, const Json& fail_code, const Json& fail_reason) const {
    // The task id is read inside the wrapped call, so a process without `in_local` returns before
    // a missing `task_id` could raise.
    local_check([this](const Json& s, const Json& code, const Json& reason) {
        std::string id = task_id();
        Json body = {{"state", s}, {"fail_code", code}, {"fail_reason", reason}};
        bool final_state = s == "success" || s == "fail";
        // "running" gets one try and its transport error reaches the caller; "success" gets up to
        // three, which at 60 seconds each can hold the caller for about three minutes.
        Json answer = post_retrying("/api/v1/local/task/update/" + id, body, final_state ? kFinalTries : 1);
        if (!succeeded(answer)) {
            tool::logger().error("update task: " + tool::json_dumps(answer));
            return;
        }
        tool::logger().info("update task: success, task_id " + id);
    })(state, fail_code, fail_reason);
}

void LocalHttpClt::update_report(const Json& arch, const Json& json_report, const Json& html_report,
                                 const Json& compatible_result_code, const Json& compatible_result_message,
                                 const Json& tag) const {
    local_check([this](const Json& a, const Json& json_file, const Json& html_file, const Json& code,
                       const Json& message, const Json& t) {
        std::string id = task_id();
        Json body = {{"arch", a},
                     {"json_file_name", json_file},
                     {"html_file_name", html_file},
                     {"compatible_result_code", code},
                     {"compatible_result_message", message},
                     {"tag", t}};
        // A try can time out after the service has taken the row, so the same body may arrive more
        // than once.
        Json answer = post_retrying("/api/v1/local/report/update/" + id, body, kFinalTries);
        if (!succeeded(answer)) {
            tool::logger().error("update report: " + tool::json_dumps(answer));
            return;
        }
        tool::logger().info("update report: success, task_id " + id);
    })(arch, json_report, html_report, compatible_result_code, compatible_result_message, tag);
}

void LocalHttpClt::update_task_interrupted(int sig) const {
    local_check([this](int signal_number) {
        // The id lookup and the answer check lie inside the try too, so a missing `task_id` or
        // "code" is logged like a failed post.
        try {
            std::string id = task_id();
            Json body = {{"state", "fail"},
                         {"fail_code", "5000"},
                         {"fail_reason", "the check was interrupted by signal " + std::to_string(signal_number)}};
            Json answer = _post("/api/v1/local/task/update/" + id, body, kInterruptSeconds);
            if (succeeded(answer))
                tool::logger().info("update task: success, task_id " + id);
            else
                tool::logger().error("update task: " + tool::json_dumps(answer));
        } catch (const std::exception& e) {
            tool::logger().error(std::string("update task: fail not posted: ") + e.what());
        }
    })(sig);
}

// Bound during static initialization, so the port setting is read before main and a later change
// doesn't move `host`.
LocalHttpClt& local_http_clt = singleton<LocalHttpClt>();

}  // namespace local_web
