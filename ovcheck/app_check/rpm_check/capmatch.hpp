#pragma once
// The Provides/Requires check of RPM applications: every require is satisfied by an application
// of the run (the application itself included), by a package of the target release, or by
// nothing.
#include <optional>
#include <string>
#include <vector>

#include "tool/base/ordered_map.hpp"
#include "tool/base/pyjson.hpp"

namespace ovcheck {

class ProvideRequire {
public:
    explicit ProvideRequire(std::vector<std::string> all_installed_rpm_list)
        : all_installed_rpm_list(std::move(all_installed_rpm_list)) {}

    /// `rpm -qp --provides` for an existing path, else `rpm -q --provides`; the output lines.
    static std::vector<std::string> get_provides(const std::string& rpm_name);
    /// The requires without "rpmlib(" lines, each once (first-occurrence order).
    static std::vector<std::string> get_requires(const std::string& rpm_name);
    void get_all_provides();
    /// The first application of the run that satisfies the require.
    std::optional<std::string> get_req_dep_installed_rpm(const std::string& req_name) const;
    bool check_req_is_in_provides(const std::string& req_name) const;
    /// The search list of the requires no application of the run satisfies.
    tool::Json sql_params_format(const std::vector<std::string>& require_list) const;
    std::vector<tool::Json> check_req_deps(const std::vector<std::string>& db_name_list,
                                           const std::vector<std::string>& require_list) const;
    std::vector<tool::Json> format_req_result(const std::vector<std::string>& db_name_list,
                                              const std::vector<std::string>& require_list) const;

    /// {"provides": [...], "requires": [...]}; any failure is logged and gives both empty.
    static tool::Json get_provide_require_result(const std::vector<std::string>& all_installed_rpm_list,
                                                 const std::string& rpm_name,
                                                 const std::vector<std::string>& db_name_list);

    std::vector<std::string> all_installed_rpm_list;
    tool::OrderedMap<std::vector<std::string>> all_povide_dict;
};

}  // namespace ovcheck
