/*
 * Children are started by one function, spawn(), and their pipes are read by one poll loop,
 * drain_child_output(). The collecting runners follow one path: fill a SpawnSpec, spawn, drain the
 * pipes up to a deadline, wait for the exit under that same deadline, and kill the child when
 * either step runs out of time. The starting ones stop after spawn() and hand back a ChildProcess,
 * which waits later. Both share the interrupt module's list of children: spawn() adds a tracked
 * pid and reap() removes it, so a child has to be reaped through the functions here and not by a
 * bare waitpid.
 */
#include "tool/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "tool/base/fileio.hpp"
#include "tool/base/pyrepr.hpp"
#include "tool/base/pytext.hpp"
#include "tool/process/interrupt.hpp"

extern char** environ;

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

using fs::Fd;

struct Pipe {
    Fd r, w;
    Pipe() {
        if (!fs::open_pipe(r, w)) throw_errno();
    }
};

// With pipe_empty the write end comes back in Spawned::in_w; the starter either closes it at once
// or writes the input there first.
enum class In { inherit, pipe_empty, from_fd };

// The pointers are borrowed and must stay valid until spawn() returns. in_fd and pass_fd remain
// the caller's to close.
struct SpawnSpec {
    const Argv* argv;
    const EnvList* env = nullptr;  // null: inherit
    const std::string* cwd = nullptr;
    In in = In::inherit;
    int in_fd = -1;             // for from_fd
    bool capture = true;        // stdout and stderr to pipes
    bool merge_stderr = false;  // with capture: stderr into the stdout pipe
    bool new_session = true;
    bool track = true;  // an interrupt kills it; false for children that outlive their starter
    int pass_fd = -1;   // becomes the child's descriptor 3
};

// This process's ends of the pipes. An end that was not asked for holds no descriptor, such as
// err_r when standard error is merged.
struct Spawned {
    pid_t pid = -1;
    Fd in_w, out_r, err_r;
};

bool is_executable_file(const std::string& p) {
    struct stat st;
    // Directories can pass the X_OK test too, hence the check for a regular file.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string env_path(const EnvList* env) {
    if (!env) {
        const char* p = std::getenv("PATH");
        return p ? p : "/usr/local/bin:/usr/bin:/bin";
    }
    std::string path;
    // The last PATH wins when the list holds several.
    for (auto& [k, v] : *env)
        if (k == "PATH") path = v;
    return path;
}

std::string resolve(const std::string& program, const EnvList* env) {
    // A name with a slash skips the search and is not checked here; a bad one fails in
    // posix_spawn.
    if (program.find('/') != std::string::npos) return program;
    for (auto& dir : py_split(env_path(env), ":")) {
        std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(cand)) return cand;
    }
    return {};
}

