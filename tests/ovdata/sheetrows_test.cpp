// Rows of primary.sqlite and filelists.sqlite from header dictionaries: case tables over the
// rules, then fixture RPMs checked against rpm's own query output and createrepo_c's database.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ovdata/pkgreader.hpp"
#include "ovdata/sheetrows.hpp"
#include "rpmbytes.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/exception.hpp"
#include "tool/ospath.hpp"
#include "tool/pytext.hpp"
#include "tool/shellcmd.hpp"

namespace {

using ovdata::Filelists;
using ovdata::Primary;
using ovdata::Rows;
using tool::Json;

const Json null = nullptr;

Json bytes(const std::string& s) { return Json::binary(std::vector<std::uint8_t>(s.begin(), s.end())); }

/// Rows as one JSON array, for readable comparisons.
Json rows_json(const Rows& rows) {
    Json a = Json::array();
    for (const auto& r : rows) a.push_back(r);
    return a;
}

/// Packed rows read back as JSON rows: what the store would bind, value for value.
Json rows_json(const ovdata::PackedRows& rows) {
    Json a = Json::array();
    for (ovdata::PackedRows::Reader r(rows); !r.done();) {
        const int64_t width = r.row();
        if (width < 0) {
            a.push_back("not a row");
            continue;
        }
        Json row = Json::array();
        for (int64_t i = 0; i < width; ++i) {
            const ovdata::RowValue v = r.value();
            switch (v.kind) {
                case ovdata::RowValue::null: row.push_back(nullptr); break;
                case ovdata::RowValue::boolean: row.push_back(v.integer_value != 0); break;
                case ovdata::RowValue::integer: row.push_back(v.integer_value); break;
                case ovdata::RowValue::unsigned_integer: row.push_back(v.unsigned_value); break;
                case ovdata::RowValue::real: row.push_back(v.real_value); break;
                case ovdata::RowValue::text: row.push_back(std::string(v.text_value)); break;
                case ovdata::RowValue::blob: row.push_back(bytes(std::string(v.text_value))); break;
                case ovdata::RowValue::other: row.push_back("other " + std::string(v.text_value)); break;
            }
        }
        a.push_back(std::move(row));
    }
    return a;
}

/// The packed tables equal the JSON tables, table by table and value by value.
void expect_packed_equal(const ovdata::Tables& json, const ovdata::PackedTables& packed) {
    ASSERT_EQ(json.size(), packed.size());
    for (size_t i = 0; i < json.size(); ++i) {
        EXPECT_EQ(json[i].first, packed[i].first);
        EXPECT_EQ(rows_json(json[i].second), rows_json(packed[i].second)) << json[i].first;
        EXPECT_EQ(json[i].second.size(), packed[i].second.size()) << json[i].first;
    }
}

const Rows& table(const ovdata::Tables& t, const std::string& name) {
    for (const auto& [n, rows] : t)
        if (n == name) return rows;
    throw std::runtime_error("no table " + name);
}

// ---- Dependencies ---------------------------------------------------------------------------

TEST(GetVersion, Examples) {
    struct Case {
        Json flags;
        Json data;
        Json epoch, version, release;
    };
    const std::vector<Case> cases = {
        {"GE", "1:2.3-4", "1", "2.3", "4"},
        {"EQ", "2.3-4", 0, "2.3", "4"},
        {"GE", "2.3", 0, "2.3", null},
        {"LT", "1:2.3", "1", "2.3", null},
        {"EQ", "2.3-4-5", 0, "2.3", "4-5"},
        {"GE", "", 0, 0, 0},
        {null, "", null, null, null},
        {null, null, null, null, null},
        {"LE", null, 0, 0, 0},
        {null, "2.3", null, "2.3", null},
        {null, "2.3-4", 0, "2.3", "4"},              // "-" without ":" forces epoch 0
        {null, "1:2.3-4:5-6", "1", "2.3", "4:5-6"},  // only the first separators split
        {"EQ", ":-", "", "", ""},
        {"EQ", bytes("1:v\xff-r"), "1", bytes("v\xff"), "r"},  // bytes stay bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags.dump() + " " + (c.data.is_binary() ? "<bytes>" : c.data.dump()));
        auto [e, v, r] = Primary::_get_version(c.flags, c.data);
        EXPECT_EQ(e, c.epoch);
        EXPECT_EQ(v, c.version);
        EXPECT_EQ(r, c.release);
    }
}

Json base_header() { return Json{{"pkg_key", 42}}; }

TEST(DependencyRows, RpmlibEntriesKeepTheirPositions) {
    Json h = base_header();
    h["requirename"] = {"rpmlib(CompressedFileNames)", "plain", "scripted", "sr-lib"};
    h["requireflags"] = {16777226, 0, 512, 8};
    h["requireversion"] = {"3.0.4-1", "", "", "1:2.3-4"};
    EXPECT_EQ(rows_json(Primary::_get_requires(h)), Json::parse(R"j([
        ["plain", null, null, null, null, 42, "FALSE"],
        ["scripted", null, null, null, null, 42, "TRUE"],
        ["sr-lib", "EQ", "1", "2.3", "4", 42, "FALSE"]])j"));
}

TEST(DependencyRows, PreAndComparisonFromTheFlags) {
    struct Case {
        int64_t flags;
        Json comparison;
        const char* pre;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {64, null, "TRUE"},   {512, null, "TRUE"}, {1024, null, "TRUE"}, {512 + 12, "GE", "TRUE"},
        {64 + 1024 + 2, "LT", "TRUE"}, {12, "GE", "FALSE"}, {0, null, "FALSE"}, {4, "GT", "FALSE"},
        {10, "LE", "FALSE"}, {8, "EQ", "FALSE"}, {256 + 768, null, "TRUE"}, {256, null, "FALSE"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        Json h = base_header();
        h["requirename"] = {"x"};
        h["requireflags"] = c.flags;  // one entry: a single integer
        h["requireversion"] = {"1.0"};
        auto rows = Primary::_get_requires(h);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][1], c.comparison);
        EXPECT_EQ(rows[0][6], c.pre);
        EXPECT_EQ(rows[0][2], c.comparison.is_null() ? null : Json(0));
    }
}

