/*
 * Checks the analyser that tells which packages are affected when an RPM is added, replaced or
 * removed. The first tests feed its static helpers, which split capability strings and compare
 * versions; later ones query a repository database fetched from a local HTTP server and run whole
 * comparisons, matching the JSON result. Fixture owns the packages, the server and the work
 * directory, and its analysers are handed raw pointers to the packages, so an analyser must not
 * outlive its fixture. Counting requests for repomd.xml shows how often the repository was
 * entered: once per separate query, once per comparison.
 */
#include "hubdiff/linkweaver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/command.hpp"
#include "tool/exception.hpp"
#include "tool/mapping.hpp"

using hubdiff::RpmRelationshipAnalyser;
using testsupport::HttpServer;
using testsupport::TempDir;
using Strings = std::vector<std::string>;

namespace {

// Opening tag only; an expectation that uses it has to add the closing </span> itself.
const std::string kSpan = "<span style=\"color: red;\">";

std::unique_ptr<collector::BinaryRpm> build_rpm(const std::string& file, const TempDir& work) {
    return std::make_unique<collector::BinaryRpm>(testsupport::fixture_rpm(file, "hubbuild"), work.path());
}

// The analysed package at two builds, a sibling of the new build, and the repository served.
struct Fixture {
    // Members are built in this order and destroyed in reverse, so the work directory and the
    // server exist before the packages and outlast them. Moving work below the packages would hand
    // build_rpm a directory that is not yet constructed.
    TempDir work{"hubdiff"};
    HttpServer server;
    std::unique_ptr<collector::BinaryRpm> origin = build_rpm("hdapp-1.0-1.noarch.rpm", work);
    std::unique_ptr<collector::BinaryRpm> target = build_rpm("hdapp-2.0-1.noarch.rpm", work);
    std::unique_ptr<collector::BinaryRpm> sibling = build_rpm("hdsib-1.5-1.noarch.rpm", work);

    Fixture() { server.on_folder("/repo/", testsupport::fixture_repo("hubrepo")); }

    // The action decides what an absent origin means: with "add" the target is a new package, with
    // "remove" it is a departing one. An empty optional behaves like "add" for a package that
    // leaves from the origin side.
    RpmRelationshipAnalyser analyser(std::optional<std::string> tag_action = std::string("add")) {
        // Maps a package name to the new build of it, which is why origin is not entered. The
        // pointers stay owned by the fixture.
        RpmRelationshipAnalyser::BuiltPkgs built;
        built.set("hdapp", target.get());
        built.set("hdsib", sibling.get());
        // hdself stands for a repository package of the compared builds.
        Strings format_rpms = {"hdapp-0:1.0-1.noarch", "hdapp-0:2.0-1.noarch", "hdsib-0:1.5-1.noarch",
                               "hdself-0:1.0-1.noarch"};
        // The URL has no trailing slash here while other tests pass one; both must lead to
        // repodata/repomd.xml directly below it. Analysers of one fixture share the dbs directory.
        return RpmRelationshipAnalyser(std::move(built), format_rpms, server.url("/repo"), work / "dbs", "x86_64",
                                       std::move(tag_action));
    }

