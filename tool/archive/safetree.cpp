/*
 * Unpacks archive members below a root directory and reads such a tree back, working from
 * directory descriptors instead of whole path strings. On the writing side a member name is first
 * cleaned to a relative path, then parent_fd opens or creates its folder, and the last component
 * is made there with an *at call. parent_fd keeps the last folder open, so runs of members in one
 * folder cost one lookup. Directories stay 0700 and are queued in dirs_ until finish() gives them
 * their modes and times, so finish() has to come after the last member. The free functions at the
 * end keep no state between calls: each opens the root anew and resolves a path from there.
 */
#include "tool/archive/safetree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/regular.hpp"

namespace tool {

namespace {

// With O_NOFOLLOW an entry that is a symbolic link fails to open, even when it leads to a
// directory.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The mask keeps the sticky bit and drops the file type bits too: 0104755 becomes 0755, while
// 041777 becomes 01777.
mode_t safe_mode(mode_t mode) { return mode & 01777; }  // no setuid/setgid

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    throw UnsafeEntryError("refused archive member " + py_repr(name) + ": " + why);
}

// A later member replaces an earlier non-directory of the same name: the old entry is unlinked,
// so nothing is ever written through what was there.
void make_room(int pfd, const std::string& leaf, const std::string& name) {
    struct stat st;
    if (::fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A directory may already hold members written earlier, so it is never cleared away for a
        // later member of another type.
        if (S_ISDIR(st.st_mode)) refuse(name, "a directory stands in its place");
        ::unlinkat(pfd, leaf.c_str(), 0);
    }
}

void set_times_at(int dirfd, const std::string& leaf, int64_t mtime) {
    timespec ts[2];
    // Access and modification time both get the archive's value, in whole seconds.
    ts[0].tv_sec = mtime;
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    ::utimensat(dirfd, leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

SafeTree::SafeTree(std::string root) : root_(std::move(root)) {
    // EEXIST also covers a non-directory of that name; the O_DIRECTORY open below is what rejects
    // it.
    if (::mkdir(root_.c_str(), 0755) != 0 && errno != EEXIST) throw_errno(root_);
    // The root may itself be reached through a link, as O_NOFOLLOW is left out here. Members are
    // created relative to this descriptor, so they stay in the same directory even if the path is
    // renamed meanwhile.
    root_fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd_) throw_errno(root_);
}

SafeTree::~SafeTree() = default;

// "/./usr//bin/x" gives "usr/bin/x". A ".." is refused wherever it stands, so "a/../b" gives
// nothing although it would end inside the root.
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
    // "usr/bin/x" splits into dir "usr/bin" and leaf "x"; a plain "x" has an empty dir and uses
    // the root descriptor.
    size_t slash = clean.rfind('/');
    std::string dir = slash == std::string::npos ? "" : clean.substr(0, slash);
    leaf = slash == std::string::npos ? clean : clean.substr(slash + 1);
    if (dir.empty()) return root_fd_.get();
    // The caller must not close the returned descriptor, and may use it only until the next
    // parent_fd call, which can replace it with another folder's.
    if (cached_fd_ && cached_dir_ == dir) return cached_fd_.get();
    // Only real directories below the root: a link anywhere on the way is refused.
    constexpr unsigned kHow = fs::chase_beneath | fs::chase_no_symlinks | fs::chase_dir;
    constexpr int kOpen = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    fs::Fd fd = fs::chase(root_fd_.get(), dir, kOpen, kHow);
    int err = errno;
    // The first lookup creates nothing and serves folders that exist. Only ENOENT leads to this
    // second walk, whose hook makes the missing levels. They start as 0700 so that they can be
    // filled; a later make_dir of the same name queues the mode they end with.
    if (!fd && err == ENOENT && create) {
        int made_err = 0;
        fs::ChaseHooks make;
        make.on_missing = [&](int dir_fd, const fs::ChaseStep& step, bool) {
            if (::mkdirat(dir_fd, step.name.c_str(), 0700) == 0) return fs::ChaseMissing::made;
            if (errno == EEXIST) return fs::ChaseMissing::exists;
            made_err = errno;
            return fs::ChaseMissing::absent;
        };
        fs::ChaseResult r = fs::chase_walk(root_fd_.get(), dir, kOpen, kHow, make);
        fd = std::move(r.fd);
        // The errno of a failed mkdirat tells the real cause, such as a full disk, so it goes
        // before the error the walk ends with.
        err = made_err ? made_err : r.error;
    }
    if (!fd) {
        if (err == ELOOP || err == ENOTDIR) refuse(clean, "a path component is not a directory");
        throw OSError(err, root_ + "/" + dir);
    }
    // Descriptor and name change together, and only after success; a failed lookup leaves the
    // earlier pair usable.
    cached_fd_ = std::move(fd);
    cached_dir_ = dir;
    return cached_fd_.get();
}

void SafeTree::make_dir(const std::string& name, mode_t mode, std::optional<int64_t> mtime) {
    auto clean = clean_name(name);
    if (!clean) {
        // clean_name gives nothing both for ".." and for the root, so the name is split again to
        // tell them apart: "a/.." is refused, "./" returns quietly and the root keeps its mode and
        // time.
        auto parts = py_split(name, "/");
        if (std::find(parts.begin(), parts.end(), "..") != parts.end()) refuse(name, "it leaves the destination");
        return;  // the root itself
    }
    std::string leaf;
    int pfd = parent_fd(*clean, leaf, true);
    if (::mkdirat(pfd, leaf.c_str(), 0700) != 0) {
        if (errno != EEXIST) throw OSError(errno, root_ + "/" + *clean);
        struct stat st;
        // The entry is checked without following links, so a link to a directory is refused like a
        // file.
        if (::fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            refuse(name, "a non-directory stands in its place");
    }
    // A directory listed twice is queued twice. The stable sort in finish() keeps the two in
    // order, so the later mode is applied last.
    dirs_.push_back({*clean, safe_mode(mode), mtime});
}

fs::Fd SafeTree::create_file(const std::string& name, mode_t mode) {
    auto clean = clean_name(name);
    if (!clean) refuse(name, "it leaves the destination");
    std::string leaf;
    int pfd = parent_fd(*clean, leaf, true);
    // Made where nothing stands, as nearly every member is; an earlier entry is made room for.
    constexpr int kNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // The file starts as 0600 and gets its mode by fchmod, which the umask does not reduce. The
    // descriptor stays writable even when that mode is read-only, such as 0444.
    fs::Fd fd(::openat(pfd, leaf.c_str(), kNew, 0600));
    if (!fd && errno == EEXIST) {
        make_room(pfd, leaf, name);
        fd = fs::Fd(::openat(pfd, leaf.c_str(), kNew, 0600));
    }
    if (!fd) throw OSError(errno, root_ + "/" + *clean);
    ::fchmod(fd.get(), safe_mode(mode) & 07777);
    return fd;
}

void SafeTree::write_file(const std::string& name, mode_t mode, std::string_view data, std::optional<int64_t> mtime) {
    fs::Fd fd = create_file(name, mode);
    if (!write_all(fd.get(), data)) throw OSError(errno, root_ + "/" + name);
    fd.close(root_ + "/" + name);
    // The time is set after the data is written, since writing would move it on.
    if (mtime) set_mtime(name, *mtime);
}

void SafeTree::make_symlink(const std::string& name, const std::string& target, std::optional<int64_t> mtime) {
    auto clean = clean_name(name);
    if (!clean) refuse(name, "it leaves the destination");
    std::string leaf;
    int pfd = parent_fd(*clean, leaf, true);
    // The target is stored as given, even when it points outside the root. Later members cannot be
    // written through the link, because parent_fd refuses a link on the way.
    int made = ::symlinkat(target.c_str(), pfd, leaf.c_str());
    if (made != 0 && errno == EEXIST) {
        make_room(pfd, leaf, name);
        made = ::symlinkat(target.c_str(), pfd, leaf.c_str());
    }
    if (made != 0) throw OSError(errno, root_ + "/" + *clean);
    if (mtime) set_times_at(pfd, leaf, *mtime);
}

void SafeTree::make_hardlink(const std::string& name, const std::string& existing) {
    auto clean = clean_name(name);
    auto src = clean_name(existing);
    if (!clean) refuse(name, "it leaves the destination");
    if (!src) refuse(existing, "it leaves the destination");
    std::string src_leaf;
    // Its own descriptor: the cache moves on to the link's folder.
    const fs::Fd sfd(::dup(parent_fd(*src, src_leaf, false)));
    if (!sfd) throw OSError(errno, root_ + "/" + *src);
    struct stat st;
    if (::fstatat(sfd.get(), src_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        refuse(name, "its link target is not a file written before");
    std::string leaf;
    int pfd = parent_fd(*clean, leaf, true);
    if (::fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) refuse(name, "a directory stands in its place");
        ::unlinkat(pfd, leaf.c_str(), 0);
    }
    if (::linkat(sfd.get(), src_leaf.c_str(), pfd, leaf.c_str(), 0) != 0) throw OSError(errno, root_ + "/" + *clean);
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
    cached_fd_.reset();
    cached_dir_.clear();
    for (auto& d : dirs_) {
        std::string leaf;
        int pfd = parent_fd(d.name, leaf, false);
        const fs::Fd fd(::openat(pfd, leaf.c_str(), kDirFlags));
        if (!fd) continue;
        ::fchmod(fd.get(), d.mode & 07777);
        // Times wait until here because each entry added to a directory changes its modification
        // time.
        if (d.mtime) set_times_at(pfd, leaf, *d.mtime);
    }
    dirs_.clear();
}

namespace {

/// `root` opened as it is: the caller's own folder.
fs::Fd open_root(const std::string& root) {
    return fs::Fd(static_cast<int>(::syscall(SYS_openat, AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0)));
}

}  // namespace

fs::Fd open_below(const std::string& root, std::string_view path, int flags, unsigned how) {
    const fs::Fd dir = open_root(root);
    if (!dir) return {};
    return fs::chase(dir.get(), path, flags, how);
}

bool stat_below(const std::string& root, std::string_view path, struct stat& st, unsigned how) {
    // O_PATH does not open the file itself, so a FIFO cannot block the call and read permission on
    // the file is not needed.
    const fs::Fd fd = open_below(root, path, O_PATH | O_CLOEXEC, how);
    return fd && ::fstat(fd.get(), &st) == 0;
}

std::string resolve_below(const std::string& root, std::string_view path) {
    const fs::Fd dir = open_root(root);
    if (!dir) throw OSError(errno, root + "/" + std::string(path));
    std::vector<std::string> names;
    if (const int err = fs::real_names(dir.get(), path.empty() ? "." : path, fs::RealPath::keep_missing, names))
        throw OSError(err, root + "/" + std::string(path));
    std::string out = root;
    while (out.size() > 1 && out.ends_with('/')) out.pop_back();
    // Root "/srv/x/" with names "usr" and "bin" gives "/srv/x/usr/bin". A root of "/" keeps its
    // slash, and the test here prevents "//usr".
    for (const std::string& name : names) out += (out.ends_with('/') ? "" : "/") + name;
    return out;
}

namespace {

// Deeper than any path the system takes ("a/" per level): a hostile tree ends here.
constexpr size_t kMaxWalkDepth = PATH_MAX / 2;

/// The components of `rel`, nothing for a ".." (a walk below a root never climbs).
std::optional<std::vector<std::string>> below_parts(std::string_view rel) {
    std::vector<std::string> parts;
    // An empty list is a valid result and means the root itself; only ".." gives nothing.
    for (auto& step : fs::chase_steps(rel)) {
        if (step.name == "..") return std::nullopt;
        parts.push_back(std::move(step.name));
    }
    return parts;
}

constexpr unsigned kBelow = fs::chase_beneath | fs::chase_no_symlinks;

fs::Fd open_top(const std::string& root) { return fs::Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

/// A descriptor on `root` + the first `count` of `parts`, each a real directory; not valid with
/// errno set otherwise.
fs::Fd open_dir_below(const std::string& root, const std::vector<std::string>& parts, size_t count) {
    fs::Fd top = open_top(root);
    if (!top || count == 0) return top;
    std::string rel = parts[0];
    for (size_t i = 1; i < count; ++i) rel += "/" + parts[i];
    return fs::chase(top.get(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC, kBelow | fs::chase_dir);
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
            // DT_LNK stands here for whatever is neither file nor directory; such entries are
            // dropped below.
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
    // The check follows the visit, so a directory at the limit still reports its files but is not
    // descended into. Each level holds a descriptor open while its subdirectories are walked.
    if (depth >= kMaxWalkDepth) return;
    for (const std::string& name : dirs) {
        // The type came from the listing; if a link has replaced the directory since, this open
        // fails and the name is passed over.
        const fs::Fd sub(::openat(fd, name.c_str(), kDirFlags));
        if (sub) walk_fd(sub.get(), dir.empty() ? name : dir + "/" + name, depth + 1, visit);
    }
}

}  // namespace

bool lstat_below(const std::string& root, std::string_view rel, struct stat& st) {
    auto parts = below_parts(rel);
    if (!parts) return false;
    // The root is followed if it is a link, unlike the components below it.
    if (parts->empty()) return ::stat(root.c_str(), &st) == 0;
    const fs::Fd dir = open_dir_below(root, *parts, parts->size() - 1);
    return dir && ::fstatat(dir.get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool no_link_below(const std::string& root, std::string_view rel) {
    auto parts = below_parts(rel);
    if (!parts) return false;
    const fs::Fd top = open_top(root);
    if (!top || parts->empty()) return true;
    const fs::Fd end = fs::chase(top.get(), py_join(*parts, "/"), O_PATH | O_NOFOLLOW | O_CLOEXEC, kBelow);
    if (!end) return errno == ENOENT;  // what does not exist leads nowhere
    struct stat st;
    // O_PATH with O_NOFOLLOW can open a link itself, so the last component still needs its type
    // checked.
    return ::fstat(end.get(), &st) == 0 && !S_ISLNK(st.st_mode);
}

fs::Fd open_file_below(const std::string& root, std::string_view rel) {
    auto parts = below_parts(rel);
    if (!parts || parts->empty()) {
        errno = EINVAL;
        return {};
    }
    const fs::Fd top = open_top(root);
    if (!top) return {};
    return fs::open_regular_below(top.get(), py_join(*parts, "/"), kBelow);
}

std::optional<std::string> read_file_below(const std::string& root, std::string_view rel) {
    fs::Fd fd = open_file_below(root, rel);
    if (!fd) return std::nullopt;
    return read_fd(std::move(fd), root + "/" + std::string(rel));
}

void walk_below(const std::string& root, std::string_view rel, const BelowVisitor& visit) {
    auto parts = below_parts(rel);
    if (!parts) return;
    // Counting all parts opens `rel` itself, where lstat_below stops at its parent. Reported paths
    // start from the cleaned form: "./usr/lib" is visited as "usr/lib".
    const fs::Fd fd = open_dir_below(root, *parts, parts->size());
    if (fd) walk_fd(fd.get(), py_join(*parts, "/"), 0, visit);
}

}  // namespace tool
