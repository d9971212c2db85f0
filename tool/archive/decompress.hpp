#pragma once
// The one stream decompressor: gzip (one or more members), bzip2, xz and zstd, decoded while the
// caller reads, from a source the caller feeds. Memory stays bounded whatever the data claims.
// Readers keep their own error texts: a failure is a DecompressFailure that says what went wrong
// and carries the library's own words, and each reader words it as its format requires.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tool {

namespace fs {
class FileBeside;
}

/// zlib: one RFC 1950 stream (what Python's zlib.compress writes); bytes after its end are not read.
enum class Compression { gzip, bzip2, xz, zstd, zlib };

/// Compressed bytes: fills up to `n` bytes of `buf` and returns how many; 0 at the end.
using ByteSource = std::function<size_t(char* buf, size_t n)>;

class DecompressFailure : public std::runtime_error {
public:
    enum class Reason {
        truncated,     ///< the data ends before the end-of-stream marker
        not_format,    ///< the data does not start as the format does (`detail`: its first bytes)
        corrupt,       ///< the library refuses the data (`detail`: its message)
        memory_limit,  ///< an xz stream needs more memory than the limit allows
        too_large,     ///< the output passes the bound of a reader that holds it whole
    };
    DecompressFailure(Compression format, Reason reason, int code, std::string detail);
    Compression format;
    Reason reason;
    int code;            ///< the library's return code (0 where there is none)
    std::string detail;  ///< see Reason
};

/// The most memory the xz decoder may take: the setting XZ_MEMLIMIT_MIB (a whole number of MiB;
/// anything else means the default of 256 MiB, far above the 65 MiB of xz -9).
uint64_t xz_memory_limit();

/// What the xz decoder accepts: the .xz format only (package payloads), or also the legacy .lzma
/// format, recognised by its first bytes as xz and Python's lzma module do (repository metadata).
enum class XzInput { xz_only, xz_or_lzma };

/// The xz failures' codes (DecompressFailure::code) that readers tell apart: liblzma's own.
namespace xz_code {
inline constexpr int options = 8;  ///< unsupported or damaged block options
inline constexpr int data = 9;     ///< damaged data
}  // namespace xz_code

/// How xz decodes on several threads (.xz only, streams may follow one another): the blocks of
/// a stream whose block headers give their sizes (as multi-threaded encoders write them) are
/// decoded by up to `threads` threads at once while their buffers stay within
/// `memlimit_threading`, and one after another past that; a stream that needs more than
/// `memlimit_stop` fails with Reason::memory_limit.
struct XzThreads {
    std::uint32_t threads = 1;
    std::uint64_t memlimit_threading = 0;
    std::uint64_t memlimit_stop = 0;
};

/// Whether bytes [start, end) of the file `fd` are exactly one whole xz stream: its header and
/// footer agree and its index (64 MiB at most) accounts for every byte. Reads with pread (the
/// file offset stays); false for anything else, a failed read included.
bool whole_xz_stream(int fd, std::int64_t start, std::int64_t end);

/// One compressed source, decoded from its start. The xz decoder reads the .xz format (and the
/// legacy .lzma one when asked) under xz_memory_limit(); zstd frames are bounded by the
/// library's default window limit. Out of memory is std::bad_alloc.
class Decompressor {
public:
    Decompressor(Compression format, ByteSource source, XzInput xz_input = XzInput::xz_only);
    /// xz on several threads, as `threads` says, reading the source in pieces of 1 MiB.
    Decompressor(ByteSource source, const XzThreads& threads);
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    /// Up to `cap` (> 0) decoded bytes; 0 only at the end of the data.
    size_t read(char* out, size_t cap);
    /// Starts again from the data's start; the caller has rewound its source first.
    void reset();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

/// The most that a whole buffer of `compressed` bytes may inflate to where a reader holds the
/// result in memory: real metadata and scripts inflate under twenty times, so a hundred times the
/// input, and at least 64 MiB for small inputs, refuses a bomb long before it takes the memory.
inline constexpr std::size_t kInflateRatio = 100;
inline constexpr std::size_t kInflateFloor = std::size_t{64} << 20;
constexpr std::size_t inflate_limit(std::size_t compressed) {
    return compressed > kInflateFloor / kInflateRatio ? compressed * kInflateRatio : kInflateFloor;
}

/// Decodes the file `source` into `target`, streamed in blocks: written beside it and renamed
/// over it once whole (fs::FileBeside, 0666 less the umask), so a failure leaves an earlier
/// file whole. File errors are OSError naming the file; a refused input is the
/// DecompressFailure. `watch`, when given, sees every decoded block before it is written and
/// may end the decoding by throwing (a bound, a digest).
using OutputWatch = std::function<void(std::string_view block)>;
void decompress_file(Compression format, const std::string& source, const std::string& target,
                     XzInput xz_input = XzInput::xz_only, const OutputWatch& watch = {});
/// The same into a file being made whole that the caller commits (a cache fill's temporary).
void decompress_file(Compression format, const std::string& source, fs::FileBeside& target,
                     XzInput xz_input = XzInput::xz_only, const OutputWatch& watch = {});
/// The bytes of the open file `fd` from where it stands, a read error OSError naming `shown`.
ByteSource fd_source(int fd, std::string shown);
/// The same from a source the caller feeds.
void decompress_into(Compression format, ByteSource source, fs::FileBeside& target, XzInput xz_input = XzInput::xz_only,
                     const OutputWatch& watch = {});

/// Decodes `data`, held whole in memory, and returns what it holds. Past `max_size` decoded
/// bytes, the DecompressFailure too_large ("decompressed data exceeds N bytes"). `watch`, when
/// given, sees every decoded block before it is kept and may end the decoding by throwing.
std::string decompress_bytes(Compression format, std::string_view data, std::size_t max_size,
                             XzInput xz_input = XzInput::xz_only, const OutputWatch& watch = {});

/// The format of a repository metadata file by its extension (".bz2", ".gz" or ".xz", the dot
/// included); nothing for any other.
std::optional<Compression> metadata_compression(const std::string& ext);

}  // namespace tool
