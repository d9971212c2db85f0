#pragma once
// A small HTTP and HTTPS server on 127.0.0.1 for tests. Every connection serves one request and
// is closed. HTTPS uses a self-signed certificate for 127.0.0.1 made when the server starts.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // as announced by Content-Length
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// Content-Length to announce instead of the body's size: with a larger value the
    /// connection closes after the body, so the transfer breaks off.
    std::optional<size_t> announced_length;
    /// Seconds to wait after the headers before the body is sent (a stalled server).
    double stall = 0;
    /// Send no Content-Length: the end of the connection ends the body.
    bool no_length = false;
    /// Seconds to wait before anything of the answer is sent (a server that never answers).
    double stall_before = 0;
    /// A body made while it is sent, in place of `body`: called for each piece until it returns
    /// false or the client goes; sent chunked (with `no_length`, until the connection closes).
    std::function<bool(std::string& piece)> stream;
    /// Seconds between two pieces of `stream` (a trickling server).
    double piece_pause = 0;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpServer {
public:
    enum class Scheme { http, https };
    explicit HttpServer(Scheme scheme = Scheme::http);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Answers requests for `path` (without the query); unknown paths get 404 "not found".
    void on(const std::string& path, HttpHandler handler);
    void on(const std::string& path, HttpReply reply);
    /// Serves the files below `dir` for request paths that begin with `prefix` (which ends with
    /// "/"): the rest of the path, without its query, names the file. Paths with "." or ".."
    /// segments and missing files get 404. Routes of on() come first; the longest prefix wins.
    void on_folder(const std::string& prefix, const std::string& dir);

    int port() const;
    /// "http://127.0.0.1:PORT" + path (or https).
    std::string url(const std::string& path = "/") const;
    /// The PEM file of the server's certificate (https only): usable as a CA file.
    const std::string& certificate_file() const;
    /// Requests received so far, in order.
    std::vector<HttpRequest> requests() const;

    /// A port on 127.0.0.1 where nothing listens (connections are refused).
    static int unused_port();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
