// The header dictionary, its compact form and the cross-checks against rpm and createrepo_c.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "ovdata/pkgreader.hpp"
#include "ovdata/sheetrows.hpp"
#include "pkgreader_support.hpp"
#include "support/expect_error.hpp"
#include "tool/base/pytext.hpp"

using namespace ovdata;
using namespace pkgreadertest;

// =============================================================================================
// Header dictionary

TEST(GetHdr, KeysOrderAndValues) {
    TempDir t;
    HeaderBuilder sig, main;
    // Signature and main header share one dictionary and partly the same tag numbers. Tags 1000,
    // 1007 and 1002 occur in both, so the main value replaces the signature's while the key keeps
    // its first place; 269 and 1008 occur here alone and survive.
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
    // The signature's keys come first in entry order, then the keys new in the main header, then
    // the derived ones. "archivesize" stands earlier because tag 1046 already made that key; its
    // value is still replaced.
    std::vector<std::string> want = {
        "name",     "md5",   "buildhost", "installtime", "release",     "filemodes",        "basenames",
        "dirnames", "gif",   "xpm",       "100",         "archivesize", "rpm_header_start", "rpm_header_end",
        "sigsize",  "epoch", "rpm_path",  "hashtype",    "hash"};
    EXPECT_EQ(keys, want);
    EXPECT_EQ(h["name"], "demo");
    EXPECT_EQ(h["buildhost"], "builder.example");
    EXPECT_EQ(h["release"], "1");
    EXPECT_EQ(h["installtime"], 99);
    // Taken from tag 1007 of the signature, not from the main header's own tag 1046, which holds
    // 1. sigsize likewise comes from the signature's tag 1000, although "name" ends up as "demo".
    EXPECT_EQ(h["archivesize"], 123456);
    EXPECT_EQ(h["sigsize"], 200000);
    // Modes are signed 16-bit values: 0100644 is 0x81A4, or 33188, and reads as 33188 - 65536 =
    // -32348. A directory's 040755 fits and stays 16877.
    EXPECT_EQ(h["filemodes"], Json::array({-32348, 16877}));
    EXPECT_EQ(h["basenames"], Json::array({"ok", "caf\xc3\xa9"}));
    EXPECT_EQ(h["dirnames"], Json::array({bin("fine"), bin("bad\xff")}))
        << "one bad element keeps the whole list bytes";
    // A binary value becomes text when its bytes are valid UTF-8 and stays bytes otherwise, as the
    // xpm value below does.
    EXPECT_EQ(h["gif"], "ASCII");
    EXPECT_EQ(h["xpm"], bin("\xff\xfe"));
    EXPECT_EQ(h["epoch"], 0);
    EXPECT_EQ(h["rpm_path"], path);
    EXPECT_EQ(h["hashtype"], "md5");
    EXPECT_EQ(h["hash"], "d1g3st");
    // The main header starts at a multiple of 8, so the signature's end is rounded up: an end at
    // 301 would give a start at 304. The end offset gets no such padding.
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
    // Joined, the two strings would form a valid character, but neither is valid alone, so both
    // must come back as bytes.
    EXPECT_EQ(h["basenames"], Json::array({bin("caf\xc3"), bin("\xa9")}));
    EXPECT_EQ(h["dirnames"], Json::array({"\xc3\xa9t\xc3\xa9", "", "x"}));
    // The first string is plain ASCII and still becomes bytes, because a list is either all text
    // or all bytes.
    EXPECT_EQ(h["filelangs"], Json::array({bin("a"), bin("\xe2\x82")}));
    // The entry points at offset 0 with a count of 3. Strings lie one after another without
    // alignment, so it picks up "n" and then both strings of the first array.
    EXPECT_EQ(h["fileusername"], Json::array({bin("n"), bin("caf\xc3"), bin("\xa9")}));
}

