#pragma once
// The one seam for fixed system paths and the package data directory, so that tests (and
// programs they start) can point them at a temporary tree.
#include <optional>
#include <string>
#include <string_view>

namespace tool::settings {

/// A fixed system path ("/etc/tarnixer.conf", "/tmp", "/sys/fs/cgroup", ...) as this process
/// must use it: below the root named by TARNIXER_SYSROOT (or set_system_root) when one is set.
std::string system_path(std::string_view fixed);
/// Tests: every fixed path lives below `path` from now on ("" restores the real paths).
void set_system_root(const std::string& path);
const std::string& system_root();

/// The package data directory ("data" beside the program's modules): TARNIXER_DATA_DIR, else the
/// installed share directory next to the program, else the source tree's data directory.
std::string data_dir();
/// A file below the data directory, joined as plain text: data_dir() + "/" + name.
std::string data_file(std::string_view name);
void set_data_dir(const std::string& dir);

/// The report writer's data directory (holding "template" and "common/css"): TARNIXER_REPORT_DIR,
/// else the installed share directory next to the program, else the source tree's result/report.
std::string report_work_dir();
void set_report_work_dir(const std::string& dir);
/// The application checker's report templates ("assessment_format.html"):
/// TARNIXER_ASSESSMENT_TEMPLATE_DIR, else the installed share directory next to the program,
/// else the source tree's ovcheck/report/template. Read anew at every call.
std::string assessment_template_dir();

/// The directory that holds the running program ("" when it cannot be read).
std::string program_dir();
/// A path of the installed layout around the running program: `from_program_dir` (such as
/// "../lib/x") taken from the program's folder, normalised; "" when that folder cannot be read.
/// Whether it exists is the caller's question.
std::string installed_path(std::string_view from_program_dir);

/// The configuration file path, "/etc/tarnixer.conf" through the seam.
std::string conf_file();

/// A named setting from the environment, TARNIXER_<NAME>, with a built-in default.
std::string value(std::string_view name, std::string_view fallback);

/// The build tree that holds the running program: its folder or that folder's parent, the first
/// that a CMakeCache.txt marks as one; "" for an installed program.
std::string build_tree();
/// Whether a CMakeCache.txt in `dir` marks it as a build tree.
bool is_build_tree(const std::string& dir);

/// Whether the warning under `key` is still to be given: each is worth a line once per process,
/// not at every use.
bool first_time(const std::string& key);

/// A bound given as a whole number (TARNIXER_<NAME>) from 1 to `most`, or nullopt when none is given
/// that can be used: unset or empty (silently), 0, or a text that is not a whole number. A number
/// above `most` (or too large to read) is `most`. A text not taken as it is gets a warning on
/// stderr, once per process and setting, naming the setting, the text and the value used
/// (`instead` when none is).
std::optional<unsigned long long> whole_given(std::string_view name, unsigned long long most,
                                              std::string_view instead = "the default");
/// The same with `fallback` where no usable value is given.
unsigned long long whole(std::string_view name, unsigned long long fallback, unsigned long long most);

/// Seconds given by TARNIXER_<NAME>: a positive number, fractions allowed; anything else (unset
/// too) means `fallback`.
double seconds(std::string_view name, double fallback);

/// Seconds a cache user waits for another process, for the lock and for a file still growing
/// (and a claim of a report folder for the lock of its name): the setting CACHE_WAIT_SECONDS (a
/// positive number; anything else means the default of 10).
double cache_wait_seconds();

/// Seconds a lock that others may hold for long (the kABI result lock) is waited for at most:
/// the setting TARNIXER_LOCK_WAIT (a positive number; anything else means the default of 600).
double lock_wait_seconds();

/// A pool size setting (`*_JOBS`): a whole number from 1 (at most `most`), else the usable cores
/// (at most `most`).
unsigned jobs(std::string_view name, unsigned most = 1024);

}  // namespace tool::settings
