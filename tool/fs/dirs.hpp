#pragma once
// The listing and making of directories.
#include <string>
#include <vector>

namespace tool::fs {

/// The entry names of a directory in listing order, "." and ".." left out; OSError on failure.
std::vector<std::string> list_dir(const std::string& path);

/// os.makedirs(path, mode, exist_ok): makes the missing parents first; a failure raises OSError
/// naming the directory that could not be made.
void makedirs(const std::string& path, unsigned mode = 0777, bool exist_ok = false);

/// Removes a tree without following links, making read-only directories writable first.
/// A missing path is no error.
void remove_tree(const std::string& path);

}  // namespace tool::fs
