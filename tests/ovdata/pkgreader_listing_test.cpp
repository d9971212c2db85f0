// Payload listing: hand-made archives of every kind, damaged ones and hostile claims.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <filesystem>

#include "ovdata/pkgreader.hpp"
#include "pkgreader_support.hpp"
#include "support/expect_error.hpp"
#include "tool/fs/fd.hpp"

using namespace ovdata;
using namespace pkgreadertest;

// =============================================================================================
// Payload listing on hand-made packages

TEST(Listing, PlacementModesAndNames) {
    // The names come out of the archive with their first character dropped, whatever it is: "./a"
    // becomes "/a", while "usr/bin/ls", which has no leading dot, becomes "sr/bin/ls".
    TempDir t;
    Cpio c;
    c.add("./a", 0100644, "12345")
        .add("./b", 0100644, "")
        .add("./usr/lib", 040755, "")
        .add("./dev/blk", 060660, "")
        .add("./run/sock", 0140755, "")
        .add("./usr/lib/libz.so", 0120777, "libz.so.1.2.11")
        .add("./dev/chr", 020620, "")
        .add("./run/fifo", 010644, "")
        .add("usr/bin/ls", 0100755, "ELF")
        .add("./dup", 0100644, "first")
        .raw(std::string(6, '\0'))  // an even run of zero bytes between entries is skipped
        .add("./dup", 0100644, "second")
        .add("./empty", 0100600, "");
    std::string path = write_rpm(t, "demo-1.0-1.noarch.rpm", gzip(c.done()));
    Pkgreader r(path);
    // Three entries do not appear here: the directory /usr/lib, the block device /dev/blk and the
    // socket /run/sock. Their modes share the bit 040000, which is the bit is_dir() reports. The
    // order is that of the archive, and a repeated name stays in the list twice.
    std::vector<std::string> want = {"/a",   "/b",    "/usr/lib/libz.so", "/dev/chr", "/run/fifo", "sr/bin/ls", "/dup",
                                     "/dup", "/empty"};
    EXPECT_EQ(r.file_list(), want);
    auto a = r.get_file_holder("/a");
    ASSERT_TRUE(a);
    // The offset counts from the start of the decompressed archive: a 110-byte header plus "./a"
    // with its NUL makes 114, padded to a multiple of 4 gives 116.
    EXPECT_EQ(a->start(), 116);
    EXPECT_EQ(a->size(), 5);
    EXPECT_EQ(a->package_name(), "demo-1.0-1.noarch.rpm");
    // The 5 bytes of /a end at 121 and are padded to 124. From there come a header of 110, a name
    // of 4 and 2 bytes of padding, so even an empty file has a start, here 240.
    EXPECT_EQ(r.get_file_holder("/b")->start(), 124 + 110 + 4 + 2) << "the next entry starts at 124";
    // Lookup by name gives the last of two equal names. The earlier one can only be reached
    // through file_holders(), where it sits at index 6, in step with file_list().
    EXPECT_EQ(r.get_file_holder("/dup")->file_object().read(), "second");
    EXPECT_EQ(r.file_holders()[6]->file_object().read(), "first");
    auto link = r.get_file_holder("/usr/lib/libz.so");
    EXPECT_TRUE(link->is_symbol_link());
    EXPECT_EQ(link->is_dir(), 0);
    EXPECT_EQ(link->link_to(), "libz.so.1.2.11");
    EXPECT_EQ(link->base_name(), "libz.so");
    EXPECT_EQ(link->repr(), "<FileHolder '/usr/lib/libz.so'>");
    // Only a symbolic link has a target; for a regular file the result is nullopt, not an empty
    // string.
    EXPECT_EQ(r.get_file_holder("/a")->link_to(), std::nullopt);
    EXPECT_EQ(r.get_file_holder("/empty")->size(), 0);
    EXPECT_EQ(r.get_file_holder("/empty")->file_object().read(), "");
    EXPECT_EQ(r.get_file_holder("/run/fifo")->mode(), 010644);
    // An entry left out of the listing is not found by lookup either, and a miss gives a null
    // pointer instead of an error.
    EXPECT_EQ(r.get_file_holder("/usr/lib"), nullptr);
    for (const char* miss : {"usr/bin/ls", "./a", "a", "/usr/bin/ls", "//a"})
        EXPECT_EQ(r.get_file_holder(miss), nullptr) << miss;
}

