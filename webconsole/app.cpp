#include <sys/socket.h>

#include <cerrno>
#include <iostream>

#include "tool/base/fileio.hpp"
#include "tool/config/authkey.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"
#include "webconsole/app_internal.hpp"
#include "webconsole/connections_internal.hpp"
#include "webconsole/files_internal.hpp"
#include "webconsole/taskcreate_internal.hpp"
#include "webconsole/tasksearch_internal.hpp"
#include "webconsole/taskupdate_internal.hpp"
#include "webconsole/taskwatch_internal.hpp"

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
// Connections waiting for their accept; bursts beyond it wait for the client's retry.
constexpr int kListenBacklog = 128;

}  // namespace

void register_app(httplib::Server& server) {
    // The library's own options add SO_REUSEPORT, with which a second service binds the same
    // port and the kernel shares the connections between the two.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(kMaxBody);
    configure_connections(server);
    // A fault that escapes everything still ends as a bare 500, never with its text.
    server.set_exception_handler([](const Request& req, Response& res, const std::exception_ptr&) {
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

std::string interface_url(const std::string& host, int port, const std::string& key) {
    std::string shown = host;
    if (shown.empty() || shown == "0.0.0.0") shown = "127.0.0.1";
    if (shown == "::") shown = "::1";
    if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
    return "http://" + shown + ":" + std::to_string(port) + "/?key=" + key;
}

int run(int argc, char** argv) {
    // Read first: a command line that is refused, or asks for help, makes nothing, not even the store.
    const CommandLine line = read_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (line.exit_status) {
        if (!tool::write_all(1, line.out) || !tool::write_all(2, line.err)) return 1;
        return *line.exit_status;
    }
    WebServer app;
    db::init_schema();
    set_check_auth_key(false);
    install_wait_child();
    register_app(app);
    set_check_auth_key(line.key_check);

    std::string host = listen_host();
    int port = listen_port();
    std::chrono::seconds deadline = connection_deadline();
    errno = 0;
    if (!app.bind_to_port(host, port)) {
        // The library keeps the failed bind's errno; only an address it could not resolve has none.
        int err = errno ? errno : EADDRNOTAVAIL;
        throw tool::OSError(err, host + ":" + std::to_string(port));
    }
    app.widen_listen_backlog(kListenBacklog);
    // Only once the port is this service's: a second one started by mistake touches no task.
    recover_tasks();
    ConnectionDeadline cut_slow_connections(app.open_connections(), deadline);
    tool::logger().info("webconsole serving on " + host + ":" + std::to_string(port) +
                        (check_auth_key() ? " with the key check" : ""));
    // Only standard output gets the key, as notebook servers print their token address; the log
    // never does. The key is the day's: after local midnight a new one is needed.
    if (check_auth_key() && tool::auth_key_constant_is_default())
        tool::logger().warning(
            "the day key is made with the built-in AUTH_KEY_CONSTANT, so any local user can compute it: set "
            "TARNIXER_AUTH_KEY_CONSTANT to a private value in the environment of the service and of its checks");
    if (check_auth_key()) {
        std::cout << "Open the web interface at " << interface_url(host, port, tool::calc_auth_key()) << std::endl;
    }
    return app.listen_after_bind() ? 0 : 1;
}

}  // namespace webconsole
