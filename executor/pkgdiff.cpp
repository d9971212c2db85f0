/*
 * Turns each Requires and Provides text of a package pair into a record of name, operator and
 * version, then hands the records of both sides to format_rpm_name(). compare_result() drives the
 * work on the lists the constructor stored; only the Requires records also carry the packages that
 * provide them.
 */
#include "executor/pkgdiff.hpp"

#include "tool/base/pyregex.hpp"
#include "tool/base/pytext.hpp"

namespace executor {

RPMCompareExecutor::RPMCompareExecutor(TextPair check_reuqires_list, TextPair check_provides_list,
                                       std::string origin_dist, std::string target_dits, std::vector<std::string> vrds)
    : CompareExecutor(std::move(origin_dist), std::move(target_dits), std::move(vrds)),
      origin_reuqires_list(std::move(check_reuqires_list.first)),
      target_reuqires_list(std::move(check_reuqires_list.second)),
      origin_provides_list(std::move(check_provides_list.first)),
      target_provides_list(std::move(check_provides_list.second)) {}

// "libfoo >= 1.2" gives ("libfoo", ">=", "1.2"). The order of the operators in the pattern does
// not matter: for "<=" the shorter "<" is tried first, but fails because a blank must follow it.
std::tuple<std::string, std::string, std::string> RPMCompareExecutor::get_rpm_requires(const std::string& component) {
    // Greedy first group: the text splits at the last blank-operator-blank in it.
    static const tool::PyRegex pattern(std::string("(.*)[") + tool::kPyWhitespaceClass + "](<|<=|=|!=|>=|>)[" +
                                       tool::kPyWhitespaceClass + "](.*)");
    if (auto groups = pattern.match(component)) return {(*groups)[1], (*groups)[2], (*groups)[3]};
    return {component, "", ""};
}

// The records keep the order of the texts, and repeated texts give repeated records.
tool::Json RPMCompareExecutor::get_all_requires_rpm(const std::vector<std::string>& check_list,
                                                    tool::repo::PrimaryDb* parimay) {
    tool::Json records = tool::Json::array();
    tool::SQLiteMapping mapping;
    for (const std::string& text : check_list) {
        auto [name, symbol, version] = get_rpm_requires(text);
        tool::Json record = tool::Json::object();
        record["name"] = name;
        record["symbol"] = symbol;
        record["version"] = version;
        // Without a database the key is left out altogether, so a record tells "not looked up"
        // from "no provider found", which is an empty text.
        if (parimay) record["packages"] = tool::py_join(mapping.get_provides_rpm(name, symbol, version, *parimay), ",");
        records.push_back(std::move(record));
    }
    return records;
}

std::pair<tool::Json, tool::Json> RPMCompareExecutor::compare_result(tool::repo::PrimaryDb* origin_primary,
                                                                     tool::repo::PrimaryDb* target_primary) {
    tool::Json origin_requires = get_all_requires_rpm(origin_reuqires_list, origin_primary);
    tool::Json target_requires = get_all_requires_rpm(target_reuqires_list, target_primary);
    tool::Json requires_result = format_rpm_name(origin_requires, target_requires);
    // Provides are what the packages offer themselves, so no provider is looked up and the null
    // database keeps "packages" out of these records.
    tool::Json origin_provides = get_all_requires_rpm(origin_provides_list, nullptr);
    tool::Json target_provides = get_all_requires_rpm(target_provides_list, nullptr);
    tool::Json provides_result = format_rpm_name(origin_provides, target_provides);
    return {std::move(requires_result), std::move(provides_result)};
}

}  // namespace executor
