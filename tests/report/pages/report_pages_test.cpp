// Writes every kind of report page through the report writer from small documents (hostile
// names included) and checks them in headless chromium.
#include <gtest/gtest.h>

#include <string>

#include "report/browser/browser_check.hpp"
#include "result/report/outcomewriter.hpp"
#include "support/tempdir.hpp"
#include "tool/config/settings.hpp"
#include "tool/fs/dirs.hpp"

using result::report::ReportGenerator;
using tool::Json;

namespace {

// Inserted unescaped, this would load a broken image and open an alert, which the harness reports
// as a problem. It holds no slash, so write_pages can also use it as one folder and file name.
const std::string kHostile = "<img src=x onerror=alert(1)>";

// Row 0 is named "</script>", which would end an inline script early if written raw. Every third
// row, from 0 on, has type "1": with count 20 those are rows 0, 3, 6, 9, 12, 15 and 18, so 7 of
// type "1" and 13 of type "2". The callers' uncontroll_count 7 and not_com_count 13 follow from
// this, so change them together.
Json compat_rows(int count) {
    Json rows = Json::array();
    for (int i = 0; i < count; ++i)
        rows.push_back({{"name", i == 0 ? std::string("</script>") : "sym_" + std::to_string(i)},
                        {"type", i % 3 == 0 ? "1" : "2"}});
    return rows;
}

// Builds the full comparison document of one package. The name goes into rpm_name and both sides
// of the provides entry; the rest is fixed, so the repository, failed-run and single-package
// reports can share it.
Json detail_document(const std::string& name) {
    // Enough unchanged commands that the content scrolls well past 1000 pixels.
    Json same = Json::array();
    for (int i = 0; i < 80; ++i)
        same.push_back(Json::array({"/usr/bin/tool" + std::to_string(i), "/usr/bin/tool" + std::to_string(i), "same"}));
    // Row 81 is the only one marked "chg" and the only one with markup in its path; the 80 before
    // it are "same".
    same.push_back(Json::array({"/usr/bin/" + kHostile, "/usr/bin/" + kHostile, "chg"}));
    // Lists are spelled Json::array because a braced list made only of pairs that start with a
    // string would become an object. A side that doesn't exist is null in the removed requirement
    // but an empty string in the added service. Of the two libraries, one has changes and the
    // other an abi_error with an empty change list, so the page has to cope with both.
    Json doc = {
        {"pkgdiff",
         {{"rpm requires",
           Json::array({Json::array({Json::array({{{"name", "libc.so.6"}, {"package", "glibc"}},
                                                  {{"name", "libc.so.6"}, {"package", ""}},
                                                  "chg"}),
                                     Json::array({{{"name", "</script>"}, {"package", "x"}}, nullptr, "del"})})})},
          {"rpm provides", Json::array({Json::array({Json::array({{{"name", name}}, {{"name", name}}, "same"})})})}}},
        {"treediff",
         {{"rpm cmds", Json::array({same})},
          {"rpm config", Json::array()},
          {"rpm services", Json::array({Json::array({Json::array({"", "/usr/lib/systemd/system/x.service", "add"})})})},
          {"rpm static", Json::array()}}},
        {"ifacediff",
         {{"elf abi",
           Json::array(
               {{{"old_so_name", "libz.so.1"},
                 {"new_so_name", "libz.so.1"},
                 {"changed_detail",
                  Json::array({{{"type", "removed function"},
                                {"func_name", "</script>"},
                                {"old_func_def", "int f(void)"},
                                {"is_api", "true"},
                                {"change_api", {{"change type", "deleted"}, {"change desc", ""}}}},
                               {{"type", "changed function"}, {"func_name", kHostile}, {"changed_desc", "<b>x</b>"}}})},
                 {"abi_comp", 2}},
                {{"old_so_name", "libstub.so.1"},
                 {"new_so_name", "libstub.so.1"},
                 {"changed_detail", Json::array()},
                 {"abi_comp", 1},
                 {"abi_error", "cannot read the ELF symbols of /usr/lib64/" + kHostile}}})},
          {"ret elf", 2}}},
        {"source_rpm", "zlib-1.2.13-1.src.rpm"},
        {"rpm_name", name},
        {"rpm_level", 1},
        {"origin_rpm_name", "1.2.13-1.ov10"},
        {"target_rpm_name", "1.2.13-2.ov10"},
        {"comp_info",
         {{"ret base requires", 0}, {"ret other requires", 1}, {"ret cmds", 1}, {"ret elf", 2}, {"ret header", 2}}},
        {"count_info", {{"count requires", {{"same", 0}, {"add", 0}, {"remove", 1}, {"change", 1}}}}},
        {"base_rpm_error", Json::array()},
        {"other_rpm_error", Json::array({{{"name", "libc.so.6"}, {"package", ""}}})},
        {"chg_type", "up"},
        {"file_comp", 1},
        {"abi_comp", 2},
        {"api_comp", 2}};
    return doc;
}

// The level is a Json value because callers pass both numbers and the string "NA". The detail link
// is relative to the repository page: "bash" gives ./detail/bash/bash.html, which has to match the
// path where write_pages puts the detail page.
Json repo_row(const std::string& name, Json level, int abi) {
    return {{"name", name},          {"rpmLevel", std::move(level)},
            {"verRet", "up"},        {"fileRet", 1},
            {"cmdRet", 2},           {"serviceRet", 0},
            {"configRet", "NA"},     {"abiRet", abi},
            {"apiRet", 2},           {"baseRequiresRet", 0},
            {"otherRequiresRet", 1}, {"detail", "./detail/" + name + "/" + name + ".html"}};
}

// Fills dir with one subfolder per report family: repo, failed, src, env and module. The test
// calls this while the report work folder points at TARNIXER_REPORT_DATA.
void write_pages(const std::string& dir) {
    // Repository report with one detail page per row.
    const std::string repo = dir + "/repo";
    // These names must stay the same as those in the rows below, or a row would link to a detail
    // page that was never written.
    const std::string names[] = {"bash", kHostile, "zlib"};
    // The three rows differ in level (0, 1, "NA") and in ABI result (2, 1, 0), so the table shows
    // a mix of values.
    Json rows = Json::array({repo_row("bash", 0, 2), repo_row(kHostile, 1, 1), repo_row("zlib", "NA", 0)});
    for (const auto& name : names) {
        Json detail = detail_document(name);
        ReportGenerator(detail, repo + "/detail/" + name + "/" + name + ".json",
                        repo + "/detail/" + name + "/" + name + ".html")
            .generate_repo_package_file();
    }
    Json counts = Json::object();
    for (const char* level : {"level0", "level1", "level2", "level3", "levelNA"})
        counts[level] = {{"origin", 1}, {"target", 1}, {"incompatible_count", 0}, {"match_count", 1}};
    Json versions = Json::object();
    // Five kinds times five levels gives 25 counters, each 1; the level keys are the same five as
    // in counts.
    for (const char* kind : {"del", "add", "up", "down", "same"}) {
        versions[kind] = Json::object();
        for (const char* level : {"level0", "level1", "level2", "level3", "levelNA"}) versions[kind][level] = 1;
    }
    Json report = {{"mirrorset", rows},
                   {"pkg_count_ret", counts},
                   {"pkg_version_ret", versions},
                   {"summary_data",
                    {{"sys_arch", "x86_64"}, {"origin_repo", "http://o/</script>"}, {"target_repo", kHostile}}}};
    ReportGenerator(report, repo + "/repo.json", repo + "/repo.html").generate_repo_file(false, std::string("app.rpm"));

    // A run that failed on one pair: the verdict, the failed row and its detail page say so.
    const std::string failed = dir + "/failed";
    const Json error = {{"error_code", "1013"}, {"error_msg", "Truncated zstd input " + kHostile}};
    // Level and ABI result are 0, as in the bash row beside it, so apart from the name and its
    // link only the added error sets this row apart.
    Json failed_row = repo_row("httpd", 0, 0);
    failed_row["error"] = error;
    Json failed_detail = detail_document("httpd");
    failed_detail["error"] = error;
    ReportGenerator(failed_detail, failed + "/detail/httpd/httpd.json", failed + "/detail/httpd/httpd.html")
        .generate_repo_package_file();
    // A deep copy: the counts, versions and summary carry over, while the rows and the error are
    // replaced without touching the first report.
    Json failed_report = report;
    failed_report["mirrorset"] = Json::array({repo_row("bash", 0, 0), failed_row});
    failed_report["error"] = error;
    ReportGenerator(failed_report, failed + "/repo.json", failed + "/repo.html").generate_repo_file(true, std::nullopt);

    // Single-package report.
    Json info = detail_document("zlib");
    // The second package is deliberately thin: its info entry has only a name and an empty
    // treediff, with no ifacediff, pkgdiff or comp_info. The page therefore has to be built from a
    // full and a sparse document side by side.
    Json single = {
        {"rpm_analyser_res_list",
         Json::array(
             {{{"res", 2}, {"res_code", "123"}, {"res_desc", kHostile}, {"rpm_name", "zlib"}, {"rpm_level", 1}},
              {{"res", 0}, {"res_code", "000"}, {"res_desc", "ok"}, {"rpm_name", "zlib-devel"}, {"rpm_level", 2}}})},
        {"rpm_analyser_info_list", Json::array({info, {{"rpm_name", "zlib-devel"}, {"treediff", Json::object()}}})},
        {"summary_info", {{"target_srpm", "</script>.src.rpm"}, {"result", 2}}}};
    ReportGenerator(single, dir + "/src/zlib.json", dir + "/src/zlib.html").generate_src_file();

    // Environment report.
    tool::fs::makedirs(dir + "/env");
    // The second group has no target name and only a delete_list. sysctl_comp_data is a list of
    // four lists, the third of them empty, and the entry in the fourth has an empty last value.
    // The kABI counts 13 and 7 match the types that compat_rows(20) produces.
    Json env = {
        {"group_comp_data",
         Json::array(
             {{{"origin_group_name", "core"}, {"target_group_name", "core"}, {"same_list", {"a", "b", "c", "d"}}},
              {{"origin_group_name", kHostile}, {"delete_list", {"x"}}}})},
        {"sysctl_comp_data", Json::array({Json::array({{"CONFIG_A", "y", "y"}}), Json::array({{"CONFIG_B", "m", "y"}}),
                                          Json::array(), Json::array({{"</script>", "m", ""}})})},
        {"kabi_comp_data",
         {{"result", "2"},
          {"not_com_count", 13},
          {"uncontroll_count", 7},
          {"desc", "不兼容"},
          {"compat_data", compat_rows(20)}}}};
    ReportGenerator(env, dir + "/env/repo_env.json", dir + "/env/repo_env.html")
        .generate_repo_env_file("5.10.0", "6.6.0");

    // Module kABI reports: 20 rows, an empty document, editions held as empty mappings.
    tool::fs::makedirs(dir + "/module");
    // clang-format off
    Json full = {{"Q20SP3", {{"result", "2"}, {"not_com_count", 13}, {"uncontroll_count", 7}, {"desc", kHostile},
                             {"compat_data", compat_rows(20)}}},
                 {"Q21", {{"result", "0"}, {"not_com_count", 0}, {"uncontroll_count", 0}, {"desc", "兼容"},
                          {"compat_data", Json::array()}}}};
    // clang-format on
    ReportGenerator(full, dir + "/module/full.json", dir + "/module/full.html").generate_module_kabi_file();
    Json empty = Json::object();
    ReportGenerator(empty, dir + "/module/empty.json", dir + "/module/empty.html").generate_module_kabi_file();
    // Unlike the document without keys above, this one names three editions, but none of them has
    // a result, counts or compat_data.
    Json empty_maps = {{"Q20SP3", Json::object()}, {"Q20SP3(2403)", Json::object()}, {"Q21", Json::object()}};
    ReportGenerator(empty_maps, dir + "/module/empty_maps.json", dir + "/module/empty_maps.html")
        .generate_module_kabi_file();
}

TEST(ReportPagesBrowser, EveryPageKind) {
    // The work folder setting is held outside this test, so its old value is kept as a copy and
    // put back below.
    const std::string before = tool::settings::report_work_dir();
    tool::settings::set_report_work_dir(TARNIXER_REPORT_DATA);
    // The folder must outlive the browser run, since the runner serves the pages from it.
    testsupport::TempDir pages{"pages"};
    write_pages(pages.path());
    // Put back as soon as the pages are written; the browser step is given only the finished
    // folder.
    tool::settings::set_report_work_dir(before);

    testsupport::BrowserOptions options;
    options.pages_dir = pages.path();
    testsupport::expect_all_passed(testsupport::run_browser_checks(std::string(REPORT_PAGES_CHECKS) + "/pages.mjs",
                                                                   options));
}

}  // namespace
