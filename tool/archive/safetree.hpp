#pragma once
// Writes the members of an untrusted archive (RPM payload, cpio, tar, zip) below one root and
// never outside it: names are cleaned ("./" and leading "/" dropped, ".." refused), every
// directory on the way is opened without following links, device nodes and FIFOs are skipped,
// setuid/setgid bits dropped and owners never restored. Directory modes are applied at finish()
// so read-only directories can still be filled.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/exception.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/fd.hpp"

namespace tool {

/// A member that would leave the root or cannot be written; what() names the member.
class UnsafeEntryError : public ValueError {
public:
    using ValueError::ValueError;
};

class SafeTree {
public:
    /// `root` is created when missing (one level).
    explicit SafeTree(std::string root);
    ~SafeTree();
    SafeTree(const SafeTree&) = delete;
    SafeTree& operator=(const SafeTree&) = delete;

    /// The member name as a path relative to the root ("./usr/bin/x" -> "usr/bin/x"); nothing
    /// when it must be refused (".." component) or names the root itself.
    static std::optional<std::string> clean_name(std::string_view name);

    void make_dir(const std::string& name, mode_t mode, std::optional<int64_t> mtime = std::nullopt);
    /// Creates (or replaces) a regular file and returns a descriptor open for writing; the
    /// caller writes the data (and closes it with fs::Fd::close where a failing close counts).
    /// Mode bits are set when the descriptor is made.
    fs::Fd create_file(const std::string& name, mode_t mode);
    /// Convenience: a whole file from `data`.
    void write_file(const std::string& name, mode_t mode, std::string_view data,
                    std::optional<int64_t> mtime = std::nullopt);
    void make_symlink(const std::string& name, const std::string& target, std::optional<int64_t> mtime = std::nullopt);
    /// A hard link to a member written earlier.
    void make_hardlink(const std::string& name, const std::string& existing);
    /// Sets the modification time of a member written earlier (links not followed).
    void set_mtime(const std::string& name, int64_t mtime);
    /// True for modes the tree refuses to create (devices, FIFOs, sockets); callers skip them.
    static bool is_special(mode_t mode);
    /// Applies the postponed directory modes and times.
    void finish();

    const std::string& root() const { return root_; }

private:
    int parent_fd(const std::string& clean, std::string& leaf, bool create);
    std::string root_;
    fs::Fd root_fd_;
    std::string cached_dir_;
    fs::Fd cached_fd_;
    struct PendingDir {
        std::string name;
        mode_t mode;
        std::optional<int64_t> mtime;
    };
    std::vector<PendingDir> dirs_;
};

/// fs::chase below the directory `root` (the caller's own folder, opened as it is); `how` is
/// ChaseFlags (0: in root).
fs::Fd open_below(const std::string& root, std::string_view path, int flags, unsigned how = 0);

/// stat() of what `path` names below `root`, resolved as open_below; false (errno set) when it
/// does not exist there, loops or (fs::chase_beneath) leaves the root.
bool stat_below(const std::string& root, std::string_view path, struct stat& st, unsigned how = 0);

/// The path of what `path` names inside `root` (`root` + "/" + its components): fs::real_names
/// below it, keep_missing. OSError when the walk fails otherwise (ELOOP after 40 links, EACCES).
std::string resolve_below(const std::string& root, std::string_view path);

/// Reading an unpacked tree without ever leaving it: `rel` is a path below `root` (leading "/"
/// and "." components ignored, ".." refused), every component is opened with O_NOFOLLOW, so a
/// symbolic link on the way ends the walk instead of leading to the host. `root` itself is the
/// caller's own directory and is taken as it is.

/// lstat() of `rel` below `root` reached through real directories only (the last component is
/// not followed either). False when a component is missing, a link or no directory.
bool lstat_below(const std::string& root, std::string_view rel, struct stat& st);

/// Whether `rel` below `root` can be reached without meeting a symbolic link: every existing
/// component is a real directory, the last one any entry but a link. A missing component ends
/// the check (true): what does not exist leads nowhere.
bool no_link_below(const std::string& root, std::string_view rel);

/// The regular file `rel` below `root` opened as fs::open_regular_at opens it; not valid (errno
/// set) otherwise.
fs::Fd open_file_below(const std::string& root, std::string_view rel);

/// The bytes of the regular file `rel` below `root` (see open_file_below); nothing when there is
/// none. OSError when it cannot be read.
std::optional<std::string> read_file_below(const std::string& root, std::string_view rel);

/// One directory of walk_below: `dir` is its path relative to the root ("usr/lib/debug/.dwz"),
/// `dir_fd` is open on it for the visit only, `files` are its regular files in byte order.
using BelowVisitor = std::function<void(const std::string& dir, int dir_fd, const std::vector<std::string>& files)>;

/// Visits the directory `rel` below `root`, then its real subdirectories in byte order of their
/// names, top-down. Links, devices, FIFOs and sockets are never entered nor reported; nothing is
/// visited when a component of `rel` is a link or no directory. Directories that cannot be
/// opened (or lie deeper than any path the system takes) contribute nothing.
void walk_below(const std::string& root, std::string_view rel, const BelowVisitor& visit);

}  // namespace tool
