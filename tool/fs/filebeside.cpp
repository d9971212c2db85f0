#include "tool/fs/filebeside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <tuple>
#include <vector>

#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/names.hpp"
#include "tool/fs/runpaths.hpp"
#include "tool/fs/trusteddir.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace tool::fs {

namespace {

// Where /proc is missing, umask() is the only reader and it sets the mask to read it: done once
// while the program loads, before any thread runs.
const mode_t start_umask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}();

}  // namespace

unsigned process_umask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Umask:")) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    return start_umask;
}

namespace {

constexpr size_t kRandomPart = 8;

// ".<base>.<tag>-": the part of a name beside `target` before its random characters, in the
// folder (`dir`, "" for the current one).
std::string beside_prefix(const std::string& dir, const std::string& base, std::string_view tag) {
    return (dir.empty() ? std::string() : dir + "/") + "." + base + "." + std::string(tag) + "-";
}

}  // namespace

std::string name_beside(const std::string& target, std::string_view tag) {
    auto [dir, base] = ospath::split(target);
    return beside_prefix(dir, base, tag) + random_name(kRandomPart, target);
}

void sweep_beside(const std::string& target, std::string_view tag) {
    auto [dir, base] = ospath::split(target);
    const std::string prefix = beside_prefix("", base, tag);
    std::vector<std::string> names;
    try {
        names = list_dir(dir.empty() ? "." : dir);
    } catch (const OSError&) {
        return;  // the writer itself reports a folder it cannot use
    }
    for (const std::string& n : names)
        if (n.size() == prefix.size() + kRandomPart && n.starts_with(prefix))
            ::unlink((dir.empty() ? n : dir + "/" + n).c_str());
}

std::pair<Fd, std::string> create_beside(const std::string& target, std::string_view tag, unsigned mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = name_beside(target, tag);
        // The kernel applies the umask to `mode`, as a plain open() of the target would, without
        // touching the process-wide umask that other threads rely on.
        Fd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
        if (fd) return {std::move(fd), name};
        if (errno != EEXIST) throw_errno(target);
    }
    throw OSError(EEXIST, target);
}

FileBeside::FileBeside(std::string target, unsigned mode, Options options)
    : target_(std::move(target)), tag_(options.tag), mode_(mode), buffer_(options.buffer) {
    if (!options.lazy) open();
}

FileBeside::~FileBeside() {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void FileBeside::open() {
    if (fd_ || !temp_.empty()) return;
    std::tie(fd_, temp_) = create_beside(target_, tag_, mode_);
    guard_ = std::make_unique<RemoveOnInterrupt>(temp_);
    buf_.reserve(buffer_);
}

int FileBeside::fd() {
    open();
    flush();
    return fd_.get();
}

void FileBeside::flush() {
    if (buf_.empty()) return;
    if (!fd_ || !write_all(fd_.get(), buf_)) throw OSError(!fd_ ? EBADF : errno, target_);
    buf_.clear();
}

void FileBeside::write(std::string_view data) {
    open();
    if (buffer_ == 0) {
        if (!fd_ || !write_all(fd_.get(), data)) throw OSError(!fd_ ? EBADF : errno, target_);
        return;
    }
    if (buf_.size() + data.size() > buffer_) flush();
    buf_.append(data);
    if (buf_.size() >= buffer_) flush();
}

void FileBeside::rewind() {
    buf_.clear();
    if (!fd_) return;
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) throw_errno(target_);
}

void FileBeside::adopt(const std::string& path) {
    open();
    buf_.clear();
    // Opened before the rename: the descriptor is the file that was at `path`, whatever happens
    // to the names after.
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw_errno(path);
    if (::rename(path.c_str(), temp_.c_str()) != 0) throw_errno(temp_);
    fd_ = std::move(fd);
}

void FileBeside::close_once() {
    if (!fd_) return;
    flush();
    // Where space runs out late (NFS, quotas), close is where it shows.
    fd_.close(target_);
}

void FileBeside::commit() {
    open();
    flush();
    struct stat st;
    // Only a file of our own passes on its group and mode: another user's file at the name (one
    // planted in a folder they can write) must not make ours theirs or open it to them. Setuid
    // and setgid bits never pass on (a hard link to a program planted at the name).
    if (fd_ && ::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && owned_by_running_user(st)) {
        // Group first: a change of owner or group may clear mode bits. One we are no member of
        // is no failure; the file keeps the group it was made with.
        int ignored = ::fchown(fd_.get(), static_cast<uid_t>(-1), st.st_gid);
        (void)ignored;
        if (::fchmod(fd_.get(), st.st_mode & 01777) != 0) throw_errno(target_);
    }
    close_once();
    if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno(target_);
    temp_.clear();
    guard_.reset();
}

bool FileBeside::commit_new(const std::string& name) {
    open();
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

void write_replacing(const std::string& path, std::string_view text, unsigned mode) {
    FileBeside file(path, mode);
    file.write(text);
    file.commit();
}

}  // namespace tool::fs
