#include "tool/fs/chase.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iterator>
#include <utility>

#include "tool/fs/regular.hpp"

namespace tool::fs {

namespace {

// Attempts at a step that something changes while it is taken, before EAGAIN (as openat2 gives).
constexpr int kMaxRetries = 64;

// Made as system calls: inside the ABI worker the C library's open functions are the
// confinement's, which calls this.
int sys_openat(int dir_fd, const char* name, int flags) {
    return static_cast<int>(::syscall(SYS_openat, dir_fd, name, flags, 0));
}

/// A step of the walk: a descriptor nobody else sees.
int step_at(int dir_fd, const char* name, int flags) { return sys_openat(dir_fd, name, flags | O_CLOEXEC); }

struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};

bool refused_flags(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

unsigned long long kernel_resolve(unsigned how) {
    return ((how & chase_beneath) ? RESOLVE_BENEATH : RESOLVE_IN_ROOT) | RESOLVE_NO_MAGICLINKS |
           ((how & chase_no_symlinks) ? RESOLVE_NO_SYMLINKS : 0);
}

bool openat2_works() {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = kernel_resolve(0);
    const Fd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how)));
    return fd.valid();  // not: ENOSYS, or EPERM where a filter refuses what it does not know
}

/// Puts `steps` on the stack `pending` (the next one at the back).
void push_steps(std::vector<ChaseStep>& pending, std::vector<ChaseStep>&& steps) {
    pending.insert(pending.end(), std::make_move_iterator(steps.rbegin()), std::make_move_iterator(steps.rend()));
}

class Walker {
public:
    Walker(int root_fd, int flags, unsigned how, const ChaseHooks& hooks)
        : root_fd_(root_fd), flags_(flags), how_(how), hooks_(hooks) {}

    ChaseResult run(std::string_view path, std::string_view lead) {
        if (refused_flags(flags_) || path.find('\0') != std::string_view::npos) return stop(EINVAL, {});
        if (path.empty() && lead.empty()) return stop(ENOENT, {});
        if (path.size() >= PATH_MAX) return stop(ENAMETOOLONG, {});
        if ((how_ & chase_beneath) && path.starts_with('/')) return stop(EXDEV, {});
        auto steps = chase_steps(path);
        if ((how_ & chase_dir) && !steps.empty()) steps.back().dir = true;
        push_steps(pending_, std::move(steps));
        if (!lead.empty()) {
            auto first = chase_steps(lead);
            for (auto& s : first) {
                s.shown = std::string(lead);
                s.dir = true;
            }
            push_steps(pending_, std::move(first));
        }
        struct stat st {};
        if (::fstat(root_fd_, &st) != 0) return stop(errno, {});
        trail_.push_back({st.st_dev, st.st_ino});
        if (hooks_.on_folder) {
            const ChaseStep root;
            hooks_.on_folder({root, st, r_.names, pending_.empty(), false, root_fd_});
        }
        while (!pending_.empty()) {
            ChaseStep step = std::move(pending_.back());
            pending_.pop_back();
            if (step.name == "..") {
                if (const int err = climb()) return stop(err, std::move(step));
                continue;
            }
            if (const int err = take(step)) {
                if (err < 0) return std::move(r_);  // reached
                return stop(err, std::move(step));
            }
        }
        // The path ends in the folder reached ("", ".", "..", "/" or a link to one of them).
        r_.fd.reset(sys_openat(here(), ".", flags_));
        if (!r_.fd) return stop(errno, {});
        return std::move(r_);
    }

private:
    int here() const { return cur_ ? cur_.get() : root_fd_; }

    void to_root() {
        cur_.reset();
        trail_.resize(1);
        r_.names.clear();
    }

    ChaseResult stop(int err, ChaseStep at) {
        r_.error = err;
        r_.fd.reset();
        r_.stopped = std::move(at);
        r_.rest.assign(std::make_move_iterator(pending_.rbegin()), std::make_move_iterator(pending_.rend()));
        errno = err;
        return std::move(r_);
    }

    /// The kernel's own answer to looking up a name in `dir_fd`: 0 when the caller may search
    /// it, else the errno (EACCES).
    static int search(int dir_fd) {
        const Fd self(step_at(dir_fd, ".", O_PATH | O_DIRECTORY));
        return self ? 0 : errno;
    }