    // Adds one for a request whose target is exactly the repository index, so downloads of the
    // database itself do not count.
    size_t repomd_requests() const {
        size_t n = 0;
        for (const auto& r : server.requests()) n += r.target == "/repo/repodata/repomd.xml";
        return n;
    }
};

// One row of a report. For provides, check holds the new capability and compare the old one, so an
// added capability leaves compare empty and a deleted one leaves check empty. Requires rows use
// check alone.
tool::Json rec(const std::string& check, const std::string& compare, const std::string& type,
               const std::string& effect) {
    tool::Json r = tool::Json::object();
    r["check_item"] = check;
    r["compare_item"] = compare;
    r["change_type"] = type;
    r["effect_range"] = effect;
    return r;
}

// The two numbers are not row counts: three provides rows come with 1 for the new package and with
// 2 for the replacement below.
tool::Json result(const tool::Json& req, int req_comp, const tool::Json& pro, int pro_comp) {
    tool::Json r = tool::Json::object();
    r["requires_compare_res"] = req;
    r["req_comp"] = req_comp;
    r["provides_compare_res"] = pro;
    r["pro_comp"] = pro_comp;
    return r;
}

// What the departing hdapp 1.0 (capabilities, then files) does to the repository.
tool::Json departure_result() {
    // The requirements of a leaving package are not reported, so that half is empty. In the
    // provides half 无影响 (no effect) marks an item nobody outside the build depends on. The row for
    // /usr/bin/hdtool names two packages because a path query collects the owners of the file as
    // well as its requirers.
    return result(tool::Json::array(), 0,
                  tool::Json::array({
                      rec("", "hdapp = 1.0-1", "delete", "无影响"),
                      rec("", "hdapp-api = 1.0", "delete",
                          "hdapp-api = 1.0 is needed by package 【" + kSpan + "hdreqv-0:1.0-1.noarch</span>】"),
                      rec("", "hdapp-old", "delete",
                          "hdapp-old is needed by package 【" + kSpan + "hdreqb-0:1.0-1.noarch</span>】"),
                      rec("", "/usr/bin/hdtool", "delete",
                          "/usr/bin/hdtool is needed by package 【" + kSpan +
                              "hdlib-0:10.0-1.noarch ; hdreqb-0:1.0-1.noarch</span>】"),
                      rec("", "/usr/share/hdapp", "delete", "无影响"),
                      rec("", "/usr/share/hdapp/a", "delete", "无影响"),
                  }),
                  2);
}

}  // namespace

