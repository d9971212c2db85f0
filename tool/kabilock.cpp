#include "tool/kabilock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "tool/exception.hpp"
#include "tool/fileio.hpp"
#include "tool/utils.hpp"

namespace tool {

std::string kabi_lock_file() { return kabi_result_dir() + ".ksymcheck.lock"; }

KabiLock::KabiLock() {
    makedirs(kabi_result_dir(), 0755, true);
    const std::string path = kabi_lock_file();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) throw_errno(path);
    // Each object opens the file anew, so the lock excludes other threads of this process too.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd_);
        throw OSError(err, path);
    }
}

KabiLock::~KabiLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace tool
