#include "tool/fs/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "tool/base/pyjson.hpp"
#include "tool/base/pyrepr.hpp"

namespace tool::fs {

namespace {

std::string seconds_text(double s) {
    const double whole = std::floor(s);
    return whole == s && s < 1e15 ? std::to_string(static_cast<long long>(whole)) : py_float_repr(s);
}

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t kLockMode = 0600;

// Only a regular file of the running user serves: a folder, FIFO or device planted at the path
// ends the step, and so does another user's file (they could hold the lock at will).
Fd checked(Fd fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno(path);
    if (!S_ISREG(st.st_mode)) throw OSError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
    if (st.st_uid != ::geteuid()) throw ForeignLockFile(path, st.st_uid);
    // A second name may be one another user gave a file of ours (a host without
    // fs.protected_hardlinks): its mode is not the lock's to change.
    if (st.st_nlink > 1)
        throw RefusedEntry(EMLINK, path,
                           "the lock file has " + std::to_string(st.st_nlink) + " names; a lock file has only its own");
    // A lock file left by an earlier version, or made under another umask, is closed to others.
    if ((st.st_mode & 07777) != kLockMode && ::fchmod(fd.get(), kLockMode) != 0) throw_errno(path);
    return fd;
}

// An open refused for want of rights: another user's file (0600) is named as one.
[[noreturn]] void refused(const std::string& path) {
    const int err = errno;
    struct stat st {};
    if (err == EACCES && ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
        throw ForeignLockFile(path, st.st_uid);
    throw OSError(err, path);
}

enum class Make { when_missing, always, never };

Fd open_lock_file(const std::string& path, Make make) {
    // An entry may come or go between the two opens: a few rounds settle it.
    for (int round = 0; round < 16; ++round) {
        if (make != Make::always) {
            Fd fd(::open(path.c_str(), kOpenFlags));
            if (fd) return checked(std::move(fd), path);
            if (errno != ENOENT || make == Make::never) refused(path);
        }
        // The mode is given whole, whatever the umask: fchmod in checked() sees to that.
        Fd fd(::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, kLockMode));
        if (fd) return checked(std::move(fd), path);
        if (errno != EEXIST || make == Make::always) refused(path);
    }
    throw OSError(EAGAIN, path);
}

struct Holder {
    pid_t pid;
    std::string command;
    std::optional<uid_t> uid;
};

// The first field of the "Uid:" line of /proc/<pid>/status is the real user, the second the
// effective one that the lock was taken as.
std::optional<uid_t> process_user(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        unsigned long real = 0, effective = 0;
        if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) return static_cast<uid_t>(effective);
    }
    return std::nullopt;
}

// The holders the kernel's lock table names for the file (device and inode); waiters ("->")
// hold nothing. The table is the kernel's own, never another user's text.
std::vector<Holder> holders(const struct stat& file, size_t most) {
    std::vector<Holder> found;
    std::ifstream in("/proc/locks");
    std::string line;
    while (found.size() < most && std::getline(in, line)) {
        char kind[16], type[16], access[16];
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (line.find("->") != std::string::npos) continue;
        if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, type, access, &pid, &major, &minor,
                        &inode) != 7)
            continue;
        if (pid <= 0 || makedev(major, minor) != file.st_dev || inode != file.st_ino) continue;
        std::string command;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, command);
        found.push_back({static_cast<pid_t>(pid), command, process_user(static_cast<pid_t>(pid))});
    }
    return found;
}

}  // namespace

ForeignLockFile::ForeignLockFile(const std::string& path, uid_t owner)
    : RefusedEntry(EACCES, path,
                   "the lock file belongs to " + user_text(owner) + "; a run uses only lock files of its own user"),
      owner(owner) {}

LockTimeout::LockTimeout(const std::string& path, double seconds)
    : PyError("the lock '" + path + "' was not free within " + seconds_text(seconds) + " seconds"), path(path) {}

FileLock::FileLock(const std::string& path, double wait_seconds, Mode mode) : FileLock(open(path, mode)) {
    wait(wait_seconds);
}

FileLock FileLock::open(const std::string& path, Mode mode) {
    return FileLock(Opened{}, path, open_lock_file(path, Make::when_missing), mode);
}

FileLock FileLock::create_new(const std::string& path, Mode mode) {
    return FileLock(Opened{}, path, open_lock_file(path, Make::always), mode);
}

FileLock FileLock::existing(const std::string& path, Mode mode) {
    return FileLock(Opened{}, path, open_lock_file(path, Make::never), mode);
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), locked_(other.locked_), mode_(other.mode_) {
    other.locked_ = false;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        locked_ = std::exchange(other.locked_, false);
        mode_ = other.mode_;
    }
    return *this;
}

FileLock::~FileLock() = default;  // closing the descriptor releases the lock

bool FileLock::try_lock() { return wait_until(Clock::now()); }

FileLock::Clock::time_point FileLock::after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool FileLock::wait(double seconds) { return wait_until(after(seconds)); }

bool FileLock::wait_until(Clock::time_point deadline, const std::function<void()>& on_wait) {
    const int op = (mode_ == Mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    bool told = false;
    for (;;) {
        if (::flock(fd_.get(), op) == 0) return locked_ = true;
        locked_ = false;  // a refused conversion has given up the old lock too
        if (errno != EWOULDBLOCK && errno != EINTR) throw_errno(path_);
        if (Clock::now() >= deadline) return false;
        if (!told && on_wait) on_wait();
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool FileLock::relock(Mode mode, double wait_seconds) {
    mode_ = mode;
    return wait(wait_seconds);
}

bool FileLock::try_exclusive() const { return fd_ && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0; }

bool FileLock::still_at_path() const {
    struct stat mine {
    }, there{};
    return fd_ && ::fstat(fd_.get(), &mine) == 0 && ::lstat(path_.c_str(), &there) == 0 &&
           mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

std::string FileLock::holder_text(const std::string& path) {
    constexpr size_t kMostNamed = 8;
    std::string text = "The lock file '" + path + "' is held by ";
    struct stat st {};
    std::vector<Holder> found;
    if (::lstat(path.c_str(), &st) == 0) found = holders(st, kMostNamed);
    if (found.empty()) return text + "another process.";
    for (size_t i = 0; i < found.size(); ++i) {
        const Holder& h = found[i];
        if (i > 0) text += ", ";
        text += "pid " + std::to_string(h.pid);
        // The name is the holding process's own choice (prctl, exec of any name): shown escaped.
        if (!h.command.empty()) text += " (" + escape_controls(h.command) + ")";
        if (h.uid) text += " of " + user_text(*h.uid);
    }
    return text + ".";
}

}  // namespace tool::fs
