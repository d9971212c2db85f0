/*
 * Finds the package files that provide a capability, with or without a version condition. Rows
 * come from the primary database, each package key is turned into a file name, and rows without a
 * location drop out on the way. With a condition, the provided columns and the required text are
 * both cut into token lists, which are then compared part by part: epoch, version, release. The
 * comparison helpers are static and keep no state, so a result depends on the arguments and the
 * database alone.
 */
#include "tool/mapping.hpp"

#include <optional>
#include <string_view>

namespace tool {

namespace {

// The package file name of the package `key`; a package without a location cannot be named
// and counts as missing.
std::optional<std::string> package_file(repo::PrimaryDb& db, const repo::PrimaryDb::Key& key) {
    // The location may contain folders, and only its last piece is the file name:
    // "Packages/a/abc-1.rpm" gives "abc-1.rpm", while a location without a slash is returned
    // whole.
    std::optional<std::string> href = db.package_location(key.get());
    if (!href) return std::nullopt;
    auto slash = href->rfind('/');
    return slash == std::string::npos ? *href : href->substr(slash + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1, 0, 1 for p <, ==, > r in the token order.
int compare_tokens(const std::string& p, const std::string& r) {
    // Numbers are compared as digit strings, never converted, so a token of any length cannot
    // overflow. Leading zeros go first, then the longer string is the larger number: "010" against
    // "9" becomes "10" against "9" and gives 1, and "007" equals "7".
    bool pd = !p.empty() && is_digit(p[0]);
    bool rd = !r.empty() && is_digit(r[0]);
    if (pd && rd) {
        size_t pi = p.find_first_not_of('0'), ri = r.find_first_not_of('0');
        std::string_view pv = pi == std::string::npos ? "" : std::string_view(p).substr(pi);
        std::string_view rv = ri == std::string::npos ? "" : std::string_view(r).substr(ri);
        if (pv.size() != rv.size()) return pv.size() < rv.size() ? -1 : 1;
        int c = pv.compare(rv);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    // A number ranks above a token of letters, so "1" is newer than "rc".
    if (pd) return 1;
    if (rd) return -1;
    int c = std::string_view(p).compare(r);  // byte order is code-point order in UTF-8
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Turns an order of provided against required into a yes or no. An unknown symbol satisfies
// nothing.
bool apply(const std::string& symbol, int order) {
    if (symbol == ">=") return order >= 0;
    if (symbol == ">") return order > 0;
    if (symbol == "<=") return order <= 0;
    if (symbol == "<") return order < 0;
    if (symbol == "=") return order == 0;
    return false;
}

}  // namespace

std::vector<std::string> SQLiteMapping::get_provides_rpm(const std::string& name, const std::string& symbol,
                                                         const std::string& version, repo::PrimaryDb& primary) {
    if (!symbol.empty()) return get_provides_rpm_with_symbol(name, symbol, version, primary);
    return get_provides_rpm_no_symbol(name, primary);
}

std::vector<std::string> SQLiteMapping::get_provides_rpm_no_symbol(const std::string& name, repo::PrimaryDb& primary) {
    std::vector<std::string> result;
    for (auto& key : primary.provider_keys(name))
        if (auto file = package_file(primary, key)) result.push_back(std::move(*file));
    // The file table is asked only when no provider with a usable location was found and the name
    // is a path, such as "/usr/bin/env".
    if (result.empty() && name.starts_with("/")) {
        for (auto& key : primary.file_keys(name))
            if (auto file = package_file(primary, key)) result.push_back(std::move(*file));
    }
    return result;
}

std::vector<std::string> SQLiteMapping::get_provides_rpm_with_symbol(const std::string& name, const std::string& symbol,
                                                                     const std::string& version,
                                                                     repo::PrimaryDb& primary) {
    std::vector<repo::PrimaryDb::ProviderVersion> rows = primary.provider_versions(name);
    struct Qualifying {
        std::string file;
        VersionMap version;
    };
    std::vector<Qualifying> pkg_lists;
    for (auto& row : rows) {
        if (auto file = package_file(primary, row.key)) {
            // A NULL column becomes an empty token list, just as an empty text does.
            auto split = [](const std::optional<std::string>& v) { return _split_version(v ? &*v : nullptr); };
            pkg_lists.push_back({std::move(*file), {split(row.epoch), split(row.version), split(row.release)}});
        }
    }
    std::vector<std::string> result;
    // Counted after rows without a location were dropped, so two rows of which one has no location
    // also take this way. Rows are not merged by package: two usable rows are compared, each on
    // its own.
    if (pkg_lists.size() == 1) {
        // A single provider is taken whatever its version: the deliberate rule of this lookup.
        result.push_back(pkg_lists.front().file);
        return result;
    }
    VersionMap required = _parse_version(version);
    for (auto& q : pkg_lists)
        if (_compare_version(q.version, symbol, required)) result.push_back(q.file);
    return result;
}

// The first unequal token pair decides. When one list is a prefix of the other, the longer one is
// newer: 1.2.1 against 1.2 satisfies ">" and ">=". When everything is equal, the answer of the
// last pair stands, and two versions without any token satisfy nothing.
bool SQLiteMapping::_compare_version(const VersionMap& target_version, const std::string& symbol,
                                     const VersionMap& src_version) {
    bool is_satisfying = false;
    using Part = std::vector<std::string> VersionMap::*;
    for (Part part : {&VersionMap::epoch, &VersionMap::version, &VersionMap::release}) {
        const auto& p = target_version.*part;
        const auto& r = src_version.*part;
        size_t common = std::min(p.size(), r.size());
        for (size_t i = 0; i < common; ++i) {
            auto [is_equal, satisfying] = _compare_single_version(p[i], symbol, r[i]);
            is_satisfying = satisfying;
            if (!is_equal) return is_satisfying;
        }
        if (p.size() != r.size()) {
            if (p.size() > r.size()) return symbol == ">=" || symbol == ">";
            return symbol == "<=" || symbol == "<";
        }
    }
    return is_satisfying;
}

std::pair<bool, bool> SQLiteMapping::_compare_single_version(const std::string& target_version,
                                                             const std::string& symbol,
                                                             const std::string& src_version) {
    int order = compare_tokens(target_version, src_version);
    return {order == 0, apply(symbol, order)};
}

SQLiteMapping::VersionMap SQLiteMapping::_parse_version(const std::string& spec_version) {
    VersionMap map;
    std::string rest = spec_version;
    // Only the first two pieces around ":" and "-" count.
    auto first_two = [](const std::string& text, char sep) {
        size_t a = text.find(sep);
        size_t b = text.find(sep, a + 1);
        return std::pair{text.substr(0, a), text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1)};
    };
    if (rest.find(':') != std::string::npos) {
        auto [epoch, remaining] = first_two(rest, ':');
        map.epoch = _split_version(epoch);
        rest = remaining;
    }
    // The epoch must be gone before the release is cut off. "1:2.0-3" gives epoch "1", then
    // version "2.0" and release "3".
    if (rest.find('-') != std::string::npos) {
        auto [remaining, release] = first_two(rest, '-');
        map.release = _split_version(release);
        rest = remaining;
    }
    map.version = _split_version(rest);
    return map;
}

std::vector<std::string> SQLiteMapping::_split_version(const std::string* version) {
    std::vector<std::string> tokens;
    if (!version) return tokens;
    const std::string& v = *version;
    size_t i = 0;
    while (i < v.size()) {
        // Separators produce no token, so "1..2" and "1.2" split alike. Otherwise the inner loop
        // takes at least one character, which keeps the outer loop moving: "1.10rc2" gives "1",
        // "10", "rc", "2".
        char c = v[i];
        if (c == '_' || c == '.' || c == '+' || c == '-') {
            ++i;
            continue;
        }
        bool digit = is_digit(c);
        size_t j = i;
        while (j < v.size() && v[j] != '_' && v[j] != '.' && v[j] != '+' && v[j] != '-' && is_digit(v[j]) == digit) ++j;
        tokens.push_back(v.substr(i, j - i));
        i = j;
    }
    return tokens;
}

}  // namespace tool
