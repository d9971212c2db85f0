#include "vidadizuruvu/binding.hpp"

#include <mutex>

#include "tool/base/ospath.hpp"
#include "tool/config/jobbudget.hpp"
#include "tool/config/settings.hpp"
#include "tool/process/interrupt.hpp"
#include "tool/process/sharedlib.hpp"
#include "tool/start/startup.hpp"

#ifndef TARNIXER_INSTALLED_ABI_LIBRARY
#define TARNIXER_INSTALLED_ABI_LIBRARY "../lib/libvidadizuruvu.so.0"
#endif

namespace vidadizuruvu {

namespace {

using SodiffFn = char* (*)(const char*, const char*, const char*, const char*);
using SodiffFreeFn = void (*)(char*);

struct Bound {
    SodiffFn sodiff = nullptr;
    SodiffFreeFn sodiff_free = nullptr;
};

std::mutex bind_mu;
const Bound* bound = nullptr;

const Bound& bound_library() {
    std::lock_guard lk(bind_mu);
    if (bound) return *bound;
    std::string name = library_name();
    tool::SharedLibrary lib(name);
    if (!lib.loaded()) throw LoadError(lib.error().empty() ? name + ": cannot be loaded" : lib.error());
    auto* made = new Bound;
    lib.bind(made->sodiff, "sodiff");
    lib.bind(made->sodiff_free, "sodiff_free");
    if (!lib.missing().empty()) {
        delete made;
        throw LoadError(name + ": undefined symbol: " + lib.missing());
    }
    lib.keep();
    // The library's workers are this program's children too: an interrupt kills them with the rest.
    using TrackChildrenFn = void (*)(tool::interrupt::TrackFn, tool::interrupt::UntrackFn);
    if (auto hand_over = reinterpret_cast<TrackChildrenFn>(lib.find("sodiff_track_children")))
        hand_over(tool::interrupt::track_fn(), tool::interrupt::untrack_fn());
    bound = made;  // kept for the life of the process, like the library itself
    return *bound;
}

/// The process-wide bound on running comparisons: a budget of jobs() places.
tool::JobBudget& places() {
    static tool::JobBudget budget(jobs());
    return budget;
}

// Linking this module makes binding the library part of the program's start.
const bool registered = (tool::add_startup_step([] { bind(); }), true);

}  // namespace

std::string library_name() {
    // An installed program takes the library of its own installation, wherever that was put and
    // without a run path; in the build tree the run path finds it by name.
    std::string installed;
    if (tool::settings::build_tree().empty())
        installed = tool::settings::installed_path(TARNIXER_INSTALLED_ABI_LIBRARY);
    if (installed.empty() || !tool::ospath::isfile(installed)) installed = "libvidadizuruvu.so.0";
    return tool::settings::value("VIDADIZURUVU", installed);
}

void bind() { bound_library(); }

unsigned jobs() { return tool::settings::jobs("ABI_JOBS"); }

std::optional<tool::Json> sodiff(const std::string& old_so, const std::string& old_debug_root,
                                 const std::string& new_so, const std::string& new_debug_root) {
    const Bound& lib = bound_library();
    (void)registered;
    char* answer = nullptr;
    {
        // The core first: a thread holding a place among the comparisons then never waits.
        tool::JobBudget::Lease core(tool::JobBudget::process());
        tool::JobBudget::Lease place(places());
        answer = lib.sodiff(old_so.c_str(), old_debug_root.c_str(), new_so.c_str(), new_debug_root.c_str());
    }
    if (!answer) return std::nullopt;
    std::string text = answer;
    lib.sodiff_free(answer);
    return tool::json_loads(text);
}

}  // namespace vidadizuruvu
