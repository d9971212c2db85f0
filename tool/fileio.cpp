/*
 * Reads files whole, writes buffers whole, lists directories and creates directory chains with
 * plain POSIX calls. read_file only opens and leaves reading and closing to read_fd. write_all
 * keeps its descriptor open and answers with a bool, while the others throw.
 */
#include "tool/fileio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "tool/exception.hpp"
#include "tool/ospath.hpp"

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
            // Saved first, since close may overwrite errno.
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

std::vector<std::string> list_dir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) throw_errno(path);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only an errno that was zero before
    // tells them apart.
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
    // A trailing slash leaves the tail empty: "a/b/" splits into "a/b" and "", and the second
    // split gives "a" and "b".
    if (tail.empty()) std::tie(head, tail) = ospath::split(head);
    if (!head.empty() && !tail.empty() && !ospath::exists(head)) {
        try {
            makedirs(head, 0777, exist_ok);  // parents get the default mode, as in Python
        } catch (const OSError& e) {
            if (e.err != EEXIST) throw;  // made meanwhile by someone else
        }
        // For "a/." the parent "a" is the whole job.
        if (tail == ".") return;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        // With exist_ok, whatever mkdir reported is ignored as long as a directory stands at the
        // path.
        if (!exist_ok || !ospath::isdir(path)) throw OSError(err, path);
    }
}

}  // namespace tool