TEST(GetHdr, HashChoiceAndEpoch) {
    TempDir t;
    // Each case fills the two builders and names the three derived values expected. A stored epoch
    // of 0 and an absent one both give 0, and without a digest tag both hash keys are empty text.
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
        // The path is given relative and with a leading "./" so that a normalised or absolute
        // rpm_path would show.
        Json h = get_hdr("./" + tool::ospath::relpath(t / "h.rpm", tool::ospath::abspath(".")));
        EXPECT_EQ(h["hashtype"], c.hashtype) << c.what;
        EXPECT_EQ(h["hash"], c.hash) << c.what;
        EXPECT_EQ(h["epoch"], c.epoch) << c.what;
        EXPECT_TRUE(h["archivesize"].is_null()) << c.what;
        EXPECT_TRUE(h["rpm_path"].get<std::string>().starts_with("./")) << "the path as given";
    }
    HeaderBuilder wide, main;
    // Two 64-bit values share the store, at offsets 0 and 8. The words 1 and 0 form 1 * 2^32 + 0 =
    // 4294967296, and 0 and 9 form 9, so a reader that kept 32 bits would give 0 for the first.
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
    // Linux lets a directory be opened for reading and fails at the first read with EISDIR. Both
    // ways into the reader must turn that into an error that carries the path.
    for (auto& open :
         std::vector<std::function<void()>>{[&] { get_hdr(t / "dir.rpm"); }, [&] { Pkgreader r(t / "dir.rpm"); }}) {
        testsupport::expect_error<tool::OSError>([&] { open(); },
                                                 [&](const tool::OSError& e) {
                                                     EXPECT_EQ(e.err, EISDIR);
                                                     EXPECT_EQ(std::string(e.what()),
                                                               "[Errno 21] Is a directory: '" + t / "dir.rpm" + "'");
                                                 },
                                                 "a directory read as a package");
    }
    // The file ends right after the signature, where the main header should begin.
    testsupport::write_file(t / "sig-only.rpm", kLead + HeaderBuilder().i32(1000, {1}).bytes());
    EXPECT_THROW(get_hdr(t / "sig-only.rpm"), RPMError);
}

