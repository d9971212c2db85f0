#include "tool/fs/trusteddir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "tool/base/ospath.hpp"
#include "tool/exception.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/owners.hpp"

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

std::string octal(mode_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string unsafe_text(const std::string& path, const struct stat& st) {
    const std::string owner = user_text(st.st_uid);
    if (S_ISLNK(st.st_mode))
        return "refusing to follow the link '" + path + "' owned by " + owner +
               ": the run follows only links of root or of its own user";
    // The remedy follows the reason: a folder of another user can only be swapped for one's own,
    // a folder of one's own that is open to others can be closed.
    const std::string remedy = trusted_owner(st.st_uid)
                                   ? "; close it with 'chmod g-w,o-w " + path + "' or make it sticky with 'chmod +t " +
                                         path + "', or use a folder of your own"
                                   : "; use a folder of your own instead";
    return "refusing to write in the folder '" + path + "' owned by " + owner + ", mode " + octal(st.st_mode) +
           ": the run writes only in folders of root or of its own user that no one else may write, or sticky ones" +
           remedy;
}

// The first of `rest` that the path as given names (not a link's), else `at`: how os.makedirs
// names where it fails.
const std::string& given_name(const ChaseStep& at, const std::vector<ChaseStep>& rest) {
    for (const auto& step : rest)
        if (!step.linked) return step.shown;
    return at.shown;
}

// Walks `given` from /, checking each folder; with `make`, makes what is missing.
DirReached walk(const std::string& given, const CheckedMake* make) {
    if (given.empty()) {
        if (make) throw OSError(ENOENT, given);
        return DirReached::missing;
    }
    std::string cwd;
    if (given[0] != '/') {
        cwd.assign(PATH_MAX, '\0');
        if (!::getcwd(cwd.data(), cwd.size())) throw_errno(given);
        cwd.resize(cwd.find('\0'));
    }
    if (make && !make->exist_ok && chase_steps(cwd + "/" + given).empty()) throw OSError(EEXIST, given);  // "/"
    const Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw_errno(std::string("/"));

    ChaseHooks rule;
    rule.on_entry = [&](const ChaseVisit& v) {
        if (make && v.last && !make->exist_ok && !v.made) throw OSError(EEXIST, v.step.shown);
        if (S_ISLNK(v.st.st_mode) && !trusted_owner(v.st.st_uid)) throw UnsafeFolder(v.path(), v.st);
    };
    rule.on_folder = [&](const ChaseVisit& v) {
        const std::string path = v.path();
        if (v.made) note_made(v.st, path);
        if (!trusted_dir(v.st) && !made_by_run(v.st, path)) throw UnsafeFolder(path, v.st);
    };
    if (make) {
        rule.on_missing = [&](int dir_fd, const ChaseStep& step, bool last) {
            // mkdir never makes through a link.
            if (step.linked) throw OSError(last ? EEXIST : ENOENT, step.shown);
            if (!last && !make->parents) throw OSError(ENOENT, given);
            if (::mkdirat(dir_fd, step.name.c_str(), static_cast<mode_t>(last ? make->mode : 0777)) == 0)
                return ChaseMissing::made;
            if (errno != EEXIST) throw_errno(step.shown);
            if (last && !make->exist_ok) throw OSError(EEXIST, step.shown);
            return ChaseMissing::exists;
        };
    }
    const ChaseResult r = chase_walk(root.get(), given, O_PATH | O_DIRECTORY | O_CLOEXEC, chase_dir | chase_force_walk,
                                     rule, cwd);
    const std::string& shown = r.stopped.shown.empty() ? given : r.stopped.shown;
    switch (r.error) {
        case 0: return DirReached::folder;
        case ENOENT:
            if (make) throw OSError(ENOENT, shown);
            // A link as the last component whose target is not there: os.path.lexists finds it,
            // os.path.exists does not.
            for (const auto& step : r.rest)
                if (!step.linked) return DirReached::missing;
            return r.stopped.linked ? DirReached::dangling : DirReached::missing;
        case ENOTDIR:
            if (make) {
                if (r.rest.empty()) throw OSError(EEXIST, shown);
                throw OSError(ENOTDIR, r.rest.front().shown);
            }
            return r.rest.empty() ? DirReached::other : DirReached::missing;
        case ELOOP: throw OSError(ELOOP, given_name(r.stopped, r.rest));
        default: throw OSError(r.error, shown);
    }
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

// Whether a group is a user private group of the running user: its own and listing no members.
bool own_private_group(gid_t gid) {
    if (gid != ::getegid()) return false;
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
    return !found->gr_mem || !found->gr_mem[0];
}

}  // namespace

bool private_dir(const struct stat& st) {
    return trusted_owner(st.st_uid) && !(st.st_mode & S_IWOTH) &&
           (!(st.st_mode & S_IWGRP) || own_private_group(st.st_gid));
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
        real = tool::fs::real_path_lenient(file);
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
