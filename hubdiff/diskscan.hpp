#pragma once
// A directory of local RPM files as the input of a package check: the binary packages of exactly
// two builds of one source package for one architecture (noarch beside it allowed). The scan
// sorts the files into one sub-directory per build ("<version>-<release>", debug-information
// packages in its "debuginfo") and takes the newer build as the target, the older as the origin.
#include <string>
#include <utility>
#include <vector>

#include "hubdiff/rpmpair_internal.hpp"
#include "tool/base/pyjson.hpp"

namespace hubdiff {

/// What parse_rpm_info reads from the candidates: distinct architectures and source names in
/// order of first appearance; one version, release and version-release per build.
struct LocalRpmInfo {
    std::vector<std::string> archs;
    std::vector<std::string> srpm_names;
    std::vector<std::string> versions;
    std::vector<std::string> releases;
    std::vector<std::string> vrs;
};

class LocalRpmScaner {
public:
    /// Scans and rearranges `input` at once. Invalid inputs raise BaseCustomException with the
    /// empty code; the files moved before a failure stay moved.
    explicit LocalRpmScaner(const std::string& input);

    /// The one architecture to check ("noarch" is dropped when another is beside it).
    std::vector<std::string> parse_arch_from_rpms();
    /// The older build's files; tool::KeyError when it has no binary package.
    RpmPair parse_origin_rpms() const;
    /// The newer build's files, likewise.
    RpmPair parse_target_rpms() const;

    // The steps of the constructor, each used by the one before it.
    void pre_check_pkgfacts();
    /// The top-level entries whose names end with ".rpm", in name order.
    std::vector<std::string> check_path_valid() const;
    /// Reads each candidate but source packages with `rpm -qpi` and moves it into its build's
    /// directory.
    LocalRpmInfo parse_rpm_info(const std::vector<std::string>& rpm_list);
    static void check_input_valid(const std::vector<std::string>& archs, const std::vector<std::string>& srpm_names,
                                  const std::vector<std::string>& vrs);
    /// (newer version-release, older version-release) of the two builds.
    static std::pair<std::string, std::string> compare_rpm_version(const std::vector<std::string>& versions,
                                                                   const std::vector<std::string>& releases);

    std::string input_path;
    /// Source RPM file name -> the build's binary package paths; the same name + "debug" -> the
    /// paths of all its debug-information packages, in the order read.
    tool::Json builtpkgs = tool::Json::object();
    std::vector<std::string> archs;
    std::string rpm_name;
    std::string target_version;
    std::string origin_version;

private:
    RpmPair build_files(const std::string& version) const;
};

}  // namespace hubdiff
