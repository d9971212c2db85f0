#pragma once
// The one path resolver: a path read below a root descriptor one component at a time, each
// component opened from its parent's descriptor without following a link, so that nothing renamed
// or swapped meanwhile can lead the walk out of the root. The package-tree readers, the folder
// rule and the readers of paths given by users are its policies (flags and hooks); real_path is
// its one string form, wherever a path's real text is wanted.
//
// Examples, below a root holding a/b/file, abs -> /a/b/file, dirlink -> a/b, rel -> a/b/file and
// the loop loopa -> loopb -> loopa:
//
//   path            flags                 result
//   a/b/file        0                     a/b/file
//   ../../a/b/file  0                     a/b/file (".." at the root stays there)
//   ../a/b/file     chase_beneath         EXDEV
//   abs             0                     a/b/file (an absolute target starts at the root)
//   abs             chase_beneath         EXDEV
//   dirlink/file    0                     a/b/file
//   dirlink/file    chase_no_symlinks     ELOOP
//   rel             O_PATH | O_NOFOLLOW   rel itself
//   dirlink         chase_dir             a/b
//   rel             chase_dir             ENOTDIR
//   a/b/file/       0                     ENOTDIR
//   loopa           0                     ELOOP (after kChaseMaxLinks links)
//   missing/../a    0                     ENOENT (".." goes back where the walk came from)
//
// and real_path of the host's paths, with /t/l -> b and /t/b a folder, /t/x missing, /t/loop a
// link to itself:
//
//   path            mode           result
//   /t/l/..         strict         /t (the link's target's parent, as the kernel climbs)
//   /t/l/f          strict         ENOENT
//   /t/l/f          keep_missing   /t/b/f
//   /t/x/../l       keep_missing   /t/b (".." after what is missing is lexical, then read again)
//   /t/loop/x       keep_missing   ELOOP
//   /t/loop/x       lenient        /t/loop/x
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/fs/fd.hpp"

namespace tool::fs {

/// How chase reads a path.
enum ChaseFlags : unsigned {
    /// Leaving the root (an absolute path or link target, ".." at the root) fails with EXDEV, as
    /// openat2's RESOLVE_BENEATH does. Without it the root is the walk's "/" (RESOLVE_IN_ROOT):
    /// absolute paths and link targets start again there and ".." at the root stays there.
    chase_beneath = 1u << 0,
    /// Any link on the way fails with ELOOP (RESOLVE_NO_SYMLINKS); a final one not followed
    /// (O_NOFOLLOW) opens as the kernel opens it.
    chase_no_symlinks = 1u << 1,
    /// The last component must be a directory (as a final "/" asks); its link is followed.
    chase_dir = 1u << 2,
    /// Always the walk, never the kernel's openat2: for hooks, names, and tests of the walk.
    chase_force_walk = 1u << 3,
};

/// At most this many links in one resolution (the kernel's bound); ELOOP after.
inline constexpr int kChaseMaxLinks = 40;

/// One component still to walk.
struct ChaseStep {
    std::string name;
    /// The path as given up to this component (a link's components are named by the link).
    std::string shown;
    /// Something follows it, so it must lead to a directory; its link is followed.
    bool dir = false;
    /// It comes from a link's target.
    bool linked = false;
    /// A "." follows it: the kernel looks it up in the folder it names, which the caller must
    /// then be let search.
    bool dot = false;
};

/// An entry the walk meets, as the hooks see it.
struct ChaseVisit {
    /// The component (an empty name for the root).
    const ChaseStep& step;
    /// Its lstat (the folder's fstat for on_folder).
    const struct stat& st;
    /// The names of the folders below the root down to the one holding it.
    const std::vector<std::string>& names;
    /// Nothing of the path follows it.
    bool last;
    /// on_missing has just made it.
    bool made;
    /// on_folder: a descriptor on the folder; -1 for on_entry.
    int fd;
    /// "/" + the names + its own name: where it lies in the root's own view.
    std::string path() const;
};

/// What on_missing did about a component that is not there.
enum class ChaseMissing {
    absent,  ///< nothing: the walk stops with ENOENT
    made,    ///< the hook made it: the walk opens it and tells the hooks so
    exists,  ///< it is there now, made by someone else: the walk opens it like any other
};

/// What a policy adds to the walk. Every hook may throw to end it.
struct ChaseHooks {
    /// Each entry met (a link before it is read, a folder before it is entered).
    std::function<void(const ChaseVisit&)> on_entry;
    /// Each folder the walk stands in (the root first) or ends at.
    std::function<void(const ChaseVisit&)> on_folder;
    /// A component that is not there (ENOENT) in the folder `dir_fd`.
    std::function<ChaseMissing(int dir_fd, const ChaseStep&, bool last)> on_missing;
};

/// What chase_walk found.
struct ChaseResult {
    /// 0 when the path was reached, else the errno the walk stopped with.
    int error = 0;
    /// Reached: the path, opened with the caller's flags.
    Fd fd;
    /// The names below the root as far as the walk went (the last one included when reached).
    std::vector<std::string> names;
    /// Stopped: the component the walk stopped at, and what was still to walk after it (the
    /// next one first). ENOENT: it is not there; ENOTDIR: it is no directory yet more follows.
    ChaseStep stopped;
    std::vector<ChaseStep> rest;
};

/// The components of `text` in order, as every walk splits it: empty names and "." dropped,
/// ".." kept. A component asks for a directory when something follows it.
std::vector<ChaseStep> chase_steps(std::string_view text);

/// `path` resolved below the directory `root_fd` as `how` (ChaseFlags) says and opened with
/// `open_flags` (read or path access; O_CREAT and O_TMPFILE fail with EINVAL; O_NOFOLLOW keeps a
/// final link from being followed). `lead`, walked before `path`, is named as a whole (the
/// working folder before a relative path). Links are followed at most kChaseMaxLinks times.
ChaseResult chase_walk(int root_fd, std::string_view path, int open_flags, unsigned how, const ChaseHooks& hooks = {},
                       std::string_view lead = {});

/// chase_walk's descriptor alone, by the kernel's openat2 where the kernel has it and `how`
/// allows, by the walk where not. Not valid on failure, errno set as openat2 sets it.
Fd chase(int root_fd, std::string_view path, int open_flags, unsigned how);

/// What real_path does about a component the walk cannot look up.
enum class RealPath {
    strict,        ///< fails with its errno, as realpath(3)
    keep_missing,  ///< one not there (ENOENT, ENOTDIR) and what follows are kept as given, ".."
                   ///< taken lexically; other errors (ELOOP, EACCES) fail
    lenient,       ///< any failure kept so (a loop, a folder not searchable), as os.path.realpath
};

/// The one string form of a real path: `path` (relative to the working folder) read by chase_walk
/// from "/" with every link followed, "/" + the names reached; "/" is the only result ending in
/// "/". lenient never gives nullopt (the empty text names the working folder); the others set
/// errno where they do.
std::optional<std::string> real_path(std::string_view path, RealPath mode);
/// os.path.realpath(path) (strict=False): real_path's lenient form, which never fails.
std::string real_path_lenient(std::string_view path);

/// real_path's walk below the directory `root_fd` in root (absolute paths and targets start
/// again at it): `names` below it. 0, or the errno that ended it.
int real_names(int root_fd, std::string_view path, RealPath mode, std::vector<std::string>& names);

/// Whether chase has the kernel's openat2 (asked once per process).
bool kernel_chases();

}  // namespace tool::fs
