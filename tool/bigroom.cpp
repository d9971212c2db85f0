/*
 * Hands out raw memory, from operator new for sizes below kMappedRoom and from private anonymous
 * mappings otherwise.
 */
#include "tool/bigroom.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace tool {

namespace {

size_t page_rounded(size_t bytes) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

void* take_room(size_t bytes) {
    if (bytes < kMappedRoom) return ::operator new(bytes);
    void* p = ::mmap(nullptr, page_rounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

// The size must be the one passed to take_room, because it alone selects operator delete or
// munmap.
void give_room(void* p, size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kMappedRoom) {
        ::operator delete(p);
        return;
    }
    ::munmap(p, page_rounded(bytes));
}

}  // namespace tool
