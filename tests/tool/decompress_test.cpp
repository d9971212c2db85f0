/*
 * Packs known text in memory, feeds it to the decoders through a pull source and compares the
 * decoded bytes, or the DecompressFailure, with what is expected. A Decompressor asks its
 * ByteSource for packed bytes, and read hands out decoded ones until it returns 0. To decode
 * again, a test first rewinds the source and then calls reset. Around this pattern stand tests for
 * decoding in memory and from file to file, for the xz memory limit, for the threaded xz decoder,
 * and for the check whether a file range is one whole xz stream.
 */
#include "tool/archive/decompress.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/compress.hpp"
#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"

using tool::Compression;
using tool::DecompressFailure;
using tool::Decompressor;
using Reason = DecompressFailure::Reason;
using testsupport::bzip2;
using testsupport::gzip;
using testsupport::xz;
using testsupport::zlib_stream;
using testsupport::zstd;

namespace {

std::string compress(Compression f, const std::string& data) {
    switch (f) {
        case Compression::zlib: return zlib_stream(data);
        case Compression::gzip: return gzip(data);
        case Compression::bzip2: return bzip2(data);
        case Compression::xz: return xz(data);
        case Compression::zstd: return zstd(data);
    }
    // Reached only with a value outside the enumeration, since the switch covers the formats by
    // name without a default.
    return {};
}

/// A source over bytes, handing them out in pieces of at most `piece`.
struct Source {
    std::string data;
    size_t pos = 0;
    size_t piece = 1 << 20;
    // The returned function points back to this object, so the Source must outlive the
    // Decompressor and stay where it is. In exchange, a test can set pos or piece afterwards and
    // the next call sees it.
    tool::ByteSource fn() {
        return [this](char* buf, size_t n) {
            // pos never passes the end, so the subtraction cannot wrap, and at the end the count
            // is 0, which signals end of input. With 2000 bytes, a piece of 777 and a large buffer
            // the calls give 777, 777, 446 and then 0.
            size_t c = std::min({n, piece, data.size() - pos});
            std::memcpy(buf, data.data() + pos, c);
            pos += c;
            return c;
        };
    }
};

// The chunk size decides how the output is cut up but must not change it, so callers pass
// different sizes for the same data. A failure leaves as an exception and the text gathered so far
// is lost.
std::string read_all(Decompressor& d, size_t chunk = 4096) {
    std::string out;
    std::vector<char> buf(chunk);
    while (size_t n = d.read(buf.data(), buf.size())) out.append(buf.data(), n);
    return out;
}

const char* name_of(Compression f) {
    switch (f) {
        case Compression::gzip: return "gzip";
        case Compression::bzip2: return "bzip2";
        case Compression::xz: return "xz";
        case Compression::zstd: return "zstd";
        case Compression::zlib: return "zlib";
    }
    return "?";
}

// The numbers look random but are the same in each run. They keep the packed forms large enough
// for the tests that cut them at 500 bytes or damage a byte inside. The largest product, about 317
// million, fits an int.
std::string big_text() {
    std::string s;
    for (int i = 0; i < 40000; ++i) s += std::to_string(i * 7919 % 100003) + (i % 13 ? " " : "\n");
    return s;
}

}  // namespace

TEST(Decompress, EveryFormatRoundTripsInPiecesAndAfterAReset) {
    const std::string text = big_text();
    for (Compression f : {Compression::gzip, Compression::bzip2, Compression::xz, Compression::zstd}) {
        SCOPED_TRACE(name_of(f));
        // Two members, streams or frames one after the other read as one.
        Source src{compress(f, text.substr(0, 1000)) + compress(f, text.substr(1000))};
        // An odd piece size that fits neither the members nor the read sizes, so the decoder has
        // to carry its state across refills.
        src.piece = 777;
        Decompressor d(f, src.fn());
        EXPECT_EQ(read_all(d, 1000), text);
        EXPECT_EQ(d.read(std::vector<char>(10).data(), 10), 0u) << "stays at its end";
        // The source can only be read forward, so reset cannot rewind it; the position has to be
        // put back here before decoding starts over.
        src.pos = 0;
        d.reset();
        EXPECT_EQ(read_all(d, 65536), text);

        Source empty{""};
        Decompressor e(f, empty.fn());
        // No input at all counts as zero members for gzip, bzip2 and zstd and reads as empty, but
        // xz demands at least one stream.
        if (f == Compression::xz) {
            EXPECT_THROW(read_all(e), DecompressFailure);
        } else {
            EXPECT_EQ(read_all(e), "");
        }
    }
}

