#pragma once
// One repository of a repository comparison: its metadata, its newest binary packages sorted by
// compatibility level, its kernel packages, kernel configuration and release key.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "collector/builtpkg.hpp"
#include "mirrorcompare/mirrorfetch.hpp"
#include "tool/base/ordered_map.hpp"
#include "tool/mapping.hpp"

namespace mirrorcompare {

using RpmPtr = std::shared_ptr<collector::BinaryRpm>;
/// Package name -> package, in name order.
using PkgMap = tool::OrderedMap<RpmPtr>;

/// Release key of the kABI check when the release package is not in the mapping.
inline constexpr const char* DEFAULT_OV_RELEASE = "q20sp3";

/// The kABI release key of a release package name and version, from "data/ov_release.json";
/// nothing when the mapping does not know them.
std::optional<std::string> release_key(const std::string& name, const std::string& version);

/// "KEY=VALUE" lines of a kernel configuration text; comments and other lines are skipped, the
/// first "=" splits, a later key replaces an earlier value in its place.
tool::OrderedMap<std::string> parse_kernel_config(const std::string& text);

class Repo {
public:
    /// Keeps the arguments; nothing is fetched before `pre`. `role_arg` is "origin_repo" or
    /// "target_repo"; an empty `debug_repo_arg` means the debug repository beside the packages.
    Repo(std::string work_dir_arg, std::string repo_url, int abi_level_arg, std::string role_arg,
         std::string debug_repo_arg = "");
    virtual ~Repo();
    Repo(const Repo&) = delete;
    Repo& operator=(const Repo&) = delete;

    explicit operator bool() const { return true; }

    /// Reads the metadata for `arch`, fills every member below and returns the architecture
    /// most of its binary (not noarch) packages carry; `arch` itself when there is none.
    virtual std::string pre(const std::string& arch);
    /// Releases the metadata and removes what this side unpacked.
    virtual void repo_post();

    /// The level-N package map (0..3); read only when the run's level reaches N.
    virtual const PkgMap& level_bin_rpms(int level) const;
    /// Development packages ("-devel" names outside the kernel).
    virtual const PkgMap& get_devel_rpms() const { return devel_rpms; }
    /// The header files (names ending in ".h" below /usr/include) the file lists give each
    /// development package, by name: what its header comparison will parse, known before the
    /// package is fetched. Empty without file lists, or when they cannot be read.
    std::unordered_map<std::string, std::uint64_t> listed_header_counts() const;

    std::string work_dir;
    std::string _repo_url;
    int abi_level;
    std::string role;
    std::string debug_repo;

    tool::OrderedMap<CompsGroup> comps_groups;
    tool::OrderedMap<std::string> kernel_configuration;
    /// The package carrying the kernel's C headers (kernel-headers, else kernel-devel).
    RpmPtr kernel_src;
    std::string kernel_ver;
    PkgMap kernel_bin_rpms;
    PkgMap level0_bin_rpms, level1_bin_rpms, level2_bin_rpms, level3_bin_rpms;
    PkgMap devel_rpms;
    /// The primary database; pairs open their own read-only connection to its file.
    tool::repo::SqliteConnection* comps_repo = nullptr;
    std::string ov_release = DEFAULT_OV_RELEASE;

    std::unique_ptr<RepoDataManager> manager;

private:
    struct Row;
    void sort_package(const Row& row, const RpmPtr& rpm);
    void read_kernel_configuration();
    // Directory below work_dir where this side's packages are unpacked, each run into trees of
    // its own.
    std::string package_dir() const;
    // Package checksum -> name of the newest builds.
    std::map<std::string, std::string> pkg_ids_;
};

}  // namespace mirrorcompare
