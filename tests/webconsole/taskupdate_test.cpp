// Task state updates, report inserts and task deletion.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <thread>

#include "harness.hpp"

using webtest::Json;
using webtest::Service;

namespace {

void seed_task(const Service& s, const std::string& id) {
    s.sql("INSERT INTO task (id, name, koji_task_url, state, clear_pkg, created_at, updated_at) VALUES ('" + id +
          "', 'n', 'http://k', 'pending', 1, '2024-01-01 00:00:00.000000', '2024-01-01 00:00:00.000000')");
}

const Json kRunning = {{"state", "running"}, {"fail_code", ""}, {"fail_reason", ""}};

Json report_body() {
    return {{"arch", "x86_64"},
            {"json_file_name", "r.json"},
            {"html_file_name", "r.html"},
            {"compatible_result_code", "1"},
            {"compatible_result_message", "需要分析"},
            {"tag", "None"}};
}

}  // namespace

TEST(TaskUpdateTest, StateUpdateChangesStateFailFieldsAndUpdatedAtOnly) {
    Service s;
    seed_task(s, "a");
    Json before = s.get_json("/api/v1/task/a")["data"];
    auto res = s.post("/api/v1/local/task/update/a", tool::json_dumps(kRunning));
    EXPECT_EQ(res->body, R"({"code": 200, "msg": "success"})");
    Json after = s.get_json("/api/v1/task/a")["data"];
    EXPECT_EQ(after["state"], "running");
    EXPECT_EQ(after["fail_code"], "");
    EXPECT_EQ(after["fail_reason"], "");
    EXPECT_GT(after["updated_at"].get<std::string>(), before["updated_at"].get<std::string>());
    for (const char* k : {"id", "name", "koji_task_url", "created_at", "clear_pkg", "tag", "arch"})
        EXPECT_EQ(after[k], before[k]) << k;

    s.post_json("/api/v1/local/task/update/a", {{"state", "fail"}, {"fail_code", "5000"}, {"fail_reason", "坏"}});
    EXPECT_EQ(s.sql("SELECT state, fail_code, fail_reason FROM task"), Json::parse(R"([["fail", "5000", "坏"]])"));
    // A failed task stays failed when a check reports it running or pending again; "success" still counts.
    for (const char* state : {"running", "pending"}) {
        EXPECT_EQ(s.post_json("/api/v1/local/task/update/a",
                              {{"state", state}, {"fail_code", ""}, {"fail_reason", ""}}),
                  Json::parse(R"({"code": 200, "msg": "success"})"));
        EXPECT_EQ(s.sql("SELECT state, fail_code, fail_reason FROM task"), Json::parse(R"([["fail", "5000", "坏"]])"))
            << state;
    }
    s.post_json("/api/v1/local/task/update/a", {{"state", "success"}, {"fail_code", ""}, {"fail_reason", ""}});
    EXPECT_EQ(s.sql("SELECT state, fail_code, fail_reason FROM task"), Json::parse(R"([["success", "", ""]])"));
    s.post_json("/api/v1/local/task/update/a", kRunning);
    EXPECT_EQ(s.sql("SELECT state FROM task"), Json::parse(R"([["running"]])"));

    // No such task: success, and no row is made.
    EXPECT_EQ(s.post("/api/v1/local/task/update/none", tool::json_dumps(kRunning))->body,
              R"({"code": 200, "msg": "success"})");
    EXPECT_EQ(s.sql("SELECT count(*) FROM task"), Json::parse("[[1]]"));
}

TEST(TaskUpdateTest, BodiesThatAreMissingOrIncomplete) {
    Service s;
    seed_task(s, "a");
    struct Case {
        const char* name;
        std::string body;
        std::string type;
        int status;
        std::string answer;  // for HTTP 200
    };
    const std::string no_body = R"({"code": 702, "msg": "update task need request body"})";
    const Case cases[] = {
        {"empty object", "{}", "application/json", 200, no_body},
        {"null", "null", "application/json", 200, no_body},
        {"zero", "0", "application/json", 200, no_body},
        {"not JSON typed", tool::json_dumps(kRunning), "text/plain", 200, no_body},
        {"nothing", "", "application/json", 200, no_body},
        {"no fail_reason", R"({"state": "x", "fail_code": ""})", "application/json", 500, ""},
        {"null state", R"({"state": null, "fail_code": "", "fail_reason": ""})", "application/json", 500, ""},
        {"list state", R"({"state": [1], "fail_code": "", "fail_reason": ""})", "application/json", 500, ""},
        {"a list body", R"(["running"])", "application/json", 500, ""},
        {"broken JSON", R"({"state": )", "application/json", 400, ""},
    };
    for (const Case& c : cases) {
        auto res = s.post("/api/v1/local/task/update/a", c.body, c.type);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(res->body, c.answer) << c.name;
        }
    }
    EXPECT_EQ(s.sql("SELECT state, fail_code FROM task"), Json::parse(R"([["pending", null]])"));
}

