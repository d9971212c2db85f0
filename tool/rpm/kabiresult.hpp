#pragma once
// The result files of ksymcheck's kABI comparisons: where they lie and what they say.
#include <string>

#include "tool/base/pyjson.hpp"

namespace tool {

/// "/usr/share/orvane-tarnixer/output/" through the settings seam (with its final "/").
std::string kabi_result_dir();
/// The mode-3 result file of reference list `index`: "<dir><index>_module_compare.txt".
std::string kabi_module_result_file(int index);
/// The mode-5 result file: "<dir>sys_comapre.txt".
std::string kabi_sys_result_file();
/// Reads one result file into the record {"result", "not_com_count", "uncontroll_count", "desc",
/// "compat_data"}. "result" is the text after the last "compare_restult: " line, or the number 0
/// when there is none. A missing file raises OSError; bytes that are not UTF-8 raise
/// UnicodeDecodeError.
Json parse_compat_kabi_data(const std::string& path);

}  // namespace tool