TEST(DependencyRows, EdgeCases) {
    struct Case {
        const char* name;
        Json header;        // merged over {"pkg_key": 42}
        const char* error;  // kind of the error, or nullptr
        Json rows;
    };
    const std::vector<Case> cases = {
        {"no names", Json::object(), nullptr, Json::array()},
        {"empty name list", {{"requirename", Json::array()}}, nullptr, Json::array()},
        {"every name is rpmlib(", {{"requirename", {"rpmlib(A)", "rpmlib(B)"}}}, nullptr, Json::array()},
        {"rpmlib( later or in other case",
         {{"requirename", {"x-rpmlib(A)", "RPMLIB(B)"}}, {"requireflags", {0, 0}}, {"requireversion", {"", ""}}},
         nullptr,
         Json::parse(R"j([["x-rpmlib(A)", null, null, null, null, 42, "FALSE"],
                         ["RPMLIB(B)", null, null, null, null, 42, "FALSE"]])j")},
        {"no flags at all",
         {{"requirename", {"a"}}, {"requireversion", {"1.0-2"}}},
         nullptr,
         Json::parse(R"j([["a", null, 0, "1.0", "2", 42, "FALSE"]])j")},
        {"one integer serves every entry",
         {{"requirename", {"a", "b"}}, {"requireflags", 8 + 512}, {"requireversion", {"1", "2"}}},
         nullptr,
         Json::parse(R"j([["a", "EQ", 0, "1", null, 42, "TRUE"], ["b", "EQ", 0, "2", null, 42, "TRUE"]])j")},
        {"flags as a decimal text",
         {{"requirename", {"a", "b"}}, {"requireflags", "12"}, {"requireversion", {"1", "2"}}},
         nullptr,
         Json::parse(R"j([["a", "GE", 0, "1", null, 42, "FALSE"], ["b", "GE", 0, "2", null, 42, "FALSE"]])j")},
        {"low bits 6", {{"requirename", {"a"}}, {"requireflags", {6}}, {"requireversion", {"1"}}}, "KeyError", {}},
        {"low bits 1", {{"requirename", {"a"}}, {"requireflags", {1}}, {"requireversion", {"1"}}}, "KeyError", {}},
        {"flags list shorter",
         {{"requirename", {"a", "b"}}, {"requireflags", {8}}, {"requireversion", {"1", "2"}}},
         "IndexError",
         {}},
        {"version key absent", {{"requirename", {"a"}}, {"requireflags", {8}}}, "KeyError", {}},
        {"version list shorter",
         {{"requirename", {"a", "b"}}, {"requireflags", {0, 0}}, {"requireversion", {""}}},
         "IndexError",
         {}},
        {"version list longer",
         {{"requirename", {"a"}}, {"requireflags", {0, 0}}, {"requireversion", {"", "9"}}},
         nullptr,
         Json::parse(R"j([["a", null, null, null, null, 42, "FALSE"]])j")},
        {"pkg_key absent", {{"pkg_key", nullptr}, {"requirename", {"a"}}, {"requireversion", {""}}}, "KeyError", {}},
        {"name as bytes",
         {{"requirename", {bytes("n\xe9")}}, {"requireversion", {""}}},
         nullptr,
         Json::array({Json::array({bytes("n\xe9"), null, null, null, null, 42, "FALSE"})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json h = base_header();
        for (auto& [k, v] : c.header.items()) h[k] = v;
        if (h["pkg_key"].is_null()) h.erase("pkg_key");
        if (c.error) {
            try {
                Primary::_get_requires(h);
                ADD_FAILURE() << "no error";
            } catch (const tool::PyError& e) {
                EXPECT_STREQ(e.kind(), c.error);
            }
        } else {
            EXPECT_EQ(rows_json(Primary::_get_requires(h)), c.rows);
        }
    }
}

TEST(DependencyRows, EveryKindReadsItsOwnKeys) {
    struct Kind {
        const char* table;
        Rows (*build)(const ovdata::HdrView&);
        const char *name, *flags, *version;
    };
    const std::vector<Kind> kinds = {
        {"requires", &Primary::_get_requires, "requirename", "requireflags", "requireversion"},
        {"provides", &Primary::_get_provides, "provides", "provideflags", "provideversion"},
        {"obsoletes", &Primary::_get_obsoletes, "obsoletes", "obsoleteflags", "obsoleteversion"},
        {"conflicts", &Primary::_get_conflicts, "conflictname", "conflictflags", "conflictversion"},
        {"enhances", &Primary::_get_enhances, "enhancename", "enhanceflags", "enhanceversion"},
        {"recommends", &Primary::_get_recommends, "recommendname", "recommendflags", "recommendversion"},
        {"suggests", &Primary::_get_suggests, "suggestname", "suggestflags", "suggestversion"},
        {"supplements", &Primary::_get_supplements, "supplementname", "supplementflags", "supplementversion"},
    };
    // A header holding all eight kinds, each with its own names.
    Json h = base_header();
    for (const auto& k : kinds) {
        h[k.name] = {std::string(k.table) + "-a", "rpmlib(skip)", std::string(k.table) + "-b"};
        h[k.flags] = {4, 0, 0};
        h[k.version] = {"1.0", "", "2:3"};
    }
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.table);
        Json expected = Json::array({Json::array({std::string(k.table) + "-a", "GT", 0, "1.0", null, 42}),
                                     Json::array({std::string(k.table) + "-b", null, "2", "3", null, 42})});
        if (std::string(k.table) == "requires")
            for (auto& r : expected) r.push_back("FALSE");
        EXPECT_EQ(rows_json(k.build(h)), expected);
        Json without = h;
        without.erase(k.name);
        EXPECT_TRUE(k.build(without).empty());
    }
}

TEST(DependencyRows, EnhanceFlagsUnderTheirTagNumber) {
    // The reader has no name for tag 5057 and keys its value "5057".
    Json h = base_header();
    h["enhancename"] = {"a", "b"};
    h["5057"] = {8, 0};
    h["enhanceversion"] = {"1.1-1", ""};
    EXPECT_EQ(rows_json(Primary::_get_enhances(h)),
              Json::parse(R"j([["a", "EQ", 0, "1.1", "1", 42], ["b", null, null, null, null, 42]])j"));
    h["enhanceflags"] = {4, 0};  // a named value wins
    EXPECT_EQ(Primary::_get_enhances(h)[0][1], "GT");
}

TEST(Modify, ListsGainALeadingSeparator) {
    EXPECT_EQ(ovdata::_modify(Json::array({"a", "b"})), ", a, b");
    EXPECT_EQ(ovdata::_modify(Json::array()), "");
    EXPECT_EQ(ovdata::_modify(Json::array({"only"})), ", only");
    EXPECT_EQ(ovdata::_modify(Json::array({1, nullptr})), ", 1, None");
    EXPECT_EQ(ovdata::_modify("a"), "a");
    EXPECT_EQ(ovdata::_modify(null), null);
    EXPECT_EQ(ovdata::_modify(7), 7);
    EXPECT_EQ(ovdata::_modify(bytes("\xff")), bytes("\xff"));
    EXPECT_EQ(ovdata::_modify(Json::array({"a", bytes("\xff")})), bytes(", a, \xff"));
}

TEST(CheckFlags, ValueForms) {
    Json h = {{"list", {3, 5}}, {"one", 9}, {"text", "12"}, {"zero", 0}, {"empty", Json::array()}, {"badtext", "x"}};
    EXPECT_EQ(ovdata::_check_flags(h, "list", 1), 5);
    EXPECT_THROW(ovdata::_check_flags(h, "list", 2), tool::IndexError);
    for (size_t i : {0u, 1u, 7u}) {
        EXPECT_EQ(ovdata::_check_flags(h, "one", i), 9);
        EXPECT_EQ(ovdata::_check_flags(h, "text", i), 12);
        EXPECT_EQ(ovdata::_check_flags(h, "zero", i), 0);
        EXPECT_EQ(ovdata::_check_flags(h, "empty", i), 0);
        EXPECT_EQ(ovdata::_check_flags(h, "absent", i), 0);
    }
    EXPECT_THROW(ovdata::_check_flags(h, "badtext", 0), tool::ValueError);
}

// ---- Files ------------------------------------------------------------------------------------

/// A header whose files are given as (dirname, basename, mode, flags); modes as the reader gives
/// them, signed 16-bit.
Json files_header(const std::vector<std::tuple<std::string, std::string, int, int>>& files) {
    Json h = base_header();
    Json dirnames = Json::array(), basenames = Json::array(), dirindexes = Json::array(), modes = Json::array(),
         flags = Json::array();
    for (const auto& [dir, base, mode, fl] : files) {
        auto it = std::find(dirnames.begin(), dirnames.end(), Json(dir));
        if (it == dirnames.end()) {
            dirnames.push_back(dir);
            it = dirnames.end() - 1;
        }
        dirindexes.push_back(it - dirnames.begin());
        basenames.push_back(base);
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
        ASSERT_EQ(cats.size(), 3u);
        EXPECT_EQ(cats[0].first, "dir");
        EXPECT_EQ(cats[1].first, "ghost");
        EXPECT_EQ(cats[2].first, "file");
        for (const auto& [cat, paths] : cats)
            EXPECT_EQ(paths, cat == c.category ? std::vector<Json>{"/d/x"} : std::vector<Json>{}) << cat;
    }
}

TEST(ClassifyFiles, PathJoinAndSingleValues) {
    Json h = files_header(
        {{"/usr/", "a", 0x81A4, 0}, {"/usr", "b", 0x81A4, 0}, {"", "c", 0x81A4, 0}, {"/usr/", "/abs", 0x81A4, 0}});
    auto cats = ovdata::_classify_files(h);
    EXPECT_EQ(cats[2].second, (std::vector<Json>{"/usr/a", "/usr/b", "c", "/abs"}));

    // One file: the per-file tags are single integers.
    Json one = base_header();
    one["basenames"] = {"data"};
    one["dirnames"] = {"/usr/share/one/"};
    one["dirindexes"] = 0;
    one["filemodes"] = static_cast<int16_t>(0x41ED);
    one["fileflags"] = 64;
    EXPECT_EQ(ovdata::_classify_files(one)[0].second, std::vector<Json>{"/usr/share/one/data"});
    one.erase("fileflags");  // no flags at all: 0
    one["filemodes"] = static_cast<int16_t>(0x81A4);
    EXPECT_EQ(ovdata::_classify_files(one)[2].second, std::vector<Json>{"/usr/share/one/data"});

    // Without files nothing else is read.
    for (Json no_files : {base_header(), Json{{"pkg_key", 1}, {"basenames", Json::array()}}}) {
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
        try {
            ovdata::_classify_files(h);
            ADD_FAILURE() << "no error";
        } catch (const tool::PyError& e) {
            EXPECT_STREQ(e.kind(), c.kind);
        }
        // The file rows packed as they are made fail alike, before a row is made.
        for (auto build : {+[](const ovdata::HdrView& v) { Primary::_pack_files(v); },
                           +[](const ovdata::HdrView& v) { Filelists::_pack_filelist(v); }}) {
            try {
                build(h);
                ADD_FAILURE() << "no error";
            } catch (const tool::PyError& e) {
                EXPECT_STREQ(e.kind(), c.kind);
            }
        }
    }
}

// Files, ghosts (flag 64), directories and a link, out of order and over two folders.
Json mixed_files_header() {
    return files_header({{"/a/", "f1", 0x81A4, 0},
                         {"/a/", "g1", 0x81A4, 64},
                         {"/", "a", 0x41ED, 0},
                         {"/a/", "f2", 0xA1FF, 0},
                         {"/a/", "d", 0x41ED, 64},
                         {"/b/", "g2", 0x81A4, 64}});
}

TEST(PackedRows, EqualTheJsonRowsTheyStandFor) {
    Json h = mixed_files_header();
    h["basenames"][3] = bytes("caf\xe9");
    h["dirnames"].push_back(bytes("/r\xff/"));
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
    EXPECT_EQ(rows_json(Primary::_get_files(h)), Json::parse(R"j([
        ["/a", "dir", 42], ["/a/d", "dir", 42],
        ["/a/g1", "ghost", 42], ["/b/g2", "ghost", 42],
        ["/a/f1", "file", 42], ["/a/f2", "file", 42]])j"));
}

TEST(FilelistRows, Rules) {
    struct Case {
        const char* name;
        std::vector<std::tuple<std::string, std::string, int, int>> files;
        Json rows;
    };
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
    Json all = Json::array();
    pieces = 0;
    for (ovdata::PackedRows piece = next(); !piece.empty(); piece = next()) {
        ++pieces;
        // A piece ends with the first row that fills it.
        if (piece_bytes != SIZE_MAX) {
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
        const int mode = i % 11 == 0 ? 0x41ED : i % 13 == 0 ? 0xA1FF : 0x81A4;
        files.emplace_back(dir, "f" + std::to_string(i) + (i % 17 == 0 ? "/sub" : ""), mode, i % 5 == 0 ? 64 : 0);
    }
    files.emplace_back("/usr/share/many/", "d3/again", 0x81A4, 0);
    Json h = files_header(files);
    h["basenames"][9] = bytes("caf\xe9");
    return h;
}

TEST(FileRows, PiecesHoldTheRowsOfTheWhole) {
    auto check = [](const ovdata::HdrView& h) {
        const Json files = rows_json(Primary::_get_files(h)), filelist = rows_json(Filelists::_get_filelist(h));
        size_t longest = 0;
        for (const auto& row : files) longest = std::max(longest, row.dump().size() + 40);
        for (const auto& row : filelist) longest = std::max(longest, row.dump().size() + 40);
        for (size_t piece_bytes : {size_t{1}, size_t{100}, size_t{4096}, SIZE_MAX}) {
            SCOPED_TRACE(piece_bytes);
            ovdata::FileRows rows(h, piece_bytes);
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
        hdr.set_pkg_key(++key);
        const auto [files, filelist] = check(hdr);
        // The tables the work item queues hold the first pieces; the rows' maker has the rest.
        const ovdata::HdrView view(hdr);
        std::optional<ovdata::FileRows> rest;
        const auto primary = Primary::get_packed_data(view, rest, 1);
        const auto lists = Filelists::get_packed_data(view, *rest);
        ASSERT_EQ(primary[1].first, "files");
        ASSERT_EQ(lists[1].first, "filelist");
        size_t pieces = 0;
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
    const uint64_t over = 65537 * (long_dir.size() + 1);
    ASSERT_GT(over, ovdata::kMaxPackagePathBytes);
    const std::string paths_message = "bad header: file paths of " + std::to_string(over) + " bytes, more than " +
                                      std::to_string(ovdata::kMaxPackagePathBytes);
    auto files_below = [&](int32_t files) {
        Json h = base_header();
        h["dirnames"] = Json::array({long_dir});
        h["basenames"] = Json(std::vector<std::string>(static_cast<size_t>(files)));
        h["dirindexes"] = 0;
        h["filemodes"] = static_cast<int16_t>(0x81A4);
        return h;
    };
    auto compact_below = [&](const std::string& name, int32_t files) {
        const std::string path = dir / (name + ".rpm");
        testsupport::write_file(path, rpmbytes::files_below_one_directory(name, long_dir, files));
        return ovdata::CompactHdr::read(path);
    };
    struct Case {
        const char* name;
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
                try {
                    build(h);
                    ADD_FAILURE() << "no error";
                } catch (const ovdata::RPMError& e) {
                    EXPECT_EQ(e.what(), c.message);
                }
            }
        });
    }
    // Just below the limit nothing is refused; no row is made here.
    const Json below = files_below(65535);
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
    for (int32_t claimed : {16777217, 150995182}) {
        const std::string path = claiming(claimed);
        for (const auto& [name, read] : readers) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(claimed));
            try {
                read(path);
                ADD_FAILURE() << "no error";
            } catch (const ovdata::RPMError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "bad header: " + std::to_string(claimed) + " files, more than 16777216");
            }
        }
    }
    // At the limit the header reads, and its two views make the same rows.
    const std::string path = claiming(16777216);
    ovdata::CompactHdr compact = ovdata::CompactHdr::read(path);
    compact.set_pkg_key(1);
    Json dict = ovdata::get_hdr(path);
    dict["pkg_key"] = 1;
    const Rows files = Primary::_get_files(compact);
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(Primary::_get_files(dict), files);
}

