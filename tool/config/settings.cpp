/*
 * Turns TARNIXER_ environment variables into paths, texts, waits and bounded numbers, with a
 * fallback for what is absent or unusable. The system root and the data and report folders are
 * settled at first use and kept, so later changes to their variables have no effect; the set_
 * functions replace the kept value. The number readers go through value and read the environment
 * anew at each call. Installed folders are found from the running program's own location.
 */
#include "tool/config/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/jobbudget.hpp"
#include "tool/fs/regular.hpp"

#ifndef TARNIXER_SOURCE_DATA_DIR
#define TARNIXER_SOURCE_DATA_DIR ""
#endif
#ifndef TARNIXER_SOURCE_ASSESSMENT_DIR
#define TARNIXER_SOURCE_ASSESSMENT_DIR ""
#endif
#ifndef TARNIXER_SOURCE_REPORT_DIR
#define TARNIXER_SOURCE_REPORT_DIR ""
#endif

namespace tool::settings {

namespace {
// Guards root, root_read and both KeptFolder objects. It is not recursive, and KeptFolder::get
// holds it during package_folder, so nothing called from there may ask for system_root or another
// kept folder.
std::mutex mu;
bool root_read = false;
std::string root;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string exe_dir() {
    std::string exe;
    if (fs::read_link_at(AT_FDCWD, "/proc/self/exe", exe) != 0 || exe.empty()) return {};
    return ospath::dirname(exe);
}
}  // namespace

std::string installed_path(std::string_view from_program_dir) {
    const std::string dir = exe_dir();
    if (dir.empty()) return {};
    // With the program in /usr/bin, "../lib/x" becomes /usr/lib/x.
    return ospath::normpath(dir + "/" + std::string(from_program_dir));
}

namespace {

// A folder of the package's data: its setting, else <prefix>/share/orvane-tarnixer/<below> of
// the installed layout (<prefix>/bin/<program>) where that exists, else the source tree's.
std::string package_folder(const char* setting, const std::string& below, const char* source) {
    // env gives "" for unset and empty alike, so an empty variable does not override the lookup.
    std::string dir = env(setting);
    if (!dir.empty()) return dir;
    std::string installed = installed_path("../share/orvane-tarnixer/" + below);
    if (!installed.empty() && ospath::isdir(installed)) return installed;
    return source;
}

// A package folder looked up once, or set (by a test) before.
struct KeptFolder {
    bool read = false;
    std::string dir;

