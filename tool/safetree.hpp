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
    /// caller writes the data and closes it. Mode bits are set when the descriptor is made.
    int create_file(const std::string& name, mode_t mode);
    /// Convenience: a whole file from `data`.
    void write_file(const std::string& name, mode_t mode, std::string_view data,
                    std::optional<int64_t> mtime = std::nullopt);
    void make_symlink(const std::string& name, const std::string& target,
                      std::optional<int64_t> mtime = std::nullopt);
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
    int root_fd_ = -1;
    std::string cached_dir_;
    int cached_fd_ = -1;
    struct PendingDir {
        std::string name;
        mode_t mode;
        std::optional<int64_t> mtime;
    };
    std::vector<PendingDir> dirs_;
};

/// `path` (a path inside `root`, relative or written from the tree's "/") with every symbolic
/// link resolved as on a system whose root directory is `root`: absolute targets start again at
/// `root`, relative ones at the link's directory, so nothing outside the tree is ever looked at.
/// Components that do not exist are kept as written. Nothing when a ".." climbs above `root`;
/// OSError (ELOOP) after 40 links.
std::optional<std::string> resolve_below(const std::string& root, std::string_view path);

/// stat() of what `path` names inside `root` (see resolve_below); false when it leads outside
/// the tree, loops or does not exist.
bool stat_below(const std::string& root, std::string_view path, struct stat& st);

/// Removes a tree without following links, making read-only directories writable first.
/// A missing path is no error.
void remove_tree(const std::string& path);

}  // namespace tool
