#pragma once
// A folder claimed by a lock file beside it: the run that made the folder holds the lock for as
// long as it uses it (a lock, not a pid: pids are reused), so that a sweep elsewhere tells the
// folders of killed runs from live ones.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/fs/filelock.hpp"

namespace tool::fs {

class RemoveOnInterrupt;

/// Where a claimed folder's lock file lies beside it.
enum class LockName {
    hidden,    ///< ".<folder name>.lock"
    appended,  ///< "<folder name>.lock"
};

/// The lock file of `folder`.
std::string claim_lock_path(const std::string& folder, LockName how);

class ClaimedDir {
public:
    /// Claims `folder`: makes its lock file new, takes the lock (waiting at most `wait_seconds`
    /// for a sweep that holds it for a moment), then makes the folder with `mode`. Nothing when
    /// the name is taken: the folder or its lock file is there already. OSError for anything
    /// else (a folder that cannot be made). While the claim lives an interrupt removes the folder
    /// and then its lock file.
    static std::unique_ptr<ClaimedDir> claim(const std::string& folder, LockName how, unsigned mode,
                                             double wait_seconds);
    /// Ends the claim with the folder kept: the lock file goes while it is still held.
    ~ClaimedDir();
    ClaimedDir(const ClaimedDir&) = delete;
    ClaimedDir& operator=(const ClaimedDir&) = delete;

    /// Removes the whole folder, then the lock file once the folder is gone (a folder left
    /// behind stays claimed by it); never fails. The claim then ends.
    void remove_tree() noexcept;

    const std::string& path() const { return path_; }
    const std::string& lock_path() const { return lock_.path(); }

private:
    ClaimedDir(std::string path, FileLock lock);
    std::string path_;
    FileLock lock_;
    bool removed_ = false;  // the lock file is no longer this claim's to remove
    std::unique_ptr<RemoveOnInterrupt> lock_guard_, folder_guard_;
};

/// What a sweep removes of a dead claim's folder.
enum class DeadFolder {
    if_only_folders,  ///< the folder when it holds nothing but (empty) folders: what a dead run wrote stays
    whole_tree,       ///< the folder with everything below it
};

/// Removes below `parent` what killed runs left of claims named as `how` says: each folder
/// (no link) whose name `is_folder` accepts, whose lock file is there and free, as `dead` says,
/// with its lock file once it is gone; and each such free lock file whose folder is gone. A
/// folder without a lock file stays, and so does a lock entry that is no regular file. Folders
/// are looked at in byte order of their names; returns those removed.
std::vector<std::string> sweep_dead_claims(const std::string& parent, LockName how,
                                           const std::function<bool(std::string_view)>& is_folder, DeadFolder dead);

}  // namespace tool::fs
