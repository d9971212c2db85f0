/*
 * Checks how a Pkgrecord turns the raw comparison JSON of one package into per-check verdicts,
 * counts, a three-character compatibility code and an overall verdict. Each record test parses
 * JSON text with raw(), builds a record over that mapping, calls caluc_rpm_res(), and then reads
 * both the record's getters and the mapping itself. The mapping is shared, not copied: a run
 * writes its entries into the caller's object, so test cases start from a freshly parsed one.
 * Other tests fix what a second run keeps, what a failed run leaves behind, and the error text for
 * wrongly shaped input.
 */
#include "result/pkgfacts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/expect_error.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"

namespace {

using result::Pkgrecord;
using result::Verdict;
using tool::Json;

// Lets the tables below mix the "not applicable" verdict with plain integers, which convert to
// Verdict implicitly.
const Verdict NA = Verdict::na();

// Returns a new mapping on each call. Reusing one across cases would carry over entries written by
// an earlier run, and existing comp_info and count_info entries are not overwritten.
std::shared_ptr<Json> raw(const std::string& text) { return std::make_shared<Json>(tool::json_loads(text)); }

// A depth-2 pair of a single-package check: commands changed, one config removed, a static
// library, no dangling links, dependencies from a Koji check and two shared objects.
const char* kDepthTwo = R"({
  "treediff": {"rpm cmds": [[["/usr/bin/a", "/usr/bin/a", "same"], ["/usr/bin/b", "/usr/bin/b", "chg"]]],
               "rpm config": [[["/etc/a.conf", "", "del"]]],
               "rpm services": [],
               "rpm static": [["libx.a"]]},
  "ifacediff": {"elf abi": [{"abi_comp": 1}, {"abi_comp": 0}], "ret elf": 1},
  "java_compare": null,
  "source_rpm": "bash-5.2-1.src.rpm",
  "pkgdiff": {"req_comp": 0, "pro_comp": 1}
})";

TEST(Pkgrecord, WholeRecordOfADepthTwoPair) {
    auto raw_data = raw(kDepthTwo);
    Pkgrecord record("bash", 2, "5.1-1", "5.2-1", raw_data);
    // The verdict is already 0 before anything is calculated, so a 0 alone does not show that a
    // run took place.
    EXPECT_EQ(record.get_result(), 0);
    record.caluc_rpm_res();

    // Files 2 (a config removed), dependencies 1 (Provides changed), ABI 1 at level 2 -> "212".
    EXPECT_EQ(record.get_result(), 2);
    // Comparing the whole dump pins key order as well as values. The x delimiter is needed because
    // the description ends in a parenthesis followed by a quote, which would close a plain raw
    // string early.
    EXPECT_EQ(tool::json_dumps_unicode(record.get_component_result()),
              R"x({"res": 2, "res_code": "212", "res_desc": "文件不兼容，依赖有变更需分析，)x"
              R"x(ABI有变更需分析(0-2级软件包)", "rpm_name": "bash", "rpm_level": 2, )x"
              R"x("origin_rpm_name": "5.1-1", "target_rpm_name": "5.2-1"})x");
    EXPECT_EQ(record.get_component_result()["res_desc"], "文件不兼容，依赖有变更需分析，ABI有变更需分析(0-2级软件包)");

    // Every write lands in the caller's own mapping, in the order of first insertion.
    Json& info = record.get_component_info();
    // Compares addresses, not contents: the record has to work on the caller's object, because
    // callers read the results from there.
    EXPECT_EQ(&info, raw_data.get());
    // The five input keys hold placeholders here, since for them just the name and position are
    // compared. In the counts, one "same" and one "chg" command give verdict 1, one removed config
    // gives 2, and the empty services list gives "NA" with zero counts. The worst of these, 2,
    // becomes file_comp.
    const Json expected = tool::json_loads(R"({
      "treediff": {}, "ifacediff": {}, "java_compare": null, "source_rpm": "", "pkgdiff": {},
      "comp_info": {"ret cmds": 1, "ret config": 2, "ret services": "NA", "ret static": 1,
                    "ret elf": 1, "ret java": "NA"},
      "count_info": {"count cmds": {"same": 1, "add": 0, "remove": 0, "change": 1},
                     "count config": {"same": 0, "add": 0, "remove": 1, "change": 0},
                     "count services": {"same": 0, "add": 0, "remove": 0, "change": 0},
                     "count static": 1,
                     "count elf": {"same": 1, "change": 1, "remove": 0},
                     "count java": {}},
      "file_comp": 2, "dep_comp": 1, "abi_comp": 1,
      "rpm_name": "bash", "rpm_level": 2, "origin_rpm_name": "5.1-1", "target_rpm_name": "5.2-1"
    })");
    // Key order is compared through lists of names, so that a mismatch prints both sequences and
    // the placeholder values above do not matter.
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    std::vector<std::string> expected_keys;
    for (const auto& [key, value] : expected.items()) expected_keys.push_back(key);
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(tool::json_dumps(info["comp_info"]), tool::json_dumps(expected["comp_info"]));
    EXPECT_EQ(tool::json_dumps(info["count_info"]), tool::json_dumps(expected["count_info"]));
    EXPECT_EQ(info["java_compare"], nullptr);  // nothing written into a null Java result
}

