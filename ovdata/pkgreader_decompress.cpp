// The payload as a seekable stream over the one decompressor of tool/; the failures keep the
// reader's own texts.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "ovdata/pkgreader.hpp"
#include "ovdata/pkgreader_internal.hpp"
#include "tool/archive/decompress.hpp"
#include "tool/base/pytext.hpp"

namespace ovdata {

using detail::kClosedMessage;

namespace {

std::atomic<bool> g_xz_available{true};
std::atomic<bool> g_zstd_available{true};

[[noreturn]] void reader_error(const tool::DecompressFailure& f) {
    using Reason = tool::DecompressFailure::Reason;
    if (f.reason == Reason::truncated)
        throw DecompressError("EOFError", "Compressed file ended before the end-of-stream marker was reached");
    switch (f.format) {
        case tool::Compression::gzip:
            if (f.reason == Reason::not_format)
                throw BadGzipFile("Not a gzipped file (" + tool::py_bytes_repr(f.detail) + ")");
            throw DecompressError("zlib.error",
                                  "Error " + std::to_string(f.code) + " while decompressing data: " + f.detail);
        case tool::Compression::xz:
            if (f.reason == Reason::memory_limit)
                throw DecompressError("LZMAError", "Memory usage limit exceeded: " + f.detail);
            throw DecompressError("LZMAError", f.detail);
        case tool::Compression::zstd: throw DecompressError("ZstdError", "zstd decompress error: " + f.detail);
        case tool::Compression::bzip2: break;  // bzip2 payloads are read as gzip
        case tool::Compression::zlib: break;   // no payload is a bare zlib stream
    }
    throw DecompressError("OSError", f.detail);
}

// The decompressed payload as a seekable stream. Decoding happens while the stream is read or
// moved forward; the last decoded block is kept, so short backward moves cost nothing, and a
// longer one decodes again from the start.
class DecompressStream : public ByteStream {
public:
    DecompressStream(std::unique_ptr<FileWrapper> src, tool::Compression format)
        : src_(std::move(src)),
          codec_(std::make_unique<tool::Decompressor>(
              format, [w = src_.get()](char* buf, size_t n) { return w->readinto(buf, n); })),
          buf_(256 * 1024) {}

    size_t readinto(char* out, size_t n) override {
        check_open();
        size_t total = 0;
        while (n > 0) {
            if (pos_ < buf_start_) restart();
            const int64_t end = buf_start_ + static_cast<int64_t>(buf_len_);
            if (pos_ < end) {
                size_t off = static_cast<size_t>(pos_ - buf_start_);
                size_t c = std::min(n, buf_len_ - off);
                std::memcpy(out, buf_.data() + off, c);
                out += c;
                n -= c;
                total += c;
                pos_ += static_cast<int64_t>(c);
                continue;
            }
            if (at_end_ || !refill()) break;
        }
        return total;
    }

    int64_t tell() override {
        check_open();
        return pos_;
    }

    int64_t seek(int64_t offset, int whence) override {
        check_open();
        if (whence == 2) throw tool::ValueError("Seek from end not supported");
        int64_t target = whence == 1 ? pos_ + offset : offset;
        if (whence != 0 && whence != 1)
            throw tool::ValueError("invalid whence (" + std::to_string(whence) + ", should be 0, 1 or 2)");
        if (target < 0) target = 0;
        pos_ = target;
        // Moving past the end leaves the stream at its end, as reading forward would.
        if (at_end_ && pos_ > buf_start_ + static_cast<int64_t>(buf_len_))
            pos_ = buf_start_ + static_cast<int64_t>(buf_len_);
        return pos_;
    }

    void close() override {
        codec_.reset();
        closed_ = true;
    }
    bool closed() const override { return closed_; }
    std::string name() const override { return src_->name(); }

private:
    void check_open() const {
        if (closed_) throw tool::ValueError(kClosedMessage);
    }
    // Decodes the next block into the buffer; false at the end of the data.
    bool refill() {
        const int64_t next_start = buf_start_ + static_cast<int64_t>(buf_len_);
        size_t len = 0;
        while (len < buf_.size()) {
            size_t got = decode(buf_.data() + len, buf_.size() - len);
            if (got == 0) {
                at_end_ = true;
                break;
            }
            len += got;
        }
        buf_start_ = next_start;
        buf_len_ = len;
        return len > 0;
    }
    size_t decode(char* out, size_t cap) {
        try {
            return codec_->read(out, cap);
        } catch (const tool::DecompressFailure& f) {
            reader_error(f);
        }
    }
    void restart() {
        src_->seek(0);
        codec_->reset();
        buf_start_ = 0;
        buf_len_ = 0;
        at_end_ = false;
    }

    std::unique_ptr<FileWrapper> src_;
    std::unique_ptr<tool::Decompressor> codec_;
    std::vector<char> buf_;
    int64_t buf_start_ = 0;
    size_t buf_len_ = 0;
    int64_t pos_ = 0;
    bool at_end_ = false;
    bool closed_ = false;
};

bool bytes_equal(const Json& v, std::string_view s) {
    if (!v.is_binary()) return false;
    const auto& b = v.get_binary();
    return b.size() == s.size() &&
           std::equal(b.begin(), b.end(), s.begin(), [](uint8_t x, char y) { return x == static_cast<uint8_t>(y); });
}

}  // namespace

bool codec_available(Codec codec) { return codec == Codec::xz ? g_xz_available.load() : g_zstd_available.load(); }

void set_codec_available(Codec codec, bool available) {
    (codec == Codec::xz ? g_xz_available : g_zstd_available).store(available);
}

namespace detail {

// "xz" and "zstd" choose their decoders; every other value, none included, means gzip.
std::shared_ptr<ByteStream> open_payload(const std::shared_ptr<ByteStream>& file, int64_t start,
                                         const Json& compression) {
    auto format = tool::Compression::gzip;
    if (bytes_equal(compression, "xz")) {
        if (!codec_available(Codec::xz)) throw NoLZMAModuleError("lzma module not present");
        format = tool::Compression::xz;
    } else if (bytes_equal(compression, "zstd")) {
        if (!codec_available(Codec::zstd)) throw NoZSTANDARDModuleError("zstandard module not present");
        format = tool::Compression::zstd;
    }
    return std::make_shared<DecompressStream>(std::make_unique<FileWrapper>(file, start), format);
}

}  // namespace detail

}  // namespace ovdata
