#pragma once
// Whole-file reads for the small text files the system reads (configuration, result files).
#include <string>
#include <string_view>
#include <vector>

namespace tool {

/// The bytes of the file at `path`; OSError ("[Errno N] ...: 'path'") when it cannot be read.
std::string read_file(const std::string& path);

/// The bytes from `fd` to its end; `fd` is closed either way. OSError naming `path` when a read
/// fails.
std::string read_fd(int fd, const std::string& path);

/// Writes all of `data` to `fd`, going on after short writes and interruptions; false with errno
/// set when a write fails.
bool write_all(int fd, std::string_view data);

/// Writes `text` to `path` through a new name in the same directory (mode `mode`), then renames
/// it over `path`, so a failed write leaves an earlier file whole and no partial file behind.
/// OSError naming `path` on failure.
void write_replacing(const std::string& path, std::string_view text, unsigned mode);

/// The entry names of a directory in listing order, "." and ".." left out; OSError on failure.
std::vector<std::string> list_dir(const std::string& path);

/// os.makedirs(path, mode, exist_ok): makes the missing parents first; a failure raises OSError
/// naming the directory that could not be made.
void makedirs(const std::string& path, unsigned mode = 0777, bool exist_ok = false);

}  // namespace tool
