/*
 * Collects twelve topics of host state and stores each as an indented JSON file in one folder,
 * carrying on when a topic fails. The entry function makes the folder first, then builds a
 * collector whose table pairs a file name with a bound method. collect_to_json_before_migration
 * walks that table in order, and write_dict_to_json_file runs one entry and stores what it
 * returns. The snapshot_detail helpers read through a mapped path but put the fixed host path back
 * into their errors. get_files, compare_migration_dict and the release reader take no part in that
 * run.
 */
#include "ovcheck/sys_collector/hostsnapshot.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <typeinfo>

#include "collector/pathglob.hpp"
#include "ovcheck/sys_collector/hostsnapshot_detail_internal.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"

namespace ovcheck {

namespace snapshot_detail {

std::string host_path(std::string_view fixed) { return tool::settings::system_path(fixed); }

// The mapped path is used for the read alone; the rethrow keeps the error number and swaps in the
// fixed path, so messages don't depend on the mapping.
std::string read_host_text(const std::string& fixed) {
    std::string bytes;
    try {
        bytes = tool::read_file(host_path(fixed));
    } catch (const tool::OSError& e) {
        throw tool::OSError(e.err, fixed);
    }
    // Decoding stands outside the try, so a decoding error reaches the caller as it was thrown.
    return tool::universal_newlines(tool::decode_utf8_strict(bytes));
}

std::vector<std::string> host_listing(const std::string& fixed) {
    std::vector<std::string> names;
    try {
        names = tool::fs::list_dir(host_path(fixed));
    } catch (const tool::OSError& e) {
        throw tool::OSError(e.err, fixed);
    }
    // Sorting makes the result independent of the order in which the directory was listed, so two
    // snapshots of the same host list names alike.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_with_ends(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // The newline belongs to the line it ends: "a\nb" gives "a\n" and "b", and "a\n" gives one
        // line with no empty piece after it. Empty text gives no lines.
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

}  // namespace snapshot_detail

namespace {

using snapshot_detail::host_path;

/// Python's name for the kind of `e`, for the trace.
std::string kind_of(const std::exception& e) {
    if (auto* py = dynamic_cast<const tool::PyError*>(&e)) return py->kind();
    int status = 0;
    // The demangler returns a buffer from malloc, hence std::free as the deleter. If it fails, the
    // mangled name is shown instead.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
}

void print_trace(const std::string& func, const std::string& file, const std::exception& e) {
    std::string trace =
        "Traceback (most recent call last):\n  File \"hostsnapshot\", in collect_to_json_before_migration\n"
        "    write_dict_to_json_file(" +
        func + ", '" + file + "')\n" + kind_of(e) + ": " + e.what() + "\n";
    // The trace is built as one string and handed over in one call, straight to descriptor 2
    // rather than through the logger.
    tool::write_all(2, trace);
}

/// os.makedirs with every directory it makes at mode 0750.
void make_private_dirs(const std::string& path) {
    std::vector<std::string> missing;
    std::string p = path;
    // Climbs from the wanted folder to the nearest existing parent. For /a/b/c with only /a
    // present, missing becomes /a/b/c, /a/b.
    while (!p.empty() && !tool::ospath::exists(p)) {
        missing.push_back(p);
        auto [head, tail] = tool::ospath::split(p);
        // A trailing slash gives an empty last part: "/a/b/" splits into "/a/b" and "". Splitting
        // once more moves on to "/a", so the same directory isn't listed twice.
        if (tail.empty()) std::tie(head, tail) = tool::ospath::split(head);
        // Stops at a path that splitting can't shorten, which would otherwise loop forever.
        if (head == p) break;
        p = head;
    }
    // Outermost first; a level another run makes meanwhile counts as made.
    for (size_t i = missing.size(); i-- > 1;) tool::fs::make_missing_dir(missing[i], {.mode = 0750});
    // Index 0 of the list is the path itself. The loop stops before it, and it is made here once
    // its parents exist.
    tool::fs::make_missing_dir(path, {.mode = 0750});
}

}  // namespace

tool::Logger& snapshot_log() { return tool::get_logger("ovcheck.CollectSystemState"); }

void make_snapshot_dir(const std::string& jsondir) {
    // Anything already at this path is left as it is, so an existing directory keeps its mode.
    if (!tool::ospath::exists(jsondir)) make_private_dirs(jsondir);
}

bool hostsnapshot_to_json_file_before_migration(const std::string& system_version, const std::string& jsondir) {
    make_snapshot_dir(jsondir);
    // The stage decides how the kernel configuration topic picks its file from /boot.
    CollectSystemState collector(system_version, jsondir, "before_migration");
    return collector.collect_to_json_before_migration();
}

// Each table entry captures this, which is why copying is deleted. The member initialisers,
// including the default of kernel_cfg_json_file_name, have run before the table is filled, and the
// table takes its own copy of that name. Assigning the member later would change where
// _fmt_after_migration looks but not the file this table writes.
CollectSystemState::CollectSystemState(std::string system_version, std::string jsondir,
                                       std::optional<std::string> stage)
    : system_ver(std::move(system_version)), json_dir(std::move(jsondir)), stage(std::move(stage)) {
    // clang-format off
#define TOPIC(name, op) Topic{name, TopicFunc{#op, [this] { return op(); }}}
    // clang-format on
    collect_json_functions_before = {
        TOPIC("network_state", collect_network_state_to_dict),
        TOPIC("service_status", collect_service_status_to_dict),
        TOPIC("netstat_port", collect_netstat_aut_to_dict),
        TOPIC("process_status", collect_process_status_to_dict),
        TOPIC("system_environment", collect_system_environment_variables_to_dict),
        TOPIC("sysctl_configuration", collect_sysctl_configuration_to_dict),
        TOPIC(kernel_cfg_json_file_name, collect_kernel_compile_configuration_to_dict),
        TOPIC("syscall_interface", collect_syscall_interface_to_dict),
        TOPIC("bin_files", collect_command_bin_files_to_dict),
        TOPIC("card_info", collect_card_info_to_dict),
        TOPIC("kernel_start", collect_kernel_start_to_dict),
        TOPIC("driver_api", collect_driver_api_to_dict),
    };
#undef TOPIC
}

tool::Json CollectSystemState::byteify(const tool::Json& input) { return input; }

std::vector<std::string> CollectSystemState::get_files(const std::string& path) {
    std::vector<std::string> files;
    if (collector::pathglob::is_regular_file(path)) {
        files.push_back(path);
        return files;
    }
    if (!tool::ospath::isdir(path)) return files;
    // Directories below the top are shown joined to the caller's form of it, as os.walk does.
    std::string top = path;
    while (top.size() > 1 && top.ends_with('/')) top.pop_back();
    // Length of the top plus its separator, so the rest of a directory path starts without a
    // slash. For "/etc/" the top is "/etc" and the cut 5, so "/etc/ssh" leaves "ssh", which is
    // joined back to "/etc/". The root is its own separator and is cut at 1.
    size_t cut = top.size() + (top.ends_with('/') ? 0 : 1);
    collector::pathglob::walk(top, [&](const std::string& dir, const std::vector<std::string>& names) {
        std::string shown = dir == top ? path : tool::ospath::join(path, dir.substr(cut));
        for (const auto& name : names) files.push_back(tool::ospath::join(shown, name));
    });
    return files;
}

tool::Json CollectSystemState::compare_migration_dict(tool::Json& dict1, tool::Json& dict2) {
    if (!dict1.is_object() || !dict2.is_object()) return false;
    // The keys are gathered before any comparison because take erases entries from both inputs as
    // it goes.
    std::vector<std::string> keys;
    for (auto& [k, v] : dict1.items()) keys.push_back(k);
    for (auto& [k, v] : dict2.items())
        if (!dict1.contains(k)) keys.push_back(k);
    tool::Json different = tool::Json::array(), same = tool::Json::array();
    auto take = [](tool::Json& d, const std::string& key) {
        auto it = d.find(key);
        // A key absent on one side reads as the empty string, so it counts as the same as a key
        // whose value is "" on the other side.
        if (it == d.end()) return tool::Json("");
        tool::Json v = std::move(*it);
        d.erase(key);
        return v;
    };
    for (const auto& key : keys) {
        tool::Json item = tool::Json::object();
        item["item"] = key;
        item["before"] = take(dict1, key);
        item["after"] = take(dict2, key);
        bool equal = item["before"] == item["after"];
        (equal ? same : different).push_back(std::move(item));
    }
    tool::Json result = tool::Json::object();
    // The sizes have to be read before the two arrays are moved into the result below.
    result["summary"] = {{"same", same.size()},
                         {"different", different.size()},
                         {"total", same.size() + different.size()}};
    result["different"] = std::move(different);
    result["same"] = std::move(same);
    return result;
}

std::optional<tool::Json> CollectSystemState::collect_etc_os_release_to_dict() {
    std::string chosen;
    // The order is the preference: the first file that exists is chosen, and the later ones aren't
    // tried even if reading it fails.
    for (const char* f : {"/etc/centos-release", "/etc/orvane-release", "/etc/pellane-release"}) {
        if (tool::ospath::exists(host_path(f))) {
            chosen = f;
            break;
        }
    }
    tool::Json result = tool::Json::object();
    if (chosen.empty()) {
        // No release file at all is a valid answer with an empty name, unlike a file that exists
        // but can't be read, which gives nullopt.
        result["os_release"] = "";
        return result;
    }
    try {
        std::string text = snapshot_detail::read_host_text(chosen);
        auto lines = snapshot_detail::lines_with_ends(text);
        result["os_release"] = lines.empty() ? std::string() : tool::py_replace(lines.front(), "\n", "");
        return result;
    } catch (const tool::OSError&) {
        snapshot_log().error(" Failed to read " + chosen);
        return std::nullopt;
    }
}

bool CollectSystemState::write_dict_to_json_file(const TopicFunc& get_dict_func, const std::string& json_file) {
    // Runs outside the try below, so an OSError from a collector isn't mistaken for a failed
    // write.
    tool::Json dict = get_dict_func.call();
    // An empty dictionary counts as failure and leaves no new file. A collector that puts an
    // "exec_failed" entry in its result therefore still gets its file written.
    if (dict.is_null() || dict.empty()) {
        snapshot_log().error(" Failed to execution " + get_dict_func.name + " before migration");
        return false;
    }
    try {
        // Not readable by others: environment and command lines may hold secrets.
        tool::fs::write_replacing(json_file, tool::json_dumps(dict, 4), 0640);
    } catch (const tool::OSError&) {
        snapshot_log().error(" Failed to write to " + json_file + "before migration");
        return false;
    }
    return true;
}

bool CollectSystemState::collect_to_json_before_migration() {
    snapshot_log().debug("collect_to_json_before_migration start");
    bool result = true;
    for (const Topic& topic : collect_json_functions_before) {
        std::string dir = tool::py_rstrip(json_dir);
        // Thrown outside the per-topic try, so a blank folder name ends the whole run instead of
        // being logged once for each topic.
        if (dir.empty()) throw tool::IndexError("no folder given for the snapshot files");
        if (!dir.ends_with('/')) dir += "/";
        // With the folder "/var/snap" the first topic goes to
        // "/var/snap/network_state_before.json". _fmt_after_migration builds the same kind of name
        // to find the kernel topic again, so the suffix must match there.
        std::string before_file_name = dir + topic.json_file_name + "_before.json";
        try {
            snapshot_log().debug("system collect :" + before_file_name + " start");
            if (!write_dict_to_json_file(topic.func, before_file_name)) result = false;
        } catch (const std::exception& e) {
            // A failing topic is logged and traced, and the loop goes on, so the other topics
            // still get their files.
            snapshot_log().error("=========" + before_file_name);
            snapshot_log().error(std::string("failed write ") + e.what());
            print_trace(topic.func.name, before_file_name, e);
            result = false;
        }
    }
    snapshot_log().debug("collect_to_json_before_migration end");
    return result;
}

}  // namespace ovcheck
