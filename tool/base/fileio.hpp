#pragma once
// A whole file read into memory, a buffer written whole to a descriptor, and a range read or
// written whole at an offset of one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tool/fs/fd.hpp"

namespace tool {

/// The bytes of the file at `path`; OSError ("[Errno N] ...: 'path'") when it cannot be read.
std::string read_file(const std::string& path);

/// The bytes from `fd` to its end. OSError naming `path` when a read fails.
std::string read_fd(fs::Fd fd, const std::string& path);

/// Writes all of `data` to `fd`, going on after short writes and interruptions; false with errno
/// set when a write fails.
bool write_all(int fd, std::string_view data);

/// Reads exactly `n` bytes at offset `at` of `fd` into `buf` (pread: the file offset stays),
/// going on after short reads and interruptions; false when a read fails or the file ends first.
bool pread_all(int fd, void* buf, std::size_t n, std::int64_t at);

/// Writes all of `data` at offset `at` of `fd` (pwrite: the file offset stays), going on after
/// short writes and interruptions; false with errno set when a write fails (ENOSPC where the
/// file takes no byte more).
bool pwrite_all(int fd, std::string_view data, std::int64_t at);

}  // namespace tool
