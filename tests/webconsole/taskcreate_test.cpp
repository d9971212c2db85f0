// Task creation and the check child, with the stand-in child in place of `tarnixer koji`.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/authkey.hpp"

using webtest::Json;
using webtest::Service;

namespace {

const char* const kCreate = "/api/v1/task/create";

std::string create(const Service& s, const Json& body) {
    Json answer = s.post_json(kCreate, body);
    EXPECT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer["code"], 200);
    EXPECT_EQ(answer["msg"], "success");
    return answer["data"]["id"].get<std::string>();
}

Json task(const Service& s, const std::string& id) { return s.get_json("/api/v1/local/task/" + id)["data"]; }

std::vector<std::string> strings(const Json& list) { return list.get<std::vector<std::string>>(); }

}  // namespace

TEST(TaskCreateTest, PendingRowAndChildArgumentsAndEnvironmentAreExact) {
    Service s;
    const std::string url = "http://koji.example/koji/taskinfo?taskID=7exit2";
    std::string id = create(s, {{"taskinfo_url", url}});
    ASSERT_EQ(id.size(), 36u);

    Json record = webtest::child_record(s, id);
    EXPECT_EQ(strings(record["argv"]),
              (std::vector<std::string>{STANDIN_CHILD, "-o", s.report_dir(), "koji", "-p", url}));
    EXPECT_EQ(strings(record["env"]),
              (std::vector<std::string>{"LANG=en_US.UTF-8",
                                        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/bin:/sbin",
                                        "TARNIXER_LOCAL_WEB_PORT=" + std::to_string(s.port()),
                                        "TARNIXER_SYSROOT=" + s.root(), "in_local=true", "task_id=" + id}));

    // Its only descriptor beyond standard error is its task's lock.
    EXPECT_EQ(record["fds"], Json::parse("[3]"));

    // The child rejected its command line (status 2) before posting: the service ends the task.
    ASSERT_TRUE(Service::wait_for([&] { return task(s, id)["state"] == "fail"; })) << task(s, id).dump();
    Json row = task(s, id);
    EXPECT_EQ(row["fail_code"], "5000");
    EXPECT_EQ(row["fail_reason"], "the check process ended with status 2 before reporting");
    EXPECT_EQ(row["name"], "门禁任务");
    EXPECT_EQ(row["koji_task_url"], url);
    EXPECT_EQ(row["clear_pkg"], true);
    for (const char* k : {"arch", "compare_pkg", "tag", "type", "orig_repo", "target_repo"})
        EXPECT_TRUE(row[k].is_null()) << k;
    EXPECT_EQ(row["report"], Json::array());
    EXPECT_EQ(row["created_at"].get<std::string>().size(), 26u);
    EXPECT_GE(row["updated_at"].get<std::string>(), row["created_at"].get<std::string>());
    EXPECT_NE(s.log().find("running cmd: " + tool::py_repr(strings(record["argv"]))), std::string::npos);
}

TEST(TaskCreateTest, TagReachesTheChildAndTheRowArchAndComparePkgOnlyTheRow) {
    Service s;
    const std::string url = "https://koji/taskinfo?taskID=8exit2";
    std::string id = create(s, {{"taskinfo_url", url},
                                {"tag", "dist-tag"},
                                {"arch", "aarch64"},
                                {"compare_pkg", "bash"},
                                {"clear_pkg", false}});
    Json argv = webtest::child_record(s, id)["argv"];
    EXPECT_EQ(strings(argv),
              (std::vector<std::string>{STANDIN_CHILD, "-o", s.report_dir(), "koji", "-p", url, "-tag", "dist-tag"}));
    Json row = task(s, id);
    EXPECT_EQ(row["tag"], "dist-tag");
    EXPECT_EQ(row["arch"], "aarch64");
    EXPECT_EQ(row["compare_pkg"], "bash");
    EXPECT_EQ(row["clear_pkg"], true);  // written true whatever the request says

    // A null tag counts as no tag.
    std::string id2 = create(s, {{"taskinfo_url", url}, {"tag", nullptr}});
    EXPECT_EQ(strings(webtest::child_record(s, id2)["argv"]).back(), url);
    EXPECT_TRUE(task(s, id2)["tag"].is_null());
}

