/*
 * Keeps bulky data on disk by offset: append hands out the offset that read later takes, and end_
 * bounds what may be read back. Transfers are positional, so the descriptor's own file position
 * plays no part.
 */
#include "tool/fs/spillfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tool/base/fileio.hpp"
#include "tool/exception.hpp"
#include "tool/fs/filebeside.hpp"

namespace tool::fs {

namespace {

Fd open_unnamed(const std::string& folder) {
    Fd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    // A file system without unnamed files: a named one, removed at once.
    if (errno != EOPNOTSUPP && errno != EISDIR) throw_errno(folder);
    auto [made, name] = create_beside(folder + "/spill", "spill", 0600);
    ::unlink(name.c_str());
    return std::move(made);
}

}  // namespace

// fd_ is declared before shown_, so the folder is opened before its name is moved away.
SpillFile::SpillFile(std::string folder) : fd_(open_unnamed(folder)), shown_(std::move(folder)) {}

SpillFile::SpillFile(Fd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}

std::uint64_t SpillFile::append(std::string_view data) {
    const std::uint64_t at = end_;
    write_at(at, data);
    end_ = at + data.size();
    return at;
}

void SpillFile::write_at(std::uint64_t at, std::string_view data) {
    if (!pwrite_all(fd_.get(), data, static_cast<std::int64_t>(at))) throw OSError(errno, shown_);
    if (at + data.size() > end_) end_ = at + data.size();
}

std::string SpillFile::read(std::uint64_t at, std::size_t size) const {
    // Subtracting avoids an overflow of at + size: with end_ 100, at 90 and size 20, 20 > 10 gives
    // EIO.
    if (at > end_ || size > end_ - at) throw OSError(EIO, shown_);
    std::string data(size, '\0');
    // Cleared so that a failure that sets no errno is reported as EIO, not as a stale error.
    errno = 0;
    if (!pread_all(fd_.get(), data.data(), size, static_cast<std::int64_t>(at)))
        throw OSError(errno ? errno : EIO, shown_);
    return data;
}

}  // namespace tool::fs
