/*
 * Checks the package reader from the bottom up: the tag table and value decoders, then the header
 * reader that uses them, the window and file streams under it, and finally Pkgreader, which joins
 * them. The lower layers run on byte strings held in memory, so a damaged field can be placed
 * exactly; the file stream and Pkgreader tests write real files into a temporary folder. Expected
 * errors are matched by class or by kind() and message, since callers tell a damaged package, a
 * short read and a failed open apart that way. Each test builds its own input, so none depends on
 * another having run.
 */
#include "ovdata/pkgreader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <type_traits>

#include "pkgreader_support.hpp"
#include "support/expect_error.hpp"
#include "support/fifounblock.hpp"

using namespace ovdata;
using namespace pkgreadertest;

// =============================================================================================
// Tag table, type codes, errors

TEST(TagTable, NamesAndGaps) {
    // Both directions have the same size, so a name given to two codes, or a code given two names,
    // would show up here as a difference.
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
    // A code without a name becomes its own decimal text, as 1027 and 5057 do, so an unknown tag
    // still gets a key and is not lost.
    for (auto& c : cases) EXPECT_EQ(tag_key(c.tag), c.key) << c.tag;
}

TEST(TagTable, TypeCodes) {
    const auto& t = type2Func();
    ASSERT_EQ(t.size(), 10u);
    // These codes are in the table with a null decoder, which is not the same as being absent:
    // at() would throw for a missing code. Whoever looks up a decoder here has to test for null
    // before calling it.
    for (int code : {0, 1, 2}) EXPECT_EQ(t.at(code), nullptr) << code;
    EXPECT_EQ(t.at(RPM_I18NSTRING_TYPE), t.at(RPM_STRING_TYPE));
    EXPECT_EQ(t.at(RPM_STRING_ARRAY_TYPE), &take_array);
    EXPECT_EQ(RPM_NULL_TYPE, 0);
    EXPECT_EQ(RPM_I18NSTRING_TYPE, 9);
}

// A handler for RPMError therefore does not catch a bad magic, a missing path or a missing
// decompressor; code that wants those must name them as well.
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
    // The explicit lengths keep the embedded NULs, which a plain literal would be cut at. Numbers
    // are big-endian and signed: 81 A4 is 33188 unsigned, and 33188 - 65536 gives the -32348
    // expected below.
    const std::string s1("\x81\xa4", 2), ff("\xff\xff\xff\xff", 4), two = be32(7) + be32(-2);
    const std::string abc("abc\0d\0", 6);
    // The decoders take offset, count and store, and take_data puts the type code in front. Count
    // 1 gives a bare value for numbers and strings but a list for arrays. Binary data is clipped:
    // four bytes wanted at offset 3 of "abcde" give "de". A type without a decoder yields a marker
    // text instead of an error, so one odd entry does not spoil the rest of the header.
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
    // The table compares values; this pins the stored type too, so that a number does not turn
    // into a float or a text on its way out.
    EXPECT_TRUE(take_int32(0, 1, ff).is_number_integer());
}

TEST(Decoders, Failures) {
    // Numbers are not clipped like binary data: eight bytes are needed here and three are there.
    // In the next line two int32 at offset 2 need eight bytes, and only six remain.
    EXPECT_THROW(take_int64(0, 1, "abc"), UnpackError);
    EXPECT_THROW(take_int32(2, 2, be32(1) + be32(2)), UnpackError);
    EXPECT_THROW(take_int16(100, 1, "ab"), UnpackError);
    // A count taken from a damaged file never sizes an allocation by itself.
    EXPECT_THROW(take_int32(0, 0x7fffffff, "abcd"), UnpackError);
    // The array decoder stops when the store runs out of NUL-terminated strings, so a huge count
    // costs no more than the data that is really there.
    EXPECT_EQ(take_array(0, 0x7fffffff, std::string("a\0", 2)), Json::array({bin("a")}));
    // Count 0 is an error for a string, while an array of count 0 is an empty list.
    EXPECT_THROW(take_string(0, 0, "a\0"), AssertionError);
    // A single string must end in a NUL inside the store. Unlike the array decoder, which drops an
    // unterminated tail, this one fails.
    EXPECT_THROW(take_string(0, 1, "abc"), tool::ValueError);
    EXPECT_THROW(take_string(7, 1, "abc"), tool::ValueError);
    EXPECT_THROW(take_bin(-1, 2, "abc"), tool::ValueError);
    EXPECT_THROW(take_array(0, -1, "abc"), tool::ValueError);
}

