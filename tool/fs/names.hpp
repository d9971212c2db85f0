#pragma once
// Names of files: which names from outside may stand as one, and the random and time-stamped
// parts that make made names unique.
#include <optional>
#include <string>
#include <string_view>

namespace tool::fs {

/// Whether `name` may stand as one file name: not empty, not "." or "..", no "/" and no NUL.
bool usable_file_name(std::string_view name);

/// `length` random characters of [a-z0-9] (getrandom); OSError naming `shown` when none can be had.
std::string random_name(size_t length, const std::optional<std::string>& shown = std::nullopt);

/// The current local time in a strftime `format` ("%Y%m%d%H%M%S" for report file names).
std::string local_time_text(const char* format);

}  // namespace tool::fs
