/*
 * Gathers the host's name and IPv4 addresses and saves them with the release pair as
 * base_info.json. getifaddrs yields one entry per address; list_net_interfaces groups these by
 * interface, and host_ipv4_text filters the groups into one line of text. generate_base_info ties
 * the steps together and returns the path, from which the report reads the facts.
 */
#include "ovcheck/sys_collector/hostfacts.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "ovcheck/utils/common.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

namespace ovcheck {

std::vector<NetInterface> list_net_interfaces() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) tool::throw_errno();
    // Frees the kernel's list on every way out, including an exception while the vectors grow.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(head, ::freeifaddrs);
    std::vector<NetInterface> interfaces;
    for (ifaddrs* ifa = head; ifa; ifa = ifa->ifa_next) {
        // ifa_addr may be null for an interface without an address; such an entry is skipped
        // before its family is read.
        if (!ifa->ifa_name || !ifa->ifa_addr) continue;
        std::string name = ifa->ifa_name;
        // Entries of one interface need not be adjacent, so the whole result is searched by name.
        auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.name == name; });
        if (it == interfaces.end()) it = interfaces.insert(interfaces.end(), NetInterface{name, {}});
        InterfaceAddress addr;
        addr.family = ifa->ifa_addr->sa_family;
        // The IPv6 length also has room for any IPv4 text.
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addr.address = text;
        } else if (addr.family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) addr.address = text;
        }
        it->addresses.push_back(std::move(addr));
    }
    return interfaces;
}

std::string host_ipv4_text(const std::vector<NetInterface>& interfaces) {
    std::vector<std::string> ips;
    for (const auto& iface : interfaces) {
        // These are prefix tests, so "docker0" and "virbr0-nic" are skipped too.
        if (tool::starts_with(iface.name, "docker") || tool::starts_with(iface.name, "virbr0")) continue;
        for (const auto& addr : iface.addresses)
            if (addr.family == AF_INET && addr.address != "127.0.0.1") ips.push_back(addr.address);
    }
    return tool::py_join(ips, " ");
}

std::string SystemInfo::get_host_ip() const { return host_ipv4_text(list_net_interfaces()); }

std::string SystemInfo::get_current_hostname() const {
    struct utsname u {};
    if (::uname(&u) != 0) tool::throw_errno();
    return u.nodename;
}

std::string SystemInfo::generate_base_info(const BaseConfig& conf) {
    SystemInfo info;
    tool::Json summary = tool::Json::object();
    summary["orig_version"] = conf.src_os();
    summary["target_version"] = conf.dest_os();
    // Both host queries can throw; running them before save_as_json leaves an earlier
    // base_info.json as it was.
    summary["hostname"] = info.get_current_hostname();
    summary["ip_info"] = info.get_host_ip();
    tool::Json doc = tool::Json::object();
    doc["summary_info"] = std::move(summary);
    std::string path = tool::ospath::join(conf.output_jsondir(), "base_info.json");
    save_as_json(path, doc);
    return path;
}

}  // namespace ovcheck
