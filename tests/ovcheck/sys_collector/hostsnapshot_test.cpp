/*
 * Runs the host snapshot collector against a small made-up host tree, and once against the real
 * machine, and pins the JSON, log lines and return values it gives. A Host object redirects the
 * system root and the external programs while it lives, so a test creates it first, then changes
 * files or replayed output, and collects last. The first tests send all topics through the full
 * run that writes one file per topic; later ones call single collectors and helpers directly,
 * often from a table of inputs. Log and standard error captures see just what is written during
 * their lifetime, so they start right before the calls they watch.
 */
#include "ovcheck/sys_collector/hostsnapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "ovcheck/sys_collector/hostsnapshot_support.hpp"
#include "ovcheck/utils/asynccmd.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "support/expect_error.hpp"
#include "support/filemode.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"

using testsupport::mode_of;

namespace {

using ovcheck::CollectSystemState;
using snaptest::Host;
using snaptest::LogCapture;
using tool::Json;

// clang-format off
const std::vector<std::string> kTopics = {
    "network_state", "service_status", "netstat_port",   "process_status", "system_environment", "sysctl_configuration",
    "kernel_compile_configuration", "syscall_interface", "bin_files", "card_info", "kernel_start", "driver_api"};
// clang-format on

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// ---- the whole snapshot ----

TEST(HostSnapshot, WritesTheTwelveTopicFilesOfTheHost) {
    Host host;
    LogCapture log;
    // Neither out nor snap is there yet, so the call has to make both levels; their modes are
    // checked further down.
    std::string dir = host.scratch("out/snap");
    ASSERT_TRUE(ovcheck::hostsnapshot_to_json_file_before_migration("22.03", dir));

    // The expected process figures hold for 4096-byte pages. With another page size the
    // process_status file must still exist, but its content and mode are not compared.
    bool page4k = ::sysconf(_SC_PAGESIZE) == 4096;
    for (const auto& topic : kTopics) {
        SCOPED_TRACE(topic);
        std::string file = dir + "/" + topic + "_before.json";
        ASSERT_TRUE(exists(file));
        // Memory figures are pages times the page size.
        if (topic == "process_status" && !page4k) continue;
        std::string want = snaptest::expected_file(topic + "_before.json");
        // The environment names the stand-ins' directories of this run.
        want = tool::py_replace(want, "@DATA@", std::string(TARNIXER_TESTDATA_DIR) + "/ovcheck/hostsnapshot");
        want = tool::py_replace(want, "@REPLAY@", host.scratch("replay"));
        EXPECT_EQ(testsupport::read_file(file), want);
        EXPECT_EQ(mode_of(file), 0640u);
    }
    // Made directories are not open to others (0750 less the umask).
    for (const auto& made : {host.scratch("out"), dir}) EXPECT_EQ(mode_of(made) & 0027, 0u) << made;

    // The DEBUG lines are compared as one ordered list, which pins that the topics run one after
    // another in the order of kTopics between a start and an end line. INFO and ERROR lines are
    // looked up singly below, so others may stand between them.
    std::vector<std::string> debug;
    for (const auto& l : log.lines())
        if (l.starts_with("DEBUG ")) debug.push_back(l);
    std::vector<std::string> want = {"DEBUG collect_to_json_before_migration start"};
    for (const auto& topic : kTopics)
        want.push_back("DEBUG system collect :" + dir + "/" + topic + "_before.json start");
    want.push_back("DEBUG collect_to_json_before_migration end");
    EXPECT_EQ(debug, want);
    EXPECT_TRUE(log.has("INFO Start collect process info..."));
    EXPECT_TRUE(log.has("INFO collect process info successed!"));
    // The run returned true above although this error is logged: an entry of sysctl.d that cannot
    // be read is passed over and does not fail its topic.
    EXPECT_TRUE(log.has("ERROR Failed to read /usr/lib/sysctl.d/sub"));
}

// A failing stand-in or a missing host file per topic: the file the topic's rules give (or none,
// with an earlier file left whole), the logged line, and the run's result.
struct FailureCase {
    const char* name;
    // Gets a fresh Host with its usual files and programs, and breaks what the row is about before
    // anything is collected.
    std::function<void(const Host&)> setup;
    const char* topic;
    std::optional<std::string> content;  // the topic file; nothing: no file written
    std::vector<std::string> log;        // substrings, each found in some line
    // This is not the same as whether the topic went well. A collector that turns its failure into
    // a non-empty dictionary leaves the run true, as when ip mroute fails; one that throws or
    // returns nothing usable makes it false, as when /proc/cmdline is missing.
    bool run_result;
};

TEST(HostSnapshot, TopicFailures) {
    const std::vector<FailureCase> cases = {
        // clang-format off
        {"ip mroute fails", [](const Host& h) { h.fail("ip_mroute", "RTNETLINK answers: Operation not supported\n"); },
         "network_state", std::nullopt, {"ERROR ", "RTNETLINK answers: Operation not supported"}, true},
        {"no resolver file", [](const Host& h) { h.remove("/etc/resolv.conf"); }, "network_state", std::nullopt,
         {"ERROR [Errno 2] No such file or directory: '/etc/resolv.conf'"}, true},
        {"units listing fails", [](const Host& h) { h.fail("systemctl", "Failed to connect to bus: Host is down\n"); },
         "service_status", std::nullopt, {"Failed to connect to bus: Host is down"}, true},
        // clang-format on
        {"service scripts fail",
         [](const Host& h) {
             // With the systemctl program gone the collector turns to the service command, and
             // when that fails too there is nothing to write and the run is false. In the row
             // before, systemctl is present but fails, and its error text becomes the topic's
             // content.
             h.remove("/usr/bin/systemctl");
             h.fail("service", "service: not found\n");
         },
         "service_status",
         std::nullopt,
         {"service: not found", "ERROR  Failed to execution collect_service_status_to_dict before migration"},
         false},
        {"no connection listing",
         [](const Host& h) { h.remove("/proc/net"); },
         "netstat_port",
         std::nullopt,
         {"ERROR 收集网络端口连接信息失败:", "ERROR  Failed to execution collect_netstat_aut_to_dict before migration"},
         false},
        {"no sysctl.conf",
         [](const Host& h) { h.remove("/etc/sysctl.conf"); },
         "sysctl_configuration",
         R"({
    "net.ipv4.ip_forward": "1",
    "fs.file-max": "100",
    "kernel.sysrq": "16"
})",
         {"ERROR Failed to read /etc/sysctl.conf"},
         true},
        {"no kernel configuration",
         [](const Host& h) {
             // Both files go, so that nothing matches /boot/config-* any more. The collector then
             // throws, which the run logs with the prefix "failed write", and no topic file is
             // written.
             h.remove("/boot/config-5.10.0-60.x86_64");
             h.remove("/boot/config-6.1.0-1.x86_64");
         },
         "kernel_compile_configuration",
         std::nullopt,
         {"ERROR failed write no kernel configuration /boot/config-* found"},
         false},
        {"no syscall header",
         [](const Host& h) { h.remove("/usr/include/asm/unistd_64.h"); },
         "syscall_interface",
         "{\n    \"exec failed\": \"\\u7f3a\\u5931kernel-headers\\u5b89\\u88c5\\u5305\"\n}",
         {"ERROR failed to read syscall header file, reason: [Errno 2] No such file or directory: "
          "'/usr/include/asm/unistd_64.h'"},
         true},
        {"no /usr/sbin",
         [](const Host& h) { h.remove("/usr/sbin"); },
         "bin_files",
         std::nullopt,
         {"ERROR failed write [Errno 2] No such file or directory: '/usr/sbin'"},
         false},
        {"both card programs fail",
         [](const Host& h) {
             // With both programs failing, the maker fields are empty and the exec_failed text
             // names dmidecode and pciutils. The next row breaks lspci alone: the maker fields are
             // filled, with the blank after the colon kept, and the text names pciutils alone.
             h.fail("dmidecode", "/dev/mem: No such file or directory\n");
             h.fail("lspci", "lspci: Cannot find any working access method.\n");
         },
         "card_info",
         "{\n    \"manufacturer\": \"\",\n    \"product_name\": \"\",\n    \"pci_info\": {\n        \"exec_failed\": "
         "\"\\u7f3a\\u5931dmidecode\\u548cpciutils\\u5b89\\u88c5\\u5305\"\n    }\n}",
         {"/dev/mem: No such file or directory", "lspci: Cannot find any working access method."},
         true},
        {"lister fails",
         [](const Host& h) { h.fail("lspci", "lspci: Cannot find any working access method.\n"); },
         "card_info",
         "{\n    \"manufacturer\": \" QEMU\",\n    \"product_name\": \" Standard PC (i440FX + PIIX, 1996)\",\n"
         "    \"pci_info\": {\n        \"exec_failed\": \"\\u7f3a\\u5931pciutils\\u5b89\\u88c5\\u5305\"\n    }\n}",
         // clang-format off
         {"lspci: Cannot find any working access method."}, true},
        {"no kernel command line", [](const Host& h) { h.remove("/proc/cmdline"); }, "kernel_start", std::nullopt,
         {"ERROR failed write [Errno 2] No such file or directory: '/proc/cmdline'"}, false},
        {"no modules", [](const Host& h) { h.remove("/lib/modules"); }, "driver_api", std::nullopt,
         {"ERROR  Failed to execution collect_driver_api_to_dict before migration"}, false},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each row, because the setup of the row before has removed files or broken
        // programs in the old one.
        Host host;
        c.setup(host);
        std::string dir = host.scratch("snap");
        std::string file = dir + "/" + c.topic + "_before.json";
        // An older file is placed first, so a topic that writes nothing shows as unchanged
        // content. A run that emptied the file before collecting would be caught here, which a
        // check for a missing file could not do.
        const std::string earlier = "{\"earlier\": 1}";
        testsupport::write_file(file, earlier);
        LogCapture log;
        // The run prints a trace of thrown errors to standard error. It is kept out of the test
        // output here, and finish puts the stream back before the checks start.
        snaptest::StderrCapture err;
        bool result = ovcheck::hostsnapshot_to_json_file_before_migration("22.03", dir);
        err.finish();
        EXPECT_EQ(result, c.run_result);
        std::string got = testsupport::read_file(file);
        if (c.content) {
            EXPECT_EQ(got, *c.content);
        } else if (got != earlier) {
            // A partial dictionary is still written; the cases that give one check it below.
            EXPECT_TRUE(std::string(c.topic) == "network_state" || std::string(c.topic) == "service_status") << got;
        }
        for (const auto& want : c.log) {
            bool found = false;
            for (const auto& line : log.lines()) found = found || line.find(want) != std::string::npos;
            EXPECT_TRUE(found) << want;
        }
        // Every other topic is still written.
        for (const auto& topic : kTopics)
            if (topic != c.topic) {
                EXPECT_TRUE(exists(dir + "/" + topic + "_before.json")) << topic;
            }
    }
}

