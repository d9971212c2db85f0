#include "tool/base/bigroom.hpp"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tool {

namespace {

// Freed room up to this size is kept for the next buffer of its size class, whatever thread
// asks: a fresh mapping costs a fault per page touched. At most kShelfBytes is kept.
constexpr size_t kShelvedUpTo = size_t(2) << 20;
constexpr size_t kShelfBytes = size_t(2) << 20;
constexpr int kClasses = std::bit_width(kShelvedUpTo);
constexpr size_t kHugePage = size_t(2) << 20;

struct Shelf {
    // Places for as many rooms of each class as the shelf may hold: giving back never allocates.
    Shelf() {
        for (int c = 0; c < kClasses; ++c)
            if ((size_t(1) << c) >= kMappedRoom) rooms[c].reserve(kShelfBytes >> c);
    }
    std::mutex lock;
    std::vector<void*> rooms[kClasses];
    size_t bytes = 0;
};

Shelf& shelf() {
    static Shelf* s = new Shelf;  // never destroyed: room may be given back while the process ends
    return *s;
}

/// The size of the mapping that holds `bytes`: a power of two up to kShelvedUpTo, so that rooms
/// of one class fit any buffer of it; whole pages above.
size_t mapped_size(size_t bytes) {
    if (bytes <= kShelvedUpTo) return std::bit_ceil(bytes);
    constexpr size_t kPage = 4096;
    return (bytes + kPage - 1) / kPage * kPage;
}

/// Fresh room of `size` bytes. Above 2 MB it starts on a huge-page bound and asks for huge pages:
/// a fault per 4 KB page costs more than reading a big header does. Only whole huge pages are
/// huge; the tail keeps small ones, so a room holds little more than its buffer.
void* map_room(size_t size) {
    if (size <= kHugePage) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return p;
    }
    void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    char* const start = static_cast<char*>(p);
    char* const at = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1));
    if (at > start) ::munmap(start, static_cast<size_t>(at - start));
    if (char* const end = at + size; end < start + size + kHugePage)
        ::munmap(end, static_cast<size_t>(start + size + kHugePage - end));
    ::madvise(at, size, MADV_HUGEPAGE);  // a hint: without huge pages the room works as well
    return at;
}

}  // namespace

void* take_room(size_t bytes) {
    if (bytes < kMappedRoom) return ::operator new(bytes);
    if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
    const size_t size = mapped_size(bytes);
    if (size <= kShelvedUpTo) {
        Shelf& s = shelf();
        std::lock_guard lk(s.lock);
        auto& rooms = s.rooms[std::bit_width(size) - 1];
        if (!rooms.empty()) {
            void* p = rooms.back();
            rooms.pop_back();
            s.bytes -= size;
            return p;
        }
    }
    return map_room(size);
}

void give_room(void* p, size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kMappedRoom) {
        ::operator delete(p);
        return;
    }
    const size_t size = mapped_size(bytes);
    if (size <= kShelvedUpTo) {
        Shelf& s = shelf();
        std::lock_guard lk(s.lock);
        auto& rooms = s.rooms[std::bit_width(size) - 1];
        if (s.bytes + size <= kShelfBytes && rooms.size() < rooms.capacity()) {
            rooms.push_back(p);
            s.bytes += size;
            return;
        }
    }
    ::munmap(p, size);
}

}  // namespace tool
