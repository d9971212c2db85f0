#include "ovdata/pkgreader.hpp"

#include <gtest/gtest.h>
#include <lzma.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <type_traits>

#include "ovdata/sheetrows.hpp"
#include "rpmbytes.hpp"
#include "support/compress.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/command.hpp"
#include "tool/ospath.hpp"
#include "tool/pytext.hpp"
#include "tool/safetree.hpp"

using namespace ovdata;
using testsupport::TempDir;

namespace {

// ---------------------------------------------------------------------------------------------
// Builders for hand-made inputs.

using rpmbytes::be16;
using rpmbytes::be32;
using rpmbytes::HeaderBuilder;
using rpmbytes::kLead;
using rpmbytes::pad8;
using rpmbytes::rpm_bytes;

Json bin(std::string_view s) { return Json::binary(std::vector<std::uint8_t>(s.begin(), s.end())); }

// A newc archive laid out from position 0.
class Cpio {
public:
    Cpio& add(const std::string& stored_name, uint32_t mode, const std::string& data, uint32_t ino = 0,
              uint32_t nlink = 1) {
        if (ino == 0) ino = ++next_ino_;
        char f[200];
        std::snprintf(f, sizeof f, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino, mode, 0u, 0u,
                      nlink, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                      static_cast<unsigned>(stored_name.size() + 1), 0u);
        out_ += f;
        out_ += stored_name + '\0';
        pad();
        out_ += data;
        pad();
        return *this;
    }
    Cpio& raw(const std::string& bytes) {
        out_ += bytes;
        return *this;
    }
    std::string done(bool trailer = true) {
        if (trailer) add("TRAILER!!!", 0, "", 0xffffffffu);
        return out_;
    }

private:
    void pad() { out_.append((4 - out_.size() % 4) % 4, '\0'); }
    std::string out_;
    uint32_t next_ino_ = 0;
};

std::string gzip(const std::string& data) { return testsupport::gzip(data, 9); }
using testsupport::xz;
using testsupport::zstd;

// A package file whose main header names `compressor` (none: no entry) over `payload`.
std::string write_rpm(const TempDir& dir, const std::string& file, const std::string& payload,
                      std::optional<std::string> compressor = "gzip") {
    HeaderBuilder sig, main;
    sig.i32(1000, {1234}).i32(1007, {5678});
    main.str(1000, "demo").str(1001, "1.0").str(1002, "1");
    if (compressor) main.str(1125, *compressor);
    std::string path = dir / file;
    testsupport::write_file(path, rpm_bytes(sig, main, payload));
    return path;
}

template <class E>
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected ") + typeid(e).name() + ": " + e.what();
    }
    return "no error";
}

std::string pkg(const std::string& prefix, const std::string& repo = "pkgreader") {
    for (auto& p : testsupport::fixture_rpms(repo))
        if (tool::ospath::basename(p).starts_with(prefix + "-")) return p;
    throw std::runtime_error("no fixture package " + prefix);
}

std::string run_out(const tool::Argv& argv) {
    auto r = tool::run_process(argv);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r.out;
}

// What a tree holds, by path relative to its root: type letter, permission bits, content.
struct Node {
    char type;
    unsigned mode;
    std::string data;
    ino_t ino;
    bool operator==(const Node& o) const { return type == o.type && mode == o.mode && data == o.data; }
};

std::map<std::string, Node> scan_tree(const std::string& root) {
    std::map<std::string, Node> out;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string p = it->path().string();
        struct stat st;
        lstat(p.c_str(), &st);
        Node n{'?', static_cast<unsigned>(st.st_mode & 07777), "", st.st_ino};
        if (S_ISDIR(st.st_mode)) {
            n.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            n.type = 'l';
            n.data = fs::read_symlink(p).string();
            n.mode = 0;
        } else if (S_ISREG(st.st_mode)) {
            n.type = 'f';
            n.data = testsupport::read_file(p);
        } else if (S_ISFIFO(st.st_mode)) {
            n.type = 'p';
        }
        out[p.substr(root.size())] = n;
    }
    return out;
}

}  // namespace

// =============================================================================================
// Tag table, type codes, errors

TEST(TagTable, NamesAndGaps) {
    EXPECT_EQ(rtags().size(), 295u);
    EXPECT_EQ(tags().size(), 295u);
    EXPECT_EQ(tags().at("filenames"), 5000);
    struct {
        int32_t tag;
        const char* key;
    } cases[] = {
        // clang-format off
        {5000, "filenames"},  {1027, "1027"},       {100, "100"},          {5057, "5057"},
        {5055, "enhancename"}, {5056, "enhanceversion"}, {1124, "archive_format"}, {1125, "archive_compression"},
        {1000, "name"},       {1004, "summary"},    {1007, "buildhost"},   {1003, "serial"},
        {61, "headerimage"},  {273, "sha256header"}, {269, "md5"},         {5096, "modularitylabel"},
        {258, "258"},         {1196, "nvra"},
        // clang-format on
    };
    for (auto& c : cases) EXPECT_EQ(tag_key(c.tag), c.key) << c.tag;
}

TEST(TagTable, TypeCodes) {
    const auto& t = type2Func();
    ASSERT_EQ(t.size(), 10u);
    for (int code : {0, 1, 2}) EXPECT_EQ(t.at(code), nullptr) << code;
    EXPECT_EQ(t.at(RPM_I18NSTRING_TYPE), t.at(RPM_STRING_TYPE));
    EXPECT_EQ(t.at(RPM_STRING_ARRAY_TYPE), &take_array);
    EXPECT_EQ(RPM_NULL_TYPE, 0);
    EXPECT_EQ(RPM_I18NSTRING_TYPE, 9);
}

TEST(ReaderErrors, NoneDerivesFromAnother) {
    EXPECT_FALSE((std::is_base_of_v<RPMError, BadMagicError>));
    EXPECT_FALSE((std::is_base_of_v<RPMError, NoPathInRPMError>));
    EXPECT_FALSE((std::is_base_of_v<RPMError, NoLZMAModuleError>));
    EXPECT_FALSE((std::is_base_of_v<RPMError, NoZSTANDARDModuleError>));
    EXPECT_FALSE((std::is_base_of_v<RPMError, NoBytesIOError>));
    EXPECT_FALSE((std::is_base_of_v<NoLZMAModuleError, NoZSTANDARDModuleError>));
    EXPECT_TRUE((std::is_base_of_v<NotImplementedError, NoBytesIOError>));
}

// =============================================================================================
// Value decoders

