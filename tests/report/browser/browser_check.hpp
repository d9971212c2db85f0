#pragma once
// Runs page checks in headless chromium through the shared runner (run-checks.mjs), for any
// test that needs a page in a real browser. A missing browser or node module fails, never skips.
#include <string>
#include <vector>

namespace testsupport {

struct BrowserCheck {
    std::string name;
    bool ok = false;
    std::vector<std::string> problems;
};

struct BrowserRun {
    int status = -1;     // the runner's exit status: 0 all passed, 1 a check failed, 2 no run
    std::string output;  // everything the runner printed
    std::vector<BrowserCheck> checks;
};

struct BrowserOptions {
    std::string pages_dir;          // folder served on 127.0.0.1, or empty
    std::string server_url;         // server under test, or empty
    std::vector<std::string> only;  // names of the checks to run; empty: all
};

/// Runs the checks module `checks_module` (a .mjs file) against the pages or server.
BrowserRun run_browser_checks(const std::string& checks_module, const BrowserOptions& options);

/// Adds a test failure for a run that did not happen, ran nothing, or had a failing check.
void expect_all_passed(const BrowserRun& run);

}  // namespace testsupport