// ---- Package rows -------------------------------------------------------------------------------

Json package_header(const std::string& rpm_path) {
    return Json{{"pkg_key", 7},         {"hash", "abc"},           {"name", "p"},          {"version", "1.0"},
                {"epoch", 0},           {"release", "1"},          {"summary", "s"},       {"description", "d"},
                {"rpm_path", rpm_path}, {"buildtime", 1700000000}, {"copyright", "MIT"},   {"group", "Unspecified"},
                {"buildhost", "h"},     {"rpm_header_start", 10},  {"rpm_header_end", 20}, {"size", 5},
                {"archivesize", 6},     {"hashtype", "sha256"}};
}

TEST(PrimaryPackageRows, OptionalKeysAndFileStatus) {
    testsupport::TempDir dir("rows");
    const std::string path = dir / "p-1.0-1.x86_64.rpm";
    testsupport::write_file(path, "twelve bytes");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);

    auto rows = Primary::_get_packages(package_header(path));
    ASSERT_EQ(rows.size(), 1u);
    // clang-format off
    EXPECT_EQ(rows[0], Json::array({7, "abc", "p", "noarch", "1.0", 0, "1", "s", "d", null,
                                    static_cast<int64_t>(st.st_mtime), 1700000000, "MIT", null, "Unspecified", "h",
                                    null, 10, 20, null, 12, 5, 6, "p-1.0-1.x86_64.rpm", "NULL", "sha256"}));
    // clang-format on

    Json full = package_header(path);
    full.update(Json{{"arch", "x86_64"},
                     {"url", Json::array({"u1", "u2"})},
                     {"vendor", "V"},
                     {"sourcerpm", "p-1.0-1.src.rpm"},
                     {"packager", "P"},
                     {"summary", Json::array({"s"})}});
    auto row = Primary::_get_packages(full)[0];
    EXPECT_EQ(row[3], "x86_64");
    EXPECT_EQ(row[7], ", s");
    EXPECT_EQ(row[9], ", u1, u2");
    EXPECT_EQ(row[13], "V");
    EXPECT_EQ(row[16], "p-1.0-1.src.rpm");
    EXPECT_EQ(row[19], "P");

    for (const char* key :
         {"pkg_key", "hash", "name", "version", "epoch", "release", "summary", "description", "rpm_path", "buildtime",
          "copyright", "group", "buildhost", "rpm_header_start", "rpm_header_end", "size", "archivesize", "hashtype"}) {
        SCOPED_TRACE(key);
        Json h = package_header(path);
        h.erase(key);
        EXPECT_THROW(Primary::_get_packages(h), tool::KeyError);
    }

    Json gone = package_header(dir / "gone.rpm");
    try {
        Primary::_get_packages(gone);
        FAIL() << "no error";
    } catch (const tool::OSError& e) {
        EXPECT_EQ(e.err, ENOENT);
    }
    EXPECT_EQ(rows_json(Filelists::_get_packages(gone)), Json::parse(R"j([[7, "abc"]])j"));
}

