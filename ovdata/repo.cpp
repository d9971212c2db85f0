#include "ovdata/repo.hpp"

#include <fcntl.h>
#include <rpm/header.h>
#include <rpm/rpmtd.h>
#include <rpm/rpmts.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "ovdata/const.hpp"
#include "ovdata/handler_internal.hpp"
#include "ovdata/log.hpp"
#include "ovdata/opt.hpp"
#include "ovdata/taskgang.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyregex.hpp"
#include "tool/base/pytext.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/rpm/rpmheader.hpp"

namespace ovdata {

// ---- Version order -------------------------------------------------------------------------------

DecimalDigits::DecimalDigits(std::string_view text) {
    const size_t first = text.find_first_not_of('0');
    digits = first == std::string_view::npos ? std::string_view() : text.substr(first);
}

bool operator<(const DecimalDigits& a, const DecimalDigits& b) {
    if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size();
    return a.digits < b.digits;
}

namespace {

/// How many of the pool's workers read and build the repodata, at most four. The one writer
/// stores rows about as fast as four builders make them (1,000 real-sized packages: two builders
/// 0.61 s, four 0.57 s, eight 0.60 s); more would only wait, and every thread that works keeps an
/// allocator heap of its own (eight readers and builders instead of four: 8 MB more at the peak).
/// The pool keeps one worker for the writer.
size_t repodata_lanes() {
    constexpr int64_t kBuilders = 4;
    return static_cast<size_t>(std::clamp<int64_t>(thread_pool().max_workers() - 1, 1, kBuilders));
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int compare_version(const std::optional<std::string>& ver1, const std::optional<std::string>& ver2,
                    std::string_view split_flag) {
    // Views of the remaining parts; nothing stands for an absent remainder.
    std::optional<std::string_view> v1, v2;
    if (ver1) v1 = std::string_view(*ver1);
    if (ver2) v2 = std::string_view(*ver2);
    for (;;) {
        if (v1 == v2) return 0;
        const bool empty1 = !v1 || v1->empty();
        const bool empty2 = !v2 || v2->empty();
        // Both empty: an absent remainder against an empty one ("1." against "1") is a tie.
        if (empty1 && empty2) return 0;
        if (empty2) return 1;
        if (empty1) return -1;
        const size_t s1 = v1->find(split_flag);
        const size_t s2 = v2->find(split_flag);
        const std::string_view cur1 = v1->substr(0, s1);
        const std::string_view cur2 = v2->substr(0, s2);
        if (cur1 == cur2) {
            v1 = s1 == std::string_view::npos ? std::nullopt
                                              : std::optional<std::string_view>(v1->substr(s1 + split_flag.size()));
            v2 = s2 == std::string_view::npos ? std::nullopt
                                              : std::optional<std::string_view>(v2->substr(s2 + split_flag.size()));
            continue;
        }
        if (all_digits(cur1) && all_digits(cur2)) return _compare_number(DecimalDigits(cur1), DecimalDigits(cur2));
        return cur1 > cur2 ? 1 : -1;
    }
}

// ---- RPM objects ---------------------------------------------------------------------------------

uint32_t collection_vsflags() { return RPMVSF_MASK_NODIGESTS | RPMVSF_MASK_NOSIGNATURES; }

namespace {

std::optional<std::string> header_text(Header h, rpmTagVal tag) {
    const char* s = headerGetString(h, tag);
    if (!s) return std::nullopt;
    return std::string(s);
}

std::string octal(uint32_t value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
        value >>= 3;
    } while (value);
    return "0o" + digits;
}

const tool::PyRegex& so_pattern() {
    static const tool::PyRegex re("^.+\\.so[.0-9]*$", false);
    return re;
}

const tool::PyRegex& bin_pattern() {
    static const tool::PyRegex re("^.*/s?bin/.*", false);
    return re;
}

const tool::PyRegex& libexec_pattern() {
    static const tool::PyRegex re("^.*/libexec/.*", false);
    return re;
}

}  // namespace

bool is_so_path(std::string_view path) { return so_pattern().matches(path); }

bool is_command_path(std::string_view path) { return bin_pattern().matches(path) || libexec_pattern().matches(path); }

SourceNvr parse_source_rpm(const std::string& sourcerpm) {
    std::string_view s = sourcerpm;
    for (std::string_view suffix : {std::string_view(".src.rpm"), std::string_view(".nosrc.rpm")}) {
        if (s.ends_with(suffix)) {
            s.remove_suffix(suffix.size());
            break;
        }
    }
    const size_t h1 = s.rfind('-');
    const size_t h2 = h1 == std::string_view::npos || h1 == 0 ? std::string_view::npos : s.rfind('-', h1 - 1);
    if (h2 == std::string_view::npos) throw tool::ValueError("找不到中横线，包名格式错误:" + sourcerpm);
    return {std::string(s.substr(0, h2)), std::string(s.substr(h2 + 1, h1 - h2 - 1)), std::string(s.substr(h1 + 1))};
}

RpmObj::RpmObj(std::string path) : _path(std::move(path)) {
    _hdr = tool::read_rpm_header(_path, collection_vsflags());
    if (!_hdr) throw RpmReadError();
    Header h = _hdr.get();
    _name = header_text(h, RPMTAG_NAME).value_or("");
    _version = header_text(h, RPMTAG_VERSION).value_or("");
    _release = header_text(h, RPMTAG_RELEASE).value_or("");
    _file_list = tool::header_strings(h, RPMTAG_FILENAMES);
    const auto sourcerpm = header_text(h, RPMTAG_SOURCERPM);
    if (!sourcerpm) throw tool::TypeError(_path + ": the package header names no source package (SOURCERPM)");
    // From the right: a version text that also occurs inside the name must not cut the name.
    SourceNvr src = parse_source_rpm(*sourcerpm);
    _source = std::move(src.name);
    _version_of_source = std::move(src.version);
    _release_of_source = std::move(src.release);
    _debug = _name.find("-debuginfo") != std::string::npos || _name.find("-debugsource") != std::string::npos;
}

std::shared_ptr<RpmObj> RpmObj::from_fields(std::string name, std::string version, std::string release,
                                            std::string source, std::string version_of_source,
                                            std::string release_of_source, std::string path,
                                            std::vector<std::string> file_list) {
    std::shared_ptr<RpmObj> o(new RpmObj());
    o->_name = std::move(name);
    o->_version = std::move(version);
    o->_release = std::move(release);
    o->_source = std::move(source);
    o->_version_of_source = std::move(version_of_source);
    o->_release_of_source = std::move(release_of_source);
    o->_path = std::move(path);
    o->_file_list = std::move(file_list);
    o->_debug = o->_name.find("-debuginfo") != std::string::npos || o->_name.find("-debugsource") != std::string::npos;
    return o;
}

std::vector<std::string> RpmObj::so_files() const {
    std::vector<std::string> out;
    for (const auto& f : _file_list)
        if (is_so_path(f)) out.push_back(f);
    return out;
}

std::vector<std::string> RpmObj::command_files() const {
    std::vector<std::string> out;
    if (_debug) return out;
    for (const auto& f : _file_list)
        if (is_command_path(f)) out.push_back(f);
    return out;
}

std::vector<std::string> RpmObj::file_modes() const {
    std::vector<std::string> out;
    if (!_hdr) return out;
    rpmtd td = rpmtdNew();
    if (headerGet(_hdr.get(), RPMTAG_FILEMODES, td, HEADERGET_MINMEM)) {
        while (rpmtdNext(td) >= 0) {
            const uint16_t* mode = rpmtdGetUint16(td);
            if (mode) out.push_back(octal(*mode));
        }
    }
    rpmtdFreeData(td);
    rpmtdFree(td);
    return out;
}

void RpmObj::open_info() {
    if (!_info) {
        _info = std::make_unique<Pkgreader>(_path);
    } else if (!_info->is_loaded()) {
        _info->reload();
    }
}

void RpmObj::close_info() {
    if (_info && _info->is_loaded()) _info->close();
}

tool::Json RpmObj::to_json() const {
    tool::Json out = tool::Json::object();
    out["source"] = _source;
    out["name"] = _name;
    out["version"] = _version;
    out["release"] = _release;
    out["version_of_source"] = _version_of_source;
    out["release_of_source"] = _release_of_source;
    out["path"] = _path;
    out["file_list"] = _file_list;
    return out;
}

std::string RpmObj::str() const {
    std::string modes = "[";
    bool first = true;
    for (const auto& m : file_modes()) {
        if (!first) modes += ", ";
        modes += "'" + m + "'";
        first = false;
    }
    modes += "]";
    return "{source:" + _source + ",name:" + _name + ",version:" + _version + ",release:" + _release +
           ", version_of_source:" + _version_of_source + ", release_of_source:" + _release_of_source +
           ", path:" + _path + ", modes:" + modes + "}";
}

// ---- Source-package groups -----------------------------------------------------------------------

void RpmGroup::add(RpmObjPtr rpm_obj) {
    const std::string key = rpm_obj->version_of_source() + "-" + rpm_obj->release_of_source();
    const std::string name = rpm_obj->name();
    _dict[key].set(name, std::move(rpm_obj));
}

const RpmMap& RpmGroup::max_version() const {
    if (_dict.empty()) throw tool::IndexError("no package in the group to take the latest version of");
    auto split = [](const std::string& key) {
        const size_t dash = key.find('-');
        if (dash == std::string::npos) return std::pair<std::string, std::string>(key, "");
        return std::pair<std::string, std::string>(key.substr(0, dash), key.substr(dash + 1));
    };
    auto it = _dict.begin();
    const RpmMap* best = &it->second;
    auto [best_version, best_release] = split(it->first);
    for (++it; it != _dict.end(); ++it) {
        auto [version, release] = split(it->first);
        const int by_version = compare_version(version, best_version);
        if (by_version == 1 || (by_version == 0 && compare_version(release, best_release) == 1)) {
            best = &it->second;
            best_version = std::move(version);
            best_release = std::move(release);
        }
    }
    return *best;
}

tool::Json RpmGroup::to_json() const {
    tool::Json out = tool::Json::object();
    for (const auto& [key, rpms] : _dict) {
        tool::Json builds = tool::Json::object();
        for (const auto& [name, obj] : rpms) builds[name] = obj->to_json();
        out[key] = std::move(builds);
    }
    return out;
}

// ---- Loading -------------------------------------------------------------------------------------

namespace {

bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

/// Reads `items` through `read` on at most `lanes` threads; the results in the order of `items`.
/// The first failure in that order is raised, after the results before it have been handed to
/// `take`, exactly as a loop over the items would have left things.
template <class T, class Read, class Take>
void read_in_order(const std::vector<std::string>& items, size_t lanes, Read read, Take take) {
    // Results are moved out of slots of their own: a result may be large, and each is let go
    // once taken.
    std::vector<std::optional<T>> slots(items.size());
    thread_pool().run_in_order(
        items.size(), lanes, [&](size_t i) { slots[i].emplace(read(items[i])); },
        [&](size_t i) {
            take(std::move(*slots[i]));
            slots[i].reset();
        });
}

/// read(path) for one package file of a repository. A failure is logged and raised again as one
/// line naming the loader, the file and the step, as the work items' failure guard names them,
/// so that one damaged package among thousands can be found.
template <class Read>
auto read_package(const char* loader, const char* step, const std::string& path, Read read) {
    try {
        return read(path);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        std::string kind = "Exception";
        try {
            std::rethrow_exception(error);
        } catch (const tool::PyError& e) {
            kind = e.kind();
        } catch (...) {
        }
        // Listed files lie directly in the repository folder: the base name is the relative path.
        const std::string line = std::string(loader) + " failed for package " + tool::ospath::basename(path) + " in " +
                                 step + ": " + detail::describe_failure(error);
        try {
            repo_log().error(line);
        } catch (...) {
        }
        throw PackageFileError(kind, line);
    }
}

std::string name_key(const CompactHdr& hdr) {
    const HdrView view(hdr);
    const tool::Json* name = view.find("name");
    if (!name) throw tool::KeyError("name");
    if (name->is_string()) return name->get<std::string>();
    if (name->is_binary()) {
        const auto& bytes = name->get_binary();
        return std::string(bytes.begin(), bytes.end());
    }
    throw tool::TypeError("'<' not supported between header names");
}

const std::string& need_tmp_dir() {
    if (!is_set(Option::tmp_dir)) Option::missing("tmp-dir");  // an empty name is no folder either
    return *Option::tmp_dir;
}

void make_tmp_dir() {
    const std::string& tmp = need_tmp_dir();
    tool::fs::make_missing_dir(tmp);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> rpm_entries(const std::optional<std::string>& repo) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!is_set(repo) || !tool::ospath::exists(*repo)) return out;
    std::vector<std::string> names = tool::fs::list_dir(*repo);
    std::sort(names.begin(), names.end());  // byte order: the same keys on every file system
    for (const auto& name : names) {
        std::string path = tool::ospath::join(*repo, name);
        if (tool::ospath::isdir(path)) continue;
        if (!name.ends_with(".rpm")) continue;
        out.emplace_back(name, std::move(path));
    }
    return out;
}

std::pair<std::vector<CompactHdr>, std::vector<std::string>> RepoManager::_make_hdr_list(
    const std::optional<std::string>& repo, PkgKeyGen& gen) {
    std::vector<std::string> path_list;
    for (auto& [name, path] : rpm_entries(repo)) path_list.push_back(std::move(path));
    // A header read, with its sort key (or the error finding it raises) taken before it is packed.
    struct Read {
        CompactHdr hdr;
        std::string key;
        std::exception_ptr key_error;
    };
    std::vector<Read> ret_list;
    ret_list.reserve(path_list.size());
    // Keys are handed out in listing order once each header has been read.
    // As many readers as builders: each thread keeps an allocator heap of its own, and the load
    // is a small part of the phase.
    read_in_order<Read>(
        path_list, repodata_lanes(),
        [](const std::string& path) {
            CompactHdr hdr = read_package("_make_hdr_list", "get_hdr", path,
                                          [](const std::string& p) { return CompactHdr::read(p); });
            std::string key;
            std::exception_ptr key_error;
            try {
                key = name_key(hdr);
            } catch (...) {
                key_error = std::current_exception();
            }
            // Every header of both releases is held until the end: packed, they weigh a few
            // times less; each is unpacked once more when its work item reads it.
            hdr.pack();
            return Read{std::move(hdr), std::move(key), key_error};
        },
        [&](Read read) {
            gen.set_pkg_key(read.hdr);
            ret_list.push_back(std::move(read));
        });
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(ret_list.size());
    for (size_t i = 0; i < ret_list.size(); ++i) {
        if (ret_list[i].key_error) std::rethrow_exception(ret_list[i].key_error);
        keys.emplace_back(std::move(ret_list[i].key), i);
    }
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CompactHdr> sorted;
    sorted.reserve(ret_list.size());
    for (const auto& [key, i] : keys) sorted.push_back(std::move(ret_list[i].hdr));
    std::sort(path_list.begin(), path_list.end());
    return {std::move(sorted), std::move(path_list)};
}

void RepoManager::_load_hdrs() {
    auto [src_hdrs, src_paths] = _make_hdr_list(Option::src_repo, gen1);
    auto [dst_hdrs, dst_paths] = _make_hdr_list(Option::dst_repo, gen2);
    // Nothing is packed any more: the workers need not keep a compressor each.
    CompactHdr::drop_packers();
    _src_hdrs = std::move(src_hdrs);
    _dst_hdrs = std::move(dst_hdrs);
    make_tmp_dir();
    const std::string& tmp = need_tmp_dir();
    tool::fs::write_replacing(tool::ospath::join(tmp, "src-rpms.json"), tool::json_dumps(tool::Json(src_paths), 4),
                              0666);
    tool::fs::write_replacing(tool::ospath::join(tmp, "dst-rpms.json"), tool::json_dumps(tool::Json(dst_paths), 4),
                              0666);
}

void RepoManager::_make_repo_dict(const std::optional<std::string>& repo, RepoDict& repo_dict) {
    std::vector<std::string> paths;
    for (auto& [name, path] : rpm_entries(repo)) {
        const std::string& arch = Option::required(Option::arch, "arch");
        if (name.find(arch) == std::string::npos && name.find(".noarch.") == std::string::npos) continue;
        paths.push_back(std::move(path));
    }
    // Every worker but the one the open store's writer holds.
    read_in_order<RpmObjPtr>(
        paths, static_cast<size_t>(std::max<int64_t>(thread_pool().max_workers() - 1, 1)),
        [](const std::string& path) {
            return read_package("_make_repo_dict", "RpmObj", path,
                                [](const std::string& p) { return std::make_shared<RpmObj>(p); });
        },
        [&](RpmObjPtr obj) {
            const std::string source = obj->source();
            repo_dict[source].add(std::move(obj));
        });
}

void RepoManager::_load_rpm_infos() {
    RepoDict src_repo_dict, dst_repo_dict;
    _make_repo_dict(Option::src_repo, src_repo_dict);
    _make_repo_dict(Option::src_debug_repo, src_repo_dict);
    _make_repo_dict(Option::dst_repo, dst_repo_dict);
    _make_repo_dict(Option::dst_debug_repo, dst_repo_dict);
    _src_repo_dict = std::move(src_repo_dict);
    _dst_repo_dict = std::move(dst_repo_dict);
    make_tmp_dir();
    const std::string& tmp = need_tmp_dir();
    const std::string arch = Option::arch.value_or("None");
    auto dump = [](const RepoDict& dict) {
        tool::Json out = tool::Json::object();
        for (const auto& [source, group] : dict) out[source] = group.to_json();
        return tool::json_dumps(out, 4);
    };
    tool::fs::write_replacing(tool::ospath::join(tmp, "src-rpms-" + arch + ".json"), dump(*_src_repo_dict), 0666);
    tool::fs::write_replacing(tool::ospath::join(tmp, "dst-rpms-" + arch + ".json"), dump(*_dst_repo_dict), 0666);
}

// ---- The walk ------------------------------------------------------------------------------------

void RepoManager::travel(const std::string& task_value, const WorkItem& callback) {
    if (task_value == TASK::ABI) {
        _load_rpm_infos();
        const AbiWork* work = std::get_if<AbiWork>(&callback);
        struct Pair {
            const std::string* source;
            const RpmMap* src_rpms;
            const RpmMap* dst_rpms;
        };
        std::vector<Pair> pairs;
        for (const auto& [source, group] : *_src_repo_dict) {
            if (std::find(Option::skip_src_rpms.begin(), Option::skip_src_rpms.end(), source) !=
                Option::skip_src_rpms.end())
                continue;
            const RpmGroup* dst_group = _dst_repo_dict->find(source);
            if (!dst_group) continue;
            if (!work) throw tool::TypeError("the work item of the task abi takes a source package and two builds");
            // The maps live in the manager until the process ends: the calls read them in place.
            pairs.push_back({&source, &group.max_version(), &dst_group->max_version()});
        }
        // Every worker but the one the open store's writer holds; each pair's line is logged
        // once every pair before it has ended, as a loop over them logs.
        std::vector<std::string> lines(pairs.size());
        tool::Logger& log = repo_log();
        thread_pool().run_in_order(
            pairs.size(), static_cast<size_t>(std::max<int64_t>(thread_pool().max_workers() - 1, 1)),
            [&](size_t i) { lines[i] = (*work)(*pairs[i].source, *pairs[i].src_rpms, *pairs[i].dst_rpms); },
            [&](size_t i) { log.info(std::exchange(lines[i], {})); });
    } else if (task_value == TASK::REPO) {
        _load_hdrs();
        const RepoWork* work = std::get_if<RepoWork>(&callback);
        if (!work && (!_src_hdrs->empty() || !_dst_hdrs->empty()))
            throw tool::TypeError("the work item of the task repodata takes a header and a side");
        std::vector<std::pair<const CompactHdr*, int>> items;
        items.reserve(_src_hdrs->size() + _dst_hdrs->size());
        for (const auto& hdr : *_src_hdrs) items.emplace_back(&hdr, ROLE::V1);
        for (const auto& hdr : *_dst_hdrs) items.emplace_back(&hdr, ROLE::V2);
        // Each item's line is logged once every item before it has ended, as a loop over them
        // logs; the first failure in that order ends the walk.
        std::vector<std::string> lines(items.size());
        tool::Logger& log = repo_log();
        thread_pool().run_in_order(
            items.size(), repodata_lanes(), [&](size_t i) { lines[i] = (*work)(*items[i].first, items[i].second); },
            [&](size_t i) { log.info(std::exchange(lines[i], {})); });
    }
}

RepoManager& mirrorkeeper() {
    // Never destroyed: it holds every header and RPM object of both releases until the process
    // ends, and freeing them on the way out would only delay the exit.
    static RepoManager* manager = new RepoManager;
    return *manager;
}

tool::Logger& repo_log() {
    static tool::Logger* log = &collection_log();
    return *log;
}

}  // namespace ovdata
