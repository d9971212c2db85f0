/*
 * Turns gzip, zlib, bzip2, xz and zstd data into plain bytes on demand: a read asks the chosen
 * codec for output, and the codec pulls compressed bytes from its source into a held buffer when
 * that runs dry. A codec loops until it has written something, so a result of 0 means the end.
 * Damage, truncation and exceeded limits leave as DecompressFailure, a lack of memory as
 * std::bad_alloc. The functions further down run this loop into a string or a file. A reset drops
 * codec state and held input but cannot rewind the source, which has to start over by itself.
 */
#include "tool/archive/decompress.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/base/fileio.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/regular.hpp"

namespace tool {

// The base class is built first and copies the text, so moving `detail` into the member afterwards
// leaves what() intact.
DecompressFailure::DecompressFailure(Compression format, Reason reason, int code, std::string detail)
    : std::runtime_error(detail), format(format), reason(reason), code(code), detail(std::move(detail)) {}

// Reads the limit as a whole number of MiB and returns bytes: "64" gives 67108864. Text that is no
// such number, zero, or a value above 2^40 falls back to 256 MiB; the upper bound keeps the
// product at 2^60 or less, so it cannot overflow.
uint64_t xz_memory_limit() {
    constexpr uint64_t kDefaultMib = 256;
    std::string v = settings::value("XZ_MEMLIMIT_MIB", std::to_string(kDefaultMib));
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    // The minus sign is tested by itself because strtoull accepts it and wraps the value around.
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n == 0 || n > (uint64_t{1} << 40)) n = kDefaultMib;
    return n * 1024 * 1024;
}

// One codec over a buffered source; decode() returns 0 only at the end.
struct Decompressor::Impl {
    explicit Impl(Compression f, ByteSource s) : format(f), source(std::move(s)), in(64 * 1024) {}
    virtual ~Impl() = default;
    virtual size_t decode(char* out, size_t cap) = 0;
    virtual void restart() = 0;

    [[noreturn]] void fail(DecompressFailure::Reason reason, int code, std::string detail) const {
        throw DecompressFailure(format, reason, code, std::move(detail));
    }
    [[noreturn]] void truncated() const { fail(DecompressFailure::Reason::truncated, 0, "truncated"); }

    // Compacts the input buffer and reads until `want` bytes are held or the source ends.
    size_t ensure_input(size_t want) {
        // May return less than `want`, but only once the source has ended. `want` must not exceed
        // the buffer's size: a source offered no room would return 0, which reads as the end. With
        // one byte left at 65535 of 65536 and two wanted, that byte moves to the front and the
        // source may fill the 65535 places behind it.
        if (in_len - in_pos >= want || src_eof) return in_len - in_pos;
        std::memmove(in.data(), in.data() + in_pos, in_len - in_pos);
        in_len -= in_pos;
        in_pos = 0;
        while (in_len < want && !src_eof) {
            size_t got = source(in.data() + in_len, in.size() - in_len);
            // The end is remembered, so the source is not asked again until reset_input().
            if (got == 0) src_eof = true;
            in_len += got;
        }
        return in_len;
    }
    void reset_input() {
        in_len = in_pos = 0;
        src_eof = false;
    }

    Compression format;
    ByteSource source;
    std::vector<char> in;
    // The unread input is the range from in_pos up to in_len; both only make sense together and
    // in_pos never passes in_len.
    size_t in_len = 0;
    size_t in_pos = 0;
    bool src_eof = false;
};

