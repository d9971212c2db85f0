#pragma once
// Our stand-in for the Koji command-line client: the commands the package check runs
// (taskinfo, list-tagged, download-task, download-build), answered through a hub's XML-RPC calls
// and its public file layout, so a real hub serves it as well as the test hub does.
//   koji --server=URL --topurl=URL taskinfo [-v|--verbose] [-r|--recurse] TASK_ID...
//   koji --server=URL --topurl=URL list-tagged --latest --rpms --inherit TAG [PACKAGE]
//   koji --server=URL --topurl=URL download-task [--arch=ARCH]... [--noprogress] [-q] TASK_ID
//   koji --server=URL --topurl=URL download-build [--arch=ARCH]... [--debuginfo] [--noprogress] [-q] NVR
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kojiclient {

/// A command line the client refuses: exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A command that could not be done (a refused value, a hub fault, a failed download): exit status 1.
class ClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Runs one command line (the arguments after the program name); downloads land in `dir`.
/// Output goes to `out`, messages to `err`; returns the exit status (0, 1 or 2).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const std::string& dir = ".");

/// Values that become hub arguments or path parts, checked before use.
bool valid_task_id(std::string_view id);  // digits only
bool valid_arch(std::string_view arch);   // [A-Za-z0-9_]+
bool valid_name(std::string_view name);   // tag, package, build: non-empty, no "/", no leading "-"
/// A file name the hub sends: one plain name, without "/" or "..".
bool valid_hub_file_name(std::string_view name);

/// Koji's task directory below the top URL: "work/tasks/<id mod 10000>/<id>".
std::string task_dir(long long task_id);

}  // namespace kojiclient
