// Rows of primary.sqlite from header dictionaries: dependency rows and package rows, case tables
// over the rules.
#include "ovdata/sheetrows.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ovdata/pkgreader.hpp"
#include "sheetrows_support.hpp"
#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

using namespace sheetrowstest;

namespace {

using ovdata::Filelists;
using ovdata::Primary;
using ovdata::Rows;
using tool::Json;

// ---- Dependencies ---------------------------------------------------------------------------

TEST(GetVersion, Examples) {
    // The flags here are comparison names already decoded, or null for no comparison, and not the
    // integers found in a header. The last three fields are the expected parts.
    struct Case {
        Json flags;
        Json data;
        Json epoch, version, release;
    };
    // The text up to the first ":" is the epoch, and the rest splits at the first "-" into version
    // and release. "1:2.3-4" thus gives "1", "2.3", "4". An epoch taken from the text stays text,
    // while a filled-in one is the integer 0, so the two compare as different. The filled-in 0
    // appears when there is a comparison or a "-"; a bare "2.3" without a comparison leaves the
    // epoch null. Empty or null data gives 0 in all three parts with a comparison, and null in all
    // three without one.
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

// The entry for rpmlib( yields no row but still uses up index 0 of the flags and version lists. If
// positions were counted over the kept names only, "plain" would pair with 16777226 and "3.0.4-1"
// instead of 0 and "".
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

// The low four bits select the comparison: 2 is LT, 4 GT, 8 EQ, 10 LE, 12 GE, and 0 none.
// Separately, any of the bits 64, 512 and 1024 makes the last column "TRUE".
TEST(DependencyRows, PreAndComparisonFromTheFlags) {
    struct Case {
        int64_t flags;
        Json comparison;
        const char* pre;
    };
    // For 64 + 1024 + 2 the low bits are 2, hence LT, and the two higher bits give "TRUE". 256 +
    // 768 is 1024 and so counts, while 256 alone sets none of the three bits and stays "FALSE".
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
        // "1.0" has neither ":" nor "-", so its epoch depends on the comparison alone: integer 0
        // when there is one, null otherwise.
        EXPECT_EQ(rows[0][2], c.comparison.is_null() ? null : Json(0));
    }
}

// Shows which gaps in a header are tolerated and which raise. Absent names or flags are accepted,
// but a kept name needs a version entry, a flags list must reach its index, and pkg_key must
// exist.
TEST(DependencyRows, EdgeCases) {
    struct Case {
        const char* name;
        Json header;        // merged over {"pkg_key": 42}
        const char* error;  // kind of the error, or nullptr
        Json rows;
    };
    // Names starting with rpmlib( are skipped before their flags or version are read, so a header
    // with nothing else needs neither key. The prefix is matched at the start and in exact case.
    // Without flags the comparison is null, yet "1.0-2" still gets epoch 0 because of its "-". A
    // single integer such as 8 + 512 applies to both names: EQ and "TRUE". Low bits with no
    // comparison, 1 or 6, raise KeyError. Surplus list entries are ignored, and a list that is too
    // short raises IndexError.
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
        // Merging can add or replace keys but not remove them, so a null pkg_key in a case stands
        // for the absent key.
        if (h["pkg_key"].is_null()) h.erase("pkg_key");
        if (c.error) {
            // The kind is compared as well as the type caught, because PyError alone would not
            // tell a KeyError from an IndexError.
            testsupport::expect_error<tool::PyError>([&] { Primary::_get_requires(h); },
                                                     [&](const tool::PyError& e) { EXPECT_STREQ(e.kind(), c.error); });
        } else {
            EXPECT_EQ(rows_json(Primary::_get_requires(h)), c.rows);
        }
    }
}

