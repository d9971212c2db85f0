/*
 * Checks how one package's raw comparison result becomes a row of verdicts and counts, and how the
 * rows of a repository become its reports. A RepoPkgrecord wraps the raw result and fills a
 * mapping of its own; RepoData::parse_result takes the record, links its ABI changes to API
 * records and keeps the mapping, and parse_mirrorset then writes the summary from the kept
 * mappings, so it has to come last. Most expectations are compared as dumped JSON, which makes key
 * order part of what is checked. Tests that write reports use a fixture that switches the report
 * work folder, and the last ones compare threaded writing with sequential writing.
 */
#include "result/mirrorset.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>

#include "result/report/outcomewriter.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"

namespace {

using result::ApiRecords;
using result::RepoData;
using result::RepoPkgrecord;
using tool::Json;
using Opt = std::optional<std::string>;

// Gives a new document on each call, held by a shared pointer so that a test can keep its own
// handle and look at or change the document after the row was made.
std::shared_ptr<Json> raw(const std::string& text) { return std::make_shared<Json>(tool::json_loads(text)); }

// Comparing text rather than values also catches a changed key order and a number that turned into
// text.
std::string dumps(const Json& value) { return tool::json_dumps(value); }

// ---------------------------------------------------------------- Requires and Provides

struct RequiresCase {
    const char* name;
    // No value and empty text both mean that the package is missing on this side; the last case
    // below uses the empty text.
    Opt origin, target;
    const char* raw_data;
    const char* expected;  // the row after do_parse_rpm
};

// An item is a pair of sides followed by a grade, and the grade picks the count: "del" counts as
// remove, "chg" as change, an unknown grade not at all. Separately, a side that is a non-empty
// mapping with an empty or missing "package" is unresolved. It is listed in base_rpm_error
// (origin) or other_rpm_error (target) and raises that side's verdict to 1.
TEST(RepoPkgrecordRequires, Cases) {
    // Traced for "target side unresolved": the origin names glibc, the target has an empty
    // package, the grade is "chg". So change becomes 1, the origin verdict stays 0, the target
    // verdict becomes 1 and the target side is listed. In the origin-only case the target side is
    // still listed, but its verdict is "NA" because there is no target package.
    const RequiresCase cases[] = {
        {"no pkgdiff", "1-1.ov10", "1-2.ov10", "{}",
         R"({"comp_info": {"ret base requires": 0, "ret other requires": 0}, "count_info": {"count requires": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count provides": {"same": 0, "add": 0, "remove": 0, "change": 0}}, "base_rpm_error": [], "other_rpm_error": []})"},
        {"null and empty sides are never unresolved", "1-1.ov10", "1-2.ov10",
         R"({"pkgdiff": {"rpm requires": [[[null, {}, "same"], [{}, null, "add"], ["", [], "del"]]], "rpm provides": null}})",
         R"({"comp_info": {"ret base requires": 0, "ret other requires": 0}, "count_info": {"count requires": {"same": 1, "add": 1, "remove": 1, "change": 0}, "count provides": {"same": 0, "add": 0, "remove": 0, "change": 0}}, "base_rpm_error": [], "other_rpm_error": []})"},
        {"target side unresolved", "1-1.ov10", "1-2.ov10",
         R"({"pkgdiff": {"rpm requires": [[[{"name": "libc.so.6", "package": "glibc"}, {"name": "libc.so.6", "package": ""}, "chg"]]]}})",
         R"({"comp_info": {"ret base requires": 0, "ret other requires": 1}, "count_info": {"count requires": {"same": 0, "add": 0, "remove": 0, "change": 1}, "count provides": {"same": 0, "add": 0, "remove": 0, "change": 0}}, "base_rpm_error": [], "other_rpm_error": [{"name": "libc.so.6", "package": ""}]})"},
        {"origin side without package, listed once per item", "1-1.ov10", "1-2.ov10",
         R"({"pkgdiff": {"rpm requires": [[[{"name": "x"}, {"name": "x", "package": "p"}, "del"]], [[{"name": "x"}, null, "del"]]]}})",
         R"({"comp_info": {"ret base requires": 1, "ret other requires": 0}, "count_info": {"count requires": {"same": 0, "add": 0, "remove": 2, "change": 0}, "count provides": {"same": 0, "add": 0, "remove": 0, "change": 0}}, "base_rpm_error": [{"name": "x"}, {"name": "x"}], "other_rpm_error": []})"},
        {"ungraded items are not counted", "1-1.ov10", "1-2.ov10",
         R"({"pkgdiff": {"rpm requires": [[[null, null, "weird"], [null, null, 2], [null, null, "same"]]]}})",
         R"({"comp_info": {"ret base requires": 0, "ret other requires": 0}, "count_info": {"count requires": {"same": 1, "add": 0, "remove": 0, "change": 0}, "count provides": {"same": 0, "add": 0, "remove": 0, "change": 0}}, "base_rpm_error": [], "other_rpm_error": []})"},
        {"provides never change a verdict", "1-1.ov10", "1-2.ov10",
         R"({"pkgdiff": {"rpm provides": [[[{"name": "x"}, {"name": "x", "package": ""}, "del"], [{}, {}, "add"], ["a", "b", "c", "chg"]]]}})",
         R"({"comp_info": {"ret base requires": 0, "ret other requires": 0}, "count_info": {"count requires": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count provides": {"same": 0, "add": 1, "remove": 1, "change": 1}}, "base_rpm_error": [], "other_rpm_error": []})"},
        {"origin-only row: target side NA", "1-1.ov10", std::nullopt,
         R"({"pkgdiff": {"rpm requires": [[[{"name": "a", "package": ""}, {"name": "a", "package": ""}, "del"]]]}})",
         R"({"comp_info": {"ret base requires": 1, "ret other requires": "NA"}, "count_info": {"count requires": {"same": 0, "add": 0, "remove": 1, "change": 0}, "count provides": {"same": 0, "add": 0, "remove": 0, "change": 0}}, "base_rpm_error": [{"name": "a", "package": ""}], "other_rpm_error": [{"name": "a", "package": ""}]})"},
        {"target-only row given as empty text: origin side NA", "", "1-2.ov10", R"({"pkgdiff": {}})",
         R"({"comp_info": {"ret base requires": "NA", "ret other requires": 0}, "count_info": {"count requires": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count provides": {"same": 0, "add": 0, "remove": 0, "change": 0}}, "base_rpm_error": [], "other_rpm_error": []})"},
    };
    for (const RequiresCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto raw_data = raw(c.raw_data);
        // A full copy taken before the row exists, so that any write into the raw result shows in
        // the comparison at the end of the loop.
        const Json before = *raw_data;
        RepoPkgrecord row("pkg", 1, c.origin, c.target, raw_data);
        const auto verdicts = row.do_parse_rpm();
        const Json expected = tool::json_loads(c.expected);
        EXPECT_EQ(dumps(*row.component_result()), dumps(expected));
        // For a new row the returned pair equals the stored verdicts. They can differ once the row
        // already holds values, as WritesAreSetIfAbsent shows.
        EXPECT_EQ(verdicts.first.to_json(), expected["comp_info"]["ret base requires"]);
        EXPECT_EQ(verdicts.second.to_json(), expected["comp_info"]["ret other requires"]);
        EXPECT_EQ(*raw_data, before) << "the raw result is never changed";
    }
}

