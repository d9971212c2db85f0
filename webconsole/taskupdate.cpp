#include "tool/base/pyitem.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"
#include "webconsole/taskupdate_internal.hpp"

namespace webconsole {

namespace {

// A key the route needs: its absence ends the request with HTTP 500, as any other fault.
const Json& required(const Json& body, const char* key) {
    return tool::json_getitem(body, key, [](const Json&, const std::string&) {
        return std::string("request body is not an object");
    });
}

Json optional_key(const Json& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? Json(nullptr) : *it;
}

// SQLite's own limit on bound values is far above this; ids are deleted in pieces of it.
constexpr size_t kDeletePiece = 500;

}  // namespace

void update_task(const Request& req, Response& res) {
    require_loopback(req);
    auto body = request_json(req);
    if (!has_body(body)) {
        send_json(res, Json{{"code", 702}, {"msg", "update task need request body"}});
        return;
    }
    const Json& state = required(*body, "state");
    const Json& fail_code = required(*body, "fail_code");
    const Json& fail_reason = required(*body, "fail_reason");
    std::string task_id = req.matches[1];
    // A task that failed stays failed when a check that outlived its end reports it running
    // again; its "success" still counts.
    session_maker([&](db::Session& s) {
        s.execute("UPDATE task SET state = ?, updated_at = ?, fail_code = ?, fail_reason = ? WHERE id = ? "
                  "AND NOT (state = 'fail' AND ? IN ('running', 'pending'))",
                  {state, db::now_text(), fail_code, fail_reason, task_id, state});
    });
    send_json(res, success());
}

void delete_task(const Request& req, Response& res) {
    auto body = request_json(req);
    if (!has_body(body)) {
        send_json(res, Json{{"code", 702}, {"msg", "delete need request body"}});
        return;
    }
    const Json& ids = required(*body, "task_ids");
    if (!ids.is_array()) throw tool::TypeError("task_ids is not a list");
    session_maker([&](db::Session& s) {
        for (size_t start = 0; start < ids.size(); start += kDeletePiece) {
            size_t end = std::min(ids.size(), start + kDeletePiece);
            std::string marks;
            std::vector<Json> values;
            for (size_t i = start; i < end; ++i) {
                marks += marks.empty() ? "?" : ", ?";
                values.push_back(ids[i]);
            }
            s.execute("DELETE FROM task WHERE id IN (" + marks + ")", values);
        }
    });
    send_json(res, success());
}

void update_report(const Request& req, Response& res) {
    require_loopback(req);
    auto body = request_json(req);
    if (!has_body(body)) {
        send_json(res, Json{{"code", 703}, {"msg", "update report need request body"}});
        return;
    }
    tool::logger().info("report update:" + tool::json_dumps(*body));
    db::Report report;
    report.task_id = std::string(req.matches[1]);
    report.arch = required(*body, "arch");
    report.json_report = optional_key(*body, "json_file_name");
    report.html_report = optional_key(*body, "html_file_name");
    report.created_at = db::now_text();
    report.compatible_result_code = required(*body, "compatible_result_code");
    report.compatible_result_message = required(*body, "compatible_result_message");
    report.tag = optional_key(*body, "tag");
    // A row the child posted again after losing the answer is not stored twice.
    try {
        session_maker([&](db::Session& s) { db::insert_report_once(s, report); });
    } catch (const std::exception& e) {
        throw UserException(e.what(), 802);
    }
    send_json(res, success());
}

}  // namespace webconsole
