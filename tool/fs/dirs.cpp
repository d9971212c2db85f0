#include "tool/fs/dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "tool/exception.hpp"
#include "tool/fs/trusteddir.hpp"

namespace tool::fs {

std::vector<std::string> list_dir(const std::string& path) {
    // The flags opendir(3) opens with: a FIFO never blocks.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw_errno(path);
    std::vector<DirEntry> entries;
    const bool listed = list_dir_at(fd, entries);
    const int err = errno;
    ::close(fd);
    if (!listed) throw OSError(err, path);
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
    int fd = ::openat(dirfd, name, kDirFlags);
    if (fd < 0) {
        // A folder this user may not read: its mode is changed through a descriptor of that very
        // folder (an entry swapped for a link since the fstatat is never followed).
        const int path_fd = ::openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (path_fd < 0) return;
        const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
        const int changed = ::chmod(self.c_str(), 0700);
        if (changed == 0) fd = ::openat(path_fd, ".", kDirFlags);
        ::close(path_fd);
        if (fd < 0) return;
    }
    ::fchmod(fd, 0700);
    std::vector<DirEntry> entries;
    list_dir_at(fd, entries);  // what could be read goes; the folder then stays if it is not empty
    for (const auto& e : entries) remove_at(fd, e.name.c_str());
    ::close(fd);
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

void remove_tree(const std::string& given) {
    std::string path = given;
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    std::string parent = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (parent.empty()) parent = "/";
    std::string leaf = path.substr(path.rfind('/') + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return;
    int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return;
    remove_at(pfd, leaf.c_str());
    ::close(pfd);
}

}  // namespace tool::fs