// Each input starts with a valid "same" item and breaks later. Counts written while walking would
// leave a partial result behind, so all items have to be read before the first write.
TEST(RepoPkgrecordRequires, MalformedItemLeavesTheRowAsItWas) {
    // In turn: an item with too few parts, a side that is non-empty text, an empty Provides item
    // after valid Requires, and a number where a list belongs. Empty text as a side is accepted,
    // as the "null and empty sides" case shows.
    const char* malformed[] = {
        R"({"pkgdiff": {"rpm requires": [[[null, null, "same"], [null]]]}})",
        R"({"pkgdiff": {"rpm requires": [[[null, null, "same"], ["text side", null, "same"]]]}})",
        R"({"pkgdiff": {"rpm requires": [[[null, null, "same"]]], "rpm provides": [[[]]]}})",
        R"({"pkgdiff": {"rpm requires": [7]}})",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        RepoPkgrecord row("pkg", 1, "1-1.ov10", "1-1.ov10", raw(text));
        (*row.component_result())["comp_info"] = {{"kept", 1}};
        // The snapshot includes the entry planted above, so it also shows that a failed call does
        // not drop what was already there.
        const Json before = *row.component_result();
        // The kind of exception is left open; what counts is that the call fails and the row stays
        // as it was.
        EXPECT_ANY_THROW(row.do_parse_rpm());
        EXPECT_EQ(dumps(*row.component_result()), dumps(before));
    }
}

// Values already in the row win over new ones, while the returned pair is computed afresh. The
// origin side here has no package, so the pair says 1 although the stored verdict remains "kept".
TEST(RepoPkgrecordRequires, WritesAreSetIfAbsent) {
    auto raw_data = raw(R"({"pkgdiff": {"rpm requires": [[[{"name": "a"}, null, "del"]]]}})");
    RepoPkgrecord row("pkg", 1, "1-1.ov10", "1-1.ov10", raw_data);
    (*row.component_result())["comp_info"] = {{"ret base requires", "kept"}};
    const auto verdicts = row.do_parse_rpm();
    EXPECT_EQ(verdicts.first, 1) << "a fresh pair is computed all the same";
    EXPECT_EQ((*row.component_result())["comp_info"]["ret base requires"], "kept");
    const std::string first = dumps(*row.component_result());
    // Calling again must not add to the counts: remove stays 1 and the error list keeps its single
    // entry.
    row.do_parse_rpm();
    EXPECT_EQ(dumps(*row.component_result()), first);
}

// ---------------------------------------------------------------- version kinds

TEST(RepoPkgrecordVersion, Kinds) {
    // The kind says how the target relates to the origin. The last dot part of the release is cut
    // off as the tag before comparing, so 2.0-1.ov10 against 2.0-2.ov9 compares releases 1 and 2
    // and gives "up". Version parts compare as numbers, which makes 1.10 newer than 1.9.
    struct Case {
        const char* origin;
        const char* target;
        const char* kind;
    } cases[] = {
        {"1.2.3-4.ov10", "1.2.3-4.ov10h", "same"},  // only the distribution tags differ
        {"1.9-1.ov10", "1.10-1.ov10", "up"},
        {"2.0-3.ov10", "2.0-1.ov10", "down"},
        {"1.0-1", "1.0-1.ov10", "same"},           // a release without a tag
        {"2.0-1.ov10.1", "2.0-1.ov10.2", "same"},  // only the last dot part is the tag
        {"2.0-1.ov10", "2.0-2.ov9", "up"},
        {"1.0", "1.0-1.ov10", "up"},  // no release at all is older than any
        {"5", "4", "down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " -> " + c.target);
        EXPECT_EQ(RepoPkgrecord::parse_pkg_version("any", c.origin, c.target), c.kind);
    }
}

// ---------------------------------------------------------------- file and ABI verdicts

struct VerdictCase {
    const char* name;
    const char* raw_data;
    const char* comp_info;   // the entries after the two Requires verdicts
    const char* count_info;  // the entries after the two Requires/Provides counts
    // Json, because the overall verdict is either a number or "NA" when nothing of that kind was
    // compared.
    Json file_comp;
    Json abi_comp;
};

// Commands, config and services are graded alike: a removed file gives 2, otherwise a changed one
// gives 1, and only equal or added files give 0. The files verdict is the worst of these, so
// commands 0 and services 2 give 2. Static libraries can raise it to 1, but only if one of the
// other three was compared at all.
TEST(RepoPkgrecordVerdicts, Cases) {
    // The ABI counts go by each library's abi_comp: 2 counts as remove, 1 as change, and a missing
    // value as same, so the list 2, 1, none gives one of each. The overall ABI verdict is not
    // derived from them: without "ret elf" it is 0 even though one library has 2.
    const VerdictCase cases[] = {
        {"nothing compared", "{}",
         R"({"ret cmds": "NA", "ret config": "NA", "ret services": "NA", "ret static": 0, "ret elf": "NA"})",
         R"({"count cmds": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count config": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count services": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count static": 0, "count elf": {}})",
         "NA", "NA"},
        {"static libraries alone leave the files verdict NA", R"({"treediff": {"rpm static": [["a.a"], ["b.a"]]}})",
         R"({"ret cmds": "NA", "ret config": "NA", "ret services": "NA", "ret static": 1, "ret elf": "NA"})",
         R"({"count cmds": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count config": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count services": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count static": 2, "count elf": {}})",
         "NA", "NA"},
        {"commands 0, config NA, services 2",
         R"({"treediff": {"rpm cmds": [[["a", "a", "same"], ["", "b", "add"]]], "rpm services": [[["x", "", "del"], ["y", "y", "same"]]]}})",
         R"({"ret cmds": 0, "ret config": "NA", "ret services": 2, "ret static": 0, "ret elf": "NA"})",
         R"({"count cmds": {"same": 1, "add": 1, "remove": 0, "change": 0}, "count config": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count services": {"same": 1, "add": 0, "remove": 1, "change": 0}, "count static": 0, "count elf": {}})",
         2, "NA"},
        {"commands 0, config 0, services NA, static listed",
         R"({"treediff": {"rpm cmds": [[["a", "a", "same"]]], "rpm config": [[["c", "c", "same"]]], "rpm static": [["s.a"]]}})",
         R"({"ret cmds": 0, "ret config": 0, "ret services": "NA", "ret static": 1, "ret elf": "NA"})",
         R"({"count cmds": {"same": 1, "add": 0, "remove": 0, "change": 0}, "count config": {"same": 1, "add": 0, "remove": 0, "change": 0}, "count services": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count static": 1, "count elf": {}})",
         1, "NA"},
        {"only added files are compatible; one removed file is incompatible",
         R"({"treediff": {"rpm cmds": [[["", "a", "add"], ["", "b", "add"]]], "rpm config": [[["c", "c", "chg"], ["d", "", "del"], ["", "e", "add"]]]}})",
         R"({"ret cmds": 0, "ret config": 2, "ret services": "NA", "ret static": 0, "ret elf": "NA"})",
         R"({"count cmds": {"same": 0, "add": 2, "remove": 0, "change": 0}, "count config": {"same": 0, "add": 1, "remove": 1, "change": 1}, "count services": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count static": 0, "count elf": {}})",
         2, "NA"},
        {"ABI result without its overall verdict is 0",
         R"({"ifacediff": {"elf abi": [{"abi_comp": 2}, {"abi_comp": 1}, {}]}})",
         R"({"ret cmds": "NA", "ret config": "NA", "ret services": "NA", "ret static": 0, "ret elf": 0})",
         R"({"count cmds": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count config": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count services": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count static": 0, "count elf": {"same": 1, "change": 1, "remove": 1}})",
         "NA", 0},
        {"ABI verdict as the result gives it", R"({"ifacediff": {"elf abi": [{"abi_comp": 2}], "ret elf": 2}})",
         R"({"ret cmds": "NA", "ret config": "NA", "ret services": "NA", "ret static": 0, "ret elf": 2})",
         R"({"count cmds": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count config": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count services": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count static": 0, "count elf": {"same": 0, "change": 0, "remove": 1}})",
         "NA", 2},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The versions are the same for all cases and differ in 1.0 to 1.1, which is why the
        // expected kind is always "up".
        RepoPkgrecord row("pkg", 0, "1.0-1.ov10", "1.1-1.ov10", raw(c.raw_data));
        row.caluc_rpm_res();
        const Json& result = *row.component_result();
        // The expected row is put together in the order the code fills it, the Requires verdicts
        // first and the others appended. The order matters because the texts are compared.
        Json comp_info = {{"ret base requires", 0}, {"ret other requires", 0}};
        comp_info.update(tool::json_loads(c.comp_info));
        Json count_info = tool::json_loads(
            R"({"count requires": {"same": 0, "add": 0, "remove": 0, "change": 0}, "count provides": {"same": 0, "add": 0, "remove": 0, "change": 0}})");
        count_info.update(tool::json_loads(c.count_info));
        const Json expected = {{"comp_info", comp_info},
                               {"count_info", count_info},
                               {"base_rpm_error", Json::array()},
                               {"other_rpm_error", Json::array()},
                               {"chg_type", "up"},
                               {"file_comp", c.file_comp},
                               {"abi_comp", c.abi_comp}};
        EXPECT_EQ(dumps(result), dumps(expected));
    }
}

