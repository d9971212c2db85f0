#pragma once
// The check of one package build against the build it replaces, per architecture: the new build
// (target) is a Koji build task or the newer of two local builds; the origin is the build named
// by the user, the latest build of the package in the task's tag, or the older local build.
// Pairs are compared by package name, with dangling links, for a Koji build the effect on the
// target repository, and the header API of the development packages; one report per architecture.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/builtpkg.hpp"
#include "hubdiff/diskscan.hpp"
#include "hubdiff/hubreader.hpp"
#include "hubdiff/rpmpair_internal.hpp"
#include "tool/base/ordered_map.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/process/interrupt.hpp"

namespace hubdiff {

/// Below a Koji hub's base address: the repositories of its tags.
inline constexpr char REPO_URL[] = "kojifiles/repos";
/// The repositories a "noarch" task is looked up in, in this order.
inline constexpr std::array<std::string_view, 5> kRepoProbeArchs = {"x86_64", "aarch64", "loongarch64", "mips64el",
                                                                    "i386"};

using RpmPtr = std::shared_ptr<collector::BinaryRpm>;
/// Package name -> package, in the order of the files; a later file of the same name wins.
using PackageMap = tool::OrderedMap<RpmPtr>;

/// One side's packages and its development package (the last file named "*-devel-*").
struct FocusRpms {
    PackageMap packages;
    RpmPtr devel;
};

/// (package name, source RPM file name), both nothing when no package names its source.
using SourcePackage = std::pair<std::optional<std::string>, std::optional<std::string>>;

class Tarnixer {
public:
    /// `input_data` is a Koji task URL or a local directory; the directory is scanned (and
    /// rearranged) here. `compare_tag` and `compare_arch` only serve a Koji task.
    Tarnixer(std::string work_dir_, std::string output_dir_, std::string input_data,
             std::optional<std::string> compare_pkg_ = std::nullopt,
             std::optional<std::string> compare_tag = std::nullopt,
             std::optional<std::string> compare_arch = std::nullopt,
             std::optional<std::string> tag_action_ = std::nullopt);

    /// The whole check: one {"arch", "json_file", "html_file", "ret_code", "ret_desc"} per
    /// architecture, in scan order. The first error ends it.
    tool::Json compare();
    std::vector<std::string> get_scan_archs();
    /// The package map of the RPM files among `binary_path`. Each gets the debug package of
    /// `debuginfo_paths` that collector::choose_debug_packages picks for it (the first when none
    /// is its own) and the others as companions that may ship the dwz files it refers to.
    FocusRpms collect_focus_rpm(const std::vector<std::string>& binary_path,
                                const std::vector<std::string>& debuginfo_paths = {}) const;
    /// The header API changes between the two development packages (either may be absent).
    tool::Json hdrdiff(collector::BinaryRpm* origin_devel_rpm, collector::BinaryRpm* target_devel_rpm) const;

    /// A Koji task: a fresh, empty work path below the work directory for `arch`.
    void path_valid(const std::string& arch);
    /// The target build's files; BaseCustomException "1014" when there is no binary package.
    RpmPair get_info_from_taskinfo_url(const std::string& arch);
    static SourcePackage acquire_source_package(const PackageMap& focus_on_rpm);
    /// The origin build's files; nothing to fetch when the origin is the target build itself.
    RpmPair get_latest_pkg_info(const std::string& arch, const std::optional<std::string>& verbose_rpm_name,
                                const std::optional<std::string>& src_rpm_name);
    /// The tag's repository for `arch` and the architecture it serves; for "noarch" the first
    /// repository that answers, (nothing, nothing) when none does.
    static std::pair<std::optional<std::string>, std::optional<std::string>> get_repo_url_and_arch(
        const std::string& host_url, const std::string& tag, const std::string& arch);
    /// "name-epoch:version-release.arch" of every package (epoch 0 when the header has none).
    static std::vector<std::string> format_rpm_name(const PackageMap& builtpkgs);

    std::string work_dir;
    std::string output_dir;
    std::string task_path;
    std::optional<std::string> compare_pkg;
    std::string _uuid;
    std::optional<std::string> tag_action;
    bool is_remote = false;
    std::unique_ptr<KojiRpmScanner> koji_cli;
    std::unique_ptr<LocalRpmScaner> local_rpm_scanner;
    std::string work_path;

private:
    // The run's own download tree below the task, removed by an interrupt.
    std::unique_ptr<tool::interrupt::RemoveOnInterrupt> downloads_guard_;
    tool::Json compare_arch(std::string arch);
    bool removing() const { return tag_action && *tag_action == "remove"; }
};

}  // namespace hubdiff