// A task URL with a user name and password: the child gets it whole, while the stored task, its
// page data, the log and the database show it without them.
TEST(TaskCreateTest, TheStoredAndLoggedTaskUrlHasNoPassword) {
    Service s;
    const std::string url = "http://alice:s3cretPW@koji.example/koji/taskinfo?taskID=9exit2";
    std::string id = create(s, {{"taskinfo_url", url}});
    Json record = webtest::child_record(s, id);
    EXPECT_EQ(strings(record["argv"]).back(), url);
    ASSERT_TRUE(Service::wait_for([&] { return task(s, id)["state"] == "fail"; })) << task(s, id).dump();
    EXPECT_EQ(task(s, id)["koji_task_url"], "http://koji.example/koji/taskinfo?taskID=9exit2");
    EXPECT_NE(s.log().find("running cmd: "), std::string::npos);
    EXPECT_EQ(s.log().find("s3cretPW"), std::string::npos) << s.log();
    EXPECT_EQ(s.standard_output().find("s3cretPW"), std::string::npos);
    EXPECT_EQ(testsupport::read_file(s.db_path()).find("s3cretPW"), std::string::npos);
}

TEST(TaskCreateTest, UnusableRequestsAre600WithNoRowAndNoChild) {
    Service s;
    struct Case {
        const char* name;
        std::string body;
        std::string type = "application/json";
    };
    const Case cases[] = {
        {"no body", ""},
        {"form post", "taskinfo_url=http%3A%2F%2Fk", "application/x-www-form-urlencoded"},
        {"JSON as plain text", R"({"taskinfo_url": "http://k/t"})", "text/plain"},
        {"empty object", "{}"},
        {"empty list", "[]"},
        {"null", "null"},
        {"false", "false"},
        {"zero", "0"},
        {"empty text", "\"\""},
        {"non-empty list", R"(["http://k/t"])"},
        {"no url key", R"({"tag": "t"})"},
        {"empty url", R"({"taskinfo_url": ""})"},
        {"null url", R"({"taskinfo_url": null})"},
        {"false url", R"({"taskinfo_url": false})"},
        {"number url", R"({"taskinfo_url": 12})"},
        {"not a web url", R"({"taskinfo_url": "ftp://k/t"})"},
        {"url as an option", R"({"taskinfo_url": "-o/etc"})"},
        {"bare scheme", R"({"taskinfo_url": "http://"})"},
        {"empty tag", R"({"taskinfo_url": "http://k/t", "tag": ""})"},
        {"tag as an option", R"({"taskinfo_url": "http://k/t", "tag": "-o"})"},
        {"number tag", R"({"taskinfo_url": "http://k/t", "tag": 3})"},
    };
    for (const Case& c : cases) {
        auto res = s.post(kCreate, c.body, c.type);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, 200) << c.name;
        EXPECT_EQ(res->body, R"({"code": 600, "msg": "input param error", "data": null})") << c.name;
    }
    EXPECT_EQ(s.sql("SELECT count(*) FROM task"), Json::parse("[[0]]"));
    EXPECT_FALSE(std::filesystem::exists(s.report_dir()));  // no child ever ran

    auto broken = s.post(kCreate, R"({"taskinfo_url": )");
    EXPECT_EQ(broken->status, 400);
}

TEST(TaskCreateTest, StoreRefusalIs801AndStartsNoChild) {
    Service s;
    s.sql("CREATE TRIGGER refuse BEFORE INSERT ON task BEGIN SELECT RAISE(ABORT, 'store is closed'); END");
    auto res = s.post(kCreate, R"({"taskinfo_url": "http://k/t"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"code": 801, "msg": "store is closed", "data": null})");
    EXPECT_FALSE(std::filesystem::exists(s.report_dir()));
    EXPECT_TRUE(std::filesystem::is_empty(s.cwd() + "/tasks"));  // the refused task's lock went too
    s.sql("DROP TRIGGER refuse");
    // The failed request left no session behind: the next one stores its row.
    EXPECT_EQ(s.post_json(kCreate, {{"taskinfo_url", "http://k/texit2"}})["code"], 200);
}

TEST(TaskCreateTest, AChildThatCannotStartIs500AndTheTaskFails) {
    Service s({.env = {{"TARNIXER_WEBCONSOLE_TARNIXER", "/nonexistent/tarnixer"}}});
    auto res = s.post(kCreate, R"({"taskinfo_url": "http://k/t"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(s.sql("SELECT state, fail_code, fail_reason FROM task"),
              Json::parse(R"([["fail", "5000", "the check process could not be started: )"
                          R"([Errno 2] No such file or directory: '/nonexistent/tarnixer'"]])"));
    EXPECT_TRUE(std::filesystem::is_empty(s.cwd() + "/tasks"));
}

TEST(TaskCreateTest, TwoTasksRunTwoChildrenThatReportBackAndLeaveNoZombie) {
    Service s;
    std::string a = create(s, {{"taskinfo_url", "http://koji/taskinfo?taskID=1slow"}, {"tag", "t1"}});
    std::string b = create(s, {{"taskinfo_url", "http://koji/taskinfo?taskID=2slow"}});
    EXPECT_NE(a, b);
    Json ra = webtest::child_record(s, a), rb = webtest::child_record(s, b);
    EXPECT_NE(ra["pid"], rb["pid"]);
    // Both run side by side: each sleeps before posting.
    int zombies = 0;
    EXPECT_EQ(s.children(&zombies).size(), 2u);

    for (const auto& [id, tag] : {std::pair{a, std::string("t1")}, std::pair{b, std::string("None")}}) {
        ASSERT_TRUE(Service::wait_for([&] { return task(s, id)["report"].size() == 1; })) << id;
        Json row = task(s, id);
        EXPECT_EQ(row["state"], "success");
        EXPECT_EQ(row["fail_code"], "");
        EXPECT_EQ(row["fail_reason"], "");
        Json report = row["report"][0];
        EXPECT_EQ(report["task_id"], id);
        EXPECT_EQ(report["arch"], "x86_64");
        EXPECT_EQ(report["json_report"], id + "-x86_64.json");
        EXPECT_EQ(report["html_report"], id + "-x86_64.html");
        EXPECT_EQ(report["compatible_result_code"], "0");
        EXPECT_EQ(report["compatible_result_message"], "兼容");
        EXPECT_EQ(report["tag"], tag);
        // The report downloads by the name the row holds.
        auto html = s.get("/api/v1/files/" + id + "-x86_64.html");
        EXPECT_EQ(html->body, "<html><body>report " + id + "</body></html>");
    }
    ASSERT_TRUE(Service::wait_for([&] { return s.children().empty(); })) << "children left: " << s.children().size();
    // Every post of the children was answered with success.
    for (const std::string& id : {a, b})
        EXPECT_EQ(
            tool::json_dumps(tool::json_loads(testsupport::read_file(s.report_dir() + "/" + id + ".answers.json"))),
            R"([{"code": 200, "msg": "success"}, {"code": 200, "msg": "success"}, {"code": 200, "msg": "success"}])");
}

TEST(TaskCreateTest, WithTheKeyCheckTheChildsPostsCarryTheDayKey) {
    Service s({.args = {"-sec"}});
    std::string key = "?key=" + tool::calc_auth_key();
    Json answer = s.post_json(std::string(kCreate) + key, {{"taskinfo_url", "http://koji/taskinfo?taskID=3"}});
    std::string id = answer["data"]["id"].get<std::string>();
    ASSERT_TRUE(Service::wait_for([&] {
        return s.get_json("/api/v1/task/" + id + key)["data"]["report"].size() == 1;
    }));
    EXPECT_EQ(s.get_json("/api/v1/task/" + id + key)["data"]["state"], "success");
}
