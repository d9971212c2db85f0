#include "tool/fs/claimeddir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "tool/base/ospath.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/runpaths.hpp"

namespace tool::fs {

std::string claim_lock_path(const std::string& folder, LockName how) {
    if (how == LockName::appended) return folder + ".lock";
    auto [dir, base] = ospath::split(folder);
    return ospath::join(dir, "." + base + ".lock");
}

namespace {

constexpr std::string_view kLockEnd = ".lock";

// Whether the lock file at `path` is still the one with this identity.
bool same_file(const std::string& path, dev_t dev, ino_t ino) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

ClaimedDir::ClaimedDir(std::string path, FileLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}

std::unique_ptr<ClaimedDir> ClaimedDir::claim(const std::string& folder, LockName how, unsigned mode,
                                              double wait_seconds) {
    const std::string lock_path = claim_lock_path(folder, how);
    // A sweep elsewhere may take a lock file made a moment ago and remove it before it is locked
    // here: the name is then tried again.
    for (int round = 0; round < 8; ++round) {
        if (ospath::lexists(folder)) return nullptr;
        std::optional<FileLock> made;
        try {
            made.emplace(FileLock::create_new(lock_path));
        } catch (const OSError& e) {
            if (e.err == EEXIST) return nullptr;  // another run's claim of this name
            throw;
        }
        std::unique_ptr<ClaimedDir> c(new ClaimedDir(folder, std::move(*made)));
        struct stat st {};
        ::fstat(c->lock_.fd(), &st);
        // Registered before the folder's: an interrupt removes the folder first, and the lock
        // file once the folder is gone.
        c->lock_guard_ = std::make_unique<RemoveOnInterrupt>(
            lock_path,
            [folder, lock_path, dev = st.st_dev, ino = st.st_ino] {
                return !ospath::lexists(folder) && same_file(lock_path, dev, ino);
            },
            RemoveOnInterrupt::AfterOthers{});
        if (!c->lock_.wait(wait_seconds)) return nullptr;  // its lock file goes with the claim
        if (!c->lock_.still_at_path()) {
            c->removed_ = true;
            continue;
        }
        try {
            makedirs_while_running(folder, mode, false);
        } catch (const OSError& e) {
            c.reset();  // the lock file goes with the claim
            if (e.err == EEXIST) return nullptr;
            throw;
        }
        c->folder_guard_ = std::make_unique<RemoveOnInterrupt>(folder);
        return c;
    }
    return nullptr;
}

ClaimedDir::~ClaimedDir() {
    folder_guard_.reset();
    if (!removed_ && lock_.still_at_path()) ::unlink(lock_.path().c_str());
    lock_guard_.reset();
}

void ClaimedDir::remove_tree() noexcept {
    try {
        fs::remove_tree(path_);
        // A tree left behind stays claimed by its lock file.
        if (!ospath::lexists(path_) && lock_.still_at_path()) ::unlink(lock_.path().c_str());
    } catch (...) {
        // Removal is best effort: a half-removed tree must not fail the caller.
    }
    removed_ = true;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper than any folder a run makes: a deeper tree is kept.
constexpr int kMostDepth = 16;

// The sub-folder names of the folder open at `fd`; nothing when it holds anything else.
std::optional<std::vector<std::string>> only_folders(int fd) {
    std::vector<DirEntry> entries;
    if (!list_dir_at(fd, entries)) return std::nullopt;
    std::vector<std::string> names;
    for (auto& e : entries) {
        struct stat st {};
        if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
        names.push_back(std::move(e.name));
    }
    return names;
}

// Whether the folder `name` in `dir_fd` holds folders only, all the way down.
bool holds_only_folders(int dir_fd, const std::string& name, int depth) {
    if (depth > kMostDepth) return false;
    const Fd fd(::openat(dir_fd, name.c_str(), kDirFlags));
    if (!fd) return false;
    auto subs = only_folders(fd.get());
    bool ok = subs.has_value();
    for (size_t i = 0; ok && i < subs->size(); ++i) ok = holds_only_folders(fd.get(), (*subs)[i], depth + 1);
    return ok;
}

void remove_folders(int dir_fd, const std::string& name, int depth) {
    if (depth > kMostDepth) return;
    {
        const Fd fd(::openat(dir_fd, name.c_str(), kDirFlags));
        if (!fd) return;
        if (auto subs = only_folders(fd.get()))
            for (const std::string& s : *subs) remove_folders(fd.get(), s, depth + 1);
    }
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

// A dead run's folder that holds no file: removed, and whether it is gone.
bool remove_if_only_folders(const std::string& folder) {
    auto [dir, base] = ospath::split(folder);
    {
        const Fd dir_fd(::open(dir.empty() ? "." : dir.c_str(), kDirFlags));
        if (!dir_fd) return false;
        if (holds_only_folders(dir_fd.get(), base, 0)) remove_folders(dir_fd.get(), base, 0);
    }
    return !ospath::lexists(folder);
}

// The folder name a lock file name stands for, "" when it is none of this kind.
std::string folder_of_lock(const std::string& name, LockName how) {
    if (!name.ends_with(kLockEnd)) return "";
    if (how == LockName::appended) return name.substr(0, name.size() - kLockEnd.size());
    if (!name.starts_with('.') || name.size() <= 1 + kLockEnd.size()) return "";
    return name.substr(1, name.size() - 1 - kLockEnd.size());
}

}  // namespace

std::vector<std::string> sweep_dead_claims(const std::string& parent, LockName how,
                                           const std::function<bool(std::string_view)>& is_folder, DeadFolder dead) {
    std::vector<std::string> removed;
    std::vector<std::string> names;
    try {
        names = list_dir(parent);
    } catch (const OSError&) {
        return removed;  // nothing to sweep where nothing can be listed
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        try {
            if (is_folder(name)) {
                const std::string folder = ospath::join(parent, name);
                struct stat st {};
                if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                const std::string lock_path = claim_lock_path(folder, how);
                if (!ospath::lexists(lock_path)) continue;  // not ours to judge
                FileLock lock = FileLock::existing(lock_path);
                if (!lock.try_lock() || !lock.still_at_path()) continue;  // a live run
                bool gone;
                if (dead == DeadFolder::whole_tree) {
                    fs::remove_tree(folder);
                    gone = !ospath::lexists(folder);
                } else {
                    gone = remove_if_only_folders(folder);
                }
                if (!gone) continue;
                ::unlink(lock_path.c_str());
                removed.push_back(folder);
                continue;
            }
            // A lock file whose folder is gone: a run killed after the folder went, or before
            // it was made. One that is being claimed is held, or is made again by its claimer.
            const std::string folder_name = folder_of_lock(name, how);
            if (folder_name.empty() || !is_folder(folder_name)) continue;
            const std::string folder = ospath::join(parent, folder_name);
            if (ospath::lexists(folder)) continue;
            FileLock lock = FileLock::existing(ospath::join(parent, name));
            if (lock.try_lock() && lock.still_at_path() && !ospath::lexists(folder)) ::unlink(lock.path().c_str());
        } catch (const std::exception&) {
            // A link, FIFO or folder at a lock path, or what cannot be looked at now: left alone.
        }
    }
    return removed;
}

}  // namespace tool::fs
