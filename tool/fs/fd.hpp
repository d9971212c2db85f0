#pragma once
// The one owning file descriptor of the programs: move-only, closed when it goes.
#include <sys/types.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace tool::fs {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    /// Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    /// Closes what is held (keeping errno, so that a failure being reported is not overwritten)
    /// and takes `fd`.
    void reset(int fd = -1) noexcept;
    /// Closes what is held and says how that went: where written data may first fail at close
    /// (a full disk on a network file system), OSError naming `path`. Nothing held: nothing done.
    void close(const std::optional<std::string>& path = std::nullopt);

private:
    int fd_ = -1;
};

/// A pipe, both ends close-on-exec and owned from the start; false with errno set when none can
/// be made.
bool open_pipe(Fd& read_end, Fd& write_end);

/// Sets the mode of what `fd` refers to, an O_PATH descriptor too (fchmod refuses those): through
/// its name in /proc/self/fd, which reaches that very file. False with errno set on failure.
bool chmod_fd(int fd, mode_t mode);

}  // namespace tool::fs
