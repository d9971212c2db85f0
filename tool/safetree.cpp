#include "tool/safetree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "tool/fileio.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/ospath.hpp"
#include "tool/pytext.hpp"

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

bool SafeTree::is_special(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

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

namespace {

// The kernel's bound on links followed in one lookup.
constexpr int kMaxLinks = 40;
// Attempts at a step that something changes while it is taken, before EAGAIN (as openat2 gives).
constexpr int kMaxRetries = 64;

// Made as system calls: inside the ABI worker the C library's open functions are the
// confinement's, which calls this.
int sys_openat(int dir_fd, const char* name, int flags) {
    return static_cast<int>(::syscall(SYS_openat, dir_fd, name, flags, 0));
}

/// A step of the walk: a descriptor nobody else sees.
int step_at(int dir_fd, const char* name, int flags) { return sys_openat(dir_fd, name, flags | O_CLOEXEC); }

int fail(int err) {
    errno = err;
    return -1;
}

/// A descriptor closed when the holder goes, unless it is the borrowed root.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd = -1, bool owned = true) {
        if (owned_ && fd_ >= 0) {
            const int e = errno;
            ::close(fd_);
            errno = e;
        }
        fd_ = fd;
        owned_ = owned;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
    bool owned_ = false;
};

/// One component still to walk; `dir` when something follows it ("a/b", "a/"), so it must lead
/// to a directory, its link followed whatever the caller's flags say.
struct Step {
    std::string name;
    bool dir;
};

/// Puts the components of `text` on `pending` (the next one at the back). "." only asks for a
/// directory before it; the last component asks for one when `dir_after` says so.
void push_steps(std::vector<Step>& pending, std::string_view text, bool dir_after) {
    std::vector<Step> steps;
    size_t at = 0;
    while (at <= text.size()) {
        size_t slash = text.find('/', at);
        if (slash == std::string_view::npos) slash = text.size();
        std::string_view name = text.substr(at, slash - at);
        const bool more = slash < text.size();
        if (name == ".") {
            if (!steps.empty()) steps.back().dir = true;
        } else if (!name.empty()) {
            steps.push_back({std::string(name), more});
        } else if (more && !steps.empty()) {
            steps.back().dir = true;
        }
        at = slash + 1;
    }
    if (dir_after && !steps.empty()) steps.back().dir = true;
    pending.insert(pending.end(), std::make_move_iterator(steps.rbegin()), std::make_move_iterator(steps.rend()));
}

struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};

bool identity_of(int fd, Identity& id, mode_t* mode = nullptr) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    if (mode) *mode = st.st_mode;
    return true;
}

unsigned long long kernel_resolve(Resolve how) {
    return (how == Resolve::in_root ? RESOLVE_IN_ROOT : RESOLVE_BENEATH) | RESOLVE_NO_MAGICLINKS;
}

bool openat2_works() {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = kernel_resolve(Resolve::in_root);
    const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how));
    if (fd < 0) return false;  // ENOSYS, or EPERM where a filter refuses what it does not know
    ::close(fd);
    return true;
}

