// SrcData over fixture records: summary, verdict maximum, ABI-to-API linking, both report files
// through the writer seam, the result record and a refused source package name.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "result/pkgfacts.hpp"
#include "result/report/outcomewriter.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"

namespace {

using result::Pkgrecord;
using result::SrcData;
using testsupport::TempDir;
using tool::Json;

// An empty target stands for a package with no counterpart on the target side, which the verdict
// table needs. The parsed document stays reachable through raw_data(), so tests can see what
// SrcData changed in it.
std::shared_ptr<Pkgrecord> record(const std::string& name, const std::string& raw_json,
                                  const std::string& target = "2-1") {
    return std::make_shared<Pkgrecord>(name, 2, "1-1", target, std::make_shared<Json>(tool::json_loads(raw_json)));
}

// What the writer seam received, written as the page writer would write its JSON file.
struct Written {
    // Copied after the start time was set, so it holds one key more in its summary than the JSON
    // file does.
    Json document;
    std::string json_path, html_path;
};

// The returned writer keeps a reference to the vector, which must still exist whenever
// combine_report_data runs.
result::SrcReportWriter recording_writer(std::vector<Written>& calls) {
    return [&calls](Json& document, tool::TimeName& name) {
        const std::string json_path = name.path(".json"), html_path = name.path(".html");
        // The JSON is dumped before the start time is set. Swapping these steps would put
        // "start_time" into the file and break the check of its summary text.
        testsupport::write_file(json_path, tool::json_dumps(document, 2));
        document["summary_info"]["start_time"] = "2026-01-01 00:00:00";
        testsupport::write_file(html_path, "<html></html>");
        calls.push_back({document, json_path, html_path});
    };
}

// The target source package is a parameter because the report file names are built from it. The
// tag is left out, which shows up as a null "tag_action" in the summary.
SrcData make(const std::string& out, const std::string& target_srpm = "bash-5.2-1.ov2.src.rpm") {
    return SrcData(out, "https://koji.example/taskinfo?taskID=7", "bash", "bash-5.1-1.ov1.src.rpm", target_srpm,
                   "x86_64", std::nullopt, "https://repo.example/os/");
}

Json change(const std::string& name) { return Json{{"type", "changed_func"}, {"func_name", name}}; }

// connect_abi_and_api_data works in place on the ABI list: it sorts the changes of each object by
// function name and adds the matching API entry to those it can link.
TEST(SrcData, SortingAndLinkingTable) {
    const Json api = {{"foo", {{"symbol", "foo"}, {"change type", "changed"}}},
                      {"bar", {{"symbol", "bar"}}},
                      {".hidden", {{"symbol", ".hidden"}}},
                      {"Zed_9", {{"symbol", "Zed_9"}}}};
    struct Case {
        std::string func_name;
        const char* api_key;  // nullptr: not linked
    };
    // The part before a version or suffix is looked up, so "foo@@VER_2" finds "foo" and "bar.cold"
    // finds "bar". A leading dot does not cut the name to nothing, as ".hidden" is found;
    // ".hidden.x" is not, although ".hidden" is an API key.
    const Case cases[] = {
        {"foo@@VER_2", "foo"},          {"foo@VER_1", "foo"},   {"bar.cold", "bar"},
        {".hidden", ".hidden"},         {".hidden.x", nullptr}, {"baz", nullptr},
        {"Zed_9@@V", "Zed_9"},          {"_under", nullptr},    {"foo", "foo"},
        {"\xc3\xa9t\xc3\xa9", nullptr},
    };
    Json details = Json::array();
    for (const Case& c : cases) details.push_back(change(c.func_name));
    // Besides the object with changes there is one without the key and one with an empty list, as
    // both shapes must pass through unharmed.
    Json abi = Json::array({{{"old_so_name", "liba.so.1"}, {"changed_detail", details}},
                            {{"old_so_name", "libgone.so.1"}},
                            {{"old_so_name", "libsame.so.1"}, {"changed_detail", Json::array()}}});
    SrcData::connect_abi_and_api_data(abi, api);

    // Code-point order: "." first, upper case, "_", lower case, then non-ASCII; ties keep order.
    std::vector<std::string> order;
    for (const Json& c : abi[0]["changed_detail"]) order.push_back(c["func_name"]);
    // "foo" comes before its longer forms, and "foo@@VER_2" before "foo@VER_1" because "@" sorts
    // before "V" at the fifth character.
    EXPECT_EQ(order, (std::vector<std::string>{".hidden", ".hidden.x", "Zed_9@@V", "_under", "bar.cold", "baz", "foo",
                                               "foo@@VER_2", "foo@VER_1", "\xc3\xa9t\xc3\xa9"}));
    for (const Json& c : abi[0]["changed_detail"]) {
        const std::string name = c["func_name"];
        const Case* row = nullptr;
        // The list has been sorted, so a record's position no longer matches its case and the case
        // is found by name. A match always exists, since the records were built from these names.
        for (const Case& k : cases)
            if (k.func_name == name) row = &k;
        SCOPED_TRACE(name);
        if (row->api_key == nullptr) {
            // An unlinked change gets neither key, so the mere presence of "is_api" already tells
            // the two kinds apart.
            EXPECT_FALSE(c.contains("is_api"));
            EXPECT_FALSE(c.contains("change_api"));
            continue;
        }
        // The value is the text "true", not a JSON boolean.
        EXPECT_EQ(c["is_api"], "true");
        EXPECT_EQ(c["change_api"], api[row->api_key]);
        // Appended after the record's own keys, "is_api" first.
        auto it = c.end();
        --it;
        EXPECT_EQ(it.key(), "change_api");
        --it;
        EXPECT_EQ(it.key(), "is_api");
    }
    // Records without changes stay as they were.
    EXPECT_EQ(abi[1], Json({{"old_so_name", "libgone.so.1"}}));
    EXPECT_EQ(abi[2]["changed_detail"], Json::array());

    // An empty API mapping links nothing but still sorts.
    Json again = Json::array({{{"changed_detail", Json::array({change("b"), change("a")})}}});
    SrcData::connect_abi_and_api_data(again, Json::object());
    // Whole records are compared, which also shows that no link key was added.
    EXPECT_EQ(again[0]["changed_detail"], Json::array({change("a"), change("b")}));

    // One record is enough to fail, so the error does not depend on the sort having two names to
    // compare.
    Json nameless = Json::array({{{"changed_detail", Json::array({Json{{"type", "x"}}})}}});
    EXPECT_THROW(SrcData::connect_abi_and_api_data(nameless, api), tool::KeyError);
}

// The source package takes the worst verdict of its packages: 0, 2 and 1 give 2, whatever their
// order.
TEST(SrcData, VerdictIsTheHighestNumericPackageVerdict) {
    // Raw results giving the package verdicts 0, 2 and 1.
    const char* pass = R"({"treediff": {"rpm cmds": [[["/a", "/a", "same"]]]}})";
    const char* fail = R"({"treediff": {"rpm cmds": [[["/a", "", "del"]]]}})";
    const char* analyse = R"({"treediff": {"rpm cmds": [[["/a", "/a", "chg"]]]}})";
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<Pkgrecord>> records;
        int result;
    };
    // With no packages the result is 0. The last case has an unchanged file, which alone would
    // give 0, but its empty target version makes the package verdict 1.
    std::vector<Case> cases = {
        {"none", {}, 0},
        {"0, 2, 1", {record("a", pass), record("b", fail), record("c", analyse)}, 2},
        {"1 then 0", {record("a", analyse), record("b", pass)}, 1},
        {"no target package only (XXX needs analysis)", {record("a", pass, "")}, 1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out("srcdata");
        SrcData src = make(out.path());
        // Packages are added before parse_result, which works out the verdict from those it has
        // been given.
        for (auto& r : c.records) src.add_component(r);
        src.parse_result(Json::object());
        EXPECT_EQ(src.result, c.result);
        // Fatal on a mismatch, because the loop below indexes both lists by the number of records.
        ASSERT_EQ(src.component_res_list.size(), c.records.size());
        for (size_t i = 0; i < c.records.size(); ++i) {
            // The records' own documents, not copies.
            EXPECT_EQ(src.component_res_list[i], c.records[i]->component_result());
            EXPECT_EQ(src.component_info_list[i], c.records[i]->raw_data());
        }
    }
}

// Three packages go through one parse: one with an object list, one whose ABI comparison left an
// empty mapping and one without ABI data. Only the first may be altered by linking.
TEST(SrcData, ParseResultLinksOnlyPackagesWithObjectRecords) {
    const Json api = {{"foo", {{"symbol", "foo"}}}};
    // "zeta" is listed before "foo@@V1" so that the sort has something to do and the linked change
    // moves to index 0.
    auto with_abi = record("liba", R"({"ifacediff": {"elf abi": [{"abi_comp": 1, "changed_detail":
        [{"func_name": "zeta"}, {"func_name": "foo@@V1"}]}], "ret elf": 1}})");
    auto failed_abi = record("libb", R"({"ifacediff": {}})");
    auto no_abi = record("libc", R"({"treediff": {}})");
    TempDir out("srcdata");
    SrcData src = make(out.path());
    for (auto& r : {with_abi, failed_abi, no_abi}) src.add_component(r);
    src.parse_result(api);
    // Read from the record's own raw document, as linking has to reach the data the report is made
    // from.
    const Json& details = (*with_abi->raw_data())["ifacediff"]["elf abi"][0]["changed_detail"];
    EXPECT_EQ(details[0]["func_name"], "foo@@V1");
    EXPECT_EQ(details[0]["change_api"], api["foo"]);
    EXPECT_FALSE(details[1].contains("is_api"));
    EXPECT_EQ((*failed_abi->raw_data())["ifacediff"], Json::object());
    // Asked with contains, because indexing a non-const document with a missing key would create
    // it.
    EXPECT_FALSE(no_abi->raw_data()->contains("ifacediff"));
}