// The raw result holds a removed command and an ABI verdict of 2, both of which would count for a
// package on both sides. With one side missing they are ignored, and the row ends after its kind,
// without file_comp or abi_comp.
TEST(RepoPkgrecordVerdicts, OneSidedRowsGetOnlyTheirKind) {
    const char* raw_text =
        R"({"treediff": {"rpm cmds": [[["a", "", "del"]]]}, "ifacediff": {"elf abi": [], "ret elf": 2}})";
    RepoPkgrecord origin_only("old", 1, "1-1.ov10", std::nullopt, raw(raw_text));
    RepoPkgrecord target_only("new", 1, std::nullopt, "1-1.ov10", raw(raw_text));
    origin_only.caluc_rpm_res();
    target_only.caluc_rpm_res();
    const char* tail[] = {"base_rpm_error", "other_rpm_error", "chg_type"};
    for (RepoPkgrecord* row : {&origin_only, &target_only}) {
        const Json& result = *row->component_result();
        // Stops the test on a wrong size, because the iterator below steps over five entries
        // without checking for the end.
        ASSERT_EQ(result.size(), 5u);
        EXPECT_EQ(result["comp_info"].size(), 2u);
        EXPECT_EQ(result["count_info"].size(), 2u);
        auto it = result.begin();
        // Skips comp_info and count_info, whose sizes were checked above; the three keys after
        // them have to come in exactly this order.
        std::advance(it, 2);
        for (const char* key : tail) EXPECT_EQ((it++).key(), key);
    }
    EXPECT_EQ((*origin_only.component_result())["chg_type"], "del");
    EXPECT_EQ((*target_only.component_result())["chg_type"], "add");
}

// The raw result is changed between the two calls from an equal command to a removed one. Computed
// afresh, the commands verdict would go from 0 to 2, so unchanged text proves that stored values
// are not overwritten.
TEST(RepoPkgrecordVerdicts, SecondCallKeepsTheFirstValues) {
    auto raw_data = raw(R"({"treediff": {"rpm cmds": [[["a", "a", "same"]]]}})");
    RepoPkgrecord row("pkg", 0, "1-1.ov10", "1-2.ov10", raw_data);
    row.caluc_rpm_res();
    const std::string first = dumps(*row.component_result());
    (*raw_data)["treediff"]["rpm cmds"] = Json::parse(R"([[["a", "", "del"]]])");
    row.caluc_rpm_res();
    EXPECT_EQ(dumps(*row.component_result()), first);
}

// ---------------------------------------------------------------- ABI to API linking

Json record(const std::string& symbol, const std::string& type, Json desc) {
    // Both definitions are always filled, the origin with int and the target with long, so an
    // export row shows which side a column was taken from. The source package matches the one in
    // raw_with_abi; without that, parse_result would find no records.
    return {{"symbol", symbol},
            {"source rpm", "foo-1.0-1.src.rpm"},
            {"origin defined", "int " + symbol + "(void)"},
            {"origin location", "foo.h"},
            {"target defined", "long " + symbol + "(void)"},
            {"target location", "foo.h"},
            {"change type", type},
            {"change desc", std::move(desc)}};
}

// Name and level are placed in the raw result because the linking tests call
// connect_abi_and_api_data without a RepoPkgrecord, and the export columns "binary rpm" and "rpm
// level" are read from here.
Json raw_with_abi(Json abi_results) {
    return {{"ifacediff", {{"elf abi", std::move(abi_results)}}},
            {"source_rpm", "foo-1.0-1.src.rpm"},
            {"rpm_name", "libfoo"},
            {"rpm_level", 1}};
}

// The new library name is the old one plus ".new", so a mix-up of the origin and target library
// columns would show. The names keep the given order, which lets tests tell the stored order from
// the order of walking.
Json abi_result(const std::string& old_so, const std::vector<std::string>& names) {
    Json items = Json::array();
    for (const auto& name : names) items.push_back({{"type", "changed function"}, {"func_name", name}});
    return {{"old_so_name", old_so}, {"new_so_name", old_so + ".new"}, {"changed_detail", items}};
}

