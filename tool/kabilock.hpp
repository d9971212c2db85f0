#pragma once
// ksymcheck writes its results to fixed files shared by every process of the host; a kABI check
// holds this lock from the start of its run until it has read (or removed) those files.
#include <string>

namespace tool {

/// "<kabi_result_dir()>.ksymcheck.lock".
std::string kabi_lock_file();

/// An exclusive flock(2) on kabi_lock_file(), held until the object goes. Creates the result
/// directory with its parents when missing (ksymcheck writes there whatever the output directory).
/// Blocks until the lock is free; threads of one process exclude each other too. OSError when the
/// directory or the lock file cannot be made.
class KabiLock {
public:
    KabiLock();
    ~KabiLock();
    KabiLock(const KabiLock&) = delete;
    KabiLock& operator=(const KabiLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace tool