TEST(SrcData, BothFilesAndTheResultRecord) {
    TempDir out("srcdata");
    const std::string dir = out / "reports/x86_64";  // made by the writer when missing
    SrcData src = make(dir);
    src.add_component(record("bash", R"({"treediff": {"rpm cmds": [[["/a", "/a", "chg"]]]}})"));
    src.parse_result(Json::object());
    std::vector<Written> calls;
    // Set before combine_report_data, which calls the writer; otherwise the default one would run.
    src.report_writer = recording_writer(calls);
    Json rec = src.combine_report_data();

    ASSERT_EQ(calls.size(), 1u);
    const Written& w = calls[0];
    const std::string base = dir + "/bash-5.2-1.ov2.src.rpm-";
    ASSERT_EQ(w.json_path.rfind(base, 0), 0u) << w.json_path;
    // The name is the target source package, a dash and 14 digits; this cuts out the digits.
    const std::string stamp = w.json_path.substr(base.size(), 14);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
    // Rebuilding the full paths proves that nothing else follows the digits and that both files
    // carry the same stamp, so they can be matched as a pair.
    EXPECT_EQ(w.json_path, base + stamp + ".json");
    EXPECT_EQ(w.html_path, base + stamp + ".html");

    std::vector<std::string> top;
    for (auto it = w.document.begin(); it != w.document.end(); ++it) top.push_back(it.key());
    EXPECT_EQ(top, (std::vector<std::string>{"rpm_analyser_res_list", "rpm_analyser_info_list", "summary_info"}));
    // The JSON file holds the eight summary keys, "result" last; the page adds its start time.
    Json written = tool::json_loads(testsupport::read_file(w.json_path));
    // Compared as text to pin the key order too. The result is 1 because the only file entry is
    // graded "chg".
    EXPECT_EQ(tool::json_dumps(written["summary_info"]),
              R"({"input_data": "https://koji.example/taskinfo?taskID=7", "rpm_name": "bash", "sys_arch": "x86_64", )"
              R"("origin_srpm": "bash-5.1-1.ov1.src.rpm", "target_srpm": "bash-5.2-1.ov2.src.rpm", )"
              R"("koji_repo": "https://repo.example/os/", "tag_action": null, "result": 1})");
    EXPECT_EQ(written["rpm_analyser_res_list"][0]["res"], 1);
    // The time set by the writer arrives in the summary held by SrcData, so the writer was given
    // live data and not a detached copy.
    EXPECT_EQ(src.summary_data["start_time"], "2026-01-01 00:00:00");

    // The record carries the paths the writer really used, and its return code is the source
    // package's verdict. The description is taken from RET_DESC by that same number, so rewording
    // the table does not break this test.
    EXPECT_EQ(tool::json_dumps_unicode(rec),
              R"({"arch": "x86_64", "json_file": ")" + w.json_path + R"(", "html_file": ")" + w.html_path +
                  R"(", "ret_code": 1, "ret_desc": ")" + std::string(tool::RET_DESC[1]) + "\"}");
}

