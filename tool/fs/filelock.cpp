#include "tool/fs/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "tool/pyjson.hpp"
#include "tool/settings.hpp"

namespace tool::fs {

double lock_wait_seconds() {
    const std::string v = settings::value("LOCK_WAIT", "600");
    char* end = nullptr;
    const double s = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !std::isfinite(s) || s <= 0) return 600;
    return s;
}

namespace {

std::string seconds_text(double s) {
    const double whole = std::floor(s);
    return whole == s && s < 1e15 ? std::to_string(static_cast<long long>(whole)) : py_float_repr(s);
}

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Only a regular file serves: a folder, FIFO or device planted at the path ends the step.
int checked(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw OSError(err, path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw OSError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
    }
    return fd;
}

enum class Make { when_missing, always, never };

int open_lock_file(const std::string& path, Make make, unsigned file_mode) {
    // An entry may come or go between the two opens: a few rounds settle it.
    for (int round = 0; round < 16; ++round) {
        if (make != Make::always) {
            // A file that is there is opened read-only: it may be another user's.
            const int fd = ::open(path.c_str(), kOpenFlags);
            if (fd >= 0) return checked(fd, path);
            if (errno != ENOENT || make == Make::never) throw_errno(path);
        }
        const int fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, file_mode);
        if (fd >= 0) return checked(fd, path);
        if (errno != EEXIST || make == Make::always) throw_errno(path);
    }
    throw OSError(EAGAIN, path);
}

}  // namespace

LockTimeout::LockTimeout(const std::string& path, double seconds)
    : PyError("the lock '" + path + "' was not free within " + seconds_text(seconds) + " seconds"), path(path) {}

FileLock::FileLock(const std::string& path, double wait_seconds, Mode mode) : FileLock(open(path, mode)) {
    wait(wait_seconds);
}

FileLock FileLock::open(const std::string& path, Mode mode, unsigned file_mode) {
    return FileLock(Opened{}, path, open_lock_file(path, Make::when_missing, file_mode), mode);
}

FileLock FileLock::create_new(const std::string& path, Mode mode, unsigned file_mode) {
    return FileLock(Opened{}, path, open_lock_file(path, Make::always, file_mode), mode);
}

FileLock FileLock::existing(const std::string& path, Mode mode) {
    return FileLock(Opened{}, path, open_lock_file(path, Make::never, 0), mode);
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), locked_(other.locked_), mode_(other.mode_) {
    other.fd_ = -1;
    other.locked_ = false;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        locked_ = other.locked_;
        mode_ = other.mode_;
        other.fd_ = -1;
        other.locked_ = false;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

bool FileLock::try_lock() { return wait_until(Clock::now()); }

FileLock::Clock::time_point FileLock::after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool FileLock::wait(double seconds) { return wait_until(after(seconds)); }

bool FileLock::wait_until(Clock::time_point deadline, const std::function<void()>& on_wait) {
    const int op = (mode_ == Mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    bool told = false;
    for (;;) {
        if (::flock(fd_, op) == 0) return locked_ = true;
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

bool FileLock::try_exclusive() const { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

bool FileLock::still_at_path() const {
    struct stat mine {
    }, there{};
    return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
           mine.st_ino == there.st_ino;
}

}  // namespace tool::fs
