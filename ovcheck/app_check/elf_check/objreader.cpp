/*
 * Collects the function names that ELF files import but do not find in their own RPATH libraries,
 * then looks those names up in the ABI difference databases. get_readelf_result drives it: one
 * reader gathers the names of the whole file list into func_dict, the map's keys become a single
 * query parameter, and the count and the function records come from the same map. The collection
 * has to be complete before the query, since names are not looked up file by file.
 */
#include "ovcheck/app_check/elf_check/objreader.hpp"

#include <algorithm>
#include <unordered_set>

#include "ovcheck/app_check/db_manage/sqlite.hpp"
#include "ovcheck/utils/common.hpp"
#include "ovcheck/utils/log.hpp"

namespace ovcheck {

void ELFReader::get_und_func_not_in_rpath(const std::string& elf_path) {
    RpathDict rpath = format_rpath(elf_path, get_dep_obj(elf_path, "rpath"));
    std::vector<std::string> undefined = get_func_obj(elf_path, eq);
    std::unordered_set<std::string> defined;
    for (const auto& [name, path] : rpath)
        for (auto& f : get_func_obj(path, ne, tool::fs::FinalLink::followed)) defined.insert(std::move(f));
    for (const auto& name : undefined) {
        if (defined.count(name)) continue;
        auto* paths = func_dict.find(name);
        // A name met for the first time gets an empty list, so the step below can add the path in
        // both cases.
        if (!paths) paths = &func_dict.set(name, {});
        // A name that one file lists twice adds its path once; a name imported by two files keeps
        // both paths.
        if (std::find(paths->begin(), paths->end(), elf_path) == paths->end()) paths->push_back(elf_path);
    }
}

std::vector<tool::Json> ELFReader::generate_func_deps() const {
    std::vector<tool::Json> out;
    for (const auto& [name, paths] : func_dict) {
        tool::Json elf_names = tool::Json::array();
        for (const auto& p : paths) elf_names.push_back(pruge_elf_path(p));
        // Each record starts as compatible, with result 1 and null ABI fields;
        // CheckApp::format_data fills them and sets 0 when a difference row applies.
        out.push_back(tool::Json{{"change_type", nullptr},
                                 {"src_function", nullptr},
                                 {"target_function", nullptr},
                                 {"elf_names", elf_names},
                                 {"pkg_name", nullptr},
                                 {"so_name", nullptr},
                                 {"function_name", name},
                                 {"result", 1}});
    }
    return out;
}

ELFReader::Result ELFReader::get_readelf_result(const std::vector<std::string>& elf_list,
                                                const std::vector<std::string>& db_list) {
    ELFReader reader;
    logger().info("begin get readelf data.");
    for (const auto& p : elf_list) reader.get_und_func_not_in_rpath(p);
    tool::Json names = tool::Json::array();
    for (const auto& [name, paths] : reader.func_dict) names.push_back(name);
    // All names travel as one JSON parameter, so any number fits one statement.
    static const std::string sql = "SELECT so_id.pkg_name, so_id.so_name, so_diff.function_name, so_diff.src_function, "
                                   "so_diff.target_function, so_diff.change_type FROM so_id INNER JOIN so_diff "
                                   "ON so_diff.target_so_id = so_id.so_id "
                                   "WHERE so_diff.function_name IN (SELECT value FROM json_each(?))";
    Result r;
    // The outer array is the parameter list and holds one element, the names as JSON text, to
    // match the single placeholder.
    r.diff_rows = SQLite::execute(db_list, sql, tool::Json::array({tool::json_dumps(names)}));
    logger().info("return func_name's number and func_name list.");
    r.interface_num = reader.get_func_num();
    r.func_records = reader.generate_func_deps();
    return r;
}

}  // namespace ovcheck
