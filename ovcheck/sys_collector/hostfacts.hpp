#pragma once
// The host facts written beside an application check as "base_info.json": the release pair, the
// host's name and its IPv4 addresses.
#include <string>
#include <vector>

#include "ovcheck/utils/config.hpp"

namespace ovcheck {

/// One address of a network interface as the kernel lists it.
struct InterfaceAddress {
    int family = 0;       // AF_INET, AF_INET6, AF_PACKET, ...
    std::string address;  // the address text (dotted decimal for IPv4); empty for other kinds
};

/// One network interface with its addresses, in the kernel's order.
struct NetInterface {
    std::string name;
    std::vector<InterfaceAddress> addresses;
};

/// Every interface with an address, in the order getifaddrs first names it, each with its
/// addresses in getifaddrs order. OSError when the kernel cannot be asked.
std::vector<NetInterface> list_net_interfaces();

/// The IPv4 addresses of `interfaces` joined by single blanks: interfaces whose names start with
/// "docker" or "virbr0" are skipped, and only the text "127.0.0.1" is dropped.
std::string host_ipv4_text(const std::vector<NetInterface>& interfaces);

class SystemInfo {
public:
    /// The host's IPv4 addresses, as host_ipv4_text gives them for this host.
    std::string get_host_ip() const;
    /// The node name uname reports, unchanged.
    std::string get_current_hostname() const;
    /// Writes {"summary_info": {orig_version, target_version, hostname, ip_info}} compactly into
    /// conf.output_jsondir()/"base_info.json" and returns that path. Errors reach the caller; the
    /// configuration is read before the file is touched.
    static std::string generate_base_info(const BaseConfig& conf);
};

}  // namespace ovcheck
