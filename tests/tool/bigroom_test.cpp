#include "tool/base/bigroom.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Resident anonymous memory of this process, in kB.
long anon_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

TEST(BigRoom, BigRoomGoesBackToTheSystemWhateverThreadFreesIt) {
    constexpr size_t kBig = size_t(64) << 20;
    const long before = anon_kb();
    tool::RoomArray<char> room(kBig);
    std::memset(room.get(), 1, kBig);
    EXPECT_GT(anon_kb() - before, 60L << 10);
    std::thread([&] { room.reset(); }).join();
    EXPECT_FALSE(room);
    EXPECT_LT(anon_kb() - before, 8L << 10);
}

TEST(BigRoom, FreedRoomIsReusedAndWhatIsKeptIsBounded) {
    // Room given back in one thread serves the next buffer of its size in another.
    void* first = tool::take_room(300 << 10);
    std::thread([&] { tool::give_room(first, 300 << 10); }).join();
    void* again = tool::take_room(400 << 10);
    EXPECT_EQ(again, first) << "same size class";
    tool::give_room(again, 400 << 10);

    // Forty rooms of a megabyte in use, then all given back: no more than the shelf stays.
    const long before = anon_kb();
    std::vector<void*> rooms;
    for (int i = 0; i < 40; ++i) {
        rooms.push_back(tool::take_room(1 << 20));
        std::memset(rooms.back(), 1, 1 << 20);
    }
    EXPECT_GT(anon_kb() - before, 35L << 10);
    std::thread([&] {
        for (void* p : rooms) tool::give_room(p, 1 << 20);
    }).join();
    EXPECT_LT(anon_kb() - before, 6L << 10);
}

TEST(BigRoom, ContainersKeepTheirContentsAcrossTheMappedSize) {
    // Growing past the size where room is mapped, and shrinking below it, moves the bytes along.
    std::basic_string<char, std::char_traits<char>, tool::RoomAllocator<char>> s;
    std::string want;
    for (size_t i = 0; s.size() < 3 * tool::kMappedRoom; ++i) {
        const std::string piece = std::to_string(i) + ",";
        s += piece.c_str();
        want += piece;
    }
    EXPECT_EQ(std::string(s.data(), s.size()), want);
    s.resize(100);
    s.shrink_to_fit();
    EXPECT_EQ(std::string(s.data(), s.size()), want.substr(0, 100));

    std::vector<int, tool::RoomAllocator<int>> v;
    for (int i = 0; i < 200000; ++i) v.push_back(i);
    for (int i = 0; i < 200000; i += 997) ASSERT_EQ(v[i], i);

    tool::RoomArray<int> small(3), moved(std::move(small));
    EXPECT_FALSE(small);
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_FALSE(tool::RoomArray<int>(0));
    EXPECT_THROW(tool::take_room(SIZE_MAX - 10), std::bad_alloc);
}

}  // namespace
