#include "collector/builtpkg.hpp"

#include <unistd.h>

#include <algorithm>

#include "collector/magicfile.hpp"
#include "collector/pathglob.hpp"
#include "collector/symbolpkg.hpp"
#include "tool/archive/safetree.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyregex.hpp"
#include "tool/base/pytext.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/regular.hpp"
#include "tool/logger.hpp"
#include "tool/repo/primarydb.hpp"

namespace collector {
namespace {

namespace ospath = tool::ospath;
using tool::kPyWhitespaceClass;
using tool::PyRegex;

constexpr std::string_view kRpmMark = "__rpm__";

// Every file-kind test reads the unpacked tree as the package's own "/": an absolute link
// target is looked up in the package, never on the host that runs the check.
constexpr pathglob::Links kInPackage = pathglob::Links::package;

bool one_of(const std::string& value, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

/// The part after the last "__rpm__", or the whole text when it holds none.
std::string after_rpm_mark(const std::string& path) {
    size_t at = path.rfind(kRpmMark);
    return at == std::string::npos ? path : path.substr(at + kRpmMark.size());
}

std::string physical_dir(const std::string& dir) {
    auto real = tool::fs::real_path(dir, tool::fs::RealPath::strict);
    if (!real) tool::throw_errno(dir);
    return *real;
}

const PyRegex& so_regex() {
    static const PyRegex re(SO_PATTERN, false);
    return re;
}

std::optional<std::string> flag_operator(const std::optional<std::string>& flags) {
    if (!flags) return flags;
    if (*flags == "EQ") return "=";
    if (*flags == "GE") return ">=";
    if (*flags == "LE") return "<=";
    if (*flags == "LT") return "<";
    if (*flags == "GT") return ">";
    return flags;
}

bool present(const std::optional<std::string>& part) { return part && !part->empty(); }

}  // namespace

bool so_pattern_match(std::string_view base_name) { return so_regex().matches(base_name); }

DispatchKind dispatch_kind(std::string_view path) {
    static const PyRegex cmd_pattern("^/usr/(?:s?bin|local/s?bin)/.*$", false);
    static const PyRegex service_pattern("^/usr/lib/systemd/system/(?:[a-zA-Z0-9_-]+/)*[a-zA-Z0-9_-]+\\.service$",
                                         false);
    static const PyRegex conf_pattern("^/etc(?:/[^/]+)*\\.conf$", false);
    static const PyRegex so_pattern("^.+\\.so[.0-9]*$", false);
    if (cmd_pattern.matches(path)) return DispatchKind::cmd;
    if (service_pattern.matches(path)) return DispatchKind::service;
    if (conf_pattern.matches(path)) return DispatchKind::config;
    if (so_pattern.matches(path)) return DispatchKind::so;
    return DispatchKind::none;
}

BinaryRpm::BinaryRpm(std::string uri, std::string work_path)
    : RpmBase(uri, work_path), _work_dir(std::move(work_path)), rpm_path(std::move(uri)) {}

BinaryRpm::~BinaryRpm() = default;

void BinaryRpm::set_symbolpkg(std::shared_ptr<DebugRpm> associate_symbolpkg) {
    _associate_symbolpkg = std::move(associate_symbolpkg);
}

void BinaryRpm::run() {
    if (kept_ == Kept::held) {
        kept_ = Kept::in_use;
        return;
    }
    kept_ = Kept::no;
    unpacked_room_ = 0;
    do_rpm_cpio();
}

void BinaryRpm::clean() {
    if (tree_room_) {
        // A kept tree already holds its room: it waits for the next user again (the kernel's
        // development package serves two header comparisons before its own pair).
        if (kept_ != Kept::no || (unpacked_room_ && tree_room_->take(unpacked_room_))) {
            kept_ = Kept::held;
            return;
        }
    }
    kept_ = Kept::no;
    unpacked_room_ = 0;
    _file_types.clear();
    for (auto& [key, handle] : _extract_info) handle.reset();
}

void BinaryRpm::release_kept_trees() {
    if (kept_ != Kept::held) return;
    kept_ = Kept::in_use;
    clean();
}

std::string BinaryRpm::get_sofile_simple_name_strict(const std::string& fullname) {
    size_t at = fullname.rfind(".so");
    if (at == std::string::npos) throw tool::ValueError("substring not found");
    return fullname.substr(0, at);
}

std::vector<std::string> BinaryRpm::analyse_name(const std::string& item) {
    static const std::string ws = std::string("[") + kPyWhitespaceClass + "]";
    static const PyRegex pattern("(.*)" + ws + "(<|<=|=|!=|>=|>)" + ws + "(.*)");
    std::string text = tool::py_strip(item);
    if (auto m = pattern.match(text)) return {(*m)[1], (*m)[2], (*m)[3]};
    return {text, "", ""};
}

std::optional<bool> BinaryRpm::is_header() const {
    if (need(_name).find("-devel") != std::string::npos) return true;
    return std::nullopt;
}

// ---------------------------------------------------------------- unpacking and the file walk

void BinaryRpm::do_rpm_cpio() {
    // A removed unpack directory's name can come back, so no answer outlives its unpacking.
    _file_types.clear();
    debuginfo_error.reset();
    std::uint64_t room = 0;
    bool room_known = true;
    if (_associate_symbolpkg) {
        const std::string& debug_uri = _associate_symbolpkg->uri();
        std::string debug_verbose_path = ospath::basename(debug_uri);
        auto debug_extract_dir_obj = UnpackDir::create(_work_dir, "_" + debug_verbose_path + "_", std::string(kRpmMark),
                                                       true);
        std::string debug_extract_dir_name = debug_extract_dir_obj->path();
        CpioResult debug;
        try {
            debug = RpmBase::perform_cpio(debug_uri, debug_extract_dir_name, _associate_symbolpkg->checksum,
                                          _associate_symbolpkg->package_size);
        } catch (const tool::BaseCustomException& e) {
            // A debug package that cannot be had is no reason to fail the pair.
            debug = {-1, std::nullopt, e.message};
        }
        if (debug.status != 0) {
            // The comparison goes on without debug information.
            tool::logger().warning("unpacking debuginfo rpm: " + debug_verbose_path + " error: " + debug.err);
            debuginfo_error = debug_verbose_path + ": " + debug.err;
        } else {
            room += debug.room;
            // Split debug packages share one dwz file, shipped by one of them. What they add is
            // not measured: such trees are not kept.
            if (!_associate_symbolpkg->unpack_alt_companions(debug_extract_dir_name).empty()) room_known = false;
        }
        _extract_info[debug_verbose_path] = std::move(debug_extract_dir_obj);
        debuginfo_extract_path = debug_extract_dir_name;
        tool::logger().info(nvr() + ":debuginfo_extract_path: " + *debuginfo_extract_path);
    }

    std::string verbose_path = ospath::basename(rpm_path);
    auto extract_dir_obj = UnpackDir::create(_work_dir, "_" + verbose_path + "_", std::string(kRpmMark), true);
    extract_dir_name = extract_dir_obj->path();
    CpioResult result = RpmBase::perform_cpio(rpm_path, extract_dir_obj->path(), checksum, package_size);
    if (result.status != 0) {
        std::string error = "unpacking rpm: " + name() + " error: " + result.err;
        tool::logger().error(error);
        // extract_dir_obj goes out of scope with the throw and takes its directory with it.
        throw tool::BaseCustomException("1013", "failed to obtain the list of rpm files: " + error);
    }
    room += result.room;
    // A new run replaces the handle of an earlier one, so the tree the inventories now point
    // into stays until clean.
    _extract_info[verbose_path] = std::move(extract_dir_obj);

    // A package unpacked again (the header comparison's run, then the pair's) lists the objects
    // of the new tree alone: those of an earlier run lie in a tree clean has removed.
    forget_unpacked_tree();
    // Every inventory reads the tree from one listing of it.
    const pathglob::TreeView view(current_dir());
    view_ = &view;
    struct Unview {
        const pathglob::TreeView*& view;
        ~Unview() { view = nullptr; }
    } unview{view_};
    _collect_config_file();
    _collect_library_files();
    _collect_service_files();
    _collect_header_files();
    _collect_cmd_files();
    _collect_module_files();
    _collect_link_files();
    search_elf_file();
    _collect_jar_file();
    _search_static_library_file();
    unpacked_room_ = room_known ? room : 0;
}

void BinaryRpm::forget_unpacked_tree() {
    // The per-directory inventories keep a key per unpacking and the link map holds in-package
    // paths: only these flat lists name files of whichever tree they were found in.
    sofiles.clear();
    _library_files = tool::Json::object();
    _jar_files.clear();
}

void BinaryRpm::walk_files() {
    if (_associate_symbolpkg) _associate_symbolpkg->uncompress();
    uncompress();
    const std::string& root = need(_uncompress_path);
    for (const std::string& f : need(_file_lists)) {
        std::string file_path = root + f;
        // A path through a link of the package names what the link leads to (the host's, for an
        // absolute one): passed over like the link itself.
        if (!tool::no_link_below(root, f)) continue;
        std::string file_name = magicfile::describe(file_path);
        if (ospath::islink(file_path)) continue;
        if (!ospath::exists(file_path)) continue;
        if (ospath::isdir(file_path)) {
            dirs[f] = file_path;
            continue;
        }
        bool so_name = so_pattern_match(ospath::basename(f));
        if (!so_name && file_name.find("ELF") != std::string::npos)
            elf_executable_files[f] = file_path;
        else if (!so_name && file_name.find("text executable") != std::string::npos)
            text_executable_files[f] = file_path;
        else if (f.starts_with("/etc") && file_name.find("text") != std::string::npos)
            config_files[f] = file_path;
    }
}

bool BinaryRpm::dispatch_files() {
    for (const std::string& path : file_lists()) {
        switch (dispatch_kind(path)) {
            case DispatchKind::cmd: _cmdfiles.push_back(path); break;
            case DispatchKind::service: _servicefiles.push_back(path); break;
            case DispatchKind::config: _configfiles.push_back(path); break;
            case DispatchKind::so: libfiles.push_back(path); break;
            case DispatchKind::none: break;
        }
    }
    return _cmdfiles.size() + _servicefiles.size() + _configfiles.size() + libfiles.size() >= 1;
}

// ---------------------------------------------------------------- content inventories

void BinaryRpm::collect_by_patterns(PathListMap& inventory, const std::vector<std::string>& patterns,
                                    const std::vector<std::string>* mimes) {
    const std::string& root = current_dir();
    PathList& found = inventory[root];
    for (const std::string& pattern : patterns) {
        for (const std::string& path : pathglob::match(root, pattern, kInPackage, view_)) {
            if (!pathglob::is_regular_file(root, path, view_)) continue;
            if (mimes && !one_of(_file_types.mime_type(path), *mimes)) continue;
            found.push_back(path);
        }
    }
}

void BinaryRpm::_collect_config_file() { collect_by_patterns(_config_files, {"etc/**/*.conf"}, &_text_mime); }

void BinaryRpm::_collect_service_files() {
    collect_by_patterns(_service_files, {"usr/lib/systemd/system/**/*.service"}, nullptr);
}

void BinaryRpm::_collect_header_files() { collect_by_patterns(_header_files, {"**/*.h"}, &_head_mime); }

void BinaryRpm::_collect_cmd_files() {
    collect_by_patterns(_cmd_files, {"usr/bin/**/*", "usr/sbin/**/*", "usr/local/bin/**/*", "usr/local/sbin/**/*"},
                        nullptr);
}

void BinaryRpm::_collect_module_files() {
    const std::string& root = current_dir();
    // Read below the package alone. A Module.symvers that leads out of the package is kept
    // whatever the host has where it leads: the kABI comparison refuses it with a log line,
    // where no entry at all would end the comparison.
    for (const std::string& dir : pathglob::match(root, "*/**", kInPackage, view_)) {
        std::string path = dir + "/Module.symvers";
        if (pathglob::is_regular_file(root, path, view_) || pathglob::leads_out(root, path, view_))
            _module_file[root] = path;
    }
}

void BinaryRpm::_collect_jar_file() {
    const std::string& root = current_dir();
    std::optional<std::string> real_root;
    pathglob::walk(
        root,
        [&](const std::string& dir, const std::vector<std::string>& files) {
            for (const std::string& name : files) {
                if (!name.ends_with(".jar")) continue;
                // The walked folders are real ones: only the archive itself may be a link, which
                // names a file of the package, never one of the host.
                if (!real_root) real_root = tool::fs::real_path_lenient(root);
                std::string path = ospath::join(dir, name);
                try {
                    path = tool::resolve_below(*real_root, std::string_view(path).substr(root.size()));
                } catch (const tool::OSError&) {
                    // A link loop leaves the rest of the path unresolved instead of failing the run.
                    path = ospath::join(tool::fs::real_path_lenient(dir), name);
                }
                PathList& jars = _jar_files[rpm_path];
                if (std::find(jars.begin(), jars.end(), path) == jars.end()) jars.push_back(path);
            }
        },
        kInPackage, view_);
}

void BinaryRpm::_collect_link_files() {
    const std::string& root = current_dir();
    std::optional<std::string> physical_root;
    pathglob::walk(
        root,
        [&](const std::string& dir, const std::vector<std::string>& files) {
            std::optional<std::string> physical;
            for (const std::string& name : files) {
                std::string full_path = ospath::join(dir, name);
                if (!pathglob::is_link(root, full_path, view_)) continue;
                std::string target = pathglob::link_target(root, full_path, view_);
                // Relative targets resolve against the physical directory of the link, as the
                // system would from there; no working directory is changed. The walk enters
                // real folders only, so that is the root's own below it.
                std::string absolute;
                if (ospath::isabs(target)) {
                    absolute = ospath::normpath(target);
                } else {
                    if (!physical_root) physical_root = physical_dir(root);
                    if (!physical) physical = *physical_root + dir.substr(root.size());
                    absolute = ospath::normpath(ospath::join(*physical, target));
                }
                _link_files.insert(after_rpm_mark(full_path), after_rpm_mark(absolute));
            }
        },
        kInPackage, view_);
}

// ---------------------------------------------------------------- library and ELF inventories

void BinaryRpm::_collect_library_files() {
    // A debug-information package compared on its own has no libraries to offer; the test is on
    // the package file's name so a work directory named like one does not empty every package.
    if (ospath::basename(rpm_path).find("debuginfo") != std::string::npos) return;
    if (!_library_files.contains("data")) _library_files["data"] = tool::Json::array();
    if (!_library_files.contains("link_file")) _library_files["link_file"] = tool::Json::array();
    const std::string& root = current_dir();
    for (const char* pattern : {"lib/**/*", "lib64/**/*", "usr/libexec/**/*", "usr/lib/**/*", "usr/lib64/**/*"}) {
        for (const std::string& path : pathglob::match(root, pattern, kInPackage, view_)) {
            if (pathglob::is_regular_file(root, path, view_)) {
                _check_lib_type(path);
            } else if (pathglob::is_link(root, path, view_)) {
                std::string target = pathglob::link_target(root, path, view_);
                if (target.ends_with(".so") || target.find(".so.") != std::string::npos)
                    _library_files["link_file"].push_back(tool::Json::array({ospath::basename(path), target}));
            }
        }
    }
}

void BinaryRpm::_check_lib_type(const std::string& file_path) {
    if (file_path.ends_with(".a")) return;
    const std::string& mime = _file_types.mime_type(file_path);
    bool library = one_of(mime, _library_mime) && file_path.find(".so") != std::string::npos;
    if (library || one_of(mime, _archive_mime)) {
        if (!_library_files.contains("data")) _library_files["data"] = tool::Json::array();
        _library_files["data"].push_back(file_path);
    }
}

void BinaryRpm::search_elf_file() {
    const std::string& root = current_dir();
    pathglob::walk(
        root,
        [&](const std::string& dir, const std::vector<std::string>& files) {
            for (const std::string& name : files) {
                std::string path = ospath::join(dir, name);
                if (!so_pattern_match(name) || path.ends_with(".debug") || pathglob::is_link(root, path, view_))
                    continue;
                bool elf = false;
                try {
                    elf = _file_types.is_elf(path);
                } catch (const magicfile::MagicError&) {
                    // The file program reports such a path without ": ELF "; the walk goes on.
                }
                if (elf) sofiles.push_back(path);
            }
        },
        kInPackage, view_);
}

void BinaryRpm::_search_static_library_file() {
    const std::string& root = current_dir();
    PathList& found = _static_library_file[root];
    for (const char* pattern : {"lib/**/*", "lib64/**/*", "usr/lib/**/*", "usr/lib64/**/*"}) {
        for (const std::string& path : pathglob::match(root, pattern, kInPackage, view_)) {
            if (!pathglob::is_regular_file(root, path, view_)) continue;
            if (one_of(_file_types.mime_type(path), _archive_mime)) found.push_back(path);
        }
    }
}

// ---------------------------------------------------------------- primary database

void BinaryRpm::read_header_from_dbs(const std::string& name, const std::string& arch, const std::string& version,
                                     const std::string& release, int64_t pkg_key, const std::string& epoch,
                                     const std::string& source_rpm, tool::repo::SqliteConnection& primary) {
    _name = name;
    _version = version;
    _release = release;
    _arch = arch;
    _nvr = name + "-" + version + "-" + release;
    _evr = epoch + ":" + version + "-" + release;
    _nevr = name + "-" + epoch + ":" + version + "-" + release;
    _vrd = version + "-" + release;
    size_t dot = release.rfind('.');
    _dist = dot == std::string::npos ? release : release.substr(dot + 1);
    _source_rpm = std::optional<std::string>(source_rpm);
    _uncompress_path = ospath::join(_work_path, name + "-" + version + "-" + release + "_" + arch);
    _requires = _query_deps_by_table("requires", pkg_key, primary);
    _provides = _query_deps_by_table("provides", pkg_key, primary);
    _conflicts = _query_deps_by_table("conflicts", pkg_key, primary);
    _obsoletes = _query_deps_by_table("obsoletes", pkg_key, primary);
    _file_lists = _query_filelist(pkg_key, primary);
}

std::vector<std::string> BinaryRpm::_query_deps_by_table(const std::string& table, int64_t pkg_key,
                                                         tool::repo::SqliteConnection& primary) {
    std::vector<std::string> out;
    for (const auto& r : tool::repo::primary::dependency_rows(primary, table, pkg_key)) {
        const std::optional<std::string> op = flag_operator(r[1]);
        std::string text = r[0].value_or("");
        if (present(op)) text += " " + *op;
        if (present(r[2])) text += " " + *r[2] + ":";
        if (present(r[3])) text += *r[3];
        if (present(r[4])) text += "-" + *r[4];
        out.push_back(std::move(text));
    }
    return out;
}

std::vector<std::string> BinaryRpm::_query_filelist(int64_t pkg_key, tool::repo::SqliteConnection& primary) {
    std::vector<std::string> out;
    for (const auto& r : tool::repo::primary::file_rows(primary, pkg_key)) out.push_back(r[0].value_or(""));
    return out;
}

}  // namespace collector