TEST(ReportUpdateTest, RowsAreInsertedAsSent) {
    Service s;
    const std::string path = "/api/v1/local/report/update/never-created";
    EXPECT_EQ(s.post(path, tool::json_dumps(report_body()))->body, R"({"code": 200, "msg": "success"})");
    EXPECT_EQ(s.post(path, tool::json_dumps(report_body()))->body, R"({"code": 200, "msg": "success"})");
    Json bare = {{"arch", "aarch64"}, {"compatible_result_code", 2}, {"compatible_result_message", "m"}};
    s.post_json(path, bare);
    Json with_null_tag = bare;
    with_null_tag["tag"] = nullptr;
    s.post_json(path, with_null_tag);
    Json with_tag = bare;
    with_tag["tag"] = "None";
    s.post_json(path, with_tag);

    Json rows = s.sql("SELECT id, task_id, arch, json_report, html_report, compatible_result_code, "
                      "compatible_result_message, tag FROM report ORDER BY id");
    // A row posted again (the child lost the answer and tried once more) is stored once: the
    // same body twice, and a missing tag as a null one; the number 2 is stored as the text "2".
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    EXPECT_EQ(rows[0], Json::parse(R"([1, "never-created", "x86_64", "r.json", "r.html", "1", "需要分析", "None"])"));
    EXPECT_EQ(rows[1], Json::parse(R"([2, "never-created", "aarch64", null, null, "2", "m", null])"));
    EXPECT_EQ(rows[2], Json::parse(R"([3, "never-created", "aarch64", null, null, "2", "m", "None"])"));
    s.post_json(path, {{"arch", "aarch64"}, {"compatible_result_code", "2"}, {"compatible_result_message", "m"}});
    // The same row for another task is that task's own.
    s.post_json("/api/v1/local/report/update/other", report_body());
    EXPECT_EQ(s.sql("SELECT count(*) FROM report"), Json::parse("[[4]]"));
    // The log shows the body as received, non-ASCII escaped.
    EXPECT_NE(
        s.log().find(R"(report update:{"arch": "x86_64", "json_file_name": "r.json", "html_file_name": "r.html", )"
                     R"("compatible_result_code": "1", "compatible_result_message": "\u9700\u8981\u5206\u6790", )"
                     R"("tag": "None"})"),
        std::string::npos);
}

TEST(ReportUpdateTest, RefusedRowsAndMissingBodies) {
    Service s;
    const std::string path = "/api/v1/local/report/update/t";
    Json null_arch = report_body();
    null_arch["arch"] = nullptr;
    EXPECT_EQ(s.post(path, tool::json_dumps(null_arch))->body,
              R"({"code": 802, "msg": "NOT NULL constraint failed: report.arch", "data": null})");
    Json list_tag = report_body();
    list_tag["tag"] = Json::array({"a"});
    EXPECT_EQ(s.post(path, tool::json_dumps(list_tag))->body,
              R"({"code": 802, "msg": "Error binding parameter 8: type 'list' is not supported", "data": null})");
    for (const char* key : {"arch", "compatible_result_code", "compatible_result_message"}) {
        Json body = report_body();
        body.erase(key);
        EXPECT_EQ(s.post(path, tool::json_dumps(body))->status, 500) << key;
    }
    for (const char* body : {"{}", "[]", "\"\"", "false"})
        EXPECT_EQ(s.post(path, body)->body, R"({"code": 703, "msg": "update report need request body"})") << body;
    EXPECT_EQ(s.sql("SELECT count(*) FROM report"), Json::parse("[[0]]"));
    // The request after a store error runs on a fresh session.
    EXPECT_EQ(s.post_json(path, report_body())["code"], 200);
}

