/*
 * Gathers the repository-mode findings of one application and turns them into the record that is
 * judged and saved. The add methods drop or merge repeats through private key indexes, while the
 * public vectors keep the first-seen order that the report shows. as_dict settles the totals and
 * groups the library dependencies by package; it belongs after the last addition, because it
 * stores the totals in the object.
 */
#include "ovcheck/app_check/repo_check/fitfacts.hpp"

namespace ovcheck {

namespace {
// Keys of the duplicate indexes; NUL cannot occur in either part.
std::string pair_key(const std::string& a, const std::optional<std::string>& b) {
    // The digit keeps a missing second part apart from an empty one: "f" with no name ends in NUL
    // and 0, while "f" with an empty name ends in NUL and 1.
    return b ? a + '\0' + '1' + *b : a + '\0' + '0';
}

void add_caps(const std::vector<SOInfo>& caps, std::vector<std::string>& list, std::unordered_set<std::string>& index) {
    for (auto& c : caps) {
        std::string text = c.prov_soname();
        // The set decides whether the text is new, and the vector keeps the order, which the set
        // does not have.
        if (index.insert(text).second) list.push_back(std::move(text));
    }
}
}  // namespace

tool::Json PkgDep::as_dict() const {
    tool::Json d = tool::Json::object();
    d["elf_name"] = elf_name;
    d["pkg_type"] = pkg_type;
    d["so_name"] = so_name;
    d["result"] = result;
    return d;
}

tool::Json FuncDep::as_dict() const {
    tool::Json d = tool::Json::object();
    d["change_type"] = change_type;
    d["src_function"] = src_function;
    d["target_function"] = target_function;
    d["elf_names"] = elf_names;
    d["pkg_name"] = pkg_name;
    d["so_name"] = so_name ? tool::Json(*so_name) : tool::Json(nullptr);
    d["function_name"] = function_name;
    d["result"] = result;
    return d;
}

void CompatInfo::add_pkg_deps_list(PkgDep dep) {
    if (!pkg_index_.insert(pair_key(dep.elf_name, dep.so_name)).second) return;
    pkg_deps_list.push_back(std::move(dep));
}

void CompatInfo::add_func_deps_list(FuncDep dep) {
    // The index stores the position the new entry is about to take, so entries of func_deps_list
    // must not be removed or reordered afterwards.
    auto [it, fresh] = func_index_.try_emplace(pair_key(dep.function_name, dep.so_name), func_deps_list.size());
    if (fresh) {
        func_deps_list.push_back(std::move(dep));
        return;
    }
    auto& held = func_deps_list[it->second].elf_names;
    held.insert(held.end(), dep.elf_names.begin(), dep.elf_names.end());
}

void CompatInfo::add_provides(const std::vector<SOInfo>& provs) { add_caps(provs, provides, prov_index_); }
void CompatInfo::add_requires(const std::vector<SOInfo>& reqs) { add_caps(reqs, requires_, req_index_); }

tool::Json CompatInfo::fmt_pkg_deps_list() const {
    std::vector<std::string> order;
    std::unordered_map<std::string, tool::Json> groups;
    for (auto& dep : pkg_deps_list) {
        // The map finds a package's group and order remembers when it was first seen, since an
        // unordered map has no stable order to report.
        auto [it, fresh] = groups.try_emplace(dep.pkg_name, tool::Json::array());
        if (fresh) order.push_back(dep.pkg_name);
        it->second.push_back(dep.as_dict());
    }
    tool::Json out = tool::Json::array();
    for (auto& name : order) {
        tool::Json& infos = groups[name];
        bool all = true;
        // One failed dependency fails its whole group: results 1, 0 and 1 give the group result 0.
        for (auto& e : infos) all = all && e["result"].get<int>() != 0;
        tool::Json g = tool::Json::object();
        g["pkg_name"] = name;
        g["infos"] = std::move(infos);
        g["result"] = all ? 1 : 0;
        out.push_back(std::move(g));
    }
    return out;
}

tool::Json CompatInfo::as_dict() {
    // Zero is also the starting value, so it is worked out from the entries here: no entry, or
    // entries that all have 1, gives 1, and a single 0 keeps 0. Once it is 1 a later call does not
    // look again.
    if (func_deps_result == 0) {
        bool any_zero = false;
        for (auto& f : func_deps_list) any_zero = any_zero || f.result == 0;
        func_deps_result = any_zero ? 0 : 1;
    }
    // A count of zero is taken as not set and replaced by the number of distinct function entries.
    if (interface_num == 0) interface_num = static_cast<int>(func_deps_list.size());
    tool::Json d = tool::Json::object();
    d["app_path"] = app_path;
    d["interface_num"] = interface_num;
    d["func_deps_result"] = func_deps_result;
    d["pkg_deps_list"] = fmt_pkg_deps_list();
    tool::Json funcs = tool::Json::array();
    for (auto& f : func_deps_list) funcs.push_back(f.as_dict());
    d["func_deps_list"] = std::move(funcs);
    d["provides"] = provides;
    d["requires"] = requires_;
    d["has_rpath"] = has_rpath;
    return d;
}

}  // namespace ovcheck
