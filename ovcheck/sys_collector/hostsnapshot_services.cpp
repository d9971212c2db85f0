// Topics of services, processes, environment and network.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ovcheck/sys_collector/hostsnapshot.hpp"
#include "ovcheck/sys_collector/hostsnapshot_detail_internal.hpp"
#include "ovcheck/utils/asynccmd.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace ovcheck {

namespace {

using snapshot_detail::host_path;
using tool::Json;

// ---- processes ----

/// A process's state letter as the enumerator names it.
const char* process_state(char letter) {
    // Case matters: "T" and "t" are different states, while "X" and "x" are the same one.
    switch (letter) {
        case 'R': return "running";
        case 'S': return "sleeping";
        case 'D': return "disk-sleep";
        case 'T': return "stopped";
        case 't': return "tracing-stop";
        case 'Z': return "zombie";
        case 'X':
        case 'x': return "dead";
        case 'K': return "wake-kill";
        case 'W': return "waking";
        case 'I': return "idle";
        case 'P': return "parked";
        default: return "?";
    }
}

// Filled by read_process and turned into a record by collect_process_status_to_dict, which divides
// the two byte counts by 1024.
struct ProcessInfo {
    long long pid = 0, ppid = 0;
    std::string state, name, cmdline;
    long long vms = 0, rss = 0;  // bytes
};

/// The ended-process case: the files of a process that is gone.
bool process_gone(int err) { return err == ENOENT || err == ESRCH; }

bool is_permission(int err) { return err == EACCES || err == EPERM; }

/// One process read from /proc; nothing when it ended meanwhile.
std::optional<ProcessInfo> read_process(const std::string& pid) {
    const std::string base = "/proc/" + pid;
    std::string stat, statm, cmdline;
    // The three files are opened one after the other, and the process may end between two reads.
    // If one is gone, the whole process is dropped rather than reported in part.
    for (auto [name, text] : {std::pair{"/stat", &stat}, {"/statm", &statm}, {"/cmdline", &cmdline}}) {
        try {
            *text = tool::read_file(host_path(base + name));
        } catch (const tool::OSError& e) {
            if (process_gone(e.err)) return std::nullopt;
            // Other errors keep their number, which the collector needs to tell a permission
            // problem from the rest, and name the host path.
            throw tool::OSError(e.err, base + name);
        }
    }
    ProcessInfo p;
    // "pid (comm) S ppid ...": the name may itself hold ") ".
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        throw tool::ValueError("malformed " + base + "/stat");
    // The first "(" and the last ")" bound the name, so "7 (a) b) S 1" gives "a) b".
    p.name = stat.substr(open + 1, close - open - 1);
    // Splitting after the name puts the state at index 0 and the parent's id at index 1, whatever
    // blanks the name holds.
    auto rest = tool::py_split(stat.substr(close + 1));
    auto num = [&](const std::string& text) {
        auto v = tool::py_int(text);
        if (!v) throw tool::ValueError("malformed " + base + "/stat");
        return *v;
    };
    if (rest.size() < 2 || rest[0].empty()) throw tool::ValueError("malformed " + base + "/stat");
    // Taken from the directory name, not from the first field of stat.
    p.pid = num(pid);
    p.state = process_state(rest[0][0]);
    p.ppid = num(rest[1]);
    auto mem = tool::py_split(statm);
    if (mem.size() < 2) throw tool::ValueError("malformed " + base + "/statm");
    // statm counts in pages, so its first two fields, total and resident size, are multiplied by
    // the page size. With 4096-byte pages, 250 pages are 1024000 bytes, later shown as 1000.
    long page = ::sysconf(_SC_PAGESIZE);
    auto pages = [&](const std::string& text) {
        auto v = tool::py_int(text);
        if (!v) throw tool::ValueError("malformed " + base + "/statm");
        return *v * page;
    };
    p.vms = pages(mem[0]);
    p.rss = pages(mem[1]);
    // Words end in NUL; a process that rewrote its title may use blanks instead.
    if (!cmdline.empty() && (cmdline.back() == '\0' || cmdline.back() == ' ')) cmdline.pop_back();
    // The one trailing separator is dropped before this step, so "sh\0-c\0ls\0" becomes "sh -c ls"
    // without a blank at the end. An empty command line stays empty, and the collector then uses
    // the name.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    p.cmdline = cmdline;
    return p;
}

/// The numeric entries of /proc in ascending order.
std::vector<std::string> process_ids() {
    std::vector<std::pair<long long, std::string>> ids;
    for (const auto& name : snapshot_detail::host_listing("/proc")) {
        // Leaves the process directories and drops entries such as "self" and "net".
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (auto v = tool::py_int(name)) ids.emplace_back(*v, name);
    }
    // The listing is in byte order, where "10" comes before "9"; sorting pairs with the number
    // first gives numeric order.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> out;
    for (auto& [n, name] : ids) out.push_back(name);
    return out;
}

// ---- sockets ----

struct Connection {
    std::string protocol;
    std::string laddr_ip;
    unsigned laddr_port = 0;
    // Unset when the socket has no peer; the collector then writes a wildcard address.
    std::optional<std::pair<std::string, unsigned>> raddr;
    std::string status;
};

// Looks up the two-digit state code as the table prints it, with capital letters. An unknown code
// gives "NONE", the same word UDP sockets get.
const char* tcp_state(const std::string& hex) {
    static const std::pair<const char*, const char*> states[] = {
        {"01", "ESTABLISHED"}, {"02", "SYN_SENT"},  {"03", "SYN_RECV"}, {"04", "FIN_WAIT1"},
        {"05", "FIN_WAIT2"},   {"06", "TIME_WAIT"}, {"07", "CLOSE"},    {"08", "CLOSE_WAIT"},
        {"09", "LAST_ACK"},    {"0A", "LISTEN"},    {"0B", "CLOSING"},
    };
    for (auto& [code, name] : states)
        if (hex == code) return name;
    return "NONE";
}

unsigned parse_hex(const std::string& text, const std::string& file) {
    // Eight digits at most fit into 32 bits, so the cast below loses nothing. The character check
    // also rejects signs, blanks and a "0x" prefix, which stoul would accept.
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw tool::ValueError("malformed address in " + file);
    return static_cast<unsigned>(std::stoul(text, nullptr, 16));
}

/// "0100007F:0035" as the kernel prints it: 32-bit words in host order, then the port.
std::pair<std::string, unsigned> decode_address(const std::string& text, bool v6, const std::string& file) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) throw tool::ValueError("malformed address in " + file);
    std::string hex = text.substr(0, colon);
    unsigned port = parse_hex(text.substr(colon + 1), file);
    size_t words = v6 ? 4 : 1;
    // An exact length keeps the slices below full and the writes inside the 16-byte buffer, of
    // which IPv4 uses the first four.
    if (hex.size() != words * 8) throw tool::ValueError("malformed address in " + file);
    unsigned char bytes[16];
    for (size_t i = 0; i < words; ++i) {
        uint32_t w = parse_hex(hex.substr(i * 8, 8), file);
        std::memcpy(bytes + 4 * i, &w, 4);
    }
    char buf[INET6_ADDRSTRLEN];
    if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf)) tool::throw_errno(file);
    return {buf, port};
}