// The child's pipe ends stay in the local Pipes and go away with them on return. A write end left
// open here would keep the reader from ever seeing end of file.
Spawned spawn(const SpawnSpec& spec) {
    // An interrupted run starts nothing more.
    interrupt::stop_point();
    const Argv& argv = *spec.argv;
    if (argv.empty()) throw ValueError("no command to run: the argument list is empty");
    std::string exe = resolve(argv[0], spec.env);
    if (exe.empty()) throw OSError(ENOENT, argv[0]);

    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    std::vector<char*> cenv;
    char** envp = environ;
    if (spec.env) {
        for (auto& [k, v] : *spec.env) envs.push_back(k + "=" + v);
        // Pointers are taken in a second loop, once envs has stopped growing: a reallocation moves
        // the strings and would leave earlier pointers dangling.
        for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
        cenv.push_back(nullptr);
        envp = cenv.data();
    }

    Spawned s;
    std::optional<Pipe> in, out, err;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    if (spec.in == In::pipe_empty) {
        in.emplace();
        posix_spawn_file_actions_adddup2(&fa, in->r.get(), 0);
    } else if (spec.in == In::from_fd) {
        posix_spawn_file_actions_adddup2(&fa, spec.in_fd, 0);
    }
    if (spec.capture) {
        out.emplace();
        posix_spawn_file_actions_adddup2(&fa, out->w.get(), 1);
        if (spec.merge_stderr) {
            posix_spawn_file_actions_adddup2(&fa, out->w.get(), 2);
        } else {
            err.emplace();
            posix_spawn_file_actions_adddup2(&fa, err->w.get(), 2);
        }
    }
    // dup2 onto itself clears close-on-exec as well, so a descriptor that is 3 already works.
    if (spec.pass_fd >= 0) posix_spawn_file_actions_adddup2(&fa, spec.pass_fd, 3);
    // File actions run in the order they were added, so this has to follow the dup2 calls, whose
    // sources it closes. With pass_fd 7, 7 is copied to 3 and then everything from 4 up is closed,
    // 7 included.
    posix_spawn_file_actions_addclosefrom_np(&fa, spec.pass_fd >= 0 ? 4 : 3);
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());
    // Blocked and ignored signals survive an exec. The child therefore starts with an empty mask
    // and default actions, whatever this process or thread has set.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t def, mask;
    sigemptyset(&mask);
    sigfillset(&def);
    // The action of these two cannot be changed, so they are left out of the set to reset.
    sigdelset(&def, SIGKILL);
    sigdelset(&def, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &mask);
    // The path is already resolved against the child's own PATH, so no second search is made;
    // argv[0] stays as the caller wrote it. The error comes back as the result, not in errno.
    int rc = posix_spawn(&s.pid, exe.c_str(), &fa, &attr, cargv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw OSError(rc, argv[0]);
    if (spec.track) interrupt::track_child(s.pid, spec.new_session);
    if (in) s.in_w = std::move(in->w);
    if (out) s.out_r = std::move(out->r);
    if (err) s.err_r = std::move(err->r);
    return s;
}

// Reaps a child that has ended. It leaves the interrupt's list first, while it is still a
// zombie, so its pid cannot belong to another process by then.
int reap(pid_t pid) {
    interrupt::untrack_child(pid);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return decode_wait_status(st);
}

// True once the child has ended (or cannot be waited for); it is not reaped yet.
bool ended(pid_t pid, bool block) {
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child a zombie for reap(). With WNOHANG the call also succeeds when
        // nothing has ended; si_pid then stays 0, which is why it is compared.
        if (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) return info.si_pid == pid;
        // A child that cannot be waited for counts as ended, or wait_until() without a near
        // deadline would go on asking; reap() then returns -1.
        if (errno != EINTR) return true;
    }
}

// Waits first without reaping. Calling reap() straight away would take a child that is still
// running off the interrupt's list.
int wait_blocking(pid_t pid) {
    ended(pid, true);
    return reap(pid);
}

// Waits up to the deadline; nothing when it passed first.
std::optional<int> wait_until(pid_t pid, std::optional<Clock::time_point> deadline) {
    if (!deadline) return wait_blocking(pid);
    for (;;) {
        // Asked before the clock is, so a child that has already ended gives its status even when
        // the deadline has passed.
        if (ended(pid, false)) return reap(pid);
        if (Clock::now() >= *deadline) return std::nullopt;
        // waitid takes no time limit, so the child is asked about every 2 ms or so.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Writes to a child's standard input. A child that stops reading must not end this process
// with SIGPIPE: the signal is blocked for this thread during the write and, when the write
// raised it, taken back before the mask is restored, so the caller only sees EPIPE.
ssize_t write_to_child(int fd, const char* data, size_t size) {
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    // A SIGPIPE that was pending before the write is not ours and must stay pending.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t w = ::write(fd, data, size);
    int e = errno;
    if (w < 0 && e == EPIPE && !was_pending) {
        // The zero time-out makes sigtimedwait return at once when no signal is there to take.
        struct timespec zero = {0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The signal calls above may change errno, and drain_child_output() decides by it.
    errno = e;
    return w;
}

// No time-out means no deadline. 1.5 seconds becomes 1500000 microseconds from now; 0 gives a
// deadline that has passed by the first look.
std::optional<Clock::time_point> deadline_of(std::optional<double> timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(*timeout * 1e6));
}

void kill_timed_out(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGTERM);
    ::killpg(pid, SIGTERM);
    wait_blocking(pid);
}

// Stages the collecting operations do not wait for are reaped off the caller's thread.
void reap_later(std::vector<pid_t> pids) {
    if (pids.empty()) return;
    std::thread([pids = std::move(pids)] {
        for (pid_t p : pids) wait_blocking(p);
    }).detach();
}

// Line ends are dropped without a space in their place: "a\nb" becomes "ab".
std::string strip_newlines(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\n' && c != '\r') out += c;
    return out;
}

std::string decode_output(const std::string& bytes) { return universal_newlines(decode_utf8_strict(bytes)); }

}  // namespace

void print_line(const std::string& text) { write_all(1, escape_controls(text, true) + "\n"); }

std::string find_program(const std::string& program, const EnvList& env) { return resolve(program, &env); }

int decode_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    // Neither an exit nor a death by signal: the raw status is passed on.
    return status;
}