TEST(HostSnapshot, PartialDictionariesOfFailingCommands) {
    {
        Host host;
        host.fail("ip_mroute", "RTNETLINK answers: Operation not supported\n");
        CollectSystemState c("22.03", host.scratch("s"));
        Json got = c.collect_network_state_to_dict();
        std::vector<std::string> keys;
        for (auto& [k, v] : got.items()) keys.push_back(k);
        // The commands run in this order and the first failure ends the series: the four results
        // before ip mroute stay and the later commands leave no key. The resolv_conf entry is
        // present all the same, as an empty list.
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"ip_link", "ip_rule", "ip_route", "ip_route_table_local", "resolv_conf"}));
        EXPECT_EQ(got["resolv_conf"], Json::array());
        EXPECT_EQ(got["ip_rule"][0], "0:\tfrom all lookup local");
    }
    {
        Host host;
        // When the first command fails, the empty resolv_conf entry is all that is left. The
        // dictionary is still not empty, so it does not count as a collector without a result.
        host.fail("ip_link", "ip: cannot open netlink socket\n");
        CollectSystemState c("22.03", host.scratch("s"));
        EXPECT_EQ(tool::json_dumps(c.collect_network_state_to_dict()), R"({"resolv_conf": []})");
    }
    {
        Host host;
        host.remove("/etc/resolv.conf");
        CollectSystemState c("22.03", host.scratch("s"));
        Json got = c.collect_network_state_to_dict();
        // A missing resolver file costs nothing but its own content: the seven other keys are
        // there, and resolv_conf is the eighth with an empty list.
        EXPECT_EQ(got.size(), 8u);
        EXPECT_EQ(got["ip_netns"], Json::array());
        EXPECT_EQ(got["resolv_conf"], Json::array());
    }
    {
        Host host;
        host.fail("systemctl", "Failed to connect to bus: Host is down\n");
        CollectSystemState c("22.03", host.scratch("s"));
        Json got = c.collect_service_status_to_dict();
        // The failure is returned as data, one key whose text carries what the command wrote to
        // standard error. That is why the full run still writes the topic file and returns true in
        // this case.
        ASSERT_EQ(got.size(), 1u);
        std::string text = got["exec_failed"];
        EXPECT_NE(text.find("Failed to connect to bus: Host is down"), std::string::npos);
    }
}

