/*
 * Lets a root test run act as kOtherUser. A program is first laid out below the test root with the
 * folders and library it uses, opened to others, and then run from there in a forked child that
 * gives up root before the exec. The other two forks stay in the test's own code: one runs a
 * function and reports through its exit status, the other holds a file lock until a pipe from the
 * parent closes.
 */
#include "support/otheruser.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/config/settings.hpp"

namespace testsupport {

bool can_switch_user() { return ::geteuid() == 0; }

// Only adds permission bits: a private folder of mode 0700 becomes 0755 as `path` itself and 0711
// as a folder above it, so others can pass through but not list it. A missing `path` is skipped
// here, while a missing folder above it throws. The walk ends by length, so `path` has to lie
// below the test root.
void open_to_others(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        ::chmod(path.c_str(), (st.st_mode & 07777) | (S_ISDIR(st.st_mode) ? 0055 : 0044));
    for (std::string up = tool::ospath::dirname(path); up.size() >= test_root().size();
         up = tool::ospath::dirname(up)) {
        if (::stat(up.c_str(), &st) != 0) throw std::runtime_error("cannot open " + up + " to others");
        ::chmod(up.c_str(), (st.st_mode & 07777) | 0011);
        // The parent of "/" is "/" again, so without this the loop would not end.
        if (up == "/") break;
    }
}

namespace {

constexpr const char* kAbiLibrary = "libvidadizuruvu.so.0";

// `from` at `to`: a hard link where both lie on one file system, else a copy with its mode.
void place(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::create_directories(to.parent_path());
    if (std::filesystem::is_directory(from)) {
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec);
    } else {
        // A hard link to the symbolic link itself would keep pointing back into the build tree.
        const std::filesystem::path file = std::filesystem::canonical(from);  // a library's name is a link
        std::filesystem::create_hard_link(file, to, ec);
        // A successful copy clears the error the failed link left in `ec`, so the check below sees
        // only the last attempt.
        if (ec) std::filesystem::copy_file(file, to, ec);
    }
    if (ec) throw std::runtime_error("cannot place " + from.string() + " at " + to.string() + ": " + ec.message());
}

// Others may read everything below `top` and enter every folder.
void open_below(const std::string& top) {
    for (auto& e : std::filesystem::recursive_directory_iterator(top)) {
        struct stat st {};
        // chmod follows links and would change the target, which may lie outside `top`.
        if (::lstat(e.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        ::chmod(e.path().c_str(), (st.st_mode & 07777) | (S_ISDIR(st.st_mode) ? 0055 : 0044));
    }
    // The iterator leaves out `top` itself; this opens it and the folders above it.
    open_to_others(top);
}

}  // namespace

// The lock is held while the layout is made, so two threads asking for one program do not both
// build it. The folder number is the count of programs made before: "reachable-0", then
// "reachable-1".
std::string reachable_program(const std::string& program) {
    static std::mutex mu;
    static std::map<std::string, std::string> made;
    std::lock_guard lk(mu);
    if (auto it = made.find(program); it != made.end()) return it->second;
    const std::string top = test_root() + "/reachable-" + std::to_string(made.size());
    const std::string share = top + "/share/orvane-tarnixer";
    const std::string bin = top + "/bin/" + tool::ospath::basename(program);
    place(program, bin);
    place(tool::settings::data_dir(), share + "/data");
    place(tool::settings::report_work_dir(), share + "/report");
    place(tool::settings::assessment_template_dir(), share + "/ovcheck/report/template");
    // The ABI library the build tree's programs find through their run path.
    for (std::string up = tool::ospath::dirname(program); up.size() > 1; up = tool::ospath::dirname(up)) {
        // Looked for from the program's own folder upwards, the nearest match winning; without one
        // the layout simply has no lib folder.
        const std::string lib = up + "/vidadizuruvu/" + kAbiLibrary;
        if (std::filesystem::exists(lib)) {
            place(lib, top + "/lib/" + kAbiLibrary);
            break;
        }
    }
    open_below(top);
    // Recorded only once everything is placed and opened, so a failure is not remembered as made.
    return made[program] = bin;
}

tool::ProcessResult run_as_other_user(const tool::Argv& given, const tool::EnvList& given_env, unsigned hang_seconds) {
    tool::Argv argv = given;
    argv.at(0) = reachable_program(argv[0]);
    tool::EnvList env = given_env;
    // argv[0] is now <top>/bin/<name>, so two dirname steps give <top>.
    const std::string lib = tool::ospath::dirname(tool::ospath::dirname(argv[0])) + "/lib/" + kAbiLibrary;
    const bool named = std::any_of(env.begin(), env.end(),
                                   [](const auto& kv) { return kv.first == "TARNIXER_VIDADIZURUVU"; });
    if (!named && std::filesystem::exists(lib)) env.emplace_back("TARNIXER_VIDADIZURUVU", lib);
    TempDir streams("otheruser");
    const std::string out_path = streams / "out", err_path = streams / "err";
    // Opened before the fork, while still root: the child inherits the descriptors and needs no
    // rights on the 0600 files. Files, unlike pipes, cannot fill up and block the child while the
    // parent waits.
    const tool::fs::Fd out(::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const tool::fs::Fd err(::open(err_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out || !err) throw std::runtime_error("cannot open the stream files");
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // Pointers are taken only after `env_text` is complete, since growing the vector may move its
    // strings.
    for (auto& e : env_text) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the test process has threads.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // dup2 clears close-on-exec on the copies, so the program keeps streams 0 to 2 while the
        // originals close at the exec.
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) ::_exit(126);
        // The user goes last: after setuid the process could no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(125);
        if (::chdir("/") != 0) ::_exit(124);
        ::alarm(hang_seconds);  // kept across the exec
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    tool::ProcessResult r;
    // Exit code 3 gives 3, an end by SIGKILL gives -9.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

int as_other_user(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(125);
        ::_exit(body() & 0xff);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    // Signals count up from 128 here, so SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

HeldByOtherUser::HeldByOtherUser(const std::string& path) {
    tool::fs::Fd ready_read, ready_write, release_read;
    if (!tool::fs::open_pipe(ready_read, ready_write) || !tool::fs::open_pipe(release_read, release_))
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls: the test process has threads. The release pipe ends
        // when the parent closes its end, so the child keeps none of it.
        release_.reset();
        ready_read.reset();
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(125);
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(124);
        const char byte = 1;
        if (::write(ready_write.get(), &byte, 1) != 1) ::_exit(123);
        char ignored;
        while (::read(release_read.get(), &ignored, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    // With the parent's copy closed, a child that ends without its byte makes the read below
    // return 0 instead of blocking.
    ready_write.reset();
    release_read.reset();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    char byte = 0;
    ssize_t n;
    while ((n = ::read(ready_read.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    ready_read.reset();
    if (n != 1) {
        // The destructor does not run when a constructor throws, so the child is reaped here.
        release_.reset();
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the other user could not lock " + path);
    }
}

HeldByOtherUser::~HeldByOtherUser() {
    // Waiting afterwards means the child has ended, and its lock with it, before the destructor
    // returns.
    release_.reset();  // the holder ends at the end of its pipe
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace testsupport
