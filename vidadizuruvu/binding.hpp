#pragma once
// The program-wide binding of the ABI-difference library libvidadizuruvu.so.0 (its one operation
// `sodiff`). A program that links this module binds the library as a start-up step: a library
// that cannot be loaded ends the start with its loader's message. The setting
// TARNIXER_VIDADIZURUVU names another file (a missing one, a stub).
#include <optional>
#include <string>

#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"

namespace vidadizuruvu {

/// The library could not be loaded or lacks one of its functions.
class LoadError : public tool::PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "OSError"; }
};

/// The file the binding loads: TARNIXER_VIDADIZURUVU, else, for a program outside a build tree,
/// the library of the installation it belongs to (<prefix>/<libdir>/libvidadizuruvu.so.0 beside
/// <prefix>/<bindir>) where it exists, else "libvidadizuruvu.so.0" by name.
std::string library_name();

/// Loads the library once per process; throws LoadError naming it when that fails (and again on
/// every later call).
void bind();

/// How many comparisons may run at once in this process: the setting ABI_JOBS, default the cores
/// (each runs on a core of the process's budget, so never more at once than it has).
unsigned jobs();

/// sodiff(old_so, old_debug_root, new_so, new_debug_root): the library's record, nothing when it
/// gives no answer. At most jobs() calls run at once in the whole process; the others wait. A
/// call runs on a core of tool::JobBudget::process(): the calling thread's when it holds one,
/// else one it waits for, so that the budget counts the comparisons with the rest of the run.
std::optional<tool::Json> sodiff(const std::string& old_so, const std::string& old_debug_root,
                                 const std::string& new_so, const std::string& new_debug_root);

}  // namespace vidadizuruvu