struct CodeRow {
    const char* name;
    const char* raw;
    // Held as Json because a level can be a number or the text "NA".
    Json level;
    const char* target;
    // Three positions: files, dependencies, ABI. X stands for a part without a verdict.
    const char* code;
    Verdict verdict;
};

// The ABI digit is not the ABI verdict. Verdict 1 is written as 2 at levels 0 to 2 and as 1 at
// level 3, while verdict 2 is written as 3. Reading the code back undoes this, so "X02" and "X01"
// both give 1 and "X03" gives 2. An empty target version overrides everything: the second row has
// a removed command and ABI 2, yet yields "XXX" with verdict 1.
TEST(Pkgrecord, CompatibilityCodeOfEachShape) {
    const CodeRow rows[] = {
        {"nothing compared", "{}", 1, "1-2", "X0X", 0},
        {"no target package", R"({"treediff": {"rpm cmds": [[["a", "", "del"]]]}, "ifacediff": {"ret elf": 2}})", 1, "",
         "XXX", 1},
        {"ABI 2 gives 3", R"({"ifacediff": {"ret elf": 2}})", 3, "1-2", "X03", 2},
        {"ABI 1 at level 0", R"({"ifacediff": {"ret elf": 1}})", 0, "1-2", "X02", 1},
        {"ABI 1 at level 1", R"({"ifacediff": {"ret elf": 1}})", 1, "1-2", "X02", 1},
        {"ABI 1 at level 2", R"({"ifacediff": {"ret elf": 1}})", 2, "1-2", "X02", 1},
        {"ABI 1 at level 3", R"({"ifacediff": {"ret elf": 1}})", 3, "1-2", "X01", 1},
        {"ABI 1 at level NA reads as level 3", R"({"ifacediff": {"ret elf": 1}})", "NA", "1-2", "X01", 1},
        {"ABI 0", R"({"ifacediff": {"ret elf": 0}})", 0, "1-2", "X00", 0},
        {"files 0 from a link verdict", R"({"treediff": {"ret link": 0}})", 0, "1-2", "00X", 0},
        {"files 1 from a dangling link", R"({"treediff": {"ret link": 1}})", 0, "1-2", "10X", 1},
        {"static only: files stay NA", R"({"treediff": {"rpm static": ["a", "b", "c"]}})", 0, "1-2", "X0X", 0},
        {"Requires 2", R"({"pkgdiff": {"req_comp": 2}})", 0, "1-2", "X2X", 2},
        {"Provides 2", R"({"pkgdiff": {"req_comp": 0, "pro_comp": 2}})", 0, "1-2", "X2X", 2},
        {"Provides 1", R"({"pkgdiff": {"req_comp": 0, "pro_comp": 1}})", 0, "1-2", "X1X", 1},
        {"Requires 1 alone is tested against 2 only", R"({"pkgdiff": {"req_comp": 1, "pro_comp": 0}})", 0, "1-2", "X0X",
         0},
        {"Java removal", R"({"java_compare": {"unchanged": 1, "added": 0, "changed": 0, "removed": 1}})", 0, "1-2",
         "X03", 2},
        {"shared objects NA, Java 0", R"({"java_compare": {"unchanged": 5, "added": 1, "changed": 0, "removed": 0}})",
         0, "1-2", "X00", 0},
        {"shared objects 0, Java 2",
         R"({"ifacediff": {"ret elf": 0}, "java_compare": {"unchanged": 0, "added": 0, "changed": 0, "removed": 4}})",
         3, "1-2", "X03", 2},
    };
    for (const CodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto raw_data = raw(row.raw);
        Pkgrecord record("p", row.level, "1-1", row.target, raw_data);
        record.caluc_rpm_res();
        const Json& result = record.get_component_result();
        EXPECT_EQ(result["res_code"], row.code);
        // The literal code was checked just above, so this only ties the stored text to describe()
        // for the same code.
        EXPECT_EQ(result["res_desc"], Pkgrecord::describe(row.code));
        EXPECT_EQ(record.get_result(), row.verdict) << record.get_result().str();
        EXPECT_EQ(result["res"], row.verdict.to_json());
        // Written all the same, with or without a target package.
        for (const char* key : {"comp_info", "count_info", "file_comp", "dep_comp", "abi_comp"})
            EXPECT_TRUE(raw_data->contains(key)) << key;
    }
    EXPECT_EQ(Pkgrecord::describe("XXX"), "目标版本中无此软件包");
    // An unknown code gets a fallback text and, from is_compatibility, NA instead of an error.
    EXPECT_EQ(Pkgrecord::describe("ZZZ"), "未知兼容码");
    EXPECT_EQ(Pkgrecord::is_compatibility("ZZZ"), NA);
    EXPECT_EQ(Pkgrecord::is_compatibility("000"), 0);
    // Dependency digit 2 and ABI digit 3 both stand for verdict 2, so the result is 2, not 3.
    EXPECT_EQ(Pkgrecord::is_compatibility("X23"), 2);
}