namespace {

using Reason = DecompressFailure::Reason;

// zlib's inflate over the held input: what gzip and zlib streams share.
class Inflate : public Decompressor::Impl {
public:
    Inflate(Compression f, ByteSource s, int window_bits) : Impl(f, std::move(s)) {
        // A zeroed stream selects zlib's default allocator. If the setup fails, the constructor
        // throws and the destructor does not run, so inflateEnd() never meets a stream that was
        // not set up.
        std::memset(&zs_, 0, sizeof zs_);
        if (inflateInit2(&zs_, window_bits) != Z_OK) throw std::bad_alloc();
    }
    ~Inflate() override { inflateEnd(&zs_); }

protected:
    // One inflate() call from the held input into up to `cap` bytes of `out`: its return code,
    // with the bytes it wrote in `produced`. The data ending first is a truncated stream.
    int inflate_some(char* out, size_t cap, size_t& produced) {
        if (in_pos == in_len && ensure_input(1) == 0) truncated();
        zs_.next_in = reinterpret_cast<Bytef*>(in.data() + in_pos);
        zs_.avail_in = static_cast<uInt>(in_len - in_pos);
        zs_.next_out = reinterpret_cast<Bytef*>(out);
        // zlib counts in uInt, so a larger `cap` is cut to what that type holds; the caller gets
        // the rest by reading again.
        zs_.avail_out = static_cast<uInt>(std::min<size_t>(cap, std::numeric_limits<uInt>::max()));
        const uInt before = zs_.avail_out;
        int rc = inflate(&zs_, Z_NO_FLUSH);
        // zlib reports what it left over, not what it took: with in_len 1000 and 200 bytes left,
        // in_pos becomes 800. Those 200 may belong to the next gzip member and have to stay held.
        in_pos = in_len - zs_.avail_in;
        produced = before - zs_.avail_out;
        return rc;
    }

    z_stream zs_;
};

class Gzip : public Inflate {
public:
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer and check them.
    explicit Gzip(ByteSource s) : Inflate(Compression::gzip, std::move(s), 16 + MAX_WBITS) {}

    // Members that follow one another are decoded as one run of data. A member's last bytes are
    // returned first and the next member is started by the following call; one that ends without
    // new output leads straight on to the next. Z_BUF_ERROR only means no progress with the input
    // at hand, so the loop fetches more or finds the stream truncated.
    size_t decode(char* out, size_t cap) override {
        while (!eof_) {
            if (!in_member_ && !start_member()) break;
            size_t produced = 0;
            int rc = inflate_some(out, cap, produced);
            if (rc == Z_STREAM_END) {
                in_member_ = false;
            } else if (rc == Z_MEM_ERROR) {
                throw std::bad_alloc();
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                fail(Reason::corrupt, rc, zs_.msg ? zs_.msg : "unknown error");
            }
            if (produced > 0) return produced;
        }
        return 0;
    }

    void restart() override {
        // zlib's own state needs no reset here, because start_member() does that before any
        // decoding.
        reset_input();
        in_member_ = false;
        first_ = true;
        eof_ = false;
    }

private:
    // Starts the next member; false at a clean end (no more data after zero padding).
    bool start_member() {
        // Zero bytes are skipped only after a member; at the very start they count as a wrong
        // format. A source with no bytes at all is a clean end with empty output.
        if (!first_) {
            while (ensure_input(1) > 0 && in[in_pos] == 0) ++in_pos;  // padding between members
        }
        // Two bytes are asked for because the magic may be split between two reads. If just one
        // comes, the comparison fails and that byte is reported as not gzip.
        size_t have = ensure_input(2);
        if (have == 0) {
            eof_ = true;
            return false;
        }
        std::string magic(in.data() + in_pos, std::min<size_t>(have, 2));
        if (magic != std::string("\x1f\x8b", 2)) fail(Reason::not_format, 0, magic);
        // The magic was only looked at, in_pos has not moved, so inflate() still reads the full
        // header itself.
        inflateReset(&zs_);
        in_member_ = true;
        first_ = false;
        return true;
    }

    bool in_member_ = false;
    bool first_ = true;
    bool eof_ = false;
};

class Zlib : public Inflate {
public:
    explicit Zlib(ByteSource s) : Inflate(Compression::zlib, std::move(s), MAX_WBITS) {}

    // Holds a single stream: bytes after its end are ignored, and an empty source is truncated
    // rather than empty, unlike with gzip. A wrong header is reported as corrupt, since no magic
    // is checked beforehand.
    size_t decode(char* out, size_t cap) override {
        while (!eof_) {
            size_t produced = 0;
            int rc = inflate_some(out, cap, produced);
            if (rc == Z_STREAM_END)
                eof_ = true;
            else if (rc == Z_MEM_ERROR)
                throw std::bad_alloc();
            // A preset dictionary is never given: the stream is damaged for this reader.
            else if (rc == Z_NEED_DICT)
                fail(Reason::corrupt, Z_DATA_ERROR, zs_.msg ? zs_.msg : "need dictionary");
            else if (rc != Z_OK && rc != Z_BUF_ERROR)
                fail(Reason::corrupt, rc, zs_.msg ? zs_.msg : "unknown error");
            if (produced > 0) return produced;
        }
        return 0;
    }

