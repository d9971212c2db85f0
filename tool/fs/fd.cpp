#include "tool/fs/fd.hpp"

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
    const int old = std::exchange(fd_, -1);
    // EINTR still leaves the descriptor closed on Linux: it is never closed twice.
    if (old >= 0 && ::close(old) != 0 && errno != EINTR) throw_errno(path);
}

}  // namespace tool::fs
