#pragma once
// What every fetch of one side of a package check yields.
#include <optional>
#include <string>
#include <vector>

namespace hubdiff {

/// The binary package files of one build and its debug-information package, when there is one.
struct RpmPair {
    std::vector<std::string> binaries;
    std::optional<std::string> debuginfo;
};

}  // namespace hubdiff