    void restart() override {
        reset_input();
        // decode() never resets zlib's state, so it has to happen here.
        inflateReset(&zs_);
        eof_ = false;
    }

private:
    bool eof_ = false;
};

class Bzip2 : public Decompressor::Impl {
public:
    explicit Bzip2(ByteSource s) : Impl(Compression::bzip2, std::move(s)) { init(); }
    ~Bzip2() override { BZ2_bzDecompressEnd(&bs_); }

    size_t decode(char* out, size_t cap) override {
        while (!eof_) {
            if (!in_stream_) {
                // Streams may follow one another; the data ends where no more bytes come.
                if (ensure_input(1) == 0) {
                    eof_ = true;
                    break;
                }
                // libbzip2 has no reset, so each further stream gets a decoder that is torn down
                // and set up anew. The first stream uses the one from the constructor or
                // restart().
                if (!first_) {
                    BZ2_bzDecompressEnd(&bs_);
                    init();
                }
                in_stream_ = true;
                first_ = false;
            }
            if (in_pos == in_len && ensure_input(1) == 0) truncated();
            bs_.next_in = in.data() + in_pos;
            bs_.avail_in = static_cast<unsigned>(std::min<size_t>(in_len - in_pos,
                                                                  std::numeric_limits<unsigned>::max()));
            const unsigned given = bs_.avail_in;
            // Kept because in_pos moves on before the result is examined, and the failure quotes
            // up to three bytes from where this call began.
            const size_t start = in_pos;
            bs_.next_out = out;
            bs_.avail_out = static_cast<unsigned>(std::min<size_t>(cap, std::numeric_limits<unsigned>::max()));
            const unsigned before = bs_.avail_out;
            int rc = BZ2_bzDecompress(&bs_);
            in_pos += given - bs_.avail_in;
            size_t produced = before - bs_.avail_out;
            if (rc == BZ_STREAM_END) {
                in_stream_ = false;
            } else if (rc == BZ_MEM_ERROR) {
                throw std::bad_alloc();
            } else if (rc == BZ_DATA_ERROR_MAGIC) {
                // Also reached when something other than a bzip2 stream follows a finished one.
                fail(Reason::not_format, rc, std::string(in.data() + start, std::min<size_t>(in_len - start, 3)));
            } else if (rc != BZ_OK) {
                fail(Reason::corrupt, rc, "Invalid data stream");
            }
            if (produced > 0) return produced;
        }
        return 0;
    }

    void restart() override {
        reset_input();
        BZ2_bzDecompressEnd(&bs_);
        init();
        in_stream_ = false;
        first_ = true;
        eof_ = false;
    }

private:
    void init() {
        // Zeroing selects the default allocator and clears the state pointer, so ending the
        // decoder after a failed setup finds nothing to free.
        std::memset(&bs_, 0, sizeof bs_);
        if (BZ2_bzDecompressInit(&bs_, 0, 0) != BZ_OK) throw std::bad_alloc();
    }
    bz_stream bs_;
    bool in_stream_ = false;
    bool first_ = true;
    bool eof_ = false;
};

class Xz : public Decompressor::Impl {
public:
    // Decodes on the calling thread; `input` decides whether the older .lzma format is accepted
    // besides .xz.
    Xz(ByteSource s, XzInput input) : Impl(Compression::xz, std::move(s)), input_(input) { init(); }
    Xz(ByteSource s, const XzThreads& threads)
        : Impl(Compression::xz, std::move(s)), input_(XzInput::xz_only), threads_(threads) {
        // The threads take their input a block at a time: big pieces keep them fed.
        in.resize(1 << 20);
        init();
    }
    ~Xz() override { lzma_end(&ls_); }

