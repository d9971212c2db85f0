#include "ovcheck/app_check/repo_check/objfacts.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "tool/exception.hpp"
#include "tool/pytext.hpp"

namespace ovcheck::app_check::repo_check {

namespace {
tool::Json opt(const std::optional<std::string>& v) { return v ? tool::Json(*v) : tool::Json(nullptr); }
tool::Json opt(const std::optional<std::vector<std::string>>& v) { return v ? tool::Json(*v) : tool::Json(nullptr); }
}  // namespace

ElfName::ElfName(std::string_view name) {
    // Texts other than the reader's names come from tests and stored records: few, kept for good.
    static std::mutex lock;
    static auto* kept = new std::unordered_set<std::string>;
    std::lock_guard<std::mutex> hold(lock);
    name_ = kept->emplace(name).first->c_str();
    value_ = name.size();
}

ElfName ElfName::standard(const char* name) {
    ElfName n;
    n.name_ = name;
    n.value_ = std::char_traits<char>::length(name);
    return n;
}

ElfName::ElfName(const tool::Json& value) {
    if (value.is_string()) {
        *this = ElfName(std::string_view(value.get_ref<const std::string&>()));
    } else if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        value_ = value.get<std::uint64_t>();
    } else {
        throw tool::TypeError("an ELF value is a name or a whole number, not " + tool::json_dumps(value));
    }
}

tool::Json SOInfo::as_dict() const {
    tool::Json d = tool::Json::object();
    d["soname"] = soname;
    d["pkg_type"] = nullptr;
    d["prov_soname"] = prov_soname();
    return d;
}

tool::Json SymInfo::as_dict() const {
    tool::Json d = tool::Json::object();
    d["function_name"] = function_name;
    d["st_shndx"] = st_shndx.json();
    d["bind"] = bind.json();
    d["type"] = type.json();
    d["prov_soname"] = opt(prov_soname);
    d["function_name_version"] = function_name_version;
    return d;
}

void ELFInfo::set_attr(const tool::Json& key, const std::optional<std::string>& text) {
    if (!key.is_string()) return;
    std::string k = tool::py_lower(key.get<std::string>());
    if (k == "dt_debug") dt_debug = true;
    else if (k == "dt_hash") dt_hash = true;
    else if (k == "dt_gnu_hash") dt_gnu_hash = true;
    else if (k == "dt_rpath" || k == "dt_runpath") {
        if (!text) throw tool::ValueError("dynamic entry " + k + " carries no path text");
        (k == "dt_rpath" ? dt_rpath : dt_runpath) = tool::py_split(*text, ":");
    }
}

void ELFInfo::add_requires(const std::string& so, const std::string& version, const std::optional<std::string>& m) {
    requires_.emplace_back(so, version, m ? *m : marker);
}

void ELFInfo::add_provides(const std::string& so, const std::string& version, const std::optional<std::string>& m) {
    provides.emplace_back(so, version, m ? *m : marker);
}

void ELFInfo::add_sym(SymInfo sym) {
    bool undef = sym.st_shndx == "SHN_UNDEF";
    auto& list = undef ? und_syms : self_syms;
    list.push_back(std::move(sym));
    if (!(undef ? und_index_ : self_index_).insert(list, list.size() - 1)) list.pop_back();
}

void ELFInfo::reserve_syms(size_t defined, size_t undefined) {
    self_syms.reserve(self_syms.size() + defined);
    und_syms.reserve(und_syms.size() + undefined);
    self_index_.reserve(self_syms, self_syms.size() + defined);
    und_index_.reserve(und_syms, und_syms.size() + undefined);
}

namespace {
size_t name_hash(const SymInfo& s) { return std::hash<std::string_view>()(s.function_name_version); }
}  // namespace

bool ELFInfo::SymIndex::insert(const std::vector<SymInfo>& list, size_t at) {
    if (at >= UINT32_MAX) throw tool::ValueError("too many symbols");
    if ((count_ + 1) * 2 > slots_.size()) grow(list, count_ + 1);
    const std::string& key = list[at].function_name_version;
    size_t mask = slots_.size() - 1;
    for (size_t i = name_hash(list[at]) & mask;; i = (i + 1) & mask) {
        std::uint32_t v = slots_[i];
        if (v == 0) {
            slots_[i] = static_cast<std::uint32_t>(at + 1);
            ++count_;
            return true;
        }
        // A position the list no longer holds (it was shortened from outside) matches nothing.
        if (v - 1 < list.size() && v - 1 != at && list[v - 1].function_name_version == key) return false;
    }
}

void ELFInfo::SymIndex::reserve(const std::vector<SymInfo>& list, size_t n) {
    if (n * 2 > slots_.size()) grow(list, n);
}

void ELFInfo::SymIndex::grow(const std::vector<SymInfo>& list, size_t want) {
    size_t size = std::max<size_t>(std::bit_ceil(want * 2), 16);
    std::vector<std::uint32_t> old(size, 0);
    old.swap(slots_);
    size_t mask = size - 1;
    for (std::uint32_t v : old) {
        if (v == 0 || v - 1 >= list.size()) continue;
        size_t i = name_hash(list[v - 1]) & mask;
        while (slots_[i]) i = (i + 1) & mask;
        slots_[i] = v;
    }
}

std::vector<const SOInfo*> ELFInfo::needed() const {
    std::vector<const SOInfo*> out;
    for (auto& r : requires_)
        if (r.soname != "rtld") out.push_back(&r);
    return out;
}

std::vector<std::string> ELFInfo::needed_list() const {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto* r : needed())
        if (seen.insert(r->soname).second) out.push_back(r->soname);
    return out;
}

std::vector<const SymInfo*> ELFInfo::external_syms() const {
    std::vector<const SymInfo*> out;
    for (auto& s : self_syms)
        if ((s.type == "STT_FUNC" || s.type == "STT_LOOS") && (s.bind == "STB_GLOBAL" || s.bind == "STB_WEAK"))
            out.push_back(&s);
    return out;
}

std::vector<const SymInfo*> ELFInfo::all_func_list() const {
    std::vector<const SymInfo*> out;
    for (auto& s : self_syms) out.push_back(&s);
    for (auto& s : und_syms) out.push_back(&s);
    return out;
}

tool::Json ELFInfo::as_dict() const {
    auto caps = [](const std::vector<SOInfo>& list) {
        tool::Json a = tool::Json::array();
        for (auto& s : list) a.push_back(s.prov_soname());
        return a;
    };
    auto syms = [](const std::vector<SymInfo>& list) {
        tool::Json a = tool::Json::array();
        for (auto& s : list) a.push_back(s.as_dict());
        return a;
    };
    tool::Json d = tool::Json::object();
    d["app_path"] = app_path;
    d["elf_name"] = elf_name;
    d["requires"] = caps(requires_);
    d["provides"] = caps(provides);
    d["machine"] = machine;
    d["is_dso"] = is_dso;
    d["dt_debug"] = dt_debug;
    d["dt_hash"] = dt_hash;
    d["dt_gnu_hash"] = dt_gnu_hash;
    d["soname"] = opt(soname);
    d["interp"] = opt(interp);
    d["marker"] = marker;
    d["runpath"] = opt(runpath());
    d["rpath"] = opt(rpath());
    d["ei_osabi"] = ei_osabi;
    d["und_syms"] = syms(und_syms);
    d["self_syms"] = syms(self_syms);
    return d;
}

}  // namespace ovcheck::app_check::repo_check
