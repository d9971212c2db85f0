/*
 * Compares two packages side by side and sorts what it finds into same, changed, origin-only and
 * target-only. File lists go through format_fullpath_files, which matches them by in-package path,
 * and format_dump then grades the pairs; match_library_pairs is the same route. Dependency records
 * are paired by name in format_rpm_name, whose versions pass through normalised_version, where the
 * dist tags and vrds come in. Unit settings are compared on their own as text. The methods are
 * const and keep nothing between calls, so their order does not matter.
 */
#include "executor/base.hpp"

#include <unordered_map>
#include <unordered_set>

#include "tool/base/ospath.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"
#include "tool/fs/regular.hpp"

namespace executor {

CompareExecutor::CompareExecutor(std::optional<std::string> origin_dist, std::optional<std::string> target_dist,
                                 std::optional<std::vector<std::string>> vrds)
    : origin_dist(std::move(origin_dist)), target_dist(std::move(target_dist)), vrds(std::move(vrds)) {}

std::string CompareExecutor::in_package_path(const std::string& full_path) const {
    // The last occurrence counts, so a flag further up in the path does no harm:
    // "/tmp/a__rpm__/x__rpm__/usr/bin/b" gives "/usr/bin/b".
    size_t at = full_path.rfind(split_flag);
    return at == std::string::npos ? full_path : full_path.substr(at + split_flag.size());
}

FilePairing CompareExecutor::format_fullpath_files(const std::vector<std::string>& origin,
                                                   const std::vector<std::string>& target) const {
    // First full path per in-package path on each side; a repeated path is the same file again.
    std::unordered_map<std::string, std::string> target_by_key;
    // The map has no order of its own; this list keeps the target's order for target_only.
    std::vector<std::string> target_keys;
    for (const std::string& path : target) {
        std::string key = in_package_path(path);
        if (target_by_key.emplace(key, path).second) target_keys.push_back(key);
    }
    FilePairing result;
    std::unordered_set<std::string> origin_seen;
    for (const std::string& path : origin) {
        std::string key = in_package_path(path);
        // A repeated origin path is dropped here, so it yields neither a second pair nor a second
        // origin_only entry.
        if (!origin_seen.insert(key).second) continue;
        auto found = target_by_key.find(key);
        if (found != target_by_key.end())
            result.pairs.emplace_back(path, found->second);
        else
            result.origin_only.push_back(key);
    }
    // By now origin_seen holds every origin key, paired or not, so what it lacks is on the target
    // side alone.
    for (const std::string& key : target_keys)
        if (!origin_seen.count(key)) result.target_only.push_back(key);
    return result;
}

namespace {

/// The stored target of a link, nothing for anything else (or what cannot be read).
std::optional<std::string> link_target(const std::string& path) {
    if (!tool::ospath::islink(path)) return std::nullopt;
    try {
        return tool::fs::read_link(path);
    } catch (const tool::OSError&) {
        // A link that cannot be read gives an empty text, not nothing: it still counts as a link
        // and so differs from a regular file on the other side.
        return std::string();
    }
}

}  // namespace

tool::Json CompareExecutor::format_dump(const std::vector<std::string>& origin,
                                        const std::vector<std::string>& target) const {
    FilePairing pairing = format_fullpath_files(origin, target);
    tool::Json same = tool::Json::array(), changed = tool::Json::array();
    tool::Json less = tool::Json::array(), more = tool::Json::array();
    for (const auto& [origin_path, target_path] : pairing.pairs) {
        // Two non-links both give nothing and compare equal, whatever their contents.
        bool differs = link_target(origin_path) != link_target(target_path);
        tool::Json entry = tool::Json::array({in_package_path(origin_path), in_package_path(target_path),
                                              differs ? tool::CMP_RESULT_DIFF : tool::CMP_RESULT_SAME});
        (differs ? changed : same).push_back(std::move(entry));
    }
    for (const std::string& path : pairing.origin_only)
        less.push_back(tool::Json::array({path, "", tool::CMP_RESULT_LESS}));
    for (const std::string& path : pairing.target_only)
        more.push_back(tool::Json::array({"", path, tool::CMP_RESULT_MORE}));
    return tool::Json::array({std::move(same), std::move(changed), std::move(less), std::move(more)});
}

ServiceDetail CompareExecutor::format_service_detail(const tool::Json& origin, const tool::Json& target) const {
    ServiceDetail detail;
    // Values are compared as text: a string stands as it is, anything else as its JSON dump, so
    // the number 1 equals the string "1". A missing setting gives nothing, which is distinct from
    // an empty string.
    auto text = [](const tool::Json& details, const std::string& name) -> std::optional<std::string> {
        auto it = details.find(name);
        if (it == details.end()) return std::nullopt;
        return it->is_string() ? it->get<std::string>() : tool::json_dumps(*it);
    };
    for (const auto& [name, value] : origin.items()) {
        auto mine = text(origin, name);
        auto theirs = text(target, name);
        // Compared before value_or, so a setting that is empty on one side and absent on the other
        // is still reported, with "" shown for both.
        if (mine != theirs)
            detail.settings.push_back(tool::Json::array({name, mine.value_or(""), theirs.value_or("")}));
    }
    for (const auto& [name, value] : target.items())
        if (!origin.contains(name))
            detail.settings.push_back(tool::Json::array({name, "", text(target, name).value_or("")}));
    detail.grade = detail.settings.empty() ? tool::CMP_RESULT_SAME : tool::CMP_RESULT_DIFF;
    return detail;
}

namespace {

// A missing key and a value that is no string both read as "", so such fields compare equal to an
// empty one.
std::string text_of(const tool::Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

tool::Json side_entry(const tool::Json& record) {
    tool::Json entry = tool::Json::object();
    entry["name"] = text_of(record, "name");
    entry["symbol"] = text_of(record, "symbol");
    entry["version"] = text_of(record, "version");
    if (record.contains("packages")) entry["package"] = record["packages"];
    return entry;
}

// True for digits, a colon and then exactly `vrd`: "2:1.0-1" matches "1.0-1", while ":1.0-1" is
// too short and "a:1.0-1" has no numeric epoch. The size check also keeps the subtraction below
// from wrapping.
bool is_epoch_prefixed(const std::string& version, const std::string& vrd) {
    if (version.size() <= vrd.size() + 1 || !version.ends_with(vrd)) return false;
    size_t colon = version.size() - vrd.size() - 1;
    if (version[colon] != ':') return false;
    for (size_t i = 0; i < colon; ++i)
        if (version[i] < '0' || version[i] > '9') return false;
    return true;
}

}  // namespace

std::string CompareExecutor::normalised_version(const std::string& version, bool origin_side) const {
    size_t side = origin_side ? 0 : 1;
    // Absent vrds, or a list too short for this side, leave this empty, which switches the
    // own-build match off.
    std::string vrd = vrds && vrds->size() > side ? (*vrds)[side] : std::string();
    // A requirement on the package's own build: matches the other side's own build, whatever
    // its number. The marker byte cannot occur in a version text.
    if (!vrd.empty() && (version == vrd || is_epoch_prefixed(version, vrd))) return "\x01";
    const std::optional<std::string>& dist = origin_side ? origin_dist : target_dist;
    // Each side loses its own tag, so with tags ".a1" and ".b2" the versions "1.2-3.a1" and
    // "1.2-3.b2" both become "1.2-3". The own-build test has to come first, because a vrd that
    // ends in the tag would not match the shortened text.
    if (dist && !dist->empty() && version.ends_with(*dist)) return version.substr(0, version.size() - dist->size());
    return version;
}

tool::Json CompareExecutor::format_rpm_name(const tool::Json& origin, const tool::Json& target) const {
    tool::Json same = tool::Json::array(), changed = tool::Json::array();
    tool::Json less = tool::Json::array(), more = tool::Json::array();
    std::vector<bool> paired(target.size(), false);
    std::unordered_map<std::string, std::vector<size_t>> target_by_name;
    for (size_t i = 0; i < target.size(); ++i) target_by_name[text_of(target[i], "name")].push_back(i);
    std::unordered_map<std::string, size_t> next_of_name;  // first unpaired index per name
    for (const tool::Json& record : origin) {
        std::string name = text_of(record, "name");
        auto candidates = target_by_name.find(name);
        // Counts how many target records of this name are used up. It is a reference, so the
        // increment below carries over to the next origin record of that name.
        size_t& next = next_of_name[name];
        if (candidates == target_by_name.end() || next >= candidates->second.size()) {
            less.push_back(tool::Json::array({side_entry(record), nullptr, tool::CMP_RESULT_LESS}));
            continue;
        }
        // Records of one name pair by position, not by best match: origin versions 1, 2 against
        // target versions 2, 1 give two changed pairs. With two origin records and one target
        // record, the second origin record goes to `less`.
        size_t index = candidates->second[next++];
        paired[index] = true;
        const tool::Json& other = target[index];
        // Only the comparison uses normalised versions; the entries show the versions as recorded.
        // The "packages" value takes no part in the grade.
        bool equal = text_of(record, "symbol") == text_of(other, "symbol") &&
                     normalised_version(text_of(record, "version"), true) ==
                         normalised_version(text_of(other, "version"), false);
        tool::Json entry = tool::Json::array({side_entry(record), side_entry(other),
                                              equal ? tool::CMP_RESULT_SAME : tool::CMP_RESULT_DIFF});
        (equal ? same : changed).push_back(std::move(entry));
    }
    for (size_t i = 0; i < target.size(); ++i)
        if (!paired[i]) more.push_back(tool::Json::array({nullptr, side_entry(target[i]), tool::CMP_RESULT_MORE}));
    return tool::Json::array({std::move(same), std::move(changed), std::move(less), std::move(more)});
}

tool::Json CompareExecutor::match_library_pairs(const std::vector<std::string>& origin,
                                                const std::vector<std::string>& target, const tool::Json&) const {
    return format_dump(origin, target);
}

}  // namespace executor