TEST(HostSnapshot, OutputDirectoryThatIsAPlainFile) {
    Host host;
    std::string plain = host.scratch("plain");
    // With a plain file where the directory should be, no path below it can be opened. Each topic
    // must log its own error and the loop must go on to the next one, so twelve messages are
    // expected and not just the first.
    testsupport::write_file(plain, "x");
    LogCapture log;
    EXPECT_FALSE(ovcheck::hostsnapshot_to_json_file_before_migration("22.03", plain));
    std::vector<std::string> want, got;
    for (const auto& topic : kTopics)
        want.push_back("ERROR  Failed to write to " + plain + "/" + topic + "_before.jsonbefore migration");
    for (const auto& l : log.lines())
        if (l.find("Failed to write to") != std::string::npos) got.push_back(l);
    EXPECT_EQ(got, want);
    // Making the output directory must not replace or cut a file that already has its name.
    EXPECT_EQ(testsupport::read_file(plain), "x");
}

TEST(HostSnapshot, ThrowingAndEmptyCollectors) {
    Host host;
    std::string dir = host.scratch("snap");
    std::filesystem::create_directories(dir);
    // The trailing slash is dropped when file names are built, so the log lines below show a
    // single slash after the directory.
    CollectSystemState c("22.03", dir + "/", "before_migration");
    // The collector table has the same order as kTopics, so replacing entries 0, 1 and 2 changes
    // network_state, service_status and netstat_port: the first throws, the second returns an
    // empty object and the third returns null. The nine others stay real.
    c.collect_json_functions_before[0].func.call = []() -> Json { throw tool::ValueError("boom"); };
    c.collect_json_functions_before[1].func.call = [] { return Json::object(); };
    c.collect_json_functions_before[2].func.call = [] { return Json(); };
    testsupport::write_file(dir + "/service_status_before.json", "earlier");
    LogCapture log;
    snaptest::StderrCapture err;
    EXPECT_FALSE(c.collect_to_json_before_migration());
    std::string trace = err.finish();
    EXPECT_TRUE(log.has("ERROR =========" + dir + "/network_state_before.json"));
    EXPECT_TRUE(log.has("ERROR failed write boom"));
    EXPECT_NE(trace.find("ValueError: boom"), std::string::npos) << trace;
    // The trace has to name the collector by its table entry, as the lambda put in its place
    // carries no such name.
    EXPECT_NE(trace.find("collect_network_state_to_dict"), std::string::npos) << trace;
    // An empty object and null are treated alike: the collector's name is logged as failed and no
    // file is opened. The earlier service_status file therefore keeps its text, and no
    // netstat_port file appears.
    EXPECT_TRUE(log.has("ERROR  Failed to execution collect_service_status_to_dict before migration"));
    EXPECT_TRUE(log.has("ERROR  Failed to execution collect_netstat_aut_to_dict before migration"));
    EXPECT_FALSE(exists(dir + "/network_state_before.json"));
    EXPECT_EQ(testsupport::read_file(dir + "/service_status_before.json"), "earlier");
    EXPECT_FALSE(exists(dir + "/netstat_port_before.json"));
    // Starts behind the three replaced entries. Their failures must not keep the remaining topics
    // from being collected and written.
    for (size_t i = 3; i < kTopics.size(); ++i)
        EXPECT_TRUE(exists(dir + "/" + kTopics[i] + "_before.json")) << kTopics[i];
    EXPECT_TRUE(log.has("DEBUG collect_to_json_before_migration end"));
}