// An empty run is a pass with code 0 and still leaves both files, so a caller can rely on the
// paths in the record.
TEST(SrcData, NoPackageStillWritesTheReport) {
    TempDir out("srcdata");
    SrcData src = make(out.path());
    src.parse_result(Json::object());
    std::vector<Written> calls;
    src.report_writer = recording_writer(calls);
    Json rec = src.combine_report_data();
    EXPECT_EQ(rec["ret_code"], 0);
    EXPECT_EQ(rec["ret_desc"], std::string(tool::RET_DESC[0]));
    ASSERT_EQ(calls.size(), 1u);
    // The list is an empty array and not null or absent, so a reader can loop over it without a
    // special case.
    EXPECT_EQ(calls[0].document["rpm_analyser_res_list"], Json::array());
    EXPECT_TRUE(std::filesystem::exists(calls[0].json_path));
    EXPECT_TRUE(std::filesystem::exists(calls[0].html_path));
}

TEST(SrcData, UnusableTargetSourceNameIsRefusedBeforeWriting) {
    // The names are empty, a directory reference, contain a slash or contain a NUL. The last needs
    // its explicit length of 3, or the string would end at the NUL and become the valid name "a".
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("../x.src.rpm"),
                                    std::string("a/b.src.rpm"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        TempDir out("srcdata");
        SrcData src = make(out.path(), name);
        src.parse_result(Json::object());
        std::vector<Written> calls;
        src.report_writer = recording_writer(calls);
        EXPECT_THROW(src.combine_report_data(), tool::ValueError);
        // The name is checked before the writer is called, so a refusal leaves no half-written
        // report behind.
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(std::filesystem::is_empty(out.path()));
    }
    TempDir out("srcdata");
    SrcData none(out.path(), "/tmp/rpms", "bash", std::nullopt, std::nullopt, "x86_64", std::nullopt);
    // A missing name is a TypeError, unlike an empty one, which is a ValueError.
    EXPECT_THROW(none.combine_report_data(), tool::TypeError);
}

