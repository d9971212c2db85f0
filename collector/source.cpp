/*
 * Stores the work directory and name, and judges emptiness by `_builtpkgs` alone.
 */
#include "collector/source.hpp"

namespace collector {

Source::Source(std::string work_dir, std::string name) : _work_dir(std::move(work_dir)), _name(std::move(name)) {}

bool Source::is_empty() const { return _builtpkgs.empty(); }

}  // namespace collector