// Mode tests on holders built directly, with no archive behind them, so that the mode is the one
// value that varies.
TEST(Listing, ModeTests) {
    struct {
        int64_t mode;
        bool link;
        // The masked mode bit itself, not 0 or 1: 040755 & 040000 is 16384. The block device
        // 060660 contains the same bit, while 0120777 does not.
        int64_t dir;
    } cases[] = {{0120777, true, 0}, {0100644, false, 0}, {040755, false, 16384}, {060660, false, 16384}};
    for (auto& c : cases) {
        FileHolder h("/x", 0, 0, nullptr, c.mode, 0, 0, "p.rpm");
        EXPECT_EQ(h.is_symbol_link(), c.link) << c.mode;
        EXPECT_EQ(h.is_dir(), c.dir) << c.mode;
    }
    FileHolder h("/usr/lib64/libz.so.1", 0, 0, nullptr, 0100644, 0, 0, "p.rpm");
    EXPECT_EQ(h.base_name(), "libz.so.1");
}

TEST(Listing, EveryCompressorListsAlike) {
    TempDir t;
    std::string big;
    // The numbers 0 to 59999 with their newlines come to 348890 bytes, so reading /big crosses
    // several 64 or 128 KiB blocks, and the entries after it lie well into the stream.
    for (int i = 0; i < 60000; ++i) big += std::to_string(i) + "\n";  // larger than a decoded block
    Cpio c;
    c.add("./big", 0100644, big).add("./small", 0100644, "small").add("./l", 0120777, "big");
    const std::string archive = c.done();
    // The two split payloads are cut at 1000 and 5000, both inside the data of /big, which starts
    // at 116. A decoder that stopped at the end of the first member or frame would lose the rest
    // of the file and both entries behind it.
    struct {
        const char* what;
        std::string payload;
        // With nullopt the header gets no compressor entry, and the payload is expected to be read
        // as gzip.
        std::optional<std::string> compressor;
    } cases[] = {
        {"gzip", gzip(archive), "gzip"},
        {"no compressor entry", gzip(archive), std::nullopt},
        {"xz", xz(archive), "xz"},
        {"zstd", zstd(archive), "zstd"},
        {"gzip in two members", gzip(archive.substr(0, 1000)) + gzip(archive.substr(1000)), "gzip"},
        {"zstd in two frames", zstd(archive.substr(0, 5000)) + zstd(archive.substr(5000)), "zstd"},
    };
    for (auto& k : cases) {
        Pkgreader r(write_rpm(t, std::string(k.what) + ".rpm", k.payload, k.compressor));
        EXPECT_EQ(r.file_list(), (std::vector<std::string>{"/big", "/small", "/l"})) << k.what;
        EXPECT_EQ(r.get_file_holder("/l")->link_to(), "big") << k.what;
        // Read out of order: backwards, then forwards again.
        EXPECT_EQ(r.get_file_holder("/small")->file_object().read(), "small") << k.what;
        // /big lies before /small in the archive, so this read has to go back in a stream that
        // decompresses forwards only.
        EXPECT_EQ(r.get_file_holder("/big")->file_object().read(), big) << k.what;
        // The read position outlives the lookup: asking for the holder again does not rewind its
        // file object, so a second read finds nothing left.
        EXPECT_EQ(r.get_file_holder("/small")->file_object().read(), "") << k.what << ": read once";
    }
}

