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
/// naming the directory that could not be made.
void makedirs(const std::string& path, unsigned mode = 0777, bool exist_ok = false);

/// Removes the tree at `given` without following links, making read-only directories writable
/// first. A missing path is no error.
void remove_tree(const std::string& given);

}  // namespace tool::fs
