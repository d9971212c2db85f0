/*
 * Runs a module of page checks in a Node child process and turns what it prints into data that a
 * gtest can judge. run_browser_checks finds node, confirms that playwright-core can be read,
 * builds the command line and parses the printed RESULT lines into a BrowserRun; a missing
 * prerequisite returns early with status -1, a message and no checks. expect_all_passed then turns
 * such a run into test failures.
 */
#include "report/browser/browser_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"

namespace testsupport {

namespace {

const char kRunnerDir[] = TARNIXER_BROWSER_RUNNER_DIR;

// A non-empty TARNIXER_NODE is returned as it stands, with no search; otherwise the search sees an
// environment that holds at most PATH.
std::string node_program() {
    if (const char* node = std::getenv("TARNIXER_NODE"); node && *node) return node;
    tool::EnvList env;
    if (const char* path = std::getenv("PATH")) env.emplace_back("PATH", path);
    return tool::find_program("node", env);
}

}  // namespace

BrowserRun run_browser_checks(const std::string& checks_module, const BrowserOptions& options) {
    BrowserRun run;
    const std::string node = node_program();
    if (node.empty()) {
        run.output = "node is not installed (scripts/install-deps)";
        return run;
    }
    const std::string module_dir = std::string(kRunnerDir) + "/node_modules/playwright-core";
    if (access(module_dir.c_str(), R_OK) != 0) {
        run.output = "playwright-core is not installed: run scripts/install-deps (npm ci in " +
                     std::string(kRunnerDir) + ")";
        return run;
    }
    tool::Argv argv = {node, std::string(kRunnerDir) + "/run-checks.mjs", "--checks", checks_module};
    if (!options.pages_dir.empty()) argv.insert(argv.end(), {"--pages", options.pages_dir});
    if (!options.server_url.empty()) argv.insert(argv.end(), {"--server", options.server_url});
    for (const std::string& name : options.only) argv.insert(argv.end(), {"--only", name});

    tool::SpawnOptions spawn;
    spawn.timeout = 600;
    spawn.merge_stderr = true;
    const tool::ProcessResult result = tool::run_process(argv, spawn);
    // A run stopped by the 600 limit gets -1 whatever status came back, so it can't count as
    // passed.
    run.status = result.timed_out ? -1 : result.status;
    run.output = result.out;
    for (const std::string& line : tool::py_splitlines(result.out)) {
        if (!tool::starts_with(line, "RESULT ")) continue;
        // "RESULT " is 7 characters long, so the rest of the line is the JSON text.
        const tool::Json summary = tool::json_loads(line.substr(7));
        for (const tool::Json& item : summary.at("checks")) {
            BrowserCheck check;
            check.name = item.at("name").get<std::string>();
            check.ok = item.at("ok").get<bool>();
            for (const tool::Json& problem : item.at("problems")) check.problems.push_back(problem.get<std::string>());
            run.checks.push_back(std::move(check));
        }
    }
    return run;
}

void expect_all_passed(const BrowserRun& run) {
    if (run.checks.empty()) {
        ADD_FAILURE() << "the browser checks did not run (status " << run.status << "):\n" << run.output;
        return;
    }
    for (const BrowserCheck& check : run.checks) {
        if (check.ok) continue;
        std::string text;
        for (const std::string& problem : check.problems) text += "\n  " + problem;
        ADD_FAILURE() << "browser check " << check.name << " failed:" << text;
    }
    // Catches a runner that reported each check as ok but still exited with an error.
    EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace testsupport
