#pragma once
// The Requires/Provides comparison of one package pair in a repository comparison: every
// requirement is looked up among the providers of its own side's repository.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "executor/base.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/mapping.hpp"

namespace executor {

class RPMCompareExecutor : public CompareExecutor {
public:
    using TextPair = std::pair<std::vector<std::string>, std::vector<std::string>>;

    /// (origin, target) Requires texts, (origin, target) Provides texts, the dist tags and the
    /// (origin, target) version-release texts; empty lists and texts for a missing side.
    RPMCompareExecutor(TextPair check_reuqires_list, TextPair check_provides_list, std::string origin_dist,
                       std::string target_dits, std::vector<std::string> vrds);

    /// (name, symbol, version) of one capability text: split at the last blank-operator-blank;
    /// a text without one is all name.
    static std::tuple<std::string, std::string, std::string> get_rpm_requires(const std::string& component);
    /// One record per text ({"name", "symbol", "version"}), with "packages" (the providers in
    /// `parimay`, joined by ",") when a database is given.
    tool::Json get_all_requires_rpm(const std::vector<std::string>& check_list, tool::repo::PrimaryDb* parimay);
    /// (Requires result, Provides result); requirements are looked up in their side's database.
    std::pair<tool::Json, tool::Json> compare_result(tool::repo::PrimaryDb* origin_primary,
                                                     tool::repo::PrimaryDb* target_primary);

    std::vector<std::string> origin_reuqires_list;
    std::vector<std::string> target_reuqires_list;
    std::vector<std::string> origin_provides_list;
    std::vector<std::string> target_provides_list;
};

}  // namespace executor
