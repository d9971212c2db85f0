#pragma once
// Folders a run may write in on a machine that other users share: one whose entries only root or
// the running user can change, checked from / down to it, each component opened without following
// a link, so that another user can neither plant an entry there nor rename one aside.
#include <sys/stat.h>
#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace tool::fs {

/// Whether `uid` may own what the run writes through: root or the running (effective) user.
bool trusted_owner(uid_t uid);

/// Whether no one but the owner can add, rename or remove entries of a folder with `mode`:
/// writable by neither group nor others, or sticky (like /tmp, where each entry stays its
/// owner's).
bool closed_mode(mode_t mode);

/// Whether the entry belongs to the user this process runs as (its effective uid).
bool owned_by_running_user(const struct stat& st);

/// Whether the entry belongs to the running user or root and neither its group nor others may
/// write to it (no sticky exception), as OpenSSH's StrictModes asks of the files it trusts.
bool kept_from_others(const struct stat& st);

/// Whether a folder is private for files opened by name again and again (a database and its side
/// files): root's or the running user's, and no one else can add entries, sticky or not. A
/// group-writable folder counts when its group is the running user's own private group.
bool private_dir(const struct stat& st);

/// Whether the program `file` in the folder `dir` may be run: every folder down to `dir` is safe
/// as check_dir_path judges it, and `dir`, the file and, when `file` is a link, the file it leads
/// to and that file's folder are all kept from others. False when any of them cannot be looked at.
bool program_kept_from_others(const std::string& dir, const std::string& file);

/// Whether the folder `st` describes is safe to write in by its owner and mode alone: a trusted
/// owner and a closed mode. (The checks below also take the folders this run made.)
bool trusted_dir(const struct stat& st);

/// A folder (or a link on the way to it) that the run refuses to write in, naming it and its
/// owner. Deliberately no OSError: no handler of a missing or unreadable file passes it over.
class UnsafeFolder : public std::runtime_error {
public:
    UnsafeFolder(std::string path, const struct stat& st);
    std::string path;
    uid_t owner;
};

/// What `check_dir_path` found at the end of the path.
enum class DirReached {
    folder,    ///< a folder, and every folder up to it is safe
    missing,   ///< something on the way is not there (or is no folder); what exists is safe
    other,     ///< the last component is there and is no folder
    dangling,  ///< the last component is a link to nothing
};

/// Checks each folder of `path` (relative ones below the working folder) from / down as far as
/// they exist; a link is followed (at most 40) only when root or the running user owns it.
/// UnsafeFolder on the first that fails; OSError when a folder cannot be looked at.
DirReached check_dir_path(const std::string& path);

/// How make_checked_dirs makes what is missing.
struct CheckedMake {
    unsigned mode = 0777;   ///< the last folder's mode; the parents get 0777 (both less the umask)
    bool parents = true;    ///< false: a missing parent fails as os.mkdir does (ENOENT)
    bool exist_ok = false;  ///< false: a last folder that is there fails with EEXIST
};

/// os.makedirs over checked folders: each existing folder on the way is checked as in
/// check_dir_path, each missing one is made relative to the descriptor of its checked parent
/// and counts as safe for the rest of the run. OSError as os.makedirs raises it (naming the path
/// as given up to the failing folder); UnsafeFolder for a folder or link that fails the check.
void make_checked_dirs(const std::string& path, const CheckedMake& how);

}  // namespace tool::fs
