#pragma once
// Names of report files: outside names (packages, source packages, modules) that become file
// names, and the time stamps that make them unique.
#include <string>
#include <string_view>

namespace tool {

/// Whether `name` may stand as one file name: not empty, not "." or "..", no "/" and no NUL.
bool usable_file_name(std::string_view name);

/// The current local time in a strftime `format` ("%Y%m%d%H%M%S" for report file names).
std::string local_time_text(const char* format);

}  // namespace tool