// Symbol versions are cut off for the lookup, so foo@VER_1 and foo@@VER_2 both find the record
// "foo" and share one export row. No record exists for bar, so it adds nothing.
TEST(RepoDataLinking, VersionedNamesShareOneExportRow) {
    // Only the linked rows and the changed documents are looked at here, so the report folder does
    // not have to exist.
    RepoData data("/nonexistent", "o", "t", "x86_64");
    Json api = {{"foo", record("foo", "changed", {{"return type changed", ""}, {"parameter added", ""}})}};
    Json raw_data = raw_with_abi(Json::array({abi_result("libfoo.so.1", {"foo@VER_1", "foo@@VER_2", "bar"})}));
    // Both arguments are changed in place: the raw result gets its API marks, and the API record
    // has its description turned into text.
    auto [rows, api_comp] = data.connect_abi_and_api_data(raw_data, api);
    EXPECT_EQ(api_comp, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(
        dumps(rows[0]),
        R"x({"binary rpm": "libfoo", "rpm level": 1, "symbol": "foo", "origin shared libraries": "libfoo.so.1", )x"
        R"x("target shared libraries": "libfoo.so.1.new", "origin defined": "int foo(void)", "origin location": "foo.h", )x"
        R"x("target defined": "long foo(void)", "target location": "foo.h", "change type": "changed", )x"
        R"x("change desc": "return type changed\nparameter added"})x");
    // The shared record itself now holds the joined text, and that is what the next package of the
    // same source package will see.
    EXPECT_EQ(api["foo"]["change desc"], "return type changed\nparameter added");

    // The stored list keeps its order; both versioned items are marked; the one walked first
    // (foo@@VER_2 sorts before foo@VER_1) holds the description mapping.
    const Json& items = raw_data["ifacediff"]["elf abi"][0]["changed_detail"];
    EXPECT_EQ(items[0]["func_name"], "foo@VER_1");
    EXPECT_EQ(items[1]["func_name"], "foo@@VER_2");
    // An item without an API record gets no key at all, not a "false" value.
    EXPECT_FALSE(items[2].contains("is_api"));
    EXPECT_EQ(items[0]["is_api"], "true");
    EXPECT_EQ(items[1]["is_api"], "true");
    EXPECT_TRUE(items[1]["change_api"]["change desc"].is_object());
    // This item was walked second and copied the record after its description had become text. It
    // comes second because the character @ sorts before V.
    EXPECT_EQ(items[0]["change_api"]["change desc"], "return type changed\nparameter added");
}

// The verdict is the worst change found, so a deletion gives 2 whatever comes before or after it.
// Items are walked in name order, alpha first, so swapping the change types, and not only the list
// order, is what moves the deletion to the second place.
TEST(RepoDataLinking, DeletedAndChangedInEitherOrderGiveTwo) {
    RepoData data("/nonexistent", "o", "t", "x86_64");
    for (const auto& names : {std::vector<std::string>{"alpha", "beta"}, std::vector<std::string>{"beta", "alpha"}}) {
        for (bool deleted_first : {true, false}) {
            // Made anew for each run, because linking rewrites the descriptions in the records.
            Json api = {{"alpha", record("alpha", deleted_first ? "deleted" : "changed", {{"x", ""}})},
                        {"beta", record("beta", deleted_first ? "changed" : "deleted", {{"y", ""}})}};
            Json raw_data = raw_with_abi(Json::array({abi_result("a.so", names)}));
            auto [rows, api_comp] = data.connect_abi_and_api_data(raw_data, api);
            EXPECT_EQ(api_comp, 2);
            EXPECT_EQ(rows.size(), 2u);
            const char* deleted = deleted_first ? "alpha" : "beta";
            // The description {"x": ""} of a deleted symbol is dropped and replaced by empty text,
            // while a changed symbol keeps its keys as lines.
            EXPECT_EQ(api[deleted]["change desc"], "");
        }
    }
}

// A name is cut at a dot as well as at a version mark, so plain.cold finds "plain"; only a leading
// dot keeps the name whole. Of the three linked symbols two are exported, as the added one is only
// marked.
TEST(RepoDataLinking, LookupNamesAndChangeTypes) {
    RepoData data("/nonexistent", "o", "t", "x86_64");
    Json api = {{".hidden@V1", record(".hidden@V1", "deleted", "")},
                {"newfunc", record("newfunc", "added", "")},
                {"plain", record("plain", "changed", nullptr)}};
    // The second and third libraries have no changed items, one with an empty list and one without
    // the key. They are passed over, and their missing "new_so_name" does no harm because no item
    // needs it.
    Json raw_data = raw_with_abi(Json::array({abi_result("a.so", {".hidden@V1", "newfunc", "plain.cold"}),
                                              {{"old_so_name", "b.so"}, {"changed_detail", Json::array()}},
                                              {{"old_so_name", "c.so"}}}));
    auto [rows, api_comp] = data.connect_abi_and_api_data(raw_data, api);
    // The deleted .hidden@V1 decides the verdict; the changed "plain" alone would give 1.
    EXPECT_EQ(api_comp, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["symbol"], ".hidden@V1") << "a name beginning with a dot is looked up whole";
    EXPECT_EQ(rows[1]["symbol"], "plain");
    EXPECT_EQ(rows[1]["change desc"], "") << "no description gives empty text";
    const Json& items = raw_data["ifacediff"]["elf abi"][0]["changed_detail"];
    EXPECT_EQ(items[1]["is_api"], "true") << "an added symbol is marked";
    EXPECT_EQ(items[1]["change_api"]["change type"], "added");
}

// A missing key, null, an empty mapping and an empty list all mean that there is nothing to link.
// The result is no rows and verdict 0, not a failure, even where the raw result names no source
// package.
TEST(RepoDataLinking, NoAbiResultsGiveNothing) {
    RepoData data("/nonexistent", "o", "t", "x86_64");
    Json api = {{"foo", record("foo", "deleted", "")}};
    for (const char* text : {R"({"rpm_name": "a"})", R"({"ifacediff": null})", R"({"ifacediff": {}})",
                             R"({"ifacediff": {"elf abi": []}})"}) {
        Json raw_data = tool::json_loads(text);
        auto [rows, api_comp] = data.connect_abi_and_api_data(raw_data, api);
        EXPECT_EQ(rows.size(), 0u) << text;
        EXPECT_EQ(api_comp, 0) << text;
    }
}

// Fields are required where an item is linked: the item's function name, the library names for the
// export row, and the source package in the API record. A missing one raises KeyError and is not
// filled with empty text.
TEST(RepoDataLinking, MissingFieldsFail) {
    RepoData data("/nonexistent", "o", "t", "x86_64");
    Json api = {{"foo", record("foo", "deleted", "")}};
    Json no_func = raw_with_abi(
        Json::array({{{"old_so_name", "a"}, {"new_so_name", "b"}, {"changed_detail", {{{"type", "x"}}}}}}));
    EXPECT_THROW(data.connect_abi_and_api_data(no_func, api), tool::KeyError);
    Json no_so = raw_with_abi(Json::array({{{"changed_detail", {{{"func_name", "foo"}}}}}}));
    EXPECT_THROW(data.connect_abi_and_api_data(no_so, api), tool::KeyError);
    // Works on a copy so that only the source package is missing, and the failure cannot come from
    // anything else.
    Json api_no_source = api;
    api_no_source["foo"].erase("source rpm");
    Json raw_data = raw_with_abi(Json::array({abi_result("a.so", {"foo"})}));
    EXPECT_THROW(data.connect_abi_and_api_data(raw_data, api_no_source), tool::KeyError);
}

// Points the report work folder at the test data for tests that write pages. TearDown runs even
// after a failed ASSERT, so the old setting comes back in that case too.
class RepoDataFiles : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = tool::settings::report_work_dir();
        tool::settings::set_report_work_dir(TARNIXER_REPORT_DATA);
    }
    void TearDown() override { tool::settings::set_report_work_dir(before_); }
    std::string before_;
};

