#include "collector/symbolpkg.hpp"

namespace collector {

void DebugRpm::walk_files() { uncompress(); }

}  // namespace collector
