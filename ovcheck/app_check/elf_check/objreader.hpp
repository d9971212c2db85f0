#pragma once
// The undefined-function check: the dynamic symbols an application imports that its own RPATH
// libraries do not define, looked up in the release pair's ABI differences.
#include <cstdint>
#include <string>
#include <vector>

#include "ovcheck/app_check/elf_check/objcore.hpp"
#include "tool/pyjson.hpp"

namespace ovcheck {

class ELFReader : public ELFBase {
public:
    struct Result {
        std::int64_t interface_num = 0;
        std::vector<tool::Json> diff_rows;
        std::vector<tool::Json> func_records;
    };

    /// Adds the file's undefined names that its RPATH libraries do not define.
    void get_und_func_not_in_rpath(const std::string& elf_path);
    /// Symbol name -> the ELF paths importing it, in first-collection order.
    const tool::OrderedMap<std::vector<std::string>>& get_func_dict() const { return func_dict; }
    std::int64_t get_func_num() const { return static_cast<std::int64_t>(func_dict.size()); }
    /// One function record per collected name.
    std::vector<tool::Json> generate_func_deps() const;

    static Result get_readelf_result(const std::vector<std::string>& elf_list, const std::vector<std::string>& db_list);

    tool::OrderedMap<std::vector<std::string>> func_dict;
};

}  // namespace ovcheck
