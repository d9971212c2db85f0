#include "vidadizuruvu/binding.hpp"

#include <dlfcn.h>

#include <mutex>

#include "tool/interrupt.hpp"
#include "tool/jobbudget.hpp"
#include "tool/settings.hpp"
#include "tool/startup.hpp"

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
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw LoadError(why ? why : name + ": cannot be loaded");
    }
    auto* made = new Bound;
    made->sodiff = reinterpret_cast<SodiffFn>(::dlsym(handle, "sodiff"));
    made->sodiff_free = reinterpret_cast<SodiffFreeFn>(::dlsym(handle, "sodiff_free"));
    if (!made->sodiff || !made->sodiff_free) {
        std::string missing = made->sodiff ? "sodiff_free" : "sodiff";
        delete made;
        ::dlclose(handle);
        throw LoadError(name + ": undefined symbol: " + missing);
    }
    // The library's workers are this program's children too: an interrupt kills them with the rest.
    using TrackChildrenFn = void (*)(tool::interrupt::TrackFn, tool::interrupt::UntrackFn);
    if (auto hand_over = reinterpret_cast<TrackChildrenFn>(::dlsym(handle, "sodiff_track_children")))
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

std::string library_name() { return tool::settings::value("VIDADIZURUVU", "libvidadizuruvu.so.0"); }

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
