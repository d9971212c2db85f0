/*
 * Checks how raw comparison JSON becomes grade counts and verdicts for one package. A raw text is
 * parsed into a shared document and wrapped in a BaseData, then the file or ABI parser is run on
 * one component key. Counts are compared as dumped text, so a change in their key order fails as
 * well as a wrong number. The later tests cover the rule that joins the file verdicts into one,
 * and the identity keys a record writes into documents its caller still holds.
 */
#include "result/resultcore.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/expect_error.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"

namespace {

using result::BaseData;
using result::Verdict;
using tool::Json;

// Returned as a shared pointer so that a test can keep its own handle on the document it gives a
// record and look at it afterwards.
std::shared_ptr<Json> raw(const std::string& text) { return std::make_shared<Json>(tool::json_loads(text)); }

// The identity values are fixed, so table rows differ only in their raw text.
BaseData record(const std::string& raw_text) {
    return BaseData("bash", 1, std::string("5.1-1"), std::string("5.2-1"), raw(raw_text));
}

// A real verdict, not the absence of one: in the table of JSON forms an empty optional means that
// the input must be refused, while NA must be accepted.
const Verdict NA = Verdict::na();

// A numeric verdict is written as a bare number and NA as a quoted text, and reading keeps the two
// forms apart.
TEST(Verdict, JsonFormsKeepNumbersAndTextApart) {
    EXPECT_EQ(tool::json_dumps(Verdict(2).to_json()), "2");
    EXPECT_EQ(tool::json_dumps(NA.to_json()), "\"NA\"");
    struct Row {
        const char* json;
        // Empty when from_json must throw a ValueError.
        std::optional<Verdict> expected;
    };
    // 2.0 is accepted as 2, but the text "2" is not, nor is true taken for 1. The NA text must
    // match in case, so "na" is refused.
    const Row rows[] = {
        {"0", Verdict(0)}, {"1", Verdict(1)}, {"2", Verdict(2)}, {"2.0", Verdict(2)}, {"\"NA\"", NA}, {"\"2\"", {}},
        {"3", {}},         {"-1", {}},        {"null", {}},      {"true", {}},        {"\"na\"", {}}, {"[]", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        if (row.expected)
            EXPECT_EQ(Verdict::from_json(tool::json_loads(row.json)), *row.expected);
        else
            EXPECT_THROW(Verdict::from_json(tool::json_loads(row.json)), tool::ValueError);
    }
    // The constructor checks the range itself, so code that builds a verdict without from_json
    // cannot get a 3 either.
    EXPECT_THROW(Verdict(3), tool::ValueError);
}

// An unknown text, a number or null as grade raises no counter and is no error. That differs from
// a known grade whose counter is missing, which throws.
TEST(BaseData, CountOneGrade) {
    struct Row {
        Json grade;
        const char* counts;
    };
    const Row rows[] = {
        {"same", R"({"same": 1, "add": 0, "remove": 0, "change": 0})"},
        {"del", R"({"same": 0, "add": 0, "remove": 1, "change": 0})"},
        {"add", R"({"same": 0, "add": 1, "remove": 0, "change": 0})"},
        {"chg", R"({"same": 0, "add": 0, "remove": 0, "change": 1})"},
        {"other", R"({"same": 0, "add": 0, "remove": 0, "change": 0})"},
        {2, R"({"same": 0, "add": 0, "remove": 0, "change": 0})"},
        {nullptr, R"({"same": 0, "add": 0, "remove": 0, "change": 0})"},
    };
    for (const Row& row : rows) {
        // Built anew for each row because count_cmp_result raises the counts in place.
        Json counts = {{"same", 0}, {"add", 0}, {"remove", 0}, {"change", 0}};
        BaseData::count_cmp_result(counts, row.grade);
        EXPECT_EQ(tool::json_dumps(counts), row.counts) << tool::json_dumps(row.grade);
    }
    // The ABI counts have no "add": raising it is the producer's fault and fails.
    Json abi_counts = {{"same", 0}, {"change", 0}, {"remove", 0}};
    try {
        BaseData::count_cmp_result(abi_counts, "add");
        // Reached only if nothing was thrown; a missing counter must not be created silently.
        FAIL() << "no error";
    } catch (const tool::KeyError& e) {
        // The message is the key in single quotes, as Python prints a KeyError.
        EXPECT_STREQ(e.what(), "'add'");
    }
}

// The third value of an entry is its grade, and entries are summed over all groups of the
// component. The verdict follows from the counts: 2 with a remove, else 1 with a change, else 0 if
// anything was counted, else NA. One remove beside three changes therefore gives 2, and two
// entries with unknown grades give NA, not 0.
TEST(BaseData, FileComponentCountsAndVerdict) {
    struct Row {
        const char* name;
        const char* raw;
        const char* counts;
        Verdict verdict;
    };
    const Row rows[] = {
        {"no treediff", R"({"ksymdiff": {}})", R"({"same": 0, "add": 0, "remove": 0, "change": 0})", NA},
        {"empty treediff", R"({"treediff": {}})", R"({"same": 0, "add": 0, "remove": 0, "change": 0})", NA},
        {"groups without entries", R"({"treediff": {"rpm cmds": [[], []]}})",
         R"({"same": 0, "add": 0, "remove": 0, "change": 0})", NA},
        {"only unknown grades", R"({"treediff": {"rpm cmds": [[["a", "a", "odd"], ["b", "b", 3]]]}})",
         R"({"same": 0, "add": 0, "remove": 0, "change": 0})", NA},
        {"same and add", R"({"treediff": {"rpm cmds": [[["a", "a", "same"]], [["", "b", "add"], ["", "c", "add"]]]}})",
         R"({"same": 1, "add": 2, "remove": 0, "change": 0})", 0},
        {"add alone", R"({"treediff": {"rpm cmds": [[["", "b", "add"]]]}})",
         R"({"same": 0, "add": 1, "remove": 0, "change": 0})", 0},
        {"change", R"({"treediff": {"rpm cmds": [[["a", "a", "chg", "x"], ["b", "b", "same"]]]}})",
         R"({"same": 1, "add": 0, "remove": 0, "change": 1})", 1},
        {"one remove among changes",
         R"({"treediff": {"rpm cmds": [[["a", "a", "chg"], ["b", "b", "chg"]], [["c", "", "del"], ["d", "d", "chg"]]]}})",
         R"({"same": 0, "add": 0, "remove": 1, "change": 3})", 2},
        {"other component only", R"({"treediff": {"rpm config": [[["a", "", "del"]]]}})",
         R"({"same": 0, "add": 0, "remove": 0, "change": 0})", NA},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The counts come first here, while do_parse_abi returns the verdict first; mind the order
        // when copying one of these loops.
        auto [counts, verdict] = record(row.raw).do_parse_files("rpm cmds");
        EXPECT_EQ(tool::json_dumps(counts), row.counts);
        EXPECT_EQ(verdict, row.verdict) << verdict.str();
    }
}

// The ABI verdict is read from "ret elf" and not worked out from the counts: two unchanged objects
// stored with 2 give 2, and a removed object without a stored verdict gives 0.
TEST(BaseData, AbiComponentCountsAndStoredVerdict) {
    struct Row {
        const char* name;
        const char* raw;
        Verdict verdict;
        const char* counts;
    };
    // A missing, null or empty "ifacediff" gives NA with an empty mapping, whereas a filled one
    // gives the three counters even without an object list. Levels 0, 1 and 2 count as same,
    // change and remove. In the row with no level, 3 and 1, the first counts as same, the second
    // nowhere and the third as change.
    const Row rows[] = {
        {"no ifacediff", R"({"treediff": {}})", NA, "{}"},
        {"null ifacediff", R"({"ifacediff": null})", NA, "{}"},
        {"empty ifacediff (failed comparison)", R"({"ifacediff": {}})", NA, "{}"},
        {"no verdict key, removed object", R"({"ifacediff": {"elf abi": [{"abi_comp": 2}]}})", 0,
         R"({"same": 0, "change": 0, "remove": 1})"},
        {"verdict taken as stored", R"({"ifacediff": {"elf abi": [{"abi_comp": 0}, {"abi_comp": 0}], "ret elf": 2}})",
         2, R"({"same": 2, "change": 0, "remove": 0})"},
        {"item without level counts same, level 3 nothing",
         R"({"ifacediff": {"elf abi": [{"old_so_name": "a.so"}, {"abi_comp": 3}, {"abi_comp": 1}], "ret elf": 1}})", 1,
         R"({"same": 1, "change": 1, "remove": 0})"},
        {"no object list", R"({"ifacediff": {"ret elf": 0}})", 0, R"({"same": 0, "change": 0, "remove": 0})"},
        {"stored NA", R"({"ifacediff": {"elf abi": [], "ret elf": "NA"}})", NA,
         R"({"same": 0, "change": 0, "remove": 0})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto [verdict, counts] = record(row.raw).do_parse_abi("elf abi");
        EXPECT_EQ(verdict, row.verdict) << verdict.str();
        EXPECT_EQ(tool::json_dumps(counts), row.counts);
    }
}

TEST(BaseData, MalformedResultsFailWithPythonErrors) {
    struct Row {
        const char* name;
        const char* raw;
        bool abi;
        std::string kind;
        // Held as a std::string so that EXPECT_EQ compares contents; two char pointers would be
        // compared by address.
        std::string text;
    };
    // Each row breaks one level of the nesting component, group, entry, grade. The short entry
    // does contain "same", but in second place, so its grade is missing.
    const std::vector<Row> rows = {
        {"short entry", R"({"treediff": {"rpm cmds": [[["a", "same"]]]}})", false, "IndexError",
         "a file entry of the comparison data has no third value (its result): [\"a\", \"same\"]"},
        {"entry not a list", R"({"treediff": {"rpm cmds": [[7]]}})", false, "TypeError",
         "the comparison data holds a number where a file entry (a list) is expected"},
        {"group not a list", R"({"treediff": {"rpm cmds": [5]}})", false, "TypeError",
         "the comparison data holds a number where a list is expected"},
        {"null component list", R"({"treediff": {"rpm cmds": null}})", false, "TypeError",
         "the comparison data holds null where a list is expected"},
        {"treediff not a mapping", R"({"treediff": [1]})", false, "TypeError",
         "the comparison data holds a list where a mapping with 'rpm cmds' is expected"},
        {"ifacediff not a mapping", R"({"ifacediff": [1]})", true, "TypeError",
         "the comparison data holds a list where a mapping with 'ret elf' is expected"},
        {"object record not a mapping", R"({"ifacediff": {"elf abi": [2]}})", true, "TypeError",
         "the comparison data holds a number where a mapping with 'abi_comp' is expected"},
        {"stored verdict a text", R"({"ifacediff": {"ret elf": "2"}})", true, "ValueError", "invalid verdict: \"2\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BaseData data = record(row.raw);
        // The rows expect different Python errors, so the common type PyError is caught and kind()
        // tells them apart.
        testsupport::expect_error<tool::PyError>(
            [&] {
                if (row.abi)
                    data.do_parse_abi("elf abi");
                else
                    data.do_parse_files("rpm cmds");
            },
            [&](const tool::PyError& e) {
                EXPECT_EQ(e.kind(), row.kind);
                EXPECT_EQ(e.what(), row.text);
            });
    }
}

// Static files never lift a result out of NA: static 1 with the rest NA stays NA, but with
// commands 0 it gives 1. A 2 from links or static alone leaves the result at 0, while a 1 from
// either raises it to 1. Commands or services at 2 do give 2.
TEST(BaseData, FilesVerdict) {
    struct Row {
        const char* name;
        // Declared in the argument order of caluc_rpm_files_res, so a row reads like a call.
        Verdict cmd, config, service, stat, link, expected;
    };
    const Row rows[] = {
        {"all NA, static 1", NA, NA, NA, 1, NA, NA},
        {"links 0 and static 0 make it not NA", NA, NA, NA, 0, 0, 0},
        {"links 2 alone", 0, 0, 0, 0, 2, 0},
        {"links 2 with services 1", 0, 0, 1, 0, 2, 1},
        {"static 2 alone", 0, 0, 0, 2, NA, 0},
        {"static 1", 0, NA, NA, 1, NA, 1},
        {"services 2, links NA", NA, NA, 2, 0, NA, 2},
        {"commands 2 over config 1", 2, 1, 0, 0, 0, 2},
        {"config 1", 0, 1, 0, 0, NA, 1},
        {"links 1 alone", NA, NA, NA, 0, 1, 1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(BaseData::caluc_rpm_files_res(row.cmd, row.config, row.service, row.stat, row.link), row.expected)
            << row.name;
    // The repository row passes four verdicts: no link, so NA files stay NA whatever static says.
    EXPECT_EQ(BaseData::caluc_rpm_files_res(NA, NA, NA, 1), NA);
    // One 0 among the first three is enough for static to count.
    EXPECT_EQ(BaseData::caluc_rpm_files_res(NA, NA, 0, 1), 1);
}

// Identity keys are only added where absent: "rpm_name" keeps the value "kept" in the raw
// document, while the separate result document gets "bash". A missing version becomes null and an
// empty one stays an empty text.
TEST(BaseData, IdentityKeysLandInTheCallersMappings) {
    auto raw_data = raw(R"({"rpm_name": "kept", "treediff": {}})");
    BaseData data("bash", "NA", std::nullopt, std::string(""), raw_data);

    Json& result = data.get_component_result();
    EXPECT_EQ(tool::json_dumps(result),
              R"({"rpm_name": "bash", "rpm_level": "NA", "origin_rpm_name": null, "target_rpm_name": ""})");
    Json& info = data.get_component_info();
    // Equal addresses show that the record works on the caller's document and not on a copy.
    EXPECT_EQ(&info, raw_data.get());
    EXPECT_EQ(
        tool::json_dumps(*raw_data),
        R"({"rpm_name": "kept", "treediff": {}, "rpm_level": "NA", "origin_rpm_name": null, "target_rpm_name": ""})");

    // Documents are live: a caller's change shows in the record, a second call adds nothing.
    result["rpm_level"] = 0;
    info["extra"] = 1;
    // Still 0, so the second call did not put the constructor's "NA" back.
    EXPECT_EQ(data.get_component_result()["rpm_level"], 0);
    // Two keys from the raw text, three added identity keys and "extra" make six.
    EXPECT_EQ(data.get_component_info().size(), 6u);
    EXPECT_EQ(data.component_result()->size(), 4u);

    // A null document handed in is the caller's empty mapping all the same.
    auto null_raw = std::make_shared<Json>();
    // A default-built Json is null, not an empty object, so the record has to turn it into a
    // mapping in place for the caller to see the keys.
    BaseData empty("x", 0, std::string("1-1"), std::string("1-2"), null_raw);
    empty.get_component_info();
    EXPECT_EQ(tool::json_dumps(*null_raw),
              R"({"rpm_name": "x", "rpm_level": 0, "origin_rpm_name": "1-1", "target_rpm_name": "1-2"})");
}

}  // namespace
