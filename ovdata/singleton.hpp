#pragma once
// One instance per process of a type: singleton<T>(args...) builds it on first use and returns it
// afterwards, ignoring later arguments; get_singleton<T>() finds it without ever building it.
// The key is the exact type, so a derived type has an instance of its own.
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

namespace ovdata {

namespace detail {

/// One registry entry; entries are only ever added, and live until the process ends (workers
/// may still use an instance while the process exits).
struct SingletonEntry {
    std::type_index type;
    void* instance;
    SingletonEntry* next;
};

/// Guards test-and-build for every type together; not re-entrant, so a constructor must not
/// build another singleton.
std::mutex& singleton_lock();
/// Look-up without the lock: entries are published with release stores.
void* singleton_find(std::type_index type) noexcept;
/// Caller holds singleton_lock().
void singleton_add(std::type_index type, void* instance);

}  // namespace detail

/// The instance of T, built with `args` when none exists yet. A constructor that throws stores
/// nothing and frees the lock; the next call tries again with its own arguments.
template <class T, class... Args>
T& singleton(Args&&... args) {
    const std::type_index type(typeid(T));
    {
        std::lock_guard lock(detail::singleton_lock());
        if (!detail::singleton_find(type)) {
            std::unique_ptr<T> made(new T(std::forward<Args>(args)...));
            detail::singleton_add(type, made.get());
            made.release();
        }
    }
    return *static_cast<T*>(detail::singleton_find(type));
}

/// The instance of T, or null when no build of T has succeeded yet. Never waits.
template <class T>
T* get_singleton() noexcept {
    return static_cast<T*>(detail::singleton_find(std::type_index(typeid(T))));
}

}  // namespace ovdata
