#pragma once
// The shared-object ABI comparison of one package pair: every shared object of the origin is
// paired with its successor in the target, vidadizuruvu's sodiff compares each pair with both
// packages' debug information, and the answers become one record per origin object and one ABI
// level for the package (0 nothing removed or changed, 1 changes or an object that could not be
// compared, 2 removals or a lost object: no successor, or one under another SONAME that the
// target ships no object or link for). For the pairing, /lib and /lib64 are /usr/lib and
// /usr/lib64.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/builtpkg.hpp"
#include "executor/base.hpp"
#include "tool/base/pyjson.hpp"

namespace executor {

/// (origin object path, successor path or nothing).
using SoPair = std::pair<std::string, std::optional<std::string>>;
/// (target file name, target object path) of a match, both nothing without one.
using SoMatch = std::pair<std::optional<std::string>, std::optional<std::string>>;

class AbiCompareExecutor : public CompareExecutor {
public:
    /// Both packages must stay alive, and unpacked, while the executor is used.
    AbiCompareExecutor(collector::BinaryRpm& origin, collector::BinaryRpm& target);

    collector::BinaryRpm& origin_rpm;
    collector::BinaryRpm& target_rpm;

    /// (object ABI record, object level) of one pair. Byte-identical objects are level 0 without
    /// asking the library. A pair the library cannot compare (a failure or no answer) gets the
    /// full record with nothing counted, level 1 and the library's reason under "abi_error".
    /// A successor whose SONAME (else file name) differs from the origin's, with no object or
    /// link of the target package under the old one in its folder, makes the level 2 and adds
    /// "soname_change": [old name, new name] at the end of the record; an object that cannot be
    /// read as an ELF file leaves the level as the library gives it.
    std::pair<tool::Json, int> do_abidiff_to_dict(const std::string& old_so_path, const std::string& new_so_path,
                                                  const std::optional<std::string>& old_debug_path,
                                                  const std::optional<std::string>& new_debug_path) const;

    /// The text before the last ".so"; tool::ValueError without one.
    static std::string get_sofile_simple_name_strict(const std::string& fullname);
    /// The strict simple name cut before its first "-" followed by a digit, when it has a
    /// version part ("libgtk-3.so.0" -> "libgtk").
    static std::string get_sofile_simple_name(const std::string& fullname);
    /// The first target in `so_path`'s payload directory (/lib... taken as /usr/lib...) whose
    /// file name the origin's strict name followed by "?so" and version digits begins.
    SoMatch exact_match_so_rule(const std::string& old_so, const std::string& so_path,
                                const std::vector<std::string>& new_elf_file) const;
    /// As the exact rule, with the loose name and any number of "-1.2" parts before ".so".
    SoMatch fuzzy_match_so_rule(const std::string& old_so, const std::string& so_path,
                                const std::vector<std::string>& new_elf_file) const;
    /// One pair per origin object, in origin order: same name, else exact, else fuzzy rule, else
    /// the first target in the same payload directory whose SONAME is the origin's.
    std::vector<SoPair> process_so_pairs(const std::vector<std::string>& old_elf_file,
                                         const std::vector<std::string>& new_elf_file) const;

    /// (object records in pair order, package level). Pairs may be compared in parallel; the
    /// records, the log and the first failure in pair order are those of one-by-one comparison.
    std::pair<tool::Json, int> abi_check_core(const std::vector<SoPair>& so_pairs_list) const;
    /// {CMP_TYPE_RPM_ABI: records, CMP_TYPE_RPM_ABI_RET: package level}.
    tool::Json process_builtpkg_abi() const;
};

}  // namespace executor