/// Every Internet socket of the host, TCP then UDP, IPv4 before IPv6, in table order.
std::vector<Connection> inet_connections() {
    // A kind of error of its own, which the port topic catches and logs; other errors from this
    // function go past it.
    if (!tool::ospath::isdir(host_path("/proc/net"))) throw NotSuppordError("connection listing needs /proc/net");
    std::vector<Connection> conns;
    for (const char* proto : {"tcp", "tcp6", "udp", "udp6"}) {
        std::string file = std::string("/proc/net/") + proto;
        std::string text;
        try {
            text = tool::read_file(host_path(file));
        } catch (const tool::OSError& e) {
            if (e.err == ENOENT) continue;  // no IPv6 on this host
            throw tool::OSError(e.err, file);
        }
        bool v6 = std::string_view(proto).ends_with('6');
        bool tcp = std::string_view(proto).starts_with("tcp");
        auto lines = tool::py_split(text, "\n");
        // Row 0 is the heading. The text ends in a newline, so the split leaves an empty last
        // piece, which the check for no fields skips.
        for (size_t i = 1; i < lines.size(); ++i) {
            auto f = tool::py_split(lines[i]);
            if (f.empty()) continue;
            // Fields 1, 2 and 3 are read below: local address, remote address and state.
            if (f.size() < 4) throw tool::ValueError("malformed line in " + file);
            Connection c;
            c.protocol = proto;
            std::tie(c.laddr_ip, c.laddr_port) = decode_address(f[1], v6, file);
            auto remote = decode_address(f[2], v6, file);
            // Port 0 means no peer.
            if (remote.second != 0) c.raddr = remote;
            // The state column is decoded for TCP rows alone.
            c.status = tcp ? tcp_state(f[3]) : "NONE";
            conns.push_back(std::move(c));
        }
    }
    return conns;
}

