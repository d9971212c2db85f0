#pragma once
// Whole-file reads for the small text files the system reads (configuration, result files).
#include <string>

namespace tool {

/// The bytes of the file at `path`; OSError ("[Errno N] ...: 'path'") when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace tool
