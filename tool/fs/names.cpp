#include "tool/fs/names.hpp"

namespace tool::fs {

bool usable_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace tool::fs
