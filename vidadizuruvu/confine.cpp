// The definitions below take the place of the C library's open, open64, openat, openat64, fopen
// and fopen64 for the whole worker: the worker exports them, so libdw, libelf, libabigail and
// libstdc++ bind to them before the C library. Outside a comparison they open as the C library
// does; the real calls are made as system calls, never through these names again.
#undef _FORTIFY_SOURCE  // the fortified inline open would clash with the definitions here
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tool/archive/safetree.hpp"
#include "tool/fs/chase.hpp"
#include "vidadizuruvu/confine_internal.hpp"

namespace vidadizuruvu::confine {

namespace {

struct Rule {
    bool active = false;
    std::vector<std::string> objects;
    std::string root;       // the package root as given, without a final "/"
    std::string real_root;  // the same with its links resolved (the caller's own folders)
    tool::fs::Fd root_fd;
};

// Set by the comparison's one thread between readings; read by whichever thread opens.
Rule& rule() {
    static Rule* r = new Rule;  // never destroyed: opens may come during exit
    return *r;
}

int raw_openat(int dir_fd, const char* path, int flags, mode_t mode) {
    return static_cast<int>(::syscall(SYS_openat, dir_fd, path, flags, mode));
}

bool needs_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

/// `path` from the `prefix` folder down, as the package names it ("/usr/lib/debug/x"; "/" for the
/// folder itself, with or without a final "/"), or nothing when it lies elsewhere.
std::optional<std::string> below(const std::string& path, const std::string& prefix) {
    if (prefix.empty() || !path.starts_with(prefix)) return std::nullopt;
    if (path.size() == prefix.size()) return std::string("/");
    if (path[prefix.size()] != '/') return std::nullopt;
    return path.substr(prefix.size());
}

/// Keeps `fd` only when it is what may be read: a regular file, or a directory where one was
/// asked for. Refused: closed, -1 with ENOENT, as if nothing were there.
int only_files(int fd, int flags) {
    if (fd < 0) return fd;
    struct stat st {};
    const bool dir_asked = flags & O_DIRECTORY;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || (dir_asked && S_ISDIR(st.st_mode)))) {
        ::close(fd);
        errno = ENOENT;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

/// `rel` (a path of the package, from its root) opened as the installed system would resolve it:
/// by the kernel where it can, else by the descriptor walk that gives the kernel's answers.
int open_in_root(const Rule& r, const std::string& rel, int flags) {
    // Handed to the C library's callers, who close it.
    return tool::fs::chase(r.root_fd.get(), rel, flags | O_NONBLOCK | O_NOCTTY, 0).release();
}

int confined_open(int dir_fd, const char* path, int flags, mode_t mode) {
    const Rule& r = rule();
    // Writing, a descriptor without access (O_PATH) and a name below a folder already open pass:
    // what is read is named from the root or the working folder.
    if (!r.active || !path || (flags & O_ACCMODE) != O_RDONLY || needs_mode(flags) || (flags & O_PATH) ||
        (path[0] != '/' && dir_fd != AT_FDCWD))
        return raw_openat(dir_fd, path, flags, mode);
    std::string full = path;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return -1;
        full = std::string(cwd) + "/" + path;
    }
    auto is_object = [&](const std::string& name) {
        return std::find(r.objects.begin(), r.objects.end(), name) != r.objects.end();
    };
    if (is_object(path) || is_object(full)) return only_files(raw_openat(AT_FDCWD, path, flags | O_NONBLOCK, 0), flags);
    if (!r.root_fd) {
        errno = ENOENT;
        return -1;
    }
    std::optional<std::string> rel = below(full, r.root);
    if (!rel) rel = below(full, r.real_root);
    return only_files(open_in_root(r, rel ? *rel : full, flags), flags);
}

/// Read-only stream modes ("r", "rb", "re", ...) are opened by the rule; the rest pass.
bool read_mode(const char* mode) { return mode && mode[0] == 'r' && !std::strchr(mode, '+'); }

using FopenFn = FILE* (*)(const char*, const char*);

FILE* real_fopen(const char* path, const char* mode) {
    static const FopenFn fn = reinterpret_cast<FopenFn>(::dlsym(RTLD_NEXT, "fopen64"));
    if (!fn) {
        errno = ENOSYS;
        return nullptr;
    }
    return fn(path, mode);
}

FILE* confined_fopen(const char* path, const char* mode) {
    if (!rule().active || !read_mode(mode)) return real_fopen(path, mode);
    const int fd = confined_open(AT_FDCWD, path, O_RDONLY | (std::strchr(mode, 'e') ? O_CLOEXEC : 0), 0);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, mode);
    if (!f) ::close(fd);
    return f;
}

mode_t mode_arg(int flags, va_list ap) { return needs_mode(flags) ? static_cast<mode_t>(va_arg(ap, int)) : 0; }

}  // namespace

std::string package_root(const std::string& debug_root) {
    std::string root = debug_root;
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    if (root.ends_with("/usr/lib/debug")) root.resize(root.size() - std::strlen("/usr/lib/debug"));
    return root;
}

void reading(const std::vector<std::string>& objects, const std::string& debug_root) {
    Rule& r = rule();
    r.active = false;
    r.root_fd.reset();
    // Named as given or as the libraries may name them once their links are resolved.
    r.objects = objects;
    for (const std::string& object : objects)
        if (auto real = tool::fs::real_path(object, tool::fs::RealPath::strict)) r.objects.push_back(std::move(*real));
    const std::string root = package_root(debug_root);
    r.root = r.real_root = "";
    if (!debug_root.empty() && !root.empty()) {
        // The caller's own folder: opened as it is, whatever lies below is the package's.
        r.root_fd.reset(raw_openat(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
        if (r.root_fd) {
            r.root = root;
            if (auto real = tool::fs::real_path(root, tool::fs::RealPath::strict)) r.real_root = std::move(*real);
        }
    }
    r.active = true;
}

}  // namespace vidadizuruvu::confine

using vidadizuruvu::confine::confined_fopen;
using vidadizuruvu::confine::confined_open;
using vidadizuruvu::confine::mode_arg;

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return confined_open(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return confined_open(AT_FDCWD, path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return confined_open(dir_fd, path, flags, mode);
}

int openat64(int dir_fd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return confined_open(dir_fd, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) { return confined_fopen(path, mode); }
FILE* fopen64(const char* path, const char* mode) { return confined_fopen(path, mode); }

}  // extern "C"
