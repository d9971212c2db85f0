#pragma once
// Which packages of a repository provide a capability, from the repository's primary SQLite
// database, with the lookup's own token-wise version comparison.
#include <string>
#include <utility>
#include <vector>

#include "tool/repo/primarydb.hpp"

namespace tool {

class SQLiteMapping {
public:
    /// Epoch, version and release of one version, each as its token list.
    struct VersionMap {
        std::vector<std::string> epoch, version, release;
        friend bool operator==(const VersionMap&, const VersionMap&) = default;
    };

    /// Package file names providing `name`; constrained by `symbol` and `version` when `symbol`
    /// is not empty. Repeats and the database's row order are kept.
    std::vector<std::string> get_provides_rpm(const std::string& name, const std::string& symbol,
                                              const std::string& version, repo::PrimaryDb& primary);
    /// Every provider of `name`; a path-like name nobody provides is looked up among the files.
    std::vector<std::string> get_provides_rpm_no_symbol(const std::string& name, repo::PrimaryDb& primary);
    /// Providers satisfying `symbol version`; a single provider is returned without comparing.
    std::vector<std::string> get_provides_rpm_with_symbol(const std::string& name, const std::string& symbol,
                                                          const std::string& version, repo::PrimaryDb& primary);

    /// True when the provided version satisfies `provided symbol required`.
    static bool _compare_version(const VersionMap& target_version, const std::string& symbol,
                                 const VersionMap& src_version);
    /// (equal, satisfying) for one provided token against one required token.
    static std::pair<bool, bool> _compare_single_version(const std::string& target_version, const std::string& symbol,
                                                         const std::string& src_version);
    /// "epoch:version-release", epoch and release optional.
    static VersionMap _parse_version(const std::string& spec_version);
    /// Digit and non-digit runs of the pieces between "_", ".", "+" and "-"; nothing for NULL.
    static std::vector<std::string> _split_version(const std::string* version);
    static std::vector<std::string> _split_version(const std::string& version) { return _split_version(&version); }
};

}  // namespace tool