// The eight builders differ in the three keys they read, and only the requires rows carry a
// seventh column. A new kind belongs in this table with its exact key names.
TEST(DependencyRows, EveryKindReadsItsOwnKeys) {
    struct Kind {
        const char* table;
        Rows (*build)(const ovdata::HdrView&);
        const char *name, *flags, *version;
    };
    // The keys do not follow one pattern: provides and obsoletes keep their names under the bare
    // word, while the others use a singular stem with "name" appended.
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
    // One header carries all eight kinds, and each name starts with its own table's name, so a
    // builder that read another kind's key would show up in the rows.
    for (const auto& k : kinds) {
        // The skipped entry sits in the middle, so "-b" must still read index 2 of both other
        // lists: flags 0 and version "2:3". That gives a null comparison, epoch "2" and version
        // "3".
        h[k.name] = {std::string(k.table) + "-a", "rpmlib(skip)", std::string(k.table) + "-b"};
        h[k.flags] = {4, 0, 0};
        h[k.version] = {"1.0", "", "2:3"};
    }
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.table);
        Json expected = Json::array({Json::array({std::string(k.table) + "-a", "GT", 0, "1.0", null, 42}),
                                     Json::array({std::string(k.table) + "-b", null, "2", "3", null, 42})});
        // The pre column exists for requires alone. Neither 4 nor 0 has one of its bits set, so
        // both rows end in "FALSE".
        if (std::string(k.table) == "requires")
            for (auto& r : expected) r.push_back("FALSE");
        EXPECT_EQ(rows_json(k.build(h)), expected);
        // The names decide how many rows there are: with their key gone, the flags and versions
        // left behind produce nothing.
        Json without = h;
        without.erase(k.name);
        EXPECT_TRUE(k.build(without).empty());
    }
}

TEST(DependencyRows, EnhanceFlagsUnderTheirTagNumber) {
    // The reader has no name for tag 5057 and keys its value "5057".
    Json h = base_header();
    h["enhancename"] = {"a", "b"};
    // Flags 8 must come out as EQ for "a", which shows that the numeric key was really read; if it
    // were ignored, the comparison would be null.
    h["5057"] = {8, 0};
    h["enhanceversion"] = {"1.1-1", ""};
    EXPECT_EQ(rows_json(Primary::_get_enhances(h)),
              Json::parse(R"j([["a", "EQ", 0, "1.1", "1", 42], ["b", null, null, null, null, 42]])j"));
    h["enhanceflags"] = {4, 0};  // a named value wins
    EXPECT_EQ(Primary::_get_enhances(h)[0][1], "GT");
}

TEST(Modify, ListsGainALeadingSeparator) {
    // Every element is preceded by ", ", the first included, so an empty list becomes "" and a
    // single element still gains the separator. Values that are not lists come back unchanged,
    // with their type.
    EXPECT_EQ(ovdata::_modify(Json::array({"a", "b"})), ", a, b");
    EXPECT_EQ(ovdata::_modify(Json::array()), "");
    EXPECT_EQ(ovdata::_modify(Json::array({"only"})), ", only");
    // Elements that are not text are converted as Python's str would do it, so null inside a list
    // becomes "None", while a null on its own stays null.
    EXPECT_EQ(ovdata::_modify(Json::array({1, nullptr})), ", 1, None");
    EXPECT_EQ(ovdata::_modify("a"), "a");
    EXPECT_EQ(ovdata::_modify(null), null);
    EXPECT_EQ(ovdata::_modify(7), 7);
    EXPECT_EQ(ovdata::_modify(bytes("\xff")), bytes("\xff"));
    // One bytes element turns the whole joined result into bytes, separators and text elements
    // included.
    EXPECT_EQ(ovdata::_modify(Json::array({"a", bytes("\xff")})), bytes(", a, \xff"));
}

