/*
 * Exercises the report renderer and its parser on real files in temporary directories. A test
 * writes inputs, sometimes spoils one, renders a page and checks the output file together with
 * what was printed. To inspect data, a small template dumps the values as JSON lines and
 * read_context parses them back; tests of the real page use the installed template and look at its
 * HTML. Snapshot files become check_data, the result file becomes business_data through Parse, and
 * an optional check outcome becomes check_run. The dump template must be written before a test can
 * refer to its directory directly.
 */
#include "ovcheck/report/render.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "ovcheck/report/render_fixture.hpp"
#include "ovcheck/sys_collector/hostsnapshot.hpp"
#include "ovcheck/sys_collector/hostsnapshot_support.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "support/expect_error.hpp"
#include "support/filemode.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/formats/pagetemplate.hpp"
#include "tool/fs/dirs.hpp"

using testsupport::mode_of;

namespace {

using ovcheck::Parse;
using rendertest::Inputs;
using testsupport::TempDir;
using tool::Json;

// A template that writes the five values back as JSON, one per line.
const char* kDumpTemplate =
    "{{{summary_info|json}}}\n{{{check_data|json}}}\n{{{version_flag|json}}}\n{{{business_data|json}}}\n{{{sub_len|json}}}";

// One member per line of the dump template, in the same order. read_context fills it by position,
// so the two must change together.
struct Context {
    Json summary_info, check_data, version_flag, business_data, sub_len;
};

// The line count is a non-fatal check that prints the page when it fails. Resizing to five keeps
// the indexes below in range even then; a line that was missing becomes an empty string, which
// does not parse as JSON.
Context read_context(const std::string& html) {
    auto lines = tool::py_splitlines(html);
    EXPECT_EQ(lines.size(), 5u) << html;
    lines.resize(5);
    return {tool::json_loads(lines[0]), tool::json_loads(lines[1]), tool::json_loads(lines[2]),
            tool::json_loads(lines[3]), tool::json_loads(lines[4])};
}

// The file name has to be the one the renderer looks up in a template directory. The directory
// stays usable for the rest of the test, so later calls can pass it without writing the template
// again.
std::string dump_template_dir(const TempDir& d) {
    testsupport::write_file(d / "tpl/assessment_format.html", kDumpTemplate);
    return d / "tpl";
}

/// Runs `fn` with standard output captured; returns what it printed.
std::string stdout_of(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    try {
        fn();
    } catch (...) {
        // The capture has to end before the exception leaves. GoogleTest allows one capture of
        // standard output at a time, so one left open would break the next test that starts its
        // own.
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

// Builds a package group whose result follows from its entries: 1 unless one of them is 0. So {1}
// gives 1 and {1, 0} gives 0.
Json pkg_group(std::initializer_list<int> results) {
    Json infos = Json::array();
    for (int r : results)
        infos.push_back({{"elf_name", "./bin/app"}, {"result", r}, {"pkg_type", nullptr}, {"so_name", "libz.so.1"}});
    Json group = {{"pkg_name", "zlib-1.2.13-1.x86_64.rpm"}, {"infos", infos}, {"result", 1}};
    for (int r : results)
        if (r == 0) group["result"] = 0;
    return group;
}

// ---- the five values from fixture inputs ----

TEST(AssessmentRender, FiveValuesFromFixtureInputs) {
    TempDir d("render");
    // The inputs go straight into the temporary directory, which is why its entries can be counted
    // exactly at the end.
    Inputs in = rendertest::write_fixture_inputs(d.path());
    // Neither taken: the after snapshot of a topic and a file of another kind.
    testsupport::write_file(in.snapshot_dir + "/network_state_after.json", R"({"after": 1})");
    testsupport::write_file(in.snapshot_dir + "/notes.txt", "x");

    std::string out = d / "report.html";
    std::string printed = stdout_of([&] {
        ovcheck::assessment_render(in.assessment, out, dump_template_dir(d), in.snapshot_dir, in.results);
    });
    // A run with readable inputs prints nothing; output is kept for read errors.
    EXPECT_EQ(printed, "");
    Context c = read_context(testsupport::read_file(out));
    EXPECT_EQ(c.summary_info, tool::json_loads(testsupport::read_file(in.assessment))["summary_info"]);
    EXPECT_EQ(c.version_flag, Json(true));
    EXPECT_EQ(c.sub_len, Json(168));

    // Entries by key, nested values in their own order; the card topic keeps its maker lines.
    EXPECT_EQ(tool::json_dumps(c.check_data["network_state"]), R"([["a", {"y": 1, "x": "<b>x</b>"}], ["b", 2]])");
    // The card topic stays an object and its pci_info alone turns into sorted pairs, p before q.
    // Comparing dumped text makes the order of members part of the check.
    EXPECT_EQ(
        tool::json_dumps(c.check_data["card_info"]),
        R"({"manufacturer": "ACME", "pci_info": [["p", {"class": "0200"}], ["q", {"class": "0300"}]], "product_name": "Box"})");
    // The snapshot directory holds four files by now, and two of them become topics.
    EXPECT_EQ(c.check_data.size(), 2u);

    const Json& business = c.business_data;
    // The names come from three kinds of path: a directory, a package file cut down to its name,
    // and an archive without its suffix.
    EXPECT_EQ(tool::json_dumps(business["nav_data"]), R"(["app-one", "foo", "tool-2.3"])");
    ASSERT_EQ(business["content_data"].size(), 3u);
    const Json& first = business["content_data"][0];
    std::vector<std::string> keys;
    // Collects the members in iteration order, so the comparison fixes their order too. Members
    // such as provides, has_rpath and message are in the input record but not here.
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"app_path", "pkg_deps_result", "func_deps_result", "interface_num",
                                              "pkg_deps_list", "incompatible_func_list", "compatible_func_list"}));
    EXPECT_EQ(first["app_path"], "/opt/app-one/");
    // The record has one group with result 1 and one with result 0, and a single 0 decides the
    // verdict.
    EXPECT_EQ(first["pkg_deps_result"], 0);
    EXPECT_EQ(first["func_deps_result"], 0);
    EXPECT_EQ(first["interface_num"], 4);
    // Four functions went in and three come out: deflateBound here, inflate and compress in the
    // other list. The one with result 2 is dropped from both, although interface_num still says 4.
    EXPECT_EQ(first["incompatible_func_list"].size(), 1u);
    EXPECT_EQ(first["incompatible_func_list"][0]["function_name"], "deflateBound");
    EXPECT_EQ(first["compatible_func_list"].size(), 2u);
    EXPECT_EQ(business["content_data"][1]["pkg_deps_result"], 1);

