// libvidadizuruvu.so.0: each call runs the comparison in a worker process of its own, forked by
// a serving worker (see worker.cpp and serve.hpp), so calls are independent and may come from
// many threads at once. Each serving worker answers one call at a time; there are as many as
// calls ever ran at once, and they end with this process.
#include "vidadizuruvu/sodiff.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/config/settings.hpp"
#include "tool/fs/fd.hpp"
#include "tool/process/interrupt.hpp"
#include "vidadizuruvu/record_internal.hpp"
#include "vidadizuruvu/serve_internal.hpp"

extern char** environ;

namespace {

constexpr const char* kWorker = "vidadizuruvu-worker";
constexpr unsigned kDefaultTimeoutSeconds = 120;

/// The worker beside this library, wherever the library was loaded from.
std::string worker_path() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&sodiff), &info) && info.dli_fname)
        return tool::ospath::join(tool::ospath::dirname(info.dli_fname), kWorker);
    return kWorker;
}

/// This process's environment without DEBUGINFOD_URLS: a comparison never downloads.
tool::EnvList worker_env() {
    tool::EnvList env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        if (name == "DEBUGINFOD_URLS") continue;
        env.emplace_back(name, entry.substr(eq + 1));
    }
    return env;
}

/// A serving worker and this process's end of its socket.
struct Server {
    tool::ChildProcess process;
    tool::fs::Fd fd;
    ~Server() {
        fd.reset();  // the end of its input: an idle server ends at once
        process.wait();
    }
};

std::mutex idle_mu;
// The servers no call uses.
auto* idle = new std::vector<std::unique_ptr<Server>>;

// At this process's end the idle servers are ended and waited for, so that none outlives it
// and their time counts as this process's children's. A server still answering a call (a
// thread that runs past the end) is left alone: it ends once it reads the end of its input.
struct EndServers {
    ~EndServers() {
        std::lock_guard lk(idle_mu);
        idle->clear();
    }
} end_servers;

std::unique_ptr<Server> start_server() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) tool::throw_errno();
    tool::fs::Fd ours(fds[0]), theirs(fds[1]);
    tool::SpawnOptions options;
    options.env = worker_env();
    // Every symbol bound once at the server's start, not lazily again in each forked child; the
    // children run with the caller's environment, without it.
    options.env->emplace_back("LD_BIND_NOW", "1");
    tool::ChildProcess process = tool::start_with_input({worker_path(), "--serve"}, theirs.get(), options);
    theirs.reset();
    return std::unique_ptr<Server>(new Server{process, std::move(ours)});
}

std::unique_ptr<Server> take_server() {
    {
        std::lock_guard lk(idle_mu);
        if (!idle->empty()) {
            std::unique_ptr<Server> s = std::move(idle->back());
            idle->pop_back();
            return s;
        }
    }
    return start_server();
}

void give_back(std::unique_ptr<Server> s) {
    std::lock_guard lk(idle_mu);
    idle->push_back(std::move(s));
}

/// The environment the comparison runs with: this process's at the time of the call.
std::vector<std::string> call_env() {
    std::vector<std::string> env;
    for (const auto& [name, value] : worker_env()) env.push_back(name + "=" + value);
    return env;
}

/// The bound on one comparison: the setting ABI_TIMEOUT_SECONDS. The largest objects of a
/// release (libasan with its DWARF) take about 5 s on one core; the default leaves room for a
/// machine several times slower and busy with as many comparisons as it has cores.
unsigned timeout_seconds() {
    return static_cast<unsigned>(tool::settings::whole("ABI_TIMEOUT_SECONDS", kDefaultTimeoutSeconds, 7 * 86400));
}

/// One comparison run by a server: what running the worker with `args` gives. A server that
/// ends before it answers (killed from outside) is replaced once; `why` says how the second ended.
std::optional<tool::ProcessResult> served_run(const std::vector<std::string>& args, unsigned timeout,
                                              std::string& why) {
    const vidadizuruvu::Request request{args, call_env(), timeout};
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<Server> server;
        try {
            server = take_server();
        } catch (const std::exception& e) {
            why = std::string("cannot start ") + kWorker + ": " + e.what();
            return std::nullopt;
        }
        std::optional<vidadizuruvu::Reply> reply;
        if (vidadizuruvu::send_request(server->fd.get(), request)) reply = vidadizuruvu::read_reply(server->fd.get());
        if (reply) {
            give_back(std::move(server));
            return tool::ProcessResult{reply->status, std::move(reply->out), std::move(reply->err), reply->timed_out};
        }
        ::shutdown(server->fd.get(), SHUT_RDWR);
        ::kill(server->process.pid(), SIGKILL);  // gone already, or no longer to be trusted
        const int status = server->process.wait();
        why = status < 0 ? "worker ended by signal " + std::to_string(-status)
                         : "worker failed with exit status " + std::to_string(status);
    }
    return std::nullopt;
}

