/*
 * Sorts a flat directory of RPM files into two builds and serves the file list of either one.
 * Construction does all the work in a fixed order: list the candidates, read each header and move
 * the file, check that the result is one comparable pair, then rank the two builds. The moved
 * paths collect in builtpkgs, and the later lookups find them there under a key rebuilt from the
 * source name and the version-release. Input that does not fit raises an exception.
 */
#include "hubdiff/diskscan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "tool/base/ospath.hpp"
#include "tool/base/pathtext.hpp"
#include "tool/base/pyitem.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/names.hpp"
#include "tool/rpm/rpmquery.hpp"

namespace hubdiff {

namespace {

[[noreturn]] void invalid(const std::string& message) { throw tool::BaseCustomException("", message); }

// Keeps the order of first appearance, which a set would lose.
void add_once(std::vector<std::string>& items, const std::string& item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

// The result refers into `dic`, so the dictionary has to outlive it; parse_rpm_info holds it in a
// local for the whole iteration.
const std::string& field(const tool::Json& dic, const char* key) {
    return tool::json_getitem(dic, key).get_ref<const std::string&>();
}

// Moves `path` into `dir` under its own name; a file already there is an error, not replaced.
std::string move_into(const std::string& path, const std::string& dir) {
    std::string target = tool::ospath::join(dir, tool::ospath::basename(path));
    // rename() replaces an existing file without an error, so this test has to come first.
    if (tool::ospath::lexists(target)) throw tool::OSError(EEXIST, target);
    if (std::rename(path.c_str(), target.c_str()) != 0) tool::throw_errno(path);
    return target;
}

}  // namespace

// The path is made absolute before the scan, so the paths stored in builtpkgs do not depend on a
// later change of the working directory.
LocalRpmScaner::LocalRpmScaner(const std::string& input) : input_path(tool::get_abs_path(input)) {
    pre_check_pkgfacts();
}

void LocalRpmScaner::pre_check_pkgfacts() {
    std::vector<std::string> rpm_list = check_path_valid();
    LocalRpmInfo info = parse_rpm_info(rpm_list);
    // Passing this check guarantees exactly one source name and two builds; the front() and at(1)
    // accesses that follow depend on it.
    check_input_valid(info.archs, info.srpm_names, info.vrs);
    archs = info.archs;
    rpm_name = info.srpm_names.front();
    std::tie(target_version, origin_version) = compare_rpm_version(info.versions, info.releases);
}

std::vector<std::string> LocalRpmScaner::check_path_valid() const {
    if (!tool::ospath::isdir(input_path)) invalid("path validation failed: The path is not a dir");
    std::vector<std::string> names = tool::fs::list_dir(input_path);
    // Directory listings come in no fixed order; sorting makes the package lists and the order of
    // the builds repeatable.
    std::sort(names.begin(), names.end());
    std::vector<std::string> rpm_list;
    for (const std::string& name : names) {
        std::string path = tool::ospath::join(input_path, name);
        if (path.ends_with(".rpm")) rpm_list.push_back(path);
    }
    // Only the top level counts, so binary packages that an earlier scan moved into build
    // directories are not candidates again.
    if (rpm_list.empty()) invalid("path validation failed: No rpm package found in the path");
    return rpm_list;
}

// Each file is read, validated, recorded and only then moved, so a file whose header is refused
// stays where it was.
LocalRpmInfo LocalRpmScaner::parse_rpm_info(const std::vector<std::string>& rpm_list) {
    LocalRpmInfo info;
    for (const std::string& rpm_path : rpm_list) {
        // Source packages stay in place and count neither as a build nor as an architecture.
        if (rpm_path.ends_with("src.rpm")) continue;
        tool::Json dic = tool::get_rpm_qi_dictionary(rpm_path);
        const std::string& name = field(dic, "Name");
        const std::string& src_rpm = field(dic, "Source RPM");
        const std::string& version = field(dic, "Version");
        const std::string& release = field(dic, "Release");
        const std::string& arch = field(dic, "Architecture");
        const std::string file = tool::ospath::basename(rpm_path);

        // Cut at the version from the right, so a name that holds its own version stays whole.
        size_t cut = src_rpm.rfind("-" + version + "-");
        // With version "1.2", "foo-1.2-1.2-3.src.rpm" is cut at the second "-1.2-" and gives
        // "foo-1.2". A cut at 0 would leave an empty name. A subpackage whose own version differs
        // from that in its source file name is refused here too.
        if (cut == std::string::npos || cut == 0)
            invalid("data validation failed: Source RPM " + tool::py_repr(src_rpm) + " of " + tool::py_repr(file) +
                    " does not name version " + tool::py_repr(version));
        const std::string rpm_vr = version + "-" + release;
        // The text comes from the package header and becomes a directory name, so it is tested
        // before anything is created.
        if (!tool::fs::usable_file_name(rpm_vr))
            invalid("data validation failed: version-release " + tool::py_repr(rpm_vr) + " of " + tool::py_repr(file) +
                    " cannot name a directory");

        add_once(info.srpm_names, src_rpm.substr(0, cut));
        add_once(info.archs, arch);
        // The three lists grow together, so one index means the same build in each;
        // compare_rpm_version pairs versions and releases that way.
        if (std::find(info.vrs.begin(), info.vrs.end(), rpm_vr) == info.vrs.end()) {
            info.vrs.push_back(rpm_vr);
            info.versions.push_back(version);
            info.releases.push_back(release);
        }
        const std::string rpm_dir = tool::ospath::join(input_path, rpm_vr);
        tool::fs::make_missing_dir(rpm_dir);
        // The package name from the header decides, not the file name. A "-debugsource" package
        // does not match and is listed with the binaries.
        if (name.find("debuginfo") != std::string::npos) {
            const std::string symbolpkg_dir = tool::ospath::join(rpm_dir, "debuginfo");
            tool::fs::make_missing_dir(symbolpkg_dir);
            // For "foo-1.2-3.src.rpm" the key is "foo-1.2-3.src.rpmdebug". Indexing a missing key
            // inserts null, which the next line turns into an array before the first push.
            tool::Json& debug = builtpkgs[src_rpm + "debug"];
            if (!debug.is_array()) debug = tool::Json::array();
            debug.push_back(move_into(rpm_path, symbolpkg_dir));
        } else {
            std::string moved = move_into(rpm_path, rpm_dir);
            tool::Json& list = builtpkgs[src_rpm];
            if (!list.is_array()) list = tool::Json::array();
            list.push_back(std::move(moved));
        }
    }
    return info;
}

void LocalRpmScaner::check_input_valid(const std::vector<std::string>& archs,
                                       const std::vector<std::string>& srpm_names,
                                       const std::vector<std::string>& vrs) {
    if (vrs.size() != 2) invalid("data validation failed: Two different versions are required for comparison");
    auto noarch = [&] { return std::find(archs.begin(), archs.end(), "noarch") != archs.end(); };
    // {"x86_64", "noarch"} passes, {"x86_64", "aarch64"} does not.
    if (archs.size() > 2 || (archs.size() == 2 && !noarch()))
        invalid("data validation failed: Two different archs do not support comparisonn");
    if (srpm_names.size() != 1) invalid("data validation failed: More than two Source Rpm do not support comparison");
}

std::pair<std::string, std::string> LocalRpmScaner::compare_rpm_version(const std::vector<std::string>& versions,
                                                                        const std::vector<std::string>& releases) {
    std::string vr1 = versions.at(0) + "-" + releases.at(0);
    std::string vr2 = versions.at(1) + "-" + releases.at(1);
    // The first field is empty on both sides, so only version and release decide.
    int ret = tool::version_compare({std::string(), versions[0], releases[0]},
                                    {std::string(), versions[1], releases[1]});
    // Every other result, a tie included, reports the second build as the newer one.
    if (ret > 0) return {vr1, vr2};
    return {vr2, vr1};
}

std::vector<std::string> LocalRpmScaner::parse_arch_from_rpms() {
    // The constructor's check leaves at most two entries, one of them "noarch" if there are two,
    // so one remains. A repeated call changes nothing more.
    if (archs.size() != 1) std::erase(archs, "noarch");
    return archs;
}

RpmPair LocalRpmScaner::build_files(const std::string& version) const {
    // Rebuilds the key used while scanning: "foo" and "1.2-3" give "foo-1.2-3.src.rpm". The lookup
    // therefore needs the packages' Source RPM field to have exactly this form.
    const std::string src_rpm = rpm_name + "-" + version + ".src.rpm";
    auto found = builtpkgs.find(src_rpm);
    if (found == builtpkgs.end() || !found->is_array()) throw tool::KeyError(src_rpm);
    RpmPair pair;
    for (const tool::Json& path : *found) pair.binaries.push_back(path.get<std::string>());
    // Debug packages are optional; without them the list stays empty and no error is raised.
    auto debug = builtpkgs.find(src_rpm + "debug");
    if (debug != builtpkgs.end() && debug->is_array())
        for (const tool::Json& path : *debug) pair.debuginfos.push_back(path.get<std::string>());
    return pair;
}

RpmPair LocalRpmScaner::parse_origin_rpms() const { return build_files(origin_version); }

RpmPair LocalRpmScaner::parse_target_rpms() const { return build_files(target_version); }

}  // namespace hubdiff
