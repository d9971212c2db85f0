#include "tool/safetree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "tool/pytext.hpp"
#include "tool/fileio.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/ospath.hpp"

namespace tool {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

mode_t safe_mode(mode_t mode) { return mode & 01777; }  // no setuid/setgid

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    throw UnsafeEntryError("refused archive member " + py_repr(name) + ": " + why);
}

// A later member replaces an earlier non-directory of the same name: the old entry is unlinked,
// so nothing is ever written through what was there.
void make_room(int pfd, const std::string& leaf, const std::string& name) {
    struct stat st;
    if (::fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) refuse(name, "a directory stands in its place");
        ::unlinkat(pfd, leaf.c_str(), 0);
    }
}

void set_times_at(int dirfd, const std::string& leaf, int64_t mtime) {
    timespec ts[2];
    ts[0].tv_sec = mtime;
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    ::utimensat(dirfd, leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

SafeTree::SafeTree(std::string root) : root_(std::move(root)) {
    if (::mkdir(root_.c_str(), 0755) != 0 && errno != EEXIST) throw_errno(root_);
    root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) throw_errno(root_);
}

SafeTree::~SafeTree() {
    if (cached_fd_ >= 0) ::close(cached_fd_);
    if (root_fd_ >= 0) ::close(root_fd_);
}

std::optional<std::string> SafeTree::clean_name(std::string_view name) {
    std::vector<std::string> parts;
    for (auto& comp : py_split(name, "/")) {
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") return std::nullopt;
        parts.push_back(comp);
    }
    if (parts.empty()) return std::nullopt;
    return py_join(parts, "/");
}

// Opens the parent directory of `clean` (creating missing directories when asked), never
// following a link on the way. Returns a descriptor owned by the cache.
int SafeTree::parent_fd(const std::string& clean, std::string& leaf, bool create) {
    size_t slash = clean.rfind('/');
    std::string dir = slash == std::string::npos ? "" : clean.substr(0, slash);
    leaf = slash == std::string::npos ? clean : clean.substr(slash + 1);
    if (dir.empty()) return root_fd_;
    if (cached_fd_ >= 0 && cached_dir_ == dir) return cached_fd_;
    int fd = ::dup(root_fd_);
    if (fd < 0) throw_errno(root_);
    for (auto& comp : py_split(dir, "/")) {
        int next = ::openat(fd, comp.c_str(), kDirFlags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, comp.c_str(), 0700) != 0 && errno != EEXIST) {
                int e = errno;
                ::close(fd);
                throw OSError(e, root_ + "/" + dir);
            }
            next = ::openat(fd, comp.c_str(), kDirFlags);
        }
        if (next < 0) {
            int e = errno;
            ::close(fd);
            if (e == ELOOP || e == ENOTDIR) refuse(clean, "a path component is not a directory");
            throw OSError(e, root_ + "/" + dir);
        }
        ::close(fd);
        fd = next;
    }
    if (cached_fd_ >= 0) ::close(cached_fd_);
    cached_fd_ = fd;
    cached_dir_ = dir;
    return fd;
}

