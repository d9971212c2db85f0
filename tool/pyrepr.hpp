#pragma once
// Python's reprs of texts and bytes, as messages and errors show them.
#include <string>
#include <string_view>
#include <vector>

namespace tool {

/// repr(str): single quotes unless the text holds ' and no ".
std::string py_repr(std::string_view text);
/// repr(list of str): ['a', 'b'].
std::string py_repr(const std::vector<std::string>& items);
/// repr(bytes): b'..'.
std::string py_bytes_repr(std::string_view bytes);
/// str(bool) / repr of None.
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace tool
