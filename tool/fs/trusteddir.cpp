#include "tool/fs/trusteddir.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "tool/exception.hpp"
#include "tool/ospath.hpp"

namespace tool::fs {

namespace {

// The folders this run made: safe whatever the umask gave them, since nobody else had them
// before the run did. Known by where they lie as well, so that a folder another user makes
// later on a removed one's inode never passes for one of them.
struct MadeDir {
    dev_t dev;
    ino_t ino;
    uid_t uid;
    std::string path;
    auto operator<=>(const MadeDir&) const = default;
};

struct Made {
    std::mutex mu;
    std::set<MadeDir> dirs;
};

Made& made() {
    static Made m;
    return m;
}

void note_made(const struct stat& st, std::string path) {
    std::lock_guard lk(made().mu);
    made().dirs.insert({st.st_dev, st.st_ino, st.st_uid, std::move(path)});
}

bool made_by_run(const struct stat& st, const std::string& path) {
    std::lock_guard lk(made().mu);
    return made().dirs.contains({st.st_dev, st.st_ino, st.st_uid, path});
}

std::string user_name(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string octal(mode_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string unsafe_text(const std::string& path, const struct stat& st) {
    const std::string owner = user_name(st.st_uid) + " (uid " + std::to_string(st.st_uid) + ")";
    if (S_ISLNK(st.st_mode))
        return "refusing to follow the link '" + path + "' owned by " + owner +
               ": the run follows only links of root or of its own user";
    return "refusing to write in the folder '" + path + "' owned by " + owner + ", mode " + octal(st.st_mode) +
           ": the run writes only in folders of root or of its own user that no one else may write, or sticky ones";
}

constexpr int kOpenFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;

struct Component {
    std::string name;
    std::string shown;    // the path as given up to this component, for OSError
    bool linked = false;  // from a link's target: never made, as mkdir never makes through a link
};

// Appends the components of `text` to `into`; `shown_as` names them all, else each is named by
// its prefix of `text`.
void split_into(std::deque<Component>& into, const std::string& text, const std::string* shown_as, bool linked,
                bool at_front) {
    std::vector<Component> parts;
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = std::min(text.find('/', i), text.size());
        std::string name = text.substr(i, end - i);
        if (!name.empty() && name != ".")
            parts.push_back({std::move(name), shown_as ? *shown_as : text.substr(0, end), linked});
        i = end + 1;
    }
    if (at_front)
        into.insert(into.begin(), parts.begin(), parts.end());
    else
        into.insert(into.end(), parts.begin(), parts.end());
}

// The folders passed so far, each held open, from / down.
class Trail {
public:
    Trail() { to_root(); }
    ~Trail() { clear(); }
    Trail(const Trail&) = delete;
    Trail& operator=(const Trail&) = delete;

    void to_root() {
        clear();
        const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw_errno(std::string("/"));
        push(fd, "");
    }
    void push(int fd, std::string name, bool made_here = false) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            throw OSError(err, below(name));
        }
        if (made_here) note_made(st, below(name));
        if (!trusted_dir(st) && !made_by_run(st, below(name))) {
            ::close(fd);
            throw UnsafeFolder(below(name), st);
        }
        fds_.push_back(fd);
        names_.push_back(std::move(name));
    }
    void up() {
        if (fds_.size() <= 1) return;  // /.. is /
        ::close(fds_.back());
        fds_.pop_back();
        names_.pop_back();
    }
    int top() const { return fds_.back(); }
    /// The resolved path of `name` in the top folder.
    std::string below(const std::string& name) const {
        std::string p;
        for (size_t i = 1; i < names_.size(); ++i) p += "/" + names_[i];
        if (!name.empty()) p += "/" + name;
        return p.empty() ? "/" : p;
    }

private:
    void clear() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
        names_.clear();
    }
    std::vector<int> fds_;
    std::vector<std::string> names_;
};

std::string read_link(int fd, const std::string& shown) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) throw_errno(shown);
    target.resize(static_cast<size_t>(n));
    return target;
}