TEST(TaskDeleteTest, DeletesListedTasksAndKeepsTheirReports) {
    Service s;
    for (const char* id : {"a", "b", "c"}) seed_task(s, id);
    s.post_json("/api/v1/local/report/update/a", report_body());
    const std::string path = "/api/v1/local/task/delete";
    const std::string ok = R"({"code": 200, "msg": "success"})";
    EXPECT_EQ(s.post(path, R"({"task_ids": []})")->body, ok);
    EXPECT_EQ(s.sql("SELECT count(*) FROM task"), Json::parse("[[3]]"));
    EXPECT_EQ(s.post(path, R"({"task_ids": ["a", "missing"]})")->body, ok);
    EXPECT_EQ(s.sql("SELECT id FROM task ORDER BY id"), Json::parse(R"([["b"], ["c"]])"));
    EXPECT_EQ(s.sql("SELECT task_id FROM report"), Json::parse(R"([["a"]])"));
    EXPECT_EQ(s.get("/api/v1/task/a")->body, R"({"code": 601, "msg": "task not exists", "data": null})");

    for (const char* body : {"{}", "null", "[]", "0"})
        EXPECT_EQ(s.post(path, body)->body, R"({"code": 702, "msg": "delete need request body"})") << body;
    EXPECT_EQ(s.post(path, R"({"task_ids": ["b"]})", "application/x-www-form-urlencoded")->body,
              R"({"code": 702, "msg": "delete need request body"})");
    for (const char* body : {R"({"other": 1})", R"({"task_ids": "b"})", R"({"task_ids": null})", R"({"task_ids": 3})",
                             R"({"task_ids": [["b"]]})"})
        EXPECT_EQ(s.post(path, body)->status, 500) << body;
    EXPECT_EQ(s.sql("SELECT id FROM task ORDER BY id"), Json::parse(R"([["b"], ["c"]])"));

    // Many ids at once.
    Json many = Json::array();
    for (int i = 0; i < 1200; ++i) many.push_back("x" + std::to_string(i));
    many.push_back("c");
    EXPECT_EQ(s.post(path, tool::json_dumps(Json{{"task_ids", many}}))->body, ok);
    EXPECT_EQ(s.sql("SELECT id FROM task"), Json::parse(R"([["b"]])"));
}

TEST(TaskUpdateTest, UpdatesFromAnotherHostAreRefused) {
    // An address of this host that is not loopback, if it has one.
    std::string address;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a && address.empty(); a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN];
            auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            if (std::string(text).rfind("127.", 0) != 0) address = text;
        }
        ::freeifaddrs(list);
    }
    if (address.empty()) GTEST_SKIP() << "this host has no address besides loopback";
    Service s({.env = {{"TARNIXER_WEBCONSOLE_HOST", "0.0.0.0"}}});
    seed_task(s, "a");
    httplib::Client remote(address, s.port());
    const std::string unauthorized = R"({"code": 401, "msg": "unauthorized", "data": null})";
    EXPECT_EQ(remote.Post("/api/v1/local/task/update/a", tool::json_dumps(kRunning), "application/json")->body,
              unauthorized);
    EXPECT_EQ(remote.Post("/api/v1/local/report/update/a", tool::json_dumps(report_body()), "application/json")->body,
              unauthorized);
    EXPECT_EQ(s.sql("SELECT state FROM task"), Json::parse(R"([["pending"]])"));
    EXPECT_EQ(s.sql("SELECT count(*) FROM report"), Json::parse("[[0]]"));
    // The browser routes stay open to it.
    EXPECT_EQ(tool::json_loads(remote.Get("/api/v1/task/a")->body)["code"], 200);
}

namespace {

// `text` (UTF-8) as UTF-16 or UTF-32 code units in the byte order asked for.
std::string wide(const std::string& text, size_t unit, bool big) {
    std::string out;
    auto put = [&](char32_t u) {
        for (size_t k = 0; k < unit; ++k) out += static_cast<char>(u >> (8 * (big ? unit - 1 - k : k)) & 0xFF);
    };
    size_t pos = 0;
    char32_t c = 0;
    while (pos < text.size() && tool::utf8_next(text, pos, c)) {
        if (unit == 2 && c >= 0x10000) {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

}  // namespace

// A body is read as the bytes it is, as json.loads reads bytes: UTF-16 and UTF-32 found from the
// first bytes are decoded; what then does not parse is refused as any broken body is.
TEST(TaskUpdateTest, BodiesAreDecodedAsTheirFirstBytesShow) {
    const std::string fail = R"({"state": "fail", "fail_code": "5000", "fail_reason": "坏😀"})";
    const struct {
        const char* name;
        std::string body;
        int status;
    } cases[] = {
        {"UTF-16-LE with its mark", "\xFF\xFE" + wide(fail, 2, false), 200},
        {"UTF-16-BE without a mark", wide(fail, 2, true), 200},
        {"UTF-32-LE with its mark", std::string("\xFF\xFE\0\0", 4) + wide(fail, 4, false), 200},
        {"UTF-32-BE without a mark", wide(fail, 4, true), 200},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + fail, 200},
        {"a UTF-16 mark alone", "\xFF\xFE", 400},
        {"UTF-16 cut in a unit", wide(fail, 2, false) + "}", 400},
        {"UTF-16 with a lone surrogate",
         wide(R"({"state": "fail", "fail_reason": ")", 2, false) + std::string("\x00\xD8", 2) + wide(R"("})", 2, false),
         400},
    };
    Service s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.sql("DELETE FROM task");
        seed_task(s, "a");
        auto res = s.post("/api/v1/local/task/update/a", c.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(s.sql("SELECT state, fail_code, fail_reason FROM task"),
                  c.status == 200 ? Json::parse(R"([["fail", "5000", "坏😀"]])")
                                  : Json::parse(R"([["pending", null, null]])"));
    }
}