// Both packages come from one source package and so share its API records. The first row turns the
// description of foo into text, and the second has to cope with finding text instead of a mapping.
TEST_F(RepoDataFiles, TwoBinaryPackagesOfOneSourcePackage) {
    testsupport::TempDir dir("mirrorset");
    RepoData data(dir.path(), "http://o", "http://t", "x86_64");
    Json apidiffs = {{"foo-1.0-1.src.rpm",
                      {{"foo", record("foo", "changed", {{"size changed", ""}})},
                       {"gone", record("gone", "deleted", {{"z", ""}})}}}};
    auto first_raw = std::make_shared<Json>(raw_with_abi(Json::array({abi_result("libfoo.so.1", {"foo"})})));
    auto second_raw = std::make_shared<Json>(raw_with_abi(Json::array({abi_result("libfoo2.so.1", {"foo", "gone"})})));
    (*second_raw)["rpm_name"] = "libfoo-extra";
    RepoPkgrecord first("libfoo", 1, "1.0-1.ov10", "1.0-2.ov10", first_raw);
    RepoPkgrecord second("libfoo-extra", 2, "1.0-1.ov10", "1.0-2.ov10", second_raw);
    // Its source package has no entry in the API mapping, so the row gets neither api_comp nor
    // "ret header".
    RepoPkgrecord other("unrelated", 3, "1.0-1.ov10", "1.0-2.ov10",
                        std::make_shared<Json>(Json{{"source_rpm", "other-1.src.rpm"}}));
    data.parse_result(first, apidiffs);
    data.parse_result(second, apidiffs);
    data.parse_result(other, apidiffs);

    // One row for foo from libfoo, then foo and gone from libfoo-extra, in the order the packages
    // were parsed.
    ASSERT_EQ(data.export_api_datas.size(), 3u);
    EXPECT_EQ(data.export_api_datas[0]["change desc"], "size changed");
    EXPECT_EQ(data.export_api_datas[1]["binary rpm"], "libfoo-extra");
    EXPECT_EQ(data.export_api_datas[1]["change desc"], "size changed") << "the text the first row made";
    EXPECT_EQ(data.export_api_datas[2]["symbol"], "gone");

    ASSERT_EQ(data.components_data.size(), 3u);
    // Compares addresses: the list shares the mapping with the row and holds no copy, so later
    // changes to one are seen in the other.
    EXPECT_EQ(data.components_data[0].get(), first.component_result().get()) << "the row's own mapping";
    EXPECT_EQ((*data.components_data[0])["api_comp"], 1);
    EXPECT_EQ((*data.components_data[0])["comp_info"]["ret header"], 1);
    EXPECT_EQ((*data.components_data[1])["api_comp"], 2);
    EXPECT_FALSE(data.components_data[2]->contains("api_comp"));
    EXPECT_FALSE((*data.components_data[2])["comp_info"].contains("ret header"));

    // The detail document is the raw result with the row merged in, written before the page
    // adds its scripts.
    const Json detail = tool::json_loads(testsupport::read_file(dir / "detail/libfoo/libfoo.json"));
    EXPECT_EQ(detail["ifacediff"]["elf abi"][0]["changed_detail"][0]["is_api"], "true");
    EXPECT_EQ(detail["api_comp"], 1);
    EXPECT_EQ(detail["chg_type"], "up");
    EXPECT_FALSE(detail.contains("repo_file_and_rpm"));
    // A package without linked API changes still gets its detail page.
    EXPECT_TRUE(tool::ospath::isfile(dir / "detail/unrelated/unrelated.html"));
}

// The run's records kept in a file link as the mapping does: the same rows, counts and detail
// reports, and a record the first row rewrote is what the next row copies.
TEST_F(RepoDataFiles, StoredRecordsLinkAsTheMappingDoes) {
    testsupport::TempDir dir("mirrorset");
    // Both runs start from these records. "same" already has text as its description, and the last
    // source package is filed with no records at all.
    const Json apidiffs = {{"foo-1.0-1.src.rpm",
                            {{"foo", record("foo", "changed", {{"size changed", ""}, {"type changed", ""}})},
                             {"gone", record("gone", "deleted", {{"z", ""}})},
                             {"same", record("same", "changed", "already text")}}},
                           {"empty-1.src.rpm", Json::object()}};
    // Rows are built anew for each run because parse_result writes marks into the raw results;
    // reused rows would carry the marks of the first run into the second.
    auto rows = [] {
        std::vector<std::unique_ptr<RepoPkgrecord>> made;
        auto add = [&](const std::string& name, Json raw) {
            raw["rpm_name"] = name;
            made.push_back(std::make_unique<RepoPkgrecord>(name, 1, "1.0-1.ov10", "1.0-2.ov10",
                                                           std::make_shared<Json>(std::move(raw))));
        };
        // foo and foo@V2 lead to the same record, so one row meets it both before and after the
        // rewrite. "unknown" has no record.
        add("libfoo", raw_with_abi(Json::array({abi_result("libfoo.so.1", {"foo", "foo@V2", "unknown"})})));
        // The function gone is listed for two libraries of one package, so the same record is
        // linked once for each library.
        add("libfoo-extra", raw_with_abi(Json::array({abi_result("libfoo2.so.1", {"gone", "foo", "same"}),
                                                      abi_result("libfoo3.so.1", {"gone"})})));
        Json empty = raw_with_abi(Json::array({abi_result("libe.so.1", {"foo"})}));
        empty["source_rpm"] = "empty-1.src.rpm";
        add("libempty", empty);
        add("unrelated", Json{{"source_rpm", "other-1.src.rpm"}});
        return made;
    };
    // The folder comes first so that a Run can be started from its path alone; the other members
    // are filled at the end of the run.
    struct Run {
        std::string out;
        Json export_rows, components = Json::array(), records_after;
    };
    // The export and the rows are copied out here because the RepoData object ends with its block,
    // before anything is compared.
    auto finish = [](RepoData& data, Run& run) {
        data.parse_mirrorset(true, std::nullopt);
        run.export_rows = data.export_api_datas;
        for (const auto& row : data.components_data) run.components.push_back(*row);
    };

    Run in_memory{dir / "memory"};
    {
        RepoData data(in_memory.out, "o", "t", "x86_64");
        // A copy, because parse_result rewrites descriptions and the stored run has to start from
        // the untouched records.
        Json mapping = apidiffs;
        for (auto& row : rows()) data.parse_result(*row, mapping);
        finish(data, in_memory);
        in_memory.records_after = mapping;
    }
    Run stored{dir / "stored"};
    {
        std::filesystem::create_directories(dir / "work");
        // The records file lies in a folder of its own, which has to exist first, and stays
        // outside the two report folders being compared.
        ApiRecords store(dir / "work");
        for (auto it = apidiffs.begin(); it != apidiffs.end(); ++it) store.add(it.key(), it.value());
        RepoData data(stored.out, "o", "t", "x86_64");
        for (auto& row : rows()) data.parse_result(*row, store);
        finish(data, stored);
        // Reads all records back, so rewrites made during linking have to have reached the store
        // to match the mapping.
        stored.records_after = store.to_json();
    }

    EXPECT_EQ(tool::json_dumps(stored.export_rows), tool::json_dumps(in_memory.export_rows));
    EXPECT_EQ(tool::json_dumps(stored.components), tool::json_dumps(in_memory.components));
    EXPECT_EQ(tool::json_dumps(stored.records_after), tool::json_dumps(in_memory.records_after));
    // The reports are compared as written text, so a difference in key order or layout fails as
    // well.
    for (const char* file : {"repo.json", "all-api-result.json", "all-api-result.csv", "detail/libfoo/libfoo.json",
                             "detail/libfoo-extra/libfoo-extra.json", "detail/libempty/libempty.json"})
        EXPECT_EQ(testsupport::read_file(stored.out + "/" + file), testsupport::read_file(in_memory.out + "/" + file))
            << file;

    // The first row copies the record as it stood (the description still a mapping) and turns
    // it into text; the second row copies the text, and so does the store from then on.
    const Json first = tool::json_loads(testsupport::read_file(stored.out + "/detail/libfoo/libfoo.json"));
    const Json second = tool::json_loads(testsupport::read_file(stored.out + "/detail/libfoo-extra/libfoo-extra.json"));
    // Item 0 is foo and sorts before foo@V2, so it was linked first and still copied the mapping.
    EXPECT_TRUE(first["ifacediff"]["elf abi"][0]["changed_detail"][0]["change_api"]["change desc"].is_object());
    EXPECT_EQ(first["ifacediff"]["elf abi"][0]["changed_detail"][1]["change_api"]["change desc"],
              "size changed\ntype changed")
        << "a second item of the same name in the row sees the rewrite";
    EXPECT_EQ(second["ifacediff"]["elf abi"][0]["changed_detail"][1]["change_api"]["change desc"],
              "size changed\ntype changed");
    EXPECT_EQ(stored.records_after["foo-1.0-1.src.rpm"]["gone"]["change desc"], "");
    // The deleted function gone outweighs the changed symbols of the same package.
    EXPECT_EQ(stored.components[1]["api_comp"], 2);
    EXPECT_EQ(stored.components[2]["api_comp"], 0) << "a source filed without records links to nothing";
    // The source package of this row was never filed, so there is no API verdict at all, unlike
    // the filed but empty one above, which gets 0.
    EXPECT_FALSE(stored.components[3].contains("api_comp"));
}

