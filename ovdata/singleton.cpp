#include "ovdata/singleton.hpp"

#include <atomic>

namespace ovdata::detail {

namespace {
std::atomic<SingletonEntry*> g_head{nullptr};
}

std::mutex& singleton_lock() {
    static std::mutex lock;
    return lock;
}

void* singleton_find(std::type_index type) noexcept {
    for (SingletonEntry* e = g_head.load(std::memory_order_acquire); e; e = e->next)
        if (e->type == type) return e->instance;
    return nullptr;
}

void singleton_add(std::type_index type, void* instance) {
    // Kept for the life of the process, like the instance itself.
    auto* entry = new SingletonEntry{type, instance, g_head.load(std::memory_order_relaxed)};
    g_head.store(entry, std::memory_order_release);
}

}  // namespace ovdata::detail
