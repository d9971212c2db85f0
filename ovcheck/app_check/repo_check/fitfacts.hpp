#pragma once
// The repository-mode result of one application: library and function dependencies without
// duplicates, the capabilities its ELF files provide and require, and the record they make.
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ovcheck/app_check/repo_check/objfacts.hpp"
#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// One library dependency of one application file; equal by elf_name and so_name.
struct PkgDep {
    std::string pkg_name;
    std::string elf_name;
    std::string pkg_type;
    std::string so_name;
    int result = 0;

    bool operator==(const PkgDep& o) const { return elf_name == o.elf_name && so_name == o.so_name; }
    /// {"elf_name", "pkg_type", "so_name", "result"}: the record's form in reports (no pkg_name,
    /// which groups them).
    tool::Json as_dict() const;
};

/// One function dependency; equal by function_name and so_name (null equals null).
struct FuncDep {
    std::string change_type;
    std::string src_function;
    std::string target_function;
    std::vector<std::string> elf_names;
    std::string pkg_name;
    std::string function_name;
    int result = 0;
    std::optional<std::string> so_name = std::string();

    bool operator==(const FuncDep& o) const { return function_name == o.function_name && so_name == o.so_name; }
    /// Every field by its name, so_name null when there is none.
    tool::Json as_dict() const;
    /// The record's text in log lines.
    std::string str() const { return "<FuncDep(function_name=" + function_name + ")>"; }
};

/// What one application file needs and offers, each dependency and capability held once.
class CompatInfo {
public:
    /// An empty result for the application file `app_path`.
    explicit CompatInfo(std::string app_path) : app_path(std::move(app_path)) {}

    /// An equal record already held keeps its place; the new one is dropped.
    void add_pkg_deps_list(PkgDep dep);
    /// An equal record already held takes the new file names; its verdict stays.
    void add_func_deps_list(FuncDep dep);
    /// Adds the capability texts not held yet, in the order given.
    void add_provides(const std::vector<SOInfo>& provs);
    /// As add_provides, for the requirements.
    void add_requires(const std::vector<SOInfo>& reqs);
    /// The dependency packages' information as a list,
    /// in the same form with and without a database.
    tool::Json fmt_pkg_deps_list() const;
    /// The object's data as a dictionary.
    tool::Json as_dict();

    std::string app_path;
    std::vector<FuncDep> func_deps_list;
    std::vector<PkgDep> pkg_deps_list;
    /// Each text once, in first-occurrence order.
    std::vector<std::string> provides;
    std::vector<std::string> requires_;
    int func_deps_result = 0;
    int interface_num = 0;
    bool has_rpath = false;

private:
    std::unordered_set<std::string> pkg_index_, prov_index_, req_index_;
    std::unordered_map<std::string, size_t> func_index_;
};

}  // namespace ovcheck