    // Private to the owner; no temporary name left beside it.
    EXPECT_EQ(mode_of(out), 0640u);
    // A temporary file left behind by the write would make this five.
    EXPECT_EQ(tool::fs::list_dir(d.path()).size(), 4u);  // inputs, snapshot, tpl, report.html
}

// Missing inputs are not fatal: a page is still written, with empty values in place of what could
// not be read. The steps below go through a missing assessment file, one without the expected
// member, and a result path that is a directory.
TEST(AssessmentRender, UnreadableInputsPrintOneLineAndRenderEmpty) {
    TempDir d("render");
    std::string missing = d / "no-base_info.json";
    std::string out = d / "report.html";
    std::string printed = stdout_of([&] {
        ovcheck::assessment_render(missing, out, dump_template_dir(d), d / "no-snapshot", "");
    });
    // This is the complete output, so the absent snapshot directory and the empty result path add
    // no message of their own.
    EXPECT_EQ(printed, missing + "数据读取错误:[Errno 2] No such file or directory: '" + missing + "'\n");
    Context c = read_context(testsupport::read_file(out));
    EXPECT_EQ(c.summary_info, Json::object());
    EXPECT_EQ(c.check_data, Json::object());
    EXPECT_EQ(c.version_flag, Json(true));
    // Both lists are present though empty, so a template can walk them without testing for them
    // first.
    EXPECT_EQ(tool::json_dumps(c.business_data), R"({"nav_data": [], "content_data": []})");
    EXPECT_EQ(c.sub_len, Json(0));

    // No "summary_info" member, a missing result file: no message, empty values.
    testsupport::write_file(d / "base.json", R"({"other": 1})");
    // The missing result file stays silent here, whereas parse_business_data prints a read error
    // when it is called directly on such a path.
    printed = stdout_of([&] {
        ovcheck::assessment_render(d / "base.json", out, d / "tpl", d / "no-snapshot", d / "no-result.json");
    });
    EXPECT_EQ(printed, "");
    c = read_context(testsupport::read_file(out));
    EXPECT_EQ(c.summary_info, Json::object());
    EXPECT_EQ(c.sub_len, Json(0));

    // A directory where the result file should be: its read error, then a page without applications.
    tool::fs::makedirs(d / "result-dir");
    // The path exists, so it does not count as missing. Reading it fails instead, and that error
    // is printed while rendering goes on.
    printed = stdout_of([&] {
        ovcheck::assessment_render(d / "base.json", out, d / "tpl", d / "no-snapshot", d / "result-dir");
    });
    EXPECT_EQ(printed, d / "result-dir" + "数据读取错误:[Errno 21] Is a directory: '" + d / "result-dir" + "'\n");
    c = read_context(testsupport::read_file(out));
    EXPECT_EQ(tool::json_dumps(c.business_data), R"({"nav_data": [], "content_data": []})");
    EXPECT_EQ(c.sub_len, Json(0));
}

