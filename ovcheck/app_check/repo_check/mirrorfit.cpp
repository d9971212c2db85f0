/*
 * Checks one application against package repositories without a database. The constructor reads
 * the application's ELF files and lists the libraries they need; execute then fetches matching
 * packages, reads their libraries in parallel into a DepInfo, and judges the application's files
 * one after another. For each file LibCompat settles the needed libraries first, and SymCompat
 * then resolves the undefined symbols against the DepInfo, using the list of missing libraries
 * LibCompat returned. Both write their verdicts into one CompatInfo. The download directory has to
 * exist until the libraries have been read.
 */
#include "ovcheck/app_check/repo_check/mirrorfit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "collector/unpackdir.hpp"
#include "ovcheck/app_check/repo_check/needscan.hpp"
#include "ovcheck/app_check/repo_check/repo/pkgfetch.hpp"
#include "ovcheck/utils/common.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/filekind.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/process/orderedtasks.hpp"

namespace ovcheck {

// A library can serve a file just when both values agree; the same soname or function name built
// for another machine must not count as a provider.
bool same_kind(const ELFInfo& file, const ELFInfo& needer) {
    return file.marker == needer.marker && file.machine == needer.machine;
}

// Compares the record with the first one stored of each kind. The result kinds_.size() means that
// no such kind is held yet, and callers must test for it before indexing.
size_t DepInfo::kind_of(const ELFInfo& record) const {
    for (size_t k = 0; k < kinds_.size(); ++k)
        if (same_kind(*kinds_[k].sample, record)) return k;
    return kinds_.size();
}

void DepInfo::push_back(ElfPtr record, const FileLists* from) {
    size_t at = records_.size();
    size_t k = kind_of(*record);
    // The sample is a plain pointer; it stays valid because records_ takes the owning pointer
    // below and keeps it.
    if (k == kinds_.size()) kinds_.push_back(Kind{record.get(), {}});
    // try_emplace leaves an earlier definition in place, so the first record pushed that defines a
    // function remains its provider.
    for (auto& s : record->self_syms) kinds_[k].first.try_emplace(s.function_name, at);
    // Records that come from the application itself are pushed without a file and cannot be found
    // through read_from.
    if (from) by_file_.try_emplace(from, at);
    records_.push_back(std::move(record));
}

// Looks among records of the needer's own kind and returns null when the kind or the function is
// unknown.
const ELFInfo* DepInfo::find(const std::string& function_name, const ELFInfo& needer) const {
    size_t k = kind_of(needer);
    if (k == kinds_.size()) return nullptr;
    auto it = kinds_[k].first.find(function_name);
    return it == kinds_[k].first.end() ? nullptr : records_[it->second].get();
}

const ELFInfo* DepInfo::read_from(const FileLists* file) const {
    auto it = by_file_.find(file);
    return it == by_file_.end() ? nullptr : records_[it->second].get();
}

// ---- library verdicts

std::pair<SoNameSet, std::vector<ElfPtr>> LibCompat::execute(const ELFInfo& elf_obj, CompatInfo& output,
                                                             const RpmDict& rpmdict,
                                                             const std::vector<ElfPtr>& elf_obj_list,
                                                             const DepInfo& read) {
    LibCompat self(elf_obj, output, rpmdict, read);
    SoNameSet uncompatible_so_list;
    std::vector<ElfPtr> self_container;
    for (const SOInfo* d : elf_obj.needed()) {
        // Repository packages are asked first; the application's own files are considered just for
        // a library that no package supplies.
        auto rpm_names = self.get_repo_dep_rpm(d->soname);
        self.compat(*d, rpm_names);
        if (!rpm_names.empty()) continue;
        std::unordered_map<std::string, ElfPtr> so_dict;
        // If two of the application's files share a soname and a kind, the later one in the list
        // takes the entry.
        for (auto& rec : elf_obj_list)
            if (rec->soname && same_kind(*rec, elf_obj)) so_dict[*rec->soname] = rec;
        auto it = so_dict.find(d->soname);
        if (it != so_dict.end()) {
            // The fixed name stands in the package field, so libraries the application brings
            // itself form a group of their own in the report.
            self.compat(*d, {"SELF_CONTAINER"});
            // Compares pointers, so a file that satisfies two needed names is handed back once.
            bool held = false;
            for (auto& r : self_container) held = held || r == it->second;
            if (!held) self_container.push_back(it->second);
        } else {
            uncompatible_so_list.insert(self.incompat(*d));
        }
    }
    return {std::move(uncompatible_so_list), std::move(self_container)};
}

std::vector<std::string> LibCompat::get_repo_dep_rpm(const std::string& soname) const {
    std::vector<std::string> out;
    for (auto& [rpm_name, record] : rpmdict.items()) {
        auto& files = record->filenames();
        auto it = files.find(soname);
        if (it == files.end()) continue;
        // A file that could not be read keeps the name's verdict: nothing tells its kind.
        const ELFInfo* file = read.read_from(it->second.get());
        // A package whose file has the right name but another kind is passed over, and the search
        // goes on with the next package.
        if (file && !same_kind(*file, elf_obj)) continue;
        out.push_back(rpm_name);
    }
    return out;
}

// CompatInfo treats dependencies with equal file and library names as one, so when several
// packages supply the library, the first in the map's order is the one that stays in the record.
void LibCompat::compat(const SOInfo& d, const std::vector<std::string>& rpm_names) {
    for (auto& name : rpm_names)
        output.add_pkg_deps_list(PkgDep{name, pruge_elf_path(elf_obj.elf_name), "", d.soname, 1});
}

// The "-" collects missing libraries in one failed group. The returned text is what SymCompat
// later compares with a symbol's own prov_soname.
std::string LibCompat::incompat(const SOInfo& d) {
    output.add_pkg_deps_list(PkgDep{"-", pruge_elf_path(elf_obj.elf_name), "", d.soname, 0});
    return d.prov_soname();
}

// ---- symbol verdicts

namespace {
std::optional<std::string> bound_soname(const SymInfo& d) {
    return d.prov_soname ? std::optional<std::string>(std::string(d.prov_soname)) : std::nullopt;
}
}  // namespace

// Each undefined symbol meets the tests in this order: a known definition gives result 1, a weak
// symbol without one is left out, a symbol bound to a missing library fails as "not provided", and
// the rest fail as "removed". Testing for weakness first would drop weak symbols that do have a
// provider.
void SymCompat::execute(const ELFInfo& elf_obj, const DepInfo& dep_info, CompatInfo& output,
                        const SoNameSet& uncompatible_so_list) {
    SymCompat self(elf_obj, output);
    for (auto& d : elf_obj.und_syms) {
        if (const ELFInfo* dep_obj = self.get_dep_obj_by_dep_info(d, dep_info)) {
            self.compat(d, *dep_obj);
        } else if (d.bind == "STB_WEAK") {
            // The loader leaves it null (__gmon_start__ and the other hooks every gcc program has).
            continue;
        } else if (d.prov_soname && uncompatible_so_list.count(std::string(d.prov_soname))) {
            self.incompat(d, "", "not provided");
        } else {
            self.incompat(d, "", "removed");
        }
    }
}

const ELFInfo* SymCompat::get_dep_obj_by_dep_info(const SymInfo& sym_obj, const DepInfo& dep_info) const {
    return dep_info.find(sym_obj.function_name, elf_obj);
}

void SymCompat::compat(const SymInfo& d, const ELFInfo& dep_obj) {
    FuncDep f;
    // The provider's app_path fills the package field; change_type stays empty because nothing
    // changed.
    f.pkg_name = dep_obj.app_path;
    f.function_name = d.function_name;
    f.elf_names = {pruge_elf_path(elf_obj.elf_name)};
    f.so_name = bound_soname(d);
    f.result = 1;
    output.add_func_deps_list(std::move(f));
}

void SymCompat::incompat(const SymInfo& d, const std::string& pkg_name, const std::string& change_type) {
    FuncDep f;
    f.pkg_name = pkg_name;
    f.function_name = d.function_name;
    f.elf_names = {pruge_elf_path(elf_obj.elf_name)};
    f.so_name = bound_soname(d);
    f.result = 0;
    f.change_type = change_type;
    output.add_func_deps_list(std::move(f));
}

// ---- driver

size_t read_jobs(size_t tasks) {
    // More readers than cores only take turns on them.
    size_t jobs = tool::settings::jobs("REPO_READ_JOBS");
    // Never more workers than tasks and never zero: a setting of 8 with 3 tasks gives 3, and no
    // tasks at all still give 1.
    return std::max<size_t>(1, std::min(jobs, tasks));
}

// Returns the indexes of the paths by falling file size, so that long reads start early. Sizes 10,
// 50 and 10 give 1, 0, 2, since the stable sort keeps equal sizes in their given order. A path
// that stat cannot examine counts as size 0 and goes towards the end.
std::vector<size_t> read_order(const std::vector<std::string>& paths) {
    std::vector<std::pair<uint64_t, size_t>> by_size;
    by_size.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        struct stat st;
        by_size.emplace_back(::stat(paths[i].c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0, i);
    }
    std::stable_sort(by_size.begin(), by_size.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<size_t> out;
    out.reserve(by_size.size());
    for (auto& [size, i] : by_size) out.push_back(i);
    return out;
}

RepoCompat::RepoCompat(std::string inpath_, tool::Json check_obj_dict_)
    : inpath(std::move(inpath_)), check_obj_dict(std::move(check_obj_dict_)) {
    // The files come first because get_dep_list reads elf_obj_list. Both run during construction,
    // so a failure to read the application's files shows before anything is downloaded.
    elf_obj_list = get_elf_obj();
    dep_list = get_dep_list();
}

std::vector<ElfPtr> RepoCompat::get_elf_obj() const {
    if (!check_obj_dict.is_object() || !check_obj_dict.contains("elf")) throw tool::KeyError("elf");
    std::vector<ElfPtr> out;
    for (auto& path : check_obj_dict["elf"]) {
        if (!path.is_string()) throw tool::TypeError("an entry of the check objects' \"elf\" list is not a path");
        out.push_back(ELFDeps::execute(inpath, path.get<std::string>()));
    }
    return out;
}

std::vector<std::string> RepoCompat::get_dep_list() const {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto& rec : elf_obj_list)
        for (auto& name : rec->needed_list())
            if (seen.insert(name).second) out.push_back(name);
    // A library needed by several files is requested once, at its first place in the order.
    return out;
}

std::vector<RepoCompat::RpmSo> RepoCompat::_get_rpm_so() const {
    // execute sets rpmdict after construction, so this guards against a call made before the
    // download.
    if (!rpmdict) throw tool::TypeError("no package map of the repository loaded");
    std::vector<RpmSo> out;
    for (auto& [rpm_name, record] : rpmdict->items()) {
        for (auto& fobj : record->used_filelists) {
            if (fobj->real_file.empty()) {
                logger().warning(rpm_name + "中的文件" + fobj->file + "未能下载或解包,跳过");
                continue;
            }
            // The unpacked copy, its links followed without leaving the download directory.
            std::string root = fobj->real_root.empty() ? tmp_path : fobj->real_root;
            std::optional<std::string> real;
            // Dropping the first character turns an absolute path such as "/usr/lib64/liba.so"
            // into one relative to the unpack root.
            if (!root.empty() && !fobj->file.empty()) real = resolve_within(root, fobj->file.substr(1));
            if (!real) {
                logger().warning(rpm_name + "中的文件" + fobj->file + "链接指向解包目录之外,跳过");
                continue;
            }
            // The raw file pointer is the key LibCompat later passes to read_from; rpmdict owns
            // the object and must live as long as the DepInfo is used.
            if (Filekind::is_elf(*real)) out.push_back(RpmSo{rpm_name, *real, fobj.get()});
        }
    }
    return out;
}

DepInfo RepoCompat::get_dep_info() const {
    auto todo = _get_rpm_so();
    std::vector<ElfPtr> done(todo.size());
    std::vector<std::exception_ptr> errors(todo.size());
    const size_t jobs = read_jobs(todo.size());
    // Results stay by index, so the taking order changes neither them nor the first failure.
    std::vector<size_t> order(todo.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A single worker keeps the list order; the sizes matter just when several share the work.
    if (jobs > 1) {
        std::vector<std::string> paths;
        for (auto& t : todo) paths.push_back(t.path);
        order = read_order(paths);
    }
    // Each task writes to its own index in done and errors, so no lock is needed. The handler
    // stores the exception instead of letting it leave the worker.
    tool::OrderedTasks::run(static_cast<unsigned>(jobs), todo.size(), order, [&](size_t i) {
        try {
            done[i] = ELFDeps::execute(todo[i].rpm_name, todo[i].path);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    DepInfo out;
    for (size_t i = 0; i < todo.size(); ++i) {
        // Going by index makes the reported failure, and the first provider of each function, the
        // same on each run whatever order the workers finished in.
        if (errors[i]) std::rethrow_exception(errors[i]);
        out.push_back(std::move(done[i]), todo[i].file);
    }
    return out;
}

void RepoCompat::pr_compat(const ELFInfo& elf_obj, CompatInfo& output) const {
    output.add_requires(elf_obj.requires_);
    output.add_provides(elf_obj.provides);
}

void RepoCompat::rpath_compat(const ELFInfo& elf_obj, CompatInfo& output) const {
    // An entry that is present but empty does not count, and no file resets the flag once another
    // has set it.
    if ((elf_obj.rpath() && !elf_obj.rpath()->empty()) || (elf_obj.runpath() && !elf_obj.runpath()->empty()))
        output.has_rpath = true;
}

namespace {

// Installed, the data root is root's: a user who may not write there works in the system
// temporary folder instead.
std::unique_ptr<collector::UnpackDir> work_dir() {
    try {
        return collector::UnpackDir::create(conf().root_path(), "repo_check_", "");
    } catch (const tool::OSError& e) {
        // Just the three errors that mean no write permission or a read-only file system lead to
        // the fallback; others, such as a full disk, go to the caller.
        if (e.err != EACCES && e.err != EPERM && e.err != EROFS) throw;
    }
    return collector::UnpackDir::create(tool::settings::system_path("/tmp"), "repo_check_", "");
}

}  // namespace

CompatInfo RepoCompat::execute(const std::string& inpath, const tool::Json& check_obj_dict) {
    RepoCompat self(inpath, check_obj_dict);
    logger().info("开始进行无数据库模式检查");
    CompatInfo output(inpath);
    // Held until the function returns, since get_dep_info reads the downloaded files under this
    // path.
    auto dir = work_dir();
    self.tmp_path = dir->path();
    tool::Json urls = tool::Json::array();
    for (auto& u : conf().repo_url()) urls.push_back(u);
    // Must precede get_dep_info, which throws while rpmdict is unset.
    self.rpmdict = Pkgfetch::async_run(urls, self.dep_list, self.tmp_path);
    DepInfo dep_info = self.get_dep_info();
    for (auto& elf_obj : self.elf_obj_list) {
        self.pr_compat(*elf_obj, output);
        self.rpath_compat(*elf_obj, output);
        logger().debug("开始进行库" + elf_obj->elf_name + "的依赖检查");
        auto [uncompatible_so_list, self_container] = LibCompat::execute(*elf_obj, output, *self.rpmdict,
                                                                         self.elf_obj_list, dep_info);
        // Added before SymCompat runs, so that functions defined in the application's own
        // libraries resolve. They come after the repository's records and therefore do not replace
        // a definition found there, and they stay available to the files checked later.
        for (auto& rec : self_container) dep_info.push_back(rec);
        logger().debug("开始进行库" + elf_obj->elf_name + "的接口依赖检查");
        SymCompat::execute(*elf_obj, dep_info, output, uncompatible_so_list);
    }
    logger().info("无数据库模式检查执行完成");
    return output;
}

}  // namespace ovcheck
