/*
 * Serialises kABI checks through one exclusive lock file, creating its directory first and logging
 * the wait if another check holds it.
 */
#include "tool/rpm/kabilock.hpp"

#include "tool/config/settings.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/logger.hpp"
#include "tool/rpm/kabiresult.hpp"

namespace tool {

std::string kabi_lock_file() { return kabi_result_dir() + ".ksymcheck.lock"; }

fs::FileLock kabi_lock() {
    fs::makedirs(kabi_result_dir(), 0755, true);
    const std::string path = kabi_lock_file();
    fs::FileLock lock = fs::FileLock::open(path, fs::FileLock::Mode::exclusive);
    const double bound = settings::lock_wait_seconds();
    // The callback only reports the wait; a false result means the bound passed without the lock,
    // and becomes LockTimeout.
    if (!lock.wait_until(fs::FileLock::after(bound), [&path] {
            logger().warning("waiting for the kABI lock " + path + ", held by another check. " +
                             fs::FileLock::holder_text(path));
        }))
        throw fs::LockTimeout(path, bound);
    return lock;
}

}  // namespace tool
