#pragma once
// Runs outside programs from argument vectors: a fixed two-variable environment, a new session,
// optional time-out. Never a shell. Safe to call from several threads.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"

namespace tool {

using Argv = std::vector<std::string>;
using EnvList = std::vector<std::pair<std::string, std::string>>;

/// A started child that the caller owns.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid() const { return pid_; }
    /// Waits for the child; returns its exit status (negative signal number when killed).
    int wait();
    /// The exit status when the child has ended, else nothing.
    std::optional<int> poll();

private:
    pid_t pid_;
    std::optional<int> status_;
};

class Command {
public:
    /// The whole environment of every collected child.
    static const EnvList& shell_env();

    /// Runs `cmd` and returns its standard output; a failure is decided by standard-error text.
    /// `cwd` is the child's working directory (this process's own stays as it is); `pass_fd`,
    /// when given, is the child's descriptor 3.
    static std::string run_signle_cmd(const Argv& cmd, std::optional<double> timeout = std::nullopt,
                                      bool raise_exception = false, const ErrorCode& code = {},
                                      const std::string& msg = "", const std::optional<std::string>& cwd = std::nullopt,
                                      int pass_fd = -1);

    /// Starts `cmd` with shell_env plus `env` and returns the running child, not waited for.
    /// `pass_fd`, when given, is the child's descriptor 3 (its only one above standard error).
    static ChildProcess run_signle_cmd_with_env(const Argv& cmd, const std::map<std::string, std::string>& env = {},
                                                int pass_fd = -1);

    /// Runs a pipeline; returns the last stage's standard output.
    static std::string run_mult_cmd(const std::vector<Argv>& cmds, std::optional<double> timeout = std::nullopt,
                                    bool raise_exception = false, const ErrorCode& code = {});
};

/// One process's whole result, for helpers that need status and both streams.
struct ProcessResult {
    int status = 0;  // exit status, or -signal
    std::string out;
    std::string err;
    bool timed_out = false;
};

/// The path at which a child opens the descriptor passed to it as its descriptor 3: a program
/// that takes only paths reads the very file its starter opened.
inline constexpr const char* kPassedFdPath = "/dev/fd/3";

struct SpawnOptions {
    std::optional<EnvList> env;        // nothing: inherit this process's environment
    std::optional<std::string> cwd;    // working directory of the child only
    std::optional<double> timeout;     // seconds
    std::optional<std::string> input;  // written to the child's standard input, then closed
    bool new_session = true;
    bool merge_stderr = false;  // standard error into the standard-output pipe
    int pass_fd = -1;           // when given, the child's descriptor 3 (its only one above standard error)
};

/// Runs `cmd` to its end collecting both streams as raw bytes. Start failures throw OSError.
ProcessResult run_process(const Argv& cmd, const SpawnOptions& options = {});

/// Starts `cmd` with `in_fd` as its standard input and this process's standard output and error,
/// not waited for: a helper that serves requests over that descriptor until its end. An interrupt
/// kills it with its process group.
ChildProcess start_with_input(const Argv& cmd, int in_fd, const SpawnOptions& options = {});

/// A child's output stream read to its end: into `sink`, or read and dropped when it is null.
struct ChildStream {
    int fd;
    std::string* sink;
};

/// How drain_child_output ended.
enum class Drained { done, timed_out, stopped };

struct DrainOptions {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    /// Written to the child's standard input `input_fd`, which is closed once all is written, once
    /// the child stops reading, or at once when there is nothing to write.
    fs::Fd* input_fd = nullptr;
    const std::string* input = nullptr;
    /// Watched while the streams are read (a peer that may go away meanwhile): when it turns
    /// readable, `stop` says whether to give up the child; if not, it is not watched again.
    int watch_fd = -1;
    std::function<bool()> stop;
};

/// Reads every stream to its end, whichever the child writes first, as the runner reads its own
/// children's output. The descriptors stay open: their owners close them. OSError when poll fails.
Drained drain_child_output(std::vector<ChildStream> streams, const DrainOptions& options = {});

/// A status of waitpid as the runner reports it: the exit code, or minus the signal number.
int decode_wait_status(int status);

/// Writes one line (text + "\n") to standard output in a single write.
void print_line(const std::string& text);

/// Finds `program` in the PATH of `env` as exec would; "" when there is none.
std::string find_program(const std::string& program, const EnvList& env);

}  // namespace tool
