/*
 * Compares the packages of a build, given as a remote task or a local folder, with those of an
 * origin build and yields one report per architecture. compare_arch() fetches the target packages,
 * reads their source package, uses it to find the origin packages, pairs both sides by name and
 * records every pair and every single package. The order matters: path_valid() sets the folder
 * that the downloads go to, and the origin lookup needs the target's source package. Remote tasks
 * also get a dependency analysis against a repository.
 */
#include "hubdiff/buildvet.hpp"

#include <unordered_set>

#include "collector/symbolpkg.hpp"
#include "executor/exediff.hpp"
#include "executor/hdrdiff.hpp"
#include "hubdiff/hubdiff.hpp"
#include "hubdiff/linkweaver.hpp"
#include "hubdiff/mirrorkeeper.hpp"
#include "result/pkgfacts.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pathtext.hpp"
#include "tool/base/timeuuid.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/logger.hpp"
#include "tool/net/http.hpp"
#include "tool/pkgquery.hpp"

namespace hubdiff {

namespace {

// Joins with "/", adding none after a part that already ends with one (also for URLs).
std::string url_join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) {
        // The parts "h/", "a" and "b" give "h/a/b". No slash is added while the text is still
        // empty.
        if (!out.empty() && !out.ends_with('/')) out += '/';
        out += part;
    }
    return out;
}

// The file comparison result of a package with its dangling links merged in.
void add_links(tool::Json& files, collector::BinaryRpm& target, const std::vector<std::string>& filelists) {
    auto [links, flag] = analyse_links(target, filelists);
    // A caller may pass (*raw)["treediff"], which operator[] makes as null if the pair has no file
    // result. Anything but an object is replaced, so that the two keys can be set.
    if (!files.is_object()) files = tool::Json::object();
    files["link_file"] = std::move(links["link_file"]);
    files["ret link"] = flag;
}

}  // namespace

// Just one of the two scanners is made, and `is_remote` tells which one may be used. It is worked
// out from `task_path`, since `input_data` has been moved from by then; `task_path` must therefore
// be declared before it in the class. For a remote task `work_path` stays empty until path_valid()
// sets it.
Tarnixer::Tarnixer(std::string work_dir_, std::string output_dir_, std::string input_data,
                   std::optional<std::string> compare_pkg_, std::optional<std::string> compare_tag,
                   std::optional<std::string> compare_arch, std::optional<std::string> tag_action_)
    : work_dir(std::move(work_dir_)),
      output_dir(std::move(output_dir_)),
      task_path(std::move(input_data)),
      compare_pkg(std::move(compare_pkg_)),
      _uuid(tool::time_uuid()),
      tag_action(std::move(tag_action_)),
      is_remote(tool::path_is_remote(task_path)) {
    if (is_remote) {
        koji_cli = std::make_unique<KojiRpmScanner>(task_path, std::move(compare_arch), std::move(compare_tag));
        work_path.clear();
    } else {
        // The report names the folder as typed; the work reads it by a path that outlives a
        // change of folder.
        work_path = tool::ospath::make_absolute(task_path);
        local_rpm_scanner = std::make_unique<LocalRpmScaner>(work_path);
    }
}

std::vector<std::string> Tarnixer::get_scan_archs() {
    if (is_remote) return koji_cli->parse_arch_from_taskid();
    return local_rpm_scanner->parse_arch_from_rpms();
}

// Finding no architecture is an error, not an empty report. The architectures run one after the
// other, as compare_arch() changes `work_path` and may fill `compare_pkg` in this object.
tool::Json Tarnixer::compare() {
    tool::Json results = tool::Json::array();
    std::vector<std::string> archs = get_scan_archs();
    if (archs.empty())
        throw tool::BaseCustomException("1012", "解析入库链接:" + tool::http::url_for_display(task_path) +
                                                    "异常, 未找到待扫描架构");
    for (const std::string& arch : archs) results.push_back(compare_arch(arch));
    return results;
}

