#pragma once
// The application checker's settings: one process-wide object whose properties are computed at
// every read from the mapping the front end fills and from the checker's installation directory.
#include <optional>
#include <string>
#include <vector>

#include "tool/base/pyjson.hpp"

namespace ovcheck {

class BaseConfig {
public:
    /// The one instance (made on first use); later calls return the same object.
    static BaseConfig& instance();

    /// The settings: texts by key, "console_log" a truth value. Filled by the front end before
    /// any check reads them; afterwards only read.
    tool::Json rwconf = tool::Json::object();

    /// rwconf[key] as text, nothing when absent (or not a text).
    std::optional<std::string> get(const std::string& key) const;

    std::optional<std::string> origin_os() const;
    /// The stored release without "-"; tool::KeyError when unset.
    std::string origin_version() const;
    std::optional<std::string> target_os() const;
    std::string target_version() const;
    std::optional<std::string> app_check_path() const;
    /// TARNIXER_OVCHECK_ROOT, else share/orvane-tarnixer/ovcheck in the build tree that holds the
    /// program, else the installed one beside the program; links resolved.
    std::string root_path() const;
    /// The "output" setting when not empty, else root_path() + "/output".
    std::string output() const;
    /// output joined with "json", "html", "logs"; the directory is made at every read.
    std::string output_jsondir() const;
    std::string output_htmldir() const;
    std::string output_logdir() const;
    /// True only when "console_log" is stored as the boolean true.
    bool console_log() const;
    /// root_path()/db/SRC-DEST.db, with src_os() and dest_os().
    std::string db_path() const;
    /// The "arch" setting, else the machine this runs on (uname).
    std::string arch() const;
    std::optional<std::string> app_check_repo() const;
    /// app_check_repo() ending in exactly one "/"; an empty or unset one as it is.
    std::optional<std::string> base_url() const;
    /// The comma-separated "repo_url" split, each ending in exactly one "/"; none when unset or
    /// empty.
    std::vector<std::string> repo_url() const;
    /// The origin's name and release joined ("" for an unset name); tool::KeyError when the
    /// release is unset. dest_os() the same for the target.
    std::string src_os() const;
    std::string dest_os() const;
    /// The data files of the release pair and architecture, as relative paths: the
    /// pair's and the target's ELF tables ("S-D/ARCH/S-D.sql", "S-D/ARCH/D.sql"), and the
    /// target's primary database ("S-D/ARCH/D/primary.sql").
    std::vector<std::string> elf_db_list() const;
    std::vector<std::string> ldd_db_list() const;

    // Write accessors: the value stored unchanged under the key of the same name.
    void set_origin_os(const std::string& v) { rwconf["origin_os"] = v; }
    void set_origin_version(const std::string& v) { rwconf["origin_version"] = v; }
    void set_target_os(const std::string& v) { rwconf["target_os"] = v; }
    void set_target_version(const std::string& v) { rwconf["target_version"] = v; }
    void set_app_check_path(const std::string& v) { rwconf["app_check_path"] = v; }
    void set_arch(const std::string& v) { rwconf["arch"] = v; }
    void set_app_check_repo(const std::string& v) { rwconf["app_check_repo"] = v; }
    /// The comma-separated text, not a list.
    void set_repo_url(const std::string& v) { rwconf["repo_url"] = v; }

private:
    BaseConfig() = default;
    std::string subdir(const std::string& name) const;
};

/// The checker's configuration object.
BaseConfig& conf();

}  // namespace ovcheck
