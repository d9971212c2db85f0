/*
 * Builds report file and folder names from a prefix and a timestamp in whole seconds, and claims
 * them without overwriting what exists. TimeName holds the stamp; commit_time_named and
 * ReportFolder move it one second on after each collision, for at most kTries attempts.
 * ReportFolder first sweeps empty folders left by ended runs, then takes a lock file beside its
 * folder before creating the folder, and its destructor gives the lock up again.
 */
#include "tool/reportname.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tool/cachefill.hpp"
#include "tool/exception.hpp"
#include "tool/fileio.hpp"
#include "tool/interrupt.hpp"
#include "tool/ospath.hpp"

namespace tool {

bool usable_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string local_time_text(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[128];
    // strftime returns 0 when the result does not fit the buffer, which makes the returned text
    // empty.
    size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

TimeName::TimeName(std::string dir, std::string before, std::time_t start)
    : dir_(std::move(dir)), before_(std::move(before)), time_(start) {}

std::string TimeName::path(std::string_view suffix) const {
    std::tm local{};
    ::localtime_r(&time_, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
    return ospath::join(dir_, before_ + std::string(buf, n) + std::string(suffix));
}

// Advances the stamp without waiting, so a name may carry a time slightly ahead of the clock.
void TimeName::next() { ++time_; }

void commit_time_named(FileBeside& file, TimeName& name, std::string_view suffix, std::string_view sibling) {
    for (int tried = 0; tried < TimeName::kTries; ++tried, name.next()) {
        // A stamp whose sibling name is taken is skipped too, so that both files of a pair can
        // share one stamp.
        if (!sibling.empty() && ospath::lexists(name.path(sibling))) continue;
        if (file.commit_new(name.path(suffix))) return;
    }
    throw OSError(EEXIST, name.path(suffix));
}

namespace {

// For "/r/x1" this gives "/r/.x1.lock". The lock sits beside the folder, not in it, so rmdir can
// still succeed on an unused folder.
std::string lock_path_of(const std::string& folder) {
    auto [dir, base] = ospath::split(folder);
    return ospath::join(dir, "." + base + ".lock");
}

// The empty folders of runs that died: their lock file is there and nobody holds it.
void remove_dead_folders(const std::string& parent, const std::string& before) {
    std::vector<std::string> names;
    try {
        names = list_dir(parent);
    } catch (const OSError&) {
        return;  // no folder yet: nothing left behind
    }
    for (const std::string& n : names) {
        if (n.compare(0, before.size(), before) != 0) continue;
        const std::string folder = ospath::join(parent, n);
        struct stat st;
        // lstat does not follow links, so a symbolic link to a directory is left alone.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const std::string lock_path = lock_path_of(folder);
        // A folder without a lock file is not treated as a leftover, even when it is empty and its
        // name matches.
        if (!ospath::lexists(lock_path)) continue;
        try {
            FileLock lock(lock_path, 0);
            if (!lock.locked()) continue;  // a live run
            // Only an empty folder goes: what a dead run wrote into it stays for its user.
            if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) ::unlink(lock_path.c_str());
        } catch (const OSError&) {
        }
    }
}

}  // namespace

ReportFolder::ReportFolder(TimeName name) {
    const std::string& parent = name.dir();
    remove_dead_folders(parent, name.before());
    if (!parent.empty() && !ospath::exists(parent)) interrupt::makedirs(parent, 0777, true);
    for (int tried = 0; tried < TimeName::kTries; ++tried, name.next()) {
        const std::string folder = name.path();
        if (ospath::lexists(folder)) continue;
        const std::string lock_path = lock_path_of(folder);
        // The lock file is made new: one that is there belongs to another run of this name.
        int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw_errno(lock_path);
        }
        ::close(fd);
        lock_guard_ = std::make_unique<interrupt::RemoveOnInterrupt>(lock_path);
        // A run sweeping dead folders may hold it for a moment.
        lock_ = std::make_unique<FileLock>(lock_path, cache_wait_seconds());
        try {
            if (lock_->locked()) {
                // Creating the folder must fail if it exists: another process may have made it
                // since the lexists check, and that EEXIST leads to the next stamp.
                interrupt::makedirs(folder, 0777, false);
                folder_guard_ = std::make_unique<interrupt::RemoveOnInterrupt>(folder);
                path_ = folder;
                lock_path_ = lock_path;
                return;
            }
        } catch (const OSError& e) {
            // The destructor does not run when a constructor throws, so the lock file has to be
            // removed here before the error goes on.
            if (e.err != EEXIST) {
                ::unlink(lock_path.c_str());
                throw;
            }
        }
        ::unlink(lock_path.c_str());
        // Both members are emptied before the next stamp is tried, since they refer to the
        // abandoned lock path.
        lock_.reset();
        lock_guard_.reset();
    }
    throw OSError(EEXIST, name.path());
}

// The folder's guard goes first, so a later interrupt no longer removes the finished folder. The
// lock file is unlinked while the lock is still held, and its own guard is dropped only after
// that.
ReportFolder::~ReportFolder() {
    folder_guard_.reset();
    if (!lock_path_.empty()) ::unlink(lock_path_.c_str());
    lock_guard_.reset();
    lock_.reset();
}

}  // namespace tool
