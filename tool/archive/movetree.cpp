#include "tool/archive/movetree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/exception.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/regular.hpp"

namespace tool {

namespace {

// Copies one entry to a place on another file system: links as links, trees whole, mode and
// times kept. `dst` must not exist.
void copy_entry(const std::string& src, const std::string& dst);

void copy_times(int fd, const std::string& path, const struct stat& st, bool is_link) {
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    int rc = fd >= 0 ? ::futimens(fd, ts) : ::utimensat(AT_FDCWD, path.c_str(), ts, is_link ? AT_SYMLINK_NOFOLLOW : 0);
    if (rc != 0) throw_errno(path);
}

void copy_file(const std::string& src, const std::string& dst, const struct stat& st) {
    const fs::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw_errno(src);
    fs::Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (!out) throw_errno(dst);
    std::string buf(1 << 20, '\0');
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(src);
        }
        if (n == 0) break;
        if (!write_all(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) throw_errno(dst);
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw_errno(dst);
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), ts) != 0) throw_errno(dst);
    out.close(dst);
}

void copy_entry(const std::string& src, const std::string& dst) {
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) throw_errno(src);
    if (S_ISLNK(st.st_mode)) {
        const std::string target = fs::read_link(src);
        if (::symlink(target.c_str(), dst.c_str()) != 0) throw_errno(dst);
        copy_times(-1, dst, st, true);
    } else if (S_ISDIR(st.st_mode)) {
        if (::mkdir(dst.c_str(), 0700) != 0) throw_errno(dst);
        for (auto& n : fs::list_dir(src)) copy_entry(src + "/" + n, dst + "/" + n);
        if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) throw_errno(dst);
        copy_times(-1, dst, st, false);
    } else if (S_ISREG(st.st_mode)) {
        copy_file(src, dst, st);
    } else {
        // Device nodes, FIFOs and sockets are not copied across file systems.
        throw OSError(EINVAL, src);
    }
}

void remove_tree_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw_errno(path);
    if (S_ISDIR(st.st_mode)) {
        for (auto& n : fs::list_dir(path)) remove_tree_of(path + "/" + n);
        if (::rmdir(path.c_str()) != 0) throw_errno(path);
    } else if (::unlink(path.c_str()) != 0) {
        throw_errno(path);
    }
}

// Moves `src` to `dst` as a move command does: into `dst` when that is a directory.
void move_entry(const std::string& src, const std::string& dst) {
    std::string real_dst = dst;
    if (ospath::isdir(dst)) {
        real_dst = ospath::join(dst, ospath::basename(src));
        if (ospath::lexists(real_dst)) throw ValueError("Destination path '" + real_dst + "' already exists");
    }
    if (::rename(src.c_str(), real_dst.c_str()) == 0) return;
    if (errno != EXDEV) throw OSError(errno, src, real_dst);
    if (ospath::isdir(src) && !ospath::islink(src)) {
        std::string s = tool::fs::real_path_lenient(src), d = tool::fs::real_path_lenient(real_dst);
        if (d == s || d.starts_with(s + "/"))
            throw ValueError("Cannot move a directory '" + src + "' into itself '" + real_dst + "'.");
    }
    if (ospath::lexists(real_dst) && !ospath::isdir(real_dst)) {
        // A file replaced across file systems: the copy goes in under a new name beside it
        // first, made exclusively (never through what someone put there).
        const std::string tmp = fs::name_beside(real_dst, "moving");
        try {
            copy_entry(src, tmp);
            if (::rename(tmp.c_str(), real_dst.c_str()) != 0) throw OSError(errno, real_dst);
        } catch (const OSError& e) {
            // The name taken by someone else: what is there is theirs.
            if (!(e.err == EEXIST && e.path == tmp)) fs::remove_tree(tmp);
            throw;
        } catch (...) {
            fs::remove_tree(tmp);
            throw;
        }
    } else {
        copy_entry(src, real_dst);
    }
    remove_tree_of(src);
}

}  // namespace

void remove_file(const std::string& old_path, const std::string& new_path) {
    for (auto& name : fs::list_dir(old_path)) {
        try {
            move_entry(ospath::join(old_path, name), ospath::join(new_path, name));
        } catch (const std::exception& err) {
            throw BaseCustomException("1002", std::string("文件操作异常, ") + err.what());
        }
    }
}

}  // namespace tool