// =============================================================================================
// Header reader

TEST(ReadHeader, OffsetsAndKeys) {
    HeaderBuilder sig;
    // The raw entry for tag 100 points at store offset 0, where the value of tag 1000 lies, so
    // both read as 1. Tag 1002 is entered twice to show which value is kept.
    sig.i32(1000, {1}).str(1007, "x").raw(100, RPM_INT32_TYPE, 0, 1).i32(1002, {1}).i32(1002, {2});
    // A signature header whose store ends at 0x1F5 is padded with three zero bytes.
    std::string s = sig.bytes();
    // Takes off the 96-byte lead and the header built so far, so that the signature header ends at
    // 0x1F5 (501) in the file. The next multiple of 8 is 0x1F8 (504), where the main header has to
    // be found.
    std::string filler(0x1f5 - 96 - s.size(), 'F');
    sig.store_bytes(filler);
    s = sig.bytes();
    HeaderBuilder main;
    main.raw(1000, RPM_STRING_TYPE, 0, 1).store_bytes(std::string("demo\0", 5));
    MemoryStream fo(pad8(kLead + s) + main.bytes() + "PAYLOAD");
    auto h1 = read_a_header(fo);
    EXPECT_EQ(h1.header_start, 96);
    EXPECT_EQ(h1.header_end, 0x1f5);
    // The signature header goes through the same key table as the main one, so its tag 1000 is
    // called "name" even though it holds a number here.
    EXPECT_EQ(h1.data_dict["name"], Json(1));
    EXPECT_EQ(h1.data_dict["buildhost"], bin("x"));
    EXPECT_EQ(h1.data_dict["100"], Json(1));
    EXPECT_EQ(h1.data_dict["release"], Json(2)) << "the later entry wins";
    // The second call goes on from where the first left the stream; it has to get past the three
    // padding bytes before it meets the next magic.
    auto h2 = read_a_header(fo);
    EXPECT_EQ(h2.header_start, 0x1f8);
    // 16 bytes of magic, reserved field and counts, 16 for the single index entry, and 5 for
    // "demo" with its NUL.
    EXPECT_EQ(h2.header_end, 0x1f8 + 16 + 16 + 5);
    EXPECT_EQ(h2.data_dict["name"], bin("demo"));
    // The stream is left right behind the store, which is where the payload starts; reading too
    // far in the header would cut off its first bytes.
    EXPECT_EQ(fo.read(), "PAYLOAD");
}

TEST(ReadHeader, EmptyHeaderAndIgnoredFields) {
    // The fourth byte, here 3, and the four bytes after it do not affect the result. With no
    // entries and a store of 8 bytes the header ends at 16 + 8 = 24, and the store is consumed
    // although nothing refers to it.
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
    // Magic and reserved bytes make up the first 8 bytes. The cases append the entry count and the
    // store size, then 16-byte entries of tag, type, offset and count, then the store.
    const std::string good_prefix = magic + std::string(4, '\0');
    HeaderBuilder one;
    one.i32(1000, {1});
    const std::string one_bytes = one.bytes();
    // The search settles on the first 8E byte and does not resume: in the stray case a whole valid
    // header follows, yet the read fails. Counts, sizes and offsets that are negative or absurd
    // are refused with an RPMError, while data that merely ends early gives the unpack error. A
    // store shorter than claimed fails only when an entry needs the absent bytes: two int32 want 8
    // and 4 are there.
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
        // Caught by the common base, because the cases raise different classes; kind() then tells
        // them apart.
        testsupport::expect_error<tool::PyError>([&] { read_a_header(fo); },
                                                 [&](const tool::PyError& e) {
                                                     EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
                                                     EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                                                         << c.what << ": " << e.what();
                                                 },
                                                 c.what);
    }
}