// One zlib stream: read in pieces and again after a reset; what follows its end is not read.
TEST(Decompress, ZlibIsOneStream) {
    const std::string text = big_text();
    // Unlike gzip, where stray bytes after a member are refused, bytes after a zlib stream do not
    // disturb the result.
    Source src{zlib_stream(text) + "trailing bytes"};
    src.piece = 777;
    Decompressor d(Compression::zlib, src.fn());
    EXPECT_EQ(read_all(d, 1000), text);
    EXPECT_EQ(d.read(std::vector<char>(10).data(), 10), 0u) << "stays at its end";
    src.pos = 0;
    d.reset();
    EXPECT_EQ(read_all(d, 65536), text);
}

// A body held in memory: its bound is exact (one byte more is refused, the failure naming the
// bound), the watch sees every decoded byte before it is kept and may end the decoding, and a
// refused input is the decompressor's own failure.
TEST(Decompress, BytesInMemory) {
    const std::string text = big_text();
    for (Compression f :
         {Compression::gzip, Compression::bzip2, Compression::xz, Compression::zstd, Compression::zlib}) {
        SCOPED_TRACE(static_cast<int>(f));
        const std::string packed = compress(f, text);
        std::string seen;
        // The bound equals the decoded size, the smallest value that still lets the text through.
        EXPECT_EQ(tool::decompress_bytes(f, packed, text.size(), tool::XzInput::xz_only,
                                         [&](std::string_view block) { seen.append(block); }),
                  text);
        EXPECT_EQ(seen, text);
        try {
            tool::decompress_bytes(f, packed, text.size() - 1);
            ADD_FAILURE() << "no bound";
        } catch (const DecompressFailure& e) {
            EXPECT_EQ(e.reason, Reason::too_large);
            EXPECT_EQ(e.detail, "decompressed data exceeds " + std::to_string(text.size() - 1) + " bytes");
        }
        // What the watch throws reaches the caller unchanged and is not turned into a
        // DecompressFailure.
        EXPECT_THROW(tool::decompress_bytes(f, packed, text.size(), tool::XzInput::xz_only,
                                            [](std::string_view) { throw std::length_error("watch"); }),
                     std::length_error);
        try {
            // Half of the packed data ends in mid-stream, which counts as truncated in all five
            // formats, not as corrupt.
            tool::decompress_bytes(f, packed.substr(0, packed.size() / 2), text.size());
            ADD_FAILURE() << "no failure";
        } catch (const DecompressFailure& e) {
            EXPECT_EQ(e.reason, Reason::truncated);
        }
    }
}

