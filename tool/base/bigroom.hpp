#pragma once
// Room for big, short-lived buffers mapped from the system on its own. A thread's allocator heap
// keeps what the thread freed until that thread allocates there again: a pool worker that built
// one big package and then sits waiting holds its high-water mark, and so does every worker of
// the pool. Mapped room goes back to the system when it is freed, whichever thread frees it; a
// shelf of at most 2 MB keeps some for the next buffer of its size, as a fresh mapping costs a
// fault per page.
#include <cstddef>
#include <memory>
#include <new>

namespace tool {

/// Buffers from this size up are mapped; smaller ones come from the allocator heap.
inline constexpr size_t kMappedRoom = size_t(32) << 10;

/// `bytes` of fresh room (mapped when big); std::bad_alloc when there is none.
void* take_room(size_t bytes);
/// Gives back room from take_room(bytes), with the same `bytes`.
void give_room(void* p, size_t bytes) noexcept;

/// The allocator of take_room and give_room, for containers that may grow big.
template <class T>
struct RoomAllocator {
    using value_type = T;
    RoomAllocator() = default;
    template <class U>
    RoomAllocator(const RoomAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
    T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(take_room(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { give_room(p, n * sizeof(T)); }
    friend bool operator==(const RoomAllocator&, const RoomAllocator&) { return true; }
};

/// An array of `n` trivially made values in room of its own.
template <class T>
class RoomArray {
public:
    RoomArray() = default;
    explicit RoomArray(size_t n) : n_(n), p_(n ? RoomAllocator<T>().allocate(n) : nullptr) {}
    RoomArray(RoomArray&& o) noexcept : n_(o.n_), p_(o.p_) { o.n_ = 0, o.p_ = nullptr; }
    RoomArray& operator=(RoomArray&& o) noexcept {
        if (this != &o) {
            reset();
            n_ = o.n_, p_ = o.p_;
            o.n_ = 0, o.p_ = nullptr;
        }
        return *this;
    }
    ~RoomArray() { reset(); }
    void reset() noexcept {
        if (p_) RoomAllocator<T>().deallocate(p_, n_);
        n_ = 0, p_ = nullptr;
    }
    T* get() const { return p_; }
    size_t size() const { return n_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    size_t n_ = 0;
    T* p_ = nullptr;
};

}  // namespace tool
