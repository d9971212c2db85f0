#pragma once
// The data collection's repositories: RPM objects read through librpm, their grouping by source
// build with the collection's own version order, the loading of both releases from local
// directories, and the walk that hands every unit of work to the worker pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ovdata/pkgreader.hpp"
#include "tool/base/ordered_map.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"
#include "tool/rpm/rpmheader.hpp"

namespace ovdata {

// ---- Version order -------------------------------------------------------------------------------

/// 1 when the first is greater, -1 when smaller, else 0.
template <class T>
int _compare_number(const T& a, const T& b) {
    if (a > b) return 1;
    if (a < b) return -1;
    return 0;
}

/// A text of decimal digits ordered as the number it writes, whatever its length.
struct DecimalDigits {
    std::string_view digits;  // leading zeros already dropped
    explicit DecimalDigits(std::string_view text);
    friend bool operator<(const DecimalDigits& a, const DecimalDigits& b);
    friend bool operator>(const DecimalDigits& a, const DecimalDigits& b) { return b < a; }
};

/// The collection's own order of version and release texts, part by part at `split_flag`: equal
/// leading parts go on with the rest, digit parts compare as numbers and end the comparison,
/// other parts by their bytes; an empty or absent version is lower than any other, and the two
/// empty forms are equal. 1, 0 or -1.
int compare_version(const std::optional<std::string>& ver1 = std::nullopt,
                    const std::optional<std::string>& ver2 = std::nullopt, std::string_view split_flag = ".");

// ---- RPM objects ---------------------------------------------------------------------------------

/// librpm could not read a package header from the file.
class RpmReadError : public tool::PyError {
public:
    RpmReadError() : PyError("error reading package header") {}
    const char* kind() const noexcept override { return "error"; }
};

/// A package file of a repository could not be read: the text names the file (relative to the
/// repository folder), the step and the reader's failure; the kind is the reader's.
class PackageFileError : public tool::PyError {
public:
    PackageFileError(std::string kind, const std::string& line) : PyError(line), kind_(std::move(kind)) {}
    const char* kind() const noexcept override { return kind_.c_str(); }

private:
    std::string kind_;
};

/// A path that so_files() lists: "^.+\.so[.0-9]*$".
bool is_so_path(std::string_view path);
/// A path that command_files() lists: "^.*/s?bin/.*" or "^.*/libexec/.*".
bool is_command_path(std::string_view path);

/// librpm's verification flags of the collection: neither digests nor signatures are checked.
uint32_t collection_vsflags();

/// One binary or debug-information RPM file of a repository. Made on the loading thread, then
/// used by one work item at a time.
class RpmObj {
public:
    /// Reads the file's main header. OSError when it cannot be opened, RpmReadError when it is no
    /// package, tool::TypeError for a source package (no SOURCERPM), tool::ValueError when the
    /// source package's file name has fewer than two "-".
    explicit RpmObj(std::string path);
    /// An object of the given fields without a file behind it: no header, no modes.
    static std::shared_ptr<RpmObj> from_fields(std::string name, std::string version, std::string release,
                                               std::string source, std::string version_of_source,
                                               std::string release_of_source, std::string path,
                                               std::vector<std::string> file_list = {});
    RpmObj(const RpmObj&) = delete;
    RpmObj& operator=(const RpmObj&) = delete;

    headerToken_s* hdr() const { return _hdr.get(); }
    /// The reader of the file; null until open_info().
    Pkgreader* info() const { return _info.get(); }
    const std::string& source() const { return _source; }
    const std::string& name() const { return _name; }
    const std::string& version() const { return _version; }
    const std::string& release() const { return _release; }
    const std::string& path() const { return _path; }
    const std::vector<std::string>& file_list() const { return _file_list; }
    const std::string& version_of_source() const { return _version_of_source; }
    const std::string& release_of_source() const { return _release_of_source; }
    bool is_debug_package() const { return _debug; }

    /// Files that look like shared objects: "^.+\.so[.0-9]*$".
    std::vector<std::string> so_files() const;
    /// Files below a bin, sbin or libexec directory; none for a debug-information package.
    std::vector<std::string> command_files() const;
    /// The file modes as "0o" and octal digits, in header order.
    std::vector<std::string> file_modes() const;

    /// Makes the reader when there is none, reloads it when it is closed.
    void open_info();
    /// Closes a loaded reader; it stays in info().
    void close_info();

    /// source, name, version, release, version_of_source, release_of_source, path, file_list.
    tool::Json to_json() const;
    /// "{source:..,name:..,version:..,release:.., version_of_source:.., ...modes:[..]}".
    std::string str() const;

private:
    RpmObj() = default;