TEST(Decompress, Failures) {
    const std::string text = big_text();
    struct Case {
        const char* what;
        Compression format;
        std::string data;
        Reason reason;
        std::string detail;  // its start
    };
    std::string corrupt_gz = gzip(text);
    // Byte 10 is the first after the fixed ten-byte gzip header. The value 0xff sets both bits of
    // the deflate block type, a reserved combination, which leads to the "invalid block type"
    // expected below.
    corrupt_gz[10] = '\xff';
    std::string corrupt_bz = bzip2(text);
    // XOR with a nonzero value is certain to change the byte, whatever it was.
    corrupt_bz[40] ^= 0x55;
    std::string corrupt_xz = xz(text);
    corrupt_xz[corrupt_xz.size() / 2] ^= 0x55;
    // The length is given because the literal holds zero bytes; without it the string would end
    // after the first character.
    std::string lzma_alone = std::string("\x5d\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff\0\0\0", 16);
    // A wrong beginning is reported in two ways. For gzip, bzip2 and xz it is not_format, where
    // gzip and bzip2 give the offending bytes as the detail; for zstd and zlib it is corrupt, with
    // the library's message. Empty input, which gzip reads as empty, is truncated for zlib.
    const std::vector<Case> cases = {
        {"gzip cut short", Compression::gzip, gzip(text).substr(0, 500), Reason::truncated, "truncated"},
        {"not gzip", Compression::gzip, "BZh91AY", Reason::not_format, "BZ"},
        {"garbage after a gzip member", Compression::gzip, gzip("a") + "xy", Reason::not_format, "xy"},
        {"corrupt gzip", Compression::gzip, corrupt_gz, Reason::corrupt, "invalid block type"},
        {"bzip2 cut short", Compression::bzip2, bzip2(text).substr(0, 500), Reason::truncated, "truncated"},
        {"not bzip2", Compression::bzip2, gzip("a"), Reason::not_format, "\x1f\x8b"},
        {"corrupt bzip2", Compression::bzip2, corrupt_bz, Reason::corrupt, "Invalid data stream"},
        {"xz cut short", Compression::xz, xz(text).substr(0, 500), Reason::truncated, "truncated"},
        {"legacy .lzma", Compression::xz, lzma_alone, Reason::not_format, "Input format not supported"},
        {"corrupt xz", Compression::xz, corrupt_xz, Reason::corrupt, "Corrupt input data"},
        {"zstd cut short", Compression::zstd, zstd(text).substr(0, 500), Reason::truncated, "truncated"},
        {"not zstd", Compression::zstd, gzip("a"), Reason::corrupt, "Unknown frame descriptor"},
        {"zlib cut short", Compression::zlib, zlib_stream(text).substr(0, 500), Reason::truncated, "truncated"},
        {"no zlib stream at all", Compression::zlib, "", Reason::truncated, "truncated"},
        {"not zlib", Compression::zlib, gzip("a"), Reason::corrupt, "incorrect header check"},
    };
    for (const auto& c : cases) {
        Source src{c.data};
        Decompressor d(c.format, src.fn());
        testsupport::expect_error<DecompressFailure>(
            [&] { read_all(d); },
            [&](const DecompressFailure& e) {
                EXPECT_EQ(e.format, c.format) << c.what;
                EXPECT_EQ(static_cast<int>(e.reason), static_cast<int>(c.reason)) << c.what << ": " << e.detail;
                // Compares just as many characters as the case gives, so a detail may go on after
                // the expected beginning.
                EXPECT_EQ(e.detail.substr(0, c.detail.size()), c.detail) << c.what;
            },
            c.what);
    }
}

TEST(Decompress, XzMemoryLimit) {
    // A dictionary of 64 MiB needs more than a limit of 8 MiB.
    lzma_options_lzma opt;
    // Preset 9 selects the 64 MiB dictionary. Its size is recorded in the stream, so the decoder
    // must reckon with it although the payload has seven bytes.
    lzma_lzma_preset(&opt, 9);
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string data = "payload";
    // The bound covers the worst case for a single-call encode, so the buffer cannot run out; pos
    // then receives the real length and the string is cut to it.
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t pos = 0;
    ASSERT_EQ(lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC64, nullptr,
                                        reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                        reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    ::setenv("TARNIXER_XZ_MEMLIMIT_MIB", "8", 1);
    EXPECT_EQ(tool::xz_memory_limit(), 8u << 20);
    Source src{out};
    Decompressor d(Compression::xz, src.fn());
    testsupport::expect_error<DecompressFailure>(
        [&] { read_all(d); },
        [&](const DecompressFailure& e) {
            EXPECT_EQ(e.reason, Reason::memory_limit);
            // 65 and not 64, because the decoder needs working memory on top of the dictionary.
            EXPECT_EQ(e.detail, "the payload needs 65 MiB to decode, the limit is 8 MiB (TARNIXER_XZ_MEMLIMIT_MIB)");
        });
    // Empty, zero, negative, trailing letters and a number too large to hold: each falls back to
    // 256 MiB, the same value as with the variable unset.
    for (const char* bad : {"", "0", "-5", "12x", "99999999999999999999"}) {
        ::setenv("TARNIXER_XZ_MEMLIMIT_MIB", bad, 1);
        EXPECT_EQ(tool::xz_memory_limit(), 256u << 20) << bad;
    }
    ::unsetenv("TARNIXER_XZ_MEMLIMIT_MIB");
    EXPECT_EQ(tool::xz_memory_limit(), 256u << 20);
    // The same bytes decode once the small limit is gone, so the limit alone was what stopped
    // them.
    src.pos = 0;
    Decompressor ok(Compression::xz, src.fn());
    EXPECT_EQ(read_all(ok), "payload");
}

TEST(Decompress, XzOrLzmaReadsBothFormats) {
    const std::string text = big_text();
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"legacy .lzma", testsupport::lzma_alone(text)},
        {"xz, two streams", xz(text.substr(0, 5000)) + xz(text.substr(5000))},
    };
    for (const auto& [what, data] : inputs) {
        Source src{data};
        src.piece = 1000;
        // The third argument widens what is accepted to .lzma input; xz streams that follow one
        // another must still read as one.
        Decompressor d(Compression::xz, src.fn(), tool::XzInput::xz_or_lzma);
        EXPECT_EQ(read_all(d, 4096), text) << what;
        src.pos = 0;
        d.reset();
        EXPECT_EQ(read_all(d), text) << what << " after a reset";
    }
    // Still refused by the plain xz reader, and garbage is refused by both.
    Source legacy{testsupport::lzma_alone("x")};
    Decompressor plain(Compression::xz, legacy.fn());
    EXPECT_THROW(read_all(plain), DecompressFailure);
    Source junk{"not compressed at all"};
    Decompressor either(Compression::xz, junk.fn(), tool::XzInput::xz_or_lzma);
    EXPECT_THROW(read_all(either), DecompressFailure);
}

