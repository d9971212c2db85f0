#pragma once
// Runs the real webconsole program on 127.0.0.1 in a temporary working directory and system
// root, with the stand-in check child, and talks to it over HTTP.
#include <httplib.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/fs/fd.hpp"

namespace webtest {

/// A TCP connection to 127.0.0.1:port; none held when none can be made.
tool::fs::Fd connect_loopback(int port);

using tool::Json;

struct Options {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) the defaults
    std::string store;                         // bytes of "./local_checker.db" before the start (none when empty)
    std::string program = WEBCONSOLE_PROGRAM;  // the service to run
    std::string workdir;                       // its working directory (none: a fresh one of its own)
    int port = 0;                              // its port (none: an unused one)
};

class Service {
public:
    explicit Service(Options options = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string cwd() const { return cwd_; }
    std::string root() const { return dir_ / "root"; }
    std::string gui() const { return dir_ / "gui"; }
    std::string report_dir() const { return root() + "/temp/orvane-tarnixer"; }
    std::string db_path() const { return cwd() + "/local_checker.db"; }
    /// What the service wrote to its log file so far.
    std::string log() const;
    /// What the service wrote to its standard output so far (standard error goes elsewhere).
    std::string standard_output() const;

    httplib::Client client() const;
    httplib::Result get(const std::string& path) const;
    httplib::Result post(const std::string& path, const std::string& body,
                         const std::string& type = "application/json") const;
    /// The whole answer (status line, headers, body) to a GET of `target` sent byte for byte.
    std::string raw_get(const std::string& target) const;
    /// GET / POST expecting HTTP 200 with a JSON body.
    Json get_json(const std::string& path) const;
    Json post_json(const std::string& path, const Json& body) const;

    /// Runs SQL on the store file (seeding, inspection); rows as JSON arrays.
    Json sql(const std::string& statement) const;

    /// Children of the service process, and how many of them are zombies.
    std::vector<pid_t> children(int* zombies = nullptr) const;
    /// Waits (up to `seconds`) until `done` holds.
    static bool wait_for(const std::function<bool()>& done, double seconds = 10);

private:
    testsupport::TempDir dir_{"webconsole"};
    std::string cwd_;
    int port_ = 0;
    pid_t pid_ = -1;
};

/// The tasks the stand-in child recorded: its argv, environment and pid.
Json child_record(const Service& s, const std::string& task_id);

}  // namespace webtest
