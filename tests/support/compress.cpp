/*
 * Turns a string into one complete compressed stream per call, using zlib, bzip2, liblzma and
 * zstd. The functions share no state: each allocates an output string, lets the library write
 * straight into it and cuts it to the length produced. xz_bytes and lzma_alone throw
 * std::runtime_error when the encoder does not finish.
 */
#include "support/compress.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace testsupport {

std::string gzip(const std::string& data, int level) {
    z_stream zs{};
    // Adding 16 to the window bits asks zlib for a gzip header and trailer: 16 + 15 = 31.
    deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the settings given to deflateInit2, so it is taken after that call; the
    // room lets a single Z_FINISH call complete the stream.
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string bzip2(const std::string& data) {
    // Leaves room for input that does not shrink: 1000 bytes get 1000 + 10 + 700 = 1710. The call
    // takes len as the capacity and leaves the compressed length in it.
    unsigned len = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
    std::string out(len, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9, 0,
                             0);
    out.resize(len);
    return out;
}

std::string xz(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t pos = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                            reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
    out.resize(pos);
    return out;
}

std::string xz_bytes(const std::string& data, uint64_t block) {
    if (block == 0) {
        std::string out(lzma_stream_buffer_bound(data.size()), '\0');
        size_t pos = 0;
        if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                    data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
            throw std::runtime_error("cannot encode an xz stream");
        out.resize(pos);
        return out;
    }
    lzma_mt mt{};
    mt.threads = 2;
    // The encoder starts a new block at this many input bytes: 250 bytes with a block of 100
    // become blocks of 100, 100 and 50.
    mt.block_size = block;
    mt.preset = 1;
    mt.check = LZMA_CHECK_CRC64;
    lzma_stream ls = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&ls, &mt) != LZMA_OK) throw std::runtime_error("cannot start an xz encoder");
    std::string out(data.size() + (1 << 16), '\0');
    ls.next_in = reinterpret_cast<const uint8_t*>(data.data());
    ls.avail_in = data.size();
    ls.next_out = reinterpret_cast<uint8_t*>(out.data());
    ls.avail_out = out.size();
    lzma_ret rc;
    while ((rc = lzma_code(&ls, LZMA_FINISH)) == LZMA_OK) {
    }
    out.resize(ls.total_out);
    // Freed before the result is checked, so the throwing path releases the encoder too.
    lzma_end(&ls);
    if (rc != LZMA_STREAM_END) throw std::runtime_error("cannot encode an xz stream of blocks");
    return out;
}

std::string lzma_alone(const std::string& data, uint32_t preset) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, preset);
    lzma_stream ls = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&ls, &opt) != LZMA_OK) throw std::runtime_error("cannot start an .lzma encoder");
    std::string out(data.size() + 4096, '\0');
    ls.next_in = reinterpret_cast<const uint8_t*>(data.data());
    ls.avail_in = data.size();
    ls.next_out = reinterpret_cast<uint8_t*>(out.data());
    ls.avail_out = out.size();
    // All input and output space is given at once, so anything but LZMA_STREAM_END, even LZMA_OK,
    // means an unfinished stream.
    const lzma_ret done = lzma_code(&ls, LZMA_FINISH);
    out.resize(ls.total_out);
    lzma_end(&ls);
    if (done != LZMA_STREAM_END) throw std::runtime_error("cannot encode an .lzma stream");
    return out;
}

std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

std::string zlib_stream(const std::string& data) {
    uLongf n = compressBound(data.size());
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
    out.resize(n);
    return out;
}

}  // namespace testsupport
