#pragma once
// Cache files that processes sharing a folder fill once: the fill runs under an exclusive lock
// they share, writes the files under temporary names and renames them into place only when all
// are complete, so a reader never meets a half-written file. Also how long a cache user waits
// for another process, and the size rule for a file still being written.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tool/fs/filebeside.hpp"
#include "tool/fs/filelock.hpp"

namespace tool::repo {

/// The files of a fill under their temporary names (FileBeside, tag "fill"), in the order of
/// the files they stand for.
using FillFiles = std::vector<std::unique_ptr<fs::FileBeside>>;

enum class CacheFill {
    filled,   ///< this call wrote the files
    present,  ///< the last file was there once the lock was held: nothing written
    busy,     ///< another process held the lock for the whole wait: nothing written
};

/// The locked cache fill. Takes the lock on `lock_path` (waiting settings::cache_wait_seconds()), tests
/// again whether `files.back()` exists, and otherwise calls `fill` with one new temporary per
/// file (same directory, same order); when `fill` returns, the temporaries are committed onto
/// `files` in order, the last one last. Whatever fails (the fill, a rename) removes every file
/// this call made and passes the error on after the lock is released.
/// Temporaries of an earlier fill that did not end (the process was killed) are removed once
/// the lock is held: no live fill can own them then.
CacheFill locked_cache_fill(const std::string& lock_path, const std::vector<std::string>& files,
                            const std::function<void(const FillFiles& temps)>& fill);

/// The same fill on a lock the caller keeps: `lock` is made exclusive for the fill and is left
/// shared afterwards (filled or present), so that the files stay while the caller holds it.
/// After `busy` no lock is held.
CacheFill locked_cache_fill(fs::FileLock& lock, const std::vector<std::string>& files,
                            const std::function<void(const FillFiles& temps)>& fill);

/// The size rule for a cache file that another process may still be writing: true when `path`
/// holds at least `expected` bytes now or after one wait of settings::cache_wait_seconds(). OSError when
/// it cannot be examined.
bool cache_file_reached(const std::string& path, long long expected);

}  // namespace tool::repo
