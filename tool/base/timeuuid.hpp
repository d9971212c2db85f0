#pragma once
// Time-based identifiers (libuuid).
#include <string>

namespace tool {

/// The lower-case text form of a new time-based (version 1) UUID.
std::string time_uuid();

}  // namespace tool
