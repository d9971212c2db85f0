#pragma once
// Whole-file reads for the small text files the system reads (configuration, result files).
#include <string>
#include <string_view>
#include <vector>

namespace tool {

/// The bytes of the file at `path`; OSError ("[Errno N] ...: 'path'") when it cannot be read.
std::string read_file(const std::string& path);

/// Writes all of `data` to `fd`, going on after short writes and interruptions; false with errno
/// set when a write fails.
bool write_all(int fd, std::string_view data);

/// The entry names of a directory in listing order, "." and ".." left out; OSError on failure.
std::vector<std::string> list_dir(const std::string& path);

/// os.makedirs(path, mode, exist_ok=True): every missing directory of `path` is created with
/// `mode` less the file-creation mask; OSError when one cannot be, or when `path` is no directory.
void makedirs(const std::string& path, unsigned mode = 0777);

}  // namespace tool