    size_t decode(char* out, size_t cap) override {
        while (!eof_) {
            if (in_pos == in_len) ensure_input(1);
            ls_.next_in = reinterpret_cast<const uint8_t*>(in.data() + in_pos);
            ls_.avail_in = in_len - in_pos;
            ls_.next_out = reinterpret_cast<uint8_t*>(out);
            ls_.avail_out = cap;
            // With concatenated streams liblzma reports the end only after it is told LZMA_FINISH;
            // until then it expects another stream. src_eof stays set, so the action never
            // switches back once it has been given.
            lzma_ret rc = lzma_code(&ls_, src_eof ? LZMA_FINISH : LZMA_RUN);
            in_pos = in_len - ls_.avail_in;
            size_t produced = cap - ls_.avail_out;
            if (rc == LZMA_STREAM_END) {
                eof_ = true;
            } else if (rc == LZMA_BUF_ERROR) {
                // Before the source ends this is a mere stall and the loop reads on. After it, a
                // call that wrote nothing means that the data stopped short.
                if (src_eof && produced == 0) truncated();
            } else if (rc == LZMA_MEM_ERROR) {
                throw std::bad_alloc();
            } else if (rc == LZMA_MEMLIMIT_ERROR) {
                const uint64_t mib = 1024 * 1024;
                const uint64_t limit = threads_ ? threads_->memlimit_stop : xz_memory_limit();
                // The need is rounded up, so the message never understates it: 68157441 bytes, one
                // more than 65 MiB, show as 66. The limit named is the one that this decoder was
                // set up with, by threads or by the setting.
                fail(Reason::memory_limit, rc,
                     "the payload needs " + std::to_string((lzma_memusage(&ls_) + mib - 1) / mib) +
                         " MiB to decode, the limit is " + std::to_string(limit / mib) +
                         (threads_ ? " MiB" : " MiB (TARNIXER_XZ_MEMLIMIT_MIB)"));
            } else if (rc == LZMA_FORMAT_ERROR) {
                fail(Reason::not_format, rc, "Input format not supported by decoder");
            } else if (rc != LZMA_OK) {
                fail(Reason::corrupt, rc, message(rc));
            }
            if (produced > 0) return produced;
        }
        return 0;
    }

    void restart() override {
        // init() overwrites ls_, so the old decoder's memory must be freed before that or it would
        // be lost.
        lzma_end(&ls_);
        reset_input();
        eof_ = false;
        init();
    }

private:
    // Under a memory limit: a stream's header alone chooses how much the decoder reserves (up to
    // 4 GiB for one dictionary byte). The .lzma format has no concatenation; its end marker or
    // its announced size ends the data.
    void init() {
        ls_ = LZMA_STREAM_INIT;
        if (threads_) {
            lzma_mt mt{};
            mt.flags = LZMA_CONCATENATED;
            mt.threads = threads_->threads;
            // Reaching the threading limit makes liblzma use fewer threads; only the stop limit
            // below ends the decoding with an error.
            mt.memlimit_threading = threads_->memlimit_threading;
            mt.memlimit_stop = threads_->memlimit_stop;
            const lzma_ret rc = lzma_stream_decoder_mt(&ls_, &mt);
            if (rc == LZMA_MEM_ERROR) throw std::bad_alloc();
            if (rc != LZMA_OK) fail(Reason::corrupt, rc, message(rc));
            return;
        }
        lzma_ret rc = input_ == XzInput::xz_or_lzma ? lzma_auto_decoder(&ls_, xz_memory_limit(), LZMA_CONCATENATED)
                                                    : lzma_stream_decoder(&ls_, xz_memory_limit(), LZMA_CONCATENATED);
        if (rc != LZMA_OK) throw std::bad_alloc();
    }
    static std::string message(lzma_ret rc) {
        switch (rc) {
            case LZMA_DATA_ERROR: return "Corrupt input data";
            case LZMA_OPTIONS_ERROR: return "Invalid or unsupported options";
            case LZMA_UNSUPPORTED_CHECK: return "Unsupported integrity check";
            default: return "Unrecognized error from liblzma: " + std::to_string(static_cast<int>(rc));
        }
    }
    lzma_stream ls_ = LZMA_STREAM_INIT;
    XzInput input_;
    // Empty for the single-threaded decoder. It is kept after construction because restart()
    // builds the decoder from it again.
    std::optional<XzThreads> threads_;
    bool eof_ = false;
};

// For xz a failure carries liblzma's own number as its code, so the constants compared with it
// must be equal; the build stops if they drift apart.
static_assert(xz_code::options == LZMA_OPTIONS_ERROR && xz_code::data == LZMA_DATA_ERROR);

class Zstd : public Decompressor::Impl {
public:
    explicit Zstd(ByteSource s) : Impl(Compression::zstd, std::move(s)), ds_(ZSTD_createDStream()) {
        if (!ds_) throw std::bad_alloc();
    }
    ~Zstd() override { ZSTD_freeDStream(ds_); }