TEST(HostSnapshot, TopicFilePaths) {
    struct Row {
        // The directory loses its trailing blanks first and then one slash, before a slash and the
        // file name are added. So "/data/snap/ " gives /data/snap/network_state_before.json, while
        // "/data/snap//" keeps one of its slashes and ends up with two. A leading blank is part of
        // the name and stays.
        std::string jsondir, first_file;
    } rows[] = {
        {"/data/snap", "/data/snap/network_state_before.json"},
        {"/data/snap/", "/data/snap/network_state_before.json"},
        {"/data/snap/ ", "/data/snap/network_state_before.json"},
        {"/data/snap//", "/data/snap//network_state_before.json"},
        {" rel", " rel/network_state_before.json"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.jsondir);
        CollectSystemState c("v", r.jsondir);
        // Empty results mean that no file is opened, so the made-up directories need not exist.
        // They also make the run return false, while the start line with the path is logged
        // anyway.
        for (auto& t : c.collect_json_functions_before) t.func.call = [] { return Json::object(); };
        LogCapture log;
        EXPECT_FALSE(c.collect_to_json_before_migration());
        EXPECT_TRUE(log.has("DEBUG system collect :" + r.first_file + " start"));
    }
    // Blanks alone leave an empty string after trimming, and the look at its last character throws
    // IndexError. The free function given an empty string fails in another way, with an OSError,
    // so a caller has two kinds of error to expect.
    CollectSystemState blank("v", "  ");
    EXPECT_THROW(blank.collect_to_json_before_migration(), tool::IndexError);
    EXPECT_THROW(ovcheck::hostsnapshot_to_json_file_before_migration("v", ""), tool::OSError);
}

TEST(HostSnapshot, ReleaseLine) {
    Host host;
    CollectSystemState c("v", "d");
    // Before the test adds a release file, the result is a dictionary with an empty text. That
    // differs from the empty optional at the end of the test, which stands for a file that could
    // not be read.
    EXPECT_EQ(tool::json_dumps(*c.collect_etc_os_release_to_dict()), R"({"os_release": ""})");
    // The first line alone is used, and its CR LF is removed from the value.
    host.write("/etc/orvane-release", "Orvane release 22.03 (LTS)\r\nsecond\n");
    EXPECT_EQ(tool::json_dumps(*c.collect_etc_os_release_to_dict()),
              R"j({"os_release": "Orvane release 22.03 (LTS)"})j");
    // The centos file is now taken although the orvane file is still there. Its first line is
    // empty, so the result is empty too; the search does not move on to the second line or to the
    // other file.
    host.write("/etc/centos-release", "\nCentOS\n");
    EXPECT_EQ(tool::json_dumps(*c.collect_etc_os_release_to_dict()), R"({"os_release": ""})");
    host.remove("/etc/centos-release");
    host.remove("/etc/orvane-release");
    // A directory under a release file's name is found but cannot be read as a file. Unlike a
    // permission change, this also fails for root.
    std::filesystem::create_directories(host.at("/etc/pellane-release"));
    LogCapture log;
    EXPECT_FALSE(c.collect_etc_os_release_to_dict().has_value());
    EXPECT_TRUE(log.has("ERROR  Failed to read /etc/pellane-release"));
}

// ---- tables ----

