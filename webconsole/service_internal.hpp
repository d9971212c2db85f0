#pragma once
// What every route of the web service shares: the error type and the JSON answer it becomes,
// the store-session block, the day-key check and the per-request teardown.
#include <httplib.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "local_web/db.hpp"
#include "tool/base/pyjson.hpp"

namespace webconsole {

using httplib::Request;
using httplib::Response;
using tool::Json;
namespace db = local_web::db;

/// A failure a handler reports to the caller: its answer is {"code", "msg", "data"}, HTTP 200.
class UserException : public std::exception {
public:
    static constexpr int kDefaultStatusCode = 400;
    /// A null `status_code_` keeps the class default 400.
    explicit UserException(Json message_, Json status_code_ = nullptr, Json payload_ = nullptr);
    /// A copy of the payload (empty when there is none) with "message" set.
    Json to_dict() const;
    const char* what() const noexcept override { return text_.c_str(); }

    Json message;
    Json status_code = kDefaultStatusCode;
    Json payload;

private:
    std::string text_;
};

/// A request the framework itself refuses (a JSON body that does not parse): HTTP 400.
class BadRequest : public std::exception {
public:
    const char* what() const noexcept override { return "Bad Request"; }
};

/// The answer of a UserException: {"code": status_code, "msg": message, "data": payload}.
Json handle_user_exception(const UserException& e);
/// {"code": 200, "msg": "success"}, with "data" when one is given.
Json success();
Json success(Json data);
/// Sends `answer` as the JSON body of an HTTP 200 answer.
void send_json(Response& res, const Json& answer);

/// Runs `block` on the store session: commit when it ends normally; rollback and the same error
/// again when it or the commit fails; the session is closed in every case.
template <class F>
auto session_maker(F&& block, db::Session& session = db::db_session()) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F, db::Session&>>) {
            block(session);
            session.commit();
            session.close();
        } else {
            auto result = block(session);
            session.commit();
            session.close();
            return result;
        }
    } catch (...) {
        session.rollback();
        session.close();
        throw;
    }
}

/// Teardown of every request: the thread's store session is closed and forgotten.
void shutdown_session();

/// Whether every request must carry the day key (fixed before the server starts).
bool check_auth_key();
void set_check_auth_key(bool on);
/// Switched on only by exactly one argument, "-sec".
bool key_check_wanted(int argc, char** argv);

/// What the command line asks for: serving, with the day-key check or without; or, before
/// anything is made, an exit with `exit_status` once `out` and `err` are written.
struct CommandLine {
    bool key_check = false;
    std::optional<int> exit_status;
    std::string out;  // the help for -h/--help (status 0), for standard output
    std::string err;  // the usage and the error (status 2), for standard error
};
/// The command line after the program's name: none, or exactly "-sec", serves; "-h" or
/// "--help" anywhere gives the help; anything else (an abbreviation of "-sec" too, whose typo
/// would serve without the key check) is a usage error.
CommandLine read_command_line(const std::vector<std::string>& args);

/// Pre-routing hook of every request, static and unknown paths too: without the current day
/// key (when the check is on) the request gets the 401 answer and goes no further.
httplib::Server::HandlerResponse check_key(const Request& req, Response& res);

using RouteHandler = std::function<void(const Request&, Response&)>;
/// The framework handler of a route: UserException becomes its answer, BadRequest HTTP 400,
/// any other error HTTP 500 without details (logged); the session is removed afterwards.
httplib::Server::Handler guarded(RouteHandler handler);

/// The request's JSON value; nothing unless the content type is JSON and a body was sent.
/// A JSON body that does not parse raises BadRequest.
std::optional<Json> request_json(const Request& req);
/// Python's truth of the body: no body, null, false, 0, "", [] and {} count as none.
bool has_body(const std::optional<Json>& body);
/// Refuses (401 "unauthorized") a request that does not come from this host.
void require_loopback(const Request& req);

}  // namespace webconsole
