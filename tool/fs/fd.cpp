/*
 * Closes owned descriptors, makes pipes and sets modes by descriptor; an Fd gives up its old
 * number before the close.
 */
#include "tool/fs/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool/exception.hpp"

namespace tool::fs {

void Fd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
        const int saved = errno;
        ::close(old);
        errno = saved;
    }
}

void Fd::close(const std::optional<std::string>& path) {
    // Emptied before a throw, so the destructor never closes this number again.
    const int old = std::exchange(fd_, -1);
    // EINTR still leaves the descriptor closed on Linux: it is never closed twice.
    if (old >= 0 && ::close(old) != 0 && errno != EINTR) throw_errno(path);
}

bool open_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    // On failure both ends keep what they held.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end.reset(p[0]);
    write_end.reset(p[1]);
    return true;
}

bool chmod_fd(int fd, mode_t mode) {
    // chmod follows this link to the open file; without /proc mounted it fails.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(self.c_str(), mode) == 0;
}

}  // namespace tool::fs
