#pragma once
// The base of every comparison executor: what it knows of the pair it compares.
#include <optional>
#include <string>
#include <vector>

namespace executor {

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
    std::string split_flag = "__rpm__";

    /// The in-package part of an unpacked file's full path (the whole path when the flag is absent).
    std::string in_package_path(const std::string& full_path) const;
};

}  // namespace executor
