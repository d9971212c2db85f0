/*
 * Answers the task list and single-task requests from the store. search_task reads its filters and
 * paging first, so a bad page or size ends the request before the store is touched; it then counts
 * the matches and reads one page inside a single session_maker block. The two single-task handlers
 * share detail, and both paths build a task through task_entry, so it has the same JSON form in
 * either answer. Values from the request reach SQL only as bound parameters.
 */
#include <cstdio>
#include <ctime>

#include "tool/base/pyregex.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "webconsole/tasksearch_internal.hpp"

namespace webconsole {

namespace {

// No WHERE or ORDER BY here: callers append their own. The columns come from the store's list
// since task_from_row reads the resulting row.
std::string select_tasks() {
    std::string cols;
    for (const auto& c : db::task_columns()) cols += (cols.empty() ? "" : ", ") + c;
    return "SELECT " + cols + " FROM task";
}

std::string select_reports() {
    std::string cols;
    for (const auto& c : db::report_columns()) cols += (cols.empty() ? "" : ", ") + c;
    return "SELECT " + cols + " FROM report WHERE task_id = ? ORDER BY id";
}

// The first value of a query parameter, or nothing when it is absent or empty.
std::optional<std::string> filter(const Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    std::string v = req.get_param_value(name);
    if (v.empty()) return std::nullopt;
    return v;
}

// The fallback serves only an absent parameter; an empty one, as in "page=", goes to parse_int and
// raises.
std::int64_t int_param(const Request& req, const char* name, std::int64_t fallback) {
    if (!req.has_param(name)) return fallback;
    try {
        return parse_int(req.get_param_value(name));
    } catch (const tool::ValueError& e) {
        throw tool::ValueError(std::string("the query parameter ") + name + " is " + e.what());
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

Json detail(const std::string& id) {
    return session_maker([&](db::Session& s) {
        auto st = s.prepare(select_tasks() + " WHERE id = ? LIMIT 1");
        st->bind(1, id);
        if (!st->step()) throw UserException("task not exists", 601);
        db::Task task = db::task_from_row(*st);
        st.reset();
        return task_entry(s, task);
    });
}

}  // namespace

std::int64_t parse_int(const std::string& text) {
    std::string s = tool::py_strip(text);
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size() || !is_digit(s[i])) throw tool::ValueError("not a whole number: " + tool::py_repr(text));
    // The value is built negated so that the most negative number fits too.
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
        // s[i - 1] exists because the first character after the sign was checked to be a digit.
        // "1_000" gives 1000; "1__0" and "1_" fail at the next test.
        if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1]) && is_digit(s[i - 1])) continue;
        if (!is_digit(s[i])) throw tool::ValueError("not a whole number: " + tool::py_repr(text));
        // "42" runs 0, -4, -42 and is turned to 42 at the end.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, s[i] - '0', &value))
            throw tool::ValueError("a number too large: " + tool::py_repr(text));
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so "9223372036854775808" is refused while the
        // same digits after a minus sign pass.
        if (value == INT64_MIN) throw tool::ValueError("a number too large: " + tool::py_repr(text));
        value = -value;
    }
    return value;
}

