// libvidadizuruvu.so.0: each call runs the comparison in a worker process of its own (see
// worker.cpp), so calls are independent and may come from many threads at once.
#include "vidadizuruvu/sodiff.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tool/command.hpp"
#include "tool/ospath.hpp"
#include "tool/pyjson.hpp"
#include "tool/pytext.hpp"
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
std::optional<std::string> worker_record(const std::vector<std::string>& argv, std::string& why, std::string& err) {
    tool::SpawnOptions options;
    options.env = worker_env();
    tool::ProcessResult r;
    try {
        r = tool::run_process(argv, options);
    } catch (const std::exception& e) {
        why = std::string("cannot start ") + kWorker + ": " + e.what();
        return std::nullopt;
    }
    err = r.err;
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
    std::vector<std::string> argv = {worker_path(), old_so, old_root, new_so, new_root};
    std::string why, err;
    if (auto record = worker_record(argv, why, err)) return *record;
    // libabigail ended the worker while it read DWARF: the symbol tables, which need no
    // DWARF, may still be compared.
    const std::string object = object_being_read(err);
    if (object.empty()) return tool::json_dumps(vidadizuruvu::failure_record(why));
    argv.push_back("--symbols-only");
    std::string retry_why, retry_err;
    auto record = worker_record(argv, retry_why, retry_err);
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
