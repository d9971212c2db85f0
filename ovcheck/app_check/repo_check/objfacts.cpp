/*
 * Implements the records an ELF file is read into: capabilities, symbols, and the compact values
 * and texts they are made of. A reader fills an ELFInfo through set_attr(), add_requires(),
 * add_provides() and add_sym(); the last puts a symbol in the defined or the undefined list and
 * lets that list's hash index reject a repeat. Symbol texts sit in shared blocks with a length
 * before each, and an ElfName packs a label, a kept text or a number into one word. The as_dict()
 * methods turn the finished records into JSON.
 */
#include "ovcheck/app_check/repo_check/objfacts.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

namespace ovcheck {

namespace {
// An absent value becomes null, which keeps it apart from an empty text or list.
tool::Json opt(const std::optional<std::string>& v) { return v ? tool::Json(*v) : tool::Json(nullptr); }
tool::Json opt(const std::optional<std::vector<std::string>>& v) { return v ? tool::Json(*v) : tool::Json(nullptr); }
}  // namespace

// For a text, the characters run on past the one declared element into the extra room keep_text()
// allocates.
struct ElfName::Kept {
    bool is_text;
    std::uint64_t value;  // the number, or the text's length
    char text[1];
};

namespace {
// Texts other than the reader's names, and numbers of 2^63 and more, come from tests and stored
// records: few, kept for good.
std::mutex kept_lock;

// Equal texts share one entry. Neither the map nor its entries are ever freed, so an ElfName can
// hold the bare address and be copied freely.
const ElfName::Kept* keep_text(std::string_view name) {
    static auto* kept = new std::unordered_map<std::string, ElfName::Kept*>;
    std::lock_guard<std::mutex> hold(kept_lock);
    auto [it, fresh] = kept->try_emplace(std::string(name), nullptr);
    if (fresh) {
        void* mem = ::operator new(offsetof(ElfName::Kept, text) + name.size() + 1);
        auto* k = static_cast<ElfName::Kept*>(mem);
        k->is_text = true;
        k->value = name.size();
        name.copy(k->text, name.size());
        k->text[name.size()] = '\0';
        it->second = k;
    }
    return it->second;
}

const ElfName::Kept* keep_number(std::uint64_t number) {
    static auto* kept = new std::unordered_map<std::uint64_t, ElfName::Kept*>;
    std::lock_guard<std::mutex> hold(kept_lock);
    auto& k = (*kept)[number];
    if (!k) k = new ElfName::Kept{false, number, {}};
    return k;
}
}  // namespace

// Small numbers live in the word itself under the top bit: 5 is stored as 2^63 + 5. From 2^63 on
// that bit is taken by the number, so the word holds the address of a kept entry instead.
ElfName::ElfName(std::uint64_t number) {
    bits_ = number < kNumber ? number | kNumber : reinterpret_cast<std::uintptr_t>(keep_number(number)) | kKept;
}

ElfName::ElfName(std::string_view name) : bits_(reinterpret_cast<std::uintptr_t>(keep_text(name)) | kKept) {}

// Stores the address untagged. The label must be NUL-terminated, outlive every copy of the name,
// and have an address with neither tag bit set, or it would be read as another kind.
ElfName ElfName::standard(const char* name) {
    ElfName n;
    n.bits_ = reinterpret_cast<std::uintptr_t>(name);
    return n;
}

bool ElfName::is_string() const {
    // kNumber has to be tested before kKept: in a number the lower bits are its value and may
    // happen to cover kKept.
    if (bits_ & kNumber) return false;
    return !(bits_ & kKept) || kept()->is_text;
}

std::string_view ElfName::text() const {
    if (bits_ & kNumber) return {};
    if (!(bits_ & kKept)) return reinterpret_cast<const char*>(bits_);
    const Kept* k = kept();
    return k->is_text ? std::string_view(k->text, k->value) : std::string_view();
}

// A text also gives 0, so only is_string() tells it from a real zero.
std::uint64_t ElfName::number() const {
    if (bits_ & kNumber) return bits_ & ~kNumber;
    if (bits_ & kKept && !kept()->is_text) return kept()->value;
    return 0;
}

// A name goes through keep_text() even when it spells a standard label. Negative numbers,
// fractions, booleans and null end in the error.
ElfName::ElfName(const tool::Json& value) {
    if (value.is_string()) {
        *this = ElfName(std::string_view(value.get_ref<const std::string&>()));
    } else if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        *this = ElfName(value.get<std::uint64_t>());
    } else {
        throw tool::TypeError("an ELF value is a name or a whole number, not " + tool::json_dumps(value));
    }
}

