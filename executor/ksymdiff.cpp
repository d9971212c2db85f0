#include "executor/ksymdiff.hpp"

#include <sys/stat.h>

#include <optional>

#include "tool/archive/safetree.hpp"
#include "tool/config/programs.hpp"
#include "tool/config/settings.hpp"
#include "tool/logger.hpp"
#include "tool/process/shellcmd.hpp"
#include "tool/rpm/kabilock.hpp"
#include "tool/rpm/kabiresult.hpp"
#include "tool/start/startup.hpp"

namespace executor {

namespace {

struct KeyText {
    std::string_view key;
    std::string_view value;
};

// Release key of the target -> number of its reference list; several releases share a list.
constexpr KeyText kReleaseLists[] = {
    {"q20sp3", "0"}, {"q20sp3-2403", "1"}, {"q21-2409", "2"}, {"q21-2503", "2"}, {"q21-sp1-2603", "2"},
};

// Package architecture -> directory of its reference lists.
constexpr KeyText kArchAliases[] = {
    {"x86_64", "x86"},
    {"aarch64", "arm64"},
    {"loongarch64", "loongarch"},
};

template <size_t N>
std::optional<std::string_view> lookup(const KeyText (&table)[N], std::string_view key) {
    for (const KeyText& row : table)
        if (row.key == key) return row.value;
    return std::nullopt;
}

/// Whether `path`, a path below the directory `root`, reaches a file there as the host reads it:
/// asked below the root alone, so a link out of it is never followed to the host.
bool inside(const std::string& path, const std::string& root) {
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    struct stat st;
    return path.starts_with(prefix) &&
           tool::stat_below(root, std::string_view(path).substr(prefix.size()), st, tool::fs::chase_beneath);
}

}  // namespace

std::optional<std::string_view> kabi_list_number(std::string_view ov_release) {
    return lookup(kReleaseLists, ov_release);
}

std::optional<std::string_view> kabi_arch_alias(std::string_view arch) { return lookup(kArchAliases, arch); }

std::string kabi_reference_list(std::string_view arch_alias, std::string_view arch, std::string_view number) {
    return tool::settings::data_file("ksymcheck/server/" + std::string(arch_alias) + "/Module.kabi_" +
                                     std::string(arch) + "_" + std::string(number));
}

KabiCompareExecutor::KabiCompareExecutor(collector::BinaryRpm& origin, collector::BinaryRpm* target)
    : CompareExecutor(std::nullopt, std::nullopt, std::nullopt), origin_rpm(origin), target_rpm(target) {}

std::optional<tool::Json> KabiCompareExecutor::compare(const std::string& ov_release) {
    const std::string arch = origin_rpm.arch();
    // Asked before the release key: a package without Module.symvers fails whatever the key.
    const std::string source_file = origin_rpm.get_module_file();
    const auto number = kabi_list_number(ov_release);
    if (!number) return tool::Json{{"result", -1}};

    const auto arch_alias = kabi_arch_alias(arch);
    if (!arch_alias) {
        // An architecture the comparison accepts must not end it; it just has nothing to check.
        tool::logger().error("no kABI reference list for the architecture " + arch + ", kABI check skipped");
        return std::nullopt;
    }
    if (!inside(source_file, origin_rpm.extract_dir_name.get("BinaryRpm"))) {
        tool::logger().error("Module.symvers leads out of the package, kABI check skipped: " + source_file);
        return std::nullopt;
    }
    const std::string dest_file = kabi_reference_list(*arch_alias, arch, *number);

    // ksymcheck's result file is one per host: hold it from the run to the end of reading.
    std::optional<tool::fs::FileLock> lock;
    try {
        lock.emplace(tool::kabi_lock());
    } catch (const std::exception& e) {
        tool::logger().error("kABI check not run: " + tool::describe_error(e));
        return std::nullopt;
    }
    tool::ShellResult run = tool::shell_cmd({tool::settings::ksymcheck_program(), "-s", source_file, "-d", dest_file,
                                             "-a", arch, "-t", "5"});
    if (run.status != 0) {
        tool::logger().error("The ksymcheck tool encountered an exception while executing function 5 : " + run.err);
        return std::nullopt;
    }
    return tool::parse_compat_kabi_data(tool::kabi_sys_result_file());
}

}  // namespace executor
