#pragma once
// One package of a target repository: its capabilities, its files and where their unpacked
// copies lie, and the files that matched the libraries an application needs.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// One file path of a package and the location of its unpacked copy.
class FileLists {
public:
    /// `file`: the path as the package lists it; not unpacked yet.
    explicit FileLists(std::string file) : file(std::move(file)) {}
    /// The last component of `file` ("" for the root or an empty path).
    std::string filename() const;
    /// Whether the unpacked copy is an ELF object; its links are resolved inside the unpack
    /// directory when one is known.
    bool is_elf() const;
    /// "FileLists<{file}>"
    std::string str() const { return "FileLists<" + file + ">"; }

    /// The path as the package lists it.
    std::string file;
    /// Where its unpacked copy lies ("" until unpacked).
    std::string real_file;
    /// The unpack directory `real_file` lies in ("" when set from elsewhere).
    std::string real_root;
};

/// A provided or required capability: the entry's "@name", "@flags", "@epoch", "@ver", "@rel".
struct Capability {
    /// tool::TypeError when `entry` is not a mapping.
    explicit Capability(const tool::Json& entry);
    std::optional<std::string> name, flags, epoch, version, release;
};
/// A capability the package provides.
using Provides = Capability;
/// A capability the package requires.
using Requires = Capability;

/// A file entry, shared by the record's lists and by what matched it.
using FileEntry = std::shared_ptr<FileLists>;

/// One package as a repository's primary and file lists give it.
class Pkgrecord {
public:
    /// The package's NEVRA; rpm_name is made from it ("{name}-{version}-{release}.{arch}.rpm").
    Pkgrecord(std::string name_, std::string epoch_, std::string version_, std::string release_, std::string arch_);

    /// A list of capability entries, or one entry.
    void add_provides(const tool::Json& prov_list);
    /// As add_provides.
    void add_requires(const tool::Json& req_list);
    /// One more file, after those listed before it.
    void add_filelists(const std::string& file);
    /// Base name -> the entry listed last under it; built once while non-empty.
    const std::unordered_map<std::string, FileEntry>& filenames();
    /// Whether any file's base name is in `namelist`; the matched entries join used_filelists.
    bool has_file(const std::vector<std::string>& namelist);
    /// The source package's file name, without any folder part.
    std::string srpm() const;
    /// "Pkgrecord<[FileLists<a>, FileLists<b>]>"
    std::string str() const;

    /// The NEVRA as the primary gives it.
    std::string name, epoch, version, release, arch;
    /// "{name}-{version}-{release}.{arch}.rpm", the record's key.
    std::string rpm_name;
    /// The source package as the primary gives it ("" when empty); srpm() is its file name.
    std::string _srpm;
    /// The capabilities in document order.
    std::vector<Provides> provides;
    std::vector<Requires> requires_;
    /// Every listed file, in list order.
    std::vector<FileEntry> filelists;
    /// The repository the record was read from.
    std::string repo_url;
    /// The package file's absolute URL (its location resolved against repo_url).
    std::string package_url;
    /// The package file's size as the primary gives it ("size" "@package"), when it does.
    std::optional<unsigned long long> package_size;
    /// Matched entries, each once, in the order first matched.
    std::vector<FileEntry> used_filelists;

private:
    std::unordered_map<std::string, FileEntry> _filenames;
    std::set<const FileLists*> used_;
};

/// A record, shared by every RpmDict that holds it.
using RecordPtr = std::shared_ptr<Pkgrecord>;

/// rpm_name -> record in insertion order; a replaced record keeps the key's first position.
class RpmDict {
public:
    /// Adds `record` under `key` at the end, or replaces the record held under it in place.
    void put(const std::string& key, RecordPtr record);
    /// Null when no record has that key.
    RecordPtr find(const std::string& key) const;
    /// In first insertion order.
    const std::vector<std::pair<std::string, RecordPtr>>& items() const { return items_; }
    /// The number of keys.
    size_t size() const { return items_.size(); }
    /// Whether no key is held.
    bool empty() const { return items_.empty(); }

private:
    std::vector<std::pair<std::string, RecordPtr>> items_;
    std::unordered_map<std::string, size_t> index_;
};

}  // namespace ovcheck
