/*
 * Runs a test body in a forked child whose given folder is a 256 KiB tmpfs without free space. The
 * child enters its own namespaces, mounts, prepares, fills and then calls the body, in that order,
 * and sends one text back over a pipe. The parent reads that text to its end before it reaps the
 * child.
 */
#include "support/fulldisk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"

namespace testsupport {

namespace {

// Opens without O_CREAT and writes the text in one call, as the kernel wants for id maps. An error
// on close counts as a failed write.
bool write_text(const std::string& path, const std::string& text) {
    tool::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return false;
    const bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    try {
        fd.close(path);
    } catch (const tool::OSError&) {
        return false;
    }
    return ok;
}

// Root keeps its own identity; anyone else becomes root of a user namespace of their own,
// which may mount a tmpfs.
std::string enter_namespaces() {
    // Read before unshare: in a new user namespace without maps these calls no longer give the
    // outside ids.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        // An unprivileged process must deny setgroups before it may write gid_map. A map of "0
        // 1000 1" makes outside id 1000 the inner id 0, for one id.
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("id maps: ") + std::strerror(errno);
    }
    // Without this, a mount made here could propagate to the host where its mounts are shared.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    return "";
}

// Takes every free byte of the file system at `dir`: large pieces, then single bytes.
std::string fill(const std::string& dir) {
    const tool::fs::Fd fd(::open((dir + "/" + kFullDiskFiller).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::string("filler: ") + std::strerror(errno);
    const std::string block(64 << 10, 'f');
    // On an otherwise empty 256 KiB tmpfs four 64 KiB pieces fit. Single bytes then use up what a
    // large piece could not; each round has to end in ENOSPC.
    for (size_t piece : {block.size(), size_t{1}}) {
        while (::write(fd.get(), block.data(), piece) > 0) {
        }
        if (errno != ENOSPC) return std::string("filler: ") + std::strerror(errno);
    }
    return "";
}

std::string in_child(const std::string& dir, const std::function<void()>& prepare,
                     const std::function<std::string()>& body) {
    if (std::string failed = enter_namespaces(); !failed.empty()) return "setup: " + failed;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0)
        return std::string("setup: mount: ") + std::strerror(errno);
    try {
        prepare();
    } catch (const std::exception& e) {
        return std::string("setup: ") + e.what();
    }
    if (std::string failed = fill(dir); !failed.empty()) return "setup: " + failed;
    try {
        return body();
    } catch (const std::exception& e) {
        return std::string("escaped: ") + e.what();
    } catch (...) {
        return "escaped: something not an exception";
    }
}

}  // namespace

std::string on_full_disk(const std::string& dir, const std::function<void()>& prepare,
                         const std::function<std::string()>& body) {
    tool::fs::Fd from_child, to_parent;
    if (!tool::fs::open_pipe(from_child, to_parent)) return std::string("setup: pipe: ") + std::strerror(errno);
    // Otherwise text still buffered here would be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        from_child.reset();
        const std::string said = in_child(dir, prepare, body);
        size_t at = 0;
        while (at < said.size()) {
            const ssize_t n = ::write(to_parent.get(), said.data() + at, said.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        std::fflush(nullptr);
        ::_exit(0);
    }
    // While the parent holds a write end, its read loop would never see the end of the pipe.
    to_parent.reset();
    if (pid < 0) return std::string("setup: fork: ") + std::strerror(errno);
    std::string said;
    char buf[4096];
    // Reading comes before waiting, since a text larger than the pipe's buffer would block the
    // child until someone reads.
    for (;;) {
        const ssize_t n = ::read(from_child.get(), buf, sizeof buf);
        if (n > 0)
            said.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    from_child.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal replaces whatever text it had sent.
    if (!WIFEXITED(status)) return "setup: the child ended by signal " + std::to_string(WTERMSIG(status));
    return said;
}

}  // namespace testsupport