// Walks `given` from /, checking each folder; with `make`, makes what is missing.
DirReached walk(const std::string& given, const CheckedMake* make) {
    if (given.empty()) {
        if (make) throw OSError(ENOENT, given);
        return DirReached::missing;
    }
    std::deque<Component> todo;
    if (given[0] != '/') {
        std::string cwd(PATH_MAX, '\0');
        if (!::getcwd(cwd.data(), cwd.size())) throw_errno(given);
        cwd.resize(cwd.find('\0'));
        split_into(todo, cwd, &cwd, false, false);
    }
    split_into(todo, given, nullptr, false, false);
    if (make && todo.empty() && !make->exist_ok) throw OSError(EEXIST, given);  // "/"
    Trail trail;
    int links = 0;
    while (!todo.empty()) {
        Component c = std::move(todo.front());
        todo.pop_front();
        if (c.name == "..") {
            trail.up();
            continue;
        }
        const bool last = todo.empty();
        bool made_here = false;
        int fd = ::openat(trail.top(), c.name.c_str(), kOpenFlags);
        if (fd < 0 && errno == ENOENT && make) {
            if (c.linked) throw OSError(last ? EEXIST : ENOENT, c.shown);
            if (!last && !make->parents) throw OSError(ENOENT, given);
            if (::mkdirat(trail.top(), c.name.c_str(), static_cast<mode_t>(last ? make->mode : 0777)) == 0) {
                made_here = true;
            } else if (errno != EEXIST) {
                throw_errno(c.shown);
            } else if (last && !make->exist_ok) {
                throw OSError(EEXIST, c.shown);
            }
            fd = ::openat(trail.top(), c.name.c_str(), kOpenFlags);
        } else if (fd >= 0 && last && make && !make->exist_ok) {
            ::close(fd);
            throw OSError(EEXIST, c.shown);
        }
        if (fd < 0) {
            if (errno == ENOENT && !make) {
                // A link as the last component whose target is not there: os.path.lexists
                // finds it, os.path.exists does not.
                for (const auto& rest : todo)
                    if (!rest.linked) return DirReached::missing;
                return c.linked ? DirReached::dangling : DirReached::missing;
            }
            throw_errno(c.shown);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            throw OSError(err, c.shown);
        }
        if (S_ISLNK(st.st_mode)) {
            if (!trusted_owner(st.st_uid)) {
                ::close(fd);
                throw UnsafeFolder(trail.below(c.name), st);
            }
            std::string target;
            try {
                target = read_link(fd, c.shown);
            } catch (...) {
                ::close(fd);
                throw;
            }
            ::close(fd);
            if (++links > kMaxLinks) {
                // Named as os.makedirs names it: the first folder it would make below the loop.
                for (const auto& rest : todo)
                    if (!rest.linked) throw OSError(ELOOP, rest.shown);
                throw OSError(ELOOP, c.shown);
            }
            if (!target.empty() && target[0] == '/') trail.to_root();
            const size_t before = todo.size();
            split_into(todo, target, &c.shown, true, true);
            // A link to its own folder ("." or "") ends where it starts.
            if (todo.size() == before && last && !make) return DirReached::folder;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            ::close(fd);
            if (make) {
                if (last) throw OSError(EEXIST, c.shown);
                throw OSError(ENOTDIR, todo.front().shown);
            }
            return last ? DirReached::other : DirReached::missing;
        }
        trail.push(fd, c.name, made_here);
    }
    return DirReached::folder;
}

}  // namespace

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool closed_mode(mode_t mode) { return (mode & S_ISVTX) != 0 || (mode & (S_IWGRP | S_IWOTH)) == 0; }

bool trusted_dir(const struct stat& st) { return trusted_owner(st.st_uid) && closed_mode(st.st_mode); }

bool owned_by_running_user(const struct stat& st) { return st.st_uid == ::geteuid(); }

bool kept_from_others(const struct stat& st) {
    return trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

bool kept_at(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && kept_from_others(st);
}

// The folders above `dir` too: another user's folder anywhere on the way could swap `dir`.
bool folder_kept(const std::string& dir) {
    try {
        return check_dir_path(dir) == DirReached::folder && kept_at(dir);
    } catch (const UnsafeFolder&) {
        return false;
    } catch (const OSError&) {
        return false;
    }
}

}  // namespace

bool program_kept_from_others(const std::string& dir, const std::string& file) {
    struct stat st;
    if (!folder_kept(dir) || ::lstat(file.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return kept_from_others(st);
    // A link's own mode says nothing; it is only as safe as what it leads to, whose folder could
    // otherwise swap that file.
    std::string real;
    try {
        real = ospath::realpath(file);
    } catch (const OSError&) {
        return false;
    }
    return folder_kept(ospath::dirname(real)) && kept_at(real);
}

UnsafeFolder::UnsafeFolder(std::string path_, const struct stat& st)
    : std::runtime_error(unsafe_text(path_, st)), path(std::move(path_)), owner(st.st_uid) {}

DirReached check_dir_path(const std::string& path) { return walk(path, nullptr); }

void make_checked_dirs(const std::string& path, const CheckedMake& how) { walk(path, &how); }

}  // namespace tool::fs
