// A whole repository comparison's results, from raw results in the executors' shapes to the
// report folder, its zip archive and the repository page in headless chromium.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "report/browser/browser_check.hpp"
#include "result/mirrorset.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/process/shellcmd.hpp"

namespace {

using result::RepoData;
using result::RepoPkgrecord;
using tool::Json;

// Only the target location is blanked for a deleted symbol; the caller has to pass an empty target
// definition itself. The source package is fixed and has to match both the key in the API mapping
// and the "source_rpm" of the libfoo row.
Json api_record(const std::string& symbol, const std::string& type, const std::string& origin,
                const std::string& target, const std::string& location, Json desc) {
    return {{"symbol", symbol},         {"source rpm", "foo-1.0-1.src.rpm"},
            {"origin defined", origin}, {"origin location", location},
            {"target defined", target}, {"target location", type == "deleted" ? "" : location},
            {"change type", type},      {"change desc", std::move(desc)}};
}

// The level is Json because it can be a number or "NA". A side without a value means the package
// is missing there, and raw holds the JSON text of the raw result, parsed anew for each record.
struct Row {
    std::string name;
    Json level;
    std::optional<std::string> origin, target;
    const char* raw;
};

// The rows cover file changes (bash), ABI changes that link to API records (libfoo), a package on
// one side only (oldpkg, newpkg) and a name that cannot be used for files ("../x"). Their order is
// the order of "mirrorset" in the expected repo.json, so a new row has to be added in both places.
const Row kRows[] = {
    {"bash", 0, "5.1-3.ov10", "5.2-1.ov10",
     R"({"pkgdiff": {"rpm requires": [[[{"name": "libc.so.6", "package": "glibc"}, {"name": "libc.so.6", "package": "glibc"}, "same"]]],
                     "rpm provides": [[[{"name": "bash"}, {"name": "bash"}, "same"]]]},
         "treediff": {"rpm cmds": [[["/usr/bin/bash", "/usr/bin/bash", "same"], ["/usr/bin/bashbug", "", "del"]]],
                      "rpm config": [[["/etc/skel/.bashrc", "/etc/skel/.bashrc", "chg"]]], "rpm services": [], "rpm static": []},
         "ifacediff": {}, "source_rpm": "bash-5.2-1.src.rpm"})"},
    {"libfoo", 1, "1.0-1.ov10", "1.0-1.ov10h",
     R"({"treediff": {},
         "ifacediff": {"elf abi": [{"old_so_name": "libfoo.so.1", "new_so_name": "libfoo.so.1", "abi_comp": 2,
                                    "changed_detail": [{"type": "removed function", "func_name": "gone"},
                                                       {"type": "changed function", "func_name": "foo@@FOO_2"},
                                                       {"type": "added function", "func_name": "added_fn"}]}],
                       "ret elf": 2},
         "source_rpm": "foo-1.0-1.src.rpm"})"},
    {"oldpkg", 2, "2.0-1.ov10", std::nullopt,
     R"({"pkgdiff": {"rpm requires": [[[{"name": "libold.so.1", "package": ""}, null, "del"]]]}, "source_rpm": "old-2.0-1.src.rpm"})"},
    {"newpkg", "NA", std::nullopt, "1.0-1.ov10", R"({"source_rpm": "new-1.0-1.src.rpm"})"},
    {"../x", 3, "1-1.ov10", "1-1.ov10", R"({"source_rpm": "x-1-1.src.rpm"})"},
};

