/*
 * Shapes what the routes answer and turns away requests that fail the shared checks. A handler
 * wrapped by guarded either fills the response itself or throws; the wrapper turns the exception
 * into an answer and then closes the thread's store session. Refusals travel as UserException
 * through handle_user_exception and send_json, so they share one JSON form. read_command_line only
 * reports whether the key check is wanted; check_key acts on it once set_check_auth_key has stored
 * it.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "local_web/view.hpp"
#include "tool/base/argparse.hpp"
#include "tool/base/pyitem.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/authkey.hpp"
#include "tool/logger.hpp"
#include "tool/start/startup.hpp"
#include "webconsole/service_internal.hpp"

namespace webconsole {

namespace {
// Atomic because the server's worker threads read it in check_key.
std::atomic<bool> key_check{false};

const Json kUnauthorized = "unauthorized";
}  // namespace

UserException::UserException(Json message_, Json status_code_, Json payload_)
    : message(std::move(message_)), payload(std::move(payload_)) {
    if (!status_code_.is_null()) status_code = std::move(status_code_);
    // what() hands out a pointer, so the text must live in the exception; a string message is
    // stored bare, without the quotes json_dumps would add.
    text_ = message.is_string() ? message.get<std::string>() : tool::json_dumps(message);
}

Json UserException::to_dict() const {
    // A payload that is not an object is dropped, and a "message" key of its own is overwritten
    // below.
    Json out = payload.is_object() ? payload : Json::object();
    out["message"] = message;
    return out;
}

Json handle_user_exception(const UserException& e) {
    return Json{{"code", e.status_code}, {"msg", e.message}, {"data", e.payload}};
}

Json success() { return Json{{"code", 200}, {"msg", "success"}}; }

Json success(Json data) {
    Json out = success();
    out["data"] = std::move(data);
    return out;
}

void send_json(Response& res, const Json& answer) {
    res.status = 200;
    res.set_content(tool::json_dumps(answer), "application/json");
}

void shutdown_session() { db::remove(); }

bool check_auth_key() { return key_check.load(); }
void set_check_auth_key(bool on) { key_check.store(on); }

CommandLine read_command_line(const std::vector<std::string>& args) {
    // The parser lays out the help and the usage; the arguments are read exactly, since it
    // would take "-s" or "-se" for "-sec".
    tool::argparse::ArgumentParser parser("webconsole", std::nullopt, "the local web service of the package checks");
    parser.add_argument({.flags = {"-sec"}, .help = "ask every request for the day key (?key=)", .store_true = true});
    CommandLine line;
    if (std::find_if(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; }) !=
        args.end()) {
        line.exit_status = 0;
        line.out = parser.format_help();
        return line;
    }
    // The whole list is compared, so "-sec" given twice does not pass here and ends as a usage
    // error naming the second one.
    if (args.empty() || args == std::vector<std::string>{"-sec"}) {
        line.key_check = !args.empty();
        return line;
    }
    // As the parser words what it does not know; the first "-sec" is the one it knows.
    std::vector<std::string> unknown = args;
    if (auto sec = std::find(unknown.begin(), unknown.end(), "-sec"); sec != unknown.end()) unknown.erase(sec);
    line.exit_status = 2;
    line.err = parser.format_usage() + "webconsole: error: unrecognized arguments: " + tool::py_join(unknown, " ") +
               "\n";
    return line;
}

bool key_check_wanted(int argc, char** argv) {
    return read_command_line(std::vector<std::string>(argv + 1, argv + argc)).key_check;
}

httplib::Server::HandlerResponse check_key(const Request& req, Response& res) {
    if (!check_auth_key()) return httplib::Server::HandlerResponse::Unhandled;
    // A missing key is refused before the day key is calculated; the calculation is asked for per
    // request, so no old result is kept here.
    bool ok = req.has_param("key") && tool::auth_key_equal(req.get_param_value("key"), tool::calc_auth_key());
    if (ok) return httplib::Server::HandlerResponse::Unhandled;
    send_json(res, handle_user_exception(UserException(kUnauthorized, 401)));
    return httplib::Server::HandlerResponse::Handled;
}

httplib::Server::Handler guarded(RouteHandler handler) {
    return [handler = std::move(handler)](const Request& req, Response& res) {
        try {
            handler(req, res);
        } catch (const UserException& e) {
            // UserException and BadRequest derive from std::exception, so their catches must stand
            // before the general one.
            send_json(res, handle_user_exception(e));
        } catch (const BadRequest&) {
            // A fresh Response drops headers and body the handler set before it threw.
            res = Response();
            res.status = 400;
        } catch (const std::exception& e) {
            res = Response();
            res.status = 500;
            tool::logger().error("Exception on " + req.path + " [" + req.method + "]: " + tool::describe_error(e));
        } catch (...) {
            res = Response();
            res.status = 500;
            tool::logger().error("Exception on " + req.path + " [" + req.method + "]");
        }
        // The answer is already settled, so a failing teardown must neither replace it nor leave
        // the handler.
        try {
            shutdown_session();
        } catch (...) {
        }
    };
}

std::optional<Json> request_json(const Request& req) {
    std::string type = tool::ascii_lower(req.get_header_value("Content-Type"));
    // "Application/JSON; charset=utf-8" becomes "application/json"; without a semicolon find gives
    // npos and substr keeps the whole value.
    type = tool::py_strip(type.substr(0, type.find(';')));
    bool is_json = type == "application/json" ||
                   (tool::starts_with(type, "application/") && tool::ends_with(type, "+json"));
    // Only a JSON body counts: a cross-site form post never reaches the task routes as data.
    if (!is_json || req.body.empty()) return std::nullopt;
    // Read as the bytes they are: UTF-16 and UTF-32 bodies are found from their first bytes.
    try {
        return tool::json_loads_bytes(req.body);
    } catch (const std::exception&) {
        throw BadRequest();
    }
}

bool has_body(const std::optional<Json>& body) { return body && tool::py_truth(*body); }

void require_loopback(const Request& req) {
    const std::string& a = req.remote_addr;
    bool loopback = tool::starts_with(a, "127.") || a == "::1" || tool::starts_with(a, "::ffff:127.");
    if (!loopback) throw UserException(kUnauthorized, 401);
}

}  // namespace webconsole