TEST(ReadHeader, ShortStoreIsClippedNotOverread) {
    // The store claims 64 bytes, holds 6; binary and arrays are cut at what was read.
    std::string h = std::string("\x8e\xad\xe8\x01", 4) + std::string(4, '\0') + be32(2) + be32(64) + be32(1012) +
                    be32(7) + be32(2) + be32(50) + be32(1117) + be32(8) + be32(0) + be32(9) + std::string("a\0bcde", 6);
    MemoryStream fo(h);
    auto r = read_a_header(fo);
    // The entry asks for 50 bytes at offset 2 and gets the four that are left. The array asks for
    // nine strings and gets "a", as "bcde" has no NUL after it.
    EXPECT_EQ(r.data_dict["gif"], bin("bcde"));
    EXPECT_EQ(r.data_dict["basenames"], Json::array({bin("a")}));
    // The end is counted from the bytes that were read, 16 + 32 + 6 = 54, not from the claimed
    // store size, which would give 112.
    EXPECT_EQ(r.header_end, static_cast<int64_t>(h.size()));
}

TEST(HeaderInfo, GetAndSharedSet) {
    auto dict = std::make_shared<Json>(Json::object({{"zero", 0}, {"list", Json::array()}}));
    HeaderInfo a(1, 2, dict), b(3, 4, dict);
    EXPECT_EQ(a.start(), 1);
    EXPECT_EQ(a.end(), 2);
    // Here the presence of the key decides, so a stored 0 or empty list is returned as it is.
    // Pkgreader's get() differs: it passes over such values and looks further.
    EXPECT_EQ(a.get("zero"), Json(0));
    EXPECT_EQ(a.get("list", 5), Json::array());
    EXPECT_TRUE(a.get("missing").is_null());
    EXPECT_EQ(a.get("missing", "d"), Json("d"));
    // Both objects hold the same dictionary through a shared pointer, so a value set through one
    // is seen through the other.
    a.set("new", "v");
    EXPECT_EQ(b.get("new"), Json("v"));
}

// =============================================================================================
// Window reader

