#pragma once
// The debug-information package of a binary package: unpacked beside it for the shared-object
// ABI comparison.
#include <string>

#include "collector/pkgcore.hpp"

namespace collector {

class DebugRpm : public RpmBase {
public:
    /// `work_path` may be empty: the unpack directory is then relative to the working directory.
    DebugRpm(std::string uri, std::string work_path) : RpmBase(std::move(uri), std::move(work_path)) {}

    /// Unpacks the package into its own directory once (the base's uncompress).
    void walk_files() override;
};

}  // namespace collector
