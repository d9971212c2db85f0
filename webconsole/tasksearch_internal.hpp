#pragma once
// The read-only task routes: the filtered, paged task list and one task with its reports.
#include <cstdint>
#include <string>

#include "webconsole/service_internal.hpp"

namespace webconsole {

/// int() of a query value as Python reads it (blanks around, a sign, "_" between digits);
/// anything else raises tool::ValueError.
std::int64_t parse_int(const std::string& text);
/// The day after the date `text` ("%Y-%m-%d", month and day of one or two digits), written
/// "%Y-%m-%d"; tool::ValueError when `text` is not such a date.
std::string next_day(const std::string& text);

/// The task's serialised row with "report": its reports in the order they were added.
Json task_entry(db::Session& session, const db::Task& task);

void search_task(const Request& req, Response& res);
void get_task(const Request& req, Response& res);
void get_task_web(const Request& req, Response& res);

}  // namespace webconsole