// Names with a slash, a parent folder or no text cannot become a file name below the detail
// folder. Such rows skip their detail files but still count as packages.
TEST_F(RepoDataFiles, UnusableNamesGetNoDetailFiles) {
    testsupport::TempDir dir("mirrorset");
    const std::string out = dir / "out";
    RepoData data(out, "o", "t", "x86_64");
    Json apidiffs = Json::object();
    for (const char* name : {"../x", "..", "", "a/b"}) {
        RepoPkgrecord row(name, 0, "1-1.ov10", "1-1.ov10", std::make_shared<Json>(Json{{"source_rpm", "s"}}));
        data.parse_result(row, apidiffs);
    }
    EXPECT_EQ(data.components_data.size(), 4u);
    // With no detail report to write, not even the report folder is created before
    // parse_mirrorset.
    EXPECT_FALSE(tool::ospath::exists(out)) << "nothing written at all";
    EXPECT_FALSE(tool::ospath::exists(dir / "x"));
    data.parse_mirrorset(true, std::nullopt);
    const Json repo = tool::json_loads(testsupport::read_file(out + "/repo.json"));
    // All four rows appear in the summary, although none of them has a page behind its link.
    EXPECT_EQ(repo["mirrorset"].size(), 4u);
    EXPECT_FALSE(tool::ospath::exists(dir / "x"));
    EXPECT_FALSE(tool::ospath::exists(out + "/detail"));
}

// The failure comes before the row is kept, so a raw result without its source package leaves
// components_data empty.
TEST_F(RepoDataFiles, MissingSourceRpmFails) {
    testsupport::TempDir dir("mirrorset");
    RepoData data(dir.path(), "o", "t", "x86_64");
    Json apidiffs = Json::object();
    RepoPkgrecord row("a", 0, "1-1.ov10", "1-1.ov10", std::make_shared<Json>(Json::object()));
    EXPECT_THROW(data.parse_result(row, apidiffs), tool::KeyError);
    EXPECT_TRUE(data.components_data.empty());
}

// A pair whose comparison failed still has its versions, so its kind is known ("up", "del" or
// "add"), but no verdict is. Each verdict column shows "NA", the Requires ones included, which a
// finished comparison would give as numbers for a side that exists.
TEST_F(RepoDataFiles, FailedPairsGetRowsOfNotApplicableVerdicts) {
    const Json error = {{"error_code", "1013"}, {"error_msg", "failed to obtain the list of rpm files"}};
    struct Case {
        const char* name;
        Opt origin, target;
        const char* row;  // the repository row
    } cases[] = {
        {"both sides", "1.0-1.ov10", "1.0-2.ov10",
         R"({"name": "p", "rpmLevel": 1, "verRet": "up", "fileRet": "NA", "cmdRet": "NA", "serviceRet": "NA", )"
         R"("configRet": "NA", "abiRet": "NA", "apiRet": "NA", "baseRequiresRet": "NA", "otherRequiresRet": "NA", )"
         R"("detail": "./detail/p/p.html", "error": {"error_code": "1013", "error_msg": "failed to obtain the list of rpm files"}})"},
        {"origin only", "1.0-1.ov10", std::nullopt,
         R"({"name": "p", "rpmLevel": 1, "verRet": "del", "fileRet": "NA", "cmdRet": "NA", "serviceRet": "NA", )"
         R"("configRet": "NA", "abiRet": "NA", "apiRet": "NA", "baseRequiresRet": "NA", "otherRequiresRet": "NA", )"
         R"("detail": "./detail/p/p.html", "error": {"error_code": "1013", "error_msg": "failed to obtain the list of rpm files"}})"},
        {"target only", std::nullopt, "1.0-2.ov10",
         R"({"name": "p", "rpmLevel": 1, "verRet": "add", "fileRet": "NA", "cmdRet": "NA", "serviceRet": "NA", )"
         R"("configRet": "NA", "abiRet": "NA", "apiRet": "NA", "baseRequiresRet": "NA", "otherRequiresRet": "NA", )"
         R"("detail": "./detail/p/p.html", "error": {"error_code": "1013", "error_msg": "failed to obtain the list of rpm files"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("failed");
        RepoData data(dir.path(), "o", "t", "x86_64");
        // API changes of its source package: a failed pair has nothing to link them to.
        Json apidiffs = {{"p-1.0-1.src.rpm", {{"foo", record("foo", "deleted", {{"z", ""}})}}}};
        RepoPkgrecord row("p", 1, c.origin, c.target, std::make_shared<Json>(Json{{"source_rpm", "p-1.0-1.src.rpm"}}));
        // Has to be set before parse_result, which makes the row and the detail report from it.
        row.failure = error;
        data.parse_result(row, apidiffs);
        ASSERT_EQ(data.components_data.size(), 1u);
        EXPECT_EQ(dumps(RepoData::format_comp_data(*data.components_data[0])), c.row);
        EXPECT_TRUE(data.export_api_datas.empty());
        const Json detail = tool::json_loads(testsupport::read_file(dir / "detail/p/p.json"));
        EXPECT_EQ(detail["error"], error);
        // "ret header" is present as "NA" while api_comp is left out, so code reading a failed row
        // has to accept a missing api_comp.
        EXPECT_EQ(detail["comp_info"]["ret header"], "NA");
        EXPECT_FALSE(detail.contains("api_comp"));

        // The error of the whole run is separate from the error of a single row. It goes to the
        // end of repo.json, after the summary data.
        data.run_error = error;
        data.parse_mirrorset(true, std::nullopt);
        const Json repo = tool::json_loads(testsupport::read_file(dir / "repo.json"));
        std::vector<std::string> keys;
        for (auto it = repo.begin(); it != repo.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"mirrorset", "pkg_count_ret", "pkg_version_ret", "summary_data", "error"}));
        EXPECT_EQ(repo["error"], error);
        // An "NA" verdict is not a 2, so a failed package does not count as incompatible.
        EXPECT_EQ(repo["pkg_count_ret"]["level1"]["incompatible_count"], 0);
    }
}