// The constructor has already filled the summary, so a second pre_parse_data with other values
// must change nothing.
TEST(SrcData, FirstSummaryValueStays) {
    TempDir out("srcdata");
    SrcData src = make(out.path());
    src.pre_parse_data("other", "other", "o", "t", "aarch64", "r", "tag");
    EXPECT_EQ(src.summary_data["sys_arch"], "x86_64");
    // A null that is already there counts as a value, so the later "tag" does not replace it.
    EXPECT_EQ(src.summary_data["tag_action"], nullptr);
}

// Leaves report_writer untouched, so the real page writer runs and is held to the same contract as
// the recording one: two files, with the start time in memory but not in the JSON.
TEST(SrcData, DefaultWriterWritesTheSourcePackagePage) {
    TempDir out("srcdata");
    SrcData src = make(out.path());
    src.parse_result(Json::object());
    Json rec = src.combine_report_data();
    EXPECT_TRUE(std::filesystem::exists(rec["json_file"].get<std::string>()));
    EXPECT_TRUE(std::filesystem::exists(rec["html_file"].get<std::string>()));
    EXPECT_FALSE(tool::json_loads(testsupport::read_file(rec["json_file"]))["summary_info"].contains("start_time"));
    EXPECT_TRUE(src.summary_data.contains("start_time"));
}

}  // namespace
