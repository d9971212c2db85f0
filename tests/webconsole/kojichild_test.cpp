// The service with the real `tarnixer koji` as its check child, against the Koji test hub: a task
// created over HTTP runs to its end and is read back through the service's own answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/fixtures.hpp"
#include "support/kojihub.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"

using webtest::Json;
using webtest::Service;

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const Strings kOrigin = {"tnlib-1.0-1.x86_64.rpm", "tnlib-devel-1.0-1.x86_64.rpm", "tnlib-data-1.0-1.noarch.rpm",
                         "tnlib-debuginfo-1.0-1.x86_64.rpm", "tnlib-1.0-1.src.rpm"};
const Strings kTarget = {"tnlib-2.0-1.src.rpm", "tnlib-2.0-1.x86_64.rpm", "tnlib-devel-2.0-1.x86_64.rpm",
                         "tnlib-data-2.0-1.noarch.rpm", "tnlib-debuginfo-2.0-1.x86_64.rpm"};

std::vector<testsupport::HubFile> files(const Strings& names) {
    std::vector<testsupport::HubFile> out;
    for (const auto& n : names)
        out.emplace_back(n.ends_with(".src.rpm") ? testsupport::fixture_srpm(n, "localbuild")
                                                 : testsupport::fixture_rpm(n, "localbuild"));
    return out;
}

// Task 42 builds tnlib 2.0 for target "ov10", whose tag holds tnlib 1.0; the build tag's
// repository holds the origin packages.
struct Scenario {
    testsupport::KojiHub hub;
    Service service{{.env = {{"TARNIXER_WEBCONSOLE_TARNIXER", TARNIXER_PROGRAM}}}};

    Scenario() {
        int origin = hub.add_build("tnlib-1.0-1", files(kOrigin));
        hub.add_build("tnlib-2.0-1", files(kTarget));
        hub.tag_build("ov10", origin);
        hub.add_build_task(42, "ov10", files(kTarget));
        Strings repo(kOrigin.begin(), kOrigin.end() - 1);
        repo.push_back("tnuser-1.0-1.noarch.rpm");
        hub.add_repo("ov10-build", "x86_64", files(repo));
    }

    // Creates the task as the browser does and waits until its child has ended.
    std::string run(long long koji_task) {
        Json answer = service.post_json("/api/v1/task/create", {{"taskinfo_url", hub.task_url(koji_task)}});
        EXPECT_EQ(answer["code"], 200) << answer.dump();
        std::string id = answer["data"]["id"].get<std::string>();
        // The child posts before it ends and the service reaps it: no child left means no post to come.
        bool ended = Service::wait_for([&] { return service.children().empty(); }, 300);
        EXPECT_TRUE(ended) << "task still " << task(id)["state"] << "\n" << service.log();
        std::string state = task(id)["state"].get<std::string>();
        EXPECT_TRUE(state != "pending" && state != "running") << state << "\n" << service.log();
        return id;
    }

    Json task(const std::string& id) const {
        Json answer = service.get_json("/api/v1/task/" + id);
        EXPECT_EQ(answer["code"], 200) << answer.dump();
        return answer["data"];
    }
};

}  // namespace