const char* kRepoJson = R"({
 "mirrorset": [
  {"name": "bash", "rpmLevel": 0, "verRet": "up", "fileRet": 2, "cmdRet": 2, "serviceRet": "NA", "configRet": 1, "abiRet": "NA",
   "apiRet": "NA", "baseRequiresRet": 0, "otherRequiresRet": 0, "detail": "./detail/bash/bash.html"},
  {"name": "libfoo", "rpmLevel": 1, "verRet": "same", "fileRet": "NA", "cmdRet": "NA", "serviceRet": "NA", "configRet": "NA",
   "abiRet": 2, "apiRet": 2, "baseRequiresRet": 0, "otherRequiresRet": 0, "detail": "./detail/libfoo/libfoo.html"},
  {"name": "oldpkg", "rpmLevel": 2, "verRet": "del", "fileRet": "NA", "cmdRet": "NA", "serviceRet": "NA", "configRet": "NA",
   "abiRet": "NA", "apiRet": "NA", "baseRequiresRet": 1, "otherRequiresRet": "NA", "detail": "./detail/oldpkg/oldpkg.html"},
  {"name": "newpkg", "rpmLevel": "NA", "verRet": "add", "fileRet": "NA", "cmdRet": "NA", "serviceRet": "NA", "configRet": "NA",
   "abiRet": "NA", "apiRet": "NA", "baseRequiresRet": "NA", "otherRequiresRet": 0, "detail": "./detail/newpkg/newpkg.html"},
  {"name": "../x", "rpmLevel": 3, "verRet": "same", "fileRet": "NA", "cmdRet": "NA", "serviceRet": "NA", "configRet": "NA",
   "abiRet": "NA", "apiRet": "NA", "baseRequiresRet": 0, "otherRequiresRet": 0, "detail": "./detail/../x/../x.html"}],
 "pkg_count_ret": {
  "level0": {"incompatible_count": 1, "match_count": 1, "origin": 1, "target": 1},
  "level1": {"incompatible_count": 1, "match_count": 1, "origin": 1, "target": 1},
  "level2": {"incompatible_count": 0, "match_count": 0, "origin": 1, "target": 0},
  "level3": {"incompatible_count": 0, "match_count": 1, "origin": 1, "target": 1},
  "levelNA": {"incompatible_count": 0, "match_count": 0, "origin": 0, "target": 1}},
 "pkg_version_ret": {
  "del": {"level0": 0, "level1": 0, "level2": 1, "level3": 0, "levelNA": 0},
  "add": {"level0": 0, "level1": 0, "level2": 0, "level3": 0, "levelNA": 1},
  "up": {"level0": 1, "level1": 0, "level2": 0, "level3": 0, "levelNA": 0},
  "down": {"level0": 0, "level1": 0, "level2": 0, "level3": 0, "levelNA": 0},
  "same": {"level0": 0, "level1": 1, "level2": 0, "level3": 1, "levelNA": 0}},
 "summary_data": {"sys_arch": "x86_64", "origin_repo": "http://origin/repo", "target_repo": "http://target/repo"}
})";

// The row for foo comes first although the ABI list names gone first, because changed items are
// walked in name order. The function added_fn has an API record but gets no row, since added
// symbols are not exported. Several descriptions are joined by a newline, and an empty one becomes
// empty text. The raw string needs its x delimiter because the text itself contains a closing
// parenthesis followed by a quote.
const char* kApiJson = R"x([
 {"binary rpm": "libfoo", "rpm level": 1, "symbol": "foo", "origin shared libraries": "libfoo.so.1",
  "target shared libraries": "libfoo.so.1", "origin defined": "int foo(int)", "origin location": "foo.h:3",
  "target defined": "long foo(int)", "target location": "foo.h:3", "change type": "changed",
  "change desc": "return type changed\nparameter 1 renamed"},
 {"binary rpm": "libfoo", "rpm level": 1, "symbol": "gone", "origin shared libraries": "libfoo.so.1",
  "target shared libraries": "libfoo.so.1", "origin defined": "void gone(void)", "origin location": "foo.h:5",
  "target defined": "", "target location": "", "change type": "deleted", "change desc": ""}
])x";

// Columns follow the key order of the JSON rows. Records end in CRLF, while the newline inside the
// description of foo stays a bare LF and forces quotes around that field. For gone the empty
// target definition and location show as the two empty fields before "deleted".
const char* kApiCsv =
    "binary rpm,rpm level,symbol,origin shared libraries,target shared libraries,origin defined,origin location,"
    "target defined,target location,change type,change desc\r\n"
    "libfoo,1,foo,libfoo.so.1,libfoo.so.1,int foo(int),foo.h:3,long foo(int),foo.h:3,changed,"
    "\"return type changed\nparameter 1 renamed\"\r\n"
    "libfoo,1,gone,libfoo.so.1,libfoo.so.1,void gone(void),foo.h:5,,,deleted,\r\n";