// One loop serves all pipes. Reading them one after the other could deadlock: the child blocks on
// a full standard-error pipe while this side waits for its standard output to end. The streams
// come in as a copy, where fd -1 marks one that is finished.
Drained drain_child_output(std::vector<ChildStream> streams, const DrainOptions& options) {
    const std::optional<Clock::time_point>& deadline = options.deadline;
    const std::string* input = options.input;
    Fd* in = options.input_fd;
    size_t written = 0;
    int in_fd = in ? in->get() : -1;
    // With nothing to write, the pipe is closed at once so that the child reads end of file
    // instead of waiting.
    if (in_fd >= 0 && (!input || input->empty())) {
        in->reset();
        in_fd = -1;
    }
    // POLLOUT promises some room, not room for all the input. A blocking write could hang here
    // while the child itself hangs on output nobody is reading.
    if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    int watch_fd = options.stop ? options.watch_fd : -1;
    char buf[65536];
    for (;;) {
        std::vector<pollfd> pfds;
        for (auto& s : streams)
            if (s.fd >= 0) pfds.push_back({s.fd, POLLIN, 0});
        bool want_in = in_fd >= 0 && input && written < input->size();
        if (want_in) pfds.push_back({in_fd, POLLOUT, 0});
        if (pfds.empty()) return Drained::done;
        // Watched only while there is something else to wait for.
        if (watch_fd >= 0) pfds.push_back({watch_fd, POLLIN | POLLRDHUP, 0});
        int wait_ms = -1;
        if (deadline) {
            // Rounded down to whole milliseconds, so 0.4 ms left already counts as timed out.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return Drained::timed_out;
            // The cap keeps the value within int. A deadline 150 seconds away is waited for in
            // turns of 60, 60 and 30 seconds.
            wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60));
        }
        int n = ::poll(pfds.data(), pfds.size(), wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        // Back to the top, where the deadline is looked at again.
        if (n == 0) continue;
        for (auto& p : pfds) {
            // Hang-up and error bits count too: the read below then reports the end of the stream.
            if (!p.revents) continue;
            if (p.fd == watch_fd) {
                if (options.stop()) return Drained::stopped;
                // A descriptor that stays readable would make each further poll return at once and
                // turn the loop into a busy one.
                watch_fd = -1;
                continue;
            }
            if (p.fd == in_fd && want_in) {
                ssize_t w = write_to_child(in_fd, input->data() + written, input->size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // A child that no longer reads is not an error: the rest of the input is dropped
                // and its output is still collected.
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = input->size();
                if (written >= input->size()) {
                    in->reset();
                    in_fd = -1;
                }
                continue;
            }
            for (auto& s : streams) {
                if (s.fd != p.fd) continue;
                ssize_t r = ::read(s.fd, buf, sizeof buf);
                if (r > 0) {
                    // Even without a sink the bytes are read, so the child cannot stall on a full
                    // pipe.
                    if (s.sink) s.sink->append(buf, static_cast<size_t>(r));
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    s.fd = -1;  // the owner closes it
                }
            }
        }
    }
}

// The status is kept because a child can be reaped once; after that its pid may belong to another
// process.
int ChildProcess::wait() {
    if (!status_) status_ = wait_blocking(pid_);
    return *status_;
}

