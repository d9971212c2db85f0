#pragma once
// The channel through which a check process started by the local web service reports its task's
// state and report rows back to that service. It acts only when the environment holds
// `in_local` (any value, also the empty text); elsewhere every operation returns at once.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tool/pyjson.hpp"

namespace local_web {

/// The one instance of `T`, made at the first call.
template <class T>
T& singleton() {
    static T instance;
    return instance;
}

/// Wraps `method` so that it runs only when `in_local` is set, and passes nothing back.
template <class F>
auto local_check(F method) {
    return [method](auto&&... args) -> void {
        if (!std::getenv("in_local")) return;
        method(std::forward<decltype(args)>(args)...);
    };
}

class LocalHttpClt {
public:
    /// Posts to 127.0.0.1 at the port of the setting LOCAL_WEB_PORT (default 5000).
    LocalHttpClt();

    /// POSTs `body` as compact JSON to host + api_path with the day key as "key", then prints the
    /// body on standard output and returns the answer parsed as JSON. The whole request is bounded
    /// (a connect time-out, 60 seconds in all); transport failures throw
    /// tool::http::TransferError, an answer that is not UTF-8 JSON UnicodeDecodeError/ValueError.
    tool::Json _post(const std::string& api_path, const tool::Json& body) const;

    /// Posts the task's state: "running", "success", or "fail" with a code and a text. Values go
    /// into the body as given. A missing `task_id` raises tool::KeyError before any request.
    void update_task(const tool::Json& state = "", const tool::Json& fail_code = "",
                     const tool::Json& fail_reason = "") const;
    /// Posts one report row of an architecture.
    void update_report(const tool::Json& arch, const tool::Json& json_report, const tool::Json& html_report,
                       const tool::Json& compatible_result_code, const tool::Json& compatible_result_message,
                       const tool::Json& tag) const;

    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;
};

/// The client of this process.
extern LocalHttpClt& local_http_clt;

}  // namespace local_web
