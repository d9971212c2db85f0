/*
 * Holds what is known of each package and answers which wanted files it lists. A record is filled
 * first, with capabilities from the primary and then paths from the file lists, and queried
 * afterwards: the first query of a record with files builds an index by base name, which paths
 * added later do not enter. RpmDict pairs a vector, which keeps insertion order, with a map from
 * key to position.
 */
#include "ovcheck/app_check/repo_check/repo/pkgrecord.hpp"

#include "ovcheck/utils/filekind.hpp"
#include "tool/base/ospath.hpp"
#include "tool/exception.hpp"

namespace ovcheck {

namespace {

// A null value counts as absent, and a value that is not text is given as its JSON form, so the
// number 5 becomes "5".
std::optional<std::string> field(const tool::Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

template <class T>
void add_entries(std::vector<T>& out, const tool::Json& list) {
    // An empty list adds nothing. If an entry is refused by T's constructor, the ones before it
    // stay in `out`.
    if (list.is_array()) {
        for (auto& entry : list) out.emplace_back(entry);
    } else {
        out.emplace_back(list);
    }
}

}  // namespace

std::string FileLists::filename() const {
    // Trailing slashes go first, so "/usr/lib/" gives "lib". The loop always leaves one character,
    // which lets "///" shrink to "/" and be recognised as the root.
    std::string f = file;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    if (f == "/") return "";
    return tool::ospath::basename(f);
}

bool FileLists::is_elf() const {
    if (!real_root.empty()) return Filekind::is_elf_within(real_file, real_root);
    return Filekind::is_elf(real_file);
}

Capability::Capability(const tool::Json& entry) {
    if (!entry.is_object())
        throw tool::TypeError("a capability entry of the metadata is not an element with attributes");
    name = field(entry, "@name");
    flags = field(entry, "@flags");
    epoch = field(entry, "@epoch");
    version = field(entry, "@ver");
    release = field(entry, "@rel");
}

Pkgrecord::Pkgrecord(std::string name_, std::string epoch_, std::string version_, std::string release_,
                     std::string arch_)
    : name(std::move(name_)),
      epoch(std::move(epoch_)),
      version(std::move(version_)),
      release(std::move(release_)),
      arch(std::move(arch_)) {
    // Made from the members, because the parameters have been moved from by now. The epoch is left
    // out of the name.
    rpm_name = name + "-" + version + "-" + release + "." + arch + ".rpm";
}

void Pkgrecord::add_provides(const tool::Json& prov_list) { add_entries(provides, prov_list); }
void Pkgrecord::add_requires(const tool::Json& req_list) { add_entries(requires_, req_list); }
void Pkgrecord::add_filelists(const std::string& file) { filelists.push_back(std::make_shared<FileLists>(file)); }

const std::unordered_map<std::string, FileEntry>& Pkgrecord::filenames() {
    // Assignment lets the last path win: after "/usr/lib/libz.so.1" and "/usr/lib64/libz.so.1",
    // only the second is found under "libz.so.1".
    if (_filenames.empty())
        for (auto& entry : filelists) _filenames[entry->filename()] = entry;
    return _filenames;
}

bool Pkgrecord::has_file(const std::vector<std::string>& namelist) {
    const auto& index = filenames();
    bool found = false;
    // Does not stop at the first hit, since every match has to reach used_filelists.
    for (const auto& wanted : namelist) {
        auto it = index.find(wanted);
        if (it == index.end()) continue;
        found = true;
        // Entries are told apart by address, so a repeated name or a second call adds nothing
        // twice. The raw pointers stay valid because used_filelists shares ownership of the same
        // entries.
        if (used_.insert(it->second.get()).second) used_filelists.push_back(it->second);
    }
    return found;
}

std::string Pkgrecord::srpm() const {
    size_t slash = _srpm.rfind('/');
    return slash == std::string::npos ? _srpm : _srpm.substr(slash + 1);
}

std::string Pkgrecord::str() const {
    std::string out = "Pkgrecord<[";
    for (size_t i = 0; i < filelists.size(); ++i) out += (i ? ", " : "") + filelists[i]->str();
    return out + "]>";
}

void RpmDict::put(const std::string& key, RecordPtr record) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        items_[it->second].second = std::move(record);
    } else {
        // The position is taken before the append: with three items held, the new one gets index
        // 3. Nothing is ever removed, so stored positions stay right.
        index_[key] = items_.size();
        items_.emplace_back(key, std::move(record));
    }
}

RecordPtr RpmDict::find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : items_[it->second].second;
}

}  // namespace ovcheck
