/*
 * Plays a Koji hub for tests on top of the HTTP test server. An XML-RPC request is parsed,
 * recorded and passed to the handler registered for its method, and the result or exception goes
 * back as a response or fault. The built-in handlers compute their answers from builds, tags and
 * tasks that the setup methods store, all guarded by one mutex. Setup methods also copy files into
 * a temporary folder, served below /kojifiles/, in the directory layout that clients build their
 * download paths from.
 */
#include "support/kojihub.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "tool/base/ospath.hpp"
#include "tool/command.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/net/xmlrpc.hpp"

namespace testsupport {

using tool::Json;
namespace xmlrpc = tool::xmlrpc;

KojiHub::KojiHub(HttpServer::Scheme scheme) : server_(scheme) {
    auto handler = [this](const HttpRequest& request) { return answer(request); };
    server_.on("/kojihub", handler);
    // The double slash arises when a client appends "/kojihub" to a base URL that already ends in
    // "/".
    server_.on("//kojihub", handler);
    // As a hub does: unknown tags are nil for getTag and a fault for getLatestRPMS.
    on("getTag", [this](const Json& params) -> Json {
        std::lock_guard lk(mu_);
        auto it = tags_.find(params.at(0).get<std::string>());
        return it == tags_.end() ? Json(nullptr) : it->second;
    });
    on("getLatestRPMS", [this](const Json& params) -> Json {
        std::lock_guard lk(mu_);
        std::string tag = params.at(0).get<std::string>();
        auto it = latest_.find(tag);
        // An answer set by hand wins over the tagged builds, even when the tag has both.
        if (it != latest_.end()) return it->second;
        auto t = tagged_.find(tag);
        if (t == tagged_.end()) throw xmlrpc::XmlRpcFault(1000, "Invalid tagInfo: " + tool::py_repr(tag));
        auto text_param = [&](size_t i) {
            return params.size() > i && params[i].is_string() ? params[i].get<std::string>() : std::string();
        };
        // A missing, nil or otherwise non-string argument becomes an empty string, which means no
        // filter.
        const std::string package = text_param(1), arch = text_param(2);
        // Per package the build tagged last, packages in the order first tagged.
        std::vector<std::string> order;
        // The pointers lead into builds_, whose elements may move when a build is added, so they
        // are valid only while the lock is held.
        std::map<std::string, const Build*> latest;
        for (int id : t->second) {
            const Build& b = builds_.at(static_cast<size_t>(id - 1));
            if (!package.empty() && b.name != package) continue;
            if (!latest.count(b.name)) order.push_back(b.name);
            // Overwriting keeps the last tagged build while order keeps the first position: foo-1,
            // bar-1, foo-2 tagged in turn give foo-2, then bar-1.
            latest[b.name] = &b;
        }
        Json rpms = Json::array(), builds = Json::array();
        for (const std::string& name : order) {
            const Build& b = *latest[name];
            builds.push_back(b.json(tag));
            for (const Rpm& r : b.rpms) {
                // The architecture filter drops RPMs only; the build stays in the second list even
                // if none of its RPMs match.
                if (!arch.empty() && r.arch != arch) continue;
                rpms.push_back(Json{{"arch", r.arch},
                                    {"build_id", b.id},
                                    {"epoch", nullptr},
                                    {"name", r.name},
                                    {"release", r.release},
                                    {"version", r.version}});
            }
        }
        return Json::array({rpms, builds});
    });
    on("getBuild", [this](const Json& params) -> Json {
        std::lock_guard lk(mu_);
        const Json& ref = params.at(0);
        // A string is compared with the full name-version-release, an integer with the ID. If two
        // builds share a name-version-release, the one added first is returned.
        for (const Build& b : builds_)
            if ((ref.is_string() && b.name + "-" + b.version + "-" + b.release == ref.get<std::string>()) ||
                (ref.is_number_integer() && ref.get<long long>() == b.id))
                return b.json();
        return nullptr;
    });
    on("listRPMs", [this](const Json& params) -> Json {
        std::lock_guard lk(mu_);
        Json out = Json::array();
        // Only a numeric build ID is understood; anything else, like an ID out of range, gives an
        // empty list and not a fault.
        if (params.empty() || !params[0].is_number_integer()) return out;
        long long id = params[0].get<long long>();
        if (id < 1 || id > static_cast<long long>(builds_.size())) return out;
        const Build& b = builds_[static_cast<size_t>(id - 1)];
        std::set<std::string> arches;
        // The architectures are the sixth positional argument; when it is absent, nil or an empty
        // list, every RPM is returned.
        if (params.size() > 5 && params[5].is_array())
            for (const Json& a : params[5]) arches.insert(a.get<std::string>());
        for (const Rpm& r : b.rpms)
            if (arches.empty() || arches.count(r.arch))
                out.push_back(Json{{"arch", r.arch},
                                   {"build_id", b.id},
                                   {"epoch", nullptr},
                                   {"name", r.name},
                                   {"nvr", r.name + "-" + r.version + "-" + r.release},
                                   {"release", r.release},
                                   {"version", r.version}});
        return out;
    });
    on("getTaskInfo", [this](const Json& params) -> Json {
        std::lock_guard lk(mu_);
        return task_json(params.at(0).get<long long>(), params.size() > 1 && params[1] == true);
    });
    on("getTaskChildren", [this](const Json& params) -> Json {
        std::lock_guard lk(mu_);
        Json out = Json::array();
        auto it = tasks_.find(params.at(0).get<long long>());
        if (it != tasks_.end())
            for (long long c : it->second.children) out.push_back(task_json(c, params.size() > 1 && params[1] == true));
        return out;
    });
    on("listTaskOutput", [this](const Json& params) -> Json {
        std::lock_guard lk(mu_);
        Json out = Json::array();
        auto it = tasks_.find(params.at(0).get<long long>());
        // An unknown task gives an empty list here, as in getTaskChildren, whereas getTaskInfo
        // answers nil.
        if (it != tasks_.end())
            for (const std::string& f : it->second.output) out.push_back(f);
        return out;
    });
    server_.on_folder("/kojifiles/", files_.path());
}

std::vector<HubFile> hub_files(const std::vector<std::string>& paths) { return {paths.begin(), paths.end()}; }

std::string HubFile::served_name() const { return name.empty() ? tool::ospath::basename(path) : name; }

std::string KojiHub::task_url(long long id) const { return base_url() + "/koji/taskinfo?taskID=" + std::to_string(id); }

// Copies the file below the served folder under its served name. Overwriting lets the same file be
// placed again, for instance when a test adds a build twice.
void KojiHub::place(const HubFile& file, const std::string& rel_dir) {
    std::string dir = files_.path() + "/" + rel_dir;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(file.path, dir + "/" + file.served_name(),
                               std::filesystem::copy_options::overwrite_existing);
}

namespace {
// name-version-release.arch.rpm split into its four parts.
std::vector<std::string> split_nvra(const std::string& file) {
    if (!file.ends_with(".rpm")) throw std::invalid_argument("not an RPM file name: " + file);
    std::string stem = file.substr(0, file.size() - 4);
    // Works from the right, because names may contain dashes and releases dots:
    // foo-bar-1.0-2.el9.x86_64.rpm gives foo-bar, 1.0, 2.el9 and x86_64.
    size_t dot = stem.rfind('.');
    size_t r = stem.rfind('-', dot);
    // With a dash at position 0, r - 1 would wrap around and the search would start from the end
    // again, so that case counts as no match.
    size_t v = r == std::string::npos || r == 0 ? std::string::npos : stem.rfind('-', r - 1);
    if (dot == std::string::npos || r == std::string::npos || v == std::string::npos)
        throw std::invalid_argument("not name-version-release.arch.rpm: " + file);
    return {stem.substr(0, v), stem.substr(v + 1, r - v - 1), stem.substr(r + 1, dot - r - 1), stem.substr(dot + 1)};
}
}  // namespace

Json KojiHub::Build::json(const std::string& tag) const {
    Json j{{"build_id", id},
           {"epoch", nullptr},
           {"id", id},
           {"name", name},
           {"nvr", name + "-" + version + "-" + release},
           {"owner_name", "builder"},
           {"package_name", name},
           {"release", release},
           {"state", 1},
           {"version", version}};
    // The key is left out for a lookup without a tag, as in getBuild; getLatestRPMS passes the tag
    // it was asked for.
    if (!tag.empty()) j["tag_name"] = tag;
    return j;
}

int KojiHub::add_build(const std::string& nvr, const std::vector<HubFile>& files) {
    // The suffix lets the RPM name parser split a plain name-version-release; a malformed one
    // throws before any file is copied or build stored.
    std::vector<std::string> parts = split_nvra(nvr + ".src.rpm");
    Build b;
    b.name = parts[0];
    b.version = parts[1];
    b.release = parts[2];
    for (const HubFile& f : files) {
        std::vector<std::string> p = split_nvra(f.served_name());
        // The directory comes from the build, but the RPM entry keeps the values of its own file
        // name, so subpackages named differently from the build work.
        place(f, "packages/" + b.name + "/" + b.version + "/" + b.release + "/" + p[3]);
        b.rpms.push_back({p[0], p[1], p[2], p[3]});
    }
    std::lock_guard lk(mu_);
    // IDs are positions in builds_ plus one, which the handlers rely on when they index with id -
    // 1. Builds must therefore never be removed or reordered.
    b.id = static_cast<int>(builds_.size()) + 1;
    builds_.push_back(b);
    return b.id;
}

void KojiHub::tag_build(const std::string& tag, int build_id) {
    std::lock_guard lk(mu_);
    if (build_id < 1 || build_id > static_cast<int>(builds_.size())) throw std::invalid_argument("no such build");
    // The order of calls decides which build is latest, so tagging an older build again makes it
    // the latest one.
    tagged_[tag].push_back(build_id);
}

// Takes no lock itself: callers must hold mu_. The stored entry is copied first, so leaving out
// the request does not change it.
Json KojiHub::task_json(long long id, bool request) const {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return nullptr;
    Json j = it->second.info;
    if (!request) j.erase("request");
    return j;
}

// Registers a parent task and one child per entry, numbered upwards from the parent: ID 100 with
// two children also takes 101 and 102. Leave room between IDs, since a later task with the same
// number replaces the earlier one.
void KojiHub::add_task(long long id, const std::string& target, const std::vector<TaskChild>& children) {
    const std::string build_tag = target.ends_with("-build") ? target : target + "-build";
    auto info = [](long long tid, const std::string& method, const std::string& arch, Json parent, Json request) {
        return Json{{"id", tid},
                    {"method", method},
                    {"state", 2},
                    {"arch", arch},
                    {"parent", std::move(parent)},
                    {"owner", 1},
                    {"create_ts", 1700000000.0},
                    {"start_ts", 1700000060.0},
                    {"completion_ts", 1700000600.0},
                    {"request", std::move(request)}};
    };
    std::string srpm;
    // The first source RPM among all children names the source in every request; without one the
    // name part stays empty.
    for (const TaskChild& c : children)
        for (const HubFile& f : c.files)
            if (f.served_name().ends_with(".src.rpm") && srpm.empty()) srpm = f.served_name();
    Task parent;
    parent.info = info(id, "build", "noarch", nullptr, Json::array({"cli-build/" + srpm, target, Json::object()}));
    long long cid = id;
    std::vector<std::pair<long long, Task>> made;
    for (const TaskChild& c : children) {
        ++cid;
        Task t;
        t.info = info(cid, "buildArch", c.arch, id,
                      Json::array({"tasks/" + srpm, build_tag, c.arch, false, Json::object()}));
        // The first level is the ID's last four digits without leading zeros: task 123456 goes to
        // work/tasks/3456/123456.
        const std::string dir = "work/tasks/" + std::to_string(cid % 10000) + "/" + std::to_string(cid);
        for (const HubFile& f : c.files) {
            place(f, dir);
            t.output.push_back(f.served_name());
        }
        // place() creates the directory only when there is a file to copy; a child without files
        // still needs it for its log.
        tool::fs::makedirs(files_.path() + "/" + dir, 0777, true);
        write_file(files_.path() + "/" + dir + "/build.log", "build log of task " + std::to_string(cid) + "\n");
        t.output.push_back("build.log");
        parent.children.push_back(cid);
        made.emplace_back(cid, std::move(t));
    }
    // Parent and children are stored under one lock after their files are written, so a client
    // that sees the task also finds its children and their output.
    std::lock_guard lk(mu_);
    tasks_[id] = std::move(parent);
    for (auto& [k, t] : made) tasks_[k] = std::move(t);
}

// Sorts the files into one child task per architecture. For example, x86_64, aarch64, noarch and
// src files give two children: both get the noarch file, and the first one seen also gets the
// source RPM.
void KojiHub::add_build_task(long long id, const std::string& target, const std::vector<HubFile>& files) {
    std::vector<HubFile> shared, sources;
    std::vector<TaskChild> children;
    for (const HubFile& f : files) {
        const std::string arch = split_nvra(f.served_name())[3];
        if (arch == "noarch") {
            shared.push_back(f);
        } else if (arch == "src") {
            sources.push_back(f);
        } else {
            auto it = std::find_if(children.begin(), children.end(),
                                   [&](const TaskChild& c) { return c.arch == arch; });
            if (it == children.end()) {
                children.push_back({arch, {}});
                // Adding an element may have moved the others, so the iterator is taken afresh.
                it = children.end() - 1;
            }
            it->files.push_back(f);
        }
    }
    // With only noarch or source RPMs there is still one child to carry them, and front() below
    // needs a non-empty list.
    if (children.empty()) children.push_back({"noarch", {}});
    for (TaskChild& c : children) c.files.insert(c.files.end(), shared.begin(), shared.end());
    children.front().files.insert(children.front().files.end(), sources.begin(), sources.end());
    add_task(id, target, children);
}

std::string KojiHub::add_repo(const std::string& build_tag, const std::string& arch,
                              const std::vector<HubFile>& files) {
    const std::string rel = "repos/" + build_tag + "/latest/" + arch;
    const std::string dir = files_.path() + "/" + rel;
    std::filesystem::create_directories(dir);
    for (const HubFile& f : files) place(f, rel);
    // Must run after the copying, so that the metadata covers the placed files.
    tool::ProcessResult r = tool::run_process({"createrepo_c", "-q", dir});
    if (r.status != 0) throw std::runtime_error("createrepo_c failed: " + r.err);
    const std::string path = "/kojifiles/" + rel;
    // The folder route serves files only, so the directory itself gets a fixed page, with and
    // without the final slash. Files below it still come from the folder.
    HttpReply listing{200, {{"Content-Type", "text/html"}}, "<html><body>Index of " + path + "</body></html>"};
    server_.on(path, listing);
    server_.on(path + "/", listing);
    return base_url() + path;
}

void KojiHub::add_tag(const std::string& name) {
    // Makes the tag known to getTag only; getLatestRPMS needs tag_build() or set_latest() for it.
    set_tag_answer(name, Json{{"id", 1}, {"name", name}, {"arches", "x86_64"}, {"locked", false}});
}

void KojiHub::set_tag_answer(const std::string& name, Json answer) {
    std::lock_guard lk(mu_);
    tags_[name] = std::move(answer);
}

void KojiHub::set_latest(const std::string& tag, const Json& rpms, const Json& builds) {
    set_latest_answer(tag, Json::array({rpms, builds}));
}

// The value is stored unchecked and returned as it is, so a test can also supply an answer of an
// unexpected shape.
void KojiHub::set_latest_answer(const std::string& tag, Json answer) {
    std::lock_guard lk(mu_);
    latest_[tag] = std::move(answer);
}

// Makes an entry for the builds list of set_latest() without storing it in the hub: getBuild does
// not find it, and its ID is the same for every entry.
Json KojiHub::build(const std::string& name, const std::string& version, const std::string& release,
                    const std::string& tag) {
    return Json{{"build_id", 1},
                {"epoch", nullptr},
                {"name", name},
                {"nvr", name + "-" + version + "-" + release},
                {"owner_name", "builder"},
                {"package_name", name},
                {"release", release},
                {"tag_name", tag},
                {"version", version}};
}

void KojiHub::on(const std::string& method, Method handler) {
    std::lock_guard lk(mu_);
    // Replaces a handler of the same name, so tests can override the built-in ones. Handlers are
    // called without mu_ held and must lock it themselves to read hub state.
    methods_[method] = std::move(handler);
}

void KojiHub::stall(double seconds) {
    std::lock_guard lk(mu_);
    // Holds for later calls until it is changed; a request that cannot be parsed is answered
    // without the delay.
    stall_ = seconds;
}

std::vector<std::pair<std::string, Json>> KojiHub::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

HttpReply KojiHub::answer(const HttpRequest& request) {
    HttpReply reply;
    reply.headers = {{"Content-Type", "text/xml"}};
    Method method;
    xmlrpc::Call call;
    try {
        call = xmlrpc::parse_call(request.body);
    } catch (const xmlrpc::XmlRpcError& e) {
        reply.body = xmlrpc::fault_response(1, e.what());
        return reply;
    }
    {
        std::lock_guard lk(mu_);
        // Recorded before the lookup, so calls to unknown methods show up in calls() too.
        calls_.emplace_back(call.method, call.params);
        reply.stall_before = stall_;
        auto it = methods_.find(call.method);
        // The handler is copied out and run after the lock is released, because the built-in ones
        // take mu_ themselves.
        if (it != methods_.end()) method = it->second;
    }
    if (!method) {
        reply.body = xmlrpc::fault_response(1, "Invalid method: " + call.method);
        return reply;
    }
    try {
        reply.body = xmlrpc::method_response(method(call.params));
    } catch (const xmlrpc::XmlRpcFault& e) {
        // A deliberate fault keeps its own code. Other exceptions, such as the one params.at(0)
        // throws when no argument was sent, become fault 1, and the HTTP status stays 200 either
        // way.
        reply.body = xmlrpc::fault_response(e.code, e.text);
    } catch (const std::exception& e) {
        reply.body = xmlrpc::fault_response(1, e.what());
    }
    return reply;
}

}  // namespace testsupport
