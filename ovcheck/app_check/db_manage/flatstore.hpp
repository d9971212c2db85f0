#pragma once
// The release-pair data file: zlib blocks of SQL scripts behind a zlib-compressed JSON index,
// presented as a mapping from text keys to text values. Nothing is cached: every operation opens
// the file, works on it and closes it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/archive/decompress.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/fs/fd.hpp"

namespace ovcheck {

/// A stored value read as it inflates, for values too big to hold whole: text in pieces of
/// whole UTF-8 characters. It fails as `Flatstore::get` does for the same block: a failure of
/// the block (damaged, truncated, inflating past its bound) wins over invalid UTF-8 met before
/// it, so before either is thrown the rest of the block is inflated.
class ValueStream {
public:
    /// Reads the block at `offset` of `fd`, which is closed with the stream.
    ValueStream(tool::fs::Fd fd, std::uint64_t offset, std::uint64_t length);
    // The inflater reads through `this`: never copied nor moved.
    ValueStream(const ValueStream&) = delete;
    ValueStream& operator=(const ValueStream&) = delete;

    /// The next piece of text, empty at the end; valid until the next call.
    std::string_view next();
    /// Inflates the rest without keeping it: throws what reading it whole would have thrown.
    void drain();
    /// The stored block's length.
    std::uint64_t block_length() const { return length_; }

private:
    /// Inflates the next bytes into `out_` after its first `keep` bytes; false at the stream's end.
    bool inflate_more(size_t keep);
    void finish_inflating();

    tool::fs::Fd fd_;
    std::uint64_t offset_, length_, read_ = 0;
    std::uint64_t produced_ = 0, limit_;
    tool::Decompressor inflater_;
    std::string out_;
    size_t carry_ = 0;  // bytes of an incomplete character kept at the front of out_
    bool ended_ = false;
};

class Flatstore {
public:
    static constexpr const char* version = "1.0.0";
    static constexpr std::uint64_t meta_length = 8;

    /// The preparer's side: creates the file with an empty header when nothing is at `path` and
    /// sets its permission bits to 0400 (new or existing file alike).
    explicit Flatstore(std::string path);

    /// The reader's side: neither creates the file nor changes its mode; every operation opens
    /// it read-only, so only lookups, `keys` and `header` may be used.
    static Flatstore open_readonly(std::string path);

    /// The value under `key` as text (UTF-8 decoded whatever it was stored as), or nothing.
    std::optional<std::string> get(const std::string& key) const;
    /// Stores text (type code "str").
    void set(const std::string& key, const std::string& value);
    /// Stores a byte string (type code "bytes").
    void set_bytes(const std::string& key, const std::string& value);
    /// The value under `key` as a stream, or nothing; fails before any text as `get` does.
    std::unique_ptr<ValueStream> stream(const std::string& key) const;
    std::vector<std::string> keys() const;
    /// Empties the store: a zero header, the file cut to it.
    void clear();
    /// The current index: key -> [offset, length, type code].
    tool::Json header() const;

    const std::string& path() const { return path_; }

private:
    struct ReadOnly {};
    Flatstore(std::string path, ReadOnly);

    int open_file() const;
    static void set_flag(int fd, std::uint64_t pos = 0, std::uint64_t size = 0);
    static std::pair<std::uint32_t, std::uint32_t> get_flag(int fd);
    tool::Json get_header(int fd) const;
    static void set_header(int fd, const tool::Json& header);
    void store(const std::string& key, const std::string& bytes, const char* type);

    /// The block of `key` in the open file: offset and length, or nothing.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> block_of(int fd, const std::string& key) const;

    std::string path_;
    bool readonly_ = false;
};

/// zlib stream of `data` at level 6 (the default).
std::string zlib_compress(const std::string& data);
/// One zlib stream inflated; tool::ValueError on damaged or incomplete data, and on more than
/// `max_size` bytes of output.
std::string zlib_decompress(const std::string& data, std::size_t max_size = SIZE_MAX);

}  // namespace ovcheck
