#pragma once
// The browser interface's files and the report files of the check children.
#include <string>

#include "webconsole/service_internal.hpp"

namespace webconsole {

/// The static folder "web-gui/dist": TARNIXER_WEB_GUI_DIR, else the installed copy beside the
/// program, else the source tree's.
std::string web_gui_dir();
/// Where every check child writes its reports: "/temp/orvane-tarnixer" through the seam.
std::string report_dir();

/// GET "/": the static folder's "index.html".
void index(const Request& req, Response& res);
/// GET "/assets/<file_name>": a file of the static folder's "assets"; anything else is 404.
void assets(const Request& req, Response& res);
/// GET "/api/v1/files/<file_name>": one regular file directly in the report directory, else
/// 602 "file not found".
void get_file_web(const Request& req, Response& res);

/// The content type that follows from a file name's suffix.
std::string content_type_of(const std::string& file_name);

}  // namespace webconsole
