#pragma once
// Names of files: which names from outside may stand as one, and the random and time-stamped
// parts that make made names unique.
#include <string>
#include <string_view>

namespace tool::fs {

/// Whether `name` may stand as one file name: not empty, not "." or "..", no "/" and no NUL.
bool usable_file_name(std::string_view name);

}  // namespace tool::fs