// Decodes the first gzip member of the data and ignores what follows it. Throws if the input ends
// or breaks before that member is complete.
std::string gunzip(const std::string& data) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // zlib wrapper.
    inflateInit2(&zs, 16 + MAX_WBITS);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    // Input that runs out early does not loop forever: once inflate can make no progress it
    // returns Z_BUF_ERROR, which ends the loop and is caught by the check for Z_STREAM_END.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Appended before the result is looked at, because the call that returns Z_STREAM_END
        // usually delivers the last bytes too.
        out.append(buf, sizeof buf - zs.avail_out);
    }
    // Released before the check below, so that the throw does not leak the decoder state.
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("not a whole gzip stream");
    return out;
}

TEST(Listing, AnArchiveEndsWithItsTrailer) {
    TempDir t;
    // Only the trailer: a package without files, as rpm writes one.
    EXPECT_TRUE(Pkgreader(write_rpm(t, "tr.rpm", gzip(Cpio().done()))).file_list().empty());
    EXPECT_TRUE(Pkgreader(pkg("pkgr-empty")).file_list().empty());
    // Whatever follows the trailer is not read.
    EXPECT_TRUE(Pkgreader(write_rpm(t, "pad.rpm", gzip(Cpio().done() + std::string(512, '\0')))).file_list().empty());

    // Cut from a package built here: at the end of its main header (no payload at all), or a
    // whole gzip stream whose archive stops at an entry before the trailer.
    const std::string built = testsupport::read_file(pkg("pkgr-gzip"));
    // The payload begins where the main header ends, so this offset splits the package into
    // headers, which the cases keep as they are, and the compressed archive, which they replace.
    const int64_t payload_at = Pkgreader(pkg("pkgr-gzip")).second_header()->end();
    const std::string archive = gunzip(built.substr(static_cast<size_t>(payload_at)));
    // The name of an entry follows its 110-byte header directly, so stepping back 110 from the
    // trailer's name lands on its header. The assertion below checks that the magic really is
    // there.
    const size_t trailer_entry = archive.rfind("TRAILER!!!") - 110;
    ASSERT_EQ(archive.compare(trailer_entry, 6, "070701"), 0);
    // The search starts at 110 to pass over the magic of the first entry at offset 0; cutting at
    // the result leaves exactly one whole entry.
    const size_t second_entry = archive.find("070701", 110);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"no payload after the main header", built.substr(0, static_cast<size_t>(payload_at))},
        {"entries but no trailer",
         built.substr(0, static_cast<size_t>(payload_at)) + gzip(archive.substr(0, trailer_entry))},
        {"one entry of several",
         built.substr(0, static_cast<size_t>(payload_at)) + gzip(archive.substr(0, second_entry))},
        {"an empty gzip stream", built.substr(0, static_cast<size_t>(payload_at)) + gzip("")},
        {"hand-made, no payload", testsupport::read_file(write_rpm(t, "e.rpm", ""))},
        {"hand-made, two entries without trailer",
         testsupport::read_file(write_rpm(t, "nt.rpm",
                                          gzip(Cpio().add("./a", 0100644, "x").add("./b", 0100644, "y").done(false))))},
    };
    // In each case the archive stops cleanly between entries or has no bytes at all, so neither
    // the decompressor nor the entry parser has anything to object to. Only the absence of the
    // trailer can reveal the cut.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = t / "cut.rpm";
        testsupport::write_file(path, c.bytes);
        // The listing is printed when the package is read after all.
        testsupport::expect_error<tool::PyError>([&] { return Pkgreader(path).file_list(); },
                                                 [](const tool::PyError& e) {
                                                     // As a payload cut inside its compressed stream fails.
                                                     EXPECT_EQ(std::string(e.kind()), "EOFError") << e.what();
                                                     EXPECT_EQ(std::string(e.what()),
                                                               "cpio archive ended before its trailer (TRAILER!!!)");
                                                 });
    }
    // The whole package still reads, and extracts.
    Pkgreader whole(pkg("pkgr-gzip"));
    EXPECT_FALSE(whole.file_list().empty());
    std::filesystem::create_directories(t / "whole");
    EXPECT_FALSE(whole.extract(t / "whole").empty());
}

