#pragma once
// Data a run would otherwise hold in memory until its end, kept in a file of its own instead: an
// unnamed file in a folder (it goes with its last descriptor, so a killed run leaves nothing),
// written in pieces and read back by offset.
#include <cstdint>
#include <string>
#include <string_view>

#include "tool/fs/fd.hpp"

namespace tool::fs {

class SpillFile {
public:
    /// A new empty file in `folder`. OSError naming the folder when none can be made there.
    explicit SpillFile(std::string folder);
    /// Spills into `fd`, an open file read and written at offsets from 0 on; `shown` names it in
    /// errors.
    SpillFile(Fd fd, std::string shown);
    SpillFile(SpillFile&&) noexcept = default;
    SpillFile& operator=(SpillFile&&) noexcept = default;

    /// Writes `data` at the end and returns its offset. A write that fails, or that the file
    /// system takes only in part (a full disk), is OSError naming the folder; the end then stays
    /// where it was, so nothing after it refers to the lost bytes.
    std::uint64_t append(std::string_view data);
    /// Writes `data` over bytes already written at `at`; OSError as for append.
    void write_at(std::uint64_t at, std::string_view data);
    /// The `size` bytes at `at`; OSError when they cannot be read (EIO for a range past the end).
    std::string read(std::uint64_t at, std::size_t size) const;
    /// The bytes written so far.
    std::uint64_t size() const { return end_; }
    int fd() const { return fd_.get(); }

private:
    Fd fd_;
    std::string shown_;
    std::uint64_t end_ = 0;
};

}  // namespace tool::fs