TEST(CheckFlags, ValueForms) {
    Json h = {{"list", {3, 5}}, {"one", 9}, {"text", "12"}, {"zero", 0}, {"empty", Json::array()}, {"badtext", "x"}};
    // Only a list is indexed, here 5 at index 1. An index past the end of a list that has entries
    // raises instead of giving 0.
    EXPECT_EQ(ovdata::_check_flags(h, "list", 1), 5);
    EXPECT_THROW(ovdata::_check_flags(h, "list", 2), tool::IndexError);
    // Single values ignore the index, even 7. An empty list counts like an absent key and gives 0,
    // unlike a list that is merely too short.
    for (size_t i : {0u, 1u, 7u}) {
        EXPECT_EQ(ovdata::_check_flags(h, "one", i), 9);
        EXPECT_EQ(ovdata::_check_flags(h, "text", i), 12);
        EXPECT_EQ(ovdata::_check_flags(h, "zero", i), 0);
        EXPECT_EQ(ovdata::_check_flags(h, "empty", i), 0);
        EXPECT_EQ(ovdata::_check_flags(h, "absent", i), 0);
    }
    EXPECT_THROW(ovdata::_check_flags(h, "badtext", 0), tool::ValueError);
}

// ---- Package rows -------------------------------------------------------------------------------

Json package_header(const std::string& rpm_path) {
    // Holds exactly the keys that a package row cannot do without. Arch, url, vendor, sourcerpm
    // and packager are left out on purpose, so the caller can check their defaults; a new required
    // key must be added here and to the removal loop below.
    return Json{{"pkg_key", 7},         {"hash", "abc"},           {"name", "p"},          {"version", "1.0"},
                {"epoch", 0},           {"release", "1"},          {"summary", "s"},       {"description", "d"},
                {"rpm_path", rpm_path}, {"buildtime", 1700000000}, {"copyright", "MIT"},   {"group", "Unspecified"},
                {"buildhost", "h"},     {"rpm_header_start", 10},  {"rpm_header_end", 20}, {"size", 5},
                {"archivesize", 6},     {"hashtype", "sha256"}};
}

// A package row mixes header values with the status of the file at rpm_path, so a real file is
// needed: its modification time lands in column 10 and its size in column 20.
TEST(PrimaryPackageRows, OptionalKeysAndFileStatus) {
    testsupport::TempDir dir("rows");
    const std::string path = dir / "p-1.0-1.x86_64.rpm";
    // The content is 12 bytes long, which is the 12 expected in column 20. The header's own size,
    // 5, goes to column 21, so the two cannot be confused.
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
    // Adds the five optional keys and replaces the summary with a list. Without them arch falls
    // back to "noarch" and the other four to null.
    full.update(Json{{"arch", "x86_64"},
                     {"url", Json::array({"u1", "u2"})},
                     {"vendor", "V"},
                     {"sourcerpm", "p-1.0-1.src.rpm"},
                     {"packager", "P"},
                     {"summary", Json::array({"s"})}});
    auto row = Primary::_get_packages(full)[0];
    EXPECT_EQ(row[3], "x86_64");
    // Summary and url pass through the same joining as _modify, so even a list of one gains the
    // leading separator.
    EXPECT_EQ(row[7], ", s");
    EXPECT_EQ(row[9], ", u1, u2");
    EXPECT_EQ(row[13], "V");
    EXPECT_EQ(row[16], "p-1.0-1.src.rpm");
    EXPECT_EQ(row[19], "P");

    // Each required key is removed in turn from an otherwise complete header, so the KeyError can
    // only come from that key.
    for (const char* key :
         {"pkg_key", "hash", "name", "version", "epoch", "release", "summary", "description", "rpm_path", "buildtime",
          "copyright", "group", "buildhost", "rpm_header_start", "rpm_header_end", "size", "archivesize", "hashtype"}) {
        SCOPED_TRACE(key);
        Json h = package_header(path);
        h.erase(key);
        EXPECT_THROW(Primary::_get_packages(h), tool::KeyError);
    }

    // This header is complete, so the missing file is the only thing that can fail, and the error
    // must carry the system's error number.
    Json gone = package_header(dir / "gone.rpm");
    try {
        Primary::_get_packages(gone);
        FAIL() << "no error";
    } catch (const tool::OSError& e) {
        EXPECT_EQ(e.err, ENOENT);
    }
    // The filelists row needs just pkg_key and hash and does not look at the file, so the same
    // header succeeds here.
    EXPECT_EQ(rows_json(Filelists::_get_packages(gone)), Json::parse(R"j([[7, "abc"]])j"));
}

}  // namespace
