#include "tool/fs/dirs.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <tuple>

#include "tool/exception.hpp"
#include "tool/ospath.hpp"

namespace tool::fs {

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

}  // namespace tool::fs