/// Whether `text` is a whole result record as the worker writes it.
bool is_record(const std::string& text) {
    try {
        tool::Json rec = tool::json_loads(text);
        return rec.is_object() && rec.contains("retcode") && rec["retcode"].is_number_integer() &&
               rec.contains("retmsg") && rec.contains("rettotal") && rec["rettotal"].is_array() &&
               rec["rettotal"].size() == 6 && rec.contains("retdata") && rec["retdata"].is_array();
    } catch (const std::exception&) {
        return false;
    }
}

std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

/// The object a worker was reading when it ended, from its last progress line ("" when none).
std::string object_being_read(const std::string& err) {
    static const std::string kMark = "reading the debug information of ";
    size_t at = err.rfind(kMark);
    if (at == std::string::npos) return "";
    at += kMark.size();
    size_t end = err.find('\n', at);
    return err.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

/// One worker run: its record text, or nothing and `why` when it ended without one.
std::optional<std::string> worker_record(const std::vector<std::string>& argv, std::string& why, std::string& err,
                                         bool& timed_out) {
    const unsigned timeout = timeout_seconds();
    std::optional<tool::ProcessResult> run = served_run(argv, timeout, why);
    if (!run) return std::nullopt;
    const tool::ProcessResult& r = *run;
    err = r.err;
    if (r.timed_out) {
        timed_out = true;
        why = "comparing " + argv[0] + " with " + argv[2] + " did not end within " + std::to_string(timeout) +
              " seconds";
        return std::nullopt;
    }
    if (r.status < 0) {
        why = "worker ended by signal " + std::to_string(-r.status);
        return std::nullopt;
    }
    if (r.status == 0 && is_record(r.out)) return r.out;
    std::string last = last_line(r.err);
    if (last.starts_with("reading the debug information of ")) last.clear();
    why = "worker failed with exit status " + std::to_string(r.status) + (last.empty() ? "" : ": " + last);
    return std::nullopt;
}

std::string run_worker(const char* old_so, const char* old_root, const char* new_so, const char* new_root) {
    std::vector<std::string> argv = {old_so, old_root, new_so, new_root};
    std::string why, err;
    bool timed_out = false;
    if (auto record = worker_record(argv, why, err, timed_out)) return *record;
    // libabigail ended the worker while it read DWARF: the symbol tables, which need no
    // DWARF, may still be compared. A comparison that did not end within its bound is not
    // tried again: it fails as an unreadable object does.
    const std::string object = object_being_read(err);
    if (object.empty() || timed_out) return tool::json_dumps(vidadizuruvu::failure_record(why));
    argv.push_back("--symbols-only");
    std::string retry_why, retry_err;
    auto record = worker_record(argv, retry_why, retry_err, timed_out);
    if (!record) return tool::json_dumps(vidadizuruvu::failure_record(why));
    tool::Json rec = tool::json_loads(*record);
    if (rec["retcode"] != 0) return *record;
    rec["retmsg"] = tool::decode_utf8_replace(vidadizuruvu::without_debug_note(object, why));
    return tool::json_dumps(rec);
}

}  // namespace

extern "C" char* sodiff(const char* old_so, const char* old_debug_root, const char* new_so,
                        const char* new_debug_root) {
    if (!old_so || !old_debug_root || !new_so || !new_debug_root) return nullptr;
    try {
        std::string text = run_worker(old_so, old_debug_root, new_so, new_debug_root);
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (!out) return nullptr;
        std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    } catch (...) {
        return nullptr;
    }
}

extern "C" void sodiff_free(char* answer) { std::free(answer); }

extern "C" void sodiff_track_children(void (*track)(int pid, int own_group), void (*untrack)(int pid)) {
    tool::interrupt::forward_children(track, untrack);
}
