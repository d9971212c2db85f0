#pragma once
// The result record of one comparison, as sodiff answers it.
#include <string>

#include "tool/base/pyjson.hpp"

namespace vidadizuruvu {

/// The record of a comparison that could not be made: retcode 1, the reason, nothing counted.
tool::Json failure_record(const std::string& message);

/// The "retmsg" of a successful record made without debug information because that of `path`
/// could not be read: "compared without debug information: <path>: <reason>".
std::string without_debug_note(const std::string& path, const std::string& reason);

}  // namespace vidadizuruvu