// The text is stripped first, then split at the last operator that has whitespace on both sides;
// one whitespace character per side goes with it. So "foo = 1.0 = 2" splits before the 2, and "foo
// >= 1.0" keeps its second blank in the name. "x >= " loses its final blank to the stripping,
// after which nothing separates the operator and the whole text is the name.
TEST(AnalyseName, SplitsAtTheLastOperatorBetweenWhitespace) {
    struct Case {
        const char* name;
        std::string item;
        Strings triple;
    } cases[] = {
        {"plain", "glibc >= 2.28", {"glibc", ">=", "2.28"}},
        {"twice", "foo = 1.0 = 2", {"foo = 1.0", "=", "2"}},
        {"two blanks", "foo  >= 1.0", {"foo ", ">=", "1.0"}},
        {"no blanks", "a<=b", {"a<=b", "", ""}},
        {"stripped", "  bar > 2 \t", {"bar", ">", "2"}},
        {"trailing operator", "x >= ", {"x >=", "", ""}},
        {"not equal", "perl(Foo) != 1", {"perl(Foo)", "!=", "1"}},
        {"tab separator", "foo\t<\t3", {"foo", "<", "3"}},
        {"unicode space", "foo\u3000=\u30001", {"foo", "=", "1"}},
        {"bare", "libc.so.6()(64bit)", {"libc.so.6()(64bit)", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(RpmRelationshipAnalyser::analyse_name(c.item), c.triple) << c.name;
}

TEST(VersionRange, SplitsAndParsesAsTheLookupDoes) {
    // Runs of digits and runs of other characters become separate segments, while dot, underscore
    // and hyphen only separate. A tilde is no separator and stays with its letters, as in ~rc.
    EXPECT_EQ(RpmRelationshipAnalyser::_split_version(std::string("2.el8_1")), (Strings{"2", "el", "8", "1"}));
    EXPECT_EQ(RpmRelationshipAnalyser::_split_version(std::string("1.0~rc1")), (Strings{"1", "0", "~rc", "1"}));
    EXPECT_TRUE(RpmRelationshipAnalyser::_split_version(nullptr).empty());
    // The epoch is what precedes the colon and the release what follows the first hyphen; a second
    // hyphen ends the release, so 1.0-1-2 has release 1.
    auto p = RpmRelationshipAnalyser::_parse_version("1:2.5.1-3.el8");
    EXPECT_EQ(p.epoch, Strings{"1"});
    EXPECT_EQ(p.version, (Strings{"2", "5", "1"}));
    EXPECT_EQ(p.release, (Strings{"3", "el", "8"}));
    EXPECT_EQ(RpmRelationshipAnalyser::_parse_version("1.0-1-2").release, Strings{"1"});
}

// The question is whether t stands in the given relation to r, although r is passed first: r 9,
// ">" and t 10 pass because 10 > 9. Digit segments compare as numbers, so 007 equals 7, and a
// number ranks above letters, so 1 satisfies >= rc but rc does not satisfy >= 1.
TEST(VersionRange, SegmentsAreAskedRequireFirst) {
    struct Case {
        const char *r, *symbol, *t;
        bool eq, pass;
    } cases[] = {
        {"9", ">", "10", false, true},   {"007", "=", "7", true, true},  {"1", ">=", "rc", false, false},
        {"rc", ">=", "1", false, true},  {"a", "<", "b", false, false},  {"A", "=", "a", false, false},
        {"el", "<", "fc", false, false}, {"3", "!=", "4", false, false},
    };
    for (const auto& c : cases) {
        // eq reports equal segments separately from pass, because an equal pair does not settle a
        // longer version: 1.2 and 1.3 agree on their first segment.
        auto [eq, pass] = RpmRelationshipAnalyser::_compare_signle_version(c.r, c.symbol, c.t);
        EXPECT_EQ(eq, c.eq) << c.r << c.symbol << c.t;
        EXPECT_EQ(pass, c.pass) << c.r << c.symbol << c.t;
    }
}

// Epoch, version and release are compared in that order. 1:0.1 satisfies >= 5.0 through its epoch
// alone, and 1.10 is above 1.9 because 10 > 9. With equal leading segments the longer version is
// the higher one, yet "=" accepts it: 1.2.1 meets both > 1.2 and = 1.2. A release that one side
// lacks is left out, so 2.28-3.el8 meets = 2.28.
TEST(VersionRange, TargetAgainstRequire) {
    struct Case {
        const char *target, *symbol, *require;
        bool expected;
    } cases[] = {
        // clang-format off
        {"1.3", ">=", "1.2", true},        {"1.3", ">", "1.2", true},         {"1.3", "<", "1.2", false},
        {"1.3", "=", "1.2", false},        {"1.10", ">", "1.9", true},        {"1.2.1", ">=", "1.2", true},
        {"1.2.1", ">", "1.2", true},       {"1.2.1", "<=", "1.2", false},     {"1.2.1", "<", "1.2", false},
        {"1.2.1", "=", "1.2", true},       {"1.2", ">=", "1.2.1", false},     {"1.2", "<", "1.2.1", true},
        {"1.2", "=", "1.2.1", true},       {"2.28-3.el8", "=", "2.28", true}, {"2.28-3.el8", ">=", "2.28", true},
        {"1.0rc1", ">=", "1.0.1", false},  {"1.0rc1", "<", "1.0.1", true},    {"1:0.1", ">=", "5.0", true},
        {"0.1", ">=", "1:0.1", false},     {"1.3", "!=", "1.2", false},       {"", "=", "", false},
        {"", ">=", "", false},             {"", "<", "1.2", true},            {"", ">=", "1.2", false},
        // clang-format on
        // Under "=" a part with surplus segments goes on to the next part, where it may still fail.
        {"1:2.0-1", "=", "2.0-2", false},
        {"1:2.0", "=", "2.0-1", true},
        {"2.0.1-5", "=", "2.0-5", true},
        {"2.0.1-5", "=", "2.0-6", false},
        {"007", "=", "7", true},
    };
    for (const auto& c : cases) {
        // The requirement goes in first and the target last, the reverse of how the table reads.
        // Swapping them would turn "1.3 >= 1.2" into "1.2 >= 1.3".
        bool got = RpmRelationshipAnalyser::_compare_version(RpmRelationshipAnalyser::_parse_version(c.require),
                                                             c.symbol,
                                                             RpmRelationshipAnalyser::_parse_version(c.target));
        EXPECT_EQ(got, c.expected) << c.target << " " << c.symbol << " " << c.require;
    }
}

TEST(EffectQuery, FlagsAndMarkUp) {
    EXPECT_EQ(RpmRelationshipAnalyser::flags_map("GE"), ">=");
    EXPECT_EQ(RpmRelationshipAnalyser::flags_map("EQ"), "=");
    // A text that is not a known flag name comes back unchanged, and the names are case-sensitive,
    // so "ge" is not translated.
    for (const char* same : {">=", "!=", "", "ge", "XX"}) EXPECT_EQ(RpmRelationshipAnalyser::flags_map(same), same);
    // One span encloses the whole joined list, and an empty list still yields an empty span, so a
    // caller that wants 无影响 has to test for emptiness beforehand.
    EXPECT_EQ(RpmRelationshipAnalyser::format_effect({"a"}), kSpan + "a</span>");
    EXPECT_EQ(RpmRelationshipAnalyser::format_effect({"a", "b"}), kSpan + "a ; b</span>");
    EXPECT_EQ(RpmRelationshipAnalyser::format_effect({}), kSpan + "</span>");
}

// The range applies to the version stored in a row, compared as a version: 10.0 meets >= 9.0,
// which a text comparison would deny. If the operator or the version is missing, the other is
// ignored and the name alone selects. A row without a version ranks below any asked one, so
// hdshared meets < 1.0 and fails >= 1.0. In the requires table the range is matched against the
// requirer's own version, so = 9.0 leaves hdreqv.
TEST(EffectQuery, RowsOfTheServedRepository) {
    Fixture f;
    RpmRelationshipAnalyser a = f.analyser();
    const std::string lib = "hdlib-0:10.0-1.noarch";
    struct Case {
        const char* name;
        std::string dep, flags, vr, table;
        Strings expected;
    } cases[] = {
        {"10.0 meets >= 9.0 as a version", "hdcap", ">=", "9.0", "provides", {lib}},
        {"flag name as operator", "hdcap", "GE", "9.0", "provides", {lib}},
        {"10.0 is not < 9.0", "hdcap", "<", "9.0", "provides", {}},
        {"unversioned requirers", "hdcap", "", "", "requires", {"hdreqb-0:1.0-1.noarch", "hdreqv-0:1.0-1.noarch"}},
        {"operator without version", "hdcap", ">=", "", "requires", {"hdreqb-0:1.0-1.noarch", "hdreqv-0:1.0-1.noarch"}},
        {"version without operator",
         "hdcap",
         "",
         "9.0",
         "requires",
         {"hdreqb-0:1.0-1.noarch", "hdreqv-0:1.0-1.noarch"}},
        {"requirer's own range", "hdcap", "=", "9.0", "requires", {"hdreqv-0:1.0-1.noarch"}},
        {"epoch wins", "hdepoch", ">=", "1:2.0", "provides", {"hdold-2:1.5-3.noarch"}},
        {"higher epoch asked", "hdepoch", ">=", "3:0.1", "provides", {}},
        {"release compared when both have one", "hdepoch", "<", "2:1.5-4", "provides", {"hdold-2:1.5-3.noarch"}},
        {"unversioned row below any range", "hdshared", "<", "1.0", "provides", {lib}},
        {"unversioned row and !=", "hdshared", "!=", "1.0", "provides", {lib}},
        {"unversioned row and >=", "hdshared", ">=", "1.0", "provides", {}},
        {"quote in a name", "perl(Foo's)", "", "", "provides", {"hdquote-0:1.0-1.noarch"}},
        {"file owners and requirers", "/usr/bin/hdtool", "", "", "requires", {lib, "hdreqb-0:1.0-1.noarch"}},
        {"files not consulted when versioned", "/usr/bin/hdtool", ">=", "1", "requires", {}},
        {"nothing", "hdnothing", "", "", "provides", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(a.check_effect(c.dep, c.flags, c.vr, c.table), c.expected) << c.name;
    // Outside compare() every query enters the repository on its own.
    EXPECT_EQ(f.repomd_requests(), std::size(cases));

    // The table must be provides or requires; files is refused although the database has a table
    // of that name.
    EXPECT_THROW(a.check_effect("hdcap", "", "", "files"), tool::ValueError);
    EXPECT_THROW(a.check_effect("hdcap", "provides; --", "", "provides x"), tool::ValueError);
    // An unknown operator raises an error instead of giving an empty list, which would read as
    // "nothing affected". flags_map lets such text through unchanged, so the refusal has to come
    // from check_effect.
    EXPECT_THROW(a.check_effect("hdcap", "~=", "1", "provides"), tool::ValueError);
    EXPECT_THROW(a.check_effect("hdcap", "GT OR 1", "1", "provides"), tool::ValueError);
}

TEST(EffectQuery, IdentityTextsOfRowsWithoutEpochOrRelease) {
    // createrepo_c always fills epoch and release: a hand-made database has the gaps.
    TempDir repo("repo"), work("work");
    const std::string db = repo / "repodata/primary.sqlite";
    // SQLite takes a zero-length file as an empty database, so the tables can be created in it.
    testsupport::write_file(db, "");
    {
        // The inner block closes the connection before the file is measured and compressed below.
        tool::repo::SqliteConnection c(db, true);
        for (
            const char* sql : {
                "CREATE TABLE packages (pkgKey INTEGER PRIMARY KEY, name TEXT, arch TEXT, version TEXT, epoch TEXT, "
                "release TEXT)",
                "CREATE TABLE provides (name TEXT, flags TEXT, epoch TEXT, version TEXT, release TEXT, pkgKey INTEGER)",
                "CREATE TABLE requires (name TEXT, flags TEXT, epoch TEXT, version TEXT, release TEXT, pkgKey INTEGER)",
                "CREATE TABLE files (name TEXT, type TEXT, pkgKey INTEGER)",
                "INSERT INTO packages VALUES (1, 'norel', 'x86_64', '1.0', NULL, NULL)",
                "INSERT INTO packages VALUES (2, 'epo', 'noarch', '3.0', '2', '4')",
                "INSERT INTO packages VALUES (3, 'epo', 'noarch', '3.0', '2', '4')",
                "INSERT INTO provides VALUES ('cap', 'EQ', NULL, '1.0', NULL, 1)",
                "INSERT INTO provides VALUES ('cap', 'EQ', '2', '3.0', '4', 2)",
                "INSERT INTO provides VALUES ('cap', 'EQ', '2', '3.0', '4', 3)",
            })
            c.query(sql);
    }
    // The size has to be read now: bzip2 replaces the file with primary.sqlite.bz2, and the index
    // below states the unpacked size as open-size.
    const std::string size = std::to_string(std::filesystem::file_size(db));
    ASSERT_EQ(tool::run_process({"bzip2", db}).status, 0);
    testsupport::write_file(repo / "repodata/repomd.xml",
                            "<repomd><data type=\"primary_db\"><checksum>c</checksum><location "
                            "href=\"repodata/primary.sqlite.bz2\"/><timestamp>1</timestamp><open-size>" +
                                size + "</open-size></data></repomd>");
    HttpServer server;
    server.on_folder("/r/", repo.path());
    // With no built packages and no identities to drop, the rows come back unfiltered.
    RpmRelationshipAnalyser a({}, {}, server.url("/r/"), work / "dbs");
    testing::internal::CaptureStdout();
    // A missing epoch is written as 0. Without a range a missing release also drops its hyphen,
    // giving norel-0:1.0.x86_64. The two equal epo packages have different keys and are both
    // listed, so this query does not remove duplicates.
    EXPECT_EQ(a.check_effect("cap", "", "", "provides"),
              (Strings{"norel-0:1.0.x86_64", "epo-2:3.0-4.noarch", "epo-2:3.0-4.noarch"}));
    // With a range the hyphen stays even though the release is missing: 1.0-.x86_64 here against
    // 1.0.x86_64 above. Identities from the two kinds of query therefore differ for such a
    // package.
    EXPECT_EQ(a.check_effect("cap", ">=", "1.0", "provides"),
              (Strings{"norel-0:1.0-.x86_64", "epo-2:3.0-4.noarch", "epo-2:3.0-4.noarch"}));
    // The epo rows carry 2:3.0-4, which is not below 2:3.0, so norel remains alone.
    EXPECT_EQ(a.check_effect("cap", "<", "2:3.0", "provides"), (Strings{"norel-0:1.0-.x86_64"}));
    testing::internal::GetCapturedStdout();
    // The unpacked database keeps the name primary.sqlite and gets a further .sqlite ending in the
    // analyser's directory.
    EXPECT_TRUE(std::filesystem::exists(work / "dbs/primary.sqlite.sqlite"));
}

// match_self_effect returns names of built packages, while remove_self_effect works on full
// identities and takes out those of the compared builds.
TEST(SelfEffect, MatchesTheBuildAndDropsItsPackages) {
    Fixture f;
    RpmRelationshipAnalyser a = f.analyser();
    struct Case {
        const char* req;
        Strings expected;
    } cases[] = {
        {"hdsib", {"hdsib"}},          // bare: any version
        {"hdsib >= 1.0", {"hdsib"}},   // listed once although two capabilities carry the name
        {"hdsib >= 2", {}},            // the versioned capability fails, the bare one never passes
        {"hdapp-api < 3", {"hdapp"}},  // the capability's own symbol plays no part
        {"hdshared", {"hdapp"}},      {"hdmissing", {}},
    };
    // hdapp-api < 3 holds because the new hdapp provides version 2.0; origin with 1.0 is not among
    // the built packages.
    for (const auto& c : cases) EXPECT_EQ(a.match_self_effect(c.req), c.expected) << c.req;

    EXPECT_TRUE(a.remove_self_effect({}).empty());
    // Besides the build's own hdself, the repeated x is reduced to one entry, so this step also
    // removes the duplicates that check_effect can leave.
    EXPECT_EQ(a.remove_self_effect({"x-0:1-1.noarch", "hdself-0:1.0-1.noarch", "x-0:1-1.noarch"}),
              Strings{"x-0:1-1.noarch"});
    EXPECT_TRUE(a.remove_self_effect({"hdapp-0:2.0-1.noarch", "hdsib-0:1.5-1.noarch"}).empty());
}

// A requirement is looked up among the built packages first and shown with a bare name, as in
// hdsib; otherwise the repository answers with full identities. For provides, a changed or deleted
// capability is queried by its old text, because packages depending on hdapp-api = 1.0 are the
// ones a move to 2.0 affects. hdlib and hdshared, which the new-package test reports, do not
// appear here.
TEST(Compare, ReplacementReportsRequiresAndChangedProvides) {
    Fixture f;
    RpmRelationshipAnalyser a = f.analyser();
    tool::Json got = a.compare(f.origin.get(), f.target.get());
    tool::Json expected = result(
        tool::Json::array({
            rec("hdapp-api", "", "add", "hdapp-api Provided by 【 hdapp 】"),
            rec("hdcap >= 9.0", "", "add", "hdcap >= 9.0 Provided by 【 hdlib-0:10.0-1.noarch 】"),
            rec("hdepoch >= 1:2.0", "", "add", "hdepoch >= 1:2.0 Provided by 【 hdold-2:1.5-3.noarch 】"),
            rec("hdmissing >= 1.0", "", "add", kSpan + "not found provided</span>"),
            rec("hdsib >= 1.0", "", "add", "hdsib >= 1.0 Provided by 【 hdsib 】"),
            rec("perl(Foo's)", "", "add", "perl(Foo's) Provided by 【 hdquote-0:1.0-1.noarch 】"),
        }),
        2,
        tool::Json::array({
            rec("hdapp = 2.0-1", "hdapp = 1.0-1", "change", "无影响"),
            rec("hdapp-api = 2.0", "hdapp-api = 1.0", "change",
                "hdapp-api = 1.0 is needed by package 【" + kSpan + "hdreqv-0:1.0-1.noarch</span>】"),
            rec("", "hdapp-old", "delete",
                "hdapp-old is needed by package 【" + kSpan + "hdreqb-0:1.0-1.noarch</span>】"),
        }),
        2);
    EXPECT_EQ(tool::json_dumps(got), tool::json_dumps(expected));
    // Every query of one comparison shares one repository entry.
    EXPECT_EQ(f.repomd_requests(), 1u);

    // "remove" matters only when a side is absent.
    RpmRelationshipAnalyser removing = f.analyser("remove");
    EXPECT_EQ(removing.compare(f.origin.get(), f.target.get()), got);
    // The second analyser enters the repository on its own, so the count rises by one and not by
    // the number of its queries.
    EXPECT_EQ(f.repomd_requests(), 2u);
}

// Equal sides give two empty lists and 0 for both numbers, not rows marked as unchanged.
TEST(Compare, SamePackageOnBothSidesFindsNothing) {
    Fixture f;
    RpmRelationshipAnalyser a = f.analyser();
    EXPECT_EQ(a.compare(f.target.get(), f.target.get()), result(tool::Json::array(), 0, tool::Json::array(), 0));
}

TEST(Compare, NewPackageReportsAllRequiresAndPossibleConflicts) {
    Fixture f;
    RpmRelationshipAnalyser a = f.analyser();
    // The run prints its progress to stdout. The capture has to end before the checks, since its
    // text is compared below.
    testing::internal::CaptureStdout();
    // A null origin together with the action "add" marks a new package: there is no old side to
    // subtract, so hdlib shows up among the requires and hdshared among the provides. A capability
    // that a repository package also provides is reported as a possible conflict.
    tool::Json got = a.compare(nullptr, f.target.get());
    std::string out = testing::internal::GetCapturedStdout();
    tool::Json expected = result(
        tool::Json::array({
            rec("hdapp-api", "", "add", "hdapp-api Provided by 【 hdapp 】"),
            rec("hdcap >= 9.0", "", "add", "hdcap >= 9.0 Provided by 【 hdlib-0:10.0-1.noarch 】"),
            rec("hdepoch >= 1:2.0", "", "add", "hdepoch >= 1:2.0 Provided by 【 hdold-2:1.5-3.noarch 】"),
            rec("hdlib", "", "add", "hdlib Provided by 【 hdlib-0:10.0-1.noarch 】"),
            rec("hdmissing >= 1.0", "", "add", kSpan + "not found provided</span>"),
            rec("hdsib >= 1.0", "", "add", "hdsib >= 1.0 Provided by 【 hdsib 】"),
            rec("perl(Foo's)", "", "add", "perl(Foo's) Provided by 【 hdquote-0:1.0-1.noarch 】"),
        }),
        2,
        tool::Json::array({
            rec("hdapp = 2.0-1", "", "add", "无影响"),
            rec("hdapp-api = 2.0", "", "add", "无影响"),
            rec("hdshared", "", "add",
                "Maybe Conflicts with file from package 【 " + kSpan + "hdlib-0:10.0-1.noarch</span> 】"),
        }),
        1);
    EXPECT_EQ(tool::json_dumps(got), tool::json_dumps(expected));
    // The first query of the run downloads the database, then one line per capability.
    EXPECT_TRUE(out.starts_with("download status: <Response [200]>\nlocal db: " + f.work / "dbs/")) << out;
    // A printed line holds the capability, its three parts from analyse_name and the packages
    // found. For the bare hdshared, symbol and version are empty.
    EXPECT_TRUE(out.ends_with("\nprovides: hdapp = 2.0-1 name: hdapp symbol:= version:2.0-1 effect: []\n"
                              "provides: hdapp-api = 2.0 name: hdapp-api symbol:= version:2.0 effect: []\n"
                              "provides: hdshared name: hdshared symbol: version: effect: ['hdlib-0:10.0-1.noarch']\n"))
        << out;
    EXPECT_EQ(f.repomd_requests(), 1u);
}

TEST(Compare, DepartingPackageReportsCapabilitiesAndFiles) {
    Fixture f;
    // Removed by the tag action: the target side leaves.
    RpmRelationshipAnalyser removing = f.analyser("remove");
    // With "remove" the leaving package is passed as the target and origin is null, the opposite
    // of the loop below; both calls have to give the same report.
    EXPECT_EQ(tool::json_dumps(removing.compare(nullptr, f.origin.get())), tool::json_dumps(departure_result()));
    // No longer in the build: the origin side leaves.
    for (std::optional<std::string> action : {std::optional<std::string>("add"), std::optional<std::string>()}) {
        RpmRelationshipAnalyser a = f.analyser(action);
        EXPECT_EQ(tool::json_dumps(a.compare(f.origin.get(), nullptr)), tool::json_dumps(departure_result()));
    }
    // Three analysers ran one comparison each, so three entries are expected.
    EXPECT_EQ(f.repomd_requests(), 3u);
}

TEST(Compare, AbsentPackagesAndFailuresReachTheCaller) {
    Fixture f;
    RpmRelationshipAnalyser removing = f.analyser("remove");
    // Under "remove" the leaving package has to be the target, so a null target is an error even
    // when an origin is given.
    EXPECT_THROW(removing.compare(f.origin.get(), nullptr), tool::ValueError);
    EXPECT_THROW(removing.compare(nullptr, nullptr), tool::ValueError);

    // An unreachable repository fails the comparison; the analyser stays usable.
    bool down = true;
    HttpServer other;
    // The handler captures down by reference, so the same URL answers 404 first and the real index
    // later. It has to take precedence over the folder registered below, which also holds
    // repomd.xml.
    other.on("/repo/repodata/repomd.xml", [&](const testsupport::HttpRequest&) {
        testsupport::HttpReply r;
        if (down) {
            r.status = 404;
        } else {
            r.body = testsupport::read_file(testsupport::fixture_repo("hubrepo") + "/repodata/repomd.xml");
        }
        return r;
    });
    other.on_folder("/repo/repodata/", testsupport::fixture_repo("hubrepo") + "/repodata");
    // A separate database directory, so nothing fetched by another analyser can hide the failure.
    RpmRelationshipAnalyser a({}, {}, other.url("/repo/"), f.work / "dbs2");
    try {
        a.compare(nullptr, f.sibling.get());
        // Reached when compare() returns normally; FAIL leaves the test at once, so the retry
        // below does not run.
        FAIL() << "no error";
    } catch (const tool::BaseCustomException& e) {
        EXPECT_EQ(e.message, "network error: " + other.url("/repo/repodata/repomd.xml"));
    }
    down = false;
    testing::internal::CaptureStdout();
    // The same analyser is used again on purpose: a failed entry must leave nothing behind that
    // stops the next comparison from fetching the index.
    tool::Json got = a.compare(nullptr, f.sibling.get());
    testing::internal::GetCapturedStdout();
    // Two provides rows together with 0: an added capability is listed even when it affects no
    // other package.
    EXPECT_EQ(got["pro_comp"], 0);
    EXPECT_EQ(got["provides_compare_res"].size(), 2u);
}
