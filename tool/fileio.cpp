#include "tool/fileio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "tool/exception.hpp"
#include "tool/interrupt.hpp"
#include "tool/ospath.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace tool {

std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(path);
    return read_fd(fd, path);
}

std::string read_fd(int fd, const std::string& path) {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw OSError(e, path);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

bool write_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(w);
    }
    return true;
}

void write_replacing(const std::string& path, std::string_view text, unsigned mode) {
    auto [dir, base] = ospath::split(path);
    std::string tmpl = (dir.empty() ? std::string() : dir + "/") + "." + base + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) throw_errno(path);
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, text);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmpl.c_str());
        throw OSError(err, path);
    }
}

std::pair<int, std::string> create_beside(const std::string& target, std::string_view tag, unsigned mode) {
    auto [dir, base] = ospath::split(target);
    const std::string prefix = (dir.empty() ? std::string() : dir + "/") + "." + base + "." + std::string(tag) + "-";
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char rnd[8];
        if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) throw_errno(target);
        std::string name = prefix;
        for (unsigned char c : rnd) name += alphabet[c % (sizeof alphabet - 1)];
        // The kernel applies the umask to `mode`, as a plain open() of the target would, without
        // touching the process-wide umask that other threads rely on.
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) return {fd, name};
        if (errno != EEXIST) throw_errno(target);
    }
    throw OSError(EEXIST, target);
}

FileBeside::FileBeside(std::string target, unsigned mode) : target_(std::move(target)) {
    std::tie(fd_, temp_) = create_beside(target_, "tmp", mode);
    guard_ = std::make_unique<interrupt::RemoveOnInterrupt>(temp_);
}

FileBeside::~FileBeside() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void FileBeside::write(std::string_view data) {
    if (fd_ < 0 || !write_all(fd_, data)) throw OSError(fd_ < 0 ? EBADF : errno, target_);
}

void FileBeside::close_once() {
    if (fd_ < 0) return;
    // Where space runs out late (NFS, quotas), close is where it shows.
    if (::close(std::exchange(fd_, -1)) != 0) throw_errno(target_);
}

void FileBeside::commit() {
    struct stat st;
    if (fd_ >= 0 && ::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Owner first: a change of owner may clear mode bits. Only root may give a file away,
        // so the group alone is tried next, and a file that stays ours is no failure.
        if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
            int ignored = ::fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
            (void)ignored;
        }
        if (::fchmod(fd_, st.st_mode & 07777) != 0) throw_errno(target_);
    }
    close_once();
    if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno(target_);
    temp_.clear();
    guard_.reset();
}

bool FileBeside::commit_new(const std::string& name) {
    close_once();
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return false;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) throw_errno(name);
        // A file system without the flag: a hard link fails on a taken name the same way.
        if (::link(temp_.c_str(), name.c_str()) != 0) {
            if (errno == EEXIST) return false;
            throw_errno(name);
        }
        ::unlink(temp_.c_str());
    }
    temp_.clear();
    guard_.reset();
    return true;
}

std::vector<std::string> list_dir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) throw_errno(path);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) throw OSError(err, path);
    return names;
}

void makedirs(const std::string& path, unsigned mode, bool exist_ok) {
    auto [head, tail] = ospath::split(path);
    if (tail.empty()) std::tie(head, tail) = ospath::split(head);
    if (!head.empty() && !tail.empty() && !ospath::exists(head)) {
        try {
            makedirs(head, 0777, exist_ok);  // parents get the default mode, as in Python
        } catch (const OSError& e) {
            if (e.err != EEXIST) throw;  // made meanwhile by someone else
        }
        if (tail == ".") return;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        if (!exist_ok || !ospath::isdir(path)) throw OSError(err, path);
    }
}

}  // namespace tool