// An IPv6 address gets no brackets, so "::" with port 53 becomes ":::53".
std::string addr_text(const std::string& ip, unsigned port) { return ip + ":" + std::to_string(port); }

}  // namespace

tool::Json CollectSystemState::collect_service_status_to_dict() {
    // Presence of the systemctl program decides between the two ways of listing services, and
    // their results have different shapes.
    if (tool::ospath::exists(host_path("/usr/bin/systemctl"))) return collect_systemctl_units_to_dict();
    return collect_service_status_all_to_dict();
}

tool::Json CollectSystemState::collect_systemctl_units_to_dict() {
    Json units = Json::object();
    try {
        auto lines = async_command("systemctl list-units --type=service");
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == 0) continue;  // the heading
            // The bullet that systemctl puts before some units would otherwise become field 0 and
            // shift the rest by one.
            auto f = tool::py_split(tool::py_replace(lines[i], "●", ""));
            // A line with fewer than five fields, such as the blank one after the list, ends the
            // table. Stopping rather than skipping keeps the legend below it out of the units.
            if (f.size() < 5) break;
            // The description may hold blanks, so the fields from index 4 on are joined again:
            // "OpenSSH server daemon" is split into three and put back together.
            std::vector<std::string> description(f.begin() + 4, f.end());
            Json record = Json::object();
            record["LOAD"] = f[1];
            record["ACTIVE"] = f[2];
            record["SUB"] = f[3];
            record["DESCRIPTION"] = tool::py_join(description, " ");
            units[f[0]] = std::move(record);
        }
    } catch (const ShellException& e) {
        snapshot_log().error(e.what());
        // Units gathered so far are discarded, and the single error entry keeps the result from
        // being empty, so the file is still written.
        units = Json::object();
        units["exec_failed"] = e.what();
    } catch (const tool::IndexError& e) {
        snapshot_log().error(e.what());
        units = Json::object();
        units["exec_failed"] = e.what();
    }
    return units;
}

tool::Json CollectSystemState::collect_service_status_all_to_dict() {
    Json result = Json::object();
    auto filter_char = [](const std::string& str) {
        // Drops the usage lines that may appear in the output, in Chinese or in English.
        return str.find("用法：") == std::string::npos && str.find("Usage:") == std::string::npos;
    };
    try {
        Json kept = Json::array();
        for (const auto& line : async_command("service --status-all"))
            if (filter_char(line)) kept.push_back(line);
        result["service_status"] = std::move(kept);
    } catch (const ShellException& e) {
        // The result stays empty here, which write_dict_to_json_file reports as a failed topic.
        snapshot_log().error(e.what());
    }
    return result;
}

