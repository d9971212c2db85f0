// Task search and details over a seeded store.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.hpp"

using webtest::Json;
using webtest::Service;

namespace {

// t00 … t11: four tasks a day on 2024-01-01, -02 and -03, at 01:00, 07:00, 13:00, 19:00.
void seed(const Service& s) {
    std::string sql;
    for (int i = 0; i < 12; ++i) {
        char id[8], at[40];
        std::snprintf(id, sizeof id, "t%02d", i);
        std::snprintf(at, sizeof at, "2024-01-%02d %02d:00:00.000000", 1 + i / 4, 1 + (i % 4) * 6);
        std::string name = i == 0 ? "ABC" : i == 1 ? "abcd" : "门禁任务";
        std::string type = i == 5 ? "'koji'" : "NULL";
        std::string state = i == 6 ? "running" : "pending";
        sql += "INSERT INTO task (id, name, type, koji_task_url, state, clear_pkg, created_at, updated_at) VALUES ('" +
               std::string(id) + "', '" + name + "', " + type + ", 'http://k', '" + state + "', 1, '" + at + "', '" +
               at + "');";
    }
    sql += "INSERT INTO report (id, task_id, arch, json_report, created_at, compatible_result_code) VALUES "
           "(5, 't11', 'aarch64', 'b.json', '2024-01-04 00:00:00.000000', '1'),"
           "(3, 't11', 'x86_64', 'a.json', '2024-01-04 00:00:00.000000', '0'),"
           "(4, 'gone', 'x86_64', NULL, '2024-01-04 00:00:00.000000', '0');";
    s.sql(sql);
}

std::vector<std::string> ids(const Json& result) {
    std::vector<std::string> out;
    for (const Json& t : result) out.push_back(t["id"].get<std::string>());
    return out;
}

std::vector<std::string> range(int from, int to) {  // t<from> down to t<to>
    std::vector<std::string> out;
    for (int i = from; from >= to ? i >= to : i <= to; from >= to ? --i : ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "t%02d", i);
        out.push_back(id);
    }
    return out;
}

}  // namespace

TEST(TaskSearchTest, FiltersPagesAndOrder) {
    Service s;
    Json empty = s.get_json("/api/v1/local/task/search");
    EXPECT_EQ(tool::json_dumps(empty), R"({"code": 200, "msg": "success", "data": {"total": 0, "result": []}})");
    seed(s);

    struct Case {
        const char* query;
        int total;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"", 12, range(11, 2)},
        {"?page=1&size=5", 12, range(6, 2)},
        {"?page=5", 12, {}},
        {"?size=0", 12, {}},
        {"?size=-1", 12, range(11, 0)},
        {"?page=-1", 12, range(11, 2)},
        {"?page=-1&size=-1", 12, range(10, 0)},  // the offset is the product, here 1
        {"?page=%2B1&size=%205%20", 12, range(6, 2)},
        {"?page=0&page=1", 12, range(11, 2)},  // the first value counts
        {"?name=abc", 1, {"t00"}},
        {"?name=%25abc%25", 2, {"t01", "t00"}},
        {"?name=a_c", 1, {"t00"}},
        {"?name=%E9%97%A8%E7%A6%81%E4%BB%BB%E5%8A%A1&size=3", 10, range(11, 9)},
        {"?type=koji", 1, {"t05"}},
        {"?type=KOJI", 0, {}},
        {"?state=running", 1, {"t06"}},
        {"?state=pending&type=koji", 1, {"t05"}},
        {"?name=&type=&state=&begin_time=&end_time=", 12, range(11, 2)},
        {"?begin_time=2024-01-02&end_time=2024-01-02", 4, range(7, 4)},
        {"?end_time=2024-1-2", 8, range(7, 0)},
        {"?begin_time=2024-1-2", 0, {}},  // compared as text: "2024-1" sorts after "2024-01"
        {"?begin_time=2024-01-03%2013:00", 2, range(11, 10)},
        {"?begin_time=not%20a%20date", 0, {}},
        {"?end_time=2023-12-31", 0, {}},
    };
    for (const Case& c : cases) {
        Json answer = s.get_json(std::string("/api/v1/local/task/search") + c.query);
        EXPECT_EQ(answer["code"], 200) << c.query;
        EXPECT_EQ(answer["data"]["total"], c.total) << c.query;
        EXPECT_EQ(ids(answer["data"]["result"]), c.ids) << c.query;
    }

    Json first = s.get_json("/api/v1/local/task/search?size=1")["data"]["result"][0];
    EXPECT_EQ(first["created_at"], "2024-01-03 19:00:00.000000");  // the stored text
    EXPECT_EQ(first.size(), 16u);
    std::vector<int> report_ids;
    for (const Json& r : first["report"]) report_ids.push_back(r["id"].get<int>());
    EXPECT_EQ(report_ids, (std::vector<int>{3, 5}));
    EXPECT_EQ(s.get_json("/api/v1/local/task/search?name=abc")["data"]["result"][0]["report"], Json::array());
}

TEST(TaskSearchTest, UnreadableParametersAre500) {
    Service s;
    seed(s);
    for (const char* query : {"?page=abc", "?size=", "?page=1.5", "?size=1e2", "?end_time=x", "?end_time=2024-02-30",
                              "?end_time=2024-01-02x", "?end_time=2024-01-02%2000:00", "?end_time=9999-12-31"}) {
        auto res = s.get(std::string("/api/v1/local/task/search") + query);
        ASSERT_TRUE(res) << query;
        EXPECT_EQ(res->status, 500) << query;
    }
}

TEST(TaskDetailTest, BothRoutesGiveTheSameEntryOr601) {
    Service s;
    seed(s);
    Json local = s.get_json("/api/v1/local/task/t11");
    Json web = s.get_json("/api/v1/task/t11");
    EXPECT_EQ(local, web);
    EXPECT_EQ(local["code"], 200);
    EXPECT_EQ(local["data"]["id"], "t11");
    EXPECT_EQ(local["data"]["clear_pkg"], true);
    EXPECT_EQ(local["data"]["report"].size(), 2u);
    EXPECT_EQ(local["data"]["report"][0],
              Json::parse(R"({"id": 3, "task_id": "t11", "arch": "x86_64", "json_report": "a.json",
                             "html_report": null, "created_at": "2024-01-04 00:00:00.000000",
                             "compatible_result_code": "0", "compatible_result_message": null, "tag": null})"));
    for (const char* path : {"/api/v1/local/task/nope", "/api/v1/task/nope", "/api/v1/task/gone", "/api/v1/task/T11"})
        EXPECT_EQ(s.get(path)->body, R"({"code": 601, "msg": "task not exists", "data": null})") << path;
}

TEST(TaskDetailTest, SearchPathNeverOpensATaskNamedSearch) {
    Service s;
    s.sql("INSERT INTO task (id, name, koji_task_url, state, created_at, updated_at) VALUES "
          "('search', 'n', 'u', 'pending', '2024-01-01 00:00:00.000000', '2024-01-01 00:00:00.000000')");
    Json answer = s.get_json("/api/v1/local/task/search");
    EXPECT_EQ(answer["data"]["total"], 1);
    EXPECT_EQ(s.get_json("/api/v1/task/search")["data"]["id"], "search");
}
