#pragma once
// ksymcheck writes its results to fixed files shared by every process of the host; a kABI check
// holds this lock from the start of its run until it has read (or removed) those files.
#include <string>

#include "tool/fs/filelock.hpp"

namespace tool {

/// "<kabi_result_dir()>.ksymcheck.lock".
std::string kabi_lock_file();

/// The exclusive lock on kabi_lock_file(), made (mode 0600, as every lock file) with the result
/// directory and its parents when missing (ksymcheck writes there whatever the output
/// directory). Each call opens the file anew, so threads of one process exclude each other too.
/// The lock file is the first checking user's: in a result folder that several users share,
/// another user's checks are refused (fs::ForeignLockFile naming the file and its owner) rather
/// than let one user hold everyone's checks. A lock that is taken is waited for at most
/// settings::lock_wait_seconds(), said once in the log with the path and the holder, then
/// fs::LockTimeout names it. OSError naming the path when the directory or the file cannot be
/// made or the file is no regular file.
fs::FileLock kabi_lock();

}  // namespace tool