TEST(Listing, DamagedArchives) {
    TempDir t;
    std::string good = Cpio().add("./a", 0100644, "x").done();
    std::string bad_magic = good;
    // Changes the last digit of the first magic from "070701" to "070702".
    bad_magic[5] = '2';
    std::string bad_hex = good;
    // The mode field follows the 6 bytes of magic and the 8 digits of the inode, so it covers
    // offsets 14 to 21, and this sets offset 17.
    bad_hex[6 + 8 + 3] = 'z';  // inside the mode field
    std::string gz = gzip(good);
    std::string corrupt = gz;
    // A gzip header without optional fields takes 10 bytes, so offset 10 is the first deflate
    // byte. In 0xff the lowest bit marks the last block and the next two, both set, are the
    // reserved type.
    corrupt[10] = '\xff';  // the first deflate block claims the reserved block type
    struct Case {
        const char* what;
        std::string payload;
        std::string compressor;
        std::string kind;
        // A part of the expected message, searched for anywhere in the text. For the short header
        // it reads 104 because the 6 bytes of magic are taken first: of the 60 bytes supplied only
        // 54 remain for the 13 fields of 8 digits.
        std::string message;
    } cases[] = {
        {"wrong cpio magic", gzip(bad_magic), "gzip", "BadMagicError", "bad magic b'070702'"},
        {"magic cut short", gzip("0707"), "gzip", "BadMagicError", "bad magic b'0707'"},
        {"short entry header", gzip(good.substr(0, 60)), "gzip", "error", "unpack requires a buffer of 104 bytes"},
        {"field not hexadecimal", gzip(bad_hex), "gzip", "ValueError", "a field of the cpio header is not hexadecimal"},
        {"name not UTF-8", gzip(Cpio().add("./\xff", 0100644, "").done()), "gzip", "UnicodeDecodeError", "0xff"},
        {"link target not UTF-8", gzip(Cpio().add("./l", 0120777, "\xfe").done()), "gzip", "UnicodeDecodeError",
         "0xfe"},
        // Link targets are decoded after the walk: a damaged entry further on is reported first.
        {"bad link target, then a wrong magic", gzip(Cpio().add("./l", 0120777, "\xfe").raw("070702").done(false)),
         "gzip", "BadMagicError", "bad magic b'070702'"},
        {"bzip2 goes to gzip", "BZh91AY&SY", "bzip2", "BadGzipFile", "Not a gzipped file (b'BZ')"},
        {"lzma goes to gzip", std::string("]\0\0\x80\0", 5), "lzma", "BadGzipFile", "Not a gzipped file (b']\\x00')"},
        {"truncated gzip", gz.substr(0, gz.size() / 2), "gzip", "EOFError", "Compressed file ended"},
        {"corrupt gzip", corrupt, "gzip", "zlib.error", "while decompressing data"},
        {"truncated xz", xz(good).substr(0, 30), "xz", "EOFError", "Compressed file ended"},
        {"xz that is not xz", gz, "xz", "LZMAError", "Input format not supported"},
        {"truncated zstd", zstd(good).substr(0, 20), "zstd", "EOFError", "Compressed file ended"},
        {"zstd that is not zstd", gz, "zstd", "ZstdError", "zstd decompress error"},
    };
    for (auto& c : cases) {
        std::string path = write_rpm(t, "d.rpm", c.payload, c.compressor);
        // Constructing the reader is enough to raise these errors: the archive is walked and its
        // link targets are decoded at that point, before any listing is asked for.
        testsupport::expect_error<tool::PyError>([&] { Pkgreader r(path); },
                                                 [&](const tool::PyError& e) {
                                                     EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
                                                     EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                                                         << c.what << ": " << e.what();
                                                 },
                                                 c.what);
    }
}

