// File rows of primary.sqlite and filelists.sqlite from header dictionaries: the classification
// of files, packed rows, and rows made in pieces within the limits.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ovdata/pkgreader.hpp"
#include "ovdata/sheetrows.hpp"
#include "rpmbytes.hpp"
#include "sheetrows_support.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

using namespace sheetrowstest;

namespace {

using ovdata::Filelists;
using ovdata::Primary;
using ovdata::Rows;
using tool::Json;

// ---- Files ------------------------------------------------------------------------------------

/// A header whose files are given as (dirname, basename, mode, flags); modes as the reader gives
/// them, signed 16-bit.
Json files_header(const std::vector<std::tuple<std::string, std::string, int, int>>& files) {
    Json h = base_header();
    Json dirnames = Json::array(), basenames = Json::array(), dirindexes = Json::array(), modes = Json::array(),
         flags = Json::array();
    // Directories are numbered in the order they are first met and listed once, so a repeated
    // directory reuses its index. In mixed_files_header this gives dirnames "/a/", "/", "/b/" and
    // dirindexes 0, 0, 1, 0, 0, 2.
    for (const auto& [dir, base, mode, fl] : files) {
        auto it = std::find(dirnames.begin(), dirnames.end(), Json(dir));
        if (it == dirnames.end()) {
            dirnames.push_back(dir);
            // push_back may move the array's storage and leave the old iterator dangling, so it is
            // taken again from the end before the index is worked out.
            it = dirnames.end() - 1;
        }
        dirindexes.push_back(it - dirnames.begin());
        basenames.push_back(base);
        // 0x81A4 is 33188, which becomes -32348 as a signed 16-bit value, while 0x41ED stays
        // positive at 16877. The code under test has to find the type bits in both.
        modes.push_back(static_cast<int16_t>(mode));
        flags.push_back(fl);
    }
    h["dirnames"] = dirnames;
    h["basenames"] = basenames;
    h["dirindexes"] = dirindexes;
    h["filemodes"] = modes;
    h["fileflags"] = flags;
    return h;
}

// The file type is the whole top four bits of the mode, so testing the single bit 0x4000 is not
// enough: the block device 0x61A4 and the socket 0xC1ED carry it too and still count as files. The
// directory test comes before ghost flag 64, which is why a ghost directory is expected under
// "dir".
TEST(ClassifyFiles, ModesAndFlags) {
    struct Case {
        const char* name;
        int mode;
        int flags;
        const char* category;
    };
    const std::vector<Case> cases = {
        {"regular file 0x81A4 (negative as 16 bits)", 0x81A4, 0, "file"},
        {"directory 0x41ED", 0x41ED, 0, "dir"},
        {"ghost directory", 0x41ED, 64, "dir"},
        {"ghost regular file", 0x81A4, 64, "ghost"},
        {"ghost with other flags", 0x81A4, 64 | 1 | 16, "ghost"},
        {"config file without ghost bit", 0x81A4, 1, "file"},
        {"character device 0x2000 (positive)", 0x21A4, 0, "file"},
        {"block device carries the directory bit", 0x61A4, 0, "file"},
        {"symbolic link 0xA1FF", 0xA1FF, 0, "file"},
        {"socket 0xC1ED reads negative", 0xC1ED, 0, "file"},
        {"fifo", 0x11A4, 0, "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cats = ovdata::_classify_files(files_header({{"/d/", "x", c.mode, c.flags}}));
        // The three categories come back in a fixed order even when they are empty. The tests
        // below rely on that order when they pick index 0 for directories and 2 for files.
        ASSERT_EQ(cats.size(), 3u);
        EXPECT_EQ(cats[0].first, "dir");
        EXPECT_EQ(cats[1].first, "ghost");
        EXPECT_EQ(cats[2].first, "file");
        // All three lists are compared, so a path that turned up in a second category as well
        // would fail here.
        for (const auto& [cat, paths] : cats)
            EXPECT_EQ(paths, cat == c.category ? std::vector<Json>{"/d/x"} : std::vector<Json>{}) << cat;
    }
}

TEST(ClassifyFiles, PathJoinAndSingleValues) {
    // Four ways of joining: a trailing slash is not doubled, a missing one is added, an empty
    // directory leaves the name relative, and a name that starts with a slash replaces the
    // directory altogether.
    Json h = files_header(
        {{"/usr/", "a", 0x81A4, 0}, {"/usr", "b", 0x81A4, 0}, {"", "c", 0x81A4, 0}, {"/usr/", "/abs", 0x81A4, 0}});
    auto cats = ovdata::_classify_files(h);
    EXPECT_EQ(cats[2].second, (std::vector<Json>{"/usr/a", "/usr/b", "c", "/abs"}));

    // One file: the per-file tags are single integers.
    Json one = base_header();
    one["basenames"] = {"data"};
    one["dirnames"] = {"/usr/share/one/"};
    // Plain integers here, where files_header gives arrays of one element even for one file. Both
    // shapes must lead to the same path.
    one["dirindexes"] = 0;
    one["filemodes"] = static_cast<int16_t>(0x41ED);
    one["fileflags"] = 64;
    EXPECT_EQ(ovdata::_classify_files(one)[0].second, std::vector<Json>{"/usr/share/one/data"});
    one.erase("fileflags");  // no flags at all: 0
    // The mode changes along with the dropped flags, because a directory would land in the first
    // list whatever its flags. Only a regular file shows that absent flags do not read as ghost.
    one["filemodes"] = static_cast<int16_t>(0x81A4);
    EXPECT_EQ(ovdata::_classify_files(one)[2].second, std::vector<Json>{"/usr/share/one/data"});

    // Without files nothing else is read.
    for (Json no_files : {base_header(), Json{{"pkg_key", 1}, {"basenames", Json::array()}}}) {
        // The second header has an empty name list and no dirindexes, dirnames or filemodes.
        // Looking up one of those would raise the KeyError that BrokenTablesFail expects when
        // there are files.
        auto c = ovdata::_classify_files(no_files);
        for (const auto& [cat, paths] : c) EXPECT_TRUE(paths.empty()) << cat;
        EXPECT_TRUE(Primary::_get_files(no_files).empty());
        EXPECT_TRUE(Filelists::_get_filelist(no_files).empty());
    }

    // Bytes that are no UTF-8 stay bytes in the joined path.
    Json raw = files_header({{"/srv/", "x", 0x81A4, 0}});
    raw["basenames"] = Json::array({bytes("caf\xe9")});
    EXPECT_EQ(ovdata::_classify_files(raw)[2].second, std::vector<Json>{bytes("/srv/caf\xe9")});
}

// A missing table must give KeyError and a table too short for its index IndexError. The index -1
// is refused as well: it must not count from the end, as a Python list would, and quietly pick the
// last directory.
TEST(ClassifyFiles, BrokenTablesFail) {
    struct Case {
        const char* name;
        const char* drop_or_cut;
        const char* kind;
    };
    for (const Case& c : std::vector<Case>{{"no dirindexes", "dirindexes", "KeyError"},
                                           {"no filemodes", "filemodes", "KeyError"},
                                           {"no dirnames", "dirnames", "KeyError"},
                                           {"short filemodes", "filemodes:cut", "IndexError"},
                                           {"index past dirnames", "dirindexes:big", "IndexError"},
                                           {"negative index", "dirindexes:neg", "IndexError"}}) {
        SCOPED_TRACE(c.name);
        // Two files in two directories, so the second entry can be broken while the first stays
        // valid. Cutting filemodes leaves one mode for two names, and index 5 lies past the two
        // directories.
        Json h = files_header({{"/a/", "x", 0x81A4, 0}, {"/b/", "y", 0x81A4, 0}});
        std::string what = c.drop_or_cut;
        if (what == "filemodes:cut")
            h["filemodes"].erase(1);
        else if (what == "dirindexes:big")
            h["dirindexes"][1] = 5;
        else if (what == "dirindexes:neg")
            h["dirindexes"][1] = -1;
        else
            h.erase(what);
        testsupport::expect_error<tool::PyError>([&] { ovdata::_classify_files(h); },
                                                 [&](const tool::PyError& e) { EXPECT_STREQ(e.kind(), c.kind); });
        // The file rows packed as they are made fail alike, before a row is made.
        for (auto build : {+[](const ovdata::HdrView& v) { Primary::_pack_files(v); },
                           +[](const ovdata::HdrView& v) { Filelists::_pack_filelist(v); }}) {
            // The unary plus turns both lambdas into plain function pointers, which gives the
            // braced list one element type. The view over h is made anew for the call.
            testsupport::expect_error<tool::PyError>([&] { build(h); },
                                                     [&](const tool::PyError& e) { EXPECT_STREQ(e.kind(), c.kind); });
        }
    }
}

// Files, ghosts (flag 64), directories and a link, out of order and over two folders.
Json mixed_files_header() {
    // The entry "d" is a directory with the ghost flag, and "/a" is a packaged directory as well
    // as the parent of other entries. The order mixes the categories so that the tests can tell
    // grouping from header order.
    return files_header({{"/a/", "f1", 0x81A4, 0},
                         {"/a/", "g1", 0x81A4, 64},
                         {"/", "a", 0x41ED, 0},
                         {"/a/", "f2", 0xA1FF, 0},
                         {"/a/", "d", 0x41ED, 64},
                         {"/b/", "g2", 0x81A4, 64}});
}

TEST(PackedRows, EqualTheJsonRowsTheyStandFor) {
    Json h = mixed_files_header();
    // The link's name becomes bytes that are no UTF-8, so its row carries a binary path through
    // the packing.
    h["basenames"][3] = bytes("caf\xe9");
    h["dirnames"].push_back(bytes("/r\xff/"));
    // The last file moves to the directory just added, index 3, whose own name is bytes. "/b/"
    // stays in dirnames with no file pointing at it.
    h["dirindexes"][5] = h["dirnames"].size() - 1;
    for (const Json& header : {h, base_header()}) {
        const ovdata::HdrView view(header);
        EXPECT_EQ(rows_json(Primary::_get_files(view)), rows_json(Primary::_pack_files(view)));
        EXPECT_EQ(rows_json(Filelists::_get_filelist(view)), rows_json(Filelists::_pack_filelist(view)));
    }
    // Every kind of value, and a row that is none, survive packing.
    const Rows odd = {Json::array({nullptr, true, false, -5, uint64_t{1} << 63, 2.5, "t", bytes(std::string("\0b", 2)),
                                   bytes("")}),
                      Json::array({Json::object()}), Json(7), Json::array()};
    // (Binary values print as their bytes.)
    EXPECT_EQ(rows_json(ovdata::pack_rows(odd)).dump(), Json::parse(R"j([
        [null, true, false, -5, 9223372036854775808, 2.5, "t", {"bytes": [0, 98], "subtype": null},
         {"bytes": [], "subtype": null}],
        ["other object"], "not a row", []])j")
                                                            .dump());
}

TEST(FilesRows, DirectoriesThenGhostsThenFiles) {
    Json h = mixed_files_header();
    // Within a category the header's order is kept, so "/a" stays before "/a/d" and "/a/g1" before
    // "/b/g2". The last column, 42, is the package key from base_header.
    EXPECT_EQ(rows_json(Primary::_get_files(h)), Json::parse(R"j([
        ["/a", "dir", 42], ["/a/d", "dir", 42],
        ["/a/g1", "ghost", 42], ["/b/g2", "ghost", 42],
        ["/a/f1", "file", 42], ["/a/f2", "file", 42]])j"));
}

// A row holds the key, a directory, its names joined with "/", and one letter for each name in the
// same order: "lib/run/log" with "dgf" means a directory, a ghost and a file. Directories appear
// as they are first met while going through directories, then ghosts, then files, so "/y" with its
// ghost comes before "/x".
TEST(FilelistRows, Rules) {
    struct Case {
        const char* name;
        std::vector<std::tuple<std::string, std::string, int, int>> files;
        Json rows;
    };
    // The directory is cut from the joined path and not copied from dirnames: "/a//f" gives "/a",
    // with the trailing slashes removed, but "//g" keeps "//" because nothing except slashes would
    // be left. The root itself has no name after its slash and is written as "/" in "/".
    const std::vector<Case> cases = {
        {"the worked example",
         {{"/usr/share/doc/", "x", 0x41ED, 0},
          {"/usr/share/doc/x/", "README", 0x81A4, 0},
          {"/usr/bin/", "x", 0x81ED, 0}},
         Json::parse(R"j([[42, "/usr/share/doc", "x", "d"], [42, "/usr/share/doc/x", "README", "f"],
                         [42, "/usr/bin", "x", "f"]])j")},
        {"the root directory", {{"/", "", 0x41ED, 0}}, Json::parse(R"j([[42, "/", "/", "d"]])j")},
        {"a file in the root", {{"/", "vmlinuz", 0x81A4, 0}}, Json::parse(R"j([[42, "/", "vmlinuz", "f"]])j")},
        {"one file",
         {{"/usr/share/one/", "data", 0x81A4, 0}},
         Json::parse(R"j([[42, "/usr/share/one", "data", "f"]])j")},
        {"two files in one directory and one elsewhere",
         {{"/etc/", "b.conf", 0x81A4, 0}, {"/usr/lib/", "z", 0x81A4, 0}, {"/etc/", "a.conf", 0x81A4, 0}},
         Json::parse(R"j([[42, "/etc", "b.conf/a.conf", "ff"], [42, "/usr/lib", "z", "f"]])j")},
        {"ghost files before other files",
         {{"/var/", "log", 0x81A4, 0}, {"/var/", "run", 0x81A4, 64}, {"/var/", "lib", 0x41ED, 0}},
         Json::parse(R"j([[42, "/var", "lib/run/log", "dgf"]])j")},
        {"directory met through a ghost first",
         {{"/x/", "plain", 0x81A4, 0}, {"/y/", "ghost", 0x81A4, 64}},
         Json::parse(R"j([[42, "/y", "ghost", "g"], [42, "/x", "plain", "f"]])j")},
        {"extra slashes",
         {{"/a//", "f", 0x81A4, 0}, {"//", "g", 0x81A4, 0}, {"", "rel", 0x81A4, 0}},
         Json::parse(R"j([[42, "/a", "f", "f"], [42, "//", "g", "f"], [42, "", "rel", "f"]])j")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rows_json(Filelists::_get_filelist(files_header(c.files))), c.rows);
    }
}

// ---- File rows in pieces -------------------------------------------------------------------------

/// Every piece `next` gives until an empty one, each checked against `piece_bytes`, read back
/// as one JSON array; `pieces` counts them.
template <class Next>
Json all_pieces(Next next, size_t piece_bytes, size_t longest_row, size_t& pieces) {
    // Starting from an array and not from null makes a header without files compare equal to the
    // empty array of whole rows. The counter is reset as well, so a caller can pass the same
    // variable again.
    Json all = Json::array();
    pieces = 0;
    for (ovdata::PackedRows piece = next(); !piece.empty(); piece = next()) {
        ++pieces;
        // A piece ends with the first row that fills it.
        if (piece_bytes != SIZE_MAX) {
            // Before its last row a piece is still below piece_bytes, so it can exceed that by
            // less than one row: with 100 and a longest row of 90 it stays under 190. SIZE_MAX is
            // left out because adding to it would wrap round to a small number.
            EXPECT_LT(piece.bytes(), piece_bytes + longest_row);
        }
        for (auto& row : rows_json(piece)) all.push_back(std::move(row));
    }
    return all;
}

/// A header of many files in several directories: directories, ghosts, links, a name whose
/// bytes are no UTF-8, base names with slashes, a directory met again through one of them.
Json many_files_header() {
    std::vector<std::tuple<std::string, std::string, int, int>> files;
    for (int i = 0; i < 400; ++i) {
        const std::string dir = "/usr/share/many/d" + std::to_string(i % 7) + "/";
        // Directories win over links where both divisors fit, as at 143. Ghost flags fall on
        // multiples of 5 whatever the mode, so 55 is a directory with the flag. Multiples of 17
        // get a slash in the base name, so file 17 belongs to ".../d3/f17" and not to ".../d3".
        const int mode = i % 11 == 0 ? 0x41ED : i % 13 == 0 ? 0xA1FF : 0x81A4;
        files.emplace_back(dir, "f" + std::to_string(i) + (i % 17 == 0 ? "/sub" : ""), mode, i % 5 == 0 ? 64 : 0);
    }
    // The joined path is "/usr/share/many/d3/again", so this file belongs to the same row as those
    // listed under "/usr/share/many/d3/", although its directory index differs. Grouping by index
    // would split the row.
    files.emplace_back("/usr/share/many/", "d3/again", 0x81A4, 0);
    Json h = files_header(files);
    h["basenames"][9] = bytes("caf\xe9");
    return h;
}

TEST(FileRows, PiecesHoldTheRowsOfTheWhole) {
    auto check = [](const ovdata::HdrView& h) {
        const Json files = rows_json(Primary::_get_files(h)), filelist = rows_json(Filelists::_get_filelist(h));
        // The printed length of the longest row plus 40 bytes of margin serves as the bound for
        // one packed row. One bound covers both tables, so all_pieces can use it for either.
        size_t longest = 0;
        for (const auto& row : files) longest = std::max(longest, row.dump().size() + 40);
        for (const auto& row : filelist) longest = std::max(longest, row.dump().size() + 40);
        // One byte is filled by the first row, so each row becomes its own piece. 100 and 4096 cut
        // somewhere between rows, and SIZE_MAX is never filled, so all rows come in a single
        // piece.
        for (size_t piece_bytes : {size_t{1}, size_t{100}, size_t{4096}, SIZE_MAX}) {
            SCOPED_TRACE(piece_bytes);
            ovdata::FileRows rows(h, piece_bytes);
            // A header without files is done from the start, before a call to next_files or
            // next_filelist.
            EXPECT_EQ(rows.files_done(), files.empty());
            EXPECT_EQ(rows.filelist_done(), filelist.empty());
            size_t pieces = 0;
            EXPECT_EQ(all_pieces([&] { return rows.next_files(); }, piece_bytes, longest, pieces), files);
            EXPECT_TRUE(rows.files_done());
            if (piece_bytes == 1) {
                EXPECT_EQ(pieces, files.size());  // a row a piece
            }
            if (piece_bytes == SIZE_MAX) {
                EXPECT_EQ(pieces, files.empty() ? 0u : 1u);
            }
            EXPECT_EQ(all_pieces([&] { return rows.next_filelist(); }, piece_bytes, longest, pieces), filelist);
            EXPECT_TRUE(rows.filelist_done());
            if (piece_bytes == 1) {
                EXPECT_EQ(pieces, filelist.size());
            }
            // Asking again after the end must keep giving empty pieces, since an empty piece is
            // what stops the loop in all_pieces.
            EXPECT_TRUE(rows.next_files().empty());
            EXPECT_TRUE(rows.next_filelist().empty());
        }
        return std::pair{files, filelist};
    };
    for (Json dict : {many_files_header(), base_header()}) check(dict);

    int64_t key = 0;
    for (const auto& rpm : testsupport::fixture_rpms("sheetrows")) {
        SCOPED_TRACE(rpm);
        ovdata::CompactHdr hdr = ovdata::CompactHdr::read(rpm);
        // The key is a column of both tables, so it has to be set before the rows are made.
        hdr.set_pkg_key(++key);
        const auto [files, filelist] = check(hdr);
        // The tables the work item queues hold the first pieces; the rows' maker has the rest.
        const ovdata::HdrView view(hdr);
        // This starts out empty and is filled by the primary call. The filelists call dereferences
        // it, so the two calls cannot change places.
        std::optional<ovdata::FileRows> rest;
        const auto primary = Primary::get_packed_data(view, rest, 1);
        const auto lists = Filelists::get_packed_data(view, *rest);
        ASSERT_EQ(primary[1].first, "files");
        ASSERT_EQ(lists[1].first, "filelist");
        size_t pieces = 0;
        // The first pieces are already in the tables, and the loops below append what is left. If
        // the maker gave the first piece again or skipped a row, the comparison with the whole
        // rows would fail. SIZE_MAX in those loops only turns off the size check; the pieces were
        // set to one byte above.
        Json files_seen = rows_json(primary[1].second), filelist_seen = rows_json(lists[1].second);
        for (auto& row : all_pieces([&] { return rest->next_files(); }, SIZE_MAX, 0, pieces)) files_seen.push_back(row);
        for (auto& row : all_pieces([&] { return rest->next_filelist(); }, SIZE_MAX, 0, pieces))
            filelist_seen.push_back(row);
        EXPECT_EQ(files_seen, files);
        EXPECT_EQ(filelist_seen, filelist);
        EXPECT_EQ(primary[1].second.size(), files.empty() ? 0u : 1u);
    }
}

TEST(FileRows, PackagesPastTheLimitsFailBeforeARow) {
    testsupport::TempDir dir("limits");
    // 65,537 files below a directory name of 64 KiB: 4 GiB of paths and 65,537 bytes more.
    const std::string long_dir = "/" + std::string(65534, 'd') + "/";
    // The total counts one byte more than the length of each path: 65,537 files times 65,537 bytes
    // is 4,295,098,369. The message must name exactly this number.
    const uint64_t over = 65537 * (long_dir.size() + 1);
    ASSERT_GT(over, ovdata::kMaxPackagePathBytes);
    const std::string paths_message = "bad header: file paths of " + std::to_string(over) + " bytes, more than " +
                                      std::to_string(ovdata::kMaxPackagePathBytes);
    // The base names are empty and share one directory, so the header holds that directory's 64
    // KiB only once while the joined paths add up to gigabytes.
    auto files_below = [&](int32_t files) {
        Json h = base_header();
        h["dirnames"] = Json::array({long_dir});
        h["basenames"] = Json(std::vector<std::string>(static_cast<size_t>(files)));
        h["dirindexes"] = 0;
        h["filemodes"] = static_cast<int16_t>(0x81A4);
        return h;
    };
    // The same shape as a real package file, read through the compact header. The name keeps the
    // two files written in this test apart.
    auto compact_below = [&](const std::string& name, int32_t files) {
        const std::string path = dir / (name + ".rpm");
        testsupport::write_file(path, rpmbytes::files_below_one_directory(name, long_dir, files));
        return ovdata::CompactHdr::read(path);
    };
    struct Case {
        const char* name;
        // The case hands its header to a callback instead of returning a view, because the header
        // is a temporary that must outlive the view taken of it. It lives until the callback
        // returns.
        std::function<void(const std::function<void(const ovdata::HdrView&)>&)> with_header;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"paths past the limit, header values", [&](auto f) { f(files_below(65537)); }, paths_message},
        {"paths past the limit, header entries", [&](auto f) { f(compact_below("over", 65537)); }, paths_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.with_header([&](const ovdata::HdrView& h) {
            for (auto build : {+[](const ovdata::HdrView& v) { ovdata::FileRows rows(v); },
                               +[](const ovdata::HdrView& v) { Primary::_get_files(v); },
                               +[](const ovdata::HdrView& v) { Filelists::_pack_filelist(v); }}) {
                // The piecewise maker, the JSON rows and the packed rows must refuse with the same
                // text. The refusal has to come before the paths are joined, or this test would
                // need more than 4 GiB of memory.
                testsupport::expect_error<ovdata::RPMError>([&] { build(h); }, c.message);
            }
        });
    }
    // Just below the limit nothing is refused; no row is made here.
    const Json below = files_below(65535);
    // 65,535 files times 65,537 bytes is 4,294,967,295, one byte short of 4 GiB.
    EXPECT_FALSE(ovdata::FileRows(below, 4096).files_done());
    const ovdata::CompactHdr compact = compact_below("below", 65535);
    EXPECT_FALSE(ovdata::FileRows(compact, 4096).files_done());
}

TEST(FileRows, AClaimOfTooManyFilesFailsAlikeWhereverTheHeaderIsRead) {
    // Three empty base names below one directory, the base names' entry claiming `claimed`
    // strings: the header dictionary reads on past the three into the next entry's bytes.
    testsupport::TempDir dir("claims");
    auto claiming = [&](int32_t claimed) {
        std::string bytes = rpmbytes::files_below_one_directory("many", "/usr/share/many/", 3);
        // A header entry is tag, type, offset and count, four bytes each. The search skips the
        // 96-byte lead and finds tag and type together; four more bytes step over the offset to
        // the count. Replacing the count in place leaves the length of the file and the other
        // offsets as they were.
        const std::string entry = rpmbytes::be32(1117) + rpmbytes::be32(ovdata::RPM_STRING_ARRAY_TYPE);
        const size_t at = bytes.find(entry, 96) + entry.size() + 4;
        bytes.replace(at, 4, rpmbytes::be32(claimed));
        const std::string path = dir / ("many-" + std::to_string(claimed) + ".rpm");
        testsupport::write_file(path, bytes);
        return path;
    };
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> readers = {
        {"compact header", [](const std::string& p) { ovdata::CompactHdr::read(p); }},
        {"header dictionary", [](const std::string& p) { ovdata::get_hdr(p); }},
        {"package reader", [](const std::string& p) { ovdata::Pkgreader r(p); }},
    };
    // 16777217 is one past the limit of 16777216. All three readers must refuse with the same full
    // message, so it does not matter which one meets the package first.
    for (int32_t claimed : {16777217, 150995182}) {
        const std::string path = claiming(claimed);
        for (const auto& [name, read] : readers) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(claimed));
            testsupport::expect_error<ovdata::RPMError>([&] { read(path); },
                                                        [&](const ovdata::RPMError& e) {
                                                            EXPECT_EQ(std::string(e.what()),
                                                                      "bad header: " + std::to_string(claimed) +
                                                                          " files, more than 16777216");
                                                        });
        }
    }
    // At the limit the header reads, and its two views make the same rows.
    const std::string path = claiming(16777216);
    ovdata::CompactHdr compact = ovdata::CompactHdr::read(path);
    // Both views need the same key, as it is part of the rows compared below.
    compact.set_pkg_key(1);
    Json dict = ovdata::get_hdr(path);
    dict["pkg_key"] = 1;
    const Rows files = Primary::_get_files(compact);
    // The three NUL bytes read as three empty names, and the directory name stored right after
    // them reads as a fourth. The store ends there, so four rows come out and not the 16,777,216
    // claimed.
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(Primary::_get_files(dict), files);
}

}  // namespace