void SafeTree::make_dir(const std::string& name, mode_t mode, std::optional<int64_t> mtime) {
    auto clean = clean_name(name);
    if (!clean) {
        auto parts = py_split(name, "/");
        if (std::find(parts.begin(), parts.end(), "..") != parts.end()) refuse(name, "it leaves the destination");
        return;  // the root itself
    }
    std::string leaf;
    int pfd = parent_fd(*clean, leaf, true);
    if (::mkdirat(pfd, leaf.c_str(), 0700) != 0) {
        if (errno != EEXIST) throw OSError(errno, root_ + "/" + *clean);
        struct stat st;
        if (::fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            refuse(name, "a non-directory stands in its place");
    }
    dirs_.push_back({*clean, safe_mode(mode), mtime});
}

int SafeTree::create_file(const std::string& name, mode_t mode) {
    auto clean = clean_name(name);
    if (!clean) refuse(name, "it leaves the destination");
    std::string leaf;
    int pfd = parent_fd(*clean, leaf, true);
    make_room(pfd, leaf, name);
    int fd = ::openat(pfd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw OSError(errno, root_ + "/" + *clean);
    ::fchmod(fd, safe_mode(mode) & 07777);
    return fd;
}

void SafeTree::write_file(const std::string& name, mode_t mode, std::string_view data, std::optional<int64_t> mtime) {
    int fd = create_file(name, mode);
    if (!write_all(fd, data)) {
        int e = errno;
        ::close(fd);
        throw OSError(e, root_ + "/" + name);
    }
    ::close(fd);
    if (mtime) set_mtime(name, *mtime);
}

void SafeTree::make_symlink(const std::string& name, const std::string& target, std::optional<int64_t> mtime) {
    auto clean = clean_name(name);
    if (!clean) refuse(name, "it leaves the destination");
    std::string leaf;
    int pfd = parent_fd(*clean, leaf, true);
    make_room(pfd, leaf, name);
    if (::symlinkat(target.c_str(), pfd, leaf.c_str()) != 0) throw OSError(errno, root_ + "/" + *clean);
    if (mtime) set_times_at(pfd, leaf, *mtime);
}

void SafeTree::make_hardlink(const std::string& name, const std::string& existing) {
    auto clean = clean_name(name);
    auto src = clean_name(existing);
    if (!clean) refuse(name, "it leaves the destination");
    if (!src) refuse(existing, "it leaves the destination");
    std::string src_leaf;
    int sfd = ::dup(parent_fd(*src, src_leaf, false));
    struct stat st;
    if (::fstatat(sfd, src_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        ::close(sfd);
        refuse(name, "its link target is not a file written before");
    }
    std::string leaf;
    int pfd = parent_fd(*clean, leaf, true);
    if (::fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            ::close(sfd);
            refuse(name, "a directory stands in its place");
        }
        ::unlinkat(pfd, leaf.c_str(), 0);
    }
    int rc = ::linkat(sfd, src_leaf.c_str(), pfd, leaf.c_str(), 0);
    int e = errno;
    ::close(sfd);
    if (rc != 0) throw OSError(e, root_ + "/" + *clean);
}

void SafeTree::set_mtime(const std::string& name, int64_t mtime) {
    auto clean = clean_name(name);
    if (!clean) return;
    std::string leaf;
    int pfd = parent_fd(*clean, leaf, false);
    set_times_at(pfd, leaf, mtime);
}

bool SafeTree::is_special(mode_t mode) {
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

void SafeTree::finish() {
    // Deepest first, so a read-only parent is closed only after its children got their modes.
    std::stable_sort(dirs_.begin(), dirs_.end(), [](const PendingDir& a, const PendingDir& b) {
        return std::count(a.name.begin(), a.name.end(), '/') > std::count(b.name.begin(), b.name.end(), '/');
    });
    if (cached_fd_ >= 0) {
        ::close(cached_fd_);
        cached_fd_ = -1;
        cached_dir_.clear();
    }
    for (auto& d : dirs_) {
        std::string leaf;
        int pfd = parent_fd(d.name, leaf, false);
        int fd = ::openat(pfd, leaf.c_str(), kDirFlags);
        if (fd < 0) continue;
        ::fchmod(fd, d.mode & 07777);
        ::close(fd);
        if (d.mtime) set_times_at(pfd, leaf, *d.mtime);
    }
    dirs_.clear();
}

std::optional<std::string> resolve_below(const std::string& root, std::string_view path) {
    std::vector<std::string> pending;  // a stack: the next component at the back
    auto push_parts = [&](std::string_view text) {
        std::vector<std::string> parts = py_split(text, "/");
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            if (!it->empty() && *it != ".") pending.push_back(std::move(*it));
    };
    push_parts(path);
    std::string base = root;
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    if (base == "/") base.clear();
    std::string here = base;  // the root and the components resolved so far
    std::vector<size_t> marks;  // length of `here` before each resolved component
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == "..") {
            if (marks.empty()) return std::nullopt;
            here.resize(marks.back());
            marks.pop_back();
            continue;
        }
        marks.push_back(here.size());
        here += "/";
        here += part;
        struct stat st;
        if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        if (++links > 40) throw OSError(ELOOP, root + "/" + std::string(path));
        std::string target = ospath::readlink(here);
        here.resize(marks.back());
        marks.pop_back();
        if (target.starts_with('/')) {
            here.resize(base.size());
            marks.clear();
        }
        push_parts(target);
    }
    return here.empty() ? "/" : here;
}

bool stat_below(const std::string& root, std::string_view path, struct stat& st) {
    std::optional<std::string> real;
    try {
        real = resolve_below(root, path);
    } catch (const OSError&) {
        return false;
    }
    return real && ::stat(real->c_str(), &st) == 0;
}

namespace {

// Deeper than any path the system takes ("a/" per level): a hostile tree ends here.
constexpr size_t kMaxWalkDepth = PATH_MAX / 2;

/// The components of `rel`, nothing for a ".." (a walk below a root never climbs).
std::optional<std::vector<std::string>> below_parts(std::string_view rel) {
    std::vector<std::string> parts;
    for (auto& comp : py_split(rel, "/")) {
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") return std::nullopt;
        parts.push_back(std::move(comp));
    }
    return parts;
}

/// A descriptor on `root` + the first `count` of `parts`, each opened without following a link;
/// -1 with errno set otherwise.
int open_dir_below(const std::string& root, const std::vector<std::string>& parts, size_t count) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i < count; ++i) {
        int next = ::openat(fd, parts[i].c_str(), kDirFlags);
        int e = errno;
        ::close(fd);
        errno = e;
        fd = next;
    }
    return fd;
}

