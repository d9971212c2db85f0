/*
 * Loops around the raw system calls until the whole transfer is done, retrying when a signal
 * interrupts. The string readers throw on failure; the others return false and leave the
 * descriptor open for the caller.
 */
#include "tool/base/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tool/exception.hpp"

namespace tool {

std::string read_file(const std::string& path) {
    fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_errno(path);
    return read_fd(std::move(fd), path);
}

std::string read_fd(fs::Fd fd, const std::string& path) {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path);
        }
        // Zero marks the end; a read shorter than the buffer does not, so the loop goes on.
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

bool write_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(w);
    }
    return true;
}

bool pread_all(int fd, void* buf, std::size_t n, std::int64_t at) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        // Zero is an early end: 100 bytes wanted at offset 50 of a 120-byte file gives 70, then 0,
        // so false with `buf` partly filled.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

bool pwrite_all(int fd, std::string_view data, std::int64_t at) {
    while (!data.empty()) {
        ssize_t w = ::pwrite(fd, data.data(), data.size(), at);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        // No progress sets no errno, and looping on could spin forever.
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(w));
        at += w;
    }
    return true;
}

}  // namespace tool