std::optional<int> ChildProcess::poll() {
    if (!status_) {
        siginfo_t info{};
        // Unlike ended(), a failing waitid leaves the status empty here.
        if (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid_) status_ = reap(pid_);
    }
    return status_;
}

// This PATH is also the one resolve() searches, so a program found through this process's own PATH
// alone will not start.
const EnvList& Command::shell_env() {
    static const EnvList env = {{"LANG", "en_US.UTF-8"},
                                {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/bin:/sbin"}};
    return env;
}

// The exit status is not looked at: a command that exits with 1 and writes nothing to standard
// error returns its output as a success. Without raise_exception, standard-error text is dropped.
// A time-out prints a line and gives an empty string, whatever raise_exception says.
std::string Command::run_signle_cmd(const Argv& cmd, std::optional<double> timeout, bool raise_exception,
                                    const ErrorCode& code, const std::string& msg,
                                    const std::optional<std::string>& cwd, int pass_fd) {
    std::string result;
    try {
        SpawnSpec spec{&cmd, &shell_env()};
        if (cwd) spec.cwd = &*cwd;
        spec.pass_fd = pass_fd;
        Spawned s = spawn(spec);
        std::string out, err;
        auto deadline = deadline_of(timeout);
        DrainOptions drain;
        drain.deadline = deadline;
        bool done = drain_child_output({{s.out_r.get(), &out}, {s.err_r.get(), &err}}, drain) == Drained::done;
        // The pipes can close before the child exits, so the wait gets the rest of the same
        // deadline. The reverse also happens: a grandchild that keeps a pipe open holds up the
        // drain after the child itself has ended.
        std::optional<int> status = done ? wait_until(s.pid, deadline) : std::nullopt;
        if (!status) {
            kill_timed_out(s.pid);
            print_line("Command timeout : " + py_repr(cmd));
            return std::string();
        }
        result = decode_output(out);
        std::string err_text = decode_output(err);
        if (!err_text.empty()) {
            err_text = strip_newlines(err_text);
            if (raise_exception) throw BaseCustomException(code, msg + " -- " + err_text);
        }
        return result;
    } catch (const std::exception& e) {
        print_line(std::string("Command error : ") + e.what());
        if (raise_exception) throw BaseCustomException(code, msg + " -- " + e.what());
        return std::string();
    }
}

ChildProcess Command::run_signle_cmd_with_env(const Argv& cmd, const std::map<std::string, std::string>& env,
                                              int pass_fd) {
    EnvList merged = shell_env();
    for (auto& [k, v] : env) {
        bool replaced = false;
        // Replaced in place so that no name appears twice: LANG=C changes the entry of shell_env,
        // while a new name is appended.
        for (auto& kv : merged)
            if (kv.first == k) {
                kv.second = v;
                replaced = true;
            }
        if (!replaced) merged.emplace_back(k, v);
    }
    SpawnSpec spec{&cmd, &merged};
    spec.capture = false;
    spec.track = false;  // the caller's own child, which may outlive it
    spec.pass_fd = pass_fd;
    return ChildProcess(spawn(spec).pid);
}

// Each stage reads the previous one's output directly. Unlike run_signle_cmd, a failure needs both
// a non-zero status of the last stage and text on its standard error; without raise_exception it
// is printed and the output is still returned.
std::string Command::run_mult_cmd(const std::vector<Argv>& cmds, std::optional<double> timeout, bool raise_exception,
                                  const ErrorCode& code) {
    std::string result;
    std::vector<pid_t> started;
    std::vector<Spawned> stages;
    try {
        Fd prev_out;
        for (const auto& argv : cmds) {
            SpawnSpec spec{&argv, &shell_env()};
            if (stages.empty()) {
                spec.in = In::pipe_empty;
            } else {
                spec.in = In::from_fd;
                spec.in_fd = prev_out.get();
            }
            Spawned s = spawn(spec);
            prev_out.reset();  // the two stages now talk only to each other
            s.in_w.reset();    // nothing is ever written to the first stage
            // Noted at once, so that the handler below can kill and reap the stages already
            // running when a later one fails to start.
            started.push_back(s.pid);
            stages.push_back(std::move(s));
            // Addresses are compared, not contents, so a stage equal to the last one is still
            // piped on.
            if (&argv != &cmds.back()) prev_out = std::move(stages.back().out_r);
        }
        if (stages.empty()) throw LookupError("no command to run: the pipeline is empty");
        Spawned& last = stages.back();
        std::string out, err;
        std::vector<ChildStream> streams{{last.out_r.get(), &out}, {last.err_r.get(), &err}};
        auto deadline = deadline_of(timeout);
        // Earlier stages are neither waited for nor signalled: a detached helper drains their
        // standard error (so none can stall on it) and reaps them when they end.
        auto earlier = std::make_shared<std::vector<Fd>>();
        for (size_t i = 0; i + 1 < stages.size(); ++i) earlier->push_back(std::move(stages[i].err_r));
        // The last stage is waited for by this function, so the helper must not reap it.
        started.pop_back();
        std::thread([earlier, pids = started] {
            std::vector<ChildStream> streams;
            for (auto& f : *earlier) streams.push_back({f.get(), nullptr});
            drain_child_output(streams);
            for (pid_t p : pids) wait_blocking(p);
        }).detach();
        // The helper owns the earlier pids from here on. Were they still listed, an exception
        // below would signal and reap them a second time.
        started.clear();
        DrainOptions drain;
        drain.deadline = deadline;
        bool done = drain_child_output(streams, drain) == Drained::done;
        std::optional<int> status = done ? wait_until(last.pid, deadline) : std::nullopt;
        if (!status) {
            kill_timed_out(last.pid);
            print_line("Command timeout : " + py_repr(cmds.back()));
            return std::string();
        }
        result = decode_output(out);
        std::string err_text = decode_output(err);
        if (*status != 0 && !err_text.empty()) {
            err_text = strip_newlines(err_text);
            if (raise_exception) throw BaseCustomException(code, err_text);
            print_line("command execute ERROR,Because:" + err_text);
        }
        return result;
    } catch (const std::exception& e) {
        for (pid_t p : started) ::kill(p, SIGKILL);
        reap_later(started);
        print_line(std::string("Command error : ") + e.what());
        if (raise_exception) throw BaseCustomException(code, e.what());
        return std::string();
    }
}

// Of the options, env, cwd and new_session are used; time-out, input, merge_stderr and pass_fd
// have no effect here.
ChildProcess start_with_input(const Argv& cmd, int in_fd, const SpawnOptions& options) {
    SpawnSpec spec{&cmd, options.env ? &*options.env : nullptr};
    if (options.cwd) spec.cwd = &*options.cwd;
    spec.new_session = options.new_session;
    spec.in = In::from_fd;
    spec.in_fd = in_fd;
    spec.capture = false;
    return ChildProcess(spawn(spec).pid);
}

ProcessResult run_process(const Argv& cmd, const SpawnOptions& options) {
    SpawnSpec spec{&cmd, options.env ? &*options.env : nullptr};
    if (options.cwd) spec.cwd = &*options.cwd;
    spec.new_session = options.new_session;
    spec.merge_stderr = options.merge_stderr;
    // No input and empty input differ: without one the child shares this process's standard input,
    // with "" it reads end of file at once.
    spec.in = options.input ? In::pipe_empty : In::inherit;
    spec.pass_fd = options.pass_fd;
    Spawned s = spawn(spec);
    ProcessResult r;
    auto deadline = deadline_of(options.timeout);
    DrainOptions drain;
    drain.deadline = deadline;
    drain.input_fd = &s.in_w;
    drain.input = options.input ? &*options.input : nullptr;
    bool done = drain_child_output({{s.out_r.get(), &r.out}, {s.err_r.get(), &r.err}}, drain) == Drained::done;
    std::optional<int> status = done ? wait_until(s.pid, deadline) : std::nullopt;
    if (!status) {
        kill_timed_out(s.pid);
        r.timed_out = true;
        // Set without looking at how the child really ended. Output collected before the deadline
        // stays in the result.
        r.status = -SIGKILL;
        return r;
    }
    r.status = *status;
    return r;
}

}  // namespace tool
