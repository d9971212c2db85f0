#pragma once
// The host state snapshot taken before a migration: twelve topics, each collected into an
// ordered dictionary and written as "<topic>_before.json" into the caller's directory, plus the
// pieces that relate a later state to that snapshot. Every fixed host path is read through the
// system-path seam; values and messages show the host's own paths.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tool/base/pyjson.hpp"
#include "tool/logger.hpp"

namespace ovcheck {

/// The collector's logger, "ovcheck.CollectSystemState".
tool::Logger& snapshot_log();

/// Creates `jsondir` with its missing parents, each mode 0750, when nothing is there: the
/// snapshot's folder, made before anything else of the run makes it with a wider mode.
void make_snapshot_dir(const std::string& jsondir);

/// Records the host state into `jsondir` (created with its missing parents, mode 0750, when
/// nothing is there); true when all twelve topic files were written. An error while creating the
/// directory reaches the caller.
bool hostsnapshot_to_json_file_before_migration(const std::string& system_version, const std::string& jsondir);

class CollectSystemState {
public:
    /// A topic collector of this instance with the operation name the messages show.
    struct TopicFunc {
        std::string name;
        std::function<tool::Json()> call;
    };
    struct Topic {
        std::string json_file_name;
        TopicFunc func;
    };

    CollectSystemState(std::string system_version, std::string jsondir,
                       std::optional<std::string> stage = std::nullopt);
    // The topic table is bound to this very instance.
    CollectSystemState(const CollectSystemState&) = delete;
    CollectSystemState& operator=(const CollectSystemState&) = delete;

    std::string system_ver;
    std::string json_dir;
    std::optional<std::string> stage;
    std::string kernel_cfg_json_file_name = "kernel_compile_configuration";
    std::vector<Topic> collect_json_functions_before;

    /// A deep copy; our texts are UTF-8 already, so nothing else changes.
    static tool::Json byteify(const tool::Json& input);

    /// `path` itself when it is a regular file, every non-directory below it when it is a
    /// directory (top-down, listing order), else nothing. Never fails.
    static std::vector<std::string> get_files(const std::string& path);
    tool::Json collect_kernel_start_to_dict();
    tool::Json collect_driver_api_to_dict();

    static bool filter_card_class(const std::string& card_class);
    /// Parses one line of a PCI record into `sub_pci_dict`; the (possibly new) device name and
    /// the object. tool::IndexError for a line without ":\t" or a tagged value without "[".
    static std::pair<std::string, tool::Json> _fmt_pci_info(const std::string& class_name, const std::string& sub_item,
                                                            const std::vector<std::string>& valid_key,
                                                            tool::Json& sub_pci_dict);
    tool::Json sub_get_pci_by_lscpi();
    tool::Json collect_card_info_to_dict();

    tool::Json collect_command_bin_files_to_dict();
    tool::Json collect_process_status_to_dict();
    tool::Json collect_netstat_aut_to_dict();
    tool::Json collect_syscall_interface_to_dict();

    /// Item records of the keys of `dict1`, then of the keys only `dict2` has; both inputs are
    /// emptied. The boolean false when either is not a dictionary.
    static tool::Json compare_migration_dict(tool::Json& dict1, tool::Json& dict2);

    /// {"os_release": first line of the first release file}; nothing when it cannot be read.
    std::optional<tool::Json> collect_etc_os_release_to_dict();

    tool::Json collect_systemctl_units_to_dict();
    tool::Json collect_service_status_all_to_dict();
    tool::Json collect_service_status_to_dict();

    tool::Json collect_sysctl_configuration_to_dict();
    /// The path of the one configuration file new since the before snapshot, or the before
    /// snapshot's kernel configuration.
    std::variant<std::string, tool::Json> _fmt_after_migration(const std::string& file_name,
                                                               const std::string& file_path,
                                                               const std::vector<std::string>& config_list);
    tool::Json collect_kernel_compile_configuration_to_dict();

    tool::Json collect_network_state_to_dict();
    tool::Json collect_system_environment_variables_to_dict();

    /// Runs the collector and writes its dictionary to `json_file` (new name, mode 0640, then
    /// renamed); false when the collector gave nothing or the write failed. Collector errors pass.
    bool write_dict_to_json_file(const TopicFunc& get_dict_func, const std::string& json_file);
    /// Runs every topic once in table order; true when every topic file was written.
    bool collect_to_json_before_migration();
};

}  // namespace ovcheck
