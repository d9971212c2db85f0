#pragma once
// A Koji hub stand-in for tests: XML-RPC at "/kojihub" (and "//kojihub", for base addresses that
// end with a slash) on the test HTTP server, and its files at "/kojifiles/" in Koji's public
// layout. It answers the methods a test gives it data for; other methods and unknown tags get
// the faults a hub would send. Builds, tasks and repositories are made from RPM files (the
// fixture factory's) with the builder calls below.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"

namespace testsupport {

/// An RPM file the hub serves: `path` on disk, served and listed as `name` (by default its base
/// name), which reads name-version-release.arch.rpm. A different name lets one built file stand
/// for another architecture.
struct HubFile {
    HubFile(std::string path) : path(std::move(path)) {}
    HubFile(const char* path) : path(path) {}
    HubFile(std::string path, std::string name) : path(std::move(path)), name(std::move(name)) {}
    std::string path;
    std::string name;
    std::string served_name() const;
};

/// Paths as hub files under their own names.
std::vector<HubFile> hub_files(const std::vector<std::string>& paths);

/// One buildArch subtask of a build task: its architecture and output files.
struct TaskChild {
    std::string arch;
    std::vector<HubFile> files;
};

class KojiHub {
public:
    explicit KojiHub(HttpServer::Scheme scheme = HttpServer::Scheme::http);

    /// The base address ("http://127.0.0.1:PORT"), without a final slash.
    std::string base_url() const { return server_.url(""); }
    HttpServer& server() { return server_; }
    /// The client's options: "<base>/kojihub" and "<base>/kojifiles".
    std::string server_url() const { return base_url() + "/kojihub"; }
    std::string topurl() const { return base_url() + "/kojifiles"; }
    /// The task page a user opens: "<base>/koji/taskinfo?taskID=<id>".
    std::string task_url(long long id) const;
    /// The directory served as "/kojifiles/".
    const std::string& files_dir() const { return files_.path(); }

    /// A build of the source package `nvr` (name-version-release) made of `files`: getBuild finds
    /// it by nvr or id, listRPMs(build id) lists the files, served below
    /// kojifiles/packages/<name>/<version>/<release>/<arch>/. Returns the build id.
    int add_build(const std::string& nvr, const std::vector<HubFile>& files);
    /// Tags a build: getLatestRPMS(tag[, package[, arch]]) answers, per package, the build tagged
    /// last (unless set_latest gave the tag a fixed answer).
    void tag_build(const std::string& tag, int build_id);
    /// A build task `id` (method "build", request [source, target]) with one closed buildArch
    /// child per entry, ids id+1, id+2, ... in the given order; a child's request names the build
    /// tag "<target>-build" and its outputs are its files and a "build.log", served below
    /// kojifiles/work/tasks/<id mod 10000>/<id>/.
    void add_task(long long id, const std::string& target, const std::vector<TaskChild>& children);
    /// add_task with children made from the files' architectures: one per binary architecture in
    /// the order first seen, each also holding the noarch files, the first the source RPM; files
    /// that are all noarch (and source) make one "noarch" child.
    void add_build_task(long long id, const std::string& target, const std::vector<HubFile>& files);
    /// A createrepo_c repository of `files` at kojifiles/repos/<build_tag>/latest/<arch>/; its
    /// address answers 200 as a hub's directory listing does. Returns that address.
    std::string add_repo(const std::string& build_tag, const std::string& arch, const std::vector<HubFile>& files);

    /// A tag the hub knows: getTag answers `info` (by default a structure naming it).
    void add_tag(const std::string& name);
    /// getTag's answer for `name`, whatever it is (nil, false, 0, "", {} ...).
    void set_tag_answer(const std::string& name, tool::Json answer);
    /// getLatestRPMS's answer for `tag`: [rpms, builds] unless `answer` is given whole.
    void set_latest(const std::string& tag, const tool::Json& rpms, const tool::Json& builds);
    void set_latest_answer(const std::string& tag, tool::Json answer);

    /// A build entry as the hub sends one, with members the callers do not read.
    static tool::Json build(const std::string& name, const std::string& version, const std::string& release,
                            const std::string& tag);

    /// Serves `method` with `handler` (params in, result out); a handler throws
    /// tool::xmlrpc::XmlRpcFault to answer with a fault. Later issues add their methods here.
    using Method = std::function<tool::Json(const tool::Json& params)>;
    void on(const std::string& method, Method handler);

    /// Every answer waits `seconds` before anything is sent.
    void stall(double seconds);

    /// The calls received so far: (method, params), in order.
    std::vector<std::pair<std::string, tool::Json>> calls() const;

private:
    HttpReply answer(const HttpRequest& request);
    // Copies a file below files_dir().
    void place(const HubFile& file, const std::string& rel_dir);
    tool::Json task_json(long long id, bool request) const;

    struct Rpm {
        std::string name, version, release, arch;
    };
    struct Build {
        int id = 0;
        std::string name, version, release;
        std::vector<Rpm> rpms;
        tool::Json json(const std::string& tag = "") const;
    };
    struct Task {
        tool::Json info;
        std::vector<long long> children;
        std::vector<std::string> output;
    };

    TempDir files_{"kojihub"};  // outlives the server's threads
    HttpServer server_;
    mutable std::mutex mu_;
    std::map<std::string, Method> methods_;
    std::map<std::string, tool::Json> tags_;
    std::map<std::string, tool::Json> latest_;
    std::vector<std::pair<std::string, tool::Json>> calls_;
    double stall_ = 0;
    std::vector<Build> builds_;
    std::map<std::string, std::vector<int>> tagged_;  // tag -> build ids in tagging order
    std::map<long long, Task> tasks_;
};

}  // namespace testsupport