// ---- Fixture RPMs against rpm and createrepo_c -----------------------------------------------------

std::vector<std::vector<std::string>> rpm_query(const std::string& rpm, const std::string& fmt) {
    auto r = tool::shell_cmd({"rpm", "-qp", "--nosignature", "--nodigest", "--queryformat", fmt, rpm});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> out;
    for (const auto& line : tool::py_splitlines(r.out)) out.push_back(tool::py_split(line, "\x1f"));
    return out;
}

/// The rules written out once more, over rpm's own view of the dependencies.
Json expected_dependencies(const std::string& rpm, const std::string& tag, bool with_pre, int64_t key) {
    Json rows = Json::array();
    const std::string fmt = "[%{" + tag + "NAME}\x1f%{" + tag + "FLAGS}\x1f%{" + tag + "VERSION}\n]";
    static const std::map<int64_t, const char*> sense = {{2, "LT"}, {4, "GT"}, {8, "EQ"}, {10, "LE"}, {12, "GE"}};
    for (const auto& f : rpm_query(rpm, fmt)) {
        EXPECT_EQ(f.size(), 3u);
        if (f[0].rfind("rpmlib(", 0) == 0) continue;
        const int64_t flags = std::stoll(f[1]);
        Json cmp = (flags & 15) ? Json(sense.at(flags & 15)) : null;
        Json e = cmp.is_null() ? null : Json(0), v = e, r = e;
        const std::string& ver = f[2];
        if (!ver.empty()) {
            size_t colon = ver.find(':');
            std::string rest = colon == std::string::npos ? ver : ver.substr(colon + 1);
            if (colon != std::string::npos) e = ver.substr(0, colon);
            size_t dash = rest.find('-');
            if (dash == std::string::npos) {
                v = rest;
                r = null;
            } else {
                if (colon == std::string::npos) e = 0;
                v = rest.substr(0, dash);
                r = rest.substr(dash + 1);
            }
        }
        Json row = Json::array({f[0], cmp, e, v, r, key});
        if (with_pre) row.push_back((flags & (64 | 512 | 1024)) ? "TRUE" : "FALSE");
        rows.push_back(row);
    }
    return rows;
}