TEST(HostSnapshot, ConfigurationLineRule) {
    struct Row {
        const char* name;
        // LF, CR LF and a lone CR each end a line, and the last line counts without one.
        std::string text;
        // A line counts if it holds exactly one = and does not begin with #. Neither side is
        // trimmed: "kernel.pid_max = 4194304" gives a key ending in a blank and a value starting
        // with one. For the same reason a blank before # makes the line an ordinary entry, and a
        // lone = gives an empty key with an empty value.
        std::string want;
    } rows[] = {
        {"blanks around =", "kernel.pid_max = 4194304\n", R"({"kernel.pid_max ": " 4194304"})"},
        {"two =", "a=b=c\n", "{}"},
        {"comment with =", "#a=1\n", "{}"},
        {"blank before #", " #a=1\n", R"({" #a": "1"})"},
        {"semicolon", ";a=1\n", R"({";a": "1"})"},
        {"last line without end", "a=1\nb=2", R"({"a": "1", "b": "2"})"},
        {"crlf", "a=1\r\nb=2\r\n", R"({"a": "1", "b": "2"})"},
        {"lone cr", "a=1\rb=2\r", R"({"a": "1", "b": "2"})"},
        {"blank lines and no =", "\n   \nword\n", "{}"},
        {"later value keeps the place", "a=1\nb=2\na=3\n", R"({"a": "3", "b": "2"})"},
        {"quotes stay", "CONFIG_X=\"y\"\n", R"({"CONFIG_X": "\"y\""})"},
        {"empty key and value", "=\n", R"({"": ""})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Host host;
        // Without this directory the result holds the lines of /etc/sysctl.conf alone, so each row
        // can state the whole dictionary.
        host.remove("/usr/lib/sysctl.d");
        host.write("/etc/sysctl.conf", r.text);
        CollectSystemState c("v", "d");
        EXPECT_EQ(tool::json_dumps(c.collect_sysctl_configuration_to_dict()), r.want);
    }
}

TEST(HostSnapshot, KernelStartParameters) {
    struct Row {
        const char* name;
        std::string cmdline;
        // The line is cut at each single blank, so the two blanks in "a=1  b" leave an empty word,
        // which becomes an empty key with an empty value. A word without = maps to itself. In "x=1
        // y=2 x=3" the later value wins but x keeps its first place.
        std::string want;
    } rows[] = {
        {"flags and line end", "ro quiet\n", R"({"ro": "ro", "quiet": "quiet"})"},
        {"root keeps the device", "root=UUID=1234-abcd ro\n", R"({"root": "UUID=1234-abcd", "ro": "ro"})"},
        {"two blanks", "a=1  b\n", R"({"a": "1", "": "", "b": "b"})"},
        {"given twice", "x=1 y=2 x=3\n", R"({"x": "3", "y": "2"})"},
        {"no line end", "console=ttyS0,115200", R"({"console": "ttyS0,115200"})"},
        {"empty value", "rd.break= x\n", R"({"rd.break": "", "x": "x"})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Host host;
        host.write("/proc/cmdline", r.cmdline);
        CollectSystemState c("v", "d");
        EXPECT_EQ(tool::json_dumps(c.collect_kernel_start_to_dict()), r.want);
    }
}

TEST(HostSnapshot, PciLinesAndClasses) {
    // A line whose tag is not in this list, such as Rev or Driver, leaves both the name and the
    // object as they were.
    const std::vector<std::string> tags = {"Class", "Vendor", "Device", "SVendor", "SDevice"};
    struct Row {
        const char* name;
        std::string line;
        // The record's name goes in as the text "null". In these rows a Device line replaces it
        // with what stands before the bracket, trailing blank included; SDevice does not.
        std::string name_after;
        // The code is what follows the first [ of the value, four characters at most. "[AMD/ATI]
        // [1002]" therefore gives "AMD/" and not 1002, and "[12]" gives "12]" with its bracket.
        std::string object_after;  // compact JSON, or "IndexError"
    } rows[] = {
        {"class", "Class:\tEthernet controller [0200]", "null", R"({"class": "0200"})"},
        {"device names the record", "Device:\tI350 Gigabit Network Connection [1521]",
         "I350 Gigabit Network Connection ", R"({"device": "1521"})"},
        {"vendor with a bracketed short name", "Vendor:\tAdvanced Micro Devices, Inc. [AMD/ATI] [1002]", "null",
         R"({"vendor": "AMD/"})"},
        {"short code", "SVendor:\tOdd [12]", "null", R"({"subvendor": "12]"})"},
        {"sub-device", "SDevice:\tX [0001]", "null", R"({"subdevice": "0001"})"},
        {"other tags untouched", "Rev:\t03", "null", "{}"},
        {"slot-like tag untouched", "Driver:\te1000e", "null", "{}"},
        {"no colon-tab", "Class Ethernet", "", "IndexError"},
        {"tag value without [", "Vendor:\tIntel Corporation", "", "IndexError"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Json obj = Json::object();
        // These rows lack either the colon with a tab or the opening bracket. The call throws
        // before it can return a name, so name_after is not looked at.
        if (std::string(r.object_after) == "IndexError") {
            EXPECT_THROW(CollectSystemState::_fmt_pci_info("null", r.line, tags, obj), tool::IndexError);
            continue;
        }
        auto [name, back] = CollectSystemState::_fmt_pci_info("null", r.line, tags, obj);
        EXPECT_EQ(name, r.name_after);
        EXPECT_EQ(tool::json_dumps(obj), r.object_after);
        // The object is filled through the argument and returned as well, and both must show the
        // same content.
        EXPECT_EQ(back, obj);
    }
    struct ClassRow {
        // The codes are compared as lower-case text, so 0c04 passes and 0C04 does not. Codes that
        // begin alike can differ: 0104 passes and 0106 does not, 0c04 passes and 0c03 does not.
        // Short or empty codes give false and no error.
        const char* code;
        bool pass;
    } classes[] = {{"0200", true}, {"0300", true}, {"0d11", true},  {"1000", true},  {"1180", true},  {"1200", true},
                   {"ff00", true}, {"ffff", true}, {"0104", true},  {"0107", true},  {"0108", true},  {"0c00", true},
                   {"0c04", true}, {"0c06", true}, {"0C04", false}, {"0c03", false}, {"0106", false}, {"0600", false},
                   {"0", false},   {"", false},    {"0180", false}};
    for (const auto& r : classes) EXPECT_EQ(CollectSystemState::filter_card_class(r.code), r.pass) << r.code;
}

TEST(HostSnapshot, CardRecordsAndMakerLines) {
    struct Row {
        const char* name;
        // In the lspci text, the first Device line of a record holds the slot and a later one
        // names the card. The blank line is what stores the record: where the last one has none,
        // card B is missing from the result.
        std::string dmidecode, lspci;
        // Cards are keyed by device name, so two called NIC share one entry and the later, class
        // 0280, remains. A maker value ends at a second colon: "ACME: Labs" gives " ACME". If the
        // product line comes before the maker line, the scan stops there and the maker stays
        // empty.
        std::string want;  // compact JSON of the topic
    } rows[] = {
        {"maker value with a second colon", "\tManufacturer: ACME: Labs\n\tProduct Name: Box\n",
         "Device:\t00:01.0\nClass:\tNet [0200]\nDevice:\tCard [0001]\n\n",
         R"({"manufacturer": " ACME", "product_name": " Box", "pci_info": {"Card ": {"class": "0200", "device": "0001"}}})"},
        {"product before maker ends the scan", "\tProduct Name: Box\n\tManufacturer: ACME\n", "",
         "{\"manufacturer\": \"\", \"product_name\": \" Box\", \"pci_info\": {\"exec_failed\": "
         "\"\\u7f3a\\u5931dmidecode\\u548cpciutils\\u5b89\\u88c5\\u5305\"}}"},
        {"same device name twice keeps the later card", "\tManufacturer: M\n",
         "Device:\t00:01.0\nClass:\tNet [0200]\nDevice:\tNIC [0001]\n\nDevice:\t00:02.0\nClass:\tNet [0280]\n"
         "Device:\tNIC [0002]\n\n",
         R"({"manufacturer": " M", "product_name": "", "pci_info": {"NIC ": {"class": "0280", "device": "0002"}}})"},
        {"last record without a blank line is lost", "\tManufacturer: M\n",
         "Device:\t00:01.0\nClass:\tNet [0200]\nDevice:\tA [0001]\n\nDevice:\t00:02.0\nClass:\tNet [0200]\nDevice:\tB [0002]\n",
         R"({"manufacturer": " M", "product_name": "", "pci_info": {"A ": {"class": "0200", "device": "0001"}}})"},
        {"record without a device line", "\tManufacturer: M\n", "Device:\t00:01.0\nClass:\tAccel [1200]\n\n",
         R"({"manufacturer": " M", "product_name": "", "pci_info": {"null": {"class": "1200"}}})"},
        {"all filtered out", "\tManufacturer: M\n", "Device:\t00:01.0\nClass:\tUSB [0c03]\nDevice:\tU [0001]\n\n",
         "{\"manufacturer\": \" M\", \"product_name\": \"\", \"pci_info\": {\"exec_failed\": "
         "\"\\u7f3a\\u5931pciutils\\u5b89\\u88c5\\u5305\"}}"},
        {"bad line keeps the devices before it", "\tManufacturer: M\n",
         "Device:\t00:01.0\nClass:\tNet [0200]\nDevice:\tA [0001]\n\nDevice:\t00:02.0\nClass:\tNet [0200]\nbroken\n\n",
         R"({"manufacturer": " M", "product_name": "", "pci_info": {"A ": {"class": "0200", "device": "0001"}}})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Host host;
        host.replay("dmidecode", r.dmidecode);
        host.replay("lspci", r.lspci);
        CollectSystemState c("v", "d");
        // When no card is left, the exec_failed text depends on the maker field. If that is empty,
        // as in the row with the product first, dmidecode is named along with pciutils; with " M"
        // it is pciutils alone.
        EXPECT_EQ(tool::json_dumps(c.collect_card_info_to_dict()), r.want);
    }
    Host host;
    // A record without a Class line cannot be put through the class filter, and the KeyError
    // leaves the collector. A malformed line, as in the last row above, is handled inside it and
    // keeps the cards found so far.
    host.replay("lspci", "Device:\t00:01.0\nVendor:\tV [1234]\n\n");
    CollectSystemState c("v", "d");
    EXPECT_THROW(c.collect_card_info_to_dict(), tool::KeyError);
}

TEST(HostSnapshot, UnitsAndServiceScripts) {
    const std::string head = "  UNIT LOAD ACTIVE SUB DESCRIPTION\n";
    struct Row {
        const char* name;
        // The first line is the heading and gives no entry. The scan ends at the first line with
        // too few words: "a.service loaded" hides the complete line after it, and the blank line
        // keeps "LOAD = x" out.
        std::string listing;
        // The mark before a unit name is dropped, and runs of blanks in the description shrink to
        // one. A unit listed twice takes its later values but keeps its first place.
        std::string want;
    } rows[] = {
        {"heading only", head, "{}"},
        {"short second line", head + "a.service loaded\nb.service loaded active running B\n", "{}"},
        {"mark and runs of blanks",
         head +
             "\xe2\x97\x8f a.service   loaded failed  failed   Some    long   text\n  b.service loaded active running B\n\nLOAD = x\n",
         R"({"a.service": {"LOAD": "loaded", "ACTIVE": "failed", "SUB": "failed", "DESCRIPTION": "Some long text"}, )"
         R"("b.service": {"LOAD": "loaded", "ACTIVE": "active", "SUB": "running", "DESCRIPTION": "B"}})"},
        {"same unit twice", head + "a x y z one\nb x y z two\na x y z three\n",
         R"({"a": {"LOAD": "x", "ACTIVE": "y", "SUB": "z", "DESCRIPTION": "three"}, )"
         R"("b": {"LOAD": "x", "ACTIVE": "y", "SUB": "z", "DESCRIPTION": "two"}})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Host host;
        host.replay("systemctl", r.listing);
        CollectSystemState c("v", "d");
        EXPECT_EQ(tool::json_dumps(c.collect_service_status_to_dict()), r.want);
    }
    Host host;
    host.remove("/usr/bin/systemctl");
    // Script lines are kept whole, with their leading blank. Help lines go, in English or Chinese,
    // even where "Usage:" stands in the middle; the match is case-sensitive, so the line with
    // "usage: x" stays.
    host.replay("service", " [ + ]  cron\nUsage: service < option > | --status-all\n用法：service\n [ - ]  usage: x\n"
                           " [ ? ]  has Usage: inside\n");
    CollectSystemState c("v", "d");
    EXPECT_EQ(tool::json_dumps(c.collect_service_status_to_dict()),
              R"({"service_status": [" [ + ]  cron", " [ - ]  usage: x"]})");
}

TEST(HostSnapshot, SyscallHeaderByMachine) {
    struct Row {
        const char* machine;
        // The machine name decides which header is read: aarch64 and loongarch64 share one, and
        // x86_64 has another. An unknown machine such as riscv64 gives the same text as a header
        // that is not installed.
        std::string want;
    } rows[] = {
        {"x86_64", R"({"__NR_read": "0", "__NR_write": "1", "__NR_stat": "4", "__NR_lseek": "8"})"},
        {"aarch64", R"({"__NR_io_setup": "0", "__NR_io_destroy": "1"})"},
        {"loongarch64", R"({"__NR_io_setup": "0", "__NR_io_destroy": "1"})"},
        {"riscv64", R"({"exec failed": "\u7f3a\u5931kernel-headers\u5b89\u88c5\u5305"})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.machine);
        // Host has to come before the variable is set, since it puts its own environment in place.
        // Its end restores the saved one, so the machine name does not outlive the row.
        Host host;
        ::setenv("TARNIXER_HOST_MACHINE", r.machine, 1);
        CollectSystemState c("v", "d");
        EXPECT_EQ(tool::json_dumps(c.collect_syscall_interface_to_dict()), r.want);
    }
    Host host;
    // The last define is left out of the result because a blank follows its 12; the number has to
    // be followed directly by the line end.
    host.write("/usr/include/asm/unistd_64.h",
               "#define\n__NR_a 1\n#define __NR_b 2\r\n#define __NR_\xd9\xa1 \xd9\xa3\n#define __NR_c 12 \n");
    CollectSystemState c("v", "d");
    // Line breaks count as white space, CRLF is read as LF, and \w and \d are Unicode classes.
    EXPECT_EQ(tool::json_dumps(c.collect_syscall_interface_to_dict()),
              R"({"__NR_a": "1", "__NR_b": "2", "__NR_\u0661": "\u0663"})");
    // A header that can be read but defines no numbers gives an empty dictionary, without the
    // "exec failed" entry of a missing header.
    host.write("/usr/include/asm/unistd_64.h", "/* nothing */\n");
    EXPECT_EQ(tool::json_dumps(c.collect_syscall_interface_to_dict()), "{}");
}

TEST(HostSnapshot, KernelConfigurationStages) {
    Host host;
    std::string dir = host.scratch("snap");
    std::filesystem::create_directories(dir);
    {
        CollectSystemState other("v", dir);
        LogCapture log;
        EXPECT_EQ(tool::json_dumps(other.collect_kernel_compile_configuration_to_dict()),
                  R"({"config_list": ["config-5.10.0-60.x86_64", "config-6.1.0-1.x86_64"]})");
        // A collector made without a stage chooses no configuration file, so the path in this
        // message is empty. The dictionary then holds the list of names and no settings.
        EXPECT_TRUE(log.has("ERROR  Failed to read "));
    }
    // The before file names the older kernel only: after the migration the new one is read.
    testsupport::write_file(dir + "/kernel_compile_configuration_before.json",
                            R"({"CONFIG_HZ": "1000", "config_list": ["config-5.10.0-60.x86_64"]})");
    CollectSystemState after("v", dir, "after_migration");
    // Two current names less the one in the before file leave config-6.1.0-1.x86_64. CONFIG_HZ is
    // thus 250 from that file and not the 1000 of the before file, and config_list holds both
    // current names again.
    EXPECT_EQ(
        tool::json_dumps(after.collect_kernel_compile_configuration_to_dict()),
        R"({"CONFIG_64BIT": "y", "CONFIG_HZ": "250", "config_list": ["config-5.10.0-60.x86_64", "config-6.1.0-1.x86_64"]})");
    // No new kernel: the before configuration comes back.
    testsupport::write_file(
        dir + "/kernel_compile_configuration_before.json",
        R"({"CONFIG_HZ": "1000", "config_list": ["config-5.10.0-60.x86_64", "config-6.1.0-1.x86_64"]})");
    {
        LogCapture log;
        EXPECT_EQ(tool::json_dumps(after.collect_kernel_compile_configuration_to_dict()),
                  R"({"CONFIG_HZ": "1000", "config_list": ["config-5.10.0-60.x86_64", "config-6.1.0-1.x86_64"]})");
        // The message covers each count other than one: no new name here, and two new names in the
        // row without a list below.
        EXPECT_TRUE(log.has("ERROR  increment config list != 1, return before migration config"));
    }
    struct Row {
        const char* name;
        std::optional<std::string> before;
        std::string message;
    } rows[] = {
        {"missing", std::nullopt,
         "ERROR Can not read " + dir + "/kernel_compile_configuration_before.json after migration"},
        {"not JSON", "{oops",
         "ERROR  Failed to load json file: " + dir + "/kernel_compile_configuration_before.jsonafter migration"},
        {"not a dictionary", "[1]",
         "ERROR  Failed to load json file: " + dir + "/kernel_compile_configuration_before.jsonafter migration"},
        {"no list", R"({"CONFIG_HZ": "1000"})", "ERROR  increment config list != 1, return before migration config"},
        // Read as Python reads them: a float past the range is infinite, an integer past it is no JSON here.
        {"a float past the range", R"({"CONFIG_HZ": 1e400})",
         "ERROR  increment config list != 1, return before migration config"},
        {"an integer past the range", R"({"CONFIG_HZ": 1)" + std::string(400, '0') + "}",
         "ERROR  Failed to load json file: " + dir + "/kernel_compile_configuration_before.jsonafter migration"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The stages above left a before file behind, which the "missing" row would otherwise
        // read.
        std::filesystem::remove(dir + "/kernel_compile_configuration_before.json");
        if (r.before) testsupport::write_file(dir + "/kernel_compile_configuration_before.json", *r.before);
        LogCapture log;
        // Two current names, neither in the before list: the before configuration (perhaps empty).
        auto chosen = after._fmt_after_migration("", "/boot/", {"config-5.10.0-60.x86_64", "config-6.1.0-1.x86_64"});
        // The result is one of two kinds: a dictionary to be used as it is, or, as in the last
        // check of this loop, the path of a configuration file still to be read.
        ASSERT_TRUE(std::holds_alternative<Json>(chosen));
        EXPECT_TRUE(log.has(r.message));
        // With one current name, a before file without a list makes it the new one.
        EXPECT_EQ(std::get<std::string>(after._fmt_after_migration("", "/boot/", {"config-6.1.0-1.x86_64"})),
                  "/boot/config-6.1.0-1.x86_64");
    }
}

TEST(HostSnapshot, CompareTwoTopicDictionaries) {
    Json before = Json::parse(R"({"a": "1", "b": "", "c": [1, 2], "d": "x"})");
    Json after = Json::parse(R"({"c": [1, 2], "a": "2", "e": "new"})");
    Json got = CollectSystemState::compare_migration_dict(before, after);
    // Keys of the first dictionary come first in their order, followed by those found in the
    // second alone. A missing key counts as an empty text, so b, empty before and absent after, is
    // the same, while d and e differ. That gives 2 same and 3 different, 5 in total.
    EXPECT_EQ(tool::json_dumps(got),
              R"({"summary": {"same": 2, "different": 3, "total": 5}, "different": [)"
              R"({"item": "a", "before": "1", "after": "2"}, {"item": "d", "before": "x", "after": ""}, )"
              R"({"item": "e", "before": "", "after": "new"}], "same": [)"
              R"({"item": "b", "before": "", "after": ""}, {"item": "c", "before": [1, 2], "after": [1, 2]}]})");
    // The comparison empties both arguments, so a caller that needs them afterwards must keep its
    // own copies.
    EXPECT_TRUE(before.empty());
    EXPECT_TRUE(after.empty());
    Json list = Json::array({1});
    Json dict = Json::parse(R"({"k": "v"})");
    // If one side is not a dictionary the result is false and nothing is taken out: dict still has
    // its one key.
    EXPECT_EQ(CollectSystemState::compare_migration_dict(list, dict), Json(false));
    EXPECT_EQ(dict.size(), 1u);
    Json nested = Json::parse(R"({"k": ["a", {"b": "c"}], "n": 1, "t": true, "z": null})");
    EXPECT_EQ(CollectSystemState::byteify(nested), nested);
}

TEST(HostSnapshot, FilesBelowAPath) {
    testsupport::TempDir d("files");
    testsupport::write_file(d / "top.txt", "x");
    testsupport::write_file(d / "a/one", "x");
    testsupport::write_file(d / "a/b/two", "x");
    std::filesystem::create_directories(d / "empty");
    std::filesystem::create_directory_symlink(d / "a", d / "link-dir");
    std::filesystem::create_symlink(d / "top.txt", d / "link-file");
    std::filesystem::create_symlink(d / "missing", d / "dangling");
    std::string p = d.path();
    // The files of a directory come first, sorted by name, and its subdirectories follow. Links to
    // files and dangling links are listed under their own names; a link to a directory is neither
    // listed nor entered, and an empty directory adds nothing.
    std::vector<std::string> want = {p + "/dangling", p + "/link-file", p + "/top.txt", p + "/a/one", p + "/a/b/two"};
    EXPECT_EQ(CollectSystemState::get_files(p), want);
    // A slash at the end of the start path must not show up doubled in the results.
    EXPECT_EQ(CollectSystemState::get_files(p + "/"), want);
    EXPECT_EQ(CollectSystemState::get_files(p + "/top.txt"), std::vector<std::string>{p + "/top.txt"});
    // As the start path a link is followed, unlike inside the walk. A link to a file gives its own
    // name, one to a directory is walked with the link's path as prefix, and a dangling one gives
    // an empty list although the walk above reports it.
    EXPECT_EQ(CollectSystemState::get_files(p + "/link-file"), std::vector<std::string>{p + "/link-file"});
    EXPECT_TRUE(CollectSystemState::get_files(p + "/missing").empty());
    EXPECT_TRUE(CollectSystemState::get_files(p + "/dangling").empty());
    EXPECT_EQ(CollectSystemState::get_files(p + "/link-dir"),
              (std::vector<std::string>{p + "/link-dir/one", p + "/link-dir/b/two"}));
}

TEST(HostSnapshot, ProcessReadErrors) {
    {
        Host host;
        // A stat file that is a directory is a read error other than a vanished process.
        std::filesystem::create_directories(host.at("/proc/500/stat"));
        // The other two files are in place, so the stat file is the one thing about this process
        // that cannot be read.
        host.write("/proc/500/statm", "1 1\n");
        host.write("/proc/500/cmdline", "");
        CollectSystemState c("v", "d");
        EXPECT_THROW(c.collect_process_status_to_dict(), tool::OSError);
    }
    if (::geteuid() == 0) return;  // permissions do not stop root
    Host host;
    host.write("/proc/350/stat", "350 (x) S 1 0\n");
    host.write("/proc/350/statm", "1 1\n");
    host.write("/proc/350/cmdline", "");
    ::chmod(host.at("/proc/350/stat").c_str(), 0);
    LogCapture log;
    CollectSystemState c("v", "d");
    // A permission error ends the scan but does not leave the collector: it is logged, the
    // processes read so far are returned, and the closing success line is left out. The directory
    // case above throws instead.
    Json got = c.collect_process_status_to_dict();
    EXPECT_EQ(got.size(), 3u);  // 1, 2 and 17 were read before 350
    EXPECT_TRUE(log.has("ERROR Field to collect process info![Errno 13] Permission denied: '/proc/350/stat'"));
    EXPECT_FALSE(log.has("INFO collect process info successed!"));
}

TEST(AsyncCommand, LinesOfTheOutput) {
    Host host;
    // CR LF, a lone CR and LF each end a line, the empty line is kept, and the last line counts
    // without an end: five lines in all.
    host.replay("ip_neigh", "one\r\ntwo\rthree\n\nlast");
    EXPECT_EQ(ovcheck::async_command("ip neigh"), (std::vector<std::string>{"one", "two", "three", "", "last"}));
    host.replay("ip_neigh", "");
    EXPECT_TRUE(ovcheck::async_command("ip  neigh").empty());
    host.fail("ip_neigh", "RTNETLINK answers: Permission denied\n");
    testsupport::expect_error_containing<ovcheck::ShellException>([&] { ovcheck::async_command("ip neigh"); },
                                                                  "RTNETLINK answers: Permission denied");
    // A program that cannot be found is reported with the same type as one that fails, so callers
    // need to handle just one.
    EXPECT_THROW(ovcheck::async_command("no-such-program-here --x"), ovcheck::ShellException);
    EXPECT_EQ(ovcheck::command_words("dmidecode  -t system"), (tool::Argv{"dmidecode", "-t", "system"}));
}

// The snapshot of the machine the tests run on, without the seam: every topic collected, no
// error escapes.
TEST(HostSnapshot, RealHostRunEndsWithoutError) {
    std::string saved = tool::settings::system_root();
    // An empty root makes the fixed paths refer to the real machine.
    tool::settings::set_system_root("");
    testsupport::TempDir d("real");
    // The run's result is not checked, as it depends on what the machine has: by the rules above,
    // one without a /boot/config-* file makes it false.
    bool ok = false;
    snaptest::StderrCapture err;
    EXPECT_NO_THROW(ok = ovcheck::hostsnapshot_to_json_file_before_migration("host", d / "snap"));
    err.finish();
    // EXPECT_NO_THROW catches whatever the run throws, so this line is reached and later tests get
    // their root back.
    tool::settings::set_system_root(saved);
    (void)ok;
    // Just these two files are asked for, because other topics can end without a file on a machine
    // that lacks their programs or directories.
    EXPECT_TRUE(exists(d / "snap/system_environment_before.json"));
    EXPECT_TRUE(exists(d / "snap/kernel_start_before.json"));
}

}  // namespace
