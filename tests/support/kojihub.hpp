#pragma once
// A Koji hub stand-in for tests: XML-RPC at "/kojihub" (and "//kojihub", for base addresses that
// end with a slash) on the test HTTP server. It answers the methods a test gives it data for;
// other methods and unknown tags get the faults a hub would send.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/httpserver.hpp"
#include "tool/pyjson.hpp"

namespace testsupport {

class KojiHub {
public:
    explicit KojiHub(HttpServer::Scheme scheme = HttpServer::Scheme::http);

    /// The base address ("http://127.0.0.1:PORT"), without a final slash.
    std::string base_url() const { return server_.url(""); }
    HttpServer& server() { return server_; }

    /// A tag the hub knows: getTag answers `info` (by default a structure naming it).
    void add_tag(const std::string& name);
    /// getTag's answer for `name`, whatever it is (nil, false, 0, "", {} ...).
    void set_tag_answer(const std::string& name, tool::Json answer);
    /// getLatestRPMS's answer for `tag`: [rpms, builds] unless `answer` is given whole.
    void set_latest(const std::string& tag, const tool::Json& rpms, const tool::Json& builds);
    void set_latest_answer(const std::string& tag, tool::Json answer);

    /// A build entry as the hub sends one, with members the callers do not read.
    static tool::Json build(const std::string& name, const std::string& version, const std::string& release,
                            const std::string& tag);

    /// Serves `method` with `handler` (params in, result out); a handler throws
    /// tool::xmlrpc::XmlRpcFault to answer with a fault. Later issues add their methods here.
    using Method = std::function<tool::Json(const tool::Json& params)>;
    void on(const std::string& method, Method handler);

    /// Every answer waits `seconds` before anything is sent.
    void stall(double seconds);

    /// The calls received so far: (method, params), in order.
    std::vector<std::pair<std::string, tool::Json>> calls() const;

private:
    HttpReply answer(const HttpRequest& request);

    HttpServer server_;
    mutable std::mutex mu_;
    std::map<std::string, Method> methods_;
    std::map<std::string, tool::Json> tags_;
    std::map<std::string, tool::Json> latest_;
    std::vector<std::pair<std::string, tool::Json>> calls_;
    double stall_ = 0;
};

}  // namespace testsupport