tool::Json CollectSystemState::collect_system_environment_variables_to_dict() {
    Json env = Json::object();
    // Reads the environment of this very process. The array ends with a null pointer, and environ
    // itself may be null.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry = *e;
        // The first "=" separates the name, so "A=b=c" gives A the value "b=c".
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    return env;
}

tool::Json CollectSystemState::collect_process_status_to_dict() {
    Json processes = Json::object();
    try {
        snapshot_log().info("Start collect process info...");
        for (const auto& pid : process_ids()) {
            std::optional<ProcessInfo> p = read_process(pid);
            // A process that ended after the ids were listed isn't an error.
            if (!p) continue;
            Json record = Json::object();
            record["PID"] = p->pid;
            record["PPID"] = p->ppid;
            record["STAT"] = p->state;
            record["VSZ"] = p->vms / 1024;
            record["RSS"] = p->rss / 1024;
            // A process without a command line goes by its name. Processes with the same key share
            // one entry, and the one with the highest id stays.
            processes[p->cmdline.empty() ? p->name : p->cmdline] = std::move(record);
        }
        snapshot_log().info("collect process info successed!");
    } catch (const tool::OSError& e) {
        // A permission error ends the walk but keeps the records made so far. Other system errors
        // go on to the loop over the topics and fail this one.
        if (!is_permission(e.err)) throw;
        snapshot_log().error(std::string("Field to collect process info!") + e.what());
    }
    return processes;
}

tool::Json CollectSystemState::collect_network_state_to_dict() {
    static const std::pair<const char*, const char*> commands[] = {
        {"ip_link", "ip link"},     {"ip_rule", "ip rule"},
        {"ip_route", "ip route"},   {"ip_route_table_local", "ip route show table local"},
        {"ip_mroute", "ip mroute"}, {"ip_neigh", "ip neigh"},
        {"ip_netns", "ip netns"},
    };
    Json network = Json::object();
    // Kept outside the try and stored after it, so the "resolv_conf" entry is present, if empty,
    // even when a command fails.
    Json resolv = Json::array();
    try {
        // All commands and the resolver file share one try, so the first failure skips everything
        // after it and keeps the results before it.
        for (auto& [key, command] : commands) network[key] = async_command(command);
        for (const auto& line : snapshot_detail::lines_with_ends(snapshot_detail::read_host_text("/etc/resolv.conf")))
            resolv.push_back(tool::py_replace(line, "\n", ""));
    } catch (const ShellException& e) {
        snapshot_log().error(e.what());
    } catch (const tool::OSError& e) {
        snapshot_log().error(e.what());
    }
    network["resolv_conf"] = std::move(resolv);
    return network;
}

tool::Json CollectSystemState::collect_netstat_aut_to_dict() {
    Json ports = Json::object();
    try {
        for (const Connection& c : inet_connections()) {
            Json record = Json::object();
            record["protocol"] = c.protocol;
            // Both queue lengths are fixed at zero; Connection carries no such values.
            record["recv-q"] = 0;
            record["send-q"] = 0;
            // Without a peer the wildcard follows the address family, told by the "6" that ends
            // "tcp6" and "udp6".
            record["foreign-addr"] = c.raddr                     ? addr_text(c.raddr->first, c.raddr->second)
                                     : c.protocol.ends_with('6') ? ":::*"
                                                                 : "0.0.0.0:*";
            record["state"] = c.status;
            // Keyed by local address and port. Sockets sharing both leave one entry, the last in
            // the order tcp, tcp6, udp, udp6.
            ports[addr_text(c.laddr_ip, c.laddr_port)] = std::move(record);
        }
    } catch (const NotSuppordError& e) {
        snapshot_log().error(std::string("收集网络端口连接信息失败:") + e.what());
    }
    return ports;
}

}  // namespace ovcheck