    // The source may end only between frames. frame_done_ starts out true, so an empty source
    // gives empty output, while an end inside a frame is truncated.
    size_t decode(char* out, size_t cap) override {
        while (!eof_) {
            if (in_pos == in_len && ensure_input(1) == 0) {
                if (!frame_done_) truncated();
                eof_ = true;
                break;
            }
            ZSTD_inBuffer ib{in.data(), in_len, in_pos};
            ZSTD_outBuffer ob{out, cap, 0};
            size_t rc = ZSTD_decompressStream(ds_, &ob, &ib);
            in_pos = ib.pos;
            // zstd's error name goes into the detail and the code stays 0. A wrong magic number
            // also ends here, as corrupt rather than as a wrong format.
            if (ZSTD_isError(rc)) fail(Reason::corrupt, 0, ZSTD_getErrorName(rc));
            // rc == 0: a frame has ended; another one may follow.
            frame_done_ = rc == 0;
            if (ob.pos > 0) return ob.pos;
        }
        return 0;
    }

    void restart() override {
        ZSTD_DCtx_reset(ds_, ZSTD_reset_session_only);
        reset_input();
        eof_ = false;
        frame_done_ = true;
    }

private:
    ZSTD_DStream* ds_;
    bool eof_ = false;
    bool frame_done_ = true;
};

}  // namespace

// xz_input matters for xz alone; the other formats ignore it.
Decompressor::Decompressor(Compression format, ByteSource source, XzInput xz_input) {
    switch (format) {
        case Compression::gzip: impl_ = std::make_unique<Gzip>(std::move(source)); break;
        case Compression::bzip2: impl_ = std::make_unique<Bzip2>(std::move(source)); break;
        case Compression::xz: impl_ = std::make_unique<Xz>(std::move(source), xz_input); break;
        case Compression::zstd: impl_ = std::make_unique<Zstd>(std::move(source)); break;
        case Compression::zlib: impl_ = std::make_unique<Zlib>(std::move(source)); break;
    }
}

Decompressor::Decompressor(ByteSource source, const XzThreads& threads)
    : impl_(std::make_unique<Xz>(std::move(source), threads)) {}

// Defined here, where Impl is a complete type, as the owning pointer needs that to delete it.
Decompressor::~Decompressor() = default;

// Checks the frame of the stream without decoding its blocks, so true says nothing about whether
// their content is intact. The header and the footer must both decode and agree on their flags; a
// range shorter than the two together is refused at once.
bool whole_xz_stream(int fd, std::int64_t start, std::int64_t end) {
    constexpr std::int64_t kEdge = LZMA_STREAM_HEADER_SIZE;
    if (end - start < 2 * kEdge) return false;
    uint8_t head[LZMA_STREAM_HEADER_SIZE], foot[LZMA_STREAM_HEADER_SIZE];
    lzma_stream_flags head_flags, foot_flags;
    if (!pread_all(fd, head, sizeof head, start) || !pread_all(fd, foot, sizeof foot, end - kEdge) ||
        lzma_stream_header_decode(&head_flags, head) != LZMA_OK ||
        lzma_stream_footer_decode(&foot_flags, foot) != LZMA_OK ||
        lzma_stream_flags_compare(&head_flags, &foot_flags) != LZMA_OK)
        return false;
    const uint64_t index_size = foot_flags.backward_size;
    // The size comes from the data itself, so it is bounded before memory is reserved for it: by
    // 64 MiB and by the room between header and footer. With 12 bytes for each of them, a range of
    // 1000 bytes allows an index of at most 976.
    if (index_size > (64u << 20) || static_cast<std::int64_t>(index_size) > end - start - 2 * kEdge) return false;
    std::vector<uint8_t> index_bytes(index_size);
    if (!pread_all(fd, index_bytes.data(), index_size, end - kEdge - static_cast<std::int64_t>(index_size)))
        return false;
    lzma_index* index = nullptr;
    uint64_t memlimit = 256u << 20;
    size_t pos = 0;
    // The index tells how long its own stream is, and that must equal the range. Two streams of
    // 500 bytes each in a range of 1000 fail: the last index accounts for 500 only. A failed
    // decode leaves no index to free.
    if (lzma_index_buffer_decode(&index, &memlimit, nullptr, index_bytes.data(), &pos, index_size) != LZMA_OK)
        return false;
    // One stream that ends the range, without padding or a second stream.
    const bool whole = lzma_index_stream_size(index) == static_cast<uint64_t>(end - start);
    lzma_index_end(index, nullptr);
    return whole;
}

