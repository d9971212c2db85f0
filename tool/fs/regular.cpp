#include "tool/fs/regular.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "tool/base/fileio.hpp"
#include "tool/exception.hpp"
#include "tool/fs/chase.hpp"

namespace tool::fs {

namespace {

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

/// The errno that says why an entry of this type is not read.
int refusal(mode_t mode) {
    if (S_ISLNK(mode)) return ELOOP;
    if (S_ISDIR(mode)) return EISDIR;
    return EINVAL;
}

/// `path` split at its last "/": the folder ("" for none; "/" kept for the host's root) and the
/// name after it.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

bool plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

/// The regular file `name` in `dir_fd`: its folders as the system resolves them, the last
/// component never followed.
Fd open_one(int dir_fd, const std::string& name, struct stat* st) {
    // Looked at before it is opened: opening a device or a FIFO can already do something.
    struct stat before {};
    if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return Fd();
    if (!S_ISREG(before.st_mode)) {
        errno = refusal(before.st_mode);
        return Fd();
    }
    Fd fd(::openat(dir_fd, name.c_str(), kReadFlags));
    if (!fd) return fd;
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return Fd();
    if (!S_ISREG(now.st_mode) || now.st_ino != before.st_ino || now.st_dev != before.st_dev) {
        // Exchanged for something else in between.
        fd.reset();
        errno = S_ISREG(now.st_mode) ? EAGAIN : refusal(now.st_mode);
        return fd;
    }
    if (st) *st = now;
    return fd;
}

/// The folder part of a path as the system resolves it, relative to `dir_fd`; "" is `dir_fd`.
Fd open_folder_at(int dir_fd, std::string_view folder) {
    const std::string text(folder.empty() ? "." : folder);
    return Fd(::openat(dir_fd, text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

Fd open_regular_at(int dir_fd, std::string_view name, FinalLink links, struct stat* st) {
    if (links == FinalLink::refused) return open_one(dir_fd, std::string(name), st);
    // Each link read from the folder that holds it and resolved from there, as the system does.
    Fd held;
    int at = dir_fd;
    std::string next(name);
    // Owners of the links followed that are not the caller: each must own the file reached.
    std::vector<uid_t> owners;
    for (int hops = 0;; ++hops) {
        const auto [folder, last] = split_last(next);
        if (!plain_name(last)) return open_one(at, next, st);  // a folder at most
        Fd dir = open_folder_at(at, folder);
        if (!dir) return dir;
        const std::string leaf(last);
        struct stat got {};
        Fd fd = open_one(dir.get(), leaf, &got);
        if (fd) {
            for (const uid_t owner : owners)
                if (owner != got.st_uid) {
                    errno = EACCES;
                    return Fd();
                }
            if (st) *st = got;
            return fd;
        }
        if (errno != ELOOP) return fd;
        if (hops >= kChaseMaxLinks) return Fd();  // ELOOP, as the system gives after 40
        if (links == FinalLink::owner_matched) {
            struct stat link {};
            if (::fstatat(dir.get(), leaf.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return Fd();
            if (link.st_uid != ::geteuid()) owners.push_back(link.st_uid);
        }
        std::string target;
        if (const int err = read_link_at(dir.get(), leaf.c_str(), target)) {
            errno = err == EINVAL ? EAGAIN : err;  // no link any more: exchanged in between
            return Fd();
        }
        held = std::move(dir);
        at = held.get();
        next = std::move(target);
    }
}

Fd open_regular(const std::string& path, FinalLink links, struct stat* st) {
    return open_regular_at(AT_FDCWD, path, links, st);
}

Fd open_regular_below(int root_fd, std::string_view path, unsigned how, struct stat* st) {
    const auto [folder, name] = split_last(path);
    if (!plain_name(name)) {
        const Fd whole = chase(root_fd, path, O_PATH | O_CLOEXEC, how);
        if (whole) errno = EISDIR;
        return Fd();
    }
    Fd dir;
    if (!folder.empty()) {
        dir = chase(root_fd, folder, O_PATH | O_DIRECTORY | O_CLOEXEC, how | chase_dir);
        if (!dir) return dir;
    }
    return open_one(dir ? dir.get() : root_fd, std::string(name), st);
}

Fd must_open_regular(const std::string& path, FinalLink links, struct stat* st) {
    Fd fd = open_regular(path, links, st);
    if (!fd) throw OSError(errno, path);
    return fd;
}

std::string read_regular(const std::string& path) { return read_fd(must_open_regular(path), path); }

int read_link_at(int dir_fd, const char* name, std::string& target) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(dir_fd, name, buf, sizeof buf);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= sizeof buf) return ENAMETOOLONG;
    target.assign(buf, static_cast<size_t>(n));
    return 0;
}

std::string read_link(const std::string& path) {
    std::string target;
    if (const int err = read_link_at(AT_FDCWD, path.c_str(), target)) throw OSError(err, path);
    return target;
}

}  // namespace tool::fs
