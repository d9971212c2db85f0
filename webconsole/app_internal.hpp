#pragma once
// Start-up of the web service: hooks and routes in their order, the key check from the command
// line, then serving until the process is stopped.
#include <string>

#include "webconsole/service_internal.hpp"

namespace webconsole {

/// Registers the error handling, the teardown, the routes and the key check on `server`.
void register_app(httplib::Server& server);

/// Listen address and port: settings WEBCONSOLE_HOST (default "127.0.0.1") and LOCAL_WEB_PORT
/// (default 5000), the port the check children post to.
std::string listen_host();
int listen_port();

/// The address a browser on this host opens, with today's day key: "http://127.0.0.1:5000/?key=...".
/// A wildcard listen host becomes the loopback address of its family.
std::string interface_url(const std::string& host, int port, const std::string& key);

/// The whole service; returns the exit status.
int run(int argc, char** argv);

}  // namespace webconsole