// `cap` must be above zero, as the codecs loop until they have written something.
size_t Decompressor::read(char* out, size_t cap) { return impl_->decode(out, cap); }

void Decompressor::reset() { impl_->restart(); }

std::string decompress_bytes(Compression format, std::string_view data, std::size_t max_size, XzInput xz_input,
                             const OutputWatch& watch) {
    size_t at = 0;
    Decompressor d(
        format,
        [&](char* buf, size_t n) {
            // Once the data is used up this gives 0, which the codec takes as the end of the
            // source.
            n = std::min(n, data.size() - at);
            std::memcpy(buf, data.data() + at, n);
            at += n;
            return n;
        },
        xz_input);
    std::string out;
    std::vector<char> buf(1 << 16);
    while (size_t got = d.read(buf.data(), buf.size())) {
        const std::string_view block(buf.data(), got);
        // out.size() never exceeds max_size, so the subtraction cannot wrap, whereas adding the
        // two sizes could. With a maximum of 100000 and 65536 bytes held, the next block may have
        // up to 34464. The test comes before the watch and the append, so an oversized block
        // reaches neither.
        if (got > max_size - out.size())
            throw DecompressFailure(format, DecompressFailure::Reason::too_large, 0,
                                    "decompressed data exceeds " + std::to_string(max_size) + " bytes");
        if (watch) watch(block);
        out.append(block);
    }
    return out;
}

// Sets no limit on the output and does not commit the target; that is left to the caller. The
// watch sees a block before it is written, so a watch that throws keeps that block out of the
// target.
void decompress_into(Compression format, ByteSource source, fs::FileBeside& target, XzInput xz_input,
                     const OutputWatch& watch) {
    Decompressor d(format, std::move(source), xz_input);
    std::vector<char> buf(1 << 20);
    for (;;) {
        size_t n = d.read(buf.data(), buf.size());
        if (n == 0) break;
        if (watch) watch(std::string_view(buf.data(), n));
        target.write(std::string_view(buf.data(), n));
    }
}

namespace {

fs::Fd open_source(const std::string& source) { return fs::must_open_regular(source); }

}  // namespace

// Reads from the descriptor's current offset and does not own it: the descriptor must stay open as
// long as the returned source is used. A read interrupted by a signal is tried again, since a 0 in
// its place would pass for the end of the data.
ByteSource fd_source(int fd, std::string shown) {
    return [fd, shown = std::move(shown)](char* buf, size_t n) -> size_t {
        for (;;) {
            ssize_t got = ::read(fd, buf, n);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) throw_errno(shown);
        }
    };
}

void decompress_file(Compression format, const std::string& source, fs::FileBeside& target, XzInput xz_input,
                     const OutputWatch& watch) {
    // Holds the descriptor open until decompress_into() is done with the source made from it.
    const fs::Fd in = open_source(source);
    decompress_into(format, fd_source(in.get(), source), target, xz_input, watch);
}

void decompress_file(Compression format, const std::string& source, const std::string& target, XzInput xz_input,
                     const OutputWatch& watch) {
    // The source first: a missing one leaves nothing made beside the target.
    const fs::Fd in = open_source(source);
    fs::FileBeside out(target, 0666);
    decompress_into(format, fd_source(in.get(), source), out, xz_input, watch);
    // Reached only when the whole source was decoded; any exception before it leaves `out`
    // uncommitted.
    out.commit();
}

// The extension includes its dot and is matched exactly, so ".GZ" gives nothing. Extensions for
// zstd and zlib are not recognised here although the decoder handles both formats.
std::optional<Compression> metadata_compression(const std::string& ext) {
    if (ext == ".bz2") return Compression::bzip2;
    if (ext == ".gz") return Compression::gzip;
    if (ext == ".xz") return Compression::xz;
    return std::nullopt;
}

}  // namespace tool