std::string next_day(const std::string& text) {
    // strptime's "%Y-%m-%d": four digits, then month and day of one or two digits (a day may
    // also be a blank and one digit), and nothing after.
    static const tool::PyRegex date(R"(([0-9]{4})-(1[0-2]|0[1-9]|[1-9])-(3[01]|[12][0-9]|0[1-9]|[1-9]| [1-9])\z)",
                                    false);
    auto m = date.match(text);
    if (!m) throw tool::ValueError("the end_time is no date of the form YYYY-MM-DD: " + tool::py_repr(text));
    int year = std::stoi((*m)[1]), month = std::stoi((*m)[2]), day = std::stoi(tool::py_strip((*m)[3]));
    static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int last = days_in[month - 1] + (month == 2 && leap ? 1 : 0);
    // The pattern still lets the year "0000" and dates such as 2023-02-29 through; they stop here.
    if (year < 1 || day > last)
        throw tool::ValueError("the end_time names no day of the calendar: " + tool::py_repr(text));
    // 2023-12-31 carries twice and gives 2024-01-01; 2024-02-28 carries nothing, since last is 29.
    if (++day > last) {
        day = 1;
        if (++month > 12) {
            month = 1;
            if (++year > 9999) throw tool::ValueError("the end_time lies past the year 9999: " + tool::py_repr(text));
        }
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
}

// Runs one report query per task on the caller's session; a task without reports gets an empty
// array, not a missing key.
Json task_entry(db::Session& session, const db::Task& task) {
    Json entry = task.serialize();
    Json reports = Json::array();
    auto st = session.prepare(select_reports());
    st->bind(1, task.id);
    while (st->step()) reports.push_back(db::report_from_row(*st).serialize());
    entry["report"] = std::move(reports);
    return entry;
}

void search_task(const Request& req, Response& res) {
    auto name = filter(req, "name");
    auto type = filter(req, "type");
    auto state = filter(req, "state");
    auto begin_time = filter(req, "begin_time");
    auto end_time = filter(req, "end_time");
    std::int64_t page = int_param(req, "page", 0);
    std::int64_t size = int_param(req, "size", 10);
    std::int64_t offset = 0;
    // Pages count from 0: page 2 with size 10 skips 20 rows.
    if (__builtin_mul_overflow(page, size, &offset))
        throw tool::ValueError("the query parameters page and size give an offset too large");

    Json data = session_maker([&](db::Session& s) {
        std::string where;
        std::vector<Json> values;
        // Each condition must hold exactly one "?", since values are bound by position in the
        // order they were added.
        auto add = [&](const char* condition, Json value) {
            where += where.empty() ? " WHERE " : " AND ";
            where += condition;
            values.push_back(std::move(value));
        };
        // The value is the LIKE pattern itself: without "%" or "_" it must match the whole name.
        if (name) add("name LIKE ?", *name);
        if (type) add("type = ?", *type);
        if (state) add("state = ?", *state);
        if (begin_time) add("created_at >= ?", *begin_time);
        // With end_time 2024-05-31 the bound is "2024-06-01", so a created_at such as "2024-05-31
        // 10:00" still counts.
        if (end_time) add("created_at <= ?", next_day(*end_time));

        // The same conditions without LIMIT, so total covers every page.
        auto count = s.prepare("SELECT count(*) FROM task" + where);
        for (size_t i = 0; i < values.size(); ++i) count->bind(static_cast<int>(i) + 1, values[i]);
        count->step();
        Json total = count->column(0);
        count.reset();

        // SQLite reads a negative LIMIT as none and a negative OFFSET as none.
        auto rows = s.prepare(select_tasks() + where + " ORDER BY created_at DESC LIMIT ? OFFSET ?");
        int n = 0;
        for (; n < static_cast<int>(values.size()); ++n) rows->bind(n + 1, values[n]);
        // n has stopped at values.size(), so with three filters these are parameters 4 and 5.
        rows->bind(n + 1, size).bind(n + 2, offset);
        std::vector<db::Task> tasks;
        while (rows->step()) tasks.push_back(db::task_from_row(*rows));
        rows.reset();

        Json result = Json::array();
        for (const auto& t : tasks) result.push_back(task_entry(s, t));
        return Json{{"total", total}, {"result", std::move(result)}};
    });
    send_json(res, success(std::move(data)));
}

// matches[1] is the first capture group of the route's pattern, used here as the task id.
void get_task(const Request& req, Response& res) { send_json(res, success(detail(req.matches[1]))); }

void get_task_web(const Request& req, Response& res) { send_json(res, success(detail(req.matches[1]))); }

}  // namespace webconsole