namespace {

// One newc entry header whose name and data sizes are given as claimed, not as supplied.
std::string cpio_claim(uint32_t mode, uint32_t data_size, uint32_t name_size) {
    // The result is always 110 characters, 6 of magic and 13 fields of 8 digits, since a 32-bit
    // value never needs more than 8 hexadecimal digits.
    char f[200];
    std::snprintf(f, sizeof f, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, mode, 0u, 0u, 1u, 0u,
                  data_size, 0u, 0u, 0u, 0u, name_size, 0u);
    return f;
}

// A zstd frame of `head` followed by `zeros` zero bytes made of RLE blocks: a few hundred KiB
// that decode to gigabytes.
std::string zstd_then_zeros(const std::string& head, uint64_t zeros) {
    // The length is passed explicitly so that the string holds just the four magic bytes of a zstd
    // frame.
    std::string out("\x28\xb5\x2f\xfd", 4);
    out += '\0';    // no content size, no checksum, not a single segment
    out += '\x38';  // a window of 128 KiB
    // Writes a block header of 3 bytes, low byte first: bit 0 marks the last block, bits 1 and 2
    // hold the type, and the size starts at bit 3. A full RLE block that is not the last gives
    // (131072 << 3) | 2 = 0x100002, stored as 02 00 10.
    auto block = [&](uint32_t type, uint32_t size, bool last) {
        uint32_t h = (size << 3) | (type << 1) | (last ? 1u : 0u);
        out += {static_cast<char>(h), static_cast<char>(h >> 8), static_cast<char>(h >> 16)};
    };
    // Type 0 is a raw block, so the head is stored as it is and must fit in one block of at most
    // 128 KiB. It is marked last only if no zeros follow.
    block(0, static_cast<uint32_t>(head.size()), zeros == 0);
    out += head;
    while (zeros > 0) {
        // Each round costs 4 bytes, a header and the byte to repeat, and decodes to as much as 128
        // KiB. For 5 GiB that is 40960 blocks, or 160 KiB of payload.
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(zeros, 128 * 1024));
        // Subtracted before the header is written, so that the block that brings the count to 0
        // carries the last-block flag. Without that flag the frame would never end.
        zeros -= n;
        block(1, n, zeros == 0);
        out += '\0';
    }
    return out;
}