// The static verdict depends on whether the list has entries, not on how many: three libraries
// give verdict 1 and count 3. An empty or missing list gives 0, not "NA" as for the other checks.
TEST(Pkgrecord, StaticLinkAndJavaEntries) {
    struct Row {
        const char* name;
        const char* raw;
        const char* comp_info;
        const char* count_info;
    };
    const Row rows[] = {
        {"three static libraries", R"({"treediff": {"rpm static": [["a"], ["b"], ["c"]]}})",
         R"({"ret cmds": "NA", "ret config": "NA", "ret services": "NA", "ret static": 1, "ret elf": "NA", "ret java": "NA"})",
         R"("count static": 3)"},
        {"empty static list", R"({"treediff": {"rpm static": []}})", R"("ret static": 0)", R"("count static": 0)"},
        {"missing static list", "{}", R"("ret static": 0)", R"("count static": 0)"},
        {"Java counts", R"({"java_compare": {"unchanged": 5, "added": 1, "changed": 0, "removed": 0}})",
         R"("ret java": 0)", R"("count java": {"same": 5, "add": 1, "change": 0, "remove": 0})"},
        {"Java change", R"({"java_compare": {"unchanged": 5, "added": 0, "changed": 2, "removed": 0}})",
         R"("ret java": 1)", R"("count java": {"same": 5, "add": 0, "change": 2, "remove": 0})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto raw_data = raw(row.raw);
        Pkgrecord record("p", 0, "1-1", "1-2", raw_data);
        record.caluc_rpm_res();
        // Searches for a fragment of the dump, so a row needs to name only the entries it is
        // about. The first row spells out the whole comp_info object and thereby also fixes its
        // key order.
        EXPECT_NE(tool::json_dumps((*raw_data)["comp_info"]).find(row.comp_info), std::string::npos)
            << tool::json_dumps((*raw_data)["comp_info"]);
        EXPECT_NE(tool::json_dumps((*raw_data)["count_info"]).find(row.count_info), std::string::npos)
            << tool::json_dumps((*raw_data)["count_info"]);
    }

    // The Java verdict goes into the Java mapping too, replacing what was there.
    auto raw_data = raw(R"({"java_compare": {"unchanged": 1, "added": 0, "changed": 0, "removed": 1, "ret java": 0}})");
    Pkgrecord record("p", 0, "1-1", "1-2", raw_data);
    record.caluc_rpm_res();
    EXPECT_EQ((*raw_data)["java_compare"]["ret java"], 2);
    EXPECT_EQ((*raw_data)["comp_info"]["ret java"], 2);
}

TEST(Pkgrecord, CombinedAbiVerdict) {
    struct Row {
        Verdict elf, java, expected;
    };
    // The combined verdict is the worse of the two, and NA gives way to a number: NA with 0 is 0,
    // 1 with 2 is 2. NA comes out only when both sides are NA.
    const Row rows[] = {{NA, 0, 0}, {1, NA, 1}, {0, 2, 2}, {NA, NA, NA}, {1, 2, 2}, {0, 1, 1}, {2, NA, 2}};
    for (const Row& row : rows)
        EXPECT_EQ(Pkgrecord::caluc_rpm_abis_res(row.elf, row.java), row.expected)
            << row.elf.str() << " " << row.java.str();
}

// Entries already in comp_info, count_info and file_comp survive a run, whoever wrote them,
// whereas get_result() is worked out from the current input.
TEST(Pkgrecord, SecondRunKeepsFirstEntriesButRecomputesTheVerdict) {
    auto raw_data = raw(R"({"comp_info": {"ret cmds": "kept", "other": 1},
                            "treediff": {"rpm cmds": [[["a", "a", "same"]]]}})");
    Pkgrecord record("p", 0, "1-1", "1-2", raw_data);
    record.caluc_rpm_res();
    // The text "kept" under "ret cmds" does not disturb the verdict, which comes from the freshly
    // calculated value and not from the stored entry.
    EXPECT_EQ(record.get_result(), 0);
    EXPECT_EQ(tool::json_dumps((*raw_data)["comp_info"]),
              R"({"ret cmds": "kept", "other": 1, "ret config": "NA", "ret services": "NA", )"
              R"("ret static": 0, "ret elf": "NA", "ret java": "NA"})");

    // The caller changes the results; a second run sees them in the package verdict only.
    (*raw_data)["treediff"]["rpm cmds"] = tool::json_loads(R"([[["a", "", "del"]]])");
    (*raw_data)["java_compare"] = tool::json_loads(R"({"unchanged": 0, "added": 0, "changed": 1, "removed": 0})");
    record.caluc_rpm_res();
    // The removed command gives 2, which outweighs the Java change's 1.
    EXPECT_EQ(record.get_result(), 2);
    EXPECT_EQ((*raw_data)["comp_info"]["ret cmds"], "kept");
    EXPECT_EQ((*raw_data)["comp_info"]["ret java"], "NA");
    EXPECT_EQ(tool::json_dumps((*raw_data)["count_info"]["count cmds"]),
              R"({"same": 1, "add": 0, "remove": 0, "change": 0})");
    EXPECT_EQ((*raw_data)["file_comp"], 0);
    // The Java mapping does receive the new verdict, so after this run it disagrees with
    // comp_info, which still says "NA".
    EXPECT_EQ((*raw_data)["java_compare"]["ret java"], 1);
    EXPECT_EQ(record.get_component_result()["res"], 0);
    // Fresh values would have given "202": files 2, dependencies 0, and ABI 1 at level 0 written
    // as 2. The component result still describes the first run, so it must not be read as the
    // counterpart of get_result() after a repeat.
    EXPECT_EQ(record.get_component_result()["res_code"], "00X");
}