// ---------------------------------------------------------------- summary

TEST(RepoDataSummary, FormatCompData) {
    // A one-sided row lacks the file, ABI and API entries, and each missing one is shown as "NA".
    // The link is formed from the package name, giving ./detail/bash/bash.html here.
    const Json one_sided = tool::json_loads(
        R"({"comp_info": {"ret base requires": 0, "ret other requires": "NA"}, "chg_type": "del", "rpm_name": "bash", "rpm_level": 0})");
    EXPECT_EQ(
        dumps(RepoData::format_comp_data(one_sided)),
        R"({"name": "bash", "rpmLevel": 0, "verRet": "del", "fileRet": "NA", "cmdRet": "NA", "serviceRet": "NA", )"
        R"("configRet": "NA", "abiRet": "NA", "apiRet": "NA", "baseRequiresRet": 0, "otherRequiresRet": "NA", )"
        R"("detail": "./detail/bash/bash.html"})");
    // Even the whole comp_info may be missing. The files verdict still shows because it is read
    // from file_comp at the top level.
    const Json no_comp_info = tool::json_loads(
        R"({"chg_type": "up", "rpm_name": "z", "rpm_level": "NA", "file_comp": 2})");
    const Json row = RepoData::format_comp_data(no_comp_info);
    EXPECT_EQ(row["fileRet"], 2);
    EXPECT_EQ(row["abiRet"], "NA");
    // Name, level and kind have no default: a missing name raises KeyError, and a name that is not
    // text raises TypeError.
    EXPECT_THROW(RepoData::format_comp_data(tool::json_loads(R"({"chg_type": "up", "rpm_level": 0})")), tool::KeyError);
    EXPECT_THROW(RepoData::format_comp_data(tool::json_loads(R"({"chg_type": "up", "rpm_name": 3, "rpm_level": 0})")),
                 tool::TypeError);
}

// Passes only if no level-0 package is incompatible and the software itself can be upgraded;
// either condition alone is enough to fail it.
TEST(RepoDataSummary, UpgradeVerdict) {
    EXPECT_TRUE(RepoData::caluc_repo_upgrade_res(0, true));
    EXPECT_FALSE(RepoData::caluc_repo_upgrade_res(0, false));
    EXPECT_FALSE(RepoData::caluc_repo_upgrade_res(1, true));
}

// The ABI verdict is given as "ret elf" only, without abi_comp, and the target Requires verdict is
// always 2 to show that it does not make a package incompatible. A null file_comp leaves the key
// out, as in a one-sided row.
Json row_mapping(const std::string& name, Json level, const std::string& kind, Json file_comp, Json abi) {
    Json row = {{"comp_info", {{"ret base requires", 0}, {"ret other requires", 2}, {"ret elf", std::move(abi)}}},
                {"chg_type", kind},
                {"rpm_name", name},
                {"rpm_level", std::move(level)}};
    if (!file_comp.is_null()) row["file_comp"] = std::move(file_comp);
    return row;
}

// Traced for the third case: "up" counts for both sides and as a match, "del" for the origin only,
// "add" for the target only. That gives origin 2, target 2, match 1, and the ABI verdict 2 of the
// first row gives incompatible 1. A row counts once even if both files and ABI are 2, and the text
// "2" does not count.
TEST_F(RepoDataFiles, CountsAndUpgradeVerdict) {
    struct Case {
        const char* name;
        std::vector<Json> rows;
        bool software_ret;
        const char* level0;  // pkg_count_ret["level0"]
        const char* verdict_text;
    } cases[] = {
        {"no rows",
         {},
         true,
         R"({"incompatible_count": 0, "match_count": 0, "origin": 0, "target": 0})",
         "verdict pass"},
        {"no rows, software not upgradable",
         {},
         false,
         R"({"incompatible_count": 0, "match_count": 0, "origin": 0, "target": 0})",
         "verdict fail"},
        {"level-0 ABI 2 and a one-sided row",
         {row_mapping("a", 0, "up", 0, 2), row_mapping("b", 0, "del", nullptr, "NA"),
          row_mapping("c", 0, "add", nullptr, "NA")},
         true,
         R"({"incompatible_count": 1, "match_count": 1, "origin": 2, "target": 2})",
         "verdict fail"},
        {"file and ABI 2 count once; text 2 and requires 2 never",
         {row_mapping("a", 0, "same", 2, 2), row_mapping("b", 0, "down", "2", "NA"), row_mapping("c", 0, "up", 0, "2")},
         true,
         R"({"incompatible_count": 1, "match_count": 3, "origin": 3, "target": 3})",
         "verdict fail"},
        {"incompatible rows of other levels do not stop the upgrade",
         {row_mapping("a", 1, "up", 2, 0), row_mapping("b", "NA", "up", 2, 0), row_mapping("c", 0, "same", 0, 0)},
         true,
         R"({"incompatible_count": 0, "match_count": 1, "origin": 1, "target": 1})",
         "verdict pass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("summary");
        RepoData data(dir.path(), "o", "t", "x86_64");
        // The rows are put in directly, without parse_result, so no detail reports are written and
        // only the summary is under test.
        for (const Json& row : c.rows) data.components_data.push_back(std::make_shared<Json>(row));
        data.parse_mirrorset(c.software_ret, std::nullopt);
        const Json repo = tool::json_loads(testsupport::read_file(dir / "repo.json"));
        EXPECT_EQ(dumps(repo["pkg_count_ret"]["level0"]), dumps(tool::json_loads(c.level0)));
        EXPECT_EQ(repo["mirrorset"].size(), c.rows.size());
        EXPECT_NE(testsupport::read_file(dir / "repo.html").find(c.verdict_text), std::string::npos);
        // Without linked API changes the export is still written, as an empty list.
        EXPECT_EQ(testsupport::read_file(dir / "all-api-result.json"), "[]");
    }
}

// In turn: an unknown kind, a level outside 0 to 3 and "NA", and a missing kind. The counts have
// no place for such rows, so the summary fails instead of leaving them out.
TEST_F(RepoDataFiles, BadRowsFail) {
    for (const char* text :
         {R"({"chg_type": "sideways", "rpm_name": "a", "rpm_level": 0})",
          R"({"chg_type": "up", "rpm_name": "a", "rpm_level": 4})", R"({"rpm_name": "a", "rpm_level": 0})"}) {
        SCOPED_TRACE(text);
        testsupport::TempDir dir("summary");
        RepoData data(dir.path(), "o", "t", "x86_64");
        data.components_data.push_back(std::make_shared<Json>(tool::json_loads(text)));
        EXPECT_THROW(data.parse_mirrorset(true, std::nullopt), tool::KeyError);
    }
}

// Rows for the report-writing runs: two rows of one name (the later one's report stays), a name
// that cannot name files, and enough rows for the threads to overlap.
struct DetailRun {
    std::map<std::string, std::string> files;  // path below the report folder -> text, times blanked
    std::vector<std::string> log;
    // The text of the exception that ended the run; empty if it finished.
    std::string failure;
};

// Writes 42 rows with the given number of threads and collects what can be compared between two
// runs: the file texts, the log lines and the failure. Names in blocked get a folder in place of
// their JSON file, so opening that file for writing fails.
DetailRun write_rows(const std::string& out, unsigned jobs, const std::vector<std::string>& blocked = {}) {
    namespace fs = std::filesystem;
    // A folder where a detail document goes makes that report fail.
    for (const std::string& name : blocked) fs::create_directories(out + "/detail/" + name + "/" + name + ".json");
    DetailRun run;
    // The log is shared by the whole process, so its length is noted here and only later lines are
    // taken as belonging to this run.
    const size_t log_from = testsupport::log_text().size();
    {
        RepoData data(out, "http://o", "http://t", "x86_64");
        // Set before the first row is parsed, since the detail reports are written as part of
        // parsing the rows.
        data.write_details_on(jobs);
        Json apidiffs = Json::object();
        std::vector<std::string> names;
        for (int i = 0; i < 40; ++i) names.push_back("pkg" + std::to_string(i));
        // After both insertions "../up" is at index 5 and the second pkg3 at index 9; the first
        // pkg3 stays at index 3.
        names.insert(names.begin() + 5, "../up");
        names.insert(names.begin() + 9, "pkg3");
        try {
            for (size_t i = 0; i < names.size(); ++i) {
                // The row index goes into the raw result, and through it into the detail document,
                // to show which of two rows with one name was kept.
                Json raw_data = {{"source_rpm", names[i] + "-1.src.rpm"}, {"row", i}, {"ifacediff", Json::object()}};
                RepoPkgrecord row(names[i], static_cast<int>(i % 4), "1.0-1.ov10", "1.0-2.ov10",
                                  std::make_shared<Json>(std::move(raw_data)));
                data.parse_result(row, apidiffs);
            }
            data.parse_mirrorset(true, std::nullopt);
            data.zip_repo_result();
        } catch (const std::exception& e) {
            run.failure = e.what();
        }
    }
    for (const std::string& line : testsupport::log_lines_since(log_from)) run.log.push_back(line);
    // Two runs rarely fall in the same second, so times are blanked before comparing. The zip
    // archive is left out because it stores the modification times of its members.
    const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file() || e.path().extension() == ".zip") continue;
        run.files[fs::relative(e.path(), out).string()] = std::regex_replace(testsupport::read_file(e.path().string()),
                                                                             time, "TIME");
    }
    return run;
}

