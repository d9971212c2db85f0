#pragma once
// The routes that change the store: a task's state, a new report row, task deletion. The two
// updates are posted by the check child on this host.
#include "webconsole/service_internal.hpp"

namespace webconsole {

void update_task(const Request& req, Response& res);
void delete_task(const Request& req, Response& res);
void update_report(const Request& req, Response& res);

}  // namespace webconsole
