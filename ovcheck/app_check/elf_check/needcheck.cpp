/*
 * Sorts the libraries an application's ELF files need by where they come from. ELFDepend splits
 * one file's needed names into those held by its RPATH folders and the rest.
 * CheckDepend::get_ldd_result gathers both over the given files, asks the databases once about the
 * rest, and turns the answers into package, "depend_self" and "-" groups. A database row counts
 * for a file when both the library name and the 64-bit marker agree.
 */
#include "ovcheck/app_check/elf_check/needcheck.hpp"

#include <algorithm>
#include <unordered_set>

#include "ovcheck/app_check/db_manage/sqlite.hpp"
#include "ovcheck/utils/common.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/base/ospath.hpp"
#include "tool/repo/primarydb.hpp"

namespace ovcheck {

namespace {

// Keeps first-seen order at the price of a linear search per item.
void add_unique(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

tool::Json record(const std::string& elf_name, int result, const tool::Json& so_name) {
    return tool::Json{{"elf_name", elf_name}, {"result", result}, {"pkg_type", nullptr}, {"so_name", so_name}};
}

void append_to(tool::OrderedMap<tool::Json>& groups, const std::string& key, tool::Json rec) {
    auto* list = groups.find(key);
    if (!list) list = &groups.set(key, tool::Json::array());
    list->push_back(std::move(rec));
}

// A missing or non-string marker reads as empty, which equals the marker of a 32-bit file.
std::string row_marker(const tool::Json& row) {
    const tool::Json* m = row.is_object() && row.contains("marker") ? &row["marker"] : nullptr;
    return m && m->is_string() ? m->get<std::string>() : "";
}

const std::string& marker_of(const Markers& markers, const std::string& elf) {
    // Gives the returned reference something that outlives the call when the file is unknown.
    static const std::string none;
    auto it = markers.find(elf);
    return it == markers.end() ? none : it->second;
}

bool provides_to(const tool::Json& row, const Markers& markers, const std::string& elf) {
    // A "(64bit)" row serves files marked "(64bit)"; an empty marker matches just an empty one.
    return row_marker(row) == marker_of(markers, elf);
}

}  // namespace

std::vector<std::string> ELFDepend::get_recursion_needed() const { return get_dep_obj(elf_path, "needed"); }

std::vector<std::string> ELFDepend::get_needed_in_rpath() const {
    std::vector<std::string> needed = get_recursion_needed();
    RpathDict rpath = format_rpath(elf_path, get_dep_obj(elf_path, "rpath"));
    std::vector<std::string> out;
    // The outer loop runs over the needed names, so the paths come out in the order of the dynamic
    // table. Names are compared whole: "liba.so" does not match "liba.so.1".
    for (const auto& name : needed)
        for (const auto& [file, path] : rpath)
            if (file == name) add_unique(out, path);
    return out;
}

std::vector<std::string> ELFDepend::get_recursion_needed_not_in_rpath() const {
    std::unordered_set<std::string> found;
    // The paths end in the name that was needed, so their base names can be taken out of the
    // needed list. With liba.so.1 and libb.so.1 needed and /opt/x/liba.so.1 found, libb.so.1
    // remains.
    for (const auto& p : get_needed_in_rpath()) found.insert(tool::ospath::basename(p));
    std::vector<std::string> out;
    for (const auto& name : get_recursion_needed())
        if (!found.count(name)) add_unique(out, name);
    return out;
}

std::vector<tool::Json> CheckDepend::search_sql_result(const std::vector<std::string>& so_list) const {
    // The whole name list travels as one JSON text parameter, so a single query serves any number
    // of names.
    tool::Json params{{"arch", conf().arch()}, {"so_list", tool::json_dumps(tool::Json(so_list))}};
    try {
        return SQLite::execute(db_name_list, tool::repo::primary::library_providers_sql(), params);
    } catch (const SQLException& e) {
        logger().error(std::string("get data from sqlite error:") + e.what());
        throw;
    }
}

tool::OrderedMap<tool::Json> CheckDepend::format_sql_result(const PathLists& all_ldd_so_dict,
                                                            const std::vector<tool::Json>& search_data,
                                                            const Markers& markers) {
    tool::OrderedMap<tool::Json> groups;
    for (const auto& [name, elves] : all_ldd_so_dict)
        for (const auto& row : search_data) {
            const tool::Json& so = row["so_name"];
            // The query may return rows for provides that merely contain a name; exact equality is
            // settled here.
            if (!so.is_string() || so.get_ref<const std::string&>() != name) continue;
            for (const auto& elf : elves)
                if (provides_to(row, markers, elf))
                    append_to(groups, row["pkg_name"].get<std::string>(), record(pruge_elf_path(elf), 1, so));
        }
    return groups;
}

tool::OrderedMap<tool::Json> CheckDepend::format_rpath_result(const PathLists& rpath_so_dict) {
    tool::OrderedMap<tool::Json> groups;
    // Here so_name carries the path of the library found, not its bare name.
    for (const auto& [lib, elves] : rpath_so_dict)
        for (const auto& elf : elves) append_to(groups, "depend_self", record(pruge_elf_path(elf), 1, lib));
    return groups;
}

// The complement of format_sql_result: a file and name land under "-" exactly when no row there
// matches both. The file is recorded by its base name here, not through pruge_elf_path.
tool::OrderedMap<tool::Json> CheckDepend::format_invalid_result(const PathLists& all_ldd_so_dict,
                                                                const std::vector<tool::Json>& search_data,
                                                                const Markers& markers) {
    // Needed name -> the markers of the rows providing it.
    std::unordered_map<std::string, std::unordered_set<std::string>> found;
    // A name may be provided for both word sizes, so the markers are gathered as a set.
    for (const auto& row : search_data)
        if (row["so_name"].is_string()) found[row["so_name"].get<std::string>()].insert(row_marker(row));
    tool::OrderedMap<tool::Json> groups;
    for (const auto& [name, elves] : all_ldd_so_dict) {
        auto it = found.find(name);
        for (const auto& elf : elves)
            if (it == found.end() || !it->second.count(marker_of(markers, elf)))
                append_to(groups, "-", record(tool::ospath::basename(elf), 0, name));
    }
    return groups;
}

std::vector<tool::Json> CheckDepend::format_data(const tool::OrderedMap<tool::Json>& data) {
    std::vector<tool::Json> out;
    for (const auto& [name, infos] : data) {
        // Results 1 and 1 give 1; 1 and 0 give 0. A result that is neither boolean nor number
        // counts as false, and an empty group would count as true.
        bool all = std::all_of(infos.begin(), infos.end(), [](const tool::Json& r) {
            const auto& v = r["result"];
            return v.is_boolean() ? v.get<bool>() : v.is_number() && v.get<double>() != 0;
        });
        out.push_back(tool::Json{{"pkg_name", name}, {"infos", infos}, {"result", all ? 1 : 0}});
    }
    return out;
}

std::vector<tool::Json> CheckDepend::get_ldd_result(const std::vector<std::string>& elf_list,
                                                    const std::vector<std::string>& db_name_list) {
    CheckDepend check(db_name_list);
    PathLists all_ldd_so_dict, rpath_so_dict;
    Markers markers;
    for (const auto& elf : elf_list) {
        ELFDepend dep(elf);
        // Needed before the grouping, which looks markers up by the same path string. A path
        // listed twice keeps its first marker.
        markers.try_emplace(elf, ElfFile(elf).marker());
        for (const auto& name : dep.get_recursion_needed_not_in_rpath()) {
            auto* l = all_ldd_so_dict.find(name);
            if (!l) l = &all_ldd_so_dict.set(name, {});
            l->push_back(elf);
        }
        for (const auto& path : dep.get_needed_in_rpath()) {
            auto* l = rpath_so_dict.find(path);
            if (!l) l = &rpath_so_dict.set(path, {});
            l->push_back(elf);
        }
    }
    std::vector<std::string> names;
    // The map's keys are distinct, so a library needed by several files is asked for once.
    for (const auto& [name, elves] : all_ldd_so_dict) names.push_back(name);
    std::vector<tool::Json> rows = check.search_sql_result(names);
    std::vector<tool::Json> out;
    // The order of this list is the order of the groups in the answer. `part` is a copy because
    // elements of a braced list are const; its groups can then be moved out.
    for (auto part : {format_data(format_sql_result(all_ldd_so_dict, rows, markers)),
                      format_data(format_rpath_result(rpath_so_dict)),
                      format_data(format_invalid_result(all_ldd_so_dict, rows, markers))})
        for (auto& g : part) out.push_back(std::move(g));
    return out;
}

}  // namespace ovcheck