namespace {

// The header dictionary read the plain way: whole file in memory, one value at a time, keys
// set through the object's own operator[]. get_hdr must give the same keys, order and values.
Json plain_hdr(const std::string& path) {
    const std::string d = testsupport::read_file(path);
    // Reads four bytes, highest first, as a signed number: 00 00 01 00 gives 256. The casts to
    // unsigned char keep bytes above 0x7F from being sign-extended before the shift, and at()
    // throws past the end of the file.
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
    // Pass 0 reads the signature and pass 1 the main header into the same dictionary.
    for (int h = 0; h < 2; ++h) {
        // Looks for the first byte of the header magic, which skips the lead on pass 0 and the
        // alignment padding on pass 1. It relies on neither of them containing that byte.
        pos = d.find('\x8e', pos);
        start = static_cast<int64_t>(pos);
        const int32_t n = u32(pos + 8);
        // A header has 16 bytes of introduction, then 16 bytes for each entry, then the store.
        // With 3 entries the store starts 16 + 48 = 64 bytes after pos.
        const size_t store = pos + 16 + 16 * static_cast<size_t>(n);
        // A copy of the store alone, so that entry offsets can be used as indexes without adding
        // the header's position.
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
                    // The bytes were gathered unsigned, so narrowing to the stored width first
                    // brings the sign back: 0x81A4 becomes -32348 and not 33188.
                    int64_t s = w == 2   ? int64_t{static_cast<int16_t>(x)}
                                : w == 4 ? int64_t{static_cast<int32_t>(x)}
                                         : static_cast<int64_t>(x);
                    list.push_back(s);
                }
                // A count of 1 gives the bare number; any other count gives a list, and a count of
                // 0 an empty one.
                v = count == 1 ? list[0] : list;
            } else if (typ == RPM_BIN_TYPE) {
                // For binary data the count is the length in bytes, not a number of items.
                v = text(data.substr(off, count));
            } else if (typ == RPM_STRING_ARRAY_TYPE ||
                       ((typ == RPM_STRING_TYPE || typ == RPM_I18NSTRING_TYPE) && count > 1)) {
                std::vector<std::string> items;
                std::string all;
                // Each step goes over the string just read and its NUL: in "ok\0no\0" the items
                // start at 0 and 3. The count of items ends the loop, so empty strings are kept.
                for (size_t p = off; static_cast<int32_t>(items.size()) < count; p += items.back().size() + 1) {
                    items.push_back(data.substr(p, data.find('\0', p) - p));
                    all += items.back();
                }
                v = Json::array();
                for (auto& s : items) v.push_back(tool::is_valid_utf8(all) ? Json(s) : bin(s));
            } else if (typ == RPM_STRING_TYPE || typ == RPM_I18NSTRING_TYPE) {
                v = text(data.substr(off, data.find('\0', off) - off));
            } else {
                // Types without a decoder here, such as NULL, CHAR and INT8, give this text with
                // the type number in place of a value.
                v = "couldn't take the data for " + std::to_string(typ);
            }
            auto name = rtags().find(tag);
            // A tag without a name is keyed by its decimal number, "-7" included. Assigning to a
            // key that exists replaces the value but not the position, so a repeated tag counts
            // with its last value at its first place.
            dict[name == rtags().end() ? std::to_string(tag) : std::string(name->second)] = v;
        }
        // After pass 0 this is where the search for the main header begins; after pass 1 it is the
        // main header's end, which goes into the dictionary.
        end = static_cast<int64_t>(store + data.size());
        pos = static_cast<size_t>(end);
        // Must happen between the passes. In the signature, tags 1000 and 1007 hold sizes, filed
        // under "name" and "buildhost", and the main header is about to overwrite both. The 64-bit
        // tags serve as fallback, and null stands for neither.
        if (h == 0) {
            archivesize = dict.contains("buildhost") ? dict["buildhost"] : dict.value("longarchivesize", Json());
            sigsize = dict.contains("name") ? dict["name"] : dict.value("longsigsize", Json());
        }
    }
    // The order of these assignments is part of the expected result, since the tests compare key
    // order. Keys that a header already supplied keep their earlier place.
    dict["rpm_header_start"] = start;
    dict["rpm_header_end"] = end;
    dict["archivesize"] = archivesize;
    dict["sigsize"] = sigsize;
    dict["epoch"] = dict.value("serial", Json(0));
    dict["rpm_path"] = path;
    // The SHA-256 digest is preferred over MD5 when both are present. Without either, both keys
    // still exist, as empty text.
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
    // In the made package the signature's tag 1007 is a text and tag 271 is present too, so
    // archivesize must be "sig-host", neither the 64-bit value nor the later "main-host". The main
    // header repeats tag 1000, whose last value must win.
    HeaderBuilder sig, main;
    // The digest literal is split after \xff because a following d would be read as one more hex
    // digit of the escape.
    sig.i32(1000, {7})
        .str(1007, "sig-host")
        .raw(271, RPM_INT64_TYPE, 0, 1)
        .str(269, std::string("m\xff") + "d")
        .i32(257, {3});
    std::vector<std::string> names, digests, langs;
    std::vector<int32_t> sizes;
    std::vector<int16_t> modes;
    // File 0 has a size of -7, so the sizes include a negative number; the modes alternate between
    // a negative and a positive 16-bit value.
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
        // Compared apart from the values, so that a wrong order shows up as two lists of names and
        // not as two whole dictionaries.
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
        // The main header's span includes its 16-byte introduction, which header_bytes leaves out,
        // and the signature's bytes come on top. Two headers without entries span 16 and 0, which
        // gives 16 - 16 + 0 = 0.
        EXPECT_EQ(hdr.header_bytes(),
                  static_cast<size_t>(want["rpm_header_end"].get<int64_t>() - want["rpm_header_start"].get<int64_t>() -
                                      16 + hdr.signature().bytes()));
        // The package key joins last, as set_pkg_key adds it to the dictionary.
        PkgKeyGen gen;
        // The generator starts at 1, so the dictionary takes key 1 and the header key 2. The
        // dictionary's value is then set to 2 by hand; its place at the end is already right.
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
        // unpacked() hands out an unpacked header and leaves this one packed, so it can be asked
        // repeatedly.
        EXPECT_EQ(hdr.unpacked().to_json(), want);
        EXPECT_FALSE(hdr.unpacked().packed());
    }
}

