#pragma once
// What a package of a build under check does to the Requires and Provides relationships of the
// target repository, judged against the repository's primary database.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/builtpkg.hpp"
#include "hubdiff/mirrorkeeper.hpp"
#include "tool/base/ordered_map.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/mapping.hpp"

namespace hubdiff {

class RpmRelationshipAnalyser {
public:
    /// Target-side packages by name; the records belong to the caller and outlive the analyser.
    using BuiltPkgs = tool::OrderedMap<const collector::BinaryRpm*>;
    using Records = std::vector<tool::Json>;
    using ParsedVersion = tool::SQLiteMapping::VersionMap;

    RpmRelationshipAnalyser(BuiltPkgs builtpkgs, std::vector<std::string> format_rpms, std::string repo_url,
                            std::string db_dir, std::string arch = "x86_64",
                            std::optional<std::string> tag_action = std::string("add"));

    /// {"requires_compare_res", "req_comp", "provides_compare_res", "pro_comp"} for one package
    /// pair; either side may be absent, never both (ValueError).
    tool::Json compare(const collector::BinaryRpm* origin_obj, const collector::BinaryRpm* target_obj);

    /// [name, operator, version] of a dependency string; [text, "", ""] without an operator.
    static std::vector<std::string> analyse_name(const std::string& item);

    /// Identity texts of the repository packages whose `table` rows carry `name` (within the
    /// range `flags vr` when both are given; else also the owners of a file of that path).
    std::vector<std::string> check_effect(const std::string& name, const std::string& flags, const std::string& vr,
                                          const std::string& table);
    static std::string flags_map(const std::string& flags);
    static std::string format_effect(const std::vector<std::string>& effect_range);

    std::pair<Records, int> compare_requires(const std::vector<std::string>& check_lists,
                                             const std::vector<std::string>& compare_lists = {});
    std::pair<Records, int> compare_add_provides(const std::vector<std::string>& check_lists);
    std::pair<Records, int> compare_change_provides(const std::vector<std::string>& check_lists,
                                                    const std::vector<std::string>& compare_lists);

    /// Names of the build's packages that provide `req_item`, in the order of `builtpkgs`.
    std::vector<std::string> match_self_effect(const std::string& req_item) const;
    /// `effect_range` without the compared builds' packages, each entry once.
    std::vector<std::string> remove_self_effect(const std::vector<std::string>& effect_range) const;

    static std::vector<std::string> _split_version(const std::string* version);
    static std::vector<std::string> _split_version(const std::string& version) { return _split_version(&version); }
    static ParsedVersion _parse_version(const std::string& spec_version);
    /// (equal, passing) of one required and one offered segment.
    static std::pair<bool, bool> _compare_signle_version(const std::string& require_version, const std::string& symbol,
                                                         const std::string& target_version);
    /// True when `target_version` stands in the relation `symbol` to `require_version`.
    static bool _compare_version(const ParsedVersion& require_version, const std::string& symbol,
                                 const ParsedVersion& target_version);

    const std::string _arch;
    const BuiltPkgs builtpkgs;
    const std::vector<std::string> builtpkgs_name;
    const std::string repo_url;
    const std::string db_dir;
    const std::optional<std::string> tag_action;

private:
    // The database entry of the running compare(), opened by its first query.
    std::optional<mirrorkeeper>* session_ = nullptr;
};

}  // namespace hubdiff