TEST(Decompress, FileToFile) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/decompress-file-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string text = big_text();
    auto put = [&](const std::string& name, const std::string& data) {
        FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    };
    put("a.bz2", bzip2(text.substr(0, 7)) + bzip2(text.substr(7)));
    // The output file exists beforehand, so the comparison below fails if the new data were
    // appended to it.
    put("out", "old content that must go");
    tool::decompress_file(Compression::bzip2, dir + "/a.bz2", dir + "/out");
    FILE* f = std::fopen((dir + "/out").c_str(), "rb");
    std::string got;
    char buf[65536];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) got.append(buf, n);
    std::fclose(f);
    EXPECT_EQ(got, text);
    // The missing input is a system error that names the file, not a DecompressFailure.
    testsupport::expect_error<tool::OSError>(
        [&] { tool::decompress_file(Compression::gzip, dir + "/missing.gz", dir + "/out2"); },
        "[Errno 2] No such file or directory: '" + dir + "/missing.gz'");
    std::filesystem::remove_all(dir);
}

namespace {

// About 1.2 MB that xz packs into a few hundred kB: several blocks of 64 kB input each.
std::string block_text() {
    std::string s;
    // The largest product is about 1.58 billion, still within a 32-bit int; many more rounds would
    // overflow it.
    for (int i = 0; i < 200000; ++i) s += std::to_string(i * 7919 % 1000003) + (i % 11 ? "," : "\n");
    return s;
}

constexpr uint64_t kBlock = 64 * 1024;
// The cases below show how the last two bounds differ. With the second at 1 byte the data still
// decodes, so it merely restricts threading; with the third at 1 KiB decoding fails with
// memory_limit.
const tool::XzThreads kFourThreads{4, 64u << 20, 1u << 30};

}  // namespace

// The threaded decoder gives what the single one gives, for streams of several blocks (decoded
// side by side), of one block and one after another; in pieces and again after a reset.
TEST(Decompress, XzOnSeveralThreads) {
    const std::string text = block_text();
    const std::string blocks = testsupport::xz_bytes(text, kBlock);
    const struct {
        const char* what;
        std::string data;
        tool::XzThreads threads;
    } cases[] = {
        {"several blocks", blocks, kFourThreads},
        {"several blocks, one thread", blocks, {1, 64u << 20, 1u << 30}},
        {"several blocks, no room for threads", blocks, {4, 1, 1u << 30}},
        {"one block", testsupport::xz_bytes(text, 0), kFourThreads},
        {"two streams", testsupport::xz_bytes(text.substr(0, 300000), kBlock) + xz(text.substr(300000)), kFourThreads},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Source src{c.data};
        // Larger than a block's 65536 decoded bytes, so one refill can bring in packed data of
        // more than one block.
        src.piece = 100000;
        Decompressor d(src.fn(), c.threads);
        // 50000 is less than a block, so blocks are handed out in parts and reads cross their
        // borders. The second pass asks for 1 MiB, more than a block at once.
        EXPECT_EQ(read_all(d, 50000), text);
        EXPECT_EQ(d.read(std::vector<char>(10).data(), 10), 0u) << "stays at its end";
        src.pos = 0;
        d.reset();
        EXPECT_EQ(read_all(d, 1 << 20), text);
    }
}