TEST(CompactHdr, KeysThatNoHeaderHolds) {
    TempDir t;
    HeaderBuilder sig, main;
    // None of the tags 100, -7 and 1027 has a name, so each is found under its decimal number.
    main.str(1000, "n").i32(100, {1}).i32(-7, {2}).i32(1027, {3});
    testsupport::write_file(t / "k.rpm", rpm_bytes(sig, main, ""));
    const CompactHdr hdr = CompactHdr::read(t / "k.rpm");
    const HdrView view(hdr);
    EXPECT_EQ(*view.find("100"), 1);
    EXPECT_EQ(*view.find("-7"), 2);
    EXPECT_EQ(*view.find("1027"), 3) << "1027 has no name of its own";
    // A number matches in its plain spelling alone, without leading zeros, plus sign or spaces.
    // "1000" fails although the tag is present, because that tag goes by "name". Names match
    // exactly, with case and length.
    for (const char* key : {"0100", "+100", "100 ", "1000", "-07", "filenames", "Name", "", "pkg_key", "sigsize "})
        EXPECT_EQ(view.find(key), nullptr) << key;
    // A derived key without a value is found and holds null, which differs from the nullptr given
    // for a key that does not exist.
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
    // Zero because the 16-byte introductions of the two headers are not counted.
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
        // 400 numbers of 4 bytes need 1600 bytes from offset 0, far more than this small store
        // holds.
        if (which == "short int") return h.raw(1028, RPM_INT32_TYPE, 0, 400);
        if (which == "string count 0") return h.raw(1004, RPM_STRING_TYPE, 0, 0);
        if (which == "string past the store") return h.raw(1004, RPM_I18NSTRING_TYPE, 1 << 20, 1);
        // The three bytes "abc" go to the end of the store without a NUL, and the entry points at
        // their start. The chained bin call runs before the arguments of raw are evaluated, so
        // store_size already counts them.
        if (which == "string without NUL")
            return h.bin(1012, "abc").raw(1004, RPM_STRING_TYPE, static_cast<int32_t>(h.store_size()) - 3, 1);
        return h;
    };
    const std::vector<std::string> faults = {"short int", "string count 0", "string past the store",
                                             "string without NUL"};
    int n = 0;
    // Every pair of faults goes into one header, once in the signature and once in the main
    // header: 4 * 4 * 2 = 32 packages. With two faults in a row, an error taken from the later
    // entry would show where the kinds differ.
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
                // An empty string means that nothing was thrown, so a reader that wrongly succeeds
                // is told apart from one that fails.
                std::string want, got;
                try {
                    FileStream f(path);
                    // The first call reads the signature and leaves the stream where the second
                    // finds the main header, so the two must run in this order on one stream.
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
                // Without this check, two readers that both accept the package would count as
                // agreeing.
                EXPECT_FALSE(want.empty()) << first << ", " << second;
                EXPECT_EQ(got, want) << first << ", " << second << (in_sig ? " in the signature" : "");
            }
}

