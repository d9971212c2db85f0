// The committed browser interface in headless chromium against the real webconsole with "-sec"
// and the stand-in check child: create, watch, download, delete, values as text, paging.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.hpp"
#include "report/browser/browser_check.hpp"
#include "tool/config/authkey.hpp"

using webtest::Json;
using webtest::Options;
using webtest::Service;

namespace {

const std::string kChecks = WEBCONSOLE_BROWSER_CHECKS;

// Runs the named checks against `s`, the day's key handed to them in WEBCONSOLE_CHECK_KEY.
void run_checks(const Service& s, const std::vector<std::string>& only) {
    ::setenv("WEBCONSOLE_CHECK_KEY", tool::calc_auth_key().c_str(), 1);
    testsupport::BrowserOptions options;
    options.server_url = "http://127.0.0.1:" + std::to_string(s.port()) + "/";
    options.only = only;
    const testsupport::BrowserRun run = testsupport::run_browser_checks(kChecks, options);
    ::unsetenv("WEBCONSOLE_CHECK_KEY");
    EXPECT_EQ(run.checks.size(), only.size()) << run.output;
    testsupport::expect_all_passed(run);
}

Options secured() { return {.args = {"-sec"}, .env = {{"TARNIXER_WEB_GUI_DIR", WEB_GUI_SOURCE}}}; }

}  // namespace

TEST(BrowserTest, CreateWatchDownloadDeleteAndMarkupAsText) {
    Service s(secured());
    run_checks(s, {"task lifecycle", "markup shows as text"});

    // What the page did reached the store and the child unchanged: the first task is gone, the
    // second kept its URL and tag as typed and gave them to its child as they were.
    const Json rows = s.sql("SELECT id, koji_task_url, tag, arch, state FROM task");
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    const std::string id = rows[0][0].get<std::string>();
    const std::string url = "http://koji.example/koji/taskinfo?taskID=7&n=<img src=x onerror=alert(1)><b>bold</b>";
    EXPECT_EQ(rows[0], Json({id, url, "<i>tag</i>&amp;", "<s>x86_64</s>", "success"}));
    const Json record = webtest::child_record(s, id);
    const Json argv_tail(record["argv"].begin() + 3, record["argv"].end());
    EXPECT_EQ(argv_tail, Json({"koji", "-p", url, "-tag", "<i>tag</i>&amp;"}));

    int zombies = -1;
    EXPECT_TRUE(Service::wait_for([&] { return s.children(&zombies).empty(); }));
    EXPECT_EQ(zombies, 0);
}

TEST(BrowserTest, Paging) {
    Service s(secured());
    // 23 tasks a minute apart, t22 the newest, t05 failed; the ids sort like their names.
    std::string insert;
    for (int i = 0; i < 23; ++i) {
        char row[256];
        std::snprintf(row, sizeof row,
                      "INSERT INTO task (id, name, koji_task_url, state, created_at, updated_at) VALUES "
                      "('t%02d', 'seed-%02d', 'http://koji.example/koji/taskinfo?taskID=%d', '%s', "
                      "'2026-03-01 10:%02d:00.000000', '2026-03-01 10:%02d:00.000000');",
                      i, i, i, i == 5 ? "fail" : "success", i, i);
        insert += row;
    }
    s.sql(insert);
    run_checks(s, {"paging"});
    EXPECT_EQ(s.sql("SELECT id FROM task ORDER BY id LIMIT 3"), Json::parse(R"([["t03"], ["t04"], ["t05"]])"));
}
