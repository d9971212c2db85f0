/*
 * Classifies a path as remote by its scheme, and builds absolute paths that keep "..", since
 * dropping "a/.." could name another place when "a" is a link.
 */
#include "tool/base/pathtext.hpp"

#include <unistd.h>

#include <climits>

#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

namespace tool {

bool path_is_remote(std::string_view path) {
    std::string lower = ascii_lower(path.substr(0, std::min<size_t>(path.size(), 8)));
    size_t rest = 0;
    if (lower.starts_with("ftp://"))
        rest = 6;
    else if (lower.starts_with("http://"))
        rest = 7;
    else if (lower.starts_with("https://"))
        rest = 8;
    else
        return false;
    return path.size() > rest && path[rest] != '\n';
}

std::string get_abs_path(std::string_view path) {
    std::string root;
    if (path.starts_with("/")) root = (path.starts_with("//") && !path.starts_with("///")) ? "//" : "/";
    std::string rel;
    for (auto& part : py_split(path, "/")) {
        if (part.empty() || part == ".") continue;
        if (!rel.empty()) rel += "/";
        rel += part;
    }
    if (!root.empty()) return root + rel;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) throw_errno();
    std::string cwd = buf;
    if (rel.empty()) return cwd;
    // A working directory of "/" already ends in the separator; adding one would give "//a".
    return cwd.ends_with('/') ? cwd + rel : cwd + "/" + rel;
}

}  // namespace tool
