#pragma once
// A whole file read into memory, and a buffer written whole to a descriptor.
#include <string>
#include <string_view>

namespace tool {

/// The bytes of the file at `path`; OSError ("[Errno N] ...: 'path'") when it cannot be read.
std::string read_file(const std::string& path);

/// The bytes from `fd` to its end; `fd` is closed either way. OSError naming `path` when a read
/// fails.
std::string read_fd(int fd, const std::string& path);

/// Writes all of `data` to `fd`, going on after short writes and interruptions; false with errno
/// set when a write fails.
bool write_all(int fd, std::string_view data);

}  // namespace tool
