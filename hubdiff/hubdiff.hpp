#pragma once
// Dangling links of one target binary package: symbolic links whose targets no package of the
// same build and architecture installs.
#include <string>
#include <utility>
#include <vector>

#include "collector/builtpkg.hpp"
#include "tool/base/pyjson.hpp"

namespace hubdiff {

/// ({"link_file": {link path: target path, ...}}, 1 when a link dangles else 0). The package is
/// unpacked for its link inventory and cleaned on every path; only the exact texts of
/// `rpms_filelists` satisfy a target, nothing on disk is consulted.
std::pair<tool::Json, int> analyse_links(collector::BinaryRpm& target_rpm,
                                         const std::vector<std::string>& rpms_filelists);

}  // namespace hubdiff