// Writes a 4-byte length and then the characters, with no NUL, and moves `at` past both: "open"
// advances it by 8, and the result points 4 bytes in. The caller must have made room and kept the
// length within 32 bits. The length is copied with memcpy because `at` may be unaligned.
SymText SymText::put(char*& at, std::string_view text) {
    auto n = static_cast<std::uint32_t>(text.size());
    std::memcpy(at, &n, sizeof n);
    at += sizeof n;
    SymText t(at);
    text.copy(at, text.size());
    at += text.size();
    return t;
}

tool::Json SOInfo::as_dict() const {
    tool::Json d = tool::Json::object();
    d["soname"] = soname;
    d["pkg_type"] = nullptr;
    d["prov_soname"] = prov_soname();
    return d;
}

// Gives a single symbol a block of its own, where the file reader shares one block among a whole
// file's symbols. Without a prov_soname nothing is written for it.
SymInfo::SymInfo(std::string_view function_name, ElfName st_shndx, ElfName bind, ElfName type,
                 std::optional<std::string_view> prov_soname, std::string_view function_name_version)
    : st_shndx(st_shndx), bind(bind), type(type) {
    for (auto t : {function_name, function_name_version, prov_soname.value_or("")})
        if (t.size() >= UINT32_MAX) throw tool::ValueError("symbol text too long");
    auto block = std::make_shared_for_overwrite<char[]>(SymText::size_for(function_name) +
                                                        SymText::size_for(function_name_version) +
                                                        (prov_soname ? SymText::size_for(*prov_soname) : 0));
    char* at = block.get();
    this->function_name = SymText::put(at, function_name);
    if (prov_soname) this->prov_soname = SymText::put(at, *prov_soname);
    this->function_name_version = SymText::put(at, function_name_version);
    texts_ = std::move(block);
}

tool::Json SymInfo::as_dict() const {
    tool::Json d = tool::Json::object();
    d["function_name"] = std::string(function_name);
    d["st_shndx"] = st_shndx.json();
    d["bind"] = bind.json();
    d["type"] = type.json();
    d["prov_soname"] = prov_soname ? tool::Json(std::string(prov_soname)) : tool::Json(nullptr);
    d["function_name_version"] = std::string(function_name_version);
    return d;
}

// Keys that are not text are ignored, as are names not listed here. A path list is split at
// colons, so /opt/a:/opt/b gives two entries, and a later entry of the same tag replaces the
// earlier one.
void ELFInfo::set_attr(const tool::Json& key, const std::optional<std::string>& text) {
    if (!key.is_string()) return;
    std::string k = tool::ascii_lower(key.get<std::string>());
    if (k == "dt_debug")
        dt_debug = true;
    else if (k == "dt_hash")
        dt_hash = true;
    else if (k == "dt_gnu_hash")
        dt_gnu_hash = true;
    else if (k == "dt_rpath" || k == "dt_runpath") {
        if (!text) throw tool::ValueError("dynamic entry " + k + " carries no path text");
        (k == "dt_rpath" ? dt_rpath : dt_runpath) = tool::py_split(*text, ":");
    }
}

void ELFInfo::add_requires(const std::string& soname, const std::string& version,
                           const std::optional<std::string>& marker) {
    // No marker means the file's own, so that must be set before capabilities are added; an empty
    // one means no suffix at all.
    requires_.emplace_back(soname, version, marker ? *marker : this->marker);
}

void ELFInfo::add_provides(const std::string& soname, const std::string& version,
                           const std::optional<std::string>& marker) {
    provides.emplace_back(soname, version, marker ? *marker : this->marker);
}

// The symbol is appended first because the index stores positions and reads the name from the
// list; a repeat is then taken off again, so the first one stays. Identity is the name with its
// version: open@V1 and open@V2 are both kept.
void ELFInfo::add_sym(SymInfo sym) {
    bool undef = sym.st_shndx == "SHN_UNDEF";
    auto& list = undef ? und_syms : self_syms;
    list.push_back(std::move(sym));
    if (!(undef ? und_index_ : self_index_).insert(list, list.size() - 1)) list.pop_back();
}

// The counts are additions to what the lists already hold.
void ELFInfo::reserve_syms(size_t defined, size_t undefined) {
    self_syms.reserve(self_syms.size() + defined);
    und_syms.reserve(und_syms.size() + undefined);
    self_index_.reserve(self_syms, self_syms.size() + defined);
    und_index_.reserve(und_syms, und_syms.size() + undefined);
}

namespace {
std::uint32_t name_hash(const SymInfo& s) {
    size_t h = std::hash<std::string_view>()(s.function_name_version.view());
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}
// The hash fills the upper half and the position plus one the lower, so 0 can mean an empty slot:
// hash 0xAB at position 0 gives 0xAB00000001.
std::uint64_t slot_value(std::uint32_t hash, size_t at) { return (std::uint64_t(hash) << 32) | (at + 1); }
}  // namespace