struct Expected {
    Json files = Json::array();
    Json filelist = Json::array();
};

Expected expected_files(const std::string& rpm, int64_t key) {
    std::vector<std::string> groups[3];
    for (const auto& f : rpm_query(rpm, "[%{FILENAMES}\x1f%{FILEMODES}\x1f%{FILEFLAGS}\n]")) {
        const unsigned mode = std::stoul(f[1]);
        const unsigned flags = std::stoul(f[2]);
        int g = S_ISDIR(mode) ? 0 : (flags & 64) ? 1 : 2;
        groups[g].push_back(f[0]);
    }
    Expected out;
    const char* names[] = {"dir", "ghost", "file"};
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::vector<std::string>, std::string>> dirs;
    for (int g = 0; g < 3; ++g)
        for (const auto& path : groups[g]) {
            out.files.push_back(Json::array({path, names[g], key}));
            std::string dir = tool::ospath::dirname(path);
            if (!dirs.count(dir)) order.push_back(dir);
            dirs[dir].first.push_back(tool::ospath::basename(path));
            dirs[dir].second += names[g][0];
        }
    for (const auto& d : order)
        out.filelist.push_back(Json::array({key, d, tool::py_join(dirs[d].first, "/"), dirs[d].second}));
    return out;
}

TEST(SheetrowsFixture, EqualRpmsOwnView) {
    const std::vector<std::pair<const char*, const char*>> kinds = {
        {"requires", "REQUIRE"}, {"provides", "PROVIDE"},     {"obsoletes", "OBSOLETE"}, {"conflicts", "CONFLICT"},
        {"enhances", "ENHANCE"}, {"recommends", "RECOMMEND"}, {"suggests", "SUGGEST"},   {"supplements", "SUPPLEMENT"}};
    const auto rpms = testsupport::fixture_rpms("sheetrows");
    ASSERT_EQ(rpms.size(), 3u);
    int64_t key = 100;
    for (const auto& rpm : rpms) {
        SCOPED_TRACE(rpm);
        Json hdr = ovdata::get_hdr(rpm);
        hdr["pkg_key"] = ++key;
        auto primary = Primary::get_data(hdr);
        std::vector<std::string> names;
        for (const auto& [n, rows] : primary) names.push_back(n);
        EXPECT_EQ(names, (std::vector<std::string>{"packages", "files", "requires", "provides", "obsoletes",
                                                   "conflicts", "enhances", "recommends", "suggests", "supplements"}));
        for (const auto& [t, tag] : kinds) {
            SCOPED_TRACE(t);
            EXPECT_EQ(rows_json(table(primary, t)), expected_dependencies(rpm, tag, std::string(t) == "requires", key));
        }
        const Expected files = expected_files(rpm, key);
        EXPECT_EQ(rows_json(table(primary, "files")), files.files);

        auto filelists = Filelists::get_data(hdr);
        ASSERT_EQ(filelists.size(), 2u);
        EXPECT_EQ(filelists[0].first, "packages");
        EXPECT_EQ(filelists[1].first, "filelist");
        EXPECT_EQ(rows_json(filelists[0].second), Json::array({Json::array({key, hdr["hash"]})}));
        EXPECT_EQ(rows_json(filelists[1].second), files.filelist);

        // The packed tables the collection queues hold the same rows.
        expect_packed_equal(primary, Primary::get_packed_data(hdr));
        expect_packed_equal(filelists, Filelists::get_packed_data(hdr));
    }
}

