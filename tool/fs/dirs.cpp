#include "tool/fs/dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/trusteddir.hpp"

namespace tool::fs {

std::vector<std::string> list_dir(const std::string& path) {
    // The flags opendir(3) opens with: a FIFO never blocks.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw_errno(path);
    std::vector<DirEntry> entries;
    if (!list_dir_at(fd.get(), entries)) throw_errno(path);
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.name));
    return names;
}

bool list_dir_at(int fd, std::vector<DirEntry>& into) {
    into.clear();
    // Read on `fd` itself, from its start (it may have been listed before): a tree walk lists
    // every folder of a package, and a directory stream of its own costs five calls more.
    if (::lseek(fd, 0, SEEK_SET) < 0) return false;
    alignas(struct dirent64) char buf[32768];
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") into.push_back({std::string(name), e->d_type});
            at += e->d_reclen;
        }
    }
}

void makedirs(const std::string& path, unsigned mode, bool exist_ok) {
    make_checked_dirs(path, {.mode = mode, .parents = true, .exist_ok = exist_ok});
}

void make_missing_dir(const std::string& path, const MissingDir& how) {
    const DirReached there = check_dir_path(path);
    if (there == DirReached::folder || there == DirReached::other) return;
    if (there == DirReached::dangling && how.any_entry) return;
    make_checked_dirs(path, {.mode = how.mode, .parents = how.parents, .exist_ok = true});
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void remove_at(int dirfd, const char* name) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(dirfd, name, 0);
        return;
    }
    Fd fd(::openat(dirfd, name, kDirFlags));
    if (!fd) {
        // A folder this user may not read: its mode is changed through a descriptor of that very
        // folder (an entry swapped for a link since the fstatat is never followed).
        const Fd path_fd(::openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!path_fd) return;
        if (chmod_fd(path_fd.get(), 0700)) fd.reset(::openat(path_fd.get(), ".", kDirFlags));
        if (!fd) return;
    }
    ::fchmod(fd.get(), 0700);
    std::vector<DirEntry> entries;
    list_dir_at(fd.get(), entries);  // what could be read goes; the folder then stays if it is not empty
    for (const auto& e : entries) remove_at(fd.get(), e.name.c_str());
    fd.reset();
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

void remove_tree(const std::string& given) {
    std::string path = given;
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    std::string parent = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (parent.empty()) parent.assign(1, '/');  // not = "/": g++ 12 takes that for an overlapping copy
    std::string leaf = path.substr(path.rfind('/') + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return;
    const Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (pfd) remove_at(pfd.get(), leaf.c_str());
}

}  // namespace tool::fs