// A failing run is not rolled back. Entries written before the Java step stay in the caller's
// mapping, and later ones are absent.
TEST(Pkgrecord, JavaResultMissingACountFailsAfterTheEarlierSteps) {
    auto raw_data = raw(R"({"ifacediff": {"ret elf": 1}, "java_compare": {"unchanged": 1, "added": 0, "changed": 0}})");
    Pkgrecord record("p", 0, "1-1", "1-2", raw_data);
    try {
        record.caluc_rpm_res();
        FAIL() << "no error";
    } catch (const tool::KeyError& e) {
        // The quotes belong to the message, as in Python's KeyError text. STREQ compares
        // characters; EXPECT_EQ on two C strings would compare pointers.
        EXPECT_STREQ(e.what(), "'removed'");
    }
    // Still the starting value, although an ABI verdict of 1 had already been recorded, so a 0
    // after an exception says nothing about compatibility.
    EXPECT_EQ(record.get_result(), 0);
    EXPECT_TRUE(record.get_component_result().contains("rpm_name"));
    EXPECT_FALSE(record.get_component_result().contains("res"));
    EXPECT_EQ((*raw_data)["comp_info"]["ret elf"], 1);  // step 8 was written
    EXPECT_FALSE((*raw_data)["comp_info"].contains("ret java"));
    EXPECT_FALSE(raw_data->contains("abi_comp"));
    EXPECT_FALSE((*raw_data)["java_compare"].contains("ret java"));
}

// Each row gives one input the wrong JSON type, and the message must name both the part at fault
// and the type found.
TEST(Pkgrecord, MalformedInputsAreRefusedNamingWhat) {
    struct Row {
        const char* name;
        const char* raw;
        std::string kind;
        std::string text;
    };
    const Row rows[] = {
        {"pkgdiff a list", R"({"pkgdiff": [2]})", "TypeError",
         "the comparison data holds a list where a mapping with 'req_comp' is expected"},
        {"static list a number", R"({"treediff": {"rpm static": 3}})", "TypeError",
         "the comparison data's static library list is a number, which has no length"},
        {"Java a list", R"({"java_compare": [1]})", "TypeError",
         "the Java comparison result is a list, not a mapping of counts"},
        {"Java a number", R"({"java_compare": 3})", "TypeError",
         "the Java comparison result is a number, not a mapping of counts"},
        {"Java count a text", R"({"java_compare": {"unchanged": 1, "added": 0, "changed": 0, "removed": "1"}})",
         "TypeError", "the Java comparison's count 'removed' is a text, not a number"},
        {"comp_info a list", R"({"comp_info": []})", "TypeError",
         "the comparison data holds a list where a mapping with 'ret cmds' is expected"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The test keeps no pointer of its own to the parsed JSON, so the record needs its own
        // share of it to last through the run.
        Pkgrecord record("p", 0, "1-1", "1-2", raw(row.raw));
        // Catching the PyError base lets kind() be checked as data per row, instead of fixing one
        // exception class for the table.
        testsupport::expect_error<tool::PyError>([&] { record.caluc_rpm_res(); },
                                                 [&](const tool::PyError& e) {
                                                     EXPECT_EQ(e.kind(), row.kind);
                                                     EXPECT_EQ(e.what(), row.text);
                                                 });
    }
}

}  // namespace
