#include "report/browser/browser_check.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

const std::string kSelftest = std::string(TARNIXER_BROWSER_RUNNER_DIR) + "/selftest";

TEST(BrowserHarness, RefusesErrorsDialogsAndOutsideRequests) {
    testsupport::BrowserOptions options;
    options.pages_dir = kSelftest;
    const testsupport::BrowserRun run = testsupport::run_browser_checks(kSelftest + "/checks.mjs", options);
    ASSERT_EQ(run.checks.size(), 6u) << run.output;
    EXPECT_EQ(run.status, 1);
    const std::map<std::string, std::string> expected = {
        {"page error", "page error: missingFunction is not defined"},
        {"console error", "console error: broken"},
        {"unexpected dialog", "unexpected alert: hello"},
        {"request leaving the pages", "request left the pages: http://127.0.0.1:9/outside"},
        {"failed assertion", "Expected values to be strictly equal"},
    };
    for (const testsupport::BrowserCheck& check : run.checks) {
        SCOPED_TRACE(check.name);
        auto it = expected.find(check.name);
        if (it == expected.end()) {
            EXPECT_TRUE(check.ok) << run.output;
            continue;
        }
        EXPECT_FALSE(check.ok);
        ASSERT_FALSE(check.problems.empty());
        EXPECT_NE(check.problems.front().find(it->second), std::string::npos) << check.problems.front();
    }
}

TEST(BrowserHarness, MissingBrowserFailsTheRun) {
    const char* saved = std::getenv("TARNIXER_CHROMIUM");
    const std::string before = saved ? saved : "";
    setenv("TARNIXER_CHROMIUM", "/nonexistent/chromium", 1);
    testsupport::BrowserOptions options;
    options.pages_dir = kSelftest;
    const testsupport::BrowserRun run = testsupport::run_browser_checks(kSelftest + "/checks.mjs", options);
    if (saved)
        setenv("TARNIXER_CHROMIUM", before.c_str(), 1);
    else
        unsetenv("TARNIXER_CHROMIUM");
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.checks.empty());
    EXPECT_NE(run.output.find("no browser at /nonexistent/chromium"), std::string::npos) << run.output;
    EXPECT_NONFATAL_FAILURE(testsupport::expect_all_passed(run), "did not run");
}

}  // namespace