// `arch` is a copy because it is overwritten for a remote task: i686 becomes i386, the
// repository's name for it, and the report then carries the new name.
tool::Json Tarnixer::compare_arch(std::string arch) {
    path_valid(arch);
    RpmPair target_files = get_info_from_taskinfo_url(arch);
    FocusRpms target = collect_focus_rpm(target_files.binaries, target_files.debuginfos);
    auto [target_name, target_srpm] = acquire_source_package(target.packages);
    // Without it the report has no name; the origin lookup refuses it too.
    if (!target_srpm) throw tool::BaseCustomException("1014", "no source rpm found in target packages");

    // Gathered over all target packages, so that the link analysis of one package also gets the
    // files its sibling packages ship.
    std::vector<std::string> target_rpms_filelists;
    for (const auto& [name, rpm] : target.packages)
        target_rpms_filelists.insert(target_rpms_filelists.end(), rpm->file_lists().begin(), rpm->file_lists().end());

    // When removing() holds, the origin stays empty: every target package then passes through the
    // second loop below, and the header comparison gets a null origin.
    FocusRpms origin;
    std::optional<std::string> origin_srpm;
    if (!removing()) {
        RpmPair origin_files = get_latest_pkg_info(arch, target_name, target_srpm);
        origin = collect_focus_rpm(origin_files.binaries, origin_files.debuginfos);
        origin_srpm = acquire_source_package(origin.packages).second;
    }

    std::optional<std::string> repo;
    std::unique_ptr<RpmRelationshipAnalyser> analyser;
    if (is_remote) {
        // Comes after the downloads, which still need the architecture name the task uses.
        auto [repo_url, repo_arch] = get_repo_url_and_arch(koji_cli->base_url, koji_cli->get_tag(), arch);
        if (!repo_url || !repo_arch) throw tool::BaseCustomException("1014", "无可用repo仓库");
        arch = *repo_arch;
        repo = repo_url;
        std::vector<std::string> names = format_rpm_name(origin.packages);
        std::vector<std::string> target_names = format_rpm_name(target.packages);
        names.insert(names.end(), target_names.begin(), target_names.end());
        RpmRelationshipAnalyser::BuiltPkgs builtpkgs;
        // The analyser gets plain pointers. `target` is declared before it and so is destroyed
        // after it, which keeps them valid for as long as it lives.
        for (const auto& [name, rpm] : target.packages) builtpkgs.set(name, rpm.get());
        analyser = std::make_unique<RpmRelationshipAnalyser>(std::move(builtpkgs), std::move(names), *repo_url,
                                                             tool::ospath::join(work_dir, "dbs"), arch, tag_action);
    }

    tool::Json apidiffs = hdrdiff(origin.devel.get(), target.devel.get());
    // The report names the task and the repository without a user name or password.
    if (repo) repo = tool::http::url_for_display(*repo);
    // From here on `repo` holds only the display form. The analyser needs the full address, so it
    // has to be built before this point.
    result::SrcData record(output_dir, tool::http::url_for_display(task_path), target_name.value_or(""), origin_srpm,
                           target_srpm, arch, tag_action, repo);

    // Names found on both sides; the second loop skips them, so each package is recorded once.
    std::unordered_set<std::string> paired;
    for (const auto& [name, origin_rpm] : origin.packages) {
        auto raw = std::make_shared<tool::Json>(tool::Json::object());
        const RpmPtr* found = target.packages.find(name);
        if (found) {
            const RpmPtr& target_rpm = *found;
            tool::logger().info("compare package between " + origin_rpm->nevr() + " and " + target_rpm->nevr());
            paired.insert(name);
            executor::BinCompare pair(origin_rpm, target_rpm, tool::CMP_TYPE_RPM, 3);
            *raw = pair.compare().component_results;
            // A kernel kABI pair has no file result of its own: one is made for the links.
            add_links((*raw)["treediff"], *target_rpm, target_rpms_filelists);
            // The analyser exists for remote tasks only, and a "pkgdiff" result that the pair
            // comparison has already delivered is kept.
            if (analyser && !raw->contains("pkgdiff"))
                (*raw)["pkgdiff"] = analyser->compare(origin_rpm.get(), target_rpm.get());
            record.add_component(std::make_shared<result::Pkgrecord>(name, target_rpm->category_level(),
                                                                     origin_rpm->vrd(), target_rpm->vrd(), raw));
        } else {
            tool::logger().info("compare package between " + origin_rpm->nevr() + " and None");
            // nullptr stands for the absent target. In the record its version text is empty and
            // the category comes from the origin package.
            if (analyser && !raw->contains("pkgdiff")) (*raw)["pkgdiff"] = analyser->compare(origin_rpm.get(), nullptr);
            record.add_component(std::make_shared<result::Pkgrecord>(name, origin_rpm->category_level(),
                                                                     origin_rpm->vrd(), "", raw));
        }
    }
    // What is left here exists in the target only. For a local folder such a package is recorded
    // with an empty result object.
    for (const auto& [name, target_rpm] : target.packages) {
        if (paired.contains(name)) continue;
        auto raw = std::make_shared<tool::Json>(tool::Json::object());
        tool::logger().info("compare package between None and " + target_rpm->nevr());
        if (is_remote) {
            // In a removal every target package ends up in this loop for want of an origin, and
            // the link analysis is skipped for it.
            if (!removing()) {
                tool::Json files = tool::Json::object();
                add_links(files, *target_rpm, target_rpms_filelists);
                if (!raw->contains("treediff")) (*raw)["treediff"] = std::move(files);
            }
            // No null test is needed: for a remote task the code above has either made the
            // analyser or thrown.
            if (!raw->contains("pkgdiff")) (*raw)["pkgdiff"] = analyser->compare(nullptr, target_rpm.get());
        }
        record.add_component(std::make_shared<result::Pkgrecord>(name, target_rpm->category_level(), "",
                                                                 target_rpm->vrd(), raw));
    }
    record.parse_result(apidiffs);
    return record.combine_report_data();
}

