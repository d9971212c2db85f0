#pragma once
// Whole-file reads and writes for plain descriptors, and the listing and making of directories.
#include <string>
#include <string_view>
#include <vector>

#include "tool/fs/filebeside.hpp"

namespace tool {

/// The bytes of the file at `path`; OSError ("[Errno N] ...: 'path'") when it cannot be read.
std::string read_file(const std::string& path);

/// The bytes from `fd` to its end; `fd` is closed either way. OSError naming `path` when a read
/// fails.
std::string read_fd(int fd, const std::string& path);

/// Writes all of `data` to `fd`, going on after short writes and interruptions; false with errno
/// set when a write fails.
bool write_all(int fd, std::string_view data);

using fs::create_beside;
using fs::FileBeside;
using fs::write_replacing;

/// The entry names of a directory in listing order, "." and ".." left out; OSError on failure.
std::vector<std::string> list_dir(const std::string& path);

/// os.makedirs(path, mode, exist_ok): makes the missing parents first; a failure raises OSError
/// naming the directory that could not be made.
void makedirs(const std::string& path, unsigned mode = 0777, bool exist_ok = false);

}  // namespace tool
