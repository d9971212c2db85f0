#pragma once
// Path texts as the commands take them: whether one names a remote file, and the absolute form
// that keeps "..".
#include <string>
#include <string_view>

namespace tool {

/// True for "ftp://", "http://" or "https://" (any letter case) followed by at least one
/// character that is not a line break.
bool path_is_remote(std::string_view path);
/// `path` in normal form (no repeated separators, no "." parts, no trailing separator; ".."
/// kept), prefixed with the working directory when relative. Nothing is resolved.
std::string get_abs_path(std::string_view path);

}  // namespace tool