// An xz stream whose LZMA2 dictionary code is `code` (40: 4 GiB).
std::string xz_with_dictionary_code(const std::string& data, uint8_t code) {
    std::string x = xz(data);
    // The stream header takes 12 bytes, and the header of the first block follows it.
    auto* hdr = reinterpret_cast<uint8_t*>(x.data() + 12);
    // The first byte stores the size of the block header in units of 4 bytes, less one: a value of
    // 2 means 12 bytes, checksum included.
    const size_t size = (hdr[0] + 1u) * 4u;
    size_t at = 2;
    // Steps over one variable-length integer, in which a set high bit means that another byte
    // follows.
    auto skip_vli = [&] {
        while (hdr[at++] & 0x80) {
        }
    };
    // Flag 0x40 announces a compressed size and 0x80 an uncompressed size, in this order. Both are
    // optional and stand before the filter, so they must be skipped to find it.
    if (hdr[1] & 0x40) skip_vli();
    if (hdr[1] & 0x80) skip_vli();
    EXPECT_EQ(hdr[at], 0x21);  // LZMA2, one property byte
    EXPECT_EQ(hdr[at + 1], 0x01);
    hdr[at + 2] = code;
    // The header ends in a CRC32 of the bytes before it, stored low byte first. It has to be
    // computed again after the change, or the decoder would reject the header as corrupt before it
    // ever considered the dictionary.
    uint32_t crc = lzma_crc32(hdr, size - 4, 0);
    for (int i = 0; i < 4; ++i) hdr[size - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return x;
}

// A legacy .lzma stream whose header claims a dictionary of FFFFFFFF bytes.
std::string lzma_alone(const std::string& data) {
    std::string out = testsupport::lzma_alone(data, 0);
    // Byte 0 holds the coder properties, and the dictionary size follows in bytes 1 to 4.
    for (int i = 1; i <= 4; ++i) out[i] = '\xff';
    return out;
}

// Opens the package in a child process limited to 1 GiB of address space and 20 seconds;
// returns "kind: message" of the reader's error, "listed N" or what ended the child.
std::string open_under_memory_limit(const std::string& path) {
    tool::fs::Fd from_child, to_parent;
    if (!tool::fs::open_pipe(from_child, to_parent)) return "no pipe";
    // The limits are set in a child because they hold for a whole process: the test itself keeps
    // its memory, and a child that crashes or hangs becomes an outcome to compare.
    pid_t pid = ::fork();
    if (pid == 0) {
        from_child.reset();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A sanitizer's shadow memory alone passes this limit; there the outcomes are checked.
        rlimit lim{rlim_t{1} << 30, rlim_t{1} << 30};
        ::setrlimit(RLIMIT_AS, &lim);
#endif
        ::alarm(20);
        std::string out;
        try {
            out = "listed " + std::to_string(Pkgreader(path).file_list().size());
        } catch (const tool::PyError& e) {
            out = std::string(e.kind()) + ": " + e.what();
        } catch (const std::bad_alloc&) {
            // This handler must stand before the one for std::exception, its base class, or
            // running out of memory would be reported as "other".
            out = "std::bad_alloc";
        } catch (const std::exception& e) {
            out = std::string("other: ") + e.what();
        }
        (void)!::write(to_parent.get(), out.data(), out.size());
        ::_exit(0);
    }
    // The parent has to close its own copy of the write end, since read() reports the end of the
    // pipe only when no writer is left.
    to_parent.reset();
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(from_child.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    from_child.reset();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal takes precedence over anything the child wrote. When the alarm ends it, the result
    // names SIGALRM, number 14 on Linux.
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return out;
}

}  // namespace

// Package files come from repositories nobody here controls: a few KiB must not claim gigabytes.
TEST(Listing, HostileClaimsEndInTheReaderError) {
    TempDir t;
    const std::string archive = Cpio().add("./a", 0100644, "x").add("./l", 0120777, "a").done();
    const std::string long_name = "./" + std::string(PATH_MAX - 3, 'n');  // PATH_MAX bytes with its NUL
    // The target is stored without a NUL, so PATH_MAX characters are exactly the longest size
    // accepted, while for a name the NUL counts towards the same limit.
    const std::string long_target(PATH_MAX, 't');
    // In the two zstd cases the stream really decodes to 5 GiB, more than the 4294967295 bytes
    // claimed. The data would not run out, so the size has to be refused before it is read.
    struct Case {
        const char* what;
        std::string payload;
        std::string compressor;
        std::string want;  // the start of the outcome
    } cases[] = {
        {"xz dictionary of 4 GiB", xz_with_dictionary_code(archive, 40), "xz",
         "LZMAError: Memory usage limit exceeded: the payload needs 4097 MiB to decode, the limit is 256 MiB"},
        {"xz dictionary within the limit", xz_with_dictionary_code(archive, 20), "xz", "listed 2"},
        {"legacy .lzma named xz", lzma_alone(archive), "xz", "LZMAError: Input format not supported by decoder"},
        {"link target claims 4 GiB",
         zstd_then_zeros(cpio_claim(0120777, 0xffffffffu, 4) + std::string("./l\0", 4), uint64_t{5} << 30), "zstd",
         "BadMagicError: damaged archive: symbolic link target of 4294967295 bytes, more than the 4096 a path may have"},
        {"name claims 4 GiB", zstd_then_zeros(cpio_claim(0100644, 0, 0xffffffffu), uint64_t{5} << 30), "zstd",
         "BadMagicError: damaged archive: entry name of 4294967295 bytes, more than the 4096 a path may have"},
        {"name and target of the longest size",
         gzip(Cpio().add(long_name, 0100644, "").add("./l", 0120777, long_target).done()), "gzip", "listed 2"},
        {"name one byte longer", gzip(Cpio().add(long_name + "n", 0100644, "").done()), "gzip",
         "BadMagicError: damaged archive: entry name of 4097 bytes"},
        {"target one byte longer", gzip(Cpio().add("./l", 0120777, long_target + "t").done()), "gzip",
         "BadMagicError: damaged archive: symbolic link target of 4097 bytes"},
    };
    for (auto& c : cases) {
        std::string got = open_under_memory_limit(write_rpm(t, "h.rpm", c.payload, c.compressor));
        // Compared as a prefix, which lets a case leave out the end of a long message.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
        // Keeps the cases honest: the payload stays under 1 MiB however much it claims or decodes
        // to.
        EXPECT_LT(c.payload.size(), 1u << 20) << c.what;
    }
}

TEST(Listing, XzMemoryLimitIsASetting) {
    TempDir t;
    const std::string archive = Cpio().add("./a", 0100644, "x").done();
    // Dictionary code 20 stands for 2 << 21 bytes, which is 4 MiB. With the decoder's own needs
    // the total is reported as 5 MiB: over a limit of 1 MiB, but well under the usual 256.
    const std::string path = write_rpm(t, "m.rpm", xz_with_dictionary_code(archive, 20), "xz");  // 1 MiB
    ::setenv("TARNIXER_XZ_MEMLIMIT_MIB", "1", 1);
    testsupport::expect_error<DecompressError>([&] { Pkgreader r(path); },
                                               "Memory usage limit exceeded: the payload needs 5 MiB to decode, the "
                                               "limit is 1 MiB (TARNIXER_XZ_MEMLIMIT_MIB)");
    ::setenv("TARNIXER_XZ_MEMLIMIT_MIB", "not a number", 1);
    // The variable is read again for each package opened, and a value that is not a number falls
    // back to a limit that lets this package through. The count is kept and compared only after
    // the variable is removed, so that a failure cannot leave it set.
    size_t fallback = Pkgreader(path).file_list().size();
    ::unsetenv("TARNIXER_XZ_MEMLIMIT_MIB");
    EXPECT_EQ(fallback, 1u);
}

TEST(Listing, MissingDecoders) {
    TempDir t;
    std::string archive = Cpio().add("./a", 0100644, "x").done();
    // The switch holds for the whole process, so each codec is turned on again afterwards;
    // otherwise later tests that read xz or zstd packages would fail.
    set_codec_available(Codec::xz, false);
    testsupport::expect_error<NoLZMAModuleError>([&] { Pkgreader(write_rpm(t, "x.rpm", xz(archive), "xz")); },
                                                 "lzma module not present");
    set_codec_available(Codec::xz, true);
    set_codec_available(Codec::zstd, false);
    testsupport::expect_error<NoZSTANDARDModuleError>([&] { Pkgreader(write_rpm(t, "z.rpm", zstd(archive), "zstd")); },
                                                      "zstandard module not present");
    // gzip needs neither
    EXPECT_EQ(Pkgreader(write_rpm(t, "g.rpm", gzip(archive))).file_list().size(), 1u);
    set_codec_available(Codec::zstd, true);
}

TEST(Listing, HardLinkMembersShareTheCarrierData) {
    TempDir t;
    Cpio c;
    // The last two arguments are the inode and the link count. The three names share inode 7, and
    // as is usual in this format only the last member carries the data.
    c.add("./h1", 0100644, "", 7, 3)
        .add("./h2", 0100644, "", 7, 3)
        .add("./h3", 0100644, "payload", 7, 3)
        .add("./lone-empty", 0100644, "", 8, 1);
    Pkgreader r(write_rpm(t, "h.rpm", gzip(c.done())));
    for (const char* n : {"/h1", "/h2", "/h3"}) {
        auto h = r.get_file_holder(n);
        EXPECT_EQ(h->file_object().read(), "payload") << n;
        // Writing out after read() still gives the whole content, so it does not depend on the
        // position of the file object.
        h->write_to_out_file(t / "out");
        EXPECT_EQ(testsupport::read_file(t / "out"), "payload") << n;
    }
    // An empty file with a link count of 1 has no carrier to borrow from and stays empty.
    EXPECT_EQ(r.get_file_holder("/lone-empty")->size(), 0);
}
