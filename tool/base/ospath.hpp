#pragma once
// os.path on plain text, as Python's posixpath does it. No file-system access unless named.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tool::ospath {

/// join(a, *p): an absolute part restarts the path; "/" inserted unless the path ends with one.
std::string join(std::string_view a, std::string_view b);
template <class... Rest>
std::string join(std::string_view a, std::string_view b, Rest&&... rest) {
    return join(join(a, b), std::forward<Rest>(rest)...);
}
std::string join(const std::vector<std::string>& parts);
/// join(a, b) written into `out` (its old text replaced): no fresh string for each of many paths.
void join_into(std::string& out, std::string_view a, std::string_view b);
std::string basename(std::string_view p);
std::string dirname(std::string_view p);
/// split(p) -> (dirname with trailing slashes removed unless all slashes, basename).
std::pair<std::string, std::string> split(std::string_view p);
/// splitext: the last dot of the base name, leading dots ignored.
std::pair<std::string, std::string> splitext(std::string_view p);
bool isabs(std::string_view p);
/// normpath: lexical; keeps a leading "//", drops "." and resolves "..".
std::string normpath(std::string_view p);
/// abspath: normpath(join(cwd, p)).
std::string abspath(std::string_view p);
/// A path a user gave, for whatever outlives this folder (children, the ABI worker): a relative
/// text becomes abspath's form; an absolute or empty text stays as given (empty names no path).
std::string make_absolute(std::string_view p);
/// relpath(p, start) on normalised absolute forms.
std::string relpath(std::string_view p, std::string_view start);

// File-system questions, as os.path answers them (errors read as false).
bool exists(const std::string& p);   // follows links
bool lexists(const std::string& p);  // a dangling link exists
bool isfile(const std::string& p);
bool isdir(const std::string& p);
bool islink(const std::string& p);

}  // namespace tool::ospath
