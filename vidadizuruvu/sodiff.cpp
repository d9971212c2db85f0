// libvidadizuruvu.so.0: each call runs the comparison in a worker process of its own (see
// worker.cpp), so calls are independent and may come from many threads at once.
#include "vidadizuruvu/sodiff.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "tool/command.hpp"
#include "tool/ospath.hpp"
#include "tool/pyjson.hpp"
#include "vidadizuruvu/record.hpp"

extern char** environ;

namespace {

constexpr const char* kWorker = "vidadizuruvu-worker";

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

std::string run_worker(const char* old_so, const char* old_root, const char* new_so, const char* new_root) {
    tool::SpawnOptions options;
    options.env = worker_env();
    tool::ProcessResult r;
    try {
        r = tool::run_process({worker_path(), old_so, old_root, new_so, new_root}, options);
    } catch (const std::exception& e) {
        return tool::json_dumps(vidadizuruvu::failure_record(std::string("cannot start ") + kWorker + ": " + e.what()));
    }
    if (r.status < 0)
        return tool::json_dumps(vidadizuruvu::failure_record("worker ended by signal " + std::to_string(-r.status)));
    if (r.status == 0 && is_record(r.out)) return r.out;
    std::string why = last_line(r.err);
    return tool::json_dumps(vidadizuruvu::failure_record("worker failed with exit status " + std::to_string(r.status) +
                                                         (why.empty() ? "" : ": " + why)));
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
