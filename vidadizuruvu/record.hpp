#pragma once
// The result record of one comparison, as sodiff answers it.
#include <string>

#include "tool/pyjson.hpp"

namespace vidadizuruvu {

/// The record of a comparison that could not be made: retcode 1, the reason, nothing counted.
tool::Json failure_record(const std::string& message);

}  // namespace vidadizuruvu