TEST(WebconsoleKojiChild, ATaskOfTheHubEndsInSuccessWithItsReportsServed) {
    Scenario sc;
    const std::string id = sc.run(42);
    const Service& s = sc.service;

    Json row = sc.task(id);
    EXPECT_EQ(row["state"], "success") << row.dump() << "\n" << s.log();
    EXPECT_EQ(row["koji_task_url"], sc.hub.task_url(42));
    ASSERT_EQ(row["report"].size(), 1u) << row.dump();
    Json report = row["report"][0];
    EXPECT_EQ(report["task_id"], id);
    EXPECT_EQ(report["arch"], "x86_64");
    EXPECT_EQ(report["tag"], "ov10-build");
    const std::string json_name = report["json_report"].get<std::string>();
    const std::string html_name = report["html_report"].get<std::string>();
    // The rows hold base names; the files are in the directory the service gave the child.
    for (const std::string& name : {json_name, html_name}) {
        EXPECT_EQ(name, tool::ospath::basename(name));
        EXPECT_TRUE(fs::is_regular_file(s.report_dir() + "/" + name)) << name;
    }
    EXPECT_TRUE(json_name.ends_with(".json")) << json_name;
    EXPECT_TRUE(html_name.ends_with(".html")) << html_name;

    Json document = tool::json_load_file(s.report_dir() + "/" + json_name);
    EXPECT_EQ(document.at("summary_info").at("origin_srpm"), "tnlib-1.0-1.src.rpm");
    EXPECT_EQ(document.at("summary_info").at("koji_repo"),
              sc.hub.base_url() + "/kojifiles/repos/ov10-build/latest/x86_64");
    // tnlib 2.0 drops what 1.0 offered: the verdict is "不通过", stored as the text of its code.
    EXPECT_EQ(report["compatible_result_code"], "2");
    EXPECT_EQ(report["compatible_result_message"], "不通过");

    // The task list finds the same entry.
    Json found = s.get_json("/api/v1/local/task/search?state=success")["data"];
    EXPECT_EQ(found["total"], 1);
    ASSERT_EQ(found["result"].size(), 1u);
    EXPECT_EQ(found["result"][0], row);
    EXPECT_EQ(s.get_json("/api/v1/local/task/" + id)["data"], row);

    // Both reports download byte for byte under the names the row holds.
    for (const auto& [name, type] : {std::pair{json_name, std::string("application/json")},
                                     std::pair{html_name, std::string("text/html; charset=utf-8")}}) {
        auto res = s.get("/api/v1/files/" + name);
        ASSERT_TRUE(res) << name;
        EXPECT_EQ(res->status, 200) << name;
        EXPECT_EQ(res->get_header_value("Content-Type"), type) << name;
        EXPECT_EQ(res->get_header_value("Content-Disposition").rfind("attachment; filename=\"" + name + "\"", 0), 0u);
        EXPECT_EQ(res->body, testsupport::read_file(s.report_dir() + "/" + name)) << name;
    }

    // The child ran under the service's system root: its log is the service's log file.
    EXPECT_NE(s.log().find("run koji: "), std::string::npos) << s.log();
    EXPECT_NE(s.log().find("update report: success, task_id " + id), std::string::npos) << s.log();
}

TEST(WebconsoleKojiChild, AnUnknownKojiTaskEndsInFailWithTheChildsError) {
    Scenario sc;
    const std::string id = sc.run(4242);
    Json row = sc.task(id);
    EXPECT_EQ(row["state"], "fail") << row.dump() << "\n" << sc.service.log();
    // Without a tag the check reads it from the task, which the hub does not know.
    EXPECT_EQ(row["fail_code"], "1012");
    EXPECT_EQ(row["fail_reason"], "parse tag error");
    EXPECT_EQ(row["report"], Json::array());
    Json found = sc.service.get_json("/api/v1/local/task/search?state=fail")["data"];
    EXPECT_EQ(found["total"], 1);
    ASSERT_EQ(found["result"].size(), 1u);
    EXPECT_EQ(found["result"][0], row);
    EXPECT_TRUE(!fs::exists(sc.service.report_dir()) || fs::is_empty(sc.service.report_dir()));
}

namespace {

// The built programs at their places in a build tree of a checkout of our own, linked where one
// file system allows and copied where not: each looks for the others from its own path.
void place(const std::string& built, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    std::error_code ec;
    fs::create_hard_link(built, at, ec);
    if (ec) fs::copy_file(built, at);
}

}  // namespace

TEST(WebconsoleKojiChild, StartedFromTheCheckoutOrItsBuildTreeTheServiceStartsTheBuiltTarnixer) {
    testsupport::TempDir checkout("checkout");
    const std::string build = checkout / "build";
    place(WEBCONSOLE_PROGRAM, build + "/webconsole/webconsole");
    place(TARNIXER_PROGRAM, build + "/tarnixer");
    place(KOJI_PROGRAM, build + "/koji");
    testsupport::write_file(build + "/CMakeCache.txt", "# the build tree's mark\n");
    testsupport::KojiHub hub;
    for (const std::string& cwd : {checkout.path(), build}) {
        SCOPED_TRACE(cwd);
        // No setting names the program: the service finds it as a user's start leaves it.
        Service service({.env = {{"TARNIXER_WEBCONSOLE_TARNIXER", ""}},
                         .program = build + "/webconsole/webconsole",
                         .workdir = cwd});
        Json answer = service.post_json("/api/v1/task/create", {{"taskinfo_url", hub.task_url(4242)}});
        ASSERT_EQ(answer["code"], 200) << answer.dump() << "\n" << service.log();
        const std::string id = answer["data"]["id"].get<std::string>();
        EXPECT_TRUE(Service::wait_for([&] { return service.children().empty(); }, 300)) << service.log();
        EXPECT_NE(service.log().find("running cmd: ['" + build + "/tarnixer', '-o'"), std::string::npos)
            << service.log();
        // The child ran: it posted its states, and its Koji client, found beside it, asked the hub.
        Json row = service.get_json("/api/v1/task/" + id)["data"];
        EXPECT_EQ(row["state"], "fail") << row.dump() << "\n" << service.log();
        EXPECT_EQ(row["fail_code"], "1012") << row.dump();
        EXPECT_TRUE(fs::exists(cwd + "/local_checker.db"));
    }
}
