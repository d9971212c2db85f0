#pragma once
// The entries of one folder moved into another, across file systems too, as a move command
// moves them.
#include <string>

namespace tool {

/// Moves every entry of directory `old_path` into directory `new_path`. A failed move raises
/// BaseCustomException("1002", "文件操作异常, ..."); an unlistable `old_path` raises OSError.
void remove_file(const std::string& old_path, const std::string& new_path);

}  // namespace tool