// Checks the order of work: the template is looked up before an input is read or the output
// touched. A missing template is an exception, unlike a missing input.
TEST(AssessmentRender, MissingTemplateReadsAndWritesNothing) {
    TempDir d("render");
    Inputs in = rendertest::write_fixture_inputs(d.path());
    std::string out = d / "report.html";
    // An existing report makes an early write visible, because its content would change.
    testsupport::write_file(out, "earlier report");
    // An unreadable assessment file would print its read error if it were read.
    std::string printed = stdout_of([&] {
        EXPECT_THROW(ovcheck::assessment_render(d / "missing.json", out, d / "no-templates", in.snapshot_dir,
                                                in.results),
                     tool::TemplateNotFound);
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(testsupport::read_file(out), "earlier report");
    // The second call has a readable assessment file and an output path that does not exist yet,
    // so it shows that a failed lookup does not leave a new file either.
    EXPECT_THROW(ovcheck::assessment_render(in.assessment, d / "new.html", d / "no-templates", in.snapshot_dir,
                                            in.results),
                 tool::TemplateNotFound);
    EXPECT_FALSE(tool::ospath::exists(d / "new.html"));
}

// Inputs that are absent render as empty, but inputs that are present and malformed must stop the
// run. Each case spoils one thing in a fresh fixture, then expects a certain exception type and an
// untouched earlier report.
TEST(AssessmentRender, FaultyInputsFailAndKeepTheEarlierReport) {
    // A case names itself for the trace, damages the written inputs, and decides whether the
    // exception caught is of the right kind.
    struct Case {
        const char* name;
        std::function<void(const Inputs&)> spoil;
        std::function<bool(const std::exception&)> expected;
    };
    // Makes a predicate for an exception type. The argument is a typed null pointer that serves to
    // deduce the type and is not dereferenced.
    auto is = [](auto* probe) {
        using E = std::remove_pointer_t<decltype(probe)>;
        // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, and it
        // also accepts classes derived from the expected one.
        return [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; };
    };
    const Case cases[] = {
        {"result file not JSON", [](const Inputs& in) { testsupport::write_file(in.results, "[{"); },
         is((tool::ValueError*)nullptr)},
        {"result file not UTF-8", [](const Inputs& in) { testsupport::write_file(in.results, "[\"\xff\"]"); },
         is((tool::UnicodeDecodeError*)nullptr)},
        {"result file an object", [](const Inputs& in) { testsupport::write_file(in.results, "{}"); },
         is((tool::TypeError*)nullptr)},
        {"record without interface_num",
         [](const Inputs& in) {
             // Everything else the parser needs is present, so the KeyError comes from the absent
             // interface count.
             testsupport::write_file(
                 in.results,
                 R"([{"app_path": "a", "func_deps_result": 1, "func_deps_list": [], "pkg_deps_list": []}])");
         },
         is((tool::KeyError*)nullptr)},
        {"function entry without result",
         [](const Inputs& in) {
             // The list entry has a member, just not a result. An entry without a verdict is an
             // error and is not skipped.
             testsupport::write_file(
                 in.results,
                 R"([{"app_path": "a", "interface_num": 0, "func_deps_result": 1, "func_deps_list": [{"x": 1}], "pkg_deps_list": []}])");
         },
         is((tool::KeyError*)nullptr)},
        {"assessment document that is a list", [](const Inputs& in) { testsupport::write_file(in.assessment, "[]"); },
         is((tool::TypeError*)nullptr)},
        {"card_info without pci_info",
         [](const Inputs& in) {
             // The card topic is read by member name, so it needs pci_info even when the rest of
             // the file is valid JSON.
             testsupport::write_file(in.snapshot_dir + "/card_info_before.json", R"({"manufacturer": ""})");
         },
         is((tool::KeyError*)nullptr)},
        {"snapshot that is a list",
         [](const Inputs& in) { testsupport::write_file(in.snapshot_dir + "/network_state_before.json", "[1]"); },
         is((tool::TypeError*)nullptr)},
        {"snapshot directory that is a file",
         [](const Inputs& in) {
             // The directory has to go first, since a file cannot be written under a name that a
             // directory still holds.
             std::filesystem::remove_all(in.snapshot_dir);
             testsupport::write_file(in.snapshot_dir, "x");
         },
         is((tool::OSError*)nullptr)},
        {"a directory taken as a snapshot file",
         [](const Inputs& in) { tool::fs::makedirs(in.snapshot_dir + "/x_before.json.d"); },
         is((tool::OSError*)nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d("render");
        Inputs in = rendertest::write_fixture_inputs(d.path());
        c.spoil(in);
        // The report gets a directory of its own, so the entry count after the failure is not
        // mixed up with the inputs.
        std::string out = d / "out/report.html";
        testsupport::write_file(out, "earlier report");
        // Catches through the common base class, because the type differs by case; the predicate
        // then narrows it down and the message is printed on a mismatch.
        testsupport::expect_error<std::exception>(
            [&] {
                ovcheck::assessment_render(in.assessment, out, tool::settings::assessment_template_dir(),
                                           in.snapshot_dir, in.results);
            },
            [&](const std::exception& e) { EXPECT_TRUE(c.expected(e)) << e.what(); });
        // The earlier report survives because a failing run does not write to the final name.
        EXPECT_EQ(testsupport::read_file(out), "earlier report");
        // One entry, the earlier report: a failed render leaves no temporary file beside it.
        EXPECT_EQ(tool::fs::list_dir(d / "out").size(), 1u);
    }
    // The output's directory is not made.
    TempDir d("render");
    // These inputs are left unspoiled, so the OSError comes from the output directory that does
    // not exist.
    Inputs in = rendertest::write_fixture_inputs(d.path());
    EXPECT_THROW(ovcheck::assessment_render(in.assessment, d / "no-dir/report.html",
                                            tool::settings::assessment_template_dir(), in.snapshot_dir, in.results),
                 tool::OSError);
}

// A topic is named by what stands before the before.json part of a file name. The match does not
// require the name to end there, so a .bak copy is read too, while base_info.json is left out.
TEST(AssessmentRender, SnapshotFileNames) {
    TempDir d("render");
    tool::fs::makedirs(d / "snap");
    testsupport::write_file(d / "snap/before.json", R"({"k": 1})");
    testsupport::write_file(d / "snap/kernel_start_before.json", R"({"z": 1, "a": 2})");
    testsupport::write_file(d / "snap/kernel_start_before.json.bak", R"({"m": 3})");
    testsupport::write_file(d / "snap/base_info.json", R"({"summary_info": {}})");
    testsupport::write_file(d / "base.json", "{}");
    stdout_of([&] { ovcheck::assessment_render(d / "base.json", d / "r.html", dump_template_dir(d), d / "snap", ""); });
    Context c = read_context(testsupport::read_file(d / "r.html"));
    // "before.json" alone is stored under the empty name; both kernel_start files share a name,
    // and the later in listing order wins.
    ASSERT_EQ(c.check_data.size(), 2u);
    // The empty topic name is an ordinary key, and its content is sorted into pairs like that of
    // the other topics.
    EXPECT_EQ(tool::json_dumps(c.check_data[""]), R"([["k", 1]])");
    // Directory order depends on the file system, so the test lists the directory itself and works
    // out which of the two files came last instead of assuming one.
    std::vector<std::string> order;
    for (const auto& name : tool::fs::list_dir(d / "snap"))
        if (name.find("kernel_start") == 0) order.push_back(name);
    // If the plain file is last, its z and a come out as a, z; if the copy is last, its single m
    // replaces them. The contents are not merged.
    EXPECT_EQ(tool::json_dumps(c.check_data["kernel_start"]),
              order.back() == "kernel_start_before.json" ? R"([["a", 2], ["z", 1]])" : R"([["m", 3]])");
}

TEST(AssessmentRender, TemplateDirectory) {
    // From the build tree: the source tree's template; a setting moves it.
    EXPECT_TRUE(tool::ospath::isfile(tool::settings::assessment_template_dir() + "/" + ovcheck::kAssessmentTemplate));
    ::setenv("TARNIXER_ASSESSMENT_TEMPLATE_DIR", "/opt/templates", 1);
    // The variable takes effect after an earlier call, so the directory is looked up again each
    // time. This is a non-fatal check, which means the variable is removed even on failure and
    // later tests find the source template again.
    EXPECT_EQ(tool::settings::assessment_template_dir(), "/opt/templates");
    ::unsetenv("TARNIXER_ASSESSMENT_TEMPLATE_DIR");
}

// ---- Parse and sort_dict_data ----

TEST(AssessmentParse, ApplicationNames) {
    // Package names lose version and release from the right: python3-foo-bar-2.1-3.noarch.rpm
    // keeps the dashes inside its name. One trailing slash is dropped before the last path part is
    // taken, so a double slash leaves an empty name. Archive endings depend on how they are
    // stacked: x.zip.tar.gz keeps its .zip, while bundle.tgz.zip loses both.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/myapp/", "myapp"},
        {"/pkgs/foo-1.0-1.el8.x86_64.rpm", "foo"},
        {"/pkgs/python3-foo-bar-2.1-3.noarch.rpm", "python3-foo-bar"},
        {"a-b-c.rpm", "a"},  // no architecture: taken as noarch
        {"/tmp/tool-2.3.tar.gz", "tool-2.3"},
        {"/tmp/a.tgz", "a"},
        {"/usr/bin/ls", "ls"},
        {"/opt/app//", ""},
        {"x.zip.tar.gz", "x.zip"},
        {"bundle.tgz.zip", "bundle"},
        {"ls", "ls"},
        // Not package file names: kept as they are.
        {"/opt/myrpm", "myrpm"},
        {"rpm", "rpm"},
        {"/opt/tools.rpm/", "tools"},  // too few "-" for a package name
        {"/x/a-b-.rpm", "a-b-"},       // no match
    };
    Parse parse;
    for (const auto& [path, name] : cases) EXPECT_EQ(parse._parse_app_path(path), name) << path;
}

TEST(AssessmentParse, PackageAndFunctionVerdicts) {
    Parse parse;
    // No package groups means nothing stands against the application, so the verdict is 1.
    EXPECT_EQ(parse._parse_pkg_dep_result(Json::array()), 1);
    EXPECT_EQ(parse._parse_pkg_dep_result(tool::json_loads(R"([{"result": 1}, {"result": 0}, {"result": 1}])")), 0);
    // A result of 2 is not a failure here; the verdict turns on 0 alone.
    EXPECT_EQ(parse._parse_pkg_dep_result(tool::json_loads(R"([{"result": 1}, {"result": 2}])")), 1);
    // The comparison is numeric, so a floating-point zero counts as 0.
    EXPECT_EQ(parse._parse_pkg_dep_result(tool::json_loads(R"([{"result": 0.0}])")), 0);
    // The walk stops at the first 0; a group without "result" before it fails.
    EXPECT_EQ(parse._parse_pkg_dep_result(tool::json_loads(R"([{"result": 0}, {}])")), 0);
    // With the incomplete group first, the walk reaches it before the 0 that would have ended it.
    EXPECT_THROW(parse._parse_pkg_dep_result(tool::json_loads(R"([{}, {"result": 0}])")), tool::KeyError);

    // Five entries give one bad and two good. The result 2 matches neither list, and the string
    // "0" is not converted to a number, so both are left out.
    auto [bad, good] = parse._parse_func_deps_list(tool::json_loads(
        R"([{"f": "a", "result": 0}, {"f": "b", "result": 1}, {"f": "c", "result": 1}, {"f": "d", "result": 2}, {"f": "e", "result": "0"}])"));
    EXPECT_EQ(tool::json_dumps(bad), R"([{"f": "a", "result": 0}])");
    EXPECT_EQ(tool::json_dumps(good), R"([{"f": "b", "result": 1}, {"f": "c", "result": 1}])");
    // An incomplete entry fails the whole call, even though the one before it could be sorted into
    // a list.
    EXPECT_THROW(parse._parse_func_deps_list(tool::json_loads(R"([{"result": 0}, {"f": 1}])")), tool::KeyError);
}

TEST(AssessmentParse, ResultFileIntoApplicationData) {
    TempDir d("parse");
    Json records = Json::array();
    // This record carries the message and recommand members and the next one does not; the parser
    // has to accept both shapes.
    records.push_back({{"app_path", "/opt/a/"},
                       {"interface_num", 3},
                       {"func_deps_result", 1},
                       {"pkg_deps_list", Json::array({pkg_group({1})})},
                       // clang-format off
                       {"func_deps_list", Json::array()}, {"provides", Json::array()}, {"requires", Json::array()},
                       {"has_rpath", true}, {"message", "可兼容运行"}, {"recommand", "无"}});
    // The group holds results 1 and 0 and is therefore 0 itself, which gives this application a
    // package verdict of 0.
    records.push_back({{"app_path", "b.zip"}, {"interface_num", 0}, {"func_deps_result", 0},
                       {"pkg_deps_list", Json::array({pkg_group({1, 0})})}, {"func_deps_list", Json::array()},
                       {"provides", Json::array()}, {"requires", Json::array()}, {"has_rpath", false}});
    // clang-format on
    testsupport::write_file(d / "r.json", tool::json_dumps(records));
    // No renderer is involved: the static function goes from a file path straight to the data for
    // the page.
    Json data = Parse::parse_business_data(d / "r.json");
    EXPECT_EQ(tool::json_dumps(data["nav_data"]), R"(["a", "b"])");
    // Only the seven members reach the page.
    EXPECT_EQ(
        tool::json_dumps(data["content_data"][0]),
        R"({"app_path": "/opt/a/", "pkg_deps_result": 1, "func_deps_result": 1, "interface_num": 3, "pkg_deps_list": )" +
            tool::json_dumps(records[0]["pkg_deps_list"]) +
            R"(, "incompatible_func_list": [], "compatible_func_list": []})");
    // This verdict does not exist in the record; it is worked out from the package groups.
    EXPECT_EQ(data["content_data"][1]["pkg_deps_result"], 0);

    // The lambda assigns to the outer variable, so the earlier result is replaced and the check
    // below sees what the failed read returned.
    std::string printed = stdout_of([&] { data = Parse::parse_business_data(d / "none.json"); });
    EXPECT_EQ(printed,
              d / "none.json" + "数据读取错误:[Errno 2] No such file or directory: '" + d / "none.json" + "'\n");
    EXPECT_EQ(tool::json_dumps(data), R"({"nav_data": [], "content_data": []})");
}

// Sorting turns an object into a list of key and value pairs, which holds its order wherever it is
// passed on.
TEST(AssessmentParse, EntriesSortedByKey) {
    // Keys compare as text, not as numbers: "10" comes before "9", capitals before small letters,
    // and accented letters after both. Values keep their order, as "Z" with [3, 1] and the object
    // under "a" show.
    Json dict = tool::json_loads(
        R"({"b": 1, "a": {"y": 1, "x": 2}, "Z": [3, 1], "9": 0, "10": 0, "é": 0, "é2": null})");
    EXPECT_EQ(tool::json_dumps_unicode(ovcheck::sort_dict_data(dict)),
              R"([["10", 0], ["9", 0], ["Z", [3, 1]], ["a", {"y": 1, "x": 2}], ["b", 1], ["é", 0], ["é2", null]])");
    // An empty object becomes an empty list, so the result type does not depend on the content.
    EXPECT_EQ(ovcheck::sort_dict_data(Json::object()), Json::array());
    // A list is refused even when it is empty, which is how a snapshot file of the wrong shape
    // becomes an error.
    EXPECT_THROW(ovcheck::sort_dict_data(Json::array()), tool::TypeError);
}

// ---- a real snapshot run ----

TEST(AssessmentRender, FromARealSnapshotRun) {
    snaptest::Host host;
    std::string snap = host.scratch("snap");
    // Later checks read the snapshot files back, so the test stops here if they were not written.
    ASSERT_TRUE(ovcheck::hostsnapshot_to_json_file_before_migration("22.03", snap));
    TempDir d("render");
    Inputs in = rendertest::write_fixture_inputs(d.path());
    // The snapshot comes from the collector, while the assessment and results are still the
    // fixture's. What is printed is not checked here.
    stdout_of([&] {
        ovcheck::assessment_render(in.assessment, d / "dump.html", dump_template_dir(d), snap, in.results);
    });
    Context c = read_context(testsupport::read_file(d / "dump.html"));
    EXPECT_EQ(c.check_data.size(), 12u);
    // Goes from the page back to the disk: each topic name must lead to its own before file, and
    // sorting that file again must give the value on the page.
    for (auto it = c.check_data.begin(); it != c.check_data.end(); ++it) {
        SCOPED_TRACE(it.key());
        Json file = tool::json_loads(testsupport::read_file(snap + "/" + it.key() + "_before.json"));
        // The card topic is the exception, kept as an object with pci_info sorted, so comparing
        // the whole sorted file would not match.
        if (it.key() == "card_info") {
            EXPECT_TRUE(it.value()["pci_info"].is_array());
            EXPECT_EQ(it.value()["pci_info"], ovcheck::sort_dict_data(file["pci_info"]));
        } else {
            EXPECT_EQ(it.value(), ovcheck::sort_dict_data(file));
        }
    }
    // The installed template renders it too.
    EXPECT_NO_THROW(ovcheck::assessment_render(in.assessment, d / "report.html",
                                               tool::settings::assessment_template_dir(), snap, in.results));
    // A topic name in the page shows that snapshot data reached the real template, without tying
    // the test to its layout.
    EXPECT_NE(testsupport::read_file(d / "report.html").find("kernel_start"), std::string::npos);
}

// ---- the installed template ----

// A check that ran to its end renders byte for byte as it did before failed checks were told
// apart, however its state is handed over. One snapshot topic: a listing of one file has one order.
TEST(AssessmentRender, FinishedCheckPageIsByteForByteThePageOfBefore) {
    TempDir d("render");
    Inputs in = rendertest::write_fixture_inputs(d.path());
    // This leaves network_state as the single topic.
    std::filesystem::remove(in.snapshot_dir + "/card_info_before.json");
    // The stored page is compared byte for byte, so an intended change to the template or the
    // fixture needs a new copy of it.
    const std::string expected = testsupport::read_file(std::string(ASSESSMENT_EXPECTED) + "/finished_check.html");
    // The same three paths as in the fixture's records, in the same order, so every application of
    // the outcome has its record.
    const std::vector<std::string> items = {"/opt/app-one/", "/pkgs/foo-1.0-1.el8.x86_64.rpm", "/tmp/tool-2.3.tar.gz"};
    // States 1 and 0 both mean a check that finished, and no outcome at all is treated alike; the
    // three must give the same page.
    const struct {
        const char* name;
        std::optional<ovcheck::CheckOutcome> outcome;
    } cases[] = {
        {"five values only", std::nullopt},
        {"compatible", ovcheck::CheckOutcome{1, "", items}},
        {"needs adaptation", ovcheck::CheckOutcome{0, "", items}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = d / "report.html";
        ovcheck::assessment_render(in.assessment, out, tool::settings::assessment_template_dir(), in.snapshot_dir,
                                   in.results, c.outcome);
        const std::string html = testsupport::read_file(out);
        if (html == expected) continue;
        // Finds the first differing byte. If one page is the beginning of the other, this stops at
        // the length of the shorter one.
        size_t at = 0;
        while (at < html.size() && at < expected.size() && html[at] == expected[at]) ++at;
        // Starts the excerpt up to 80 bytes earlier for context: a difference at byte 200 shows
        // from 120, one at byte 50 from 0. The start is not beyond the end of either string, which
        // substr requires.
        const size_t from = at < 80 ? 0 : at - 80;
        ADD_FAILURE() << "the page differs from " << ASSESSMENT_EXPECTED << "/finished_check.html at byte " << at
                      << ":\n--- expected\n"
                      << expected.substr(from, 240) << "\n--- rendered\n"
                      << html.substr(from, 240);
    }
}

// What the template learns of the check's end: the applications without a verdict are the one
// whose error record ends the file and every one after it.
TEST(AssessmentRender, CheckRunValue) {
    TempDir d("render");
    // A template with this one value makes the whole page a single JSON document that can be
    // parsed directly.
    testsupport::write_file(d / "tpl/assessment_format.html", "{{{check_run|json}}}");
    // Borrows the fixture's first record as an application that was checked properly; its path
    // plays no part in the expected values.
    Json checked = tool::json_loads(testsupport::read_file(rendertest::write_fixture_inputs(d / "fx").results))[0];
    // The record of a failed application looks like a finished one with empty lists and a function
    // verdict of 1. The record alone does not tell of the failure; the outcome's state does.
    Json error_record = {{"app_path", "b"},
                         {"interface_num", 0},
                         {"func_deps_result", 1},
                         {"pkg_deps_list", Json::array()},
                         {"func_deps_list", Json::array()},
                         {"provides", Json::array()},
                         {"requires", Json::array()},
                         {"has_rpath", false}};
    testsupport::write_file(d / "two.json", tool::json_dumps(Json::array({checked, error_record})));
    testsupport::write_file(d / "one.json", tool::json_dumps(Json::array({error_record})));
    // With two records the last index is 1, so b and c are unchecked; with one record it is 0, so
    // all three are. Without a result file it is 0 as well.
    const std::vector<std::string> items = {"a", "b", "c"};
    // The result file is chosen separately from the outcome, because the value under test depends
    // on how the two relate.
    const struct {
        const char* name;
        ovcheck::CheckOutcome outcome;
        std::string results;
        const char* expected;
    } cases[] = {
        {"failed at the second of three",
         {-1, "<b>坏</b>", items},
         d / "two.json",
         R"({"state": -1, "failed": true, "error": "<b>坏</b>", "unchecked_apps": ["b", "c"], "first_unchecked": 1})"},
        {"failed at the first",
         {-1, "e", items},
         d / "one.json",
         R"({"state": -1, "failed": true, "error": "e", "unchecked_apps": ["a", "b", "c"], "first_unchecked": 0})"},
        {"failed, no result file",
         {-1, "e", items},
         d / "missing.json",
         R"({"state": -1, "failed": true, "error": "e", "unchecked_apps": ["a", "b", "c"], "first_unchecked": 0})"},
        // After the last application (grading, writing): every application has its record.
        {"failed after the last",
         {-1, "e", {"a"}},
         d / "two.json",
         R"({"state": -1, "failed": true, "error": "e", "unchecked_apps": [], "first_unchecked": 1})"},
        {"compatible",
         {1, "", items},
         d / "two.json",
         R"({"state": 1, "failed": false, "error": "", "unchecked_apps": [], "first_unchecked": null})"},
        {"needs adaptation",
         {0, "", items},
         d / "two.json",
         R"({"state": 0, "failed": false, "error": "", "unchecked_apps": [], "first_unchecked": null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The assessment file is missing in every case, and its read error is captured and
        // dropped.
        testing::internal::CaptureStdout();
        ovcheck::assessment_render(d / "missing-base.json", d / "out.html", d / "tpl", d / "no-snapshot", c.results,
                                   c.outcome);
        testing::internal::GetCapturedStdout();
        // Both sides are parsed before comparing, so spacing and the escaping of characters in the
        // dump do not matter.
        EXPECT_EQ(tool::json_loads(testsupport::read_file(d / "out.html")), tool::json_loads(c.expected));
    }
}

// The installed template puts a failed check's reason at the top of the page, as text.
TEST(AssessmentRender, FailedCheckPageNamesTheReason) {
    TempDir d("render");
    // One record for the one application in the outcome: its own error record, which leaves it
    // without a verdict. Its path contains markup.
    testsupport::write_file(
        d / "results.json",
        R"([{"app_path": "/srv/<i>app</i>", "interface_num": 0, "func_deps_result": 1, "pkg_deps_list": [], )"
        R"("func_deps_list": [], "provides": [], "requires": [], "has_rpath": false}])");
    testing::internal::CaptureStdout();
    ovcheck::assessment_render(d / "missing-base.json", d / "out.html", tool::settings::assessment_template_dir(),
                               d / "no-snapshot", d / "results.json",
                               ovcheck::CheckOutcome{-1, "无法识别或不支持的文件类型<b>x</b>", {"/srv/<i>app</i>"}});
    testing::internal::GetCapturedStdout();
    const std::string html = testsupport::read_file(d / "out.html");
    const size_t banner = html.find("<div class=\"card check-failed\" role=\"alert\">");
    // Fatal, because the position is compared next and would mean nothing if the banner were
    // absent.
    ASSERT_NE(banner, std::string::npos) << html;
    // Offsets in the text stand for the order on the page: the reason comes before the summary.
    EXPECT_LT(banner, html.find("<div class=\"card summary\">"));
    // The reason must arrive complete, with its angle brackets escaped, so that a browser shows
    // the tags as characters.
    EXPECT_NE(html.find("<td class=\"failure-reason\">无法识别或不支持的文件类型&lt;b&gt;x&lt;/b&gt;</td>"),
              std::string::npos);
    EXPECT_NE(html.find("<div class=\"unchecked-app\">/srv/&lt;i&gt;app&lt;/i&gt;</div>"), std::string::npos);
    // The escaped form could appear next to a raw copy elsewhere, so the whole page is searched
    // for the raw one.
    EXPECT_EQ(html.find("<b>x</b>"), std::string::npos);
}

}  // namespace
