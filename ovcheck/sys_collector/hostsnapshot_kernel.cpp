// Kernel topics: parameters, build configuration, system calls, start parameters, driver
// modules, and the command directories.
#include <sys/utsname.h>

#include <algorithm>
#include <set>

#include "collector/pathglob.hpp"
#include "ovcheck/sys_collector/hostsnapshot.hpp"
#include "ovcheck/sys_collector/hostsnapshot_detail_internal.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyregex.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"

namespace ovcheck {

namespace {

using snapshot_detail::host_path;
using snapshot_detail::read_host_text;
using tool::Json;

/// The configuration line rule: skip empty and "#"-first lines, take lines with exactly one "=",
/// key and value as they stand. A key set again keeps its place.
void fill_by_line_rule(Json& dict, const std::string& text) {
    for (const auto& line : snapshot_detail::lines_with_ends(text)) {
        // Matches a bare newline and a "#" in the first column. A line of blanks, or an indented
        // comment without exactly one "=", falls out at the count below.
        if (line == "\n" || line.starts_with('#')) continue;
        // Blanks around "=" are kept: "a = 1" gives the key "a " and the value " 1". "a=b=c" has
        // three parts and is skipped.
        auto parts = tool::py_split(tool::py_replace(line, "\n", ""), "=");
        if (parts.size() != 2) continue;
        dict[parts[0]] = parts[1];
    }
}

/// The machine name of the kernel's uname data; TARNIXER_HOST_MACHINE stands in for it.
std::string machine_name() {
    struct utsname u {};
    // If uname fails the name is empty, which selects no system call header unless the setting
    // supplies a name.
    std::string real = ::uname(&u) == 0 ? u.machine : "";
    return tool::settings::value("HOST_MACHINE", real);
}

/// The base names matching "/boot/config-*", in listing (byte) order.
std::vector<std::string> boot_configs() {
    std::vector<std::string> names;
    for (const auto& path : collector::pathglob::match(host_path("/boot"), "config-*")) {
        std::string name = tool::ospath::basename(path);
        if (!name.starts_with('.')) names.push_back(name);
    }
    return names;
}

}  // namespace

tool::Json CollectSystemState::collect_sysctl_configuration_to_dict() {
    // Files are applied in this order into one dictionary, so for a key set in several of them the
    // last file's value stays.
    std::vector<std::string> files = {"/etc/sysctl.conf"};
    const std::string dir = "/usr/lib/sysctl.d/";
    // The existence check keeps a host without this directory from failing, since host_listing
    // throws for a directory it can't read.
    if (tool::ospath::exists(host_path(dir)))
        for (const auto& name : snapshot_detail::host_listing(dir)) files.push_back(dir + name);
    Json dict = Json::object();
    for (const auto& file : files) {
        std::string text;
        try {
            text = read_host_text(file);
        } catch (const tool::OSError&) {
            // An entry that can't be read is logged and passed over, and the remaining files still
            // count.
            snapshot_log().error("Failed to read " + file);
            continue;
        }
        fill_by_line_rule(dict, text);
    }
    return dict;
}

// Finds the configuration file that was added since the before snapshot by comparing names. The
// result is either that file's path as a string or the old snapshot as a dictionary, and the
// caller tells them apart by the variant's type.
std::variant<std::string, tool::Json> CollectSystemState::_fmt_after_migration(
    const std::string& /*file_name*/, const std::string& file_path, const std::vector<std::string>& config_list) {
    // Has to match the name that collect_to_json_before_migration gave the kernel topic in the
    // same folder.
    std::string before_file = tool::ospath::join(json_dir, kernel_cfg_json_file_name + "_before.json");
    Json before = Json::object();
    std::string text;
    // Keeps an unreadable file from being parsed as empty text and logged a second time as bad
    // JSON.
    bool readable = true;
    try {
        text = tool::read_file(before_file);
    } catch (const tool::OSError&) {
        snapshot_log().error("Can not read " + before_file + " after migration");
        readable = false;
    }
    if (readable) {
        try {
            Json loaded = tool::json_loads(tool::decode_utf8_strict(text));
            // Thrown so that valid JSON of another shape takes the same path as broken JSON: a log
            // line and an empty before dictionary.
            if (!loaded.is_object()) throw tool::ValueError("not a dictionary");
            before = byteify(loaded);
        } catch (const tool::ValueError&) {
            snapshot_log().error(" Failed to load json file: " + before_file + "after migration");
        }
    }
    // A before file without the list counts as an empty list.
    std::set<std::string> before_names;
    if (auto it = before.find("config_list"); it != before.end() && it->is_array())
        for (const auto& n : *it)
            if (n.is_string()) before_names.insert(n.get<std::string>());
    // With config-5.10 recorded before and config-5.10 and config-6.6 there now, this holds
    // config-6.6 alone, and the result is "/boot/config-6.6". The find call drops repeated names
    // so that they can't push the count above one.
    std::vector<std::string> increment;
    for (const auto& name : config_list)
        if (!before_names.contains(name) && std::find(increment.begin(), increment.end(), name) == increment.end())
            increment.push_back(name);
    if (increment.size() == 1) return file_path + increment.front();
    snapshot_log().error(" increment config list != 1, return before migration config");
    // Reached with no new file or with several, where no single choice is possible. If the
    // snapshot couldn't be loaded, this is an empty dictionary.
    return before;
}

tool::Json CollectSystemState::collect_kernel_compile_configuration_to_dict() {
    const std::string file_path = "/boot/";
    std::string file_name;
    std::vector<std::string> config_list = boot_configs();
    // With no stage set neither branch matches, the file name stays empty, and the read below is
    // logged as failed.
    if (stage == "before_migration") {
        auto again = boot_configs();
        // Guards front() on an empty list; the error leaves this topic and is caught by the loop
        // over the topics.
        if (again.empty()) throw tool::IndexError("no kernel configuration /boot/config-* found");
        file_name = file_path + again.front();
    } else if (stage == "after_migration") {
        auto chosen = _fmt_after_migration("", file_path, config_list);
        // The old snapshot is returned as it stands, with its own config_list, and no file is
        // read.
        if (auto* before = std::get_if<Json>(&chosen)) return *before;
        file_name = std::get<std::string>(chosen);
    }
    Json dict = Json::object();
    std::string text;
    bool read = true;
    try {
        // The empty name fails like a missing file.
        if (file_name.empty()) throw tool::OSError(ENOENT, file_name);
        text = read_host_text(file_name);
    } catch (const tool::OSError&) {
        snapshot_log().error(" Failed to read " + file_name);
        read = false;
    }
    if (read) fill_by_line_rule(dict, text);
    // Added even when the read failed, so the dictionary isn't empty and the file is written.
    // _fmt_after_migration later reads this list back to tell which files are new.
    dict["config_list"] = config_list;
    return dict;
}

tool::Json CollectSystemState::collect_syscall_interface_to_dict() {
    static const std::pair<const char*, const char*> headers[] = {
        {"x86_64", "/usr/include/asm/unistd_64.h"},
        {"aarch64", "/usr/include/asm-generic/unistd.h"},
        {"loongarch64", "/usr/include/asm-generic/unistd.h"},
    };
    // Python's \s, \w and \d on text: Unicode classes, white space exactly as str.isspace().
    static const std::string ws = std::string("[") + tool::kPyWhitespaceClass + "]";
    // Compiled once. "(*UCP)" has to come first in the pattern to take effect. "#define __NR_read
    // 0" followed by a newline gives __NR_read and "0"; a line with anything but the newline after
    // the digits doesn't match.
    static const tool::PyRegex pattern("(*UCP)(?s)#define" + ws + "*(__NR_\\w{1,100})" + ws + "*(\\d+)\\n");
    Json result = Json::object();
    std::string machine = machine_name(), header;
    for (auto& [m, h] : headers)
        if (machine == m) header = h;
    std::string text;
    try {
        // A machine missing from the table takes the same path as a missing header file.
        if (header.empty()) throw tool::OSError(ENOENT, header);
        text = read_host_text(header);
    } catch (const tool::OSError& e) {
        snapshot_log().error(std::string("failed to read syscall header file, reason: ") + e.what());
        // This marker keeps the result from being empty, so the topic's file is still written and
        // shows the reason.
        result["exec failed"] = "缺失kernel-headers安装包";
        return result;
    }
    // Values stay text, and a name defined more than once keeps the last number.
    for (const auto& groups : pattern.finditer(text)) result[groups[1]] = groups[2];
    return result;
}

tool::Json CollectSystemState::collect_kernel_start_to_dict() {
    Json result = Json::object();
    // "quiet root=/dev/sda1" gives quiet the value "quiet" and root the value "/dev/sda1". Each
    // piece is a copy because the next line may shorten it. A read error isn't caught here and
    // fails the topic.
    for (std::string piece : tool::py_split(read_host_text("/proc/cmdline"), " ")) {
        // The last piece carries the newline that ends the file; left in place it would become
        // part of a key or value.
        if (piece.find('\n') != std::string::npos) piece.pop_back();
        size_t eq = piece.find('=');
        // All after the first "=" is the value: root=UUID=... keeps its device.
        if (eq != std::string::npos)
            result[piece.substr(0, eq)] = piece.substr(eq + 1);
        else
            result[piece] = piece;
    }
    return result;
}

tool::Json CollectSystemState::collect_driver_api_to_dict() {
    Json result = Json::object();
    // Normalised so that the matched paths can be compared with the prefix and cut at its length.
    std::string root = tool::ospath::normpath(host_path("/lib/modules"));
    std::string prefix = root.ends_with('/') ? root : root + "/";
    for (const auto& path : collector::pathglob::match(root, "*/kernel/drivers/**/*.ko*")) {
        if (!path.starts_with(prefix)) continue;
        std::string rel = path.substr(prefix.size());
        // Wildcards pass over hidden names, as the shell's do.
        bool hidden = false;
        for (const auto& comp : tool::py_split(rel, "/")) hidden = hidden || comp.starts_with('.');
        if (hidden) continue;
        // Rebuilt under the fixed path, so the parts don't depend on where the tree was really
        // read.
        std::string shown = "/lib/modules/" + rel;
        size_t at = shown.find("kernel/drivers");
        // The tail starts with a slash, so parts[0] is empty.
        // ".../kernel/drivers/net/e1000/e1000.ko" gives "", "net", "e1000", "e1000.ko": class net,
        // subclass e1000.
        auto parts = tool::py_split(shown.substr(at + std::string("kernel/drivers").size()), "/");
        // A module directly under drivers has two parts and no class, so it is left out.
        if (parts.size() < 3) continue;
        Json entry = Json::object();
        entry["dirver_class"] = parts[1];
        // Three parts, as in "/block/loop.ko", mean a class without a subclass.
        entry["dirver_sub_class"] = parts.size() > 3 ? parts[2] : "";
        // Keyed by file name alone, so a module found under several kernel versions keeps the
        // entry matched last.
        result[parts.back()] = std::move(entry);
    }
    return result;
}

tool::Json CollectSystemState::collect_command_bin_files_to_dict() {
    Json result = Json::object();
    // /usr/sbin comes second, so a name present in both directories is shown there. A listing
    // error isn't caught and fails the topic.
    for (const char* dir : {"/usr/bin", "/usr/sbin"})
        for (const auto& name : snapshot_detail::host_listing(dir)) result[name] = dir;
    return result;
}

}  // namespace ovcheck
