#include "support/kojihub.hpp"

#include "tool/xmlrpc.hpp"

namespace testsupport {

using tool::Json;
namespace xmlrpc = tool::xmlrpc;

KojiHub::KojiHub(HttpServer::Scheme scheme) : server_(scheme) {
    auto handler = [this](const HttpRequest& request) { return answer(request); };
    server_.on("/kojihub", handler);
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
        if (it == latest_.end()) throw xmlrpc::XmlRpcFault(1000, "Invalid tagInfo: " + tool::py_repr(tag));
        return it->second;
    });
}

void KojiHub::add_tag(const std::string& name) {
    set_tag_answer(name, Json{{"id", 1}, {"name", name}, {"arches", "x86_64"},
                              {"locked", false}});
}

void KojiHub::set_tag_answer(const std::string& name, Json answer) {
    std::lock_guard lk(mu_);
    tags_[name] = std::move(answer);
}

void KojiHub::set_latest(const std::string& tag, const Json& rpms, const Json& builds) {
    set_latest_answer(tag, Json::array({rpms, builds}));
}

void KojiHub::set_latest_answer(const std::string& tag, Json answer) {
    std::lock_guard lk(mu_);
    latest_[tag] = std::move(answer);
}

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
    methods_[method] = std::move(handler);
}

void KojiHub::stall(double seconds) {
    std::lock_guard lk(mu_);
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
        calls_.emplace_back(call.method, call.params);
        reply.stall_before = stall_;
        auto it = methods_.find(call.method);
        if (it != methods_.end()) method = it->second;
    }
    if (!method) {
        reply.body = xmlrpc::fault_response(1, "Invalid method: " + call.method);
        return reply;
    }
    try {
        reply.body = xmlrpc::method_response(method(call.params));
    } catch (const xmlrpc::XmlRpcFault& e) {
        reply.body = xmlrpc::fault_response(e.code, e.text);
    } catch (const std::exception& e) {
        reply.body = xmlrpc::fault_response(1, e.what());
    }
    return reply;
}

}  // namespace testsupport
