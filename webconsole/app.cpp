#include "webconsole/app.hpp"

#include <pthread.h>
#include <signal.h>

#include "tool/exception.hpp"
#include "tool/logger.hpp"
#include "tool/settings.hpp"
#include "webconsole/files.hpp"
#include "webconsole/taskcreate.hpp"
#include "webconsole/tasksearch.hpp"
#include "webconsole/taskupdate.hpp"

namespace webconsole {

namespace {

// The request line as it may be logged: no query (it can hold the key), no control characters.
std::string loggable_path(const std::string& path) {
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

const char* reason(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Error";
    }
}

constexpr size_t kMaxBody = 16 * 1024 * 1024;

}  // namespace

void register_app(httplib::Server& server) {
    server.set_payload_max_length(kMaxBody);
    // Request threads never take SIGCHLD: the serving (main) thread handles it.
    server.new_task_queue = [] {
        sigset_t set, old;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &set, &old);
        auto* pool = new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return pool;
    };
    // A fault that escapes everything still ends as a bare 500, never with its text.
    server.set_exception_handler([](const Request& req, Response& res, std::exception_ptr) {
        res = Response();
        res.status = 500;
        tool::logger().error("Exception on " + loggable_path(req.path) + " [" + req.method + "]");
    });
    server.set_error_handler([](const Request&, Response& res) {
        if (res.body.empty()) res.set_content(reason(res.status), "text/plain; charset=utf-8");
    });
    server.set_logger([](const Request& req, const Response& res) {
        tool::logger().info(req.remote_addr + " - \"" + req.method + " " + loggable_path(req.path) + "\" " +
                            std::to_string(res.status));
    });

    server.Get("/", guarded(index));
    server.Get("/assets/([^/]+)", guarded(assets));
    server.Post("/api/v1/task/create", guarded(create_task_web));
    server.Get("/api/v1/local/task/search", guarded(search_task));
    server.Get("/api/v1/local/task/([^/]+)", guarded(get_task));
    server.Get("/api/v1/task/([^/]+)", guarded(get_task_web));
    server.Post("/api/v1/local/task/update/([^/]+)", guarded(update_task));
    server.Post("/api/v1/local/task/delete", guarded(delete_task));
    server.Post("/api/v1/local/report/update/([^/]+)", guarded(update_report));
    server.Get("/api/v1/files/([^/]+)", guarded(get_file_web));

    // A route asked with the other method is refused as such, not as an unknown path.
    auto refuse = [](const char* allow) {
        return [allow](const Request&, Response& res) {
            res.status = 405;
            res.set_header("Allow", allow);
        };
    };
    for (const char* path : {"/api/v1/task/create", "/api/v1/local/task/update/([^/]+)", "/api/v1/local/task/delete",
                             "/api/v1/local/report/update/([^/]+)"})
        server.Get(path, refuse("POST"));
    for (const char* path : {"/", "/assets/([^/]+)", "/api/v1/local/task/search", "/api/v1/local/task/([^/]+)",
                             "/api/v1/task/([^/]+)", "/api/v1/files/([^/]+)"})
        server.Post(path, refuse("GET, HEAD"));

    server.set_pre_routing_handler(check_key);
}

std::string listen_host() { return tool::settings::value("WEBCONSOLE_HOST", "127.0.0.1"); }

int listen_port() {
    std::string text = tool::settings::value("LOCAL_WEB_PORT", "5000");
    size_t used = 0;
    int port = -1;
    try {
        port = std::stoi(text, &used);
    } catch (const std::exception&) {
    }
    if (used != text.size() || port < 1 || port > 65535)
        throw tool::ValueError("LOCAL_WEB_PORT is not a port number: " + text);
    return port;
}

int run(int argc, char** argv) {
    httplib::Server app;
    db::init_schema();
    set_check_auth_key(false);
    install_wait_child();
    register_app(app);
    set_check_auth_key(key_check_wanted(argc, argv));

    std::string host = listen_host();
    int port = listen_port();
    if (!app.bind_to_port(host, port)) throw tool::OSError(EADDRINUSE, host + ":" + std::to_string(port));
    tool::logger().info("webconsole serving on " + host + ":" + std::to_string(port) +
                        (check_auth_key() ? " with the key check" : ""));
    return app.listen_after_bind() ? 0 : 1;
}

}  // namespace webconsole
