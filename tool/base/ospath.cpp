/*
 * Path arithmetic on plain text with "/" as the separator. Two-part joins go through join_into,
 * and abspath puts the working directory in front with join before normpath folds the result.
 * relpath compares two abspath results part by part. The questions at the end ask the system
 * through stat or lstat, and a failed call reads as false.
 */
#include "tool/base/ospath.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

namespace tool::ospath {

std::string join(std::string_view a, std::string_view b) {
    std::string path;
    join_into(path, a, b);
    return path;
}

void join_into(std::string& out, std::string_view a, std::string_view b) {
    // Cleared before either part is read, so neither `a` nor `b` may view the text of `out`.
    out.clear();
    if (b.starts_with('/')) {
        out.append(b);
        return;
    }
    out.append(a);
    if (!a.empty() && !a.ends_with('/')) out.push_back('/');
    out.append(b);
}

std::string join(const std::vector<std::string>& parts) {
    if (parts.empty()) return {};
    std::string out = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) out = join(out, parts[i]);
    return out;
}

std::pair<std::string, std::string> split(std::string_view p) {
    size_t i = p.rfind('/');
    i = (i == std::string_view::npos) ? 0 : i + 1;
    std::string head(p.substr(0, i)), tail(p.substr(i));
    // A head made only of slashes is the root and must survive, or "/a" would lose it. For "/a//b"
    // the head "/a//" becomes "/a".
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        while (head.ends_with('/')) head.pop_back();
    }
    return {head, tail};
}

std::string basename(std::string_view p) {
    size_t i = p.rfind('/');
    return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string dirname(std::string_view p) { return split(p).first; }

std::pair<std::string, std::string> splitext(std::string_view p) {
    size_t sep = p.rfind('/');
    size_t dot = p.rfind('.');
    size_t base = sep == std::string_view::npos ? 0 : sep + 1;
    // A dot before the base name belongs to a directory: "a.d/b" has no extension.
    if (dot != std::string_view::npos && dot > base) {
        // A dot that only leads the base name is not an extension.
        size_t first_non_dot = p.find_first_not_of('.', base);
        if (first_non_dot != std::string_view::npos && first_non_dot < dot)
            return {std::string(p.substr(0, dot)), std::string(p.substr(dot))};
    }
    return {std::string(p), ""};
}

bool isabs(std::string_view p) { return p.starts_with('/'); }

std::string normpath(std::string_view p) {
    if (p.empty()) return ".";
    int initial = 0;
    if (p.starts_with('/')) {
        initial = 1;
        if (p.starts_with("//") && !p.starts_with("///")) initial = 2;
    }
    std::vector<std::string> out;
    for (const auto& comp : py_split(p, "/")) {
        if (comp.empty() || comp == ".") continue;
        // ".." stays when a relative path has nothing left to cancel, so "../../a" is unchanged.
        // Right under the root neither branch runs and it vanishes: "/../a" gives "/a".
        if (comp != ".." || (!initial && out.empty()) || (!out.empty() && out.back() == "..")) {
            out.push_back(comp);
        } else if (!out.empty()) {
            out.pop_back();
        }
    }
    std::string res = std::string(static_cast<size_t>(initial), '/') + py_join(out, "/");
    return res.empty() ? "." : res;
}

std::string abspath(std::string_view p) {
    if (isabs(p)) return normpath(p);
    char buf[PATH_MAX];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
    return normpath(join(cwd, p));
}

std::string make_absolute(std::string_view p) {
    // Empty text must leave here, since abspath would turn it into the working directory.
    if (p.empty() || isabs(p)) return std::string(p);
    return abspath(p);
}

std::string relpath(std::string_view p, std::string_view start) {
    auto a = py_split(abspath(start), "/");
    auto b = py_split(abspath(p), "/");
    std::vector<std::string> sa, sb;
    for (auto& x : a)
        if (!x.empty()) sa.push_back(x);
    for (auto& x : b)
        if (!x.empty()) sb.push_back(x);
    size_t i = 0;
    while (i < sa.size() && i < sb.size() && sa[i] == sb[i]) ++i;
    // One ".." for each part of `start` past the common prefix: from "/a/b/c" to "/a/d" one part
    // is shared, giving "../../d".
    std::vector<std::string> rel(sa.size() - i, "..");
    rel.insert(rel.end(), sb.begin() + static_cast<long>(i), sb.end());
    return rel.empty() ? "." : py_join(rel, "/");
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool lexists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

bool isfile(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isdir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool islink(const std::string& p) {
    struct stat st;
    // lstat looks at the link itself; stat would report the type of its target.
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace tool::ospath