/// Every file below `dir`, relative, sorted.
std::vector<std::string> files_below(const std::string& dir) {
    // Directory iteration has no fixed order, hence the sort. Folders are not listed, so an empty
    // folder would go unnoticed.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), dir).string());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(MirrorsetReport, WholeComparison) {
    const std::string before = tool::settings::report_work_dir();
    tool::settings::set_report_work_dir(TARNIXER_REPORT_DATA);
    // The report folder lies one level below the temporary folder, and the whole temporary folder
    // is listed later. A file that the name "../x" placed beside the report folder would therefore
    // show up.
    testsupport::TempDir pages("mirrorset");
    const std::string repo = pages / "repo";

    // The mapping goes from source package to symbol to record. Only foo-1.0-1.src.rpm is filed,
    // so libfoo is the only row that links to API changes.
    Json apidiffs = {
        {"foo-1.0-1.src.rpm",
         {{"foo", api_record("foo", "changed", "int foo(int)", "long foo(int)", "foo.h:3",
                             {{"return type changed", Json::array()}, {"parameter 1 renamed", Json::array()}})},
          {"gone", api_record("gone", "deleted", "void gone(void)", "", "foo.h:5", Json::object())},
          {"added_fn", api_record("added_fn", "added", "", "int added_fn(void)", "foo.h:9", "")}}}};
    RepoData data(repo, "http://origin/repo", "http://target/repo", "x86_64");
    for (const Row& row : kRows) {
        RepoPkgrecord record(row.name, row.level, row.origin, row.target,
                             std::make_shared<Json>(tool::json_loads(row.raw)));
        data.parse_result(record, apidiffs);
    }
    // The rows have to be complete before this call, since the summary files and counts are made
    // from them. The application path given here has no place in the expected repo.json.
    data.parse_mirrorset(true, std::string("/a/b/app.rpm"));
    // The archive is made after parse_mirrorset because it has to contain repo.json, the page and
    // the API exports as well as the detail reports.
    data.zip_repo_result();
    tool::settings::set_report_work_dir(before);

    // The files are compared as text. The expected constants are parsed and written again with the
    // same indent, so their layout is free, but their key order and value types count.
    EXPECT_EQ(testsupport::read_file(repo + "/repo.json"), tool::json_dumps(tool::json_loads(kRepoJson), 2));
    EXPECT_EQ(testsupport::read_file(repo + "/all-api-result.json"), tool::json_dumps(tool::json_loads(kApiJson), 2));
    EXPECT_EQ(testsupport::read_file(repo + "/all-api-result.csv"), kApiCsv);

    // The detail document: raw result with its marks, identity keys, then the row's own keys;
    // none of the page's script texts.
    const Json detail = tool::json_loads(testsupport::read_file(repo + "/detail/libfoo/libfoo.json"));
    std::vector<std::string> keys;
    for (auto it = detail.begin(); it != detail.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"treediff", "ifacediff", "source_rpm", "rpm_name", "rpm_level",
                                              "origin_rpm_name", "target_rpm_name", "comp_info", "count_info",
                                              "base_rpm_error", "other_rpm_error", "chg_type", "file_comp", "abi_comp",
                                              "api_comp"}));
    // The order is the one of the raw result: gone, foo@@FOO_2, added_fn.
    const Json& items = detail["ifacediff"]["elf abi"][0]["changed_detail"];
    EXPECT_EQ(items[0]["func_name"], "gone") << "the stored order stays";
    // The mark holds a copy of the API record taken before its description was turned into text
    // for the export, so here it is still a mapping.
    EXPECT_TRUE(items[1]["change_api"]["change desc"].is_object());
    // An added symbol is marked in the detail document even though it has no export row.
    EXPECT_EQ(items[2]["change_api"]["change type"], "added");
    // The API verdict is repeated among the component verdicts: the deleted function gives 2,
    // which outweighs the changed one.
    EXPECT_EQ(detail["comp_info"]["ret header"], 2);
    const std::string bash_json = testsupport::read_file(repo + "/detail/bash/bash.json");
    EXPECT_EQ(bash_json.find("_js"), std::string::npos);
    EXPECT_EQ(bash_json.find("repo_file_and_rpm"), std::string::npos);

    // "../x" got no files: nothing anywhere but the expected ones; the zip holds every one
    // of them but itself.
    std::vector<std::string> expected = {"all-api-result.csv", "all-api-result.json", "repo.html", "repo.json",
                                         "repo.zip"};
    // Four usable names with two extensions each, added to the five files above, make 13 files in
    // all.
    for (const char* name : {"bash", "libfoo", "newpkg", "oldpkg"})
        for (const char* ext : {".html", ".json"}) expected.push_back(std::string("detail/") + name + "/" + name + ext);
    std::sort(expected.begin(), expected.end());
    // The listing is relative to the temporary folder, so each path gets the "repo/" prefix. A
    // common prefix does not disturb the sorted order.
    EXPECT_EQ(files_below(pages.path()), [&] {
        std::vector<std::string> under_pages;
        for (const auto& f : expected) under_pages.push_back("repo/" + f);
        return under_pages;
    }());
    // The -Z1 option prints bare member names, one per line, so the output can be split into lines
    // without parsing a table.
    auto listing = tool::shell_cmd({"unzip", "-Z1", repo + "/repo.zip"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::vector<std::string> members = tool::py_splitlines(listing.out);
    std::sort(members.begin(), members.end());
    // Erasing one element keeps the rest sorted, so the list can be compared with the sorted
    // members directly.
    expected.erase(std::find(expected.begin(), expected.end(), "repo.zip"));
    EXPECT_EQ(members, expected);

    // The browser reads the written pages, so the checks have to run before the temporary folder
    // goes out of scope.
    testsupport::BrowserOptions options;
    options.pages_dir = pages.path();
    testsupport::expect_all_passed(testsupport::run_browser_checks(MIRRORSET_CHECKS, options));
}

}  // namespace
