/*
 * Drives the Koji command-line client and turns its text output and downloaded files into values
 * for the comparison. The constructor derives the server addresses and the task id from the URL
 * and settles the tag; the queries and downloads then work from those fields. Both downloads share
 * one routine that runs the client in a new directory and separates debug packages from the rest.
 * Task ids, tags, architectures and build names are checked before they reach a command.
 */
#include "hubdiff/hubreader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/config/programs.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/net/http.hpp"

namespace hubdiff {

namespace {

// The value may be a whole URL, because koji_task_id returns its input when there is no "taskID=",
// so it goes through url_for_display before it is quoted.
[[noreturn]] void refuse(const std::string& what, const std::string& value) {
    throw tool::BaseCustomException("1012",
                                    "invalid " + what + ": " + tool::py_repr(tool::http::url_for_display(value)));
}

// Explicit ASCII ranges keep the result independent of the locale and defined for negative char
// values, unlike std::isalnum.
bool ascii_word(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// "host/koji/taskinfo?taskID=5" gives "host/". The slash is kept because the constructor appends
// "kojihub" and "kojifiles" directly.
std::string koji_base_url(std::string_view url) {
    size_t scheme = url.find("://");
    size_t host_end = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (host_end != std::string_view::npos) {
        // npos is the largest value, so the minimum is right when either mark is absent. A "/koji"
        // inside the query or fragment lies beyond path_end and is ignored, and an unsuccessful
        // search can never be less than it.
        size_t path_end = std::min(url.find('?', host_end), url.find('#', host_end));
        size_t at = url.find("/koji", host_end);
        if (at < path_end) return std::string(url.substr(0, at + 1));
    }
    size_t first = url.find("koji");
    return std::string(first == std::string_view::npos ? url : url.substr(0, first));
}

std::string koji_task_id(std::string_view url) {
    size_t at = url.rfind("taskID=");
    // 7 is the length of "taskID=". Text after the number is kept, so "taskID=42&x=1" gives
    // "42&x=1", which check_task_id refuses.
    return std::string(at == std::string_view::npos ? url : url.substr(at + 7));
}

void check_task_id(const std::string& task_id) {
    // all_of is true for an empty string, hence the separate test.
    if (task_id.empty() || !std::all_of(task_id.begin(), task_id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        refuse("task id", task_id);
}

void check_arch(const std::string& arch) {
    if (arch.empty() || !std::all_of(arch.begin(), arch.end(), ascii_word)) refuse("arch", arch);
}

void check_name(const std::string& what, const std::string& value) {
    // The client would take a value with a leading "-" for an option.
    if (value.empty() || value.find('/') != std::string::npos || value.front() == '-') refuse(what, value);
}

// Members are initialised in the order of their declaration, so base_url is ready when the two
// option strings are built from it. The tag lookup runs a client command that needs those strings,
// so it waits for the body.
KojiRpmScanner::KojiRpmScanner(const std::string& path, std::optional<std::string> arch, std::optional<std::string> tag)
    : base_url(koji_base_url(path)),
      task_id(koji_task_id(path)),
      task_arch(std::move(arch)),
      koji_server("--server=" + base_url + "kojihub"),
      koji_topurl("--topurl=" + base_url + "kojifiles") {
    // Must precede the tag lookup, which passes the id to the client.
    check_task_id(task_id);
    if (task_arch && !task_arch->empty()) check_arch(*task_arch);
    std::optional<std::string> found = (tag && !tag->empty()) ? tag : parse_tag_form_taskid();
    if (!found || found->empty()) throw tool::BaseCustomException("1012", "parse tag error");
    // A tag read from the task's output gets the same check as one given by the caller.
    check_name("tag", *found);
    _tag = *found;
}

std::vector<std::string> KojiRpmScanner::client(std::vector<std::string> args) const {
    // The server options are global ones and stand before the subcommand, which is the first
    // element of `args`.
    std::vector<std::string> argv = {tool::settings::koji_client(), koji_server, koji_topurl};
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return argv;
}

std::optional<std::string> KojiRpmScanner::parse_tag_form_taskid() const {
    std::string text = tool::Command::run_signle_cmd(client({"taskinfo", task_id, "--verbose"}));
    std::optional<std::string> tag;
    for (const std::string& raw : tool::py_splitlines(text)) {
        std::string line = tool::py_strip(raw);
        // "Build Target: f40" gives "f40", the part after the last ": ".
        if (line.starts_with("Build Target") || line.starts_with("Build Tag")) tag = tool::py_split(line, ": ").back();
    }
    return tag;
}

std::vector<std::string> KojiRpmScanner::parse_arch_from_taskid() const {
    if (task_arch && !task_arch->empty()) return {*task_arch};
    std::string text = tool::Command::run_signle_cmd(client({"taskinfo", task_id, "--recurse"}));
    std::vector<std::string> archs;
    // A plain substring search over the whole output; the result follows the order of kKnownArchs
    // and is empty when none occurs.
    for (std::string_view arch : kKnownArchs)
        if (text.find(arch) != std::string::npos) archs.emplace_back(arch);
    if (archs.size() > 1) std::erase(archs, "noarch");
    return archs;
}

std::string KojiRpmScanner::get_tag() const { return _tag.ends_with("-build") ? _tag : _tag + "-build"; }

std::optional<std::string> KojiRpmScanner::parse_latest_pkg(const std::string& pkg_name) const {
    check_name("package name", pkg_name);
    std::string text = tool::Command::run_signle_cmd(client({"list-tagged", _tag, pkg_name, "--latest", "--rpms",
                                                             "--inherit"}));
    if (text.find(pkg_name) == std::string::npos) return std::nullopt;
    std::optional<std::string> latest;
    // Of the listed packages only source lines count: "foo-1.2-3.src" gives "foo-1.2-3", the form
    // in which a build is named for download. The last such line wins.
    for (const std::string& line : tool::py_splitlines(text))
        if (line.ends_with(".src")) latest = line.substr(0, line.find(".src"));
    return latest;
}

RpmPair KojiRpmScanner::download_rpms_form_taskid(const std::string& arch, const std::string& work_path) const {
    check_arch(arch);
    return download(tool::ospath::join(work_path, "target"),
                    {"download-task", task_id, "--noprogress", "--arch=noarch", "--arch=" + arch});
}

RpmPair KojiRpmScanner::download_rpms_form_pkg_ame(const std::string& pkg_name, const std::string& arch,
                                                   const std::string& path) const {
    check_name("build name", pkg_name);
    check_arch(arch);
    // download-build leaves debug packages out unless --debuginfo is given.
    return download(tool::ospath::join(path, "origin"),
                    {"download-build", pkg_name, "--debuginfo", "--noprogress", "--arch=noarch", "--arch=" + arch});
}

RpmPair KojiRpmScanner::download(const std::string& dir, std::vector<std::string> args) const {
    // Fails if the directory exists, so the listing below holds only what this run fetched. The
    // parent must already be there.
    if (::mkdir(dir.c_str(), 0777) != 0) tool::throw_errno(dir);
    tool::Command::run_signle_cmd(client(std::move(args)), std::nullopt, false, {}, "", dir);
    // Taken before "debuginfo" is created, so that directory does not show up among the packages.
    std::vector<std::string> names = tool::fs::list_dir(dir);
    std::sort(names.begin(), names.end());
    RpmPair pair;
    for (const std::string& name : names) {
        std::string path = tool::ospath::join(dir, name);
        if (name.find("-debuginfo-") == std::string::npos) {
            pair.binaries.push_back(path);
            continue;
        }
        std::string debug_dir = tool::ospath::join(dir, "debuginfo");
        // Reached once per debug package, so an existing directory has to be accepted.
        tool::fs::makedirs(debug_dir, 0777, true);
        std::string moved = tool::ospath::join(debug_dir, name);
        if (std::rename(path.c_str(), moved.c_str()) != 0) tool::throw_errno(path);
        pair.debuginfos.push_back(moved);
    }
    return pair;
}

}  // namespace hubdiff