TEST(SheetrowsFixture, CoverTheCasesTheyAreMadeFor) {
    // Guards the fixtures themselves: the comparisons above only mean something if these hold.
    Json deps = ovdata::get_hdr(testsupport::fixture_rpm("sr-deps-2.4-7.ov1.x86_64.rpm", "sheetrows"));
    deps["pkg_key"] = 1;
    auto req = rows_json(Primary::_get_requires(deps));
    EXPECT_NE(std::find(req.begin(), req.end(), Json::parse(R"j(["sr-post", null, null, null, null, 1, "TRUE"])j")),
              req.end());
    EXPECT_NE(std::find(req.begin(), req.end(), Json::parse(R"j(["sr-user", "GE", 0, "1.0", null, 1, "TRUE"])j")),
              req.end());
    EXPECT_NE(std::find(req.begin(), req.end(), Json::parse(R"j(["sr-lib", "EQ", "2", "1.5", "3", 1, "FALSE"])j")),
              req.end());
    EXPECT_EQ(deps["epoch"], 3);
    for (const char* weak : {"recommendname", "suggestname", "supplementname", "enhancename"})
        EXPECT_TRUE(deps.contains(weak)) << weak;
    auto files = rows_json(Primary::_get_files(deps));
    EXPECT_NE(std::find(files.begin(), files.end(), Json::parse(R"j(["/var/lib/sr-deps/ghostdir", "dir", 1])j")),
              files.end());
    EXPECT_NE(std::find(files.begin(), files.end(), Json::parse(R"j(["/var/lib/sr-deps/state", "ghost", 1])j")),
              files.end());
    EXPECT_NE(std::find(files.begin(), files.end(), Json::parse(R"j(["/usr/share/sr-deps/readme-link", "file", 1])j")),
              files.end());

    Json one = ovdata::get_hdr(testsupport::fixture_rpm("sr-onefile-1.0-1.noarch.rpm", "sheetrows"));
    EXPECT_TRUE(one["dirindexes"].is_number_integer());
    EXPECT_TRUE(one["filemodes"].is_number_integer());
    EXPECT_TRUE(one["provideflags"].is_number_integer());
    Json none = ovdata::get_hdr(testsupport::fixture_rpm("sr-nofiles-0.1-2.noarch.rpm", "sheetrows"));
    EXPECT_FALSE(none.contains("basenames"));
}