TEST(FileWrapper, Window) {
    std::string data;
    // Each byte's value equals its position, so a read from a wrong offset cannot pass by chance.
    for (int i = 0; i < 200; ++i) data += static_cast<char>(i);
    auto stream = std::make_shared<MemoryStream>(data);
    FileWrapper w(stream, 50);
    EXPECT_EQ(w.size(), 150);
    EXPECT_EQ(w.tell(), 0);
    EXPECT_EQ(w.remain(), 150);
    // Making a window without a given size leaves the shared stream at its end, not at the
    // window's start. A read must therefore position the stream itself and cannot rely on where it
    // stands.
    EXPECT_EQ(stream->tell(), 200);
    EXPECT_EQ(w.read(), data.substr(50));
    EXPECT_EQ(w.tell(), 150);
    EXPECT_EQ(w.read(), "");
    EXPECT_EQ(w.tell(), 150);
    w.seek(0);
    EXPECT_EQ(w.read(0), data.substr(50)) << "size 0 reads the rest";
    w.seek(0);
    EXPECT_EQ(w.read(500).size(), 150u);

    // Two windows share one stream, and each keeps its own position. After b has moved the stream,
    // a must still go on at 50 + 10 = 60.
    FileWrapper a(stream, 50), b(stream, 0);
    EXPECT_EQ(a.read(10), data.substr(50, 10));
    b.read(100);
    EXPECT_EQ(a.read(10), data.substr(60, 10)) << "another window moved the stream in between";

    struct {
        int64_t from, offset;
        int whence;
        // Whence 0 counts from the start, 1 from the current position and 2 from the end, so -2
        // with 2 gives 150 - 2 = 148. A result below zero becomes 0, and the unknown whence 7
        // lands at the end.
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

    // The window claims 50 bytes from 190, but the stream has only 10 more. The read returns those
    // 10 while tell() moves to the window's end, 50, so the position does not tell how much was
    // read.
    FileWrapper beyond(stream, 190, 50);
    EXPECT_EQ(beyond.read(), data.substr(190));
    EXPECT_EQ(beyond.tell(), 50);
    // Closing a window leaves the stream open, since other windows may still read from it.
    beyond.close();
    EXPECT_EQ(stream->closed(), false);
}

TEST(FileWrapper, Lines) {
    auto stream = std::make_shared<MemoryStream>("XXab\ncdYY");
    // The window covers "ab\ncd" only: the last line ends where the window does, and neither the
    // XX before it nor the YY behind it may show up.
    FileWrapper w(stream, 2, 5);
    EXPECT_EQ(w.readline(), "ab\n");
    EXPECT_EQ(w.tell(), 3);
    EXPECT_EQ(w.readline(), "cd");
    EXPECT_EQ(w.readline(), "");
    FileWrapper w2(stream, 2, 5);
    // The limit cuts the line before its newline, and the position stays there for the next read.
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
// A package folder someone else fills: only a regular file is read, the rest fails naming the
// path, a FIFO without a wait and another user's link without reading what it leads to. A link
// of the file's own owner counts as the file.
TEST(FileStream, OnlyARegularFileOpens) {
    TempDir t;
    testsupport::write_file(t / "secret", "secret", 0600);
    testsupport::write_file(t / "pool/real-1.0-1.x86_64.rpm", "package");
    ASSERT_EQ(::mkfifo((t / "zz-1.0-1.x86_64.rpm").c_str(), 0644), 0);
    std::filesystem::create_symlink(t / "secret", t / "link-1.0-1.x86_64.rpm");
    std::filesystem::create_symlink("pool/real-1.0-1.x86_64.rpm", t / "own-1.0-1.x86_64.rpm");
    std::filesystem::create_directory(t / "dir-1.0-1.x86_64.rpm");
    // Giving a link to another user takes privileges. Without them it keeps the owner of the file
    // it leads to and would be opened like the "own" link, so its case is skipped below.
    const bool planted = ::lchown((t / "link-1.0-1.x86_64.rpm").c_str(), 65534, 65534) == 0;
    // A plain open of a FIFO for reading waits until a writer comes, which would hang the test
    // instead of failing it.
    testsupport::FifoUnblocker unblock({t / "zz-1.0-1.x86_64.rpm"});
    const std::pair<const char*, const char*> cases[] = {
        {"zz-1.0-1.x86_64.rpm", "[Errno 22] Invalid argument: "},
        {"link-1.0-1.x86_64.rpm", "[Errno 13] Permission denied: "},
        {"dir-1.0-1.x86_64.rpm", "[Errno 21] Is a directory: "},
    };
    for (const auto& [name, error] : cases) {
        if (std::string(name).starts_with("link") && !planted) continue;
        const std::string path = t / name;
        // The message must name the path that was asked for, so for a link it is the link and not
        // its target.
        testsupport::expect_error<tool::OSError>([&] { FileStream f(path); }, error + ("'" + path + "'"), name);
    }
    FileStream own(t / "own-1.0-1.x86_64.rpm");
    EXPECT_EQ(own.read(), "package");
}

// =============================================================================================
// Package reader object

TEST(Pkgreader, HeadersAndLifecycle) {
    TempDir t;
    HeaderBuilder sig, main;
    // Tag 1003 is 4 here and 0 in the main header, and 1030 is an empty list in the main header
    // alone. That exercises the order of get(): main header, signature header, then the caller's
    // default.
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
    // Closing gives up the payload but keeps what was already parsed: tags and file names can
    // still be read, while a holder taken earlier fails as soon as it needs data. A second close
    // is an error.
    r.close();
    EXPECT_FALSE(r.is_loaded());
    EXPECT_EQ(r.get("name"), bin("demo"));
    // The archive stores "./a"; the listing shows it as "/a", and lookups use that form.
    EXPECT_EQ(r.file_list(), std::vector<std::string>{"/a"});
    EXPECT_EQ(holders[0]->name(), "/a");
    EXPECT_THROW(holders[0]->write_to_out_file(t / "o"), tool::ValueError) << "the payload is closed";
    EXPECT_THROW(r.close(), tool::ValueError);
    EXPECT_FALSE(r.is_loaded());
    // A reload creates a new payload and new holders, so those fetched earlier are no longer the
    // ones the reader lists.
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
    // The rename moves the name, not the open file, so the reader can go on reading it while the
    // path now leads to a text file.
    std::filesystem::rename(path, t / "moved.rpm");
    testsupport::write_file(path, "no longer a package");
    EXPECT_THROW(r.reload(), RPMError);
    EXPECT_TRUE(r.is_loaded());
    EXPECT_EQ(r.file_list(), std::vector<std::string>{"/a"});
    EXPECT_EQ(r.get_file_holder("/a")->file_object().read(), "x") << "the open file is still read";
    // The same failure after a close leaves the reader closed: a failed reload changes nothing in
    // either state.
    r.close();
    EXPECT_THROW(r.reload(), RPMError);
    EXPECT_FALSE(r.is_loaded());
}

TEST(Pkgreader, OpenFailures) {
    TempDir t;
    testsupport::write_file(t / "text.rpm", "just some text\n");
    // The text has no 8E byte, so the search for a header runs to the end of the file.
    testsupport::expect_error<RPMError>([&] { Pkgreader r(t / "text.rpm"); },
                                        "reached end of file without finding magic char \u008e");
    testsupport::expect_error<tool::OSError>([&] { Pkgreader r(t / "missing.rpm"); },
                                             [&](const tool::OSError& e) {
                                                 EXPECT_EQ(e.err, ENOENT);
                                                 EXPECT_STREQ(e.kind(), "FileNotFoundError");
                                             });
    EXPECT_THROW(Pkgreader(t / "text.rpm", "r"), tool::ValueError);
}

TEST(Pkgreader, ListsAreCopiesOrTheReaderOwn) {
    TempDir t;
    Pkgreader r(write_rpm(t, "p.rpm", gzip(Cpio().add("./a", 0100644, "x").add("./b", 0100644, "y").done())));
    // file_list() hands out a fresh copy, so clearing it does not touch the reader.
    auto names = r.file_list();
    names.clear();
    EXPECT_EQ(r.file_list().size(), 2u);
    // file_holders() gives the reader's own list, and the names come from it: dropping the last
    // holder also removes "/b" from file_list().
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
    // The leading slash of a requested name is taken relative to the target folder, so "/a" is
    // written to x/a, and the result names only what was extracted.
    EXPECT_EQ(r.extract(t / "x", std::vector<std::string>{"/a", "/b"}), std::vector<std::string>{t / "x/a"})
        << "a name taken out of the listing is not extracted";
    EXPECT_FALSE(tool::ospath::lexists(t / "x/b"));
}

TEST(Pkgreader, EmptyListingIsWalkedAgainOnLookup) {
    TempDir t;
    Pkgreader r(write_rpm(t, "e.rpm", gzip(Cpio().done())));
    // The archive holds nothing but its trailer, which must not turn up as a file. The lookup is
    // repeated to show that the first one leaves no entry behind.
    EXPECT_EQ(r.get_file_holder("/a"), nullptr);
    EXPECT_EQ(r.get_file_holder("/a"), nullptr);
    EXPECT_TRUE(r.file_holders().empty());
}
