#pragma once
// Cache files that processes sharing a directory fill once: an exclusive flock(2) beside the
// files serialises the writers, the files are written under temporary names and renamed into
// place only when all of them are complete, so readers never meet a half-written file.
#include <functional>
#include <string>
#include <vector>

namespace tool {

/// Seconds a cache user waits for another process, for the lock and for a file still growing:
/// the setting CACHE_WAIT_SECONDS (a positive number; anything else means the default of 10).
double cache_wait_seconds();

/// An flock(2) on a lock file, held until the object goes: exclusive for a writer, shared for
/// the readers that keep what it guards from being removed. The lock file is created when
/// missing and never removed.
class FileLock {
public:
    enum class Mode { exclusive, shared };
    /// Polls for the lock for at most `wait_seconds` (0: one try); OSError when the file
    /// cannot be opened.
    FileLock(const std::string& path, double wait_seconds, Mode mode = Mode::exclusive);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return locked_; }
    Mode mode() const { return mode_; }
    const std::string& path() const { return path_; }
    /// Changes the lock to `mode`, polling for at most `wait_seconds`. flock(2) gives up the old
    /// lock before it takes the new one, so whatever the lock guards must be looked at again
    /// afterwards. False when not obtained: then no lock is held.
    bool relock(Mode mode, double wait_seconds);
    /// One try to make the lock exclusive that changes no member, so that another thread may
    /// ask while the owner still uses the object: true when no other holder is left. A refusal
    /// gives up the lock held so far.
    bool try_exclusive() const;

private:
    std::string path_;
    int fd_ = -1;
    bool locked_ = false;
    Mode mode_ = Mode::exclusive;
};

enum class CacheFill {
    filled,   ///< this call wrote the files
    present,  ///< the last file was there once the lock was held: nothing written
    busy,     ///< another process held the lock for the whole wait: nothing written
};

/// The locked cache fill. Takes the lock on `lock_path` (waiting cache_wait_seconds()), tests
/// again whether `files.back()` exists, and otherwise calls `fill` with one new temporary path
/// per file (same directory, same order); when `fill` returns, the temporaries are renamed onto
/// `files` in order, the last one last. Whatever fails (the fill, a rename) removes every file
/// this call made and passes the error on after the lock is released.
/// Temporaries of an earlier fill that did not end (the process was killed) are removed once
/// the lock is held: no live fill can own them then.
CacheFill locked_cache_fill(const std::string& lock_path, const std::vector<std::string>& files,
                            const std::function<void(const std::vector<std::string>& temps)>& fill);

/// The same fill on a lock the caller keeps: `lock` is made exclusive for the fill and is left
/// shared afterwards (filled or present), so that the files stay while the caller holds it.
/// After `busy` no lock is held.
CacheFill locked_cache_fill(FileLock& lock, const std::vector<std::string>& files,
                            const std::function<void(const std::vector<std::string>& temps)>& fill);

/// The size rule for a cache file that another process may still be writing: true when `path`
/// holds at least `expected` bytes now or after one wait of cache_wait_seconds(). OSError when
/// it cannot be examined.
bool cache_file_reached(const std::string& path, long long expected);

}  // namespace tool
