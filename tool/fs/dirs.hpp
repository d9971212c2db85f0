#pragma once
// The listing and making of directories.
#include <string>
#include <vector>

namespace tool::fs {

/// The entry names of a directory in listing order, "." and ".." left out; OSError on failure.
std::vector<std::string> list_dir(const std::string& path);

/// An entry of a listing: its name and its d_type (DT_UNKNOWN where the file system says none).
struct DirEntry {
    std::string name;
    unsigned char type;
};

/// The entries of the directory open at `fd`, as list_dir gives them; `fd` stays the caller's.
/// False with errno set when it cannot be listed or a read fails: `into` then holds what was
/// read before.
bool list_dir_at(int fd, std::vector<DirEntry>& into);

/// os.makedirs(path, mode, exist_ok): makes the missing parents first; a failure raises OSError
/// naming the directory that could not be made. Only over safe folders (make_checked_dirs): a
/// folder on the way that another user could change raises UnsafeFolder.
void makedirs(const std::string& path, unsigned mode = 0777, bool exist_ok = false);

/// How make_missing_dir makes a folder and what it takes as already there.
struct MissingDir {
    unsigned mode = 0777;
    bool parents = true;     ///< os.makedirs; false: os.mkdir, one level (its parent must exist)
    bool any_entry = false;  ///< what os.path.lexists finds is there; else what os.path.exists finds
};

/// The folder made on demand, "unless something is at `path`, make it", without the race of
/// testing first and making after: a directory another thread or process makes in between counts
/// as made, anything else made there fails as the making does ("[Errno 17] File exists: '<path>'").
/// What is there before the call is left alone, except a dangling link where os.path.exists
/// decides: that is missing to the test, and the making fails on it as above. A folder on the
/// way, or the one there, that fails check_dir_path raises UnsafeFolder.
void make_missing_dir(const std::string& path, const MissingDir& how = {});

/// Removes the tree at `given` without following links, making read-only directories writable
/// first. A missing path is no error.
void remove_tree(const std::string& given);

}  // namespace tool::fs