    /// ".." goes back to the folder the walk came from; at the root it stays there (in root) or
    /// fails (beneath). 0 or an errno. Like any name it is looked up in the folder the walk
    /// stands in, so that folder must let the caller search it even where the walk knows the
    /// answer itself.
    int climb() {
        if (trail_.size() <= 2) {
            if (const int err = search(here())) return err;
            if (trail_.size() == 1 && (how_ & chase_beneath)) return EXDEV;
            to_root();
            return 0;
        }
        Fd up(step_at(here(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW));
        struct stat st {};
        if (!up || ::fstat(up.get(), &st) != 0) return errno;
        // Moved since it was passed: its parent is no longer the folder the walk came from.
        if (!(Identity{st.st_dev, st.st_ino} == trail_[trail_.size() - 2])) return EAGAIN;
        trail_.pop_back();
        r_.names.pop_back();
        cur_ = std::move(up);
        return 0;
    }

    /// One component: 0 to go on, -1 when the path is reached (r_.fd set), else an errno.
    int take(ChaseStep& step) {
        const bool last = pending_.empty();
        const bool follow = step.dir || !(flags_ & O_NOFOLLOW);
        const bool hooked = hooks_.on_entry || hooks_.on_folder || hooks_.on_missing;
        if (last && !follow && !hooked) return open_last(step, false);
        Fd entry(step_at(here(), step.name.c_str(), O_PATH | O_NOFOLLOW));
        struct stat st {};
        if (!entry || ::fstat(entry.get(), &st) != 0) {
            const int err = errno;
            if (err != ENOENT || !hooks_.on_missing) return err;
            const ChaseMissing got = hooks_.on_missing(here(), step, last);
            if (got == ChaseMissing::absent) return ENOENT;
            if (++retries_ > kMaxRetries) return EAGAIN;
            made_ = got == ChaseMissing::made;
            pending_.push_back(std::move(step));
            return 0;
        }
        const bool made = std::exchange(made_, false);
        if (hooks_.on_entry) hooks_.on_entry({step, st, r_.names, last, made, -1});
        if (S_ISLNK(st.st_mode)) {
            // A final link not followed is opened as the kernel opens it: O_PATH gives the link.
            if (follow) return (how_ & chase_no_symlinks) ? ELOOP : follow_link(entry.get(), step);
        } else if (!last) {
            if (!S_ISDIR(st.st_mode)) return ENOTDIR;
            if (hooks_.on_folder) hooks_.on_folder({step, st, r_.names, false, made, entry.get()});
            cur_ = std::move(entry);
            trail_.push_back({st.st_dev, st.st_ino});
            r_.names.push_back(std::move(step.name));
            return 0;
        }
        return open_last(step, made);
    }

    int follow_link(int link_fd, const ChaseStep& step) {
        if (++links_ > kChaseMaxLinks) return ELOOP;
        std::string text;
        if (const int err = read_link_at(link_fd, "", text)) return err;
        if (text.starts_with('/')) {
            if (how_ & chase_beneath) return EXDEV;
            to_root();
        }
        auto steps = chase_steps(text);
        for (auto& s : steps) {
            s.shown = step.shown;
            s.linked = true;
        }
        if (!steps.empty()) {
            steps.back().dir |= step.dir;
            steps.back().dot |= step.dot;
        }
        push_steps(pending_, std::move(steps));
        return 0;
    }

    /// The last step, opened from its parent with the caller's flags; what became a link
    /// meanwhile is walked again.
    int open_last(ChaseStep& step, bool made) {
        const bool nofollow = !step.dir && (flags_ & O_NOFOLLOW);
        Fd fd(sys_openat(here(), step.name.c_str(), flags_ | O_NOFOLLOW | (step.dir ? O_DIRECTORY : 0)));
        struct stat st {};
        if (fd) {
            if (::fstat(fd.get(), &st) != 0) return errno;
            if (nofollow || !(flags_ & O_PATH) || !S_ISLNK(st.st_mode)) {
                if (step.dot && S_ISDIR(st.st_mode))
                    if (const int err = search(fd.get())) return err;
                if (hooks_.on_folder && S_ISDIR(st.st_mode))
                    hooks_.on_folder({step, st, r_.names, true, made, fd.get()});
                r_.names.push_back(std::move(step.name));
                r_.fd = std::move(fd);
                return -1;
            }
        } else if (nofollow || (errno != ELOOP && errno != ENOTDIR)) {
            return errno;
        } else {
            const int err = errno;
            if (::fstatat(here(), step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return err;
        }
        if (++retries_ > kMaxRetries) return EAGAIN;
        pending_.push_back(std::move(step));
        return 0;
    }

    const int root_fd_;
    const int flags_;
    const unsigned how_;
    const ChaseHooks& hooks_;
    ChaseResult r_;
    Fd cur_;  // the folder the walk stands in; the borrowed root when not valid
    // The folders from the root down to the current one: a ".." goes back to the one it came from.
    std::vector<Identity> trail_;
    std::vector<ChaseStep> pending_;
    int links_ = 0;
    int retries_ = 0;
    bool made_ = false;
};

}  // namespace

std::string ChaseVisit::path() const {
    std::string out;
    for (const std::string& n : names) out += "/" + n;
    if (!step.name.empty()) out += "/" + step.name;
    return out.empty() ? "/" : out;
}

std::vector<ChaseStep> chase_steps(std::string_view text) {
    std::vector<ChaseStep> steps;
    size_t at = 0;
    while (at <= text.size()) {
        size_t slash = text.find('/', at);
        if (slash == std::string_view::npos) slash = text.size();
        const std::string_view name = text.substr(at, slash - at);
        const bool more = slash < text.size();
        if (name == ".") {
            if (!steps.empty()) steps.back().dir = steps.back().dot = true;
        } else if (!name.empty()) {
            steps.push_back({std::string(name), std::string(text.substr(0, slash)), more, false});
        } else if (more && !steps.empty()) {
            steps.back().dir = true;
        }
        at = slash + 1;
    }
    return steps;
}

ChaseResult chase_walk(int root_fd, std::string_view path, int open_flags, unsigned how, const ChaseHooks& hooks,
                       std::string_view lead) {
    return Walker(root_fd, open_flags, how, hooks).run(path, lead);
}

bool kernel_chases() {
    static const bool works = openat2_works();
    return works;
}

namespace {

std::string joined_names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += "/" + n;
    return out.empty() ? "/" : out;
}

bool kept(RealPath mode, int err) {
    return mode == RealPath::lenient || (mode == RealPath::keep_missing && (err == ENOENT || err == ENOTDIR));
}

}  // namespace

int real_names(int root_fd, std::string_view path, RealPath mode, std::vector<std::string>& names) {
    std::string todo(path);
    // Where the walk stops, the names go on as given until a ".." climbs back into what the walk
    // reached; from there a new walk reads the rest. Each takes one "..", and their number is
    // bounded like the links.
    for (int walks = 0;; ++walks) {
        ChaseResult r = chase_walk(root_fd, todo, O_PATH, 0);
        names = std::move(r.names);
        if (!r.error) return 0;
        if (!kept(mode, r.error)) return r.error;
        std::vector<ChaseStep> rest = std::move(r.rest);
        if (r.stopped.name.empty())  // refused as a whole (a NUL, too long): all of it as given
            rest = chase_steps(todo), names.clear();
        size_t real = names.size();
        if (r.stopped.name == "..") {
            if (!names.empty()) names.pop_back();
            real = names.size();
        } else if (!r.stopped.name.empty()) {
            names.push_back(std::move(r.stopped.name));
        }
        bool again = false;
        for (size_t i = 0; i < rest.size() && !again; ++i) {
            if (rest[i].name != "..") {
                names.push_back(std::move(rest[i].name));
                continue;
            }
            if (!names.empty()) names.pop_back();
            if (names.size() > real || i + 1 == rest.size() || walks >= kChaseMaxLinks) continue;
            todo = joined_names(names);
            for (size_t j = i + 1; j < rest.size(); ++j) todo += "/" + rest[j].name;
            again = true;
        }
        if (!again) return 0;
    }
}

std::optional<std::string> real_path(std::string_view path, RealPath mode) {
    if (mode != RealPath::lenient && path.empty()) {
        errno = ENOENT;
        return std::nullopt;
    }
    std::string text;
    if (!path.starts_with('/')) {
        // The working folder is real already: the kernel names it so.
        char buf[PATH_MAX];
        text = ::getcwd(buf, sizeof buf) ? buf : "/";
        text += "/";
    }
    text += path;
    const Fd root(step_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
    std::vector<std::string> names;
    const int err = root ? real_names(root.get(), text, mode, names) : errno;
    if (!err) return joined_names(names);
    errno = err;
    if (mode != RealPath::lenient) return std::nullopt;
    real_names(-1, text, mode, names);  // no root to read: all of it as given
    return joined_names(names);
}

std::string real_path_lenient(std::string_view path) { return *real_path(path, RealPath::lenient); }

Fd chase(int root_fd, std::string_view path, int open_flags, unsigned how) {
    if (refused_flags(open_flags) || path.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return Fd();
    }
    const auto walk = [&] {
        ChaseResult r = chase_walk(root_fd, path, open_flags, how);
        errno = r.error;
        return std::move(r.fd);
    };
    if ((how & chase_force_walk) || !kernel_chases()) return walk();
    std::string text(path);
    struct open_how kernel {};
    kernel.flags = static_cast<unsigned long long>(open_flags);
    kernel.resolve = kernel_resolve(how);
    if (how & chase_dir) {
        kernel.flags |= O_DIRECTORY;
        kernel.flags &= ~static_cast<unsigned long long>(O_NOFOLLOW);
        if (!text.empty()) text += '/';  // a final link is followed to the folder
    }
    // EAGAIN: a rename or mount anywhere on the system while a ".." was looked up. The walk
    // does not depend on what happens elsewhere, so it answers where the kernel keeps refusing.
    for (int attempt = 0; attempt < 8; ++attempt) {
        Fd fd(static_cast<int>(::syscall(SYS_openat2, root_fd, text.c_str(), &kernel, sizeof kernel)));
        if (fd || errno != EAGAIN) return fd;
    }
    return walk();
}

}  // namespace tool::fs
