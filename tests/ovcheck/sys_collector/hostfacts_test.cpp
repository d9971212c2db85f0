/*
 * Checks how a machine's network interfaces become one line of IPv4 addresses, and how that line
 * reaches a small JSON summary together with the host name and version strings. Hand-made
 * interface lists pin the filtering rules, the running machine is then compared with what uname
 * and the interface listing report, and the summary is written to a temporary directory and
 * compared as exact text. The summary test changes the shared configuration, so its fixture saves
 * and restores it.
 */
#include "ovcheck/sys_collector/hostfacts.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include "ovcheck/utils/config.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

namespace {

using ovcheck::InterfaceAddress;
using ovcheck::NetInterface;

InterfaceAddress v4(const char* a) { return {AF_INET, a}; }
InterfaceAddress v6(const char* a) { return {AF_INET6, a}; }
// The empty address text makes a missing family filter visible, as it would add an extra blank to
// the joined result.
InterfaceAddress link() { return {AF_PACKET, ""}; }

TEST(HostFacts, IPv4AddressesOfTheKeptInterfaces) {
    struct Case {
        const char* name;
        std::vector<NetInterface> interfaces;
        const char* want;
    };
    const Case cases[] = {
        {"loopback only", {{"lo", {link(), v4("127.0.0.1"), v6("::1")}}}, ""},
        {"other loopback address kept", {{"lo", {v4("127.0.0.1"), v4("127.0.1.1")}}}, "127.0.1.1"},
        {"docker and virbr0 prefixes skipped",
         {{"docker0", {v4("172.17.0.1")}},
          {"virbr0-nic", {v4("192.168.122.5")}},
          {"virbr0", {v4("192.168.122.1")}},
          {"virbr1", {v4("192.168.100.1")}},
          {"br-docker", {v4("10.9.0.1")}},
          {"Docker0", {v4("10.8.0.1")}}},
         "192.168.100.1 10.9.0.1 10.8.0.1"},
        {"two addresses in order, IPv6 and link layer never",
         {{"eth0", {link(), v4("192.0.2.10"), v6("fe80::1"), v4("192.0.2.11")}}},
         "192.0.2.10 192.0.2.11"},
        {"same address twice", {{"eth0", {v4("10.0.0.1")}}, {"eth1", {v4("10.0.0.1")}}}, "10.0.0.1 10.0.0.1"},
        {"interface order kept, not sorted",
         {{"wlan0", {v4("10.0.0.9")}}, {"eth0", {v4("10.0.0.1")}}},
         "10.0.0.9 10.0.0.1"},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ovcheck::host_ipv4_text(c.interfaces), c.want) << c.name;
}

TEST(HostFacts, ThisHost) {
    ovcheck::SystemInfo info;
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(info.get_current_hostname(), u.nodename);

    auto interfaces = ovcheck::list_net_interfaces();
    // Grouped by name, each name once.
    for (size_t i = 0; i < interfaces.size(); ++i)
        for (size_t j = i + 1; j < interfaces.size(); ++j) EXPECT_NE(interfaces[i].name, interfaces[j].name);
    std::string ips = info.get_host_ip();
    EXPECT_EQ(ips, ovcheck::host_ipv4_text(interfaces));
    // Both sides of the comparison above could share a mistake, so each piece is also parsed on
    // its own.
    for (const auto& ip : tool::py_split(ips)) {
        in_addr a{};
        EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
        EXPECT_NE(ip, "127.0.0.1");
    }
}

class BaseInfo : public ::testing::Test {
protected:
    // The whole JSON value is copied, so keys a test adds or erases are undone together and do not
    // reach later tests.
    void SetUp() override { saved_ = ovcheck::conf().rwconf; }
    void TearDown() override { ovcheck::conf().rwconf = saved_; }
    tool::Json saved_;
};

TEST_F(BaseInfo, WritesTheSummaryFile) {
    testsupport::TempDir d("base");
    auto& conf = ovcheck::conf();
    conf.rwconf = tool::Json::object();
    conf.rwconf["output"] = d / "out";
    conf.set_origin_os("orvane");
    conf.set_origin_version("22.03-LTS");
    conf.set_target_os("欧凡");
    conf.set_target_version("24.03");

    ovcheck::SystemInfo info;
    std::string path = ovcheck::SystemInfo::generate_base_info(conf);
    EXPECT_EQ(path, d / "out/json/base_info.json");
    // The origin version loses its hyphen: orvane and 22.03-LTS give orvane22.03LTS.
    tool::Json want = {{"summary_info",
                        {{"orig_version", "orvane22.03LTS"},
                         {"target_version", "欧凡24.03"},
                         {"hostname", info.get_current_hostname()},
                         {"ip_info", info.get_host_ip()}}}};
    std::string text = testsupport::read_file(path);
    EXPECT_EQ(text, tool::json_dumps(want));
    // Non-ASCII text is written as escapes of four hex digits, so 51e124.03 reads as the character
    // 51e1 followed by 24.03.
    EXPECT_NE(text.find(R"("target_version": "\u6b27\u51e124.03")"), std::string::npos) << text;

    // A second call overwrites the first.
    conf.set_target_version("25.03");
    ovcheck::SystemInfo::generate_base_info(conf);
    EXPECT_NE(testsupport::read_file(path).find("25.03"), std::string::npos);

    // A configuration without a target version fails before the file is touched.
    std::string before = testsupport::read_file(path);
    conf.rwconf.erase("target_version");
    EXPECT_THROW(ovcheck::SystemInfo::generate_base_info(conf), tool::KeyError);
    // Holds only if the key is looked up before the output is opened, since opening it for writing
    // would already cut the old content.
    EXPECT_EQ(testsupport::read_file(path), before);
}

}  // namespace
