#pragma once
// The channel through which a check process started by the local web service reports its task's
// state and report rows back to that service. It acts only when the environment holds
// `in_local` (any value, also the empty text); elsewhere every operation returns at once.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tool/base/pyjson.hpp"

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

/// A check child of the web service holds its task's lock as this descriptor for its whole life;
/// the service takes the lock once the child has gone (after its own restart too).
constexpr int kTaskLockFd = 3;

/// In a check child (`in_local` set): keeps the task's lock from the programs it starts, so the
/// lock ends with this process.
void keep_task_lock_to_this_process();

class LocalHttpClt {
public:
    static constexpr int kFinalTries = 3;
    static constexpr double kRetryPause = 1.0;
    static constexpr double kInterruptSeconds = 2.0;

    /// Posts to 127.0.0.1 at the port of the setting LOCAL_WEB_PORT (default 5000).
    LocalHttpClt();

    /// POSTs `body` as compact JSON to host + api_path with the day key as "key", then prints the
    /// body on standard output and returns the answer parsed as JSON. The whole request is bounded
    /// (a connect time-out, 60 seconds in all); transport failures throw
    /// tool::http::TransferError, an answer that is not UTF-8 JSON UnicodeDecodeError/ValueError.
    tool::Json _post(const std::string& api_path, const tool::Json& body, double timeout = 60.0) const;
    /// _post tried up to `tries` times, kRetryPause apart, while the transport fails; the last
    /// transport error goes on to the caller.
    tool::Json post_retrying(const std::string& api_path, const tool::Json& body, int tries) const;

    /// Posts the task's state: "running", "success", or "fail" with a code and a text. Values go
    /// into the body as given. A missing `task_id` raises tool::KeyError before any request.
    /// A final state ("success", "fail") is tried kFinalTries times on transport errors.
    void update_task(const tool::Json& state = "", const tool::Json& fail_code = "",
                     const tool::Json& fail_reason = "") const;
    /// The "fail" of a run stopped by signal `sig` (code "5000"): one try of at most
    /// kInterruptSeconds, as the process is about to end; a failure is logged, never thrown.
    void update_task_interrupted(int sig) const;
    /// Posts one report row of an architecture, tried kFinalTries times on transport errors.
    void update_report(const tool::Json& arch, const tool::Json& json_report, const tool::Json& html_report,
                       const tool::Json& compatible_result_code, const tool::Json& compatible_result_message,
                       const tool::Json& tag) const;

    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;
};

/// The client of this process.
extern LocalHttpClt& local_http_clt;

}  // namespace local_web
