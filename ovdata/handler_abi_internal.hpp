#pragma once
// The work item of the task "abi": the newest build of one source package on each side is
// unpacked into a work directory of its own, its commands and shared objects are numbered, the
// shared objects of the two sides are paired by file name and their ABI differences asked of
// vidadizuruvu; all rows go to the ABI store in one record.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ovdata/database.hpp"
#include "ovdata/pkgreader.hpp"
#include "ovdata/repo.hpp"
#include "tool/base/ordered_map.hpp"
#include "tool/base/pyjson.hpp"

namespace ovdata {

/// One side's shared objects by file name, in the order the names were first stored.
using SoDict = tool::OrderedMap<So>;
/// (source file name, target file name).
using SoPair = std::pair<std::string, std::string>;
/// sodiff(so1_path, so1_debug_root, so2_path, so2_debug_root): the library's record or nothing.
using SodiffCall = std::function<std::optional<tool::Json>(const std::string&, const std::string&, const std::string&,
                                                           const std::string&)>;

/// Work item of the task "abi": returns "<source> handle diff done". Never returns on failure:
/// one error line, then the process ends with status 1 (work directories stay). A source name
/// that cannot stand as one file name is such a failure, before anything is made.
std::string handle_diff(const std::string& source, const RpmMap& src_rpm_objs, const RpmMap& dst_rpm_objs);

/// Opens every package of one side in map order ("-devel-debuginfo" ones are passed over),
/// extracts debug packages whole and ordinary ones' shared objects into `out_dir`, and returns
/// the payload entries of the ordinary packages.
std::vector<FileHolderPtr> _extract_rpms(const RpmMap& rpm_objs, const std::string& out_dir);

/// The side's shared-object map: numbered from the counter role | TAB::SO (one block, also for
/// no record), links resolved by file name (a cycle leaves real_so_id null).
SoDict _create_so_dict(const std::vector<FileHolderPtr>& holders, int role);
/// The side's commands, one per base name, numbered from the counter role | TAB::CMD.
std::vector<Command> _create_command_list(const std::vector<FileHolderPtr>& holders, int role);

/// Equal names.
bool _so_file_name_compare_level1(const std::string& name1, const std::string& name2);
/// Equal texts before the last ".so"; tool::ValueError for a name without ".so".
bool _so_file_name_compare_level2(const std::string& name1, const std::string& name2);
/// Equal texts before the last ".so" once the digits 0-9 are removed; tool::ValueError likewise.
bool _so_file_name_compare_level3(const std::string& name1, const std::string& name2);
/// Pairs the regular files of both maps: level 1, then 2, then 3, greedy in source order.
std::vector<SoPair> _match(const SoDict& so_dict1, const SoDict& so_dict2);

/// The ABI differences of every pair, numbered from the counter of so_diff in one block after
/// the last pair; nothing when no pair was formed.
std::optional<std::vector<SoDiff>> _get_diffs(const std::string& src_work_dir, const std::string& dst_work_dir,
                                              const SoDict& so_dict1, const SoDict& so_dict2);
/// The same with another comparison in place of the library's.
std::optional<std::vector<SoDiff>> _get_diffs(const std::string& src_work_dir, const std::string& dst_work_dir,
                                              const SoDict& so_dict1, const SoDict& so_dict2, const SodiffCall& sodiff);

/// "spends <minutes> minutes and <seconds> seconds for calling <cmd>", the numbers as Python's
/// divmod by 60 and repr give them.
std::string _spend_line(double elapsed, const std::string& abidiff_cmd_str);

}  // namespace ovdata
