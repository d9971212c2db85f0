#pragma once
// The file comparison of one package pair: commands, configuration files, systemd service units
// and static libraries (shared libraries and their links on request).
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/builtpkg.hpp"
#include "executor/base.hpp"
#include "tool/base/pyjson.hpp"

namespace executor {

/// Reads the "service" entry of "data/sys.yaml" (a start-up step of every program that links
/// this module). Missing or null means every setting; anything but a list of texts is an error.
void load_service_key_words();
/// The unit-file settings the service comparison loads; empty: all of them.
const std::vector<std::string>& service_key_words();
/// Tests: replaces the loaded list.
void set_service_key_words(std::vector<std::string> list);

class FileCompareExecutor : public CompareExecutor {
public:
    /// Both packages stay the caller's: unpacked before and cleaned after the comparison.
    FileCompareExecutor(collector::BinaryRpm& origin_rpm, collector::BinaryRpm& target_rpm, bool detail = true);

    /// {commands, configuration files, services, static libraries} under their component keys.
    tool::Json compare();

    tool::Json cmd_compare_result();
    /// DIFF when diff failed with output, else SAME.
    std::string conf_diff_compare(int ret, const std::string& out, const std::pair<std::string, std::string>& pair);
    tool::Json conf_compare_result();
    /// Unit settings of one unit file, name -> value in first-seen order, repeats joined by
    /// "||SAMEKEY||". Links resolve inside the package's unpack directory.
    static tool::Json _load_details(const std::string& file_path);
    tool::Json service_compare_result();
    /// Logs every link name both sides hold with different targets.
    void compare_link_files(const tool::Json& base_dump_linkfiles, const tool::Json& other_dump_linkfiles);
    tool::Json lib_compare_result(const tool::Json& model);
    /// Origin static libraries the target does not ship (full paths).
    tool::Json static_libraries_result();

    collector::BinaryRpm& origin_rpm;
    collector::BinaryRpm& target_rpm;
    bool detail;
    std::string link_file = "link_file";

private:
    /// One row of a file pair, its grade third.
    using PairRow = std::function<tool::Json(const std::pair<std::string, std::string>&)>;
    /// Both packages' files that `files` lists, paired by path and each pair graded by `row`:
    /// the four groups of unchanged, changed and one-sided files. An empty list, after logging
    /// `none_found` (its "{}" the two packages), when neither lists any.
    tool::Json compare_pairs(collector::PathList& (collector::BinaryRpm::*files)(), const char* none_found,
                             const PairRow& row);
};

}  // namespace executor
