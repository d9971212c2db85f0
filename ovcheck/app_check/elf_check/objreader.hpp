#pragma once
// The undefined-function check: the dynamic symbols an application imports that its own RPATH
// libraries do not define, looked up in the release pair's ABI differences.
#include <cstdint>
#include <string>
#include <vector>

#include "ovcheck/app_check/elf_check/objcore.hpp"
#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// The imported names of a set of ELF files, collected file by file, and their ABI rows.
class ELFReader : public ELFBase {
public:
    /// What get_readelf_result found: the number of names collected, the databases' rows
    /// {"pkg_name", "so_name", "function_name", "src_function", "target_function", "change_type"}
    /// of those names, and one record per name (generate_func_deps).
    struct Result {
        std::int64_t interface_num = 0;
        std::vector<tool::Json> diff_rows;
        std::vector<tool::Json> func_records;
    };

    /// Adds the file's undefined names that its RPATH libraries do not define.
    void get_und_func_not_in_rpath(const std::string& elf_path);
    /// Symbol name -> the ELF paths importing it, in first-collection order.
    const tool::OrderedMap<std::vector<std::string>>& get_func_dict() const { return func_dict; }
    /// The number of names collected.
    std::int64_t get_func_num() const { return static_cast<std::int64_t>(func_dict.size()); }
    /// One function record per collected name, in collection order: its importing files by
    /// their shown names, "result" 1, the ABI fields null.
    std::vector<tool::Json> generate_func_deps() const;

    /// Collects the names of every file of `elf_list` and looks them all up in one statement per
    /// database of `db_list`; the databases' errors as SQLite::execute raises them.
    static Result get_readelf_result(const std::vector<std::string>& elf_list, const std::vector<std::string>& db_list);

    tool::OrderedMap<std::vector<std::string>> func_dict;
};

}  // namespace ovcheck