// Reports written on four threads are those of one, byte for byte, with the same log; with
// reports that fail, the first in row order is the failure, as the sequential run has it.
TEST_F(RepoDataFiles, DetailReportsOnThreadsEqualThoseWrittenInTurn) {
    testsupport::TempDir dir("mirrorset");
    const DetailRun one = write_rows(dir / "one", 1);
    const DetailRun four = write_rows(dir / "four", 4);
    EXPECT_EQ(one.failure, "");
    EXPECT_EQ(four.failure, "");
    EXPECT_EQ(four.files.size(), one.files.size());
    EXPECT_TRUE(four.files == one.files);
    // Both pkg3 rows write to the same path, at indexes 3 and 9. With several threads the earlier
    // one could finish last, so the order of the rows, not of finishing, has to decide.
    EXPECT_EQ(tool::json_loads(one.files.at("detail/pkg3/pkg3.json"))["row"], 9) << "the later row of the name";
    // The single line comes from "../up"; two rows of one name are not worth a warning.
    ASSERT_EQ(one.log.size(), 1u);
    EXPECT_NE(one.log[0].find("package name '../up' cannot name a detail report"), std::string::npos) << one.log[0];
    EXPECT_EQ(four.log, one.log);

    // In row order pkg7 is at index 8 and pkg30 at index 32, so pkg7 has to be the reported
    // failure on four threads too, even if pkg30 were to fail first.
    const DetailRun failed_one = write_rows(dir / "failed-one", 1, {"pkg30", "pkg7"});
    const DetailRun failed_four = write_rows(dir / "failed-four", 4, {"pkg30", "pkg7"});
    EXPECT_NE(failed_one.failure.find("/detail/pkg7/"), std::string::npos) << failed_one.failure;
    // The two runs write to different folders, and the failure text contains the path. Removing
    // the folder leaves texts that can be compared.
    auto without_folder = [&](std::string text, const std::string& folder) {
        const size_t at = text.find(dir / folder);
        return at == std::string::npos ? text : text.erase(at, (dir / folder).size());
    };
    EXPECT_EQ(without_folder(failed_four.failure, "failed-four"), without_folder(failed_one.failure, "failed-one"));
    EXPECT_EQ(failed_four.log, failed_one.log);
    EXPECT_FALSE(failed_four.files.count("repo.json")) << "nothing written after the failure";
}

// The detail pages of the rows really are rendered side by side: two pages meet in the renderer,
// which the sequential run cannot do.
TEST_F(RepoDataFiles, DetailPagesRenderOnThreads) {
    testsupport::TempDir dir("mirrorset");
    std::mutex mu;
    std::condition_variable cv;
    // Counts arrivals and never goes down. A page that wakes late therefore still sees 2, even if
    // the other one has already left.
    int inside = 0;
    int met = 0;  // waits that ended with the other one inside
    result::report::set_render_observer([&](const std::string& name, const tool::TemplateValues&) {
        if (name != "repo_package.html") return;
        std::unique_lock lk(mu);
        ++inside;
        cv.notify_all();
        // In a sequential run the first page waits out the 30 seconds alone and adds nothing, then
        // the second finds inside at 2 and adds one, so met ends at 1. Only two pages waiting at
        // the same time bring it to 2, and the time limit keeps a sequential run from hanging.
        if (cv.wait_for(lk, std::chrono::seconds(30), [&] { return inside >= 2; })) ++met;
    });
    {
        RepoData data(dir.path(), "o", "t", "x86_64");
        data.write_details_on(2);
        Json apidiffs = Json::object();
        for (const char* name : {"a", "b"}) {
            RepoPkgrecord row(name, 0, "1-1.ov10", "1-2.ov10", std::make_shared<Json>(Json{{"source_rpm", "s"}}));
            data.parse_result(row, apidiffs);
        }
        data.parse_mirrorset(true, std::nullopt);
    }
    // The observer refers to local variables of this test, so it has to be removed before they go
    // out of scope, or the next page rendered by another test would use them.
    result::report::set_render_observer({});
    EXPECT_EQ(met, 2);
    EXPECT_TRUE(tool::ospath::isfile(dir / "detail/b/b.html"));
}

}  // namespace