// Each usable binary package is stored under its header name together with a debug package, if
// there are any. Paths that are no files or no RPMs are dropped without a message, so the result
// may hold fewer packages than `binary_path`.
FocusRpms Tarnixer::collect_focus_rpm(const std::vector<std::string>& binary_path,
                                      const std::vector<std::string>& debuginfo_paths) const {
    // The debug packages by the names their headers give; one that cannot be read serves nobody.
    std::vector<std::string> debug_paths, debug_names;
    for (const std::string& path : debuginfo_paths) {
        if (path.empty()) continue;
        try {
            // The two lists must stay in step, as an index into the names is used on the paths.
            // Reading the name may throw, and it comes before both insertions, so a bad package
            // enters neither list.
            debug_names.push_back(collector::DebugRpm(path, "").name());
            debug_paths.push_back(path);
        } catch (const std::exception& e) {
            tool::logger().warning("debuginfo rpm passed over: " + path + " error: " + e.what());
        }
    }
    FocusRpms focus;
    for (const std::string& path : binary_path) {
        if (!tool::ospath::isfile(path) || !tool::RPMProxy::is_rpm_file(path)) continue;
        auto rpm = std::make_shared<collector::BinaryRpm>(path, work_dir);
        if (!debug_paths.empty()) {
            const collector::DebugChoice choice = collector::choose_debug_packages(rpm->name(),
                                                                                   rpm->source_rpm().value_or(""),
                                                                                   debug_names);
            // Neither its own debug package nor the build's main one: the first, as a build with
            // a single debug package gives it to every package.
            auto debug = std::make_shared<collector::DebugRpm>(debug_paths[choice.own.value_or(0)], "");
            // With own = 2 and companions {0, 2} the package at 2 is the main one and only 0 is
            // added. Without an own package index 0 is the main one and is left out here in the
            // same way.
            for (size_t i : choice.companions)
                if (i != choice.own.value_or(0)) debug->companions.push_back(debug_paths[i]);
            rpm->set_symbolpkg(std::move(debug));
        }
        // Matches file names such as "foo-devel-1.0-1.x86_64.rpm"; if there are several, the last
        // one stays. It is a separate object with `work_path` as its directory, while the same
        // file also enters `packages` below with `work_dir`.
        if (tool::ospath::basename(path).find("-devel-") != std::string::npos)
            focus.devel = std::make_shared<collector::BinaryRpm>(path, work_path);
        focus.packages.set(rpm->name(), rpm);
    }
    return focus;
}

// Either pointer is null for a side without a devel package and is passed on as it is.
tool::Json Tarnixer::hdrdiff(collector::BinaryRpm* origin_devel_rpm, collector::BinaryRpm* target_devel_rpm) const {
    executor::ApiCompareExecutor executor(origin_devel_rpm, target_devel_rpm);
    return executor.compare();
}

// Must run before the downloads of each architecture. A local folder needs no preparation, and its
// `work_path` stays as the constructor set it.
void Tarnixer::path_valid(const std::string& arch) {
    if (!is_remote) return;
    check_arch(arch);
    work_path = tool::ospath::join(work_dir, koji_cli->task_id, _uuid, arch);
    // The guard covers the folder above the architecture folders, so one made on the first call
    // serves all later ones. It is set up before anything is created below that folder.
    if (!downloads_guard_)
        downloads_guard_ = std::make_unique<tool::interrupt::RemoveOnInterrupt>(
            tool::ospath::join(work_dir, koji_cli->task_id, _uuid));
    // Removing the folder first makes the downloads start from an empty one, without packages left
    // over from an earlier run.
    tool::fs::remove_tree(work_path);
    tool::fs::makedirs(work_path);
}