// A failure in a later block comes after the blocks before it were handed out whole; the
// failures are those of the single decoder.
TEST(Decompress, XzOnSeveralThreadsFailures) {
    const std::string text = block_text();
    const std::string blocks = testsupport::xz_bytes(text, kBlock);
    std::string corrupt = blocks;
    // Three quarters into the packed data, many blocks lie before the damage. The expected minimum
    // of two blocks, 131072 bytes, is therefore a cautious one that does not depend on how well
    // the text packs.
    corrupt[corrupt.size() * 3 / 4] ^= 0x55;
    // A cut stream carries code 0 because the input simply ended; the other cases carry the code
    // of the xz decoder. The last two fail before any block is decoded, so nothing is demanded of
    // their output.
    const struct {
        const char* what;
        std::string data;
        tool::XzThreads threads;
        Reason reason;
        int code;
        size_t good;  // decoded bytes handed out first, at least
    } cases[] = {
        {"damaged block", corrupt, kFourThreads, Reason::corrupt, tool::xz_code::data, 2 * kBlock},
        {"cut short", blocks.substr(0, blocks.size() / 2), kFourThreads, Reason::truncated, 0, 2 * kBlock},
        {"not xz", gzip(text), kFourThreads, Reason::not_format, LZMA_FORMAT_ERROR, 0},
        {"past the memory bound", blocks, {4, 64u << 20, 1 << 10}, Reason::memory_limit, LZMA_MEMLIMIT_ERROR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Source src{c.data};
        Decompressor d(src.fn(), c.threads);
        // Declared outside the lambda so that the bytes decoded before the exception survive it;
        // read_all would lose them.
        std::string out;
        std::vector<char> buf(16384);
        testsupport::expect_error<DecompressFailure>(
            [&] {
                while (size_t n = d.read(buf.data(), buf.size())) out.append(buf.data(), n);
            },
            [&](const DecompressFailure& e) {
                EXPECT_EQ(e.format, Compression::xz);
                EXPECT_EQ(static_cast<int>(e.reason), static_cast<int>(c.reason)) << e.detail;
                EXPECT_EQ(e.code, c.code) << e.detail;
            },
            "no failure");
        EXPECT_GE(out.size(), c.good);
        // Whatever was handed out must be an exact beginning of the text: no damaged bytes, no
        // gap, and no block ahead of its turn.
        EXPECT_EQ(out, text.substr(0, out.size()));
    }
}

// Whether a range of a file is one whole xz stream: what decides that a package's payload goes
// to the threaded decoder.
TEST(Decompress, WholeXzStream) {
    testsupport::TempDir dir;
    const std::string text = block_text(), stream = testsupport::xz_bytes(text, kBlock), lead = "lead bytes";
    // False does not mean broken: padding and a second stream are valid xz, just not one stream
    // that fills the range. The 20-byte case is too short because header and footer take 12 bytes
    // each. The damaged footer keeps its closing "YZ" and differs in the byte before, so a look at
    // the closing letters alone would miss it.
    const struct {
        const char* what;
        std::string file;
        std::int64_t start;
        bool whole;
    } cases[] = {
        {"after a lead", lead + stream, static_cast<std::int64_t>(lead.size()), true},
        {"one block", testsupport::xz_bytes(text, 0), 0, true},
        {"zero padding after it", stream + std::string(8, '\0'), 0, false},
        {"a second stream", stream + xz("more"), 0, false},
        {"cut short", stream.substr(0, stream.size() - 1), 0, false},
        {"range starting off the stream", lead + stream, static_cast<std::int64_t>(lead.size()) - 1, false},
        {"damaged footer", stream.substr(0, stream.size() - 3) + "xYZ", 0, false},
        {"too short for a header and a footer", stream.substr(0, 20), 0, false},
        {"no xz at all", gzip(text), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same file, and the descriptor is opened after that, so its
        // offset starts at 0.
        testsupport::write_file(dir / "f", c.file);
        const tool::fs::Fd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_EQ(tool::whole_xz_stream(fd.get(), c.start, static_cast<std::int64_t>(c.file.size())), c.whole);
        // Moving by 0 from the current position just reports the offset. It must be unchanged so
        // that a caller can go on reading from the same descriptor.
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "the file offset stays";
    }
}
