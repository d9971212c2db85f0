#pragma once
// Access to a Koji build system through its command-line client: the task's tag and
// architectures, the latest build of a package in the tag, and the downloads of the task's RPMs
// (target side) and of a named build (origin side).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hubdiff/rpmpair_internal.hpp"

namespace hubdiff {

/// The hub's base address in a Koji task URL: the text up to the first path segment after the
/// host that begins with "koji" (hosts named "koji.…" are common); else the text before the first
/// "koji" anywhere; else the whole URL.
std::string koji_base_url(std::string_view url);

/// The task number of a task URL: the text after its last "taskID=" (the whole URL without one).
std::string koji_task_id(std::string_view url);

// Values that become client arguments or path parts are checked first; a refused value raises
// BaseCustomException "1012" naming it.
/// Digits only.
void check_task_id(const std::string& task_id);
/// [A-Za-z0-9_]+.
void check_arch(const std::string& arch);
/// Tag, package and build names: not empty, no "/", not starting with "-". `what` names the kind.
void check_name(const std::string& what, const std::string& value);

class KojiRpmScanner {
public:
    /// Known architectures, in the order the task's output is searched for them.
    static constexpr std::array<std::string_view, 6> kKnownArchs = {"noarch", "aarch64",     "x86_64",
                                                                    "i686",   "loongarch64", "mips64el"};

    /// `path` is the task URL; `arch` and `tag` as given on the command line (nothing or empty:
    /// from the task). Without a tag, the task's own is read with the client; no tag at all
    /// raises BaseCustomException "1012", "parse tag error".
    KojiRpmScanner(const std::string& path, std::optional<std::string> arch,
                   std::optional<std::string> tag = std::nullopt);

    /// The given architecture, else those the task's subtasks name ("noarch" only when alone).
    std::vector<std::string> parse_arch_from_taskid() const;
    /// The tag of the task's "Build Target"/"Build Tag" lines (the last one wins), or nothing.
    std::optional<std::string> parse_tag_form_taskid() const;
    /// The build tag: the tag with "-build" appended unless it ends so.
    std::string get_tag() const;
    /// Downloads the task's RPMs of `arch` (and noarch) into `work_path`/target.
    RpmPair download_rpms_form_taskid(const std::string& arch, const std::string& work_path) const;
    /// The name-version-release of the latest source build of `pkg_name` in the tag, or nothing.
    std::optional<std::string> parse_latest_pkg(const std::string& pkg_name) const;
    /// Downloads the RPMs of build `pkg_name` (a name-version-release) into `path`/origin.
    RpmPair download_rpms_form_pkg_ame(const std::string& pkg_name, const std::string& arch,
                                       const std::string& path) const;

    std::string base_url;
    std::string task_id;
    std::optional<std::string> task_arch;
    std::string koji_server;
    std::string koji_topurl;
    std::string _tag;

private:
    /// The client's argument vector: program, server, top URL, then `args`.
    std::vector<std::string> client(std::vector<std::string> args) const;
    /// Runs the download vector with `dir` (made here, one level) as its working directory and
    /// sorts what arrived: "-debuginfo-" files into "debuginfo", everything else listed.
    RpmPair download(const std::string& dir, std::vector<std::string> args) const;
};

}  // namespace hubdiff
