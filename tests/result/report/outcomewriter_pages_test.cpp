/*
 * Checks a report generator that turns a JSON comparison document into a JSON file and an HTML
 * page. Tests build a small document, run one writer in a temporary directory, then compare the
 * files, the values handed to the template, and the document itself, since the generator works on
 * the caller's object and some writers add entries to it. A DataDir must be alive while a page is
 * rendered: it points the global work directory setting at a copy of the templates and styles and
 * records the rendered values. Tests of single formatters and of list chunking do without one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "result/report/outcomewriter.hpp"
#include "result/report/scriptbits.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"

using result::report::ReportGenerator;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using tool::Json;

namespace {

// Paths are relative to the installed data directory and keep the same layout in the copies. A
// test can remove a file from a DataDir only if it is listed here.
const std::vector<std::string> kDataFiles = {"template/repo_package.html", "template/mirrorset.html",
                                             "template/src_package.html",  "template/repo_env.html",
                                             "template/module_data.html",  "common/css/common.css",
                                             "common/css/src_binary.css",  "common/css/repo_binary.css",
                                             "common/css/repo_env.css",    "common/css/module_kabi.css"};

// A copy of the installed data files that a test may take files away from; it also records
// the values of every page rendered meanwhile.
struct DataDir {
    // Runs after the member initializers, so `before` already holds the old setting when the work
    // directory is switched to the copy. The observer captures `this`, which ties it to the
    // lifetime and address of this object.
    DataDir() {
        for (const auto& f : kDataFiles) write_file(t / f, read_file(std::string(TARNIXER_REPORT_DATA) + "/" + f));
        tool::settings::set_report_work_dir(t.path());
        result::report::set_render_observer([this](const std::string& name, const tool::TemplateValues& values) {
            // `page` and `names` describe the latest page alone, while `last` keeps values across
            // pages: after a second render, a key that only the first page had is still there.
            page = name;
            names.clear();
            for (const auto& [key, value] : values.items()) {
                names.push_back(key);
                last[key] = value;
            }
        });
    }
    // The observer goes first because it holds a pointer to this object. The body runs before the
    // members are destroyed, so the setting points back to the old directory by the time the
    // temporary copy goes away.
    ~DataDir() {
        result::report::set_render_observer({});
        tool::settings::set_report_work_dir(before);
    }
    // A failed ASSERT here returns from this function alone; the calling test goes on.
    void remove(const std::string& f) { ASSERT_EQ(::unlink((t / f).c_str()), 0) << f; }

    std::string before = tool::settings::report_work_dir();
    TempDir t{"data"};
    std::string page;
    std::vector<std::string> names;
    Json last = Json::object();
};

bool exists(const std::string& p) { return tool::ospath::exists(p); }

// Document for one package pair. Markup sits in the package name and in a file path, and a closing
// script tag in a function name, so a page that copies values unescaped shows it. "rpm provides"
// and "count_info" are empty to cover sections without content.
Json detail_document() {
    return Json::parse(R"({
      "pkgdiff": {"rpm requires": [[[{"name": "libc.so.6", "package": "glibc"}, {"name": "libc.so.6", "package": ""}, "chg"]]],
                  "rpm provides": []},
      "treediff": {"rpm cmds": [[["/usr/bin/<img src=x onerror=alert(1)>", "/usr/bin/<img src=x onerror=alert(1)>", "same"]]]},
      "ifacediff": {"elf abi": [{"old_so_name": "libz.so.1", "new_so_name": "libz.so.1",
                                 "changed_detail": [{"type": "removed", "func_name": "</script>", "is_api": "true",
                                                     "change_api": {"change type": "deleted", "change desc": ""}}]}]},
      "source_rpm": "zlib-1.2.src.rpm",
      "rpm_name": "<img src=x onerror=alert(1)>",
      "rpm_level": 1,
      "comp_info": {"ret base requires": 0, "ret other requires": 1},
      "count_info": {},
      "base_rpm_error": [],
      "other_rpm_error": [{"name": "libc.so.6", "package": ""}],
      "chg_type": "same"
    })");
}

// Repository document whose numbers are distinct enough to tell where a chart value came from.
// Origin counts run 1, 11, 21, 31 and 41, so level0 to level3 add up to 64, while 105 would mean
// that levelNA was included. Version counts rise by one per level and by five per kind: "del" has
// 0 to 4, "add" 5 to 9, "up" 10 to 14, "down" 15 to 19, "same" 20 to 24.
Json repo_document(Json rows) {
    Json levels = Json::object();
    int n = 1;
    for (const char* level : {"level0", "level1", "level2", "level3", "levelNA"}) {
        levels[level] = {{"origin", n}, {"target", n + 1}, {"incompatible_count", n + 2}, {"match_count", n + 3}};
        n += 10;
    }
    Json versions = Json::object();
    int v = 0;
    for (const char* kind : {"del", "add", "up", "down", "same"}) {
        Json per = Json::object();
        for (const char* level : {"level0", "level1", "level2", "level3", "levelNA"}) per[level] = v++;
        versions[kind] = per;
    }
    return {{"mirrorset", std::move(rows)},
            {"pkg_count_ret", levels},
            {"pkg_version_ret", versions},
            {"summary_data", {{"sys_arch", "x86_64"}, {"origin_repo", "http://o/"}, {"target_repo", "http://t/"}}}};
}

// One package pair. The results are Json so that a call can pass a number or "NA". Mind the
// argument order: config comes before service, although the object lists them the other way round.
// The name is also built into the detail link, so markup in a name reaches an attribute as well as
// text.
Json row(Json level, Json cmd, Json config, Json service, Json abi, const std::string& name = "bash") {
    return {{"name", name},
            {"rpmLevel", std::move(level)},
            {"verRet", "same"},
            {"fileRet", 0},
            {"cmdRet", std::move(cmd)},
            {"serviceRet", std::move(service)},
            {"configRet", std::move(config)},
            {"abiRet", std::move(abi)},
            {"apiRet", "NA"},
            {"baseRequiresRet", 0},
            {"otherRequiresRet", 0},
            {"detail", "./detail/" + name + "/" + name + ".html"}};
}

// The first group has no "delete_list" and the second has nothing but one, also lacking a target
// name, so the formatter has to fill in what is absent. The lengths 4, 1 and 7 give chunks of
// three with and without a remainder. The other two sections are `false` and an empty object, the
// forms without data.
Json env_document() {
    return Json::parse(R"({
      "group_comp_data": [
        {"origin_group_name": "core", "target_group_name": "core", "same_list": ["a", "b", "c", "d"], "add_list": ["e"]},
        {"origin_group_name": "<b>old</b>", "delete_list": ["x", "y", "z", "w", "v", "u", "t"]}
      ],
      "sysctl_comp_data": false,
      "kabi_comp_data": {}
    })");
}

// The entry name is a closing script tag because this document ends up as data in the page's
// script.
Json module_document() {
    return Json::parse(R"({"Q21": {"result": "0", "not_com_count": 1, "uncontroll_count": 0, "desc": "d",
                                   "compat_data": [{"name": "</script>", "type": "2"}]}})");
}

Json src_document() {
    return Json::parse(R"({"rpm_analyser_res_list": [{"res": 0, "rpm_name": "zlib"}],
                           "rpm_analyser_info_list": [{"rpm_name": "zlib", "treediff": {}}],
                           "summary_info": {"target_srpm": "zlib-1.src.rpm", "result": 0}})");
}

// Keys in iteration order. The tests compare them with lists in insertion order, so they also pin
// where a writer adds its entries.
std::vector<std::string> keys_of(const Json& mapping) {
    std::vector<std::string> keys;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) keys.push_back(it.key());
    return keys;
}

using Strings = std::vector<std::string>;

}  // namespace

// The document already has an entry under the name of one script fragment, to show that the
// fragment wins on the page while the JSON file keeps the caller's value.
TEST(ReportPages, RepositoryPackageDetail) {
    DataDir data;
    TempDir t;
    Json doc = detail_document();
    doc["repo_file_and_rpm"] = "own value";
    const Json before = doc;
    ReportGenerator(doc, t / "detail/p/p.json", t / "detail/p/p.html").generate_repo_package_file();
    // The JSON file equals the document from before the call, so it must be written before the
    // fragments go in.
    EXPECT_EQ(Json::parse(read_file(t / "detail/p/p.json")), before);

    // Exactly the three fragments were added; an entry of the same name was replaced.
    Strings expected = keys_of(before);
    // Two names are appended, not three: "repo_file_and_rpm" was in the document already and keeps
    // its position when its value is replaced.
    expected.insert(expected.end(), {"ele_and_backtop_common_js", "switchrpm_and_abi_common_js"});
    EXPECT_EQ(keys_of(doc), expected);
    EXPECT_EQ(doc["repo_file_and_rpm"], std::string(result::report::repo_file_and_rpm));
    EXPECT_EQ(doc["ele_and_backtop_common_js"], std::string(result::report::ele_and_backtop_common_js));

    const std::string page = read_file(t / "detail/p/p.html");
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_EQ(page.find("own value"), std::string::npos);
    EXPECT_EQ(data.page, "repo_package.html");
}

// With nothing in the document, the values left are those the writer supplies itself: the time,
// two style sheets and three script fragments.
TEST(ReportPages, EmptyDetailDocumentGetsSixValues) {
    DataDir data;
    TempDir t;
    Json doc = Json::object();
    ReportGenerator(doc, t / "e.json", t / "e.html").generate_repo_package_file();
    EXPECT_EQ(read_file(t / "e.json"), "{}");
    EXPECT_EQ(data.names, (Strings{"start_time", "common_css_str", "single_css_str", "ele_and_backtop_common_js",
                                   "repo_file_and_rpm", "switchrpm_and_abi_common_js"}));
    EXPECT_EQ(data.last["common_css_str"], read_file(data.t / "common/css/common.css"));
    EXPECT_EQ(data.last["single_css_str"], read_file(data.t / "common/css/repo_binary.css"));
    EXPECT_TRUE(exists(t / "e.html"));
}

// "start_time" is a value the writer passes itself, so a document entry of that name is a conflict
// and is reported by name instead of one silently replacing the other. The error comes after the
// JSON file is written and before the page is touched, which is why the older page survives.
TEST(ReportPages, DocumentEntryNamedLikeAPageValueFails) {
    DataDir data;
    TempDir t;
    write_file(t / "d.html", "older page");
    Json doc = {{"start_time", "mine"}};
    try {
        ReportGenerator(doc, t / "d.json", t / "d.html").generate_repo_package_file();
        FAIL() << "no error";
    } catch (const tool::TypeError& e) {
        EXPECT_NE(std::string(e.what()).find("'start_time'"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(t / "d.html"), "older page");
    EXPECT_EQ(read_file(t / "d.json"), "{\n  \"start_time\": \"mine\"\n}");
}

// Which files a writer leaves when a data file is missing, and whether raw_data was touched.
TEST(ReportPages, MissingDataFilesLeaveThePartsFiles) {
    struct Case {
        // The first word selects both the document and the writer below, by prefix; a name that
        // matches none of the tested prefixes runs the module writer.
        const char* name;
        const char* missing;
        // False for the missing environment style alone: that writer fails before its JSON file is
        // written, whereas the other cases fail afterwards.
        bool json_written;
        bool touched;  // raw_data changed before the failure
    };
    // The rows pin the order of steps in each writer. For the single package and environment
    // reports a missing template is noticed after the document has been extended, so it stays
    // changed; the detail writer fails on its template with the document still as it was.
    const Case cases[] = {
        {"detail style", "common/css/repo_binary.css", true, false},
        {"detail template", "template/repo_package.html", true, false},
        {"repository template", "template/mirrorset.html", true, false},
        {"single style", "common/css/common.css", true, false},
        {"single template", "template/src_package.html", true, true},
        {"environment style", "common/css/repo_env.css", false, false},
        {"environment template", "template/repo_env.html", true, true},
        {"module style", "common/css/module_kabi.css", true, false},
        {"module template", "template/module_data.html", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, since the previous one has lost a file.
        DataDir data;
        data.remove(c.missing);
        // The output directory is made in advance because the environment and module writers fail
        // without one. The repository, detail and single package writers create theirs, as other
        // tests here show.
        TempDir t;
        ::mkdir((t / "r").c_str(), 0755);
        const std::string json = t / "r/x.json", html = t / "r/x.html";
        const std::string kind = c.name;
        Json doc = kind.rfind("detail", 0) == 0        ? detail_document()
                   : kind.rfind("repository", 0) == 0  ? repo_document(Json::array())
                   : kind.rfind("single", 0) == 0      ? src_document()
                   : kind.rfind("environment", 0) == 0 ? env_document()
                                                       : module_document();
        // A deep copy to compare against, as the generator changes `doc` itself.
        const Json before = doc;
        ReportGenerator gen(doc, json, html);
        // Any exception will do; the case is about what is left behind, not about the error's
        // type.
        EXPECT_ANY_THROW({
            if (kind.rfind("detail", 0) == 0)
                gen.generate_repo_package_file();
            else if (kind.rfind("repository", 0) == 0)
                gen.generate_repo_file(true, std::nullopt);
            else if (kind.rfind("single", 0) == 0)
                gen.generate_src_file();
            else if (kind.rfind("environment", 0) == 0)
                gen.generate_repo_env_file("5.10", "6.6");
            else
                gen.generate_module_kabi_file();
        });
        EXPECT_EQ(exists(json), c.json_written);
        // Holds for the touched cases too: the file shows the document as it was before the writer
        // extended it.
        if (c.json_written) {
            EXPECT_EQ(Json::parse(read_file(json)), before);
        }
        EXPECT_FALSE(exists(html));
        EXPECT_EQ(doc != before, c.touched);
    }
}

// Unlike the detail, single package and environment writers, this one leaves the document alone:
// charts and rows go to the template as separate values.
TEST(ReportPages, RepositoryReportValuesAndCharts) {
    DataDir data;
    TempDir t;
    Json doc = repo_document(Json::array({row(0, 2, 2, 2, 2), row(1, 0, "NA", 1, 1, "<img src=x onerror=alert(1)>")}));
    const Json before = doc;
    ReportGenerator(doc, t / "repo.json", t / "repo.html").generate_repo_file(false, std::nullopt);
    EXPECT_EQ(doc, before);
    EXPECT_EQ(Json::parse(read_file(t / "repo.json")), before);
    EXPECT_EQ(data.names, (Strings{"ugrade_ret", "software_path", "summary_data", "sheetrows", "chart_version_data",
                                   "chart_count_data", "type_comp_data", "startTime"}));
    EXPECT_EQ(data.last["ugrade_ret"], false);
    // No software path becomes a JSON null, so the template value exists even when nothing was
    // given.
    EXPECT_EQ(data.last["software_path"], nullptr);
    EXPECT_EQ(data.last["sheetrows"], before["mirrorset"]);
    // One list per level from level0 to level3, in the order same, up, down, add, del. For level0
    // that is 20, 10, 15, 5, 0 from the document's numbering. The levelNA numbers 24, 14, 19, 9
    // and 4 appear nowhere.
    EXPECT_EQ(data.last["chart_version_data"], Json::parse("[[20, 10, 15, 5, 0], [21, 11, 16, 6, 1], "
                                                           "[22, 12, 17, 7, 2], [23, 13, 18, 8, 3]]"));
    // "all" sums level0 to level3 only.
    EXPECT_EQ(data.last["chart_count_data"][0],
              Json::parse(R"({"type": "all", "repo1": 64, "repo2": 68, "incompatible": 72, "match": 76})"));
    // Index 5 comes after "all" and the four numbered levels. The packages without a level are
    // listed here though the total leaves them out.
    EXPECT_EQ(data.last["chart_count_data"][5],
              Json::parse(R"({"type": "levelNA", "repo1": 41, "repo2": 42, "incompatible": 43, "match": 44})"));
    const std::string page = read_file(t / "repo.html");
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_NE(page.find("href=\"./detail/&lt;img src=x onerror=alert(1)&gt;/"), std::string::npos);
    // The verdict's legend says what it counts.
    EXPECT_NE(page.find("升级结论只计等级 0（level0）软件包"), std::string::npos);

    // The software path and verdict reach the page as given.
    ReportGenerator(doc, t / "repo.json", t / "repo.html").generate_repo_file(true, "app.rpm");
    EXPECT_EQ(data.last["ugrade_ret"], true);
    EXPECT_EQ(data.last["software_path"], "app.rpm");
}

// Each list has one slot per level 0 to 3, and a row adds one in the slot of its "rpmLevel". For
// commands, configuration and services the value 2 counts. An "abiRet" of 2 goes to the
// incompatible list and 1 to the analyzed one, so a row is never in both. A row of level "NA" has
// no slot and is skipped whatever its results are.
TEST(ReportPages, TypeChartData) {
    struct Case {
        const char* name;
        Json rows;
        const char* expected;
    };
    const Case cases[] = {
        {"no rows", Json::array(),
         R"({"cmdRet": [0,0,0,0], "configRet": [0,0,0,0], "serviceRet": [0,0,0,0], "incompatible_abiRet": [0,0,0,0], "analyzed_abiRet": [0,0,0,0]})"},
        {"abiRet 2 and 1", Json::array({row(1, 0, 0, 0, 2), row(3, 0, 0, 0, 1)}),
         R"({"cmdRet": [0,0,0,0], "configRet": [0,0,0,0], "serviceRet": [0,0,0,0], "incompatible_abiRet": [0,1,0,0], "analyzed_abiRet": [0,0,0,1]})"},
        {"three 2s", Json::array({row(2, 2, 2, 2, 0)}),
         R"({"cmdRet": [0,0,1,0], "configRet": [0,0,1,0], "serviceRet": [0,0,1,0], "incompatible_abiRet": [0,0,0,0], "analyzed_abiRet": [0,0,0,0]})"},
        {"1 and NA never counted", Json::array({row(0, 1, 1, 1, "NA"), row(0, "NA", "NA", "NA", 0)}),
         R"({"cmdRet": [0,0,0,0], "configRet": [0,0,0,0], "serviceRet": [0,0,0,0], "incompatible_abiRet": [0,0,0,0], "analyzed_abiRet": [0,0,0,0]})"},
        {"NA row with cmdRet 2 skipped", Json::array({row("NA", 2, 0, 0, 1), row(0, 2, 0, 0, 0)}),
         R"({"cmdRet": [1,0,0,0], "configRet": [0,0,0,0], "serviceRet": [0,0,0,0], "incompatible_abiRet": [0,0,0,0], "analyzed_abiRet": [0,0,0,0]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json doc = repo_document(c.rows);
        const Json before = doc;
        ReportGenerator gen(doc, "r/repo.json", "r/repo.html");
        EXPECT_EQ(gen._format_mirrorduel_data(), Json::parse(c.expected));
        EXPECT_EQ(doc, before);
    }

    // All rows of level "NA": zeros in "all", their counts under "levelNA".
    Json doc = repo_document(Json::array({row("NA", 0, 0, 0, 0)}));
    // The helper fills every level with nonzero counts, so these are cleared to match a document
    // whose one package has no level.
    for (const char* level : {"level0", "level1", "level2", "level3"})
        doc["pkg_count_ret"][level] = {{"origin", 0}, {"target", 0}, {"incompatible_count", 0}, {"match_count", 0}};
    doc["pkg_count_ret"]["levelNA"] = {{"origin", 1}, {"target", 1}, {"incompatible_count", 0}, {"match_count", 1}};
    Json counts = ReportGenerator(doc, "r/repo.json", "r/repo.html")._format_repo_count_data();
    EXPECT_EQ(counts[0], Json::parse(R"({"type": "all", "repo1": 0, "repo2": 0, "incompatible": 0, "match": 0})"));
    EXPECT_EQ(counts[5], Json::parse(R"({"type": "levelNA", "repo1": 1, "repo2": 1, "incompatible": 0, "match": 1})"));
}

// A missing count or result is an error, not a zero, so an incomplete document cannot yield a
// chart that looks complete. The keys are removed at different depths: in a row, in one level's
// counts, and a whole kind of version change.
TEST(ReportPages, MissingKeysAreKeyErrors) {
    TempDir t;
    Json doc = repo_document(Json::array({row(0, 0, 0, 0, 0)}));
    doc["mirrorset"][0].erase("serviceRet");
    EXPECT_THROW(ReportGenerator(doc, t / "a.json", t / "a.html")._format_mirrorduel_data(), tool::KeyError);
    Json counts = repo_document(Json::array());
    counts["pkg_count_ret"]["level2"].erase("match_count");
    EXPECT_THROW(ReportGenerator(counts, t / "a.json", t / "a.html")._format_repo_count_data(), tool::KeyError);
    Json versions = repo_document(Json::array());
    versions["pkg_version_ret"].erase("down");
    EXPECT_THROW(ReportGenerator(versions, t / "a.json", t / "a.html")._format_repo_change_data(), tool::KeyError);
    // The JSON document is written before the chart data fails.
    EXPECT_THROW(ReportGenerator(versions, t / "r/repo.json", t / "r/repo.html").generate_repo_file(true, std::nullopt),
                 tool::KeyError);
    // The directory "r" did not exist before the call, so the writer made it for the JSON file. A
    // failed run can therefore leave the JSON file without a page.
    EXPECT_TRUE(exists(t / "r/repo.json"));
    EXPECT_FALSE(exists(t / "r/repo.html"));
    Json env = Json::object();
    EXPECT_THROW(ReportGenerator(env, t / "e.json", t / "e.html")._format_repo_group_data(), tool::KeyError);
}

// The function returns the number of entries together with the list cut into pieces of at most
// `step`. Seven entries by three give a count of 7 and pieces of 3, 3 and 1; a length that divides
// evenly leaves no empty piece at the end.
TEST(ReportPages, ChunkedLists) {
    struct Case {
        const char* name;
        // Without a value the function gets a null pointer, which stands for an absent list; 0
        // passes an empty list. Both must give a count of 0 and no pieces.
        std::optional<int> size;
        std::size_t step;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {
        {"null", std::nullopt, 3, {}},
        {"empty", 0, 3, {}},
        {"one", 1, 3, {1}},
        {"three", 3, 3, {3}},
        {"four", 4, 3, {3, 1}},
        {"six", 6, 3, {3, 3}},
        {"seven", 7, 3, {3, 3, 1}},
        {"thirteen by six", 13, 6, {6, 6, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json list = nullptr;
        if (c.size) {
            list = Json::array();
            for (int i = 0; i < *c.size; ++i) list.push_back("p" + std::to_string(i));
        }
        const Json before = list;
        auto [count, chunks] = ReportGenerator::calc_change_count(c.size ? &list : nullptr, c.step);
        EXPECT_EQ(count, static_cast<std::size_t>(c.size.value_or(0)));
        ASSERT_EQ(chunks.size(), c.chunks.size());
        // Joining the pieces again shows that no entry is lost, repeated or moved, which the sizes
        // alone would not.
        Json flat = Json::array();
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].size(), c.chunks[i]);
            for (const auto& name : chunks[i]) flat.push_back(name);
        }
        // Skipped for the null case, where `before` is a JSON null and `flat` an empty array.
        if (c.size) {
            EXPECT_EQ(flat, before);
        }
        EXPECT_EQ(list, before);
    }
    // Empty values of another type count as no list, which lets a section hold `false` instead of
    // data. Non-empty ones, as below, are a type error and are not counted by characters or keys.
    for (Json falsy : {Json(false), Json(""), Json::object()})
        EXPECT_EQ(ReportGenerator::calc_change_count(&falsy).first, 0u) << falsy.dump();
    Json text = "abc";
    EXPECT_THROW(ReportGenerator::calc_change_count(&text), tool::TypeError);
    Json mapping = {{"a", 1}};
    EXPECT_THROW(ReportGenerator::calc_change_count(&mapping), tool::TypeError);
}

TEST(ReportPages, EnvironmentReport) {
    DataDir data;
    TempDir t;
    Json doc = env_document();
    const Json before = doc;
    ReportGenerator(doc, t / "repo_env.json", t / "repo_env.html").generate_repo_env_file("5.10.0-1", "6.6.0-2");
    // The JSON file keeps the flat lists; chunking, counts, fragments and kernel versions are
    // added to the document afterwards.
    EXPECT_EQ(Json::parse(read_file(t / "repo_env.json")), before);
    EXPECT_EQ(keys_of(doc), (Strings{"group_comp_data", "sysctl_comp_data", "kabi_comp_data",
                                     "ele_and_backtop_common_js", "table_pagination_common_js", "anchor_common_js",
                                     "env_js", "origin_kerner_ver", "target_kerner_ver"}));
    // Each list becomes rows of three next to its original length: "a" to "d" turn into two rows
    // with a count of 4. The count must be taken before the cut, since the new outer size is 2.
    // The absent "delete_list" is added as an empty list with count 0.
    EXPECT_EQ(doc["group_comp_data"][0], Json::parse(R"({"origin_group_name": "core", "target_group_name": "core",
        "same_list": [["a", "b", "c"], ["d"]], "add_list": [["e"]], "same_list_count": 4, "add_list_count": 1,
        "delete_list_count": 0, "delete_list": []})"));
    // A group of the origin side alone.
    EXPECT_EQ(doc["group_comp_data"][1], Json::parse(R"({"origin_group_name": "<b>old</b>",
        "delete_list": [["x", "y", "z"], ["w", "v", "u"], ["t"]], "same_list_count": 0, "add_list_count": 0,
        "delete_list_count": 7, "same_list": [], "add_list": []})"));
    EXPECT_EQ(doc["sysctl_comp_data"], false);
    // The template gets the whole extended document plus three values of the writer's own.
    EXPECT_EQ(data.names.size(), 3u + keys_of(doc).size());
    EXPECT_EQ(data.last["sysctl_comp_data"], false);
    EXPECT_EQ(data.last["kabi_comp_data"], Json::object());
    const std::string page = read_file(t / "repo_env.html");
    EXPECT_NE(page.find("5.10.0-1"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;old&lt;/b&gt;"), std::string::npos);
    // The three names of one chunk come out side by side, in their original order.
    EXPECT_NE(page.find("<span>x </span><span>y </span><span>z </span>"), std::string::npos);

    // No report directory: the JSON document cannot be written and nothing is created.
    Json other = env_document();
    EXPECT_THROW(
        ReportGenerator(other, t / "none/repo_env.json", t / "none/repo_env.html").generate_repo_env_file("a", "b"),
        tool::OSError);
    EXPECT_FALSE(exists(t / "none"));
}

// An empty section passes through unchanged. A filled one has its two lists cut into pieces, with
// the original lengths stored beside them.
TEST(ReportPages, KabiFormatting) {
    Json doc = {{"kabi_comp_data", Json::object()}};
    ReportGenerator gen(doc, "x.json", "x.html");
    gen._format_kabi_data();
    EXPECT_EQ(doc["kabi_comp_data"], Json::object());
    Json list = Json::array();
    for (int i = 0; i < 13; ++i) list.push_back({{"name", "s" + std::to_string(i)}, {"type", "2"}});
    doc["kabi_comp_data"] = {{"result", "1"}, {"compat_data", list}, {"uncontroll_data", Json::array()}};
    gen._format_kabi_data();
    // The 13 entries end up in three pieces, as in the "thirteen by six" case above, so the count
    // has to carry the original number.
    EXPECT_EQ(doc["kabi_comp_data"]["compat_data_count"], 13);
    EXPECT_EQ(doc["kabi_comp_data"]["compat_data"].size(), 3u);
    EXPECT_EQ(doc["kabi_comp_data"]["uncontroll_data_count"], 0);
    EXPECT_EQ(doc["kabi_comp_data"]["uncontroll_data"], Json::array());
    // Once the section has content it must be complete. This one lacks "uncontroll_data" and is
    // refused, while the empty object above is accepted.
    Json partial = {{"kabi_comp_data", {{"compat_data", Json::array()}}}};
    EXPECT_THROW(ReportGenerator(partial, "x.json", "x.html")._format_kabi_data(), tool::KeyError);
}

TEST(ReportPages, SinglePackageReport) {
    DataDir data;
    TempDir t;
    Json doc = src_document();
    const Json before = doc;
    ReportGenerator(doc, t / "out/zlib.json", t / "out/zlib.html").generate_src_file();
    EXPECT_EQ(Json::parse(read_file(t / "out/zlib.json")), before);
    EXPECT_EQ(keys_of(doc), (Strings{"rpm_analyser_res_list", "rpm_analyser_info_list", "summary_info",
                                     "ele_and_backtop_common_js", "anchor_common_js", "switchrpm_and_abi_common_js"}));
    // The time goes inside "summary_info" here, not to the top level, so "start_time" is missing
    // from the page's own names below.
    EXPECT_EQ(keys_of(doc["summary_info"]), (Strings{"target_srpm", "result", "start_time"}));
    EXPECT_EQ(doc["summary_info"]["result"], 0);
    EXPECT_EQ(data.names, (Strings{"common_css_str", "single_css_str", "rpm_analyser_res_list",
                                   "rpm_analyser_info_list", "summary_info", "ele_and_backtop_common_js",
                                   "anchor_common_js", "switchrpm_and_abi_common_js"}));
    EXPECT_EQ(data.last["single_css_str"], read_file(data.t / "common/css/src_binary.css"));

    // Without "summary_info" there is nowhere to put the time. The error comes after the JSON file
    // is written, so that file remains and no page appears.
    Json no_summary = {{"rpm_analyser_res_list", Json::array()}};
    EXPECT_THROW(ReportGenerator(no_summary, t / "b/x.json", t / "b/x.html").generate_src_file(), tool::KeyError);
    EXPECT_TRUE(exists(t / "b/x.json"));
    EXPECT_FALSE(exists(t / "b/x.html"));
}

TEST(ReportPages, ModuleKabiReport) {
    DataDir data;
    TempDir t;
    // An empty document is valid as well and still gives the full set of page values.
    for (Json doc : {module_document(), Json::object()}) {
        const Json before = doc;
        ReportGenerator(doc, t / "m.json", t / "m.html").generate_module_kabi_file();
        // The document is passed as a whole under "allData", so nothing is added to it.
        EXPECT_EQ(doc, before);
        EXPECT_EQ(Json::parse(read_file(t / "m.json")), before);
        EXPECT_EQ(data.names, (Strings{"common_css_str", "module_css_str", "start_time", "allData", "module_js",
                                       "module_html", "table_pagination_common_js", "ele_and_backtop_common_js"}));
        EXPECT_EQ(data.last["allData"], before);
        // A browser ends a script element at the first closing tag, even inside a string literal.
        // The raw tag followed by a quote would be the entry's name written out unescaped.
        EXPECT_EQ(read_file(t / "m.html").find("</script>\""), std::string::npos);
    }
    // No output directory: nothing is created.
    Json doc = module_document();
    EXPECT_THROW(ReportGenerator(doc, t / "none/m.json", t / "none/m.html").generate_module_kabi_file(), tool::OSError);
    EXPECT_FALSE(exists(t / "none"));
}

namespace {

// `text` without every piece from `open` up to and including the next `close`.
std::string cut(std::string text, const std::string& open, const std::string& close) {
    for (size_t at; (at = text.find(open)) != std::string::npos;) {
        const size_t end = text.find(close, at);
        if (end == std::string::npos) break;
        text.erase(at, end + close.size() - at);
    }
    return text;
}

// The piece must not be empty: an empty one is found at position 0 each time and erases nothing,
// so the loop would not end. The search restarts at the front after each removal, so a piece
// formed by joining the two sides goes too.
std::string erase_all(std::string text, const std::string& piece) {
    for (size_t at; (at = text.find(piece)) != std::string::npos;) text.erase(at, piece.size());
    return text;
}

// The page with its generation time ("YYYY-MM-DD HH:MM:SS") blanked.
std::string timeless(std::string page) {
    // Adding to `i` instead of subtracting from the size keeps the unsigned bound right for a page
    // shorter than 19 characters.
    for (size_t i = 0; i + 19 <= page.size(); ++i) {
        // The view points into `page`, so it is made anew in each pass and not used again once the
        // text is replaced.
        const std::string_view s(page.data() + i, 19);
        auto digits = [&](size_t from, size_t n) {
            // The pages contain UTF-8 text, whose bytes can be negative as plain char; `isdigit`
            // is defined for unsigned char values, hence the cast.
            for (size_t k = from; k < from + n; ++k)
                if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
            return true;
        };
        if (digits(0, 4) && s[4] == '-' && digits(5, 2) && s[7] == '-' && digits(8, 2) && s[10] == ' ' &&
            digits(11, 2) && s[13] == ':' && digits(14, 2) && s[16] == ':' && digits(17, 2))
            page.replace(i, 19, "TIME");
    }
    return page;
}

// The message contains markup so that the failure text is checked for escaping as well.
const Json kRunError = {{"error_code", "1013"}, {"error_msg", "Truncated zstd input <b>x</b>"}};

}  // namespace

// A failure can sit on the whole run and on a single pair. Both are set here, with the upgrade
// verdict passed as true, so the page has to let the failure take precedence over the verdict.
TEST(ReportPages, FailedRunNamesItsFailureOnTheRepositoryPageAndTheFailedPairs) {
    DataDir data;
    TempDir t;
    Json failed = row(0, "NA", "NA", "NA", "NA", "httpd");
    failed["error"] = kRunError;
    Json doc = repo_document(Json::array({row(0, 0, 0, 0, 0), failed}));
    doc["error"] = kRunError;
    // The verdict alone would read as upgradable.
    ReportGenerator(doc, t / "repo.json", t / "repo.html").generate_repo_file(true, std::nullopt);
    // The document's "error" reaches the template under the name "run_error", apart from the
    // "error" of a single row. A document without one gets no such value, as the list of names in
    // the chart test shows.
    EXPECT_EQ(data.last["run_error"], kRunError);
    const std::string page = read_file(t / "repo.html");
    EXPECT_EQ(page.find("可升级"), std::string::npos) << "no verdict of a comparison that did not finish";
    // Code, full-width colon and escaped message: the same text is expected in the summary, at the
    // failed pair and on the detail page.
    const std::string shown = "1013：Truncated zstd input &lt;b&gt;x&lt;/b&gt;";
    const size_t verdict = page.find("<span class=\"verdict fail\">比较失败</span>");
    ASSERT_NE(verdict, std::string::npos);
    EXPECT_LT(verdict, page.find("class=\"sys-arch\"")) << "at the top of the summary";
    EXPECT_NE(page.find(shown, verdict), std::string::npos);
    EXPECT_NE(page.find("<div class=\"pair-error\" style=\"color: #f5222d\">比较失败：" + shown + "</div>"),
              std::string::npos);
    EXPECT_EQ(page.find("<b>x</b>"), std::string::npos);

    Json detail = detail_document();
    detail["error"] = kRunError;
    ReportGenerator(detail, t / "detail/httpd/httpd.json", t / "detail/httpd/httpd.html").generate_repo_package_file();
    const std::string detail_page = read_file(t / "detail/httpd/httpd.html");
    EXPECT_NE(detail_page.find("比较失败：</span><span class=\"right\">" + shown + "</span>"), std::string::npos);
}

// Renders the same documents with the current templates and with copies stripped of their failure
// parts. Equal pages mean that those parts add nothing, not even white space, to a run that
// succeeded.
TEST(ReportPages, SuccessfulRunPagesAreThePagesWithoutTheFailureParts) {
    DataDir data;
    // The data files as they were before the failure parts: the new pieces cut out.
    TempDir plain_dir{"plain"};
    for (const auto& f : kDataFiles) {
        std::string text = read_file(data.t / f);
        // This cut has to come before the closing tags are erased below; otherwise the opening
        // tags would have no end and their sections would stay.
        text = cut(text, "{{#run_error}}", "{{/run_error}}");
        // The inverted sections are what a successful run shows, so they lose their tags and keep
        // their content: "{{#run_error}}A{{/run_error}}{{^run_error}}B{{/run_error}}" becomes "B"
        // over both steps.
        text = erase_all(erase_all(text, "{{^run_error}}"), "{{/run_error}}");
        text = cut(text, "{{#error}}", "{{/error}}");
        write_file(plain_dir / f, text);
    }
    TempDir t;
    // Builds fresh documents on each call because the detail writer adds fragments to the one it
    // gets.
    auto pages = [&](const std::string& dir) {
        Json doc = repo_document(Json::array({row(0, 2, 2, 2, 2), row(1, 0, "NA", 1, 1, "<img src=x>")}));
        ReportGenerator(doc, dir + "/repo.json", dir + "/repo.html").generate_repo_file(false, std::string("a.rpm"));
        Json detail = detail_document();
        ReportGenerator(detail, dir + "/d/d.json", dir + "/d/d.html").generate_repo_package_file();
        return timeless(read_file(dir + "/repo.html")) + timeless(read_file(dir + "/d/d.html"));
    };
    const std::string now = pages(t / "now");
    // From here on pages are rendered from the stripped copies. The DataDir destructor puts back
    // the setting from before the test, not this one.
    tool::settings::set_report_work_dir(plain_dir.path());
    const std::string plain = pages(t / "plain");
    EXPECT_EQ(now, plain);
    // Without this check the comparison would also pass if the tags were renamed and nothing had
    // been cut.
    EXPECT_NE(read_file(data.t / "template/mirrorset.html"), read_file(plain_dir / "template/mirrorset.html"))
        << "the failure parts are there to cut";
}
