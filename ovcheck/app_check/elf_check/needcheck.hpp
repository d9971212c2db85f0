#pragma once
// The library dependency check: where every DT_NEEDED library of an application's ELF files
// comes from on the target release (its own RPATH directories, a target package, or nowhere).
#include <string>
#include <unordered_map>
#include <vector>

#include "ovcheck/app_check/elf_check/objcore.hpp"
#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// The DT_NEEDED names of one ELF file, sorted by whether its own RPATH directories hold them.
class ELFDepend : public ELFBase {
public:
    /// Nothing is read until asked; each question reads the file again.
    explicit ELFDepend(std::string elf_path) : elf_path(std::move(elf_path)) {}
    /// Paths of the RPATH files named like a needed library, each once.
    std::vector<std::string> get_needed_in_rpath() const;
    /// The file's DT_NEEDED names in table order, duplicates kept.
    std::vector<std::string> get_recursion_needed() const;
    /// The needed names not found in the RPATH directories, each once.
    std::vector<std::string> get_recursion_needed_not_in_rpath() const;

    std::string elf_path;
};

/// A library name (or path) -> the ELF files needing it, in first-seen order.
using PathLists = tool::OrderedMap<std::vector<std::string>>;
/// ELF path -> its 64-bit marker ("(64bit)" or empty).
using Markers = std::unordered_map<std::string, std::string>;

/// Where the needed libraries of an application's files come from on the target release.
class CheckDepend {
public:
    /// `db_name_list`: the target release's repository databases, searched together.
    explicit CheckDepend(std::vector<std::string> db_name_list) : db_name_list(std::move(db_name_list)) {}

    /// Rows {"pkg_name", "so_name", "result", "pkg_type", "marker"} of the target packages (of
    /// conf's arch or noarch) with a provide containing a requested name; "marker" is the one
    /// that provide ends in. SQLException logged and raised.
    std::vector<tool::Json> search_sql_result(const std::vector<std::string>& so_list) const;
    /// Package name -> a record (result 1) per needing file and providing row, in the names'
    /// order. A row provides a library to the files whose marker is the row's: a 64-bit program
    /// cannot load a 32-bit library of that name, nor the other way round.
    static tool::OrderedMap<tool::Json> format_sql_result(const PathLists& all_ldd_so_dict,
                                                          const std::vector<tool::Json>& search_data,
                                                          const Markers& markers);
    /// "depend_self" -> a record (result 1) per file and RPATH library it needs.
    static tool::OrderedMap<tool::Json> format_rpath_result(const PathLists& rpath_so_dict);
    /// "-" -> a record (result 0) per file and needed name no row of the file's marker provides.
    static tool::OrderedMap<tool::Json> format_invalid_result(const PathLists& all_ldd_so_dict,
                                                              const std::vector<tool::Json>& search_data,
                                                              const Markers& markers);
    /// One group {"pkg_name", "infos", "result"} per key, in order; "result" 1 when every record's
    /// is true.
    static std::vector<tool::Json> format_data(const tool::OrderedMap<tool::Json>& data);

    /// Package groups: those of target packages, then "depend_self", then "-".
    static std::vector<tool::Json> get_ldd_result(const std::vector<std::string>& elf_list,
                                                  const std::vector<std::string>& db_name_list);

    std::vector<std::string> db_name_list;
};

}  // namespace ovcheck
