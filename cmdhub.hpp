#pragma once
// The entry of tarnixer: the command line with its sub-commands, the work and output
// directories, and the dispatch to the driver a sub-command binds.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tool/base/argparse.hpp"
#include "tool/exception.hpp"

namespace cmdhub {

/// "/usr/share/orvane-tarnixer/workdir" and "/usr/share/orvane-tarnixer/output" through the
/// settings seam: the defaults of the two global options.
std::string default_work_dir();
std::string default_output_dir();

/// Resource limits of the koji driver: keys of section "tarnixer" in the configuration file and
/// their defaults (bytes, and microseconds of the scheduler's period and quota).
inline constexpr const char* kMemoryKey = "memory";
inline constexpr const char* kMemoryDefault = "268435456";
inline constexpr const char* kCfsPeriodKey = "cfs_period_us";
inline constexpr const char* kCfsPeriodDefault = "50000";
inline constexpr const char* kCfsQuotaKey = "cfs_quota_us";
inline constexpr const char* kCfsQuotaDefault = "10000";

using Driver = tool::argparse::Func;

/// The drivers of the sub-commands, each in a source file of its own (cmdhub_repo.cpp,
/// cmdhub_data.cpp, cmdhub_drivers.cpp, cmdhub_koji.cpp); the table of cmdhub.cpp binds every
/// sub-command to its driver.
void run_repo(const tool::argparse::Namespace& args);
void run_data(const tool::argparse::Namespace& args);
void run_kabi(const tool::argparse::Namespace& args);
void run_koji(const tool::argparse::Namespace& args);
void run_rpm(const tool::argparse::Namespace& args);
void run_origin(const tool::argparse::Namespace& args);

/// Puts `driver` in place of the table's for one of the sub-commands "repo", "data", "kabi",
/// "koji", "rpm", "origin" (for example {"run_repo", recorder}), for every Command built
/// afterwards: the seam through which tests see what a driver is given.
void override_driver(const std::string& subcommand, Driver driver);

/// A front end that registers sub-commands of its own (the application checker's Options): it is
/// given the sub-command collection and tarnixer's default output directory, and sets `func` on
/// each sub-command it adds. Front ends are called in the order added, after "repo".
using Frontend = std::function<void(tool::argparse::SubParsers& subparser, const std::string& output)>;
void add_frontend(Frontend frontend);

class Command {
public:
    Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    /// The global options, then those of koji, rpm, origin, repo, data and kabi.
    void add_args();
    /// Sets `func` on each of the six sub-commands: its driver in the table, or the one put in
    /// its place.
    void set_func();
    /// Parses `args` (the arguments after the program name), makes the work and output
    /// directories and calls the driver. Help, a rejected command line and a missing sub-command
    /// end with tool::SystemExit (0, 2 and 1).
    void exec_func(const std::vector<std::string>& args);

    tool::argparse::ArgumentParser parser;
    tool::argparse::SubParsers& subparser;
    tool::argparse::ArgumentParser& repo_parser;
    tool::argparse::ArgumentParser& data_parser;
    tool::argparse::ArgumentParser& kabi_parser;
    tool::argparse::ArgumentParser& hubreaderr;  // koji
    tool::argparse::ArgumentParser& rpm_parser;
    tool::argparse::ArgumentParser& origin_parser;
};

/// Judges every folder of each set path as tool::fs::check_dir_path does (tool::fs::UnsafeFolder
/// for one that another user can change), before anything is made.
void judge_folders(const std::vector<std::optional<std::string>>& paths);

/// Judges all the paths (judge_folders), then makes each directory that does not exist yet, with
/// its parents; unset paths and existing paths of any kind are passed over. Failures raise
/// tool::OSError.
void path_check(const std::vector<std::optional<std::string>>& paths);

/// A failure code as a task state carries it: text, number or null.
tool::Json code_json(const tool::ErrorCode& code);

/// The program: builds the Command and runs it; an error that escapes is printed on standard
/// output as one line and gives 1. tool::SystemExit passes through to tool::run_program.
int main(const std::vector<std::string>& args);

}  // namespace cmdhub
