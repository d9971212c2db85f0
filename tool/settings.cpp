/*
 * Works out where the program finds its directories, helper programs and numeric limits, from
 * environment variables, explicit setters and the location of the running executable. The system
 * root, data and report directories are resolved on first use and then kept for the life of the
 * process, so a later change of their variables goes unnoticed. The template directory, helper
 * programs and numbers are looked up afresh on each call. A setter replaces the kept value and
 * also stops the environment from being consulted afterwards.
 */
#include "tool/settings.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <algorithm>
#include <thread>

#include "tool/ospath.hpp"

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
// Guards the kept values and their flags. It is not recursive, so code holding it must not call a
// getter or setter that locks it; env() and exe_dir() take no lock for that reason.
std::mutex mu;
// A separate flag is needed because an empty root is a valid result and could not mark "not read
// yet".
bool root_read = false;
std::string root;
bool data_read = false;
std::string data;
bool report_read = false;
std::string report;

// An unset variable and one set to nothing both come back empty, so callers treat them alike.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string exe_dir() {
    char buf[PATH_MAX];
    // readlink() writes no terminating null, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return ospath::dirname(std::string(buf, static_cast<size_t>(n)));
}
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

void set_system_root(const std::string& r) {
    std::lock_guard lk(mu);
    root = r;
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    root_read = true;
}

// Joins without adding a separator, so `fixed` must start with a slash: root "/mnt/sys" and
// "/etc/x" give "/mnt/sys/etc/x". An empty root or "/" leaves `fixed` unchanged, which avoids a
// doubled slash.
std::string system_path(std::string_view fixed) {
    const std::string& r = system_root();
    if (r.empty() || r == "/") return std::string(fixed);
    return r + std::string(fixed);
}

std::string data_dir() {
    std::lock_guard lk(mu);
    if (!data_read) {
        data = env("TARNIXER_DATA_DIR");
        if (data.empty()) {
            // Installed layout: <prefix>/bin/tarnixer and <prefix>/share/orvane-tarnixer/data.
            std::string installed = ospath::normpath(exe_dir() + "/../share/orvane-tarnixer/data");
            if (ospath::isdir(installed))
                data = installed;
            else
                data = TARNIXER_SOURCE_DATA_DIR;
        }
        data_read = true;
    }
    return data;
}

void set_data_dir(const std::string& dir) {
    std::lock_guard lk(mu);
    data = dir;
    data_read = true;
}

std::string report_work_dir() {
    std::lock_guard lk(mu);
    if (!report_read) {
        report = env("TARNIXER_REPORT_DIR");
        if (report.empty()) {
            // Installed layout: <prefix>/bin/tarnixer and <prefix>/share/orvane-tarnixer/report.
            std::string installed = ospath::normpath(exe_dir() + "/../share/orvane-tarnixer/report");
            if (ospath::isdir(installed))
                report = installed;
            else
                report = TARNIXER_SOURCE_REPORT_DIR;
        }
        report_read = true;
    }
    return report;
}

void set_report_work_dir(const std::string& dir) {
    std::lock_guard lk(mu);
    report = dir;
    report_read = true;
}

std::string assessment_template_dir() {
    std::string dir = env("TARNIXER_ASSESSMENT_TEMPLATE_DIR");
    if (!dir.empty()) return dir;
    // Installed layout: <prefix>/bin/ovcheck and <prefix>/share/orvane-tarnixer/ovcheck/report/template.
    std::string installed = ospath::normpath(exe_dir() + "/../share/orvane-tarnixer/ovcheck/report/template");
    if (ospath::isdir(installed)) return installed;
    return TARNIXER_SOURCE_ASSESSMENT_DIR;
}

std::string data_file(std::string_view name) { return data_dir() + "/" + std::string(name); }

std::string program_dir() { return exe_dir(); }

std::string conf_file() { return system_path("/etc/tarnixer.conf"); }

// Unlike env(), a variable set to nothing yields an empty string here, not the fallback.
std::string value(std::string_view name, std::string_view fallback) {
    std::string key = "TARNIXER_" + std::string(name);
    const char* v = std::getenv(key.c_str());
    return v ? std::string(v) : std::string(fallback);
}

namespace {
// The file test matters because a directory with search permission also passes X_OK, and
// "ksymcheck" may be a directory beside the program.
bool runnable(const std::string& file) { return ospath::isfile(file) && ::access(file.c_str(), X_OK) == 0; }
}  // namespace

std::string koji_client() {
    std::string set = value("KOJI_CLIENT", "");
    if (!set.empty()) return set;
    std::string dir = exe_dir();
    // Without a known program directory the probe would look for "/koji" at the filesystem root.
    if (!dir.empty() && runnable(dir + "/koji")) return dir + "/koji";
    return "koji";
}

std::string ksymcheck_program() {
    std::string set = value("KSYMCHECK", "");
    if (!set.empty()) return set;
    // The one built or installed with this program knows its own reference lists and result
    // paths; another from the PATH may not.
    std::string dir = exe_dir();
    if (!dir.empty()) {
        for (const char* below : {"/ksymcheck", "/ksymcheck/ksymcheck"})
            if (runnable(dir + below)) return dir + below;
    }
    return "ksymcheck";
}

unsigned long long whole(std::string_view name, unsigned long long fallback, unsigned long long most) {
    std::string v = value(name, "");
    // Admits digits only, since strtoull() would accept a sign and turn "-1" into a huge number.
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return fallback;
    // strtoull() reports overflow through errno but never clears it, so an old error would
    // otherwise reject a good value.
    errno = 0;
    unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
    return errno != 0 || n < 1 || n > most ? fallback : n;
}

// Too large a number is lowered to `most`, where whole() would return its fallback: "64" with
// `most` 16 gives 16. Zero, negative or unreadable text falls through to the processor count.
unsigned jobs(std::string_view name, unsigned most) {
    std::string v = value(name, "");
    if (!v.empty()) {
        try {
            long n = std::stol(v);
            if (n >= 1) return static_cast<unsigned>(std::min(n, static_cast<long>(most)));
        } catch (const std::exception&) {
        }
    }
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tool::settings