/// One row of createrepo_c's packages table, by column name (integers as integers).
std::map<std::string, Json> createrepo_row(const std::string& href) {
    sqlite3* db = nullptr;
    std::map<std::string, Json> out;
    EXPECT_EQ(sqlite3_open_v2(testsupport::fixture_primary_db("sheetrows").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM packages WHERE location_href = ?", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, href.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            Json v;
            switch (sqlite3_column_type(st, i)) {
                case SQLITE_INTEGER: v = static_cast<int64_t>(sqlite3_column_int64(st, i)); break;
                case SQLITE_NULL: v = nullptr; break;
                default: v = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
            }
            out[sqlite3_column_name(st, i)] = v;
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(SheetrowsFixture, PackagesEqualCreaterepo) {
    const std::vector<std::string> columns = {"pkgKey",         "pkgId",
                                              "name",           "arch",
                                              "version",        "epoch",
                                              "release",        "summary",
                                              "description",    "url",
                                              "time_file",      "time_build",
                                              "rpm_license",    "rpm_vendor",
                                              "rpm_group",      "rpm_buildhost",
                                              "rpm_sourcerpm",  "rpm_header_start",
                                              "rpm_header_end", "rpm_packager",
                                              "size_package",   "size_installed",
                                              "size_archive",   "location_href",
                                              "location_base",  "checksum_type"};
    for (const auto& rpm : testsupport::fixture_rpms("sheetrows")) {
        SCOPED_TRACE(rpm);
        Json hdr = ovdata::get_hdr(rpm);
        hdr["pkg_key"] = 5;
        const Json row = Primary::_get_packages(hdr).at(0);
        auto theirs = createrepo_row(tool::ospath::basename(rpm));
        ASSERT_FALSE(theirs.empty());
        ASSERT_EQ(row.size(), columns.size());
        for (size_t i = 0; i < columns.size(); ++i) {
            const std::string& c = columns[i];
            SCOPED_TRACE(c);
            if (c == "pkgKey") {
                EXPECT_EQ(row[i], 5);  // the collection numbers packages itself (PkgKeyGen)
            } else if (c == "pkgId") {
                EXPECT_EQ(row[i], hdr["hash"]);  // the header digest, not the file checksum
                EXPECT_EQ(row[i].get<std::string>().size(), 64u);
            } else if (c == "location_base") {
                EXPECT_EQ(row[i], "NULL");  // the databases hold the text; createrepo_c stores none
                EXPECT_TRUE(theirs[c].is_null());
            } else if (c == "rpm_vendor" && !hdr.contains("vendor")) {
                EXPECT_TRUE(row[i].is_null());  // unset when absent; createrepo_c writes ""
                EXPECT_EQ(theirs[c], "");
            } else if (c == "epoch") {
                // An integer here; the TEXT column of the store holds it as createrepo_c's text.
                EXPECT_EQ(std::to_string(row[i].get<int64_t>()), theirs[c]);
            } else {
                EXPECT_EQ(row[i], theirs[c]);
            }
        }
    }
}

}  // namespace