TEST(CompactHdr, FileRowsEqualTheDictionarysRows) {
    // The file walk reads a compact header's own entries; through the JSON dictionary of the
    // same file it must give the same rows, or fail with the same error kind.
    enum : int32_t { kModes = 1030, kFlags = 1037, kIndexes = 1116, kBases = 1117, kDirs = 1118 };
    // Octal 040755, 0100644 and 0120777. The last two exceed 0x7FFF, so they are cast to the
    // negative numbers that a 16-bit tag holds.
    const int16_t dir = 0x41ED, file = static_cast<int16_t>(0x81A4), link = static_cast<int16_t>(0xA1FF);
    struct Case {
        const char* name;
        std::function<void(HeaderBuilder& sig, HeaderBuilder& main)> build;
        const char* fails;  // error kind, or null
    };
    // Gives the files /usr/a, /etc/x/b, /etc/x/c and /usr/d, where b is a directory and c a link.
    // The builder is returned so that a case can add its own flags.
    auto usual = [&](HeaderBuilder& m) -> HeaderBuilder& {
        return m.arr(kDirs, {"/usr/", "/etc/x/"})
            .arr(kBases, {"a", "b", "c", "d"})
            .i32(kIndexes, {0, 1, 1, 0})
            .i16(kModes, {file, dir, link, file});
    };
    const std::vector<Case> cases = {
        {"plain, a ghost among them",
         [&](auto&, auto& m) {
             // The value 64 is rpm's ghost bit, set here on the third file; the 1 on the fourth is
             // another bit and must not make it a ghost.
             usual(m).i32(kFlags, {0, 0, 64, 1});
         },
         nullptr},
        {"no flags", [&](auto&, auto& m) { usual(m); }, nullptr},
        {"flags of count 0", [&](auto&, auto& m) { usual(m).raw(kFlags, RPM_INT32_TYPE, 0, 0); }, nullptr},
        {"one flag for every file", [&](auto&, auto& m) { usual(m).i32(kFlags, {64}); }, nullptr},
        {"flags only in the signature",
         [&](auto& s, auto& m) {
             // The dictionary merges both headers, so flags found in the signature alone still
             // count. The walk over the compact form has to look there too.
             usual(m), s.i32(kFlags, {64, 0, 0, 64});
         },
         nullptr},
        {"one index and mode for every file",
         [&](auto&, auto& m) {
             // With a count of 1 the index and the mode are bare numbers in the dictionary, not
             // lists, and each serves both files.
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
             // Taken before the bytes are added, so it is the offset at which they will start.
             const int32_t at = static_cast<int32_t>(m.store_size());
             // The entry claims 9 names, but from its offset the store has two NUL-ended strings,
             // "p" and "q", and an unfinished "tail". Two indexes and two modes must be enough for
             // the walk to succeed.
             m.store_bytes(std::string("p\0q\0tail", 8)).raw(kBases, RPM_STRING_ARRAY_TYPE, at, 9);
         },
         nullptr},
        {"no base names", [&](auto&, auto& m) { m.raw(kBases, RPM_STRING_ARRAY_TYPE, 0, 0); }, nullptr},
        {"short flags",
         [&](auto&, auto& m) {
             // Two flags for four files: unlike a single flag, a short list is not stretched over
             // the rest.
             usual(m).i32(kFlags, {0, 64});
         },
         "IndexError"},
        {"short modes",
         [&](auto&, auto& m) {
             // The tag for modes comes twice. The second entry has a count of 0 and replaces the
             // first, so the files are left without a mode.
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
             // In 32 bits 0x81A4 stays 33188 and is not negative. The file type has to come out
             // the same as from the 16-bit form.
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
        // Set before the dictionary is made, so that both sides carry the same key.
        hdr.set_pkg_key(7);
        const Json dict = hdr.to_json();
        // Rows pushed before a throw stay in the result, so both sides must agree on them as well
        // as on the error kind. A failure in the first loop skips the second.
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
        // Pins the outcome of the dictionary side, so that both sides failing alike in an
        // unexpected way does not pass.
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
    // Sized before the threads start, and each thread appends to its own element, so the results
    // need no lock. The generator is the one thing the threads share.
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
    // 8 threads times 500 keys are 4000. That many distinct values between 2 and 4001 leave room
    // for neither a gap nor a repeat; key 1 went to the first object.
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.begin(), 2);
    EXPECT_EQ(*all.rbegin(), 4001);

    Json a = Json::object(), b = Json::object();
    // Other tests in the same process may have used gen1 already, so its value is compared with an
    // earlier one and not with a fixed number. The two calls on gen2 in between must not move it.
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
        // Header offsets as createrepo_c stored them, keyed by the package's file name without its
        // directory.
        std::map<std::string, std::pair<int64_t, int64_t>> stored;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT location_href, rpm_header_start, rpm_header_end FROM packages", -1, &st,
                           nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            stored[tool::ospath::basename(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)))] = {
                sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2)};
        // The statement goes before the connection, because sqlite3_close refuses to close while a
        // statement is still open.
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
            // Signature and digest checks are switched off, so the query does not depend on the
            // keys installed on the machine. EPOCHNUM prints 0 for a package without an epoch,
            // which is what the dictionary gives too.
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
                // Modes are printed in octal and parsed as such. 040755 has the 040000 bit and is
                // dropped, while 0100644 and 0120777 do not have it and stay.
                if ((std::stoul(parts[1], nullptr, 8) & 040000) == 0) want.push_back(parts[0]);
            }
            // Header order and payload order need not agree, so both lists are sorted and only
            // their content is compared.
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
    // A payload without entries is a valid package that gives an empty list, not an error.
    EXPECT_TRUE(Pkgreader(pkg("pkgr-empty")).file_list().empty());
    EXPECT_EQ(get_hdr(pkg("pkgr-gzip"))["epoch"], 3);
    // The constructor itself throws, since it already starts on the payload. The message quotes
    // the first two payload bytes in Python's notation: "BZ" for bzip2, and 0x5D, printed as "]",
    // with a zero byte for lzma.
    testsupport::expect_error<BadGzipFile>([] { Pkgreader r(pkg("pkgr-bzip2")); }, "Not a gzipped file (b'BZ')");
    testsupport::expect_error<BadGzipFile>([] { Pkgreader r(pkg("pkgr-lzma")); }, "Not a gzipped file (b']\\x00')");
    // Their headers still read.
    EXPECT_EQ(get_hdr(pkg("pkgr-bzip2"))["archive_compression"], "bzip2");
}
