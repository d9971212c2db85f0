#pragma once
// The comparison itself, on libabigail: what the worker process runs for one `sodiff` call.
#include <functional>
#include <string>

#include "tool/base/pyjson.hpp"
#include "vidadizuruvu/record_internal.hpp"

namespace vidadizuruvu {

/// The result record of comparing `old_so` with `new_so` ({"retcode", "retmsg", "rettotal",
/// "retdata"}). A failure (unreadable or non-ELF object, unreadable symbols) gives retcode 1
/// and a message naming the object; libabigail's own exceptions outside reading reach the
/// caller. When the debug information of either object cannot be read, or with `symbols_only`,
/// both are compared by their ELF symbol tables (removed and added functions and variables,
/// no changed ones); the record then says so in "retmsg" beside retcode 0 (see
/// without_debug_note), a field callers read only on failure.
/// `deliver`, when given, gets the record while the objects read are still alive, so that a
/// process that ends right after it need not take them down (a large share of the time).
using Deliver = std::function<void(const tool::Json& record)>;
tool::Json compare_objects(const std::string& old_so, const std::string& old_debug_root, const std::string& new_so,
                           const std::string& new_debug_root, bool symbols_only = false, const Deliver& deliver = {});

}  // namespace vidadizuruvu