    tool::RpmHeaderPtr _hdr;
    std::string _name;
    std::string _version;
    std::string _release;
    std::vector<std::string> _file_list;
    std::string _path;
    std::string _source;
    std::string _version_of_source;
    std::string _release_of_source;
    std::unique_ptr<Pkgreader> _info;
    bool _debug = false;
};

using RpmObjPtr = std::shared_ptr<RpmObj>;
/// Package name to RPM object, in the order the names were first added.
using RpmMap = tool::OrderedMap<RpmObjPtr>;

/// The source package's name, version and release read from the right of its file name (after
/// ".src.rpm" or ".nosrc.rpm" is dropped). tool::ValueError
/// "找不到中横线，包名格式错误:<text>" when it holds fewer than two "-".
struct SourceNvr {
    std::string name;
    std::string version;
    std::string release;
};
SourceNvr parse_source_rpm(const std::string& sourcerpm);

// ---- Source-package groups -----------------------------------------------------------------------

/// The RPM objects of one source package in one release, filed by source build key
/// ("version-release" of the source package) and then by package name.
class RpmGroup {
public:
    RpmGroup() = default;

    /// Files `rpm_obj` under its source build key; a package of the same name there is replaced.
    void add(RpmObjPtr rpm_obj);
    /// The packages of the newest source build; on equal builds the earlier key stays.
    /// tool::IndexError on an empty group.
    const RpmMap& max_version() const;

    const tool::OrderedMap<RpmMap>& dict() const { return _dict; }
    /// Source build key to package name to the object's map form.
    tool::Json to_json() const;

private:
    tool::OrderedMap<RpmMap> _dict;
};

/// Source package name to its group, in the order the walk first met the names.
using RepoDict = tool::OrderedMap<RpmGroup>;

// ---- Loading and the walk ------------------------------------------------------------------------

/// The work item of the task "repodata": one header dictionary (compact) and its side.
using RepoWork = std::function<std::string(const CompactHdr& hdr, int role)>;
/// The work item of the task "abi": the source package name and the newest build of each side.
using AbiWork = std::function<std::string(const std::string& source, const RpmMap& src_rpms, const RpmMap& dst_rpms)>;
using WorkItem = std::variant<AbiWork, RepoWork>;

/// The two repositories of a run. Loading happens only in travel().
class RepoManager {
public:
    RepoManager() = default;
    RepoManager(const RepoManager&) = delete;
    RepoManager& operator=(const RepoManager&) = delete;

    /// Loads what `task_value` needs ("abi" or "repodata"), runs one call of `callback` per unit
    /// of work through thread_pool() and logs each returned text at info level in the order of
    /// the units, as a loop over them would; the first failure in that order ends the walk.
    /// Any other task value does nothing. tool::TypeError when the callback does not fit
    /// the task and there is work for it.
    void travel(const std::string& task_value, const WorkItem& callback);

    /// (headers sorted by "name", stable; the RPM paths sorted by bytes). Package keys from `gen`
    /// in listing order. The headers are kept compact: a release's dictionaries held at once
    /// cost about their headers' bytes.
    std::pair<std::vector<CompactHdr>, std::vector<std::string>> _make_hdr_list(const std::optional<std::string>& repo,
                                                                                PkgKeyGen& gen);
    /// Sets the header lists of both sides and writes "src-rpms.json" and "dst-rpms.json".
    void _load_hdrs();
    /// Adds the directory's packages of the configured architecture (or noarch) to `repo_dict`.
    void _make_repo_dict(const std::optional<std::string>& repo, RepoDict& repo_dict);
    /// Sets the source-package maps of both sides and writes "src-rpms-<arch>.json" and
    /// "dst-rpms-<arch>.json".
    void _load_rpm_infos();

    const std::optional<RepoDict>& src_repo_dict() const { return _src_repo_dict; }
    const std::optional<RepoDict>& dst_repo_dict() const { return _dst_repo_dict; }
    const std::optional<std::vector<CompactHdr>>& src_hdrs() const { return _src_hdrs; }
    const std::optional<std::vector<CompactHdr>>& dst_hdrs() const { return _dst_hdrs; }

private:
    std::optional<RepoDict> _src_repo_dict;
    std::optional<RepoDict> _dst_repo_dict;
    std::optional<std::vector<CompactHdr>> _src_hdrs;
    std::optional<std::vector<CompactHdr>> _dst_hdrs;
};

/// The RPM entries of a repository directory in byte order of their names: entries that are no
/// directory (a link counts as its target) and whose names end with ".rpm". Empty for an unset,
/// empty or missing directory; OSError when `repo` is a file.
std::vector<std::pair<std::string, std::string>> rpm_entries(const std::optional<std::string>& repo);

/// The process's one manager, made on first use.
RepoManager& mirrorkeeper();
/// The repository module's log object, taken on first use; LoggerMissingError before the
/// driver has made the Logger.
tool::Logger& repo_log();

}  // namespace ovdata
