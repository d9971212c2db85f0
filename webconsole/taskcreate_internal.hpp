#pragma once
// POST "/api/v1/task/create": one Koji build task URL becomes a pending task row and a
// detached `tarnixer koji` child that reports back through the update routes.
#include <map>
#include <string>
#include <vector>

#include "webconsole/service_internal.hpp"

namespace webconsole {

/// The `tarnixer` the service starts: project_program with setting WEBCONSOLE_TARNIXER, the
/// service's working directory first (the service is started where the program lies), then
/// beside the service, the build tree, the PATH.
std::string tarnixer_program();

/// The child's argument vector: program, "-o", report directory, "koji", "-p", url[, "-tag", tag].
std::vector<std::string> child_argv(const std::string& url, const std::optional<std::string>& tag);
/// What the child gets beside Command::shell_env: "in_local", "task_id", and the settings both
/// sides must agree on when the service runs with them set.
std::map<std::string, std::string> child_env(const std::string& task_id);

/// A new version-1 UUID in its 36-character text form.
std::string new_task_id();

void create_task_web(const Request& req, Response& res);

}  // namespace webconsole