bool refused_flags(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

/// The walk of walk_in_root. With `names` it opens nothing at its end: it gives the names of the
/// path's components below the root once every link is resolved; from a component that is
/// missing (or no directory) on, the rest is taken as written (".." removing a name).
int walk(int root_fd, std::string_view path, int flags, Resolve how, std::vector<std::string>* names) {
    if (refused_flags(flags) || path.find('\0') != std::string_view::npos) return fail(EINVAL);
    if (path.empty()) return fail(ENOENT);
    if (path.size() >= PATH_MAX) return fail(ENAMETOOLONG);
    const bool beneath = how == Resolve::beneath;
    if (beneath && path.starts_with('/')) return fail(EXDEV);
    std::vector<Step> pending;
    push_steps(pending, path, false);
    Fd cur(root_fd, false);
    // The directories from the root down to `cur`: a ".." goes back to the one it came from.
    std::vector<Identity> trail(1);
    if (!identity_of(root_fd, trail[0])) return -1;
    if (names) names->clear();
    int links = 0, retries = 0;
    auto to_root = [&] {
        cur.reset(root_fd, false);
        trail.resize(1);
        if (names) names->clear();
    };
    // The rest of a text path once the file system has no more to say.
    auto as_written = [&](const std::string& first) {
        names->push_back(first);
        while (!pending.empty()) {
            if (pending.back().name != "..")
                names->push_back(std::move(pending.back().name));
            else if (!names->empty())
                names->pop_back();
            pending.pop_back();
        }
        return 0;
    };
    while (!pending.empty()) {
        Step step = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (step.name == "..") {
            if (trail.size() == 1 && beneath) return fail(EXDEV);
            if (trail.size() <= 2) {
                to_root();  // at the root ".." stays there
                continue;
            }
            Fd up(step_at(cur.get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW));
            Identity id;
            if (up.get() < 0 || !identity_of(up.get(), id)) return -1;
            // Moved since it was passed: its parent is no longer the folder the walk came from.
            if (!(id == trail[trail.size() - 2])) return fail(EAGAIN);
            trail.pop_back();
            if (names) names->pop_back();
            cur.reset(up.release());
            continue;
        }
        const bool follow = step.dir || !(flags & O_NOFOLLOW);
        if (last && !follow && !names) return sys_openat(cur.get(), step.name.c_str(), flags);
        Fd entry(step_at(cur.get(), step.name.c_str(), O_PATH | O_NOFOLLOW));
        Identity id;
        mode_t mode = 0;
        if (entry.get() < 0 || !identity_of(entry.get(), id, &mode)) {
            if (names && (errno == ENOENT || errno == ENOTDIR)) return as_written(step.name);
            return -1;
        }
        if (S_ISLNK(mode) && follow) {
            if (++links > kMaxLinks) return fail(ELOOP);
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(entry.get(), "", target, sizeof target);
            if (n < 0) return -1;
            if (static_cast<size_t>(n) >= sizeof target) return fail(ENAMETOOLONG);
            const std::string_view text(target, static_cast<size_t>(n));
            if (text.starts_with('/')) {
                if (beneath) return fail(EXDEV);
                to_root();
            }
            push_steps(pending, text, step.dir);
            continue;
        }
        if (!last) {
            if (!S_ISDIR(mode)) {
                if (names) return as_written(step.name);
                return fail(ENOTDIR);
            }
            cur.reset(entry.release());
            trail.push_back(id);
            if (names) names->push_back(std::move(step.name));
            continue;
        }
        if (names) {
            names->push_back(std::move(step.name));
            return 0;
        }
        // The last step, opened from its parent; what became a link meanwhile is walked again.
        const int fd = sys_openat(cur.get(), step.name.c_str(), flags | O_NOFOLLOW | (step.dir ? O_DIRECTORY : 0));
        if (fd >= 0) {
            if (!(flags & O_PATH) || (identity_of(fd, id, &mode) && !S_ISLNK(mode))) return fd;
            ::close(fd);
        } else if (errno != ELOOP && errno != ENOTDIR) {
            return -1;
        } else {
            struct stat st;
            const int e = errno;
            if (::fstatat(cur.get(), step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
                return fail(e);
        }
        if (++retries > kMaxRetries) return fail(EAGAIN);
        pending.push_back(std::move(step));
    }
    // The path ends in the directory reached ("", ".", "..", "/" or a link to one of them).
    if (names) return 0;
    return sys_openat(cur.get(), ".", flags);
}

/// `root` opened as it is: the caller's own folder.
int open_root(const std::string& root) { return step_at(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY); }

}  // namespace

int walk_in_root(int root_fd, std::string_view path, int flags, Resolve how) {
    return walk(root_fd, path, flags, how, nullptr);
}

bool kernel_resolves_in_root() {
    static const bool works = openat2_works();
    return works;
}

int open_in_root(int root_fd, std::string_view path, int flags, Resolve how) {
    if (refused_flags(flags) || path.find('\0') != std::string_view::npos) return fail(EINVAL);
    if (!kernel_resolves_in_root()) return walk_in_root(root_fd, path, flags, how);
    const std::string text(path);
    struct open_how open_how {};
    open_how.flags = static_cast<unsigned long long>(flags);
    open_how.resolve = kernel_resolve(how);
    // EAGAIN: a rename or mount anywhere on the system while a ".." was looked up. The walk
    // does not depend on what happens elsewhere, so it answers where the kernel keeps refusing.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = static_cast<int>(::syscall(SYS_openat2, root_fd, text.c_str(), &open_how, sizeof open_how));
        if (fd >= 0 || errno != EAGAIN) return fd;
    }
    return walk_in_root(root_fd, path, flags, how);
}

int open_below(const std::string& root, std::string_view path, int flags, Resolve how) {
    Fd dir(open_root(root));
    if (dir.get() < 0) return -1;
    return open_in_root(dir.get(), path, flags, how);
}

bool stat_below(const std::string& root, std::string_view path, struct stat& st, Resolve how) {
    Fd fd(open_below(root, path, O_PATH | O_CLOEXEC, how));
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0;
}

std::string resolve_below(const std::string& root, std::string_view path) {
    Fd dir(open_root(root));
    std::vector<std::string> names;
    if (dir.get() < 0 || walk(dir.get(), path.empty() ? "." : path, O_PATH, Resolve::in_root, &names) != 0)
        throw OSError(errno, root + "/" + std::string(path));
    std::string out = root;
    while (out.size() > 1 && out.ends_with('/')) out.pop_back();
    for (const std::string& name : names) out += (out.ends_with('/') ? "" : "/") + name;
    return out;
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
        if (type == DT_REG)
            files.push_back(std::move(e.name));
        else if (type == DT_DIR)
            dirs.push_back(std::move(e.name));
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
