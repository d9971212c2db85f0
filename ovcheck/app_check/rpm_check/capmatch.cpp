/*
 * Works out what a package provides and requires, and which package meets each requirement.
 * get_provide_require_result drives it: the provides of the installed packages are read into
 * all_povide_dict, the target package is queried, and its requirements are matched. Those that no
 * installed package provides go to the given databases in a single search; requirements that the
 * search did not name are then looked up among the installed packages. The dictionary has to be
 * filled before any matching, since an empty one makes each requirement look unprovided.
 */
#include "ovcheck/app_check/rpm_check/capmatch.hpp"

#include <algorithm>
#include <unordered_set>

#include "ovcheck/app_check/db_manage/sqlite.hpp"
#include "ovcheck/utils/log.hpp"
#include "ovcheck/utils/utils.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/repo/primarydb.hpp"

namespace ovcheck {

namespace {

std::vector<std::string> rpm_query(const std::string& rpm_name, const char* what) {
    // A name that exists as a path, even as a dangling link, is queried as a package file with
    // -qp; otherwise it is taken as the name of an installed package. The "--" keeps a name
    // starting with "-" from being read as an option.
    if (!tool::ospath::lexists(rpm_name)) return tool::py_splitlines(run_command({"rpm", "-q", what, "--", rpm_name}));
    return tool::py_splitlines(run_command_on_package({"rpm", "-qp", what, "--", rpm_name}, 4, rpm_name));
}

std::string base_name(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::vector<std::string> ProvideRequire::get_provides(const std::string& rpm_name) {
    return rpm_query(rpm_name, "--provides");
}

std::vector<std::string> ProvideRequire::get_requires(const std::string& rpm_name) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    // Requirements starting with "rpmlib(" name features of rpm itself, which no package supplies.
    // The set drops repeats but keeps first positions: a, b, a gives a, b.
    for (auto& line : rpm_query(rpm_name, "--requires"))
        if (!line.starts_with("rpmlib(") && seen.insert(line).second) out.push_back(line);
    return out;
}

void ProvideRequire::get_all_provides() {
    // Runs one rpm query per installed package, so the time grows with the length of that list.
    for (const auto& name : all_installed_rpm_list) all_povide_dict.set(name, get_provides(name));
}

std::optional<std::string> ProvideRequire::get_req_dep_installed_rpm(const std::string& req_name) const {
    bool req_exists = tool::ospath::exists(req_name);
    for (const auto& [name, provides] : all_povide_dict) {
        // The whole text is compared, version condition included; versions are not weighed against
        // each other. Packages are tried in dictionary order and the first match of either kind
        // wins.
        if (std::find(provides.begin(), provides.end(), req_name) != provides.end()) return name;
        // Matching by base name is for requirements that are existing paths on this machine.
        // "/bin/sh" is then met by a provided "/usr/bin/sh" if that exists too, or by a plain
        // "sh".
        if (!req_exists) continue;
        std::string req_base = base_name(req_name);
        for (const auto& p : provides)
            if ((tool::ospath::exists(p) && base_name(p) == req_base) || p == req_base) return name;
    }
    return std::nullopt;
}

bool ProvideRequire::check_req_is_in_provides(const std::string& req_name) const {
    auto name = get_req_dep_installed_rpm(req_name);
    // An empty package name counts as not provided, the same test format_req_result makes.
    return name && !name->empty();
}

tool::Json ProvideRequire::sql_params_format(const std::vector<std::string>& require_list) const {
    // The spaces around each operator keep them distinct: " < " does not occur in "a <= 1", nor "
    // = " in "a >= 1", so the order of the list does not matter.
    static const char* tokens[] = {" < ", " > ", " = ", " <= ", " >= "};
    tool::Json search = tool::Json::array();
    for (const auto& req : require_list) {
        // Requirements met by installed packages never reach the databases; format_req_result adds
        // their rows later.
        if (check_req_is_in_provides(req)) continue;
        const char* token = nullptr;
        for (const char* t : tokens)
            if (req.find(t) != std::string::npos) {
                token = t;
                break;
            }
        if (token) {
            auto pieces = tool::py_split(req, token);
            // Name, operator with its spaces, version, then whether it is an existing path:
            // "openssl-libs >= 1.1" gives "openssl-libs", " >= ", "1.1", false. A requirement with
            // a condition is never treated as a path.
            tool::Json entry = tool::Json::array({pieces[0], token});
            for (size_t i = 1; i < pieces.size(); ++i) entry.push_back(pieces[i]);
            entry.push_back(false);
            search.push_back(entry);
        } else {
            // Without an operator the two middle fields are empty, which keeps the flag in fourth
            // place.
            search.push_back(tool::Json::array({req, "", "", tool::ospath::exists(req)}));
        }
    }
    return search;
}

std::vector<tool::Json> ProvideRequire::check_req_deps(const std::vector<std::string>& db_name_list,
                                                       const std::vector<std::string>& require_list) const {
    // The whole list travels as one JSON text in a single parameter, so one statement serves any
    // number of requirements. It runs even when the list is empty.
    tool::Json params{{"req_sql_search_list", tool::json_dumps(sql_params_format(require_list))}};
    return SQLite::execute(db_name_list, tool::repo::primary::capability_providers_sql(), params);
}

std::vector<tool::Json> ProvideRequire::format_req_result(const std::vector<std::string>& db_name_list,
                                                          const std::vector<std::string>& require_list) const {
    std::vector<tool::Json> out;
    std::unordered_set<std::string> satisfied;
    for (const auto& row : check_req_deps(db_name_list, require_list)) {
        // The column holds a JSON list of requirement names, not one name. A row naming a and b
        // becomes two rows that differ only in require_name.
        tool::Json names = tool::json_loads(row["require_name"].get<std::string>());
        for (const auto& n : names) {
            tool::Json copy = row;
            copy["require_name"] = n.get<std::string>();
            satisfied.insert(n.get<std::string>());
            out.push_back(std::move(copy));
        }
    }
    for (const auto& req : require_list) {
        // Adds a row for each requirement the databases did not name: result 1 with the installed
        // package that provides it, or 0 with an empty name when none does. These follow the
        // database rows, in require_list order.
        if (satisfied.count(req)) continue;
        if (auto by = get_req_dep_installed_rpm(req); by && !by->empty())
            out.push_back(tool::Json{{"require_name", req}, {"result", 1}, {"rpm_name", *by}});
        else
            out.push_back(tool::Json{{"require_name", req}, {"result", 0}, {"rpm_name", ""}});
    }
    return out;
}

tool::Json ProvideRequire::get_provide_require_result(const std::vector<std::string>& all_installed_rpm_list,
                                                      const std::string& rpm_name,
                                                      const std::vector<std::string>& db_name_list) {
    try {
        ProvideRequire pr(all_installed_rpm_list);
        pr.get_all_provides();
        std::vector<std::string> provides = get_provides(rpm_name);
        std::vector<std::string> requires_ = get_requires(rpm_name);
        std::vector<tool::Json> records = pr.format_req_result(db_name_list, requires_);
        return tool::Json{{"provides", provides}, {"requires", records}};
    } catch (const SQLException& e) {
        // A bound hit is no "nothing requires": the run fails as the other checks do.
        if (e.bound_hit) throw;
        logger().error("获取provides-requires失败");
        return tool::Json{{"provides", tool::Json::array()}, {"requires", tool::Json::array()}};
    } catch (...) {
        // Other exceptions, such as one from an rpm query, also end in two empty lists; provides
        // that had already been read are dropped with the rest.
        logger().error("获取provides-requires失败");
        return tool::Json{{"provides", tool::Json::array()}, {"requires", tool::Json::array()}};
    }
}

}  // namespace ovcheck
