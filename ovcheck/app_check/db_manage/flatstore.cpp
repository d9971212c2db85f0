/*
 * Keeps compressed text values in one file: an 8-byte header points at a zlib-packed JSON index,
 * and the index maps each key to the offset, length and type of its zlib block. A write puts down
 * the value first, then a fresh index at the end of the file, and the header last. A lookup goes
 * the other way, from header to index to block, and checks each range against the file size before
 * reading. Small values are inflated whole, while ValueStream inflates a block step by step on its
 * own descriptor and cuts the text at character boundaries.
 */
#include "ovcheck/app_check/db_manage/flatstore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "tool/archive/decompress.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pyrepr.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/filebeside.hpp"

namespace ovcheck {

namespace {

std::uint64_t file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw tool::OSError(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

// Up to `n` bytes at `off` into `buf`; fewer only where the file ends.
size_t read_into(int fd, std::uint64_t off, char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        // pread takes its own offset, so the descriptor's position plays no part. It may return
        // less than asked, hence the loop.
        ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw tool::OSError(errno);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// The buffer is allocated at full `len` before a byte is read, so a length taken from the file
// must be checked against the file size first, as get_header and block_of do.
std::string read_at(int fd, std::uint64_t off, std::uint64_t len) {
    std::string buf(len, '\0');
    buf.resize(read_into(fd, off, buf.data(), buf.size()));
    return buf;
}

// Repeats after short writes until all of `data` is down; writing at the file's end extends it.
void write_at(int fd, std::uint64_t off, const std::string& data) {
    std::uint64_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(off + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw tool::OSError(errno);
        }
        done += static_cast<std::uint64_t>(n);
    }
}

std::string zlib_error(int code, const char* what) {
    std::string msg = "Error " + std::to_string(code) + " while " + what;
    if (code == Z_DATA_ERROR)
        msg += ": invalid or damaged data";
    else if (code == Z_BUF_ERROR)
        msg += ": incomplete or truncated stream";
    return msg;
}

// A block the decompressor refused, in the words of Python's zlib module.
[[noreturn]] void inflate_failed(const tool::DecompressFailure& f) {
    using Reason = tool::DecompressFailure::Reason;
    // Truncation is reported as Z_BUF_ERROR whatever code the failure carries, which selects the
    // "incomplete or truncated stream" wording.
    throw tool::ValueError(zlib_error(f.reason == Reason::truncated ? Z_BUF_ERROR : f.code, "decompressing data"));
}

[[noreturn]] void inflated_too_much(std::size_t limit) {
    throw tool::ValueError("Error while decompressing data: more than " + std::to_string(limit) + " bytes");
}

}  // namespace

std::string zlib_compress(const std::string& data) {
    // compressBound is the worst case for this input, so compress2 cannot run out of room. `bound`
    // goes in as the capacity and comes back as the length written, to which `out` is then cut.
    uLongf bound = compressBound(data.size());
    std::string out(bound, '\0');
    int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(data.data()),
                       data.size(), 6);
    if (rc != Z_OK) throw tool::ValueError(zlib_error(rc, "compressing data"));
    out.resize(bound);
    return out;
}

std::string zlib_decompress(const std::string& data, std::size_t max_size) {
    try {
        return tool::decompress_bytes(tool::Compression::zlib, data, max_size);
    } catch (const tool::DecompressFailure& f) {
        // inflated_too_much does not return, so the line below sees only the other failures.
        if (f.reason == tool::DecompressFailure::Reason::too_large) inflated_too_much(max_size);
        inflate_failed(f);
    }
}

Flatstore::Flatstore(std::string path) : path_(std::move(path)) {
    // lstat does not follow links, so even a dangling link counts as an existing entry and nothing
    // is created over it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
        // Made whole beside it and given the name only while nothing has it: an entry that
        // appears meanwhile is the file.
        tool::fs::FileBeside made(path_, 0666);
        // The defaults write eight zero bytes, which get_header reads as an empty index.
        set_flag(made.fd());
        made.commit_new(path_);
    }
    // Never through a link: its target is no data file of ours.
    tool::fs::Fd f{::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    // The mode is changed through the descriptor, so it applies to the very file that was opened,
    // not to whatever the path names by then.
    if (!f || ::fchmod(f.get(), 0400) != 0) throw tool::OSError(errno, path_);
}

// Touches no file: a missing one shows only when the first operation opens it.
Flatstore::Flatstore(std::string path, ReadOnly) : path_(std::move(path)), readonly_(true) {}

Flatstore Flatstore::open_readonly(std::string path) { return Flatstore(std::move(path), ReadOnly{}); }

int Flatstore::open_file() const {
    // Outside read-only mode even lookups open the file for writing, and a link as the last path
    // component is refused.
    int fd = ::open(path_.c_str(), (readonly_ ? O_RDONLY : O_RDWR | O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) throw tool::OSError(errno, path_);
    // A bare descriptor: the caller must take ownership, as the callers here do with Fd.
    return fd;
}

// Both numbers are stored as 4 bytes, highest first: pos 300 and size 50 become 00 00 01 2c 00 00
// 00 32. Higher bits are dropped, so set_header checks the range beforehand.
void Flatstore::set_flag(int fd, std::uint64_t pos, std::uint64_t size) {
    std::string b(8, '\0');
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<char>((pos >> (24 - 8 * i)) & 0xff);
        b[4 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    }
    write_at(fd, 0, b);
}

std::pair<std::uint32_t, std::uint32_t> Flatstore::get_flag(int fd) {
    std::string b = read_at(fd, 0, 8);
    if (b.size() < 8) throw tool::ValueError("unpack requires a buffer of 8 bytes");
    auto u32 = [&](int at) {
        std::uint32_t v = 0;
        // Without the unsigned cast a byte of 0x80 or more could be sign-extended and overwrite
        // the bits already gathered.
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
        return v;
    };
    return {u32(0), u32(4)};
}

tool::Json Flatstore::get_header(int fd) const {
    try {
        auto [pos, size] = get_flag(fd);
        // No index can start at 0, where the header itself lies, so 0 is free to mean "no index
        // yet".
        if (pos == 0) return tool::Json::object();
        std::uint64_t total = file_size(fd);
        // A header that points past the end is a damaged or interrupted file, not a short read.
        if (static_cast<std::uint64_t>(pos) + size > total)
            throw tool::ValueError("index block " + std::to_string(pos) + "+" + std::to_string(size) +
                                   " lies outside the file of " + std::to_string(total) + " bytes");
        std::string text = zlib_decompress(read_at(fd, pos, size), tool::inflate_limit(size));
        tool::Json index = tool::json_loads(tool::decode_utf8_strict(text));
        if (!index.is_object()) throw tool::ValueError("index is not a JSON object");
        return index;
    } catch (const std::exception& e) {
        // An unreadable index is reported on standard output and then counts as empty, so lookups
        // find no key instead of failing.
        std::cout << "error: " << tool::escape_controls(e.what(), true) << std::endl;
        return tool::Json::object();
    }
}

// The new index is appended and the old one stays behind as unused bytes, so the file grows with
// each store.
void Flatstore::set_header(int fd, const tool::Json& header) {
    std::string block = zlib_compress(tool::json_dumps(header));
    std::uint64_t end = file_size(fd);
    // An offset of exactly 2^32 would be cut to 0 by set_flag and read back as an empty store.
    if (end >= (std::uint64_t{1} << 32) || block.size() >= (std::uint64_t{1} << 32))
        throw tool::ValueError("index block beyond the 4 GiB the header can address");
    // The block first: a write that fails leaves the header on the index before it.
    write_at(fd, end, block);
    set_flag(fd, end, block.size());
}

void Flatstore::store(const std::string& key, const std::string& bytes, const char* type) {
    std::string block = zlib_compress(bytes);
    tool::fs::Fd f{open_file()};
    // Without a whole header the header write would land on stored bytes.
    if (file_size(f.get()) < meta_length) throw tool::ValueError("data file " + path_ + " is shorter than its header");
    tool::Json index = get_header(f.get());
    // By default the block goes to the end of the file; the old place is used only when the new
    // block fits there. With 100 bytes stored at offset 8, a new block of 80 goes to 8 and the
    // entry's length becomes 80, so a later one of 90 is appended.
    std::uint64_t offset = file_size(f.get());
    auto it = index.find(key);
    if (it != index.end() && it->is_array() && it->size() == 3 && (*it)[1].is_number_integer() &&
        (*it)[0].is_number_integer() && block.size() <= (*it)[1].get<std::uint64_t>())
        offset = (*it)[0].get<std::uint64_t>();
    write_at(f.get(), offset, block);
    index[key] = tool::Json::array({offset, block.size(), type});
    // set_header measures the file again, so the index lands behind a value just appended.
    set_header(f.get(), index);
    f.close(path_);  // where written data may first fail
}

void Flatstore::set(const std::string& key, const std::string& value) { store(key, value, "str"); }

void Flatstore::set_bytes(const std::string& key, const std::string& value) { store(key, value, "bytes"); }

std::optional<std::pair<std::uint64_t, std::uint64_t>> Flatstore::block_of(int fd, const std::string& key) const {
    std::uint64_t total = file_size(fd);
    // A file of just the header holds no values, so the index is not looked at.
    if (total == meta_length) return std::nullopt;
    tool::Json index = get_header(fd);
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    const tool::Json& e = *it;
    if (!e.is_array() || e.size() != 3 || !e[0].is_number_integer() || !e[1].is_number_integer() ||
        e[0].get<std::int64_t>() < 0 || e[1].get<std::int64_t>() < 0)
        throw tool::ValueError("index entry of " + tool::py_repr(key) + " is not [offset, length, type]");
    // Negative numbers were refused above, so the unsigned conversion cannot turn one into a huge
    // offset.
    auto off = e[0].get<std::uint64_t>();
    auto len = e[1].get<std::uint64_t>();
    // Written as a subtraction because off + len could wrap. In a file of 1000 bytes, offset 900
    // allows a length of 100 but not 101.
    if (off > total || len > total - off)
        throw tool::ValueError("value block of " + tool::py_repr(key) + " lies outside the file");
    return std::pair{off, len};
}

std::optional<std::string> Flatstore::get(const std::string& key) const {
    tool::fs::Fd f{open_file()};
    auto block = block_of(f.get(), key);
    if (!block) return std::nullopt;
    auto [off, len] = *block;
    // A block is read whole and inflated in memory: bounded by its stored length.
    return tool::decode_utf8_strict(zlib_decompress(read_at(f.get(), off, len), tool::inflate_limit(len)));
}

std::unique_ptr<ValueStream> Flatstore::stream(const std::string& key) const {
    tool::fs::Fd f{open_file()};
    auto block = block_of(f.get(), key);
    if (!block) return nullptr;
    // The stream takes over the descriptor and needs nothing more from this Flatstore, so it may
    // outlive it.
    return std::make_unique<ValueStream>(std::move(f), block->first, block->second);
}

namespace {
// Text inflated per step: big enough that a step's overhead vanishes, small enough to stay in
// cache.
constexpr std::size_t kStreamOut = std::size_t{256} << 10;
}  // namespace

ValueStream::ValueStream(tool::fs::Fd fd, std::uint64_t offset, std::uint64_t length)
    : fd_(std::move(fd)),
      offset_(offset),
      length_(length),
      limit_(tool::inflate_limit(length)),
      inflater_(tool::Compression::zlib, [this](char* buf, size_t n) {
          // Each read is clipped to what is left of the block, so the inflater never gets bytes of
          // the block behind it; once the block is used up it gets 0.
          n = read_into(fd_.get(), offset_ + read_, buf,
                        static_cast<size_t>(std::min<std::uint64_t>(n, length_ - read_)));
          read_ += n;
          return n;
      }) {}

// Fills the buffer as far as the stream allows, then cuts it to what really arrived. `produced_`
// counts bytes over the whole stream, not per call.
bool ValueStream::inflate_more(size_t keep) {
    out_.resize(keep + kStreamOut);
    size_t filled = keep;
    try {
        while (!ended_ && filled < out_.size()) {
            size_t got = inflater_.read(out_.data() + filled, out_.size() - filled);
            if (got == 0) {
                ended_ = true;
                break;
            }
            // produced_ never exceeds limit_, so the subtraction cannot wrap. With a limit of 1000
            // and 900 produced, 101 more bytes throw.
            if (got > limit_ - produced_) inflated_too_much(limit_);
            produced_ += got;
            filled += got;
        }
    } catch (const tool::DecompressFailure& f) {
        inflate_failed(f);
    }
    out_.resize(filled);
    return filled > keep;
}

// Each round overwrites `out_` from the front, so any text there is lost; only a damaged or
// oversized block has an effect, by throwing.
void ValueStream::finish_inflating() {
    while (!ended_) inflate_more(0);
}

std::string_view ValueStream::next() {
    // The incomplete character at the end of the last piece moves to the front.
    if (carry_ > 0 && carry_ < out_.size()) out_.erase(0, out_.size() - carry_);
    size_t keep = carry_;
    if (!inflate_more(keep)) {
        // With carried bytes left the call goes on: a character still incomplete at the end has to
        // reach the decoder, now with `ended_` set.
        if (carry_ == 0) return {};
    }
    try {
        // The last argument is the position of out_'s first byte in the whole text. If 262144
        // bytes came first and 2 were carried, the next full step has 524288 produced and 262146
        // in `out_`, so it starts at 262142.
        size_t whole = tool::utf8_strict_prefix(out_, ended_, produced_ - out_.size());
        carry_ = out_.size() - whole;
        return std::string_view(out_.data(), whole);
    } catch (const tool::UnicodeDecodeError&) {
        // If the rest of the block is bad, this throws and its error replaces the decoding one;
        // otherwise the decoding error goes on.
        finish_inflating();
        throw;
    }
}

void ValueStream::drain() {
    std::string_view piece;
    // Stops only on an empty piece with the stream ended, because a last carried character is
    // judged by one more call.
    do piece = next();
    while (!piece.empty() || !ended_);
}

std::vector<std::string> Flatstore::keys() const {
    tool::fs::Fd f{open_file()};
    std::vector<std::string> out;
    tool::Json index = get_header(f.get());
    for (auto it = index.begin(); it != index.end(); ++it) out.push_back(it.key());
    return out;
}

void Flatstore::clear() {
    tool::fs::Fd f{open_file()};
    // The header is zeroed before the cut: should the cut fail, the store already reads as empty,
    // while the other order could leave a header pointing past the end.
    set_flag(f.get());
    if (::ftruncate(f.get(), meta_length) != 0) throw tool::OSError(errno, path_);
    f.close(path_);
}

tool::Json Flatstore::header() const {
    tool::fs::Fd f{open_file()};
    return get_header(f.get());
}

}  // namespace ovcheck