// A local folder is scanned without regard to `arch`. Missing debug packages are accepted; only an
// empty list of binaries is an error.
RpmPair Tarnixer::get_info_from_taskinfo_url(const std::string& arch) {
    RpmPair pair = is_remote ? koji_cli->download_rpms_form_taskid(arch, work_path)
                             : local_rpm_scanner->parse_target_rpms();
    if (pair.binaries.empty()) throw tool::BaseCustomException("1014", "软件包下载异常, 依据taskID 下载软件包为空");
    return pair;
}

// The first package with a usable source name speaks for the whole build; those with none, or with
// one that yields no package name, are passed over. The result is the name and the full source
// file name, or two empty values if no package has one.
SourcePackage Tarnixer::acquire_source_package(const PackageMap& focus_on_rpm) {
    for (const auto& [name, rpm] : focus_on_rpm) {
        const std::optional<std::string>& source = rpm->source_rpm();
        if (!source || source->empty()) continue;
        std::string package = tool::RPMProxy::rpm_name(*source);
        if (!package.empty()) return {package, *source};
    }
    return {std::nullopt, std::nullopt};
}

// An empty pair means that there is no origin to compare with, and the check goes on with the
// target alone. An origin that was found but brings no binaries is an error instead.
RpmPair Tarnixer::get_latest_pkg_info(const std::string& arch, const std::optional<std::string>& verbose_rpm_name,
                                      const std::optional<std::string>& src_rpm_name) {
    tool::logger().info("start parse compare package");
    if (!src_rpm_name || !verbose_rpm_name)
        throw tool::BaseCustomException("1014", "no source rpm found in target packages");
    const std::string& srpm = *src_rpm_name;
    // Cuts the 8 characters of ".src.rpm": "foo-1.0-1.src.rpm" becomes "foo-1.0-1", the form in
    // which it is compared with `compare_pkg`.
    const std::string own_build = srpm.ends_with(".src.rpm") ? srpm.substr(0, srpm.size() - 8) : srpm;
    RpmPair pair;
    if (!is_remote) {
        pair = local_rpm_scanner->parse_origin_rpms();
    } else {
        // The build found is kept in the member, so the following architectures are compared with
        // the same one and the tag is not asked again. A build given to the constructor takes
        // precedence.
        if (!compare_pkg || compare_pkg->empty()) compare_pkg = koji_cli->parse_latest_pkg(*verbose_rpm_name);
        // No build in the tag, or the task's own build: nothing to compare with.
        if (!compare_pkg || *compare_pkg == own_build) return {};
        pair = koji_cli->download_rpms_form_pkg_ame(*compare_pkg, arch, work_path);
    }
    if (pair.binaries.empty())
        throw tool::BaseCustomException("1014", "软件包下载异常, 依据软件包名 " + compare_pkg.value_or("None") +
                                                    " 下载软件包为空");
    return pair;
}

// The URL has the form host/REPO_URL/tag/latest/arch. Only noarch, which names no repository
// directory of its own here, is probed: the first architecture in kRepoProbeArchs that answers is
// taken, and two empty values mean that none did. The other architectures are returned without
// checking that the repository exists.
std::pair<std::optional<std::string>, std::optional<std::string>> Tarnixer::get_repo_url_and_arch(
    const std::string& host_url, const std::string& tag, const std::string& arch) {
    auto url = [&](std::string_view a) { return url_join({host_url, REPO_URL, tag, "latest", a}); };
    // The i686 packages are looked up in the directory named i386, so both the URL and the
    // returned architecture change.
    if (arch == "i686") return {url("i386"), "i386"};
    if (arch != "noarch") return {url(arch), arch};
    for (std::string_view probe : kRepoProbeArchs)
        if (is_repo_available(url(probe))) return {url(probe), std::string(probe)};
    return {std::nullopt, std::nullopt};
}

// Gives texts such as "foo-0:1.2-3.x86_64". A package without an epoch is written with 0, which
// RPM treats as the same thing.
std::vector<std::string> Tarnixer::format_rpm_name(const PackageMap& builtpkgs) {
    std::vector<std::string> names;
    for (const auto& [key, rpm] : builtpkgs)
        names.push_back(rpm->name() + "-" + std::to_string(rpm->epoch().value_or(0)) + ":" + rpm->version() + "-" +
                        rpm->release() + "." + rpm->arch());
    return names;
}

}  // namespace hubdiff
