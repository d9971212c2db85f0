#pragma once
// Locks between processes that share a folder: an flock(2) on a lock file that may lie where
// other users write. The file is never followed through a link, never blocks the open (a FIFO),
// is opened read-only (nothing is ever written to it) and is used only when it is a regular file
// of the running user, mode 0600: flock needs no write right, so a file that another user can
// open is one they can hold for as long as they like.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/owners.hpp"

namespace tool::fs {

/// A lock that stayed taken for the whole wait; what() names the lock file and the wait.
class LockTimeout : public PyError {
public:
    LockTimeout(const std::string& path, double seconds);
    const char* kind() const noexcept override { return "TimeoutError"; }
    const std::string path;
};

/// A lock file that belongs to another user, refused as a planted file is: PermissionError
/// naming the file and its owner.
class ForeignLockFile : public RefusedEntry {
public:
    ForeignLockFile(const std::string& path, uid_t owner);
    const uid_t owner;
};

/// An flock(2) on a lock file, held until the object goes. Each object opens the file anew, so
/// two objects exclude each other even within one process. Lock files are made 0600, and one of
/// the running user's with another mode is set so; ForeignLockFile for another user's, and
/// RefusedEntry ([Errno 31]) for one with a second name.
class FileLock {
public:
    enum class Mode { exclusive, shared };
    using Clock = std::chrono::steady_clock;

    /// Opens the lock file (created when missing) and polls for the lock for at most
    /// `wait_seconds` (0: one try); see locked(). OSError naming the path when the file cannot
    /// be opened or is no regular file.
    FileLock(const std::string& path, double wait_seconds, Mode mode = Mode::exclusive);
    /// The lock file opened (made when missing), no lock taken.
    static FileLock open(const std::string& path, Mode mode = Mode::exclusive);
    /// The same for a file made new: FileExistsError when an entry has the name already.
    static FileLock create_new(const std::string& path, Mode mode = Mode::exclusive);
    /// An existing lock file only: FileNotFoundError when there is none; nothing is ever made.
    static FileLock existing(const std::string& path, Mode mode = Mode::exclusive);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    /// One try for the lock.
    bool try_lock();
    /// Polls for the lock for at most `seconds`.
    bool wait(double seconds);
    /// The moment `seconds` from now, for wait_until.
    static Clock::time_point after(double seconds);
    /// Polls for the lock until `deadline`; `on_wait` is called once when the first try fails.
    bool wait_until(Clock::time_point deadline, const std::function<void()>& on_wait = {});

    bool locked() const { return locked_; }
    Mode mode() const { return mode_; }
    const std::string& path() const { return path_; }
    /// The descriptor, for handing the lock to a child; it stays this object's.
    int fd() const { return fd_.get(); }
    /// Changes the lock to `mode`, polling for at most `wait_seconds`. flock(2) gives up the old
    /// lock before it takes the new one, so whatever the lock guards must be looked at again
    /// afterwards. False when not obtained: then no lock is held.
    bool relock(Mode mode, double wait_seconds);
    /// One try to make the lock exclusive that changes no member, so that another thread may
    /// ask while the owner still uses the object: true when no other holder is left. A refusal
    /// gives up the lock held so far.
    bool try_exclusive() const;
    /// Whether the path still names the file this object has open (a sweep elsewhere may have
    /// removed a free lock file between its making and its locking).
    bool still_at_path() const;

    /// Who holds the lock on the file at `path`, for a message about a lock not obtained: "The
    /// lock file '<path>' is held by pid N (<command>) of <user> (uid N)." as the kernel's lock
    /// table tells (every holder of a shared lock, a few at most), or "... is held by another
    /// process." where it names none this process can see.
    static std::string holder_text(const std::string& path);

private:
    struct Opened {};
    FileLock(Opened, std::string path, Fd fd, Mode mode) : path_(std::move(path)), fd_(std::move(fd)), mode_(mode) {}
    std::string path_;
    Fd fd_;
    bool locked_ = false;
    Mode mode_ = Mode::exclusive;
};

}  // namespace tool::fs
