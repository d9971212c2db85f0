#pragma once
// How every reader of a file that outside input names opens it: once, without waiting on a FIFO,
// never opening a device, without following a final link, checked with fstat to be a regular
// file, and then read through that descriptor only, so that what was named is what is read.
// And the one reading of a link's text.
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "tool/fs/fd.hpp"

namespace tool::fs {

/// Whether a final link is followed, each link read from the folder that holds it.
enum class FinalLink {
    refused,  ///< readers of a named file
    /// Followed only where each link is the caller's own or its owner owns the file it leads to
    /// (EACCES otherwise): a link another user plants never leads to a file of someone else.
    owner_matched,
    followed,  ///< a library looked up as the loader looks it up (libfoo.so -> libfoo.so.1)
};

/// The regular file `name` in the folder `dir_fd` (AT_FDCWD: the working folder), its folders
/// resolved as the system resolves them, opened for reading (O_NONBLOCK, O_NOCTTY, O_CLOEXEC; regular files ignore
/// O_NONBLOCK). What is there is looked at before it is opened and again after: nothing but a
/// regular file is ever opened. Not valid otherwise, errno set: ELOOP for a link (refused, or
/// more than 40 followed), EISDIR for a folder, EINVAL for anything else that is no regular
/// file, or the errno of the failed step. `st`, when given, gets the file's fstat.
Fd open_regular_at(int dir_fd, std::string_view name, FinalLink links = FinalLink::refused, struct stat* st = nullptr);

/// open_regular_at of `path` from the working folder.
Fd open_regular(const std::string& path, FinalLink links = FinalLink::refused, struct stat* st = nullptr);

/// The regular file `path` below the folder `root_fd`, its folder resolved by chase as `how`
/// (ChaseFlags) says, the file itself as open_regular_at opens it (a final link refused).
Fd open_regular_below(int root_fd, std::string_view path, unsigned how, struct stat* st = nullptr);

/// open_regular, or OSError naming `path` ("[Errno 40] Too many levels of symbolic links: 'p'",
/// "[Errno 22] Invalid argument: 'p'" for a FIFO, a device or a socket).
Fd must_open_regular(const std::string& path, FinalLink links = FinalLink::refused, struct stat* st = nullptr);

/// The bytes of the regular file `path` (must_open_regular), read through that one descriptor.
std::string read_regular(const std::string& path);

/// The text of the link `name` in the folder `dir_fd` ("" for the link `dir_fd` itself, opened
/// with O_PATH | O_NOFOLLOW) into `target`: 0, or the errno (ENAMETOOLONG past PATH_MAX).
int read_link_at(int dir_fd, const char* name, std::string& target);

/// os.readlink: the target as stored in the link; OSError naming `path` when it is no link.
std::string read_link(const std::string& path);

}  // namespace tool::fs
