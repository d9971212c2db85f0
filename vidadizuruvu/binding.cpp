#include "vidadizuruvu/binding.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tool/interrupt.hpp"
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

/// The process-wide limit on running comparisons.
class Slots {
public:
    explicit Slots(unsigned n) : free_(n) {}
    void acquire() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            ++free_;
        }
        cv_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    unsigned free_;
};

Slots& slots() {
    static Slots s(jobs());
    return s;
}

// Linking this module makes binding the library part of the program's start.
const bool registered = (tool::add_startup_step([] { bind(); }), true);

}  // namespace

std::string library_name() { return tool::settings::value("VIDADIZURUVU", "libvidadizuruvu.so.0"); }

void bind() { bound_library(); }

unsigned jobs() {
    return tool::settings::jobs("ABI_JOBS");
}

std::optional<tool::Json> sodiff(const std::string& old_so, const std::string& old_debug_root,
                                 const std::string& new_so, const std::string& new_debug_root) {
    const Bound& lib = bound_library();
    (void)registered;
    char* answer = nullptr;
    {
        Slots& s = slots();
        s.acquire();
        answer = lib.sodiff(old_so.c_str(), old_debug_root.c_str(), new_so.c_str(), new_debug_root.c_str());
        s.release();
    }
    if (!answer) return std::nullopt;
    std::string text = answer;
    lib.sodiff_free(answer);
    return tool::json_loads(text);
}

}  // namespace vidadizuruvu
