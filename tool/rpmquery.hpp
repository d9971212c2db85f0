#pragma once
// Package facts from rpm: the information of a package file, and RPM's version comparison.
#include <optional>
#include <string>

#include "tool/pyjson.hpp"

namespace tool {

/// The "Key: value" lines of `rpm -qpi --nosignature path`, in first-seen key order. Lines with
/// no colon or with more than one are skipped; "Description" always maps to "". Any text rpm
/// writes on its standard error raises BaseCustomException (code None).
Json get_rpm_qi_dictionary(const std::string& path);
/// "Version-Release" of the package file; nothing for an empty or absent path.
std::optional<std::string> get_rpm_ver(const std::optional<std::string>& path);

/// (epoch, version, release); an absent element is std::nullopt.
struct VersionTriple {
    std::optional<std::string> epoch;
    std::optional<std::string> version;
    std::optional<std::string> release;
};
/// RPM's label comparison: -1 when `v1` is older, 0 when equal, 1 when newer. An absent or
/// empty epoch counts as "0"; an absent version or release is older than any present one.
int version_compare(const VersionTriple& v1, const VersionTriple& v2);

}  // namespace tool