// The lists are untouched, and a later add_sym() rebuilds the index it needs from them.
void ELFInfo::release_index() {
    self_index_.release();
    und_index_.release();
}

// Open addressing with linear probing; false means an earlier position has the same versioned
// name.
bool ELFInfo::SymIndex::insert(const std::vector<SymInfo>& list, size_t at) {
    // The position plus one must fit the slot's lower 32 bits.
    if (at >= UINT32_MAX) throw tool::ValueError("too many symbols");
    if (released_) {
        // Every earlier position, each identity once as add_sym kept them, goes back in first.
        released_ = false;
        grow(list, std::max(at + 1, slots_.size() / 2));
        size_t mask = slots_.size() - 1;
        for (size_t p = 0; p < at; ++p) {
            std::uint32_t h = name_hash(list[p]);
            size_t i = h & mask;
            while (slots_[i]) i = (i + 1) & mask;
            slots_[i] = slot_value(h, p);
        }
        count_ = at;
    }
    // Keeps the table at most half full, so probing always meets an empty slot and ends. With 16
    // slots, the ninth entry makes 18 > 16 and grows the table to 32.
    if ((count_ + 1) * 2 > slots_.size()) grow(list, count_ + 1);
    std::string_view key = list[at].function_name_version.view();
    const std::uint32_t h = name_hash(list[at]);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        std::uint64_t v = slots_[i];
        if (v == 0) {
            slots_[i] = slot_value(h, at);
            ++count_;
            return true;
        }
        // A position the list no longer holds (it was shortened from outside) matches nothing.
        size_t p = static_cast<std::uint32_t>(v) - 1;
        // Comparing hashes first spares most text comparisons. A stale slot can name position `at`
        // itself after the list was shortened; without p != at the new symbol would match itself
        // and be dropped.
        if (static_cast<std::uint32_t>(v >> 32) == h && p < list.size() && p != at &&
            list[p].function_name_version.view() == key)
            return false;
    }
}

void ELFInfo::SymIndex::reserve(const std::vector<SymInfo>& list, size_t n) {
    if (n * 2 > slots_.size()) grow(list, n);
}

void ELFInfo::SymIndex::grow(const std::vector<SymInfo>& list, size_t want) {
    // A power of two lets the mask replace a division: room for 100 entries means 200 rounded up
    // to 256.
    size_t size = std::max<size_t>(std::bit_ceil(want * 2), 16);
    std::vector<std::uint64_t> old(size, 0);
    old.swap(slots_);
    size_t mask = size - 1;
    for (std::uint64_t v : old) {
        // Positions past the end of the list are dropped here. The others move by the hash stored
        // in the slot, without reading their names again.
        if (v == 0 || static_cast<std::uint32_t>(v) - 1 >= list.size()) continue;
        size_t i = (v >> 32) & mask;
        while (slots_[i]) i = (i + 1) & mask;
        slots_[i] = v;
    }
}

// Leaves out the rtld entry, which asks for a loader feature and not for a library. The pointers
// go into requires_, so adding a requirement may invalidate them.
std::vector<const SOInfo*> ELFInfo::needed() const {
    std::vector<const SOInfo*> out;
    for (auto& r : requires_)
        if (r.soname != "rtld") out.push_back(&r);
    return out;
}

// A library has one requirement for itself and more for its versions, so repeats are dropped and
// first-occurrence order is kept.
std::vector<std::string> ELFInfo::needed_list() const {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto* r : needed())
        if (seen.insert(r->soname).second) out.push_back(r->soname);
    return out;
}

// STT_LOOS has the same value as GNU's indirect function type, so those count as functions too.
// The pointers last only while self_syms is unchanged.
std::vector<const SymInfo*> ELFInfo::external_syms() const {
    std::vector<const SymInfo*> out;
    for (auto& s : self_syms)
        if ((s.type == "STT_FUNC" || s.type == "STT_LOOS") && (s.bind == "STB_GLOBAL" || s.bind == "STB_WEAK"))
            out.push_back(&s);
    return out;
}

// Defined symbols come before undefined ones; the pointers go into both lists.
std::vector<const SymInfo*> ELFInfo::all_func_list() const {
    std::vector<const SymInfo*> out;
    for (auto& s : self_syms) out.push_back(&s);
    for (auto& s : und_syms) out.push_back(&s);
    return out;
}

tool::Json ELFInfo::as_dict() const {
    // Capabilities are flattened to their joined strings, without separate soname and version
    // fields.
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

}  // namespace ovcheck
