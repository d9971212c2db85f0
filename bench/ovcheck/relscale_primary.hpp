#pragma once
// A target release's primary script at real scale, made the way a user would make one: from a
// real distribution package index (Debian's), put into the primary tables the data collection
// writes, in the form `sqlite3 primary.sqlite .dump` gives. File lists come from the packages
// installed on this machine (dpkg's lists), recycled across the packages of the index.
#include <cstddef>
#include <string>
#include <vector>

namespace relscale {

/// Debian 12's main index as apt keeps it; apt-get update fills it, lz4cat reads it.
inline constexpr const char* debian_index =
    "/var/lib/apt/lists/deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages.lz4";
inline constexpr const char* dpkg_info = "/var/lib/dpkg/info";

struct PrimaryCounts {
    size_t packages = 0, files = 0, requires_ = 0, provides = 0, others = 0, bytes = 0;
    size_t index_packages = 0;
    /// Shared-object names the library packages provide, with the package file's base name.
    std::vector<std::pair<std::string, std::string>> sonames;
};

/// Writes the primary script of `packages` packages of the index (0: all of them) to `out`.
/// The same inputs give the same bytes. Throws std::runtime_error naming what is missing.
PrimaryCounts write_primary(size_t packages, const std::string& out, const std::string& index = debian_index,
                            const std::string& info_dir = dpkg_info);

}  // namespace relscale
