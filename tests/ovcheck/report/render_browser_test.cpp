// Renders the assessment report with the installed template and opens it in headless chromium.
#include <gtest/gtest.h>

#include "ovcheck/report/render.hpp"
#include "ovcheck/report/render_fixture.hpp"
#include "ovcheck/sys_collector/hostsnapshot.hpp"
#include "ovcheck/sys_collector/hostsnapshot_support.hpp"
#include "report/browser/browser_check.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/config/settings.hpp"
#include "tool/fs/dirs.hpp"

namespace {

// Four pages go into one directory and a single browser run then looks at them, so the pages must
// all be written before the last statement. The first three calls leave the check outcome out; the
// fourth passes one.
TEST(AssessmentReportBrowser, PagesOpenAndShowTheInputs) {
    testsupport::TempDir d("assessment");
    const std::string templates = tool::settings::assessment_template_dir();
    const std::string pages = d / "pages";
    tool::fs::makedirs(pages);

    rendertest::Inputs in = rendertest::write_fixture_inputs(d / "fixture");
    ovcheck::assessment_render(in.assessment, pages + "/assessment.html", templates, in.snapshot_dir, in.results);

    // The missing assessment file makes the renderer print its read error to standard output. The
    // capture keeps that line out of the test log, and the text is dropped because this test is
    // about the page.
    testing::internal::CaptureStdout();
    ovcheck::assessment_render(d / "missing.json", pages + "/empty.html", templates, d / "no-snapshot", "");
    testing::internal::GetCapturedStdout();

    {
        snaptest::Host host;
        std::string snap = host.scratch("snap");
        // A failing ASSERT leaves the whole test, so a snapshot that could not be taken ends it
        // before the browser starts.
        ASSERT_TRUE(ovcheck::hostsnapshot_to_json_file_before_migration("22.03", snap));
        ovcheck::assessment_render(in.assessment, pages + "/snapshot.html", templates, snap, in.results);
    }

    // A check that failed at its second application: the first keeps its verdicts, the second
    // (its error record) and the third (never started) have none.
    {
        tool::Json records = tool::json_loads(tool::read_file(in.results));
        // Two records stand against three applications in the outcome below. The last record has
        // index 1, so the page has verdicts for index 0 and none for indexes 1 and 2.
        tool::Json failed = tool::Json::array({records[0],
                                               {{"app_path", "/tmp/tool-2.3.tar.gz"},
                                                {"interface_num", 0},
                                                {"func_deps_result", 1},
                                                {"pkg_deps_list", tool::Json::array()},
                                                {"func_deps_list", tool::Json::array()},
                                                {"provides", tool::Json::array()},
                                                {"requires", tool::Json::array()},
                                                {"has_rpath", false}}});
        testsupport::write_file(d / "failed.json", tool::json_dumps(failed));
        // State -1 marks the failed check. Its reason ends in markup, which gives the page a
        // hostile string outside the JSON inputs as well.
        ovcheck::assessment_render(in.assessment, pages + "/failed.html", templates, in.snapshot_dir, d / "failed.json",
                                   ovcheck::CheckOutcome{-1,
                                                         "无法识别或不支持的文件类型" + rendertest::kHostile,
                                                         {"/opt/app-one/", "/tmp/tool-2.3.tar.gz", "/srv/later"}});
    }

    testsupport::BrowserOptions options;
    options.pages_dir = pages;
    testsupport::expect_all_passed(testsupport::run_browser_checks(std::string(ASSESSMENT_CHECKS) + "/assessment.mjs",
                                                                   options));
}

}  // namespace
