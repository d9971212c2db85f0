#pragma once
// What every fetch of one side of a package check yields.
#include <string>
#include <vector>

namespace hubdiff {

/// The binary package files of one build and all of its debug-information packages: a build
/// with library subpackages has one per package, and the dwz file they share in one of them.
struct RpmPair {
    std::vector<std::string> binaries;
    std::vector<std::string> debuginfos;
};

}  // namespace hubdiff