    std::string get(const char* setting, const char* below, const char* source) {
        std::lock_guard lk(mu);
        if (!read) {
            dir = package_folder(setting, below, source);
            read = true;
        }
        return dir;
    }
    void set(const std::string& value) {
        std::lock_guard lk(mu);
        // Marking it read makes the given folder final: a later get returns it without looking at
        // the environment.
        dir = value;
        read = true;
    }
};
KeptFolder data_folder, report_folder;
}  // namespace

const std::string& system_root() {
    std::lock_guard lk(mu);
    if (!root_read) {
        root = env("TARNIXER_SYSROOT");
        while (root.size() > 1 && root.ends_with('/')) root.pop_back();
        root_read = true;
    }
    return root;
}

void set_system_root(const std::string& path) {
    std::lock_guard lk(mu);
    root = path;
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    root_read = true;
}

std::string system_path(std::string_view fixed) {
    const std::string& r = system_root();
    // A root of "/" means the real tree as well; putting it in front would turn /tmp into //tmp.
    if (r.empty() || r == "/") return std::string(fixed);
    return r + std::string(fixed);
}

std::string data_dir() { return data_folder.get("TARNIXER_DATA_DIR", "data", TARNIXER_SOURCE_DATA_DIR); }

void set_data_dir(const std::string& dir) { data_folder.set(dir); }

std::string report_work_dir() { return report_folder.get("TARNIXER_REPORT_DIR", "report", TARNIXER_SOURCE_REPORT_DIR); }

void set_report_work_dir(const std::string& dir) { report_folder.set(dir); }

std::string assessment_template_dir() {
    return package_folder("TARNIXER_ASSESSMENT_TEMPLATE_DIR", "ovcheck/report/template",
                          TARNIXER_SOURCE_ASSESSMENT_DIR);
}

std::string data_file(std::string_view name) { return data_dir() + "/" + std::string(name); }

std::string program_dir() { return exe_dir(); }

std::string conf_file() { return system_path("/etc/tarnixer.conf"); }

std::string value(std::string_view name, std::string_view fallback) {
    std::string key = "TARNIXER_" + std::string(name);
    const char* v = std::getenv(key.c_str());
    // A variable set to the empty text yields that text, not the fallback; callers that treat
    // empty as unset test for it themselves.
    return v ? std::string(v) : std::string(fallback);
}

double seconds(std::string_view name, double fallback) {
    const std::string v = value(name, "");
    char* end = nullptr;
    const double s = std::strtod(v.c_str(), &end);
    // The end pointer must reach the terminator, so "1.5" is taken but "10s" is not. Empty text
    // passes that test and needs its own, and strtod also reads "inf" and "nan", which isfinite
    // turns away.
    if (v.empty() || *end != '\0' || !std::isfinite(s) || s <= 0) return fallback;
    return s;
}

double cache_wait_seconds() { return seconds("CACHE_WAIT_SECONDS", 10); }

double lock_wait_seconds() { return seconds("LOCK_WAIT", 600); }

bool first_time(const std::string& key) {
    // A separate mutex from mu, so a warning can be checked while mu is held.
    static std::mutex warned_mu;
    static std::set<std::string> warned;
    std::lock_guard lk(warned_mu);
    return warned.insert(key).second;
}

namespace {
void write_err_line(const std::string& text) {
    // Text and newline go out in one call, so output of another thread cannot fall between them.
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace

bool is_build_tree(const std::string& dir) { return ospath::isfile(ospath::join(dir, "CMakeCache.txt")); }

std::string build_tree() {
    const std::string dir = exe_dir();
    if (dir.empty()) return {};
    for (const std::string& tree : {dir, ospath::dirname(dir)})
        if (is_build_tree(tree)) return tree;
    return {};
}

namespace {
// Bounds are read again at every use.
void warn_once(const std::string& key, const std::string& text, const std::string& what, std::string_view used) {
    if (!first_time(key)) return;
    write_err_line("warning: " + key + " is " + py_repr(std::string_view(text)) + ", " + what + "; " +
                   std::string(used) + " is used");
}
}  // namespace

std::optional<unsigned long long> whole_given(std::string_view name, unsigned long long most,
                                              std::string_view instead) {
    const std::string key = "TARNIXER_" + std::string(name);
    const std::string v = value(name, "");
    if (v.empty()) return std::nullopt;
    unsigned long long n = 0;
    // strtoull alone would accept leading blanks and a sign, and would wrap "-1" to a huge number.
    // Text with any other character leaves n at 0 and shares the warning for "0" below.
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // strtoull sets errno only on failure, so an older ERANGE would otherwise pass for an
        // overflow.
        errno = 0;
        n = std::strtoull(v.c_str(), nullptr, 10);
        // Past what the number can hold is past the maximum too.
        if (errno == ERANGE || n > most) {
            warn_once(key, v, "above " + std::to_string(most), std::to_string(most));
            return most;
        }
    }
    if (n == 0) {
        warn_once(key, v, "not a whole number from 1 to " + std::to_string(most), instead);
        return std::nullopt;
    }
    return n;
}

// With fallback 5 and most 8, "12" gives 8, while "0", "abc" or unset gives 5.
unsigned long long whole(std::string_view name, unsigned long long fallback, unsigned long long most) {
    return whole_given(name, most, "the default " + std::to_string(fallback)).value_or(fallback);
}

// With most 4 on 16 usable cores, "9" and unset both give 4, and "2" gives 2. Unusable text falls
// back to the cores without a warning, unlike whole.
unsigned jobs(std::string_view name, unsigned most) {
    // The whole text is the number: "4x" is not 4.
    if (auto n = py_int(value(name, "")); n && *n >= 1) return static_cast<unsigned>(std::min<long long>(*n, most));
    return std::min(usable_cores(), std::max(1u, most));
}

}  // namespace tool::settings
