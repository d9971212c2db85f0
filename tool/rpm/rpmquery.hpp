#pragma once
// Package facts from rpm: the information of a package file, and RPM's version comparison.
#include <optional>
#include <string>

#include "tool/base/pyjson.hpp"

namespace tool {

/// The package file `path` opened for the rpm program, which reads it as its descriptor 3
/// (kPassedFdPath): a regular file (a final link only where its owner owns the file) that begins
/// with an RPM lead, so that rpm reads neither a FIFO nor the other paths a manifest would name.
/// The descriptor is the caller's (an fs::Fd at once). OSError when it cannot be opened;
/// ValueError "<path>: not an rpm package" when it is none.
int open_package_for_rpm(const std::string& path);

/// The "Key: value" lines of `rpm -qpi --nosignature path`, in first-seen key order. Lines with
/// no colon or with more than one are skipped; "Description" always maps to "". Any text rpm
/// writes on its standard error raises BaseCustomException (code None), and so does a path that
/// open_package_for_rpm refuses.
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
