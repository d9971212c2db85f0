#pragma once
// Small compressed inputs that claim a great deal: decompression bombs for the readers' bounds.
// Header-only; a test that uses it links zlib.
#include <zlib.h>

#include <cstdint>
#include <string>

namespace testsupport {

/// `n` bytes of `fill` deflated as one stream: gzip with window_bits 31, zlib with 15.
inline std::string deflated_fill(std::size_t n, int window_bits, char fill = ' ') {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
    std::string chunk(1 << 20, fill), out;
    char buf[1 << 16];
    for (std::size_t left = n;;) {
        std::size_t take = left < chunk.size() ? left : chunk.size();
        left -= take;
        zs.next_in = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_in = static_cast<uInt>(take);
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            rc = deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
        if (left == 0 && rc == Z_STREAM_END) break;
    }
    deflateEnd(&zs);
    return out;
}

/// A Zstandard frame of `n` (a multiple of 128 KiB) bytes of `fill`, as run-length blocks of
/// four bytes each, without a content size.
inline std::string zstd_fill_frame(std::size_t n, char fill = ' ') {
    constexpr std::uint32_t kBlock = 128 * 1024;
    std::string out("\x28\xb5\x2f\xfd", 4);
    out += '\0';                               // no content size, no checksum, not single-segment
    out += static_cast<char>((17 - 10) << 3);  // a 128 KiB window
    for (std::size_t done = 0; done < n; done += kBlock) {
        std::uint32_t header = (kBlock << 3) | (1u << 1) | (done + kBlock >= n ? 1u : 0u);
        out += static_cast<char>(header & 0xff);
        out += static_cast<char>((header >> 8) & 0xff);
        out += static_cast<char>((header >> 16) & 0xff);
        out += fill;
    }
    return out;
}

}  // namespace testsupport
