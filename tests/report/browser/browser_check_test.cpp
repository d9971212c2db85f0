/*
 * Tests the browser harness itself by giving it pages and servers whose outcome is known in
 * advance. The first test serves the selftest folder and expects seven named checks to fail for
 * the right reason; the second lets a page fetch from a local HTTP server; the third points the
 * runner at a browser that doesn't exist. Failing runs are inspected field by field, because
 * expect_all_passed would fail the test itself.
 */
#include "report/browser/browser_check.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "support/httpserver.hpp"

namespace {

const std::string kSelftest = std::string(TARNIXER_BROWSER_RUNNER_DIR) + "/selftest";

TEST(BrowserHarness, RefusesErrorsDialogsAndOutsideRequests) {
    testsupport::BrowserOptions options;
    options.pages_dir = kSelftest;
    const testsupport::BrowserRun run = testsupport::run_browser_checks(kSelftest + "/checks.mjs", options);
    // Seven of the nine names are in the map below and must fail; the other two must pass. Status
    // 1 goes with a run that took place but had failing checks.
    ASSERT_EQ(run.checks.size(), 9u) << run.output;
    EXPECT_EQ(run.status, 1);
    const std::map<std::string, std::string> expected = {
        {"page error", "page error: missingFunction is not defined"},
        {"console error", "console error: broken"},
        {"unexpected dialog", "unexpected alert: hello"},
        {"request leaving the pages", "request left the pages: http://127.0.0.1:9/outside"},
        {"failed assertion", "Expected values to be strictly equal"},
        // Without a Chinese font the browser draws boxes, or a font the page never chose.
        {"Chinese text in a fallback font", "Chinese text \"应用兼容性评估\" drawn with "},
        {"no Chinese text to look at", "no Chinese text under body"},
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
        // Only the first problem is compared, and as a substring, so text that varies, such as the
        // font after "drawn with ", doesn't matter.
        EXPECT_NE(check.problems.front().find(it->second), std::string::npos) << check.problems.front();
    }
}

TEST(BrowserHarness, ServerUnderTest) {
    testsupport::HttpServer server;
    server.on("/app/index.html",
              testsupport::HttpReply{200,
                                     {{"Content-Type", "text/html; charset=utf-8"}},
                                     "<!DOCTYPE html><html><head><title>app</title></head><body>"
                                     "<p id=\"out\"></p><script>fetch('/api/state').then((r) => r.text())"
                                     ".then((t) => { document.getElementById('out').textContent = t;"
                                     " document.title = 'api ok'; });</script></body></html>"});
    server.on("/api/state",
              testsupport::HttpReply{200, {{"Content-Type", "application/json"}}, "{\"state\": \"success\"}"});
    // Browsers may ask for this icon unprompted; the 204 gives that request a success reply with
    // no body.
    server.on("/favicon.ico", testsupport::HttpReply{204, {}, ""});
    testsupport::BrowserOptions options;
    options.server_url = server.url("/");
    testsupport::expect_all_passed(testsupport::run_browser_checks(kSelftest + "/server_checks.mjs", options));
}

TEST(BrowserHarness, MissingBrowserFailsTheRun) {
    const char* saved = std::getenv("TARNIXER_CHROMIUM");
    // Copied because setenv may invalidate the pointer from getenv; afterwards saved only tells a
    // variable that was set, even to an empty string, from one that was not.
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
    // The macro wants exactly one non-fatal failure containing this text. expect_all_passed
    // returns right after reporting the empty list, so status 2 doesn't add a second one.
    EXPECT_NONFATAL_FAILURE(testsupport::expect_all_passed(run), "did not run");
}

}  // namespace