TEST(Decoders, Table) {
    const std::string s1("\x81\xa4", 2), ff("\xff\xff\xff\xff", 4), two = be32(7) + be32(-2);
    const std::string abc("abc\0d\0", 6);
    struct Case {
        const char* what;
        Json got;
        Json want;
    } cases[] = {
        {"int16 negative mode", take_int16(0, 1, s1), Json(-32348)},
        {"int32 -1", take_int32(0, 1, ff), Json(-1)},
        {"int32 count 2 is a list", take_int32(0, 2, two), Json::array({7, -2})},
        {"int32 count 0 is an empty list", take_int32(0, 0, two), Json::array()},
        {"int64", take_int64(0, 1, be32(0) + be32(5)), Json(5)},
        {"bin clipped", take_bin(3, 4, "abcde"), bin("de")},
        {"bin past the end", take_bin(9, 4, "abcde"), bin("")},
        {"array count 1 is a list", take_array(0, 1, abc), Json::array({bin("abc")})},
        {"array count 2", take_array(0, 2, std::string("a\0b\0c\0", 6)), Json::array({bin("a"), bin("b")})},
        {"array drops unterminated tail", take_array(0, 3, std::string("a\0b", 3)), Json::array({bin("a")})},
        {"array count 0", take_array(0, 0, abc), Json::array()},
        {"string count 1", take_string(0, 1, abc), bin("abc")},
        {"string count 2", take_string(0, 2, abc), Json::array({bin("abc"), bin("d")})},
        {"string at offset", take_string(4, 1, abc), bin("d")},
        {"empty string", take_string(3, 1, abc), bin("")},
        {"type 0 marker", take_data(0, 0, 1, abc), Json("couldn't take the data for 0")},
        {"type 1 marker", take_data(1, 0, 1, abc), Json("couldn't take the data for 1")},
        {"type 12 marker", take_data(12, 0, 1, abc), Json("couldn't take the data for 12")},
        {"type -3 marker", take_data(-3, 0, 1, abc), Json("couldn't take the data for -3")},
        {"type 9 like 6", take_data(9, 0, 1, abc), bin("abc")},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_TRUE(take_int32(0, 1, ff).is_number_integer());
}

TEST(Decoders, Failures) {
    EXPECT_THROW(take_int64(0, 1, "abc"), UnpackError);
    EXPECT_THROW(take_int32(2, 2, be32(1) + be32(2)), UnpackError);
    EXPECT_THROW(take_int16(100, 1, "ab"), UnpackError);
    // A count taken from a damaged file never sizes an allocation by itself.
    EXPECT_THROW(take_int32(0, 0x7fffffff, "abcd"), UnpackError);
    EXPECT_EQ(take_array(0, 0x7fffffff, std::string("a\0", 2)), Json::array({bin("a")}));
    EXPECT_THROW(take_string(0, 0, "a\0"), AssertionError);
    EXPECT_THROW(take_string(0, 1, "abc"), tool::ValueError);
    EXPECT_THROW(take_string(7, 1, "abc"), tool::ValueError);
    EXPECT_THROW(take_bin(-1, 2, "abc"), tool::ValueError);
    EXPECT_THROW(take_array(0, -1, "abc"), tool::ValueError);
}

// =============================================================================================
// Header reader

TEST(ReadHeader, OffsetsAndKeys) {
    HeaderBuilder sig;
    sig.i32(1000, {1}).str(1007, "x").raw(100, RPM_INT32_TYPE, 0, 1).i32(1002, {1}).i32(1002, {2});
    // A signature header whose store ends at 0x1F5 is padded with three zero bytes.
    std::string s = sig.bytes();
    std::string filler(0x1f5 - 96 - s.size(), 'F');
    sig.store_bytes(filler);
    s = sig.bytes();
    HeaderBuilder main;
    main.raw(1000, RPM_STRING_TYPE, 0, 1).store_bytes(std::string("demo\0", 5));
    MemoryStream fo(pad8(kLead + s) + main.bytes() + "PAYLOAD");
    auto h1 = read_a_header(fo);
    EXPECT_EQ(h1.header_start, 96);
    EXPECT_EQ(h1.header_end, 0x1f5);
    EXPECT_EQ(h1.data_dict["name"], Json(1));
    EXPECT_EQ(h1.data_dict["buildhost"], bin("x"));
    EXPECT_EQ(h1.data_dict["100"], Json(1));
    EXPECT_EQ(h1.data_dict["release"], Json(2)) << "the later entry wins";
    auto h2 = read_a_header(fo);
    EXPECT_EQ(h2.header_start, 0x1f8);
    EXPECT_EQ(h2.header_end, 0x1f8 + 16 + 16 + 5);
    EXPECT_EQ(h2.data_dict["name"], bin("demo"));
    EXPECT_EQ(fo.read(), "PAYLOAD");
}

TEST(ReadHeader, EmptyHeaderAndIgnoredFields) {
    std::string h = std::string("\x8e\xad\xe8\x03", 4) + "\x01\x02\x03\x04" + be32(0) + be32(8) + std::string(8, 'z');
    MemoryStream fo(h + "rest");
    auto r = read_a_header(fo);
    EXPECT_EQ(r.header_start, 0);
    EXPECT_EQ(r.header_end, 24);
    EXPECT_TRUE(r.data_dict.empty());
    EXPECT_TRUE(r.data_dict.is_object());
}

TEST(ReadHeader, DamagedInputs) {
    const std::string magic("\x8e\xad\xe8\x01", 4);
    const std::string good_prefix = magic + std::string(4, '\0');
    HeaderBuilder one;
    one.i32(1000, {1});
    const std::string one_bytes = one.bytes();
    struct Case {
        const char* what;
        std::string input;
        std::string kind;     // kind() of the expected error
        std::string message;  // a part of what()
    } cases[] = {
        {"empty file", "", "RPMError", "reached end of file without finding magic char \u008e"},
        {"no lead byte 8E", std::string(300, 'x'), "RPMError", "without finding magic char \u008e"},
        {"stray 8E in the lead", std::string("abc\x8e") + "xx" + one_bytes, "RPMError",
         "the file magic is not equal to b'8eade8'"},
        {"ends after 8E AD", std::string("\x8e\xad", 2), "RPMError", "the file magic is not equal to b'8eade8'"},
        {"ends after the magic", std::string("\x8e\xad\xe8", 3), "TypeError", "ord()"},
        {"truncated counts", good_prefix + std::string(2, '\0'), "error", "unpack requires a buffer of 4 bytes"},
        {"truncated index", good_prefix + be32(2) + be32(4) + std::string(20, '\0'), "error",
         "unpack requires a buffer of 16 bytes"},
        {"negative entry count", good_prefix + be32(-1) + be32(0), "RPMError", "-1 index entries"},
        {"absurd entry count", good_prefix + be32(0x7fffffff) + be32(0), "RPMError", "index entries"},
        {"negative store size", good_prefix + be32(0) + be32(-5), "RPMError", "-5 bytes"},
        {"absurd store size", good_prefix + be32(0) + be32(0x7fffffff), "RPMError", "data store"},
        {"negative entry offset", good_prefix + be32(1) + be32(4) + be32(1000) + be32(4) + be32(-4) + be32(1) + "abcd",
         "RPMError", "offset -4"},
        {"negative entry count field",
         good_prefix + be32(1) + be32(4) + be32(1000) + be32(4) + be32(0) + be32(-1) + "abcd", "RPMError", "count -1"},
        {"store shorter than claimed",
         good_prefix + be32(1) + be32(64) + be32(1000) + be32(4) + be32(0) + be32(2) + "abcd", "error",
         "unpack requires a buffer of 8 bytes"},
        {"string without NUL", good_prefix + be32(1) + be32(4) + be32(1000) + be32(6) + be32(0) + be32(1) + "abcd",
         "ValueError", "subsection not found"},
        {"string count 0",
         good_prefix + be32(1) + be32(4) + be32(1000) + be32(6) + be32(0) + be32(0) + std::string("abc\0", 4),
         "AssertionError", ""},
    };
    for (auto& c : cases) {
        MemoryStream fo(c.input);
        try {
            read_a_header(fo);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const tool::PyError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(ReadHeader, ShortStoreIsClippedNotOverread) {
    // The store claims 64 bytes, holds 6; binary and arrays are cut at what was read.
    std::string h = std::string("\x8e\xad\xe8\x01", 4) + std::string(4, '\0') + be32(2) + be32(64) + be32(1012) +
                    be32(7) + be32(2) + be32(50) + be32(1117) + be32(8) + be32(0) + be32(9) + std::string("a\0bcde", 6);
    MemoryStream fo(h);
    auto r = read_a_header(fo);
    EXPECT_EQ(r.data_dict["gif"], bin("bcde"));
    EXPECT_EQ(r.data_dict["basenames"], Json::array({bin("a")}));
    EXPECT_EQ(r.header_end, static_cast<int64_t>(h.size()));
}

TEST(HeaderInfo, GetAndSharedSet) {
    auto dict = std::make_shared<Json>(Json::object({{"zero", 0}, {"list", Json::array()}}));
    HeaderInfo a(1, 2, dict), b(3, 4, dict);
    EXPECT_EQ(a.start(), 1);
    EXPECT_EQ(a.end(), 2);
    EXPECT_EQ(a.get("zero"), Json(0));
    EXPECT_EQ(a.get("list", 5), Json::array());
    EXPECT_TRUE(a.get("missing").is_null());
    EXPECT_EQ(a.get("missing", "d"), Json("d"));
    a.set("new", "v");
    EXPECT_EQ(b.get("new"), Json("v"));
}

// =============================================================================================
// Window reader

TEST(FileWrapper, Window) {
    std::string data;
    for (int i = 0; i < 200; ++i) data += static_cast<char>(i);
    auto stream = std::make_shared<MemoryStream>(data);
    FileWrapper w(stream, 50);
    EXPECT_EQ(w.size(), 150);
    EXPECT_EQ(w.tell(), 0);
    EXPECT_EQ(w.remain(), 150);
    EXPECT_EQ(stream->tell(), 200);
    EXPECT_EQ(w.read(), data.substr(50));
    EXPECT_EQ(w.tell(), 150);
    EXPECT_EQ(w.read(), "");
    EXPECT_EQ(w.tell(), 150);
    w.seek(0);
    EXPECT_EQ(w.read(0), data.substr(50)) << "size 0 reads the rest";
    w.seek(0);
    EXPECT_EQ(w.read(500).size(), 150u);

    FileWrapper a(stream, 50), b(stream, 0);
    EXPECT_EQ(a.read(10), data.substr(50, 10));
    b.read(100);
    EXPECT_EQ(a.read(10), data.substr(60, 10)) << "another window moved the stream in between";

    struct {
        int64_t from, offset;
        int whence;
        int64_t want;
    } seeks[] = {{0, -5, 0, 0}, {5, 10, 1, 15}, {0, -2, 2, 148}, {0, 0, 7, 150}, {0, -500, 2, 0}};
    for (auto& s : seeks) {
        a.seek(s.from);
        a.seek(s.offset, s.whence);
        EXPECT_EQ(a.tell(), s.want) << s.offset << "/" << s.whence;
    }
    a.seek(400);
    EXPECT_EQ(a.read(), "") << "nothing outside the window";
    EXPECT_EQ(a.read(-3), "");

    FileWrapper beyond(stream, 190, 50);
    EXPECT_EQ(beyond.read(), data.substr(190));
    EXPECT_EQ(beyond.tell(), 50);
    beyond.close();
    EXPECT_EQ(stream->closed(), false);
}

TEST(FileWrapper, Lines) {
    auto stream = std::make_shared<MemoryStream>("XXab\ncdYY");
    FileWrapper w(stream, 2, 5);
    EXPECT_EQ(w.readline(), "ab\n");
    EXPECT_EQ(w.tell(), 3);
    EXPECT_EQ(w.readline(), "cd");
    EXPECT_EQ(w.readline(), "");
    FileWrapper w2(stream, 2, 5);
    EXPECT_EQ(w2.readline(2), "ab");
    EXPECT_EQ(w2.tell(), 2);
    FileWrapper w3(stream, 2, 5);
    auto lines = w3.readlines();
    EXPECT_EQ(lines.next(), "ab\n");
    EXPECT_EQ(lines.next(), "cd");
    EXPECT_EQ(lines.next(), std::nullopt);
}

TEST(FileWrapper, ForwardsTheName) {
    TempDir t;
    testsupport::write_file(t / "f", "data");
    FileWrapper w(std::make_shared<FileStream>(t / "f"));
    EXPECT_EQ(w.name(), t / "f");
    EXPECT_EQ(w.read(), "data");
}

// =============================================================================================
// Payload listing on hand-made packages

TEST(Listing, PlacementModesAndNames) {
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
    std::vector<std::string> want = {"/a",   "/b",    "/usr/lib/libz.so", "/dev/chr", "/run/fifo", "sr/bin/ls", "/dup",
                                     "/dup", "/empty"};
    EXPECT_EQ(r.file_list(), want);
    auto a = r.get_file_holder("/a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->start(), 116);
    EXPECT_EQ(a->size(), 5);
    EXPECT_EQ(a->package_name(), "demo-1.0-1.noarch.rpm");
    EXPECT_EQ(r.get_file_holder("/b")->start(), 124 + 110 + 4 + 2) << "the next entry starts at 124";
    EXPECT_EQ(r.get_file_holder("/dup")->file_object().read(), "second");
    EXPECT_EQ(r.file_holders()[6]->file_object().read(), "first");
    auto link = r.get_file_holder("/usr/lib/libz.so");
    EXPECT_TRUE(link->is_symbol_link());
    EXPECT_EQ(link->is_dir(), 0);
    EXPECT_EQ(link->link_to(), "libz.so.1.2.11");
    EXPECT_EQ(link->base_name(), "libz.so");
    EXPECT_EQ(link->repr(), "<FileHolder '/usr/lib/libz.so'>");
    EXPECT_EQ(r.get_file_holder("/a")->link_to(), std::nullopt);
    EXPECT_EQ(r.get_file_holder("/empty")->size(), 0);
    EXPECT_EQ(r.get_file_holder("/empty")->file_object().read(), "");
    EXPECT_EQ(r.get_file_holder("/run/fifo")->mode(), 010644);
    EXPECT_EQ(r.get_file_holder("/usr/lib"), nullptr);
    for (const char* miss : {"usr/bin/ls", "./a", "a", "/usr/bin/ls", "//a"})
        EXPECT_EQ(r.get_file_holder(miss), nullptr) << miss;
}

TEST(Listing, ModeTests) {
    struct {
        int64_t mode;
        bool link;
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
    for (int i = 0; i < 60000; ++i) big += std::to_string(i) + "\n";  // larger than a decoded block
    Cpio c;
    c.add("./big", 0100644, big).add("./small", 0100644, "small").add("./l", 0120777, "big");
    const std::string archive = c.done();
    struct {
        const char* what;
        std::string payload;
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
        EXPECT_EQ(r.get_file_holder("/big")->file_object().read(), big) << k.what;
        EXPECT_EQ(r.get_file_holder("/small")->file_object().read(), "") << k.what << ": read once";
    }
}

std::string gunzip(const std::string& data) {
    z_stream zs{};
    inflateInit2(&zs, 16 + MAX_WBITS);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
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
    const int64_t payload_at = Pkgreader(pkg("pkgr-gzip")).second_header()->end();
    const std::string archive = gunzip(built.substr(static_cast<size_t>(payload_at)));
    const size_t trailer_entry = archive.rfind("TRAILER!!!") - 110;
    ASSERT_EQ(archive.compare(trailer_entry, 6, "070701"), 0);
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = t / "cut.rpm";
        testsupport::write_file(path, c.bytes);
        try {
            Pkgreader r(path);
            ADD_FAILURE() << "read as " << testing::PrintToString(r.file_list());
        } catch (const tool::PyError& e) {
            // As a payload cut inside its compressed stream fails.
            EXPECT_EQ(std::string(e.kind()), "EOFError") << e.what();
            EXPECT_EQ(std::string(e.what()), "cpio archive ended before its trailer (TRAILER!!!)");
        }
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
    bad_magic[5] = '2';
    std::string bad_hex = good;
    bad_hex[6 + 8 + 3] = 'z';  // inside the mode field
    std::string gz = gzip(good);
    std::string corrupt = gz;
    corrupt[10] = '\xff';  // the first deflate block claims the reserved block type
    struct Case {
        const char* what;
        std::string payload;
        std::string compressor;
        std::string kind;
        std::string message;
    } cases[] = {
        {"wrong cpio magic", gzip(bad_magic), "gzip", "BadMagicError", "bad magic b'070702'"},
        {"magic cut short", gzip("0707"), "gzip", "BadMagicError", "bad magic b'0707'"},
        {"short entry header", gzip(good.substr(0, 60)), "gzip", "error", "unpack requires a buffer of 104 bytes"},
        {"field not hexadecimal", gzip(bad_hex), "gzip", "ValueError", "invalid literal for int() with base 16"},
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
        try {
            Pkgreader r(path);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const tool::PyError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

namespace {

// One newc entry header whose name and data sizes are given as claimed, not as supplied.
std::string cpio_claim(uint32_t mode, uint32_t data_size, uint32_t name_size) {
    char f[200];
    std::snprintf(f, sizeof f, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, mode, 0u, 0u, 1u, 0u,
                  data_size, 0u, 0u, 0u, 0u, name_size, 0u);
    return f;
}

// A zstd frame of `head` followed by `zeros` zero bytes made of RLE blocks: a few hundred KiB
// that decode to gigabytes.
std::string zstd_then_zeros(const std::string& head, uint64_t zeros) {
    std::string out("\x28\xb5\x2f\xfd", 4);
    out += '\0';    // no content size, no checksum, not a single segment
    out += '\x38';  // a window of 128 KiB
    auto block = [&](uint32_t type, uint32_t size, bool last) {
        uint32_t h = (size << 3) | (type << 1) | (last ? 1u : 0u);
        out += {static_cast<char>(h), static_cast<char>(h >> 8), static_cast<char>(h >> 16)};
    };
    block(0, static_cast<uint32_t>(head.size()), zeros == 0);
    out += head;
    while (zeros > 0) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(zeros, 128 * 1024));
        zeros -= n;
        block(1, n, zeros == 0);
        out += '\0';
    }
    return out;
}

// An xz stream whose LZMA2 dictionary code is `code` (40: 4 GiB).
std::string xz_with_dictionary_code(const std::string& data, uint8_t code) {
    std::string x = xz(data);
    auto* hdr = reinterpret_cast<uint8_t*>(x.data() + 12);
    const size_t size = (hdr[0] + 1u) * 4u;
    size_t at = 2;
    auto skip_vli = [&] {
        while (hdr[at++] & 0x80) {
        }
    };
    if (hdr[1] & 0x40) skip_vli();
    if (hdr[1] & 0x80) skip_vli();
    EXPECT_EQ(hdr[at], 0x21);  // LZMA2, one property byte
    EXPECT_EQ(hdr[at + 1], 0x01);
    hdr[at + 2] = code;
    uint32_t crc = lzma_crc32(hdr, size - 4, 0);
    for (int i = 0; i < 4; ++i) hdr[size - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return x;
}

// A legacy .lzma stream whose header claims a dictionary of FFFFFFFF bytes.
std::string lzma_alone(const std::string& data) {
    std::string out = testsupport::lzma_alone(data, 0);
    for (int i = 1; i <= 4; ++i) out[i] = '\xff';
    return out;
}

// Opens the package in a child process limited to 1 GiB of address space and 20 seconds;
// returns "kind: message" of the reader's error, "listed N" or what ended the child.
std::string open_under_memory_limit(const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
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
            out = "std::bad_alloc";
        } catch (const std::exception& e) {
            out = std::string("other: ") + e.what();
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return out;
}

}  // namespace

// Package files come from repositories nobody here controls: a few KiB must not claim gigabytes.
TEST(Listing, HostileClaimsEndInTheReaderError) {
    TempDir t;
    const std::string archive = Cpio().add("./a", 0100644, "x").add("./l", 0120777, "a").done();
    const std::string long_name = "./" + std::string(PATH_MAX - 3, 'n');  // PATH_MAX bytes with its NUL
    const std::string long_target(PATH_MAX, 't');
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
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
        EXPECT_LT(c.payload.size(), 1u << 20) << c.what;
    }
}

TEST(Listing, XzMemoryLimitIsASetting) {
    TempDir t;
    const std::string archive = Cpio().add("./a", 0100644, "x").done();
    const std::string path = write_rpm(t, "m.rpm", xz_with_dictionary_code(archive, 20), "xz");  // 1 MiB
    ::setenv("TARNIXER_XZ_MEMLIMIT_MIB", "1", 1);
    std::string low = error_of<DecompressError>([&] { Pkgreader r(path); });
    ::setenv("TARNIXER_XZ_MEMLIMIT_MIB", "not a number", 1);
    size_t fallback = Pkgreader(path).file_list().size();
    ::unsetenv("TARNIXER_XZ_MEMLIMIT_MIB");
    EXPECT_EQ(low, "Memory usage limit exceeded: the payload needs 5 MiB to decode, the limit is 1 MiB "
                   "(TARNIXER_XZ_MEMLIMIT_MIB)");
    EXPECT_EQ(fallback, 1u);
}

TEST(Listing, MissingDecoders) {
    TempDir t;
    std::string archive = Cpio().add("./a", 0100644, "x").done();
    set_codec_available(Codec::xz, false);
    EXPECT_EQ(error_of<NoLZMAModuleError>([&] { Pkgreader(write_rpm(t, "x.rpm", xz(archive), "xz")); }),
              "lzma module not present");
    set_codec_available(Codec::xz, true);
    set_codec_available(Codec::zstd, false);
    EXPECT_EQ(error_of<NoZSTANDARDModuleError>([&] { Pkgreader(write_rpm(t, "z.rpm", zstd(archive), "zstd")); }),
              "zstandard module not present");
    // gzip needs neither
    EXPECT_EQ(Pkgreader(write_rpm(t, "g.rpm", gzip(archive))).file_list().size(), 1u);
    set_codec_available(Codec::zstd, true);
}

TEST(Listing, HardLinkMembersShareTheCarrierData) {
    TempDir t;
    Cpio c;
    c.add("./h1", 0100644, "", 7, 3)
        .add("./h2", 0100644, "", 7, 3)
        .add("./h3", 0100644, "payload", 7, 3)
        .add("./lone-empty", 0100644, "", 8, 1);
    Pkgreader r(write_rpm(t, "h.rpm", gzip(c.done())));
    for (const char* n : {"/h1", "/h2", "/h3"}) {
        auto h = r.get_file_holder(n);
        EXPECT_EQ(h->file_object().read(), "payload") << n;
        h->write_to_out_file(t / "out");
        EXPECT_EQ(testsupport::read_file(t / "out"), "payload") << n;
    }
    EXPECT_EQ(r.get_file_holder("/lone-empty")->size(), 0);
}

// =============================================================================================
// Package reader object

TEST(Pkgreader, HeadersAndLifecycle) {
    TempDir t;
    HeaderBuilder sig, main;
    sig.i32(1000, {10}).str(273, "abc123").i32(1003, {4});
    main.str(1000, "demo").i32(1003, {0}).i32(1030, {}).str(1125, "gzip");
    std::string dir = t / "srv/repo/Packages";
    testsupport::write_file(dir + "/demo-1.0-1.noarch.rpm",
                            rpm_bytes(sig, main, gzip(Cpio().add("./a", 0100644, "x").done())));
    Pkgreader r(dir + "/demo-1.0-1.noarch.rpm");
    EXPECT_EQ(r.file_name(), "demo-1.0-1.noarch.rpm");
    EXPECT_EQ(r.path(), dir + "/demo-1.0-1.noarch.rpm");
    EXPECT_TRUE(r.is_loaded());
    EXPECT_EQ(r.get("name"), bin("demo"));
    EXPECT_EQ(r.get("sha256header"), bin("abc123"));
    EXPECT_EQ(r.get("serial"), Json(4)) << "a main-header 0 falls back to the signature header";
    EXPECT_EQ(r.get("filemodes", "dflt"), Json("dflt")) << "an empty list is passed over";
    EXPECT_TRUE(r.get("nosuchtag").is_null());
    EXPECT_EQ(r.get(1000), bin("demo"));

    auto holders = r.file_holders();  // a caller's own copy of the list
    auto first_payload = r.payload();
    EXPECT_EQ(r.payload(), first_payload);
    r.close();
    EXPECT_FALSE(r.is_loaded());
    EXPECT_EQ(r.get("name"), bin("demo"));
    EXPECT_EQ(r.file_list(), std::vector<std::string>{"/a"});
    EXPECT_EQ(holders[0]->name(), "/a");
    EXPECT_THROW(holders[0]->write_to_out_file(t / "o"), tool::ValueError) << "the payload is closed";
    EXPECT_THROW(r.close(), tool::ValueError);
    EXPECT_FALSE(r.is_loaded());
    r.reload();
    EXPECT_TRUE(r.is_loaded());
    EXPECT_NE(r.payload(), first_payload);
    EXPECT_NE(r.file_holders()[0], holders[0]);
    r.reload();  // reloading a loaded reader starts afresh
    EXPECT_EQ(r.file_list(), std::vector<std::string>{"/a"});
    r.get_file_holder("/a")->write_to_out_file(t / "o");
    EXPECT_EQ(testsupport::read_file(t / "o"), "x");
}

TEST(Pkgreader, FailedReloadKeepsTheReader) {
    TempDir t;
    std::string path = write_rpm(t, "p.rpm", gzip(Cpio().add("./a", 0100644, "x").done()));
    Pkgreader r(path);
    std::filesystem::rename(path, t / "moved.rpm");
    testsupport::write_file(path, "no longer a package");
    EXPECT_THROW(r.reload(), RPMError);
    EXPECT_TRUE(r.is_loaded());
    EXPECT_EQ(r.file_list(), std::vector<std::string>{"/a"});
    EXPECT_EQ(r.get_file_holder("/a")->file_object().read(), "x") << "the open file is still read";
    r.close();
    EXPECT_THROW(r.reload(), RPMError);
    EXPECT_FALSE(r.is_loaded());
}

TEST(Pkgreader, OpenFailures) {
    TempDir t;
    testsupport::write_file(t / "text.rpm", "just some text\n");
    EXPECT_EQ(error_of<RPMError>([&] { Pkgreader r(t / "text.rpm"); }),
              "reached end of file without finding magic char \u008e");
    try {
        Pkgreader r(t / "missing.rpm");
        ADD_FAILURE();
    } catch (const tool::OSError& e) {
        EXPECT_EQ(e.err, ENOENT);
        EXPECT_STREQ(e.kind(), "FileNotFoundError");
    }
    EXPECT_THROW(Pkgreader(t / "text.rpm", "r"), tool::ValueError);
}

TEST(Pkgreader, ListsAreCopiesOrTheReaderOwn) {
    TempDir t;
    Pkgreader r(write_rpm(t, "p.rpm", gzip(Cpio().add("./a", 0100644, "x").add("./b", 0100644, "y").done())));
    auto names = r.file_list();
    names.clear();
    EXPECT_EQ(r.file_list().size(), 2u);
    r.file_holders().pop_back();
    EXPECT_EQ(r.file_list(), std::vector<std::string>{"/a"});
}

TEST(Pkgreader, ExtractDecidesMembershipByTheListing) {
    TempDir t;
    std::filesystem::create_directories(t / "x");
    {
        // A closed reader of an empty package: unknown names are skipped without a new walk.
        Pkgreader r(write_rpm(t, "e.rpm", gzip(Cpio().done())));
        r.close();
        EXPECT_TRUE(r.extract(t / "x", std::vector<std::string>{"/a"}).empty());
    }
    Pkgreader r(write_rpm(t, "p.rpm", gzip(Cpio().add("./a", 0100644, "x").add("./b", 0100644, "y").done())));
    r.file_holders().pop_back();
    EXPECT_EQ(r.extract(t / "x", std::vector<std::string>{"/a", "/b"}), std::vector<std::string>{t / "x/a"})
        << "a name taken out of the listing is not extracted";
    EXPECT_FALSE(tool::ospath::lexists(t / "x/b"));
}

TEST(Pkgreader, EmptyListingIsWalkedAgainOnLookup) {
    TempDir t;
    Pkgreader r(write_rpm(t, "e.rpm", gzip(Cpio().done())));
    EXPECT_EQ(r.get_file_holder("/a"), nullptr);
    EXPECT_EQ(r.get_file_holder("/a"), nullptr);
    EXPECT_TRUE(r.file_holders().empty());
}

// =============================================================================================
// Payload entries

TEST(FileHolder, WritesAndLinks) {
    TempDir t;
    Pkgreader r(
        write_rpm(t, "p.rpm",
                  gzip(Cpio().add("./f", 0100644, "content").add("./e", 0100644, "").add("./l", 0120777, "f").done())));
    auto f = r.get_file_holder("/f");
    testsupport::write_file(t / "out", "old and longer content");
    f->write_to_out_file(t / "out");
    EXPECT_EQ(testsupport::read_file(t / "out"), "content");
    f->write_to_out_file(t / "out2");
    EXPECT_EQ(testsupport::read_file(t / "out2"), "content") << "a second write gives the same bytes";
    r.get_file_holder("/e")->write_to_out_file(t / "empty");
    EXPECT_EQ(testsupport::read_file(t / "empty"), "");
    EXPECT_THROW(f->write_to_out_file(t / "no/such/dir/x"), tool::OSError);

    auto l = r.get_file_holder("/l");
    FileWrapper& w = l->file_object();
    w.seek(1);
    EXPECT_EQ(l->link_to(), "f");
    EXPECT_EQ(w.tell(), 1);
    l->create_symbol_link(t / "link");
    EXPECT_EQ(std::filesystem::read_symlink(t / "link"), "f");
    try {
        l->create_symbol_link(t / "out");
        ADD_FAILURE();
    } catch (const tool::OSError& e) {
        EXPECT_EQ(e.err, EEXIST);
    }
    EXPECT_EQ(testsupport::read_file(t / "out"), "content");
    r.close();
    EXPECT_EQ(l->link_to(), "f");
    EXPECT_EQ(l->name(), "/l");
    EXPECT_EQ(l->package_name(), "p.rpm");
    EXPECT_TRUE(l->is_symbol_link());
}

// =============================================================================================
// Extraction

TEST(Extract, HandMadeCases) {
    TempDir t;
    Cpio c;
    c.add("./usr/bin/ls", 0104755, "ELF")
        .add("./usr/lib64/libz.so", 0120777, "libz.so.1")
        .add("./run/fifo", 010644, "")
        .add("./dev/null", 020666, "");
    Pkgreader r(write_rpm(t, "p.rpm", gzip(c.done())));
    std::filesystem::create_directories(t / "x");

    EXPECT_TRUE(r.extract(t / "x", std::vector<std::string>{}).empty());
    EXPECT_TRUE(r.extract(t / "x", std::vector<std::string>{"/nope", "usr/bin/ls", "./usr/bin/ls"}).empty());
    EXPECT_TRUE(std::filesystem::is_empty(t / "x"));

    std::string rel = tool::ospath::relpath(t / "x", tool::ospath::abspath("."));
    auto out = r.extract(rel + "/");
    EXPECT_EQ(out, (std::vector<std::string>{t / "x/usr/bin/ls", t / "x/usr/lib64/libz.so"}));
    struct stat st;
    ASSERT_EQ(stat((t / "x/usr/bin/ls").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "no setuid bit";
    EXPECT_EQ(testsupport::read_file(t / "x/usr/bin/ls"), "ELF");
    EXPECT_EQ(std::filesystem::read_symlink(t / "x/usr/lib64/libz.so"), "libz.so.1");
    EXPECT_FALSE(tool::ospath::lexists(t / "x/run/fifo")) << "no FIFOs";
    EXPECT_FALSE(tool::ospath::lexists(t / "x/dev/null")) << "no devices";
    EXPECT_FALSE(tool::ospath::lexists(t / "x/run")) << "no parents for skipped entries";
    std::filesystem::create_directory(t / "probe");
    struct stat probe;
    ASSERT_EQ(stat((t / "probe").c_str(), &probe), 0);
    ASSERT_EQ(stat((t / "x/usr/bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, probe.st_mode & 07777) << "the default directory mode";

    // A link already standing at the path stays as it is and is not reported.
    auto again = r.extract(t / "x", std::vector<std::string>{"/usr/lib64/libz.so", "/usr/bin/ls"});
    EXPECT_EQ(again, std::vector<std::string>{t / "x/usr/bin/ls"});

    EXPECT_EQ(error_of<FileNotFoundError>([&] { r.extract(t / "missing"); }), t / "missing is not a directory");
    EXPECT_EQ(error_of<FileNotFoundError>([&] { r.extract(t / "x/usr/bin/ls"); }),
              t / "x/usr/bin/ls is not a directory");
}

TEST(Extract, RefusesToLeaveTheDestination) {
    TempDir t;
    std::filesystem::create_directories(t / "x");
    {
        Pkgreader r(write_rpm(t, "up.rpm",
                              gzip(Cpio().add("./ok", 0100644, "fine").add("./../x2/f", 0100644, "bad").done())));
        EXPECT_EQ(error_of<tool::ValueError>([&] { r.extract(t / "x"); }), "错误路径: " + t / "x2");
        EXPECT_FALSE(tool::ospath::lexists(t / "x2"));
        EXPECT_FALSE(tool::ospath::lexists(t / "x/ok")) << "a failed extract removes what it wrote";
        EXPECT_EQ(error_of<tool::ValueError>([&] { r.make_parent_dirs(t / "x", "/../x2/f"); }),
                  "错误路径: " + t / "x2");
        EXPECT_EQ(r.make_parent_dirs(t / "x", "f"), std::nullopt);
        EXPECT_EQ(r.make_parent_dirs(t / "x", "/a/b/f"), t / "x/a/b");
        EXPECT_TRUE(tool::ospath::isdir(t / "x/a/b"));
        std::filesystem::remove_all(t / "x/a");
    }
    {
        // A link to / followed by an entry below it: nothing is written through the link.
        Pkgreader r(write_rpm(t, "ln.rpm",
                              gzip(Cpio().add("./a", 0120777, "/").add("./a/etc/f", 0100644, "bad").done())));
        EXPECT_EQ(error_of<tool::ValueError>([&] { r.extract(t / "x"); }), "错误路径: " + t / "x/a/etc");
        EXPECT_FALSE(tool::ospath::lexists(t / "x/a"));
        auto only_link = r.extract(t / "x", std::vector<std::string>{"/a"});
        EXPECT_EQ(only_link, std::vector<std::string>{t / "x/a"});
        std::filesystem::remove(t / "x/a");
    }
    {
        // A link inside the destination is not written through either.
        Pkgreader r(write_rpm(t, "in.rpm", gzip(Cpio().add("./d", 0120777, ".").add("./d/f", 0100644, "x").done())));
        EXPECT_THROW(r.extract(t / "x"), tool::ValueError);
        EXPECT_FALSE(tool::ospath::lexists(t / "x/f"));
        EXPECT_FALSE(tool::ospath::lexists(t / "x/d"));
    }
    // Destination /tmp/x holds /tmp/x/usr but not /tmp/x2: components are compared, not text.
    {
        Pkgreader r(write_rpm(t, "sib.rpm", gzip(Cpio().add("./../x2/g", 0100644, "bad").done())));
        std::filesystem::create_directories(t / "x2");
        EXPECT_THROW(r.extract(t / "x"), tool::ValueError);
        EXPECT_FALSE(tool::ospath::lexists(t / "x2/g"));
    }
}

TEST(Extract, FileInTheWayOfADirectory) {
    TempDir t;
    Pkgreader r(write_rpm(t, "p.rpm", gzip(Cpio().add("./d/f", 0100644, "x").add("./d/sub/g", 0100644, "y").done())));
    std::filesystem::create_directories(t / "x");
    testsupport::write_file(t / "x/d", "a plain file");
    struct {
        std::function<void()> call;
        int err;
        std::string path;
    } cases[] = {
        {[&] { r.make_parent_dirs(t / "x", "/d/f"); }, EEXIST, t / "x/d"},
        {[&] { r.make_parent_dirs(t / "x", "/d/sub/g"); }, ENOTDIR, t / "x/d/sub"},
        {[&] { r.extract(t / "x"); }, EEXIST, t / "x/d"},
        {[&] { r.extract(t / "x", std::vector<std::string>{"/d/sub/g"}); }, ENOTDIR, t / "x/d/sub"},
    };
    for (auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.path << ": no error";
        } catch (const tool::OSError& e) {
            EXPECT_EQ(e.err, c.err) << e.what();
            EXPECT_EQ(e.path, c.path) << e.what();
        }
    }
    EXPECT_EQ(testsupport::read_file(t / "x/d"), "a plain file");
}

TEST(Extract, SameTreeAsRpm2cpio) {
    for (const char* name : {"pkgr-gzip", "pkgr-xz", "pkgr-zstd"}) {
        SCOPED_TRACE(name);
        TempDir t;
        std::string rpm = pkg(name);
        std::filesystem::create_directories(t / "ours");
        std::filesystem::create_directories(t / "cpio");
        Pkgreader r(rpm);
        auto written = r.extract(t / "ours");
        std::string archive = run_out({"rpm2cpio", rpm});
        tool::SpawnOptions opt;
        opt.input = archive;
        opt.cwd = t / "cpio";
        auto res = tool::run_process({"cpio", "-idm", "--quiet", "--no-absolute-filenames"}, opt);
        ASSERT_EQ(res.status, 0) << res.err;

        auto ours = scan_tree(t / "ours"), theirs = scan_tree(t / "cpio");
        for (auto& [p, n] : theirs) {
            if (n.type == 'p') {
                EXPECT_EQ(ours.count(p), 0u) << p << ": FIFOs are not made";
                continue;
            }
            if (n.type == 'd') continue;  // directory entries: checked below as parents
            ASSERT_EQ(ours.count(p), 1u) << p;
            Node want = n;
            want.mode &= ~06000u;
            EXPECT_EQ(ours[p], want) << p << " " << ours[p].type << std::oct << ours[p].mode << " vs " << want.mode;
        }
        for (auto& [p, n] : ours) {
            ASSERT_EQ(theirs.count(p), 1u) << p << " is not in the archive";
            EXPECT_EQ(theirs[p].type, n.type) << p;
        }
        // Every listed non-special entry was reported, in archive order.
        std::vector<std::string> want;
        for (auto& h : r.file_holders())
            if (!tool::SafeTree::is_special(static_cast<mode_t>(h->mode()))) want.push_back(t / "ours" + h->name());
        EXPECT_EQ(written, want);
        EXPECT_EQ(ours["/usr/bin/pkgr-suid"].mode, 0755u);
        EXPECT_EQ(ours["/usr/bin/pkgr-sgid"].mode, 0755u);
        EXPECT_EQ(ours["/usr/share/pkgr/hard-b"].data, "shared data\n");
        EXPECT_EQ(ours["/usr/share/pkgr/hard-a"].ino, ours["/usr/share/pkgr/hard-c"].ino);
        EXPECT_EQ(ours["/usr/share/pkgr/dir-link"].data, "sub/deeper");
    }
}

TEST(Extract, HeaderFileNamesAsPaths) {
    TempDir t;
    std::filesystem::create_directories(t / "x");
    Pkgreader r(pkg("pkgr-xz"));
    // The header's file names, rebuilt from its directory table (raw values: byte strings).
    Json bn = r.get("basenames"), dn = r.get("dirnames"), di = r.get("dirindexes");
    std::vector<std::string> names, want;
    for (size_t i = 0; i < bn.size(); ++i) {
        auto& b = bn[i].get_binary();
        auto& d = dn[di[i].get<size_t>()].get_binary();
        names.push_back(std::string(d.begin(), d.end()) + std::string(b.begin(), b.end()));
        auto h = r.get_file_holder(names.back());
        if (h && !tool::SafeTree::is_special(static_cast<mode_t>(h->mode()))) want.push_back(t / "x" + names.back());
    }
    ASSERT_GT(want.size(), 10u);
    names.push_back("/not/in/package");
    EXPECT_EQ(r.extract(t / "x", names), want);
    EXPECT_EQ(testsupport::read_file(t / "x/usr/share/pkgr/hard-b"), "shared data\n");
    EXPECT_EQ(testsupport::read_file(t / "x/usr/share/pkgr/hard-a"), "shared data\n");
}

// =============================================================================================
// Header dictionary

TEST(GetHdr, KeysOrderAndValues) {
    TempDir t;
    HeaderBuilder sig, main;
    sig.i32(1000, {200000}).bin(269, "d1g3st").i32(1007, {123456}).i32(1008, {99}).str(1002, "sigrel");
    main.str(1000, "demo")
        .str(1007, "builder.example")
        .str(1002, "1")
        .i16(1030, {-32348, 16877})
        .arr(1117, {"ok", "caf\xc3\xa9"})
        .arr(1118, {"fine", "bad\xff"})
        .bin(1012, "ASCII")
        .bin(1013, "\xff\xfe")
        .raw(100, RPM_INT32_TYPE, 0, 1)
        .i32(1046, {1});
    std::string path = t / "p.rpm";
    testsupport::write_file(path, rpm_bytes(sig, main, ""));
    Json h = get_hdr(path);
    std::vector<std::string> keys;
    for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {
        "name",     "md5",   "buildhost", "installtime", "release",     "filemodes",        "basenames",
        "dirnames", "gif",   "xpm",       "100",         "archivesize", "rpm_header_start", "rpm_header_end",
        "sigsize",  "epoch", "rpm_path",  "hashtype",    "hash"};
    EXPECT_EQ(keys, want);
    EXPECT_EQ(h["name"], "demo");
    EXPECT_EQ(h["buildhost"], "builder.example");
    EXPECT_EQ(h["release"], "1");
    EXPECT_EQ(h["installtime"], 99);
    EXPECT_EQ(h["archivesize"], 123456);
    EXPECT_EQ(h["sigsize"], 200000);
    EXPECT_EQ(h["filemodes"], Json::array({-32348, 16877}));
    EXPECT_EQ(h["basenames"], Json::array({"ok", "caf\xc3\xa9"}));
    EXPECT_EQ(h["dirnames"], Json::array({bin("fine"), bin("bad\xff")}))
        << "one bad element keeps the whole list bytes";
    EXPECT_EQ(h["gif"], "ASCII");
    EXPECT_EQ(h["xpm"], bin("\xff\xfe"));
    EXPECT_EQ(h["epoch"], 0);
    EXPECT_EQ(h["rpm_path"], path);
    EXPECT_EQ(h["hashtype"], "md5");
    EXPECT_EQ(h["hash"], "d1g3st");
    const int64_t start = pad8(kLead + sig.bytes()).size();
    EXPECT_EQ(h["rpm_header_start"], start);
    EXPECT_EQ(h["rpm_header_end"], start + static_cast<int64_t>(main.bytes().size()));
    EXPECT_THROW(tool::json_dumps(h), tool::TypeError) << "bytes are not JSON text";
}

TEST(GetHdr, StringArraysDecodeWhole) {
    TempDir t;
    HeaderBuilder sig, main;
    main.str(1000, "n")
        .arr(1117, {"caf\xc3", "\xa9"})             // a character split across two strings
        .arr(1118, {"\xc3\xa9t\xc3\xa9", "", "x"})  // valid, an empty string included
        .arr(1097, {"a", "\xe2\x82"})               // cut short at the end
        .raw(1039, RPM_STRING_ARRAY_TYPE, 0, 3);    // over the name and the first array
    testsupport::write_file(t / "a.rpm", rpm_bytes(sig, main, ""));
    Json h = get_hdr(t / "a.rpm");
    EXPECT_EQ(h["basenames"], Json::array({bin("caf\xc3"), bin("\xa9")}));
    EXPECT_EQ(h["dirnames"], Json::array({"\xc3\xa9t\xc3\xa9", "", "x"}));
    EXPECT_EQ(h["filelangs"], Json::array({bin("a"), bin("\xe2\x82")}));
    EXPECT_EQ(h["fileusername"], Json::array({bin("n"), bin("caf\xc3"), bin("\xa9")}));
}

TEST(GetHdr, HashChoiceAndEpoch) {
    TempDir t;
    struct {
        const char* what;
        std::function<void(HeaderBuilder&)> sig;
        std::function<void(HeaderBuilder&)> main;
        Json hashtype, hash, epoch;
    } cases[] = {
        {"sha256 wins", [](HeaderBuilder& s) { s.str(273, "ab12").str(269, "md"); }, [](HeaderBuilder&) {}, "sha256",
         "ab12", 0},
        {"md5 only", [](HeaderBuilder& s) { s.str(269, "md"); }, [](HeaderBuilder& m) { m.i32(1003, {2}); }, "md5",
         "md", 2},
        {"neither", [](HeaderBuilder&) {}, [](HeaderBuilder& m) { m.i32(1003, {0}); }, "", "", 0},
    };
    for (auto& c : cases) {
        HeaderBuilder sig, main;
        c.sig(sig);
        main.str(1000, "n");
        c.main(main);
        testsupport::write_file(t / "h.rpm", rpm_bytes(sig, main, ""));
        Json h = get_hdr("./" + tool::ospath::relpath(t / "h.rpm", tool::ospath::abspath(".")));
        EXPECT_EQ(h["hashtype"], c.hashtype) << c.what;
        EXPECT_EQ(h["hash"], c.hash) << c.what;
        EXPECT_EQ(h["epoch"], c.epoch) << c.what;
        EXPECT_TRUE(h["archivesize"].is_null()) << c.what;
        EXPECT_TRUE(h["rpm_path"].get<std::string>().starts_with("./")) << "the path as given";
    }
    HeaderBuilder wide, main;
    wide.raw(271, RPM_INT64_TYPE, 0, 1)
        .raw(270, RPM_INT64_TYPE, 8, 1)
        .store_bytes(be32(1) + be32(0) + be32(0) + be32(9));
    main.str(1000, "n");
    testsupport::write_file(t / "w.rpm", rpm_bytes(wide, main, ""));
    Json h = get_hdr(t / "w.rpm");
    EXPECT_EQ(h["archivesize"], int64_t{1} << 32);
    EXPECT_EQ(h["sigsize"], 9);
}

TEST(GetHdr, Failures) {
    TempDir t;
    EXPECT_THROW(get_hdr(t / "missing.rpm"), tool::OSError);
    std::filesystem::create_directories(t / "dir.rpm");
    for (auto& open :
         std::vector<std::function<void()>>{[&] { get_hdr(t / "dir.rpm"); }, [&] { Pkgreader r(t / "dir.rpm"); }}) {
        try {
            open();
            ADD_FAILURE() << "a directory read as a package";
        } catch (const tool::OSError& e) {
            EXPECT_EQ(e.err, EISDIR);
            EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + t / "dir.rpm" + "'");
        }
    }
    testsupport::write_file(t / "sig-only.rpm", kLead + HeaderBuilder().i32(1000, {1}).bytes());
    EXPECT_THROW(get_hdr(t / "sig-only.rpm"), RPMError);
}

namespace {

// The header dictionary read the plain way: whole file in memory, one value at a time, keys
// set through the object's own operator[]. get_hdr must give the same keys, order and values.
Json plain_hdr(const std::string& path) {
    const std::string d = testsupport::read_file(path);
    auto u32 = [&](size_t at) {
        return static_cast<int32_t>((uint32_t{static_cast<unsigned char>(d.at(at))} << 24) |
                                    (uint32_t{static_cast<unsigned char>(d.at(at + 1))} << 16) |
                                    (uint32_t{static_cast<unsigned char>(d.at(at + 2))} << 8) |
                                    uint32_t{static_cast<unsigned char>(d.at(at + 3))});
    };
    auto text = [](const std::string& b) { return tool::is_valid_utf8(b) ? Json(b) : bin(b); };
    Json dict = Json::object();
    Json archivesize, sigsize;
    int64_t start = 0, end = 0;
    size_t pos = 0;
    for (int h = 0; h < 2; ++h) {
        pos = d.find('\x8e', pos);
        start = static_cast<int64_t>(pos);
        const int32_t n = u32(pos + 8);
        const size_t store = pos + 16 + 16 * static_cast<size_t>(n);
        const std::string data = d.substr(store, static_cast<size_t>(u32(pos + 12)));
        for (int32_t i = 0; i < n; ++i) {
            const size_t e = pos + 16 + 16 * static_cast<size_t>(i);
            const int32_t tag = u32(e), typ = u32(e + 4), off = u32(e + 8), count = u32(e + 12);
            Json v;
            if (typ == RPM_INT16_TYPE || typ == RPM_INT32_TYPE || typ == RPM_INT64_TYPE) {
                const int w = typ == RPM_INT16_TYPE ? 2 : typ == RPM_INT32_TYPE ? 4 : 8;
                Json list = Json::array();
                for (int32_t k = 0; k < count; ++k) {
                    uint64_t x = 0;
                    for (int b = 0; b < w; ++b) x = x << 8 | static_cast<unsigned char>(data.at(off + k * w + b));
                    int64_t s = w == 2   ? int64_t{static_cast<int16_t>(x)}
                                : w == 4 ? int64_t{static_cast<int32_t>(x)}
                                         : static_cast<int64_t>(x);
                    list.push_back(s);
                }
                v = count == 1 ? list[0] : list;
            } else if (typ == RPM_BIN_TYPE) {
                v = text(data.substr(off, count));
            } else if (typ == RPM_STRING_ARRAY_TYPE ||
                       ((typ == RPM_STRING_TYPE || typ == RPM_I18NSTRING_TYPE) && count > 1)) {
                std::vector<std::string> items;
                std::string all;
                for (size_t p = off; static_cast<int32_t>(items.size()) < count; p += items.back().size() + 1) {
                    items.push_back(data.substr(p, data.find('\0', p) - p));
                    all += items.back();
                }
                v = Json::array();
                for (auto& s : items) v.push_back(tool::is_valid_utf8(all) ? Json(s) : bin(s));
            } else if (typ == RPM_STRING_TYPE || typ == RPM_I18NSTRING_TYPE) {
                v = text(data.substr(off, data.find('\0', off) - off));
            } else {
                v = "couldn't take the data for " + std::to_string(typ);
            }
            auto name = rtags().find(tag);
            dict[name == rtags().end() ? std::to_string(tag) : std::string(name->second)] = v;
        }
        end = static_cast<int64_t>(store + data.size());
        pos = static_cast<size_t>(end);
        if (h == 0) {
            archivesize = dict.contains("buildhost") ? dict["buildhost"] : dict.value("longarchivesize", Json());
            sigsize = dict.contains("name") ? dict["name"] : dict.value("longsigsize", Json());
        }
    }
    dict["rpm_header_start"] = start;
    dict["rpm_header_end"] = end;
    dict["archivesize"] = archivesize;
    dict["sigsize"] = sigsize;
    dict["epoch"] = dict.value("serial", Json(0));
    dict["rpm_path"] = path;
    const bool sha = dict.contains("sha256header"), md5 = dict.contains("md5");
    dict["hashtype"] = sha ? "sha256" : md5 ? "md5" : "";
    dict["hash"] = sha ? dict["sha256header"] : md5 ? dict["md5"] : Json("");
    return dict;
}

std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    return keys;
}

/// Every fixture package, two source packages and a made package with every value type, texts
/// and bytes, repeated and unnamed tags and a large file list (made below `t`).
std::vector<std::string> comparison_packages(const TempDir& t) {
    std::vector<std::string> paths;
    for (const std::string repo : {"pkgreader", "base", "sheetrows"})
        for (auto& p : testsupport::fixture_rpms(repo)) paths.push_back(p);
    for (auto& name : {"pkgr-gzip-1.0-1.src.rpm", "pkgr-empty-0.1-1.src.rpm"})
        paths.push_back(testsupport::fixture_srpm(name, "pkgreader"));
    HeaderBuilder sig, main;
    sig.i32(1000, {7})
        .str(1007, "sig-host")
        .raw(271, RPM_INT64_TYPE, 0, 1)
        .str(269, std::string("m\xff") + "d")
        .i32(257, {3});
    std::vector<std::string> names, digests, langs;
    std::vector<int32_t> sizes;
    std::vector<int16_t> modes;
    for (int i = 0; i < 3000; ++i) {
        names.push_back("file-with-a-longer-name-" + std::to_string(i) + ".txt");
        digests.push_back(std::string(64, static_cast<char>('a' + i % 6)));
        langs.push_back(i % 2 ? "" : "de");
        sizes.push_back(i * 1000 - 7);
        modes.push_back(static_cast<int16_t>(i % 2 ? -32348 : 16877));
    }
    // clang-format off
    main.str(1000, "big").str(1007, "main-host").arr(1117, names).arr(1035, digests).arr(1097, langs)
        .i32(1028, sizes).i16(1030, modes).i32(1006, {42}).arr(1118, {"/usr/", "caf\xc3"})
        .str(1004, "summ\xc3\xa9").bin(1012, std::string("\xff\0x", 3)).bin(1013, "plain").raw(1019, RPM_CHAR_TYPE, 0, 1)
        .raw(1020, RPM_NULL_TYPE, 0, 0).raw(1021, RPM_INT8_TYPE, 0, 2).raw(4321, RPM_INT64_TYPE, 0, 2)
        .raw(1016, RPM_I18NSTRING_TYPE, 0, 2).i32(1003, {5}).i32(1046, {99}).raw(-7, RPM_INT32_TYPE, 0, 1)
        // clang-format on
        .str(1000, "big-again");
    testsupport::write_file(t / "made.rpm", rpm_bytes(sig, main, ""));
    paths.push_back(t / "made.rpm");
    return paths;
}

}  // namespace

TEST(GetHdr, SameAsPlainReading) {
    TempDir t;
    for (auto& path : comparison_packages(t)) {
        SCOPED_TRACE(path);
        const Json got = get_hdr(path);
        const Json want = plain_hdr(path);
        EXPECT_EQ(keys_of(got), keys_of(want));
        EXPECT_EQ(got, want);
    }
}

TEST(CompactHdr, ViewEqualsTheDictionaryKeyByKey) {
    TempDir t;
    for (auto& path : comparison_packages(t)) {
        SCOPED_TRACE(path);
        CompactHdr hdr = CompactHdr::read(path);
        Json want = plain_hdr(path);
        {
            const HdrView view(hdr);
            ASSERT_EQ(view.keys(), keys_of(want));
            // Asked in reverse: a value must not depend on what was decoded before it.
            for (auto it = want.rbegin(); it != want.rend(); ++it) {
                const Json* v = view.find(it.key());
                ASSERT_NE(v, nullptr) << it.key();
                EXPECT_EQ(*v, it.value()) << it.key();
                EXPECT_EQ(view.find(it.key()), v) << "decoded once, kept by the view";
            }
        }
        EXPECT_EQ(hdr.to_json(), want);
        EXPECT_EQ(hdr.header_bytes(),
                  static_cast<size_t>(want["rpm_header_end"].get<int64_t>() - want["rpm_header_start"].get<int64_t>() -
                                      16 + hdr.signature().bytes()));
        // The package key joins last, as set_pkg_key adds it to the dictionary.
        PkgKeyGen gen;
        gen.set_pkg_key(want);
        EXPECT_EQ(&gen.set_pkg_key(hdr), &hdr);
        want["pkg_key"] = 2;
        EXPECT_EQ(hdr.to_json(), want);
        EXPECT_EQ(keys_of(hdr.to_json()), keys_of(want));
        EXPECT_EQ(hdr.at("pkg_key"), 2);

        // Packed for holding, the header reads the same through a view, whole and by key.
        const size_t bytes = hdr.header_bytes();
        hdr.pack();
        ASSERT_TRUE(hdr.packed());
        EXPECT_LT(hdr.packed_bytes(), bytes);
        EXPECT_EQ(hdr.header_bytes(), bytes);
        EXPECT_EQ(hdr.to_json(), want);
        const HdrView packed_view(hdr);
        EXPECT_EQ(packed_view.keys(), keys_of(want));
        for (auto it = want.begin(); it != want.end(); ++it) {
            const Json* v = packed_view.find(it.key());
            ASSERT_NE(v, nullptr) << it.key();
            EXPECT_EQ(*v, it.value()) << it.key();
        }
        EXPECT_EQ(hdr.unpacked().to_json(), want);
        EXPECT_FALSE(hdr.unpacked().packed());
    }
}

TEST(CompactHdr, KeysThatNoHeaderHolds) {
    TempDir t;
    HeaderBuilder sig, main;
    main.str(1000, "n").i32(100, {1}).i32(-7, {2}).i32(1027, {3});
    testsupport::write_file(t / "k.rpm", rpm_bytes(sig, main, ""));
    const CompactHdr hdr = CompactHdr::read(t / "k.rpm");
    const HdrView view(hdr);
    EXPECT_EQ(*view.find("100"), 1);
    EXPECT_EQ(*view.find("-7"), 2);
    EXPECT_EQ(*view.find("1027"), 3) << "1027 has no name of its own";
    for (const char* key : {"0100", "+100", "100 ", "1000", "-07", "filenames", "Name", "", "pkg_key", "sigsize "})
        EXPECT_EQ(view.find(key), nullptr) << key;
    EXPECT_TRUE(view.find("sigsize")->is_null());
    EXPECT_FALSE(hdr.contains("pkg_key"));
    EXPECT_THROW(hdr.at("pkg_key"), tool::KeyError);
}

TEST(CompactHdr, HeadersWithoutBytesCopyAndPack) {
    // Two headers of no entries and no store: nothing to copy, which must not reach memcpy as a
    // null pointer (the sanitizer build stops on it).
    TempDir t;
    testsupport::write_file(t / "e.rpm", rpm_bytes(HeaderBuilder(), HeaderBuilder(), ""));
    CompactHdr hdr = CompactHdr::read(t / "e.rpm");
    ASSERT_EQ(hdr.header_bytes(), 0u);
    const Json want = hdr.to_json();
    const CompactHdr copy = hdr.unpacked();
    EXPECT_EQ(copy.header_bytes(), 0u);
    EXPECT_EQ(copy.to_json(), want);
    hdr.pack();
    EXPECT_EQ(hdr.unpacked().to_json(), want);
}

TEST(CompactHdr, FailsWhereTheFullDecodingFails) {
    // Each package read through the full decoding of both headers and through the compact form
    // must fail alike: the same kind and text from the same entry.
    TempDir t;
    auto bad = [](HeaderBuilder& h, const std::string& which) -> HeaderBuilder& {
        if (which == "short int") return h.raw(1028, RPM_INT32_TYPE, 0, 400);
        if (which == "string count 0") return h.raw(1004, RPM_STRING_TYPE, 0, 0);
        if (which == "string past the store") return h.raw(1004, RPM_I18NSTRING_TYPE, 1 << 20, 1);
        if (which == "string without NUL")
            return h.bin(1012, "abc").raw(1004, RPM_STRING_TYPE, static_cast<int32_t>(h.store_size()) - 3, 1);
        return h;
    };
    const std::vector<std::string> faults = {"short int", "string count 0", "string past the store",
                                             "string without NUL"};
    int n = 0;
    for (const auto& first : faults)
        for (const auto& second : faults)
            for (bool in_sig : {true, false}) {
                HeaderBuilder sig, main;
                main.str(1000, "n");
                HeaderBuilder& h = in_sig ? sig : main;
                bad(h.arr(1117, {"ok"}), first);
                bad(h, second);
                const std::string path = t / ("f" + std::to_string(n++) + ".rpm");
                // A main header cut short after a bad signature: the signature's error comes first.
                std::string bytes = rpm_bytes(sig, main, "");
                if (in_sig) bytes.resize(bytes.size() - 3);
                testsupport::write_file(path, bytes);
                std::string want, got;
                try {
                    FileStream f(path);
                    read_a_header(f);
                    read_a_header(f);
                } catch (const tool::PyError& e) {
                    want = std::string(e.kind()) + ": " + e.what();
                }
                try {
                    CompactHdr::read(path);
                } catch (const tool::PyError& e) {
                    got = std::string(e.kind()) + ": " + e.what();
                }
                EXPECT_FALSE(want.empty()) << first << ", " << second;
                EXPECT_EQ(got, want) << first << ", " << second << (in_sig ? " in the signature" : "");
            }
}

TEST(CompactHdr, FileRowsEqualTheDictionarysRows) {
    // The file walk reads a compact header's own entries; through the JSON dictionary of the
    // same file it must give the same rows, or fail with the same error kind.
    enum : int32_t { kModes = 1030, kFlags = 1037, kIndexes = 1116, kBases = 1117, kDirs = 1118 };
    const int16_t dir = 0x41ED, file = static_cast<int16_t>(0x81A4), link = static_cast<int16_t>(0xA1FF);
    struct Case {
        const char* name;
        std::function<void(HeaderBuilder& sig, HeaderBuilder& main)> build;
        const char* fails;  // error kind, or null
    };
    auto usual = [&](HeaderBuilder& m) -> HeaderBuilder& {
        return m.arr(kDirs, {"/usr/", "/etc/x/"})
            .arr(kBases, {"a", "b", "c", "d"})
            .i32(kIndexes, {0, 1, 1, 0})
            .i16(kModes, {file, dir, link, file});
    };
    const std::vector<Case> cases = {
        {"plain, a ghost among them",
         [&](auto&, auto& m) {
             usual(m).i32(kFlags, {0, 0, 64, 1});
         },
         nullptr},
        {"no flags", [&](auto&, auto& m) { usual(m); }, nullptr},
        {"flags of count 0", [&](auto&, auto& m) { usual(m).raw(kFlags, RPM_INT32_TYPE, 0, 0); }, nullptr},
        {"one flag for every file", [&](auto&, auto& m) { usual(m).i32(kFlags, {64}); }, nullptr},
        {"flags only in the signature",
         [&](auto& s, auto& m) {
             usual(m), s.i32(kFlags, {64, 0, 0, 64});
         },
         nullptr},
        {"one index and mode for every file",
         [&](auto&, auto& m) {
             m.arr(kDirs, {"/d"}).arr(kBases, {"x", "y"}).i32(kIndexes, {0}).i16(kModes, {dir});
         },
         nullptr},
        {"names that are no UTF-8",
         [&](auto&, auto& m) {
             m.arr(kDirs, {"/r\xff/"}).arr(kBases, {"caf\xe9", "/abs"}).i32(kIndexes, {0, 0}).i16(kModes, {file, file});
         },
         nullptr},
        {"base names clipped to the store",
         [&](auto&, auto& m) {
             m.arr(kDirs, {"/d/"}).i32(kIndexes, {0, 0}).i16(kModes, {file, file});
             const int32_t at = static_cast<int32_t>(m.store_size());
             m.store_bytes(std::string("p\0q\0tail", 8)).raw(kBases, RPM_STRING_ARRAY_TYPE, at, 9);
         },
         nullptr},
        {"no base names", [&](auto&, auto& m) { m.raw(kBases, RPM_STRING_ARRAY_TYPE, 0, 0); }, nullptr},
        {"short flags",
         [&](auto&, auto& m) {
             usual(m).i32(kFlags, {0, 64});
         },
         "IndexError"},
        {"short modes",
         [&](auto&, auto& m) {
             m.arr(kDirs, {"/"})
                 .arr(kBases, {"a", "b"})
                 .i32(kIndexes, {0, 0})
                 .i16(kModes, {file, file})
                 .raw(kModes, RPM_INT16_TYPE, 0, 0);
         },
         "IndexError"},
        {"index past the directories",
         [&](auto&, auto& m) {
             m.arr(kDirs, {"/"}).arr(kBases, {"a", "b"}).i32(kIndexes, {0, 1}).i16(kModes, {file, file});
         },
         "IndexError"},
        {"negative index",
         [&](auto&, auto& m) { m.arr(kDirs, {"/"}).arr(kBases, {"a"}).i32(kIndexes, {-1}).i16(kModes, {file}); },
         "IndexError"},
        {"no directories", [&](auto&, auto& m) { m.arr(kBases, {"a"}).i32(kIndexes, {0}).i16(kModes, {file}); },
         "KeyError"},
        {"no indexes", [&](auto&, auto& m) { m.arr(kDirs, {"/"}).arr(kBases, {"a"}).i16(kModes, {file}); }, "KeyError"},
        {"one base name as a plain string",
         [&](auto&, auto& m) { m.arr(kDirs, {"/"}).str(kBases, "a").i32(kIndexes, {0}).i16(kModes, {file}); },
         "TypeError"},
        {"modes of another width",
         [&](auto&, auto& m) {
             m.arr(kDirs, {"/"}).arr(kBases, {"a", "b"}).i32(kIndexes, {0, 0}).i32(kModes, {0x41ED, 0x81A4});
         },
         nullptr},
        {"flags as a text", [&](auto&, auto& m) { usual(m).str(kFlags, "64"); }, nullptr},
    };
    TempDir t;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderBuilder sig, main;
        main.str(1000, "n");
        c.build(sig, main);
        const std::string path = t / ("w" + std::to_string(n++) + ".rpm");
        testsupport::write_file(path, rpm_bytes(sig, main, ""));
        CompactHdr hdr = CompactHdr::read(path);
        hdr.set_pkg_key(7);
        const Json dict = hdr.to_json();
        auto rows = [](const HdrView& v) {
            std::string error;
            Json out = Json::array();
            try {
                for (const auto& row : Primary::_get_files(v)) out.push_back(row);
                for (const auto& row : Filelists::_get_filelist(v)) out.push_back(row);
            } catch (const tool::PyError& e) {
                error = e.kind();
            }
            return std::make_pair(out, error);
        };
        const auto want = rows(HdrView(dict));
        EXPECT_EQ(want.second, c.fails ? c.fails : "");
        EXPECT_EQ(rows(HdrView(hdr)), want);
        hdr.pack();
        EXPECT_EQ(rows(HdrView(hdr)), want) << "packed";
    }
}

TEST(PkgKeyGen, KeysAreUniqueAcrossThreads) {
    PkgKeyGen gen;
    Json first = Json::object();
    EXPECT_EQ(&gen.set_pkg_key(first), &first);
    EXPECT_EQ(first["pkg_key"], 1);
    std::vector<std::vector<int64_t>> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 500; ++k) {
                Json h = Json::object();
                seen[i].push_back(gen.set_pkg_key(h)["pkg_key"].get<int64_t>());
            }
        });
    for (auto& th : threads) th.join();
    std::set<int64_t> all;
    for (auto& v : seen) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.begin(), 2);
    EXPECT_EQ(*all.rbegin(), 4001);

    Json a = Json::object(), b = Json::object();
    int64_t before = gen1.set_pkg_key(a)["pkg_key"].get<int64_t>();
    gen2.set_pkg_key(b);
    gen2.set_pkg_key(b);
    EXPECT_EQ(gen1.set_pkg_key(a)["pkg_key"].get<int64_t>(), before + 1);
}

// =============================================================================================
// Cross-checks against rpm and createrepo_c on every fixture package

TEST(CrossCheck, HeaderOffsetsAndDigests) {
    for (const std::string repo : {"pkgreader", "base"}) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(testsupport::fixture_primary_db(repo).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        std::map<std::string, std::pair<int64_t, int64_t>> stored;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT location_href, rpm_header_start, rpm_header_end FROM packages", -1, &st,
                           nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            stored[tool::ospath::basename(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)))] = {
                sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2)};
        sqlite3_finalize(st);
        sqlite3_close(db);

        auto rpms = testsupport::fixture_rpms(repo);
        ASSERT_FALSE(rpms.empty());
        for (auto& path : rpms) {
            SCOPED_TRACE(path);
            Json h = get_hdr(path);
            auto it = stored.find(tool::ospath::basename(path));
            ASSERT_NE(it, stored.end());
            EXPECT_EQ(h["rpm_header_start"], it->second.first);
            EXPECT_EQ(h["rpm_header_end"], it->second.second);
            std::string q = run_out(
                {"rpm", "-qp", "--nosignature", "--nodigest", "--qf",
                 "%{SHA256HEADER}|%{NAME}|%{VERSION}|%{RELEASE}|%{ARCH}|%{SIGSIZE}|%{LONGARCHIVESIZE}|%{EPOCHNUM}",
                 path});
            auto f = tool::py_split(q, "|");
            ASSERT_EQ(f.size(), 8u) << q;
            EXPECT_EQ(h["hashtype"], "sha256");
            EXPECT_EQ(h["hash"], f[0]);
            EXPECT_EQ(h["name"], f[1]);
            EXPECT_EQ(h["version"], f[2]);
            EXPECT_EQ(h["release"], f[3]);
            EXPECT_EQ(h["arch"], f[4]);
            EXPECT_EQ(h["sigsize"], std::stoll(f[5]));
            EXPECT_EQ(h["archivesize"], std::stoll(f[6]));
            EXPECT_EQ(h["epoch"], std::stoll(f[7]));
            // The reader lists exactly the non-directory members the header names (bzip2 and
            // lzma payloads are handed to the gzip decoder and fail, see below).
            if (h["archive_compression"] == "bzip2" || h["archive_compression"] == "lzma") continue;
            Pkgreader r(path);
            std::string files = run_out({"rpm", "-qp", "--nosignature", "--nodigest", "--qf",
                                         "[%{FILENAMES}|%{FILEMODES:octal}\\n]", path});
            std::vector<std::string> want;
            for (auto& line : tool::py_splitlines(files)) {
                auto parts = tool::py_split(line, "|");
                if ((std::stoul(parts[1], nullptr, 8) & 040000) == 0) want.push_back(parts[0]);
            }
            std::sort(want.begin(), want.end());
            auto got = r.file_list();
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want);
        }
    }
}

TEST(CrossCheck, SourcePackagesAndFailingCompressors) {
    for (auto& name : {"pkgr-gzip-1.0-1.src.rpm", "pkgr-empty-0.1-1.src.rpm"}) {
        Json h = get_hdr(testsupport::fixture_srpm(name, "pkgreader"));
        EXPECT_EQ(h["hashtype"], "sha256") << name;
        Pkgreader r(testsupport::fixture_srpm(name, "pkgreader"));
        EXPECT_FALSE(r.file_list().empty()) << name;
    }
    EXPECT_TRUE(Pkgreader(pkg("pkgr-empty")).file_list().empty());
    EXPECT_EQ(get_hdr(pkg("pkgr-gzip"))["epoch"], 3);
    EXPECT_EQ(error_of<BadGzipFile>([] { Pkgreader r(pkg("pkgr-bzip2")); }), "Not a gzipped file (b'BZ')");
    EXPECT_EQ(error_of<BadGzipFile>([] { Pkgreader r(pkg("pkgr-lzma")); }), "Not a gzipped file (b']\\x00')");
    // Their headers still read.
    EXPECT_EQ(get_hdr(pkg("pkgr-bzip2"))["archive_compression"], "bzip2");
}