void walk_fd(int fd, const std::string& dir, size_t depth, const BelowVisitor& visit) {
    std::vector<fs::DirEntry> entries;
    if (!fs::list_dir_at(fd, entries)) return;
    std::vector<std::string> files, dirs;
    for (auto& e : entries) {
        unsigned char type = e.type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
        }
        if (type == DT_REG) files.push_back(std::move(e.name));
        else if (type == DT_DIR) dirs.push_back(std::move(e.name));
    }
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());
    visit(dir, fd, files);
    if (depth >= kMaxWalkDepth) return;
    for (const std::string& name : dirs) {
        int sub = ::openat(fd, name.c_str(), kDirFlags);
        if (sub < 0) continue;
        try {
            walk_fd(sub, dir.empty() ? name : dir + "/" + name, depth + 1, visit);
        } catch (...) {
            ::close(sub);  // a visitor's failure leaves no descriptor behind
            throw;
        }
        ::close(sub);
    }
}

}  // namespace

bool lstat_below(const std::string& root, std::string_view rel, struct stat& st) {
    auto parts = below_parts(rel);
    if (!parts) return false;
    if (parts->empty()) return ::stat(root.c_str(), &st) == 0;
    int fd = open_dir_below(root, *parts, parts->size() - 1);
    if (fd < 0) return false;
    bool ok = ::fstatat(fd, parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(fd);
    return ok;
}

bool no_link_below(const std::string& root, std::string_view rel) {
    auto parts = below_parts(rel);
    if (!parts) return false;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    bool ok = true;
    for (size_t i = 0; i < parts->size(); ++i) {
        struct stat st;
        if (::fstatat(fd, (*parts)[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;  // missing
        const bool last = i + 1 == parts->size();
        if (S_ISLNK(st.st_mode) || (!last && !S_ISDIR(st.st_mode))) {
            ok = false;
            break;
        }
        if (last) break;
        int next = ::openat(fd, (*parts)[i].c_str(), kDirFlags);
        if (next < 0) {
            ok = false;  // it changed since: trust nothing
            break;
        }
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    return ok;
}

int open_file_at(int dir_fd, const std::string& name) {
    // Looked at before it is opened: opening a device or a FIFO can already do something.
    struct stat before;
    if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(before.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int open_file_below(const std::string& root, std::string_view rel) {
    auto parts = below_parts(rel);
    if (!parts || parts->empty()) {
        errno = EINVAL;
        return -1;
    }
    int dir = open_dir_below(root, *parts, parts->size() - 1);
    if (dir < 0) return -1;
    int fd = open_file_at(dir, parts->back());
    int e = errno;
    ::close(dir);
    errno = e;
    return fd;
}

std::optional<std::string> read_file_below(const std::string& root, std::string_view rel) {
    int fd = open_file_below(root, rel);
    if (fd < 0) return std::nullopt;
    return read_fd(fd, root + "/" + std::string(rel));
}

void walk_below(const std::string& root, std::string_view rel, const BelowVisitor& visit) {
    auto parts = below_parts(rel);
    if (!parts) return;
    int fd = open_dir_below(root, *parts, parts->size());
    if (fd < 0) return;
    try {
        walk_fd(fd, py_join(*parts, "/"), 0, visit);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

}  // namespace tool
