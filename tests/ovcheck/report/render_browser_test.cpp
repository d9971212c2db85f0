// Renders the assessment report with the installed template and opens it in headless chromium.
#include <gtest/gtest.h>

#include "ovcheck/report/render.hpp"
#include "ovcheck/report/render_fixture.hpp"
#include "ovcheck/sys_collector/hostsnapshot.hpp"
#include "ovcheck/sys_collector/hostsnapshot_support.hpp"
#include "report/browser/browser_check.hpp"
#include "support/tempdir.hpp"
#include "tool/fileio.hpp"
#include "tool/settings.hpp"

namespace {

TEST(AssessmentReportBrowser, PagesOpenAndShowTheInputs) {
    testsupport::TempDir d("assessment");
    const std::string templates = tool::settings::assessment_template_dir();
    const std::string pages = d / "pages";
    tool::makedirs(pages);

    rendertest::Inputs in = rendertest::write_fixture_inputs(d / "fixture");
    ovcheck::assessment_render(in.assessment, pages + "/assessment.html", templates, in.snapshot_dir, in.results);

    testing::internal::CaptureStdout();
    ovcheck::assessment_render(d / "missing.json", pages + "/empty.html", templates, d / "no-snapshot", "");
    testing::internal::GetCapturedStdout();

    {
        snaptest::Host host;
        std::string snap = host.scratch("snap");
        ASSERT_TRUE(ovcheck::hostsnapshot_to_json_file_before_migration("22.03", snap));
        ovcheck::assessment_render(in.assessment, pages + "/snapshot.html", templates, snap, in.results);
    }

    testsupport::BrowserOptions options;
    options.pages_dir = pages;
    testsupport::expect_all_passed(
        testsupport::run_browser_checks(std::string(ASSESSMENT_CHECKS) + "/assessment.mjs", options));
}

}  // namespace
