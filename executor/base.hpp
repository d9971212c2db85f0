#pragma once
// The base of every comparison executor: what it knows of the pair it compares, and the pairing
// and grading of file lists, unit settings and dependency records that the executors share.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tool/base/pyjson.hpp"

namespace executor {

/// Suffix of a package's unpack directory (what follows it in a full path is in the package).
inline constexpr char kUnpackSuffix[] = "__rpm__";

/// Files of two packages matched by their path inside the package.
struct FilePairing {
    /// (origin full path, target full path) of every file both packages ship.
    std::vector<std::pair<std::string, std::string>> pairs;
    /// In-package paths of the files only one side ships.
    std::vector<std::string> origin_only;
    std::vector<std::string> target_only;
};

/// Grade of a unit file pair and its changed settings, [name, origin value, target value] each.
struct ServiceDetail {
    std::string grade;
    tool::Json settings = tool::Json::array();
};

class CompareExecutor {
public:
    /// Dist tags and the (origin, target) version-release texts; empty texts for a missing side,
    /// all three absent where a check has no pair (the kABI check).
    CompareExecutor(std::optional<std::string> origin_dist, std::optional<std::string> target_dist,
                    std::optional<std::vector<std::string>> vrds);
    virtual ~CompareExecutor() = default;

    std::optional<std::string> origin_dist;
    std::optional<std::string> target_dist;
    std::optional<std::vector<std::string>> vrds;
    /// Suffix of the package unpack directories: what follows its last occurrence in a full path
    /// is the file's path inside the package.
    std::string split_flag = kUnpackSuffix;

    /// The in-package part of an unpacked file's full path (the whole path when the flag is absent).
    std::string in_package_path(const std::string& full_path) const;

    /// Pairs full paths by in-package path (first occurrence of each on a side); pairs follow the
    /// origin list, the target-only paths the target list.
    FilePairing format_fullpath_files(const std::vector<std::string>& origin,
                                      const std::vector<std::string>& target) const;

    /// Four groups (same, changed, origin-only, target-only) of [origin path, target path, grade],
    /// in-package paths, "" for a missing side. Contents are not read: a pair changed when one
    /// side is a symbolic link and the other not, or both are links with different targets.
    tool::Json format_dump(const std::vector<std::string>& origin, const std::vector<std::string>& target) const;

    /// Compares two unit detail mappings (setting -> value): DIFF when a setting was added,
    /// removed or changed, with one [name, origin value or "", target value or ""] per such
    /// setting (origin order, then target-only settings).
    ServiceDetail format_service_detail(const tool::Json& origin, const tool::Json& target) const;

    /// Four groups (same, changed, origin-only, target-only) of [origin entry, target entry, grade]
    /// over two lists of capability records, paired by "name" (first unpaired target record); a
    /// missing side is null. An entry is {"name", "symbol", "version"} plus "package" taken from
    /// the record's "packages" when it has one.
    tool::Json format_rpm_name(const tool::Json& origin, const tool::Json& target) const;

    /// The format_dump groups over two lists of library paths; `model` takes no part.
    tool::Json match_library_pairs(const std::vector<std::string>& origin, const std::vector<std::string>& target,
                                   const tool::Json& model) const;

private:
    /// A capability version as it takes part in the comparison of one side.
    std::string normalised_version(const std::string& version, bool origin_side) const;
};

}  // namespace executor
