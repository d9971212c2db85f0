#pragma once
// Repository mode: an application's libraries and undefined symbols decided against the
// packages of the target release's repositories.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ovcheck/app_check/repo_check/fitfacts.hpp"
#include "ovcheck/app_check/repo_check/objfacts.hpp"
#include "ovcheck/app_check/repo_check/repo/pkgrecord.hpp"
#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// A file's record, shared by the lists and indexes that refer to it.
using ElfPtr = std::shared_ptr<ELFInfo>;

/// Whether a program or library `needer` can load `file`: both of one ELF class and machine (the
/// 64-bit marker and the machine of their records). The loader passes over a file of another kind
/// and looks on along its path.
bool same_kind(const ELFInfo& file, const ELFInfo& needer);

/// The candidate files the symbol pass searches, with an index of the names each defines; the
/// first candidate in list order of the needing file's kind that defines a name is the one found.
/// It also knows which package file each repository candidate was read from.
class DepInfo {
public:
    /// `from`: the package file the record was read from, if any.
    void push_back(ElfPtr record, const FileLists* from = nullptr);
    /// The first candidate of `needer`'s kind defining `function_name`, or nothing.
    const ELFInfo* find(const std::string& function_name, const ELFInfo& needer) const;
    /// The record read from the package file `file`, or nothing (not read: no ELF object, not
    /// unpacked).
    const ELFInfo* read_from(const FileLists* file) const;
    /// Every candidate, in the order pushed.
    const std::vector<ElfPtr>& records() const { return records_; }
    /// The number of candidates.
    size_t size() const { return records_.size(); }

private:
    // One index per kind of file: a repository holds one or two (multilib), rarely more.
    struct Kind {
        const ELFInfo* sample;
        // Names as views of the symbols of records_, which hold them for as long as this lives.
        std::unordered_map<std::string_view, size_t> first;
    };
    /// The index of `record`'s kind in kinds_; kinds_.size() when none.
    size_t kind_of(const ELFInfo& record) const;
    std::vector<ElfPtr> records_;
    std::vector<Kind> kinds_;
    std::unordered_map<const FileLists*, size_t> by_file_;
};

/// Capability strings of the needed libraries nothing provides.
using SoNameSet = std::unordered_set<std::string>;

/// The library pass over one application file: each needed library decided against the
/// packages, the verdicts written to `output`. Holds references only: every argument must outlive it.
class LibCompat {
public:
    /// `read`: the records read from the packages' files, which tell each file's kind.
    LibCompat(const ELFInfo& elf_obj, CompatInfo& output, const RpmDict& rpmdict, const DepInfo& read)
        : elf_obj(elf_obj), output(output), rpmdict(rpmdict), read(read) {}

    /// Shared library compatibility: (missing capability strings, application files providing a library no
    /// package has; each once, in first-occurrence order).
    static std::pair<SoNameSet, std::vector<ElfPtr>> execute(const ELFInfo& elf_obj, CompatInfo& output,
                                                             const RpmDict& rpmdict,
                                                             const std::vector<ElfPtr>& elf_obj_list,
                                                             const DepInfo& read);
    /// The RPM packages elf_obj depends on: packages with a file of that base name, in rpmdict order,
    /// unless that file was read as an ELF object of another kind than elf_obj (same_kind).
    std::vector<std::string> get_repo_dep_rpm(const std::string& soname) const;
    /// Records the needed library `d` as provided: one satisfied package dependency per package.
    void compat(const SOInfo& d, const std::vector<std::string>& rpm_names);
    /// Records `d` as provided by no package ("-", not satisfied); its capability string.
    std::string incompat(const SOInfo& d);

    const ELFInfo& elf_obj;
    CompatInfo& output;
    const RpmDict& rpmdict;
    const DepInfo& read;
};

/// The symbol pass over one application file: each undefined symbol decided against the
/// candidates, the verdicts written to `output`. Holds references only.
class SymCompat {
public:
    /// The pass over `elf_obj`, writing to `output`.
    SymCompat(const ELFInfo& elf_obj, CompatInfo& output) : elf_obj(elf_obj), output(output) {}

    /// Symbol compatibility. A weak undefined symbol nothing defines gets no record: the loader
    /// leaves it null, which the file is built to expect.
    static void execute(const ELFInfo& elf_obj, const DepInfo& dep_info, CompatInfo& output,
                        const SoNameSet& uncompatible_so_list);
    /// Whether func_name is in one of dep_info's objects: the first candidate of elf_obj's kind
    /// defining the name.
    const ELFInfo* get_dep_obj_by_dep_info(const SymInfo& sym_obj, const DepInfo& dep_info) const;
    /// Records the undefined function `d` as defined by `dep_obj` (satisfied).
    void compat(const SymInfo& d, const ELFInfo& dep_obj);
    /// Records `d` as not satisfied, naming `pkg_name` and how the function changed.
    void incompat(const SymInfo& d, const std::string& pkg_name, const std::string& change_type);

    const ELFInfo& elf_obj;
    CompatInfo& output;
};

/// The repository-mode check of one application: its files read, the libraries they need fetched
/// from the target's repositories and read, then the library, symbol and capability passes.
class RepoCompat {
public:
    /// Reads every file of check_obj_dict_["elf"] (tool::KeyError when absent).
    RepoCompat(std::string inpath_, tool::Json check_obj_dict_);

    /// The check of one application; the download directory inside conf().root_path() is gone
    /// when this returns or fails.
    static CompatInfo execute(const std::string& inpath, const tool::Json& check_obj_dict);

    /// The ELF objects to assess.
    std::vector<ElfPtr> get_elf_obj() const;
    /// The names of the libraries depended on: first-occurrence order.
    std::vector<std::string> get_dep_list() const;
    /// One needed file of a package to read.
    struct RpmSo {
        std::string rpm_name;
        std::string path;  // the unpacked copy, links resolved
        const FileLists* file;
    };
    /// Every needed file that is an ELF object; links are followed inside the download directory
    /// only.
    std::vector<RpmSo> _get_rpm_so() const;
    /// The interfaces of the libraries depended on: read on a pool; results and the first failure in submission order.
    DepInfo get_dep_info() const;
    /// Provides and requires information.
    void pr_compat(const ELFInfo& elf_obj, CompatInfo& output) const;
    /// Whether rpath or runpath is set.
    void rpath_compat(const ELFInfo& elf_obj, CompatInfo& output) const;

    std::string inpath;
    tool::Json check_obj_dict;
    std::optional<RpmDict> rpmdict;
    std::vector<ElfPtr> elf_obj_list;
    std::vector<std::string> dep_list;
    /// The download directory of the running check.
    std::string tmp_path;
};

/// The reading pool's size: the setting REPO_READ_JOBS (default: the cores), at most `tasks`, at least 1.
size_t read_jobs(size_t tasks);

/// The order the reading pool takes `paths` in: the biggest files first (a file that cannot be
/// queried counts as empty), equal sizes in list order. A pool is as slow as its last file, and a
/// big library read at the end would be read alone.
std::vector<size_t> read_order(const std::vector<std::string>& paths);

}  // namespace ovcheck
