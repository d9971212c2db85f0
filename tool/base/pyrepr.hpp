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
/// `text` as a terminal or a log shows a text from another process or from outside: control
/// characters (C0, DEL, C1) and bytes that are no UTF-8 in repr's escapes (\t, \n, \r, \xNN);
/// everything else, quotes and backslashes too, as it stands, so a printable text is
/// shown unchanged. With `keep_lines` tabs, line ends and CR LF pairs stay (a record of lines).
std::string escape_controls(std::string_view text, bool keep_lines = false);
/// str(bool) / repr of None.
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace tool
