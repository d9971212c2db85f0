#pragma once
// What repository mode learns about one ELF file: its library capabilities, its dynamic symbols
// and a few facts of its header and dynamic section.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// A shared library dependency.
class SOInfo {
public:
    /// `marker`: "(64bit)" or "" (elf_marker).
    SOInfo(std::string soname, std::string version = "", std::string marker = "")
        : soname(std::move(soname)), version(std::move(version)), marker(std::move(marker)) {}
    /// The capability string: soname(version)marker.
    std::string prov_soname() const { return soname + "(" + version + ")" + marker; }
    /// [soname, version, marker].
    std::vector<std::string> soname_list() const { return {soname, version, marker}; }
    /// {"soname", "pkg_type": null, "prov_soname"}: the record's form in reports.
    tool::Json as_dict() const;
    /// Equal by capability string.
    bool operator==(const SOInfo& o) const { return prov_soname() == o.prov_soname(); }
    /// The record's text in log lines.
    std::string str() const { return "SOInfo<" + prov_soname() + ">"; }

    std::string soname, version, marker;
};

/// A value as the ELF reader names it: its standard name, or its number where none exists. One
/// word and no heap object of its own, as a record holds three per symbol: a standard name
/// points at the reader's static table, a number below 2^63 is held in place, and any other
/// text or number is one kept copy per distinct value.
class ElfName {
public:
    /// A number; from 2^63 up a kept copy.
    ElfName(std::uint64_t number);
    /// A number (the ELF constants, never negative).
    ElfName(int number) : ElfName(static_cast<std::uint64_t>(number)) {}
    /// Any text, as a kept copy: one per distinct text for the life of the process.
    ElfName(std::string_view name);
    ElfName(const char* name) : ElfName(std::string_view(name)) {}
    ElfName(const std::string& name) : ElfName(std::string_view(name)) {}
    /// A text or a whole number that is not negative; TypeError otherwise.
    ElfName(const tool::Json& value);
    /// `name` has static storage (the reader's tables) and no NUL inside: kept without a copy.
    static ElfName standard(const char* name);

    /// Whether it holds a name (else a number).
    bool is_string() const;
    bool is_number() const { return !is_string(); }
    /// The name; empty for a number.
    std::string_view text() const;
    /// The number; 0 for a name.
    std::uint64_t number() const;
    /// The name as a JSON text, or the number.
    tool::Json json() const { return is_string() ? tool::Json(std::string(text())) : tool::Json(number()); }

    /// A name equals only that text, a number only that number.
    bool operator==(std::string_view name) const { return is_string() && text() == name; }
    bool operator==(const char* name) const { return *this == std::string_view(name); }
    bool operator==(const std::string& name) const { return *this == std::string_view(name); }
    bool operator==(std::uint64_t number) const { return is_number() && this->number() == number; }
    bool operator==(int number) const { return number >= 0 && *this == static_cast<std::uint64_t>(number); }
    bool operator==(const ElfName& o) const { return is_string() ? o == text() : o == number(); }
    friend std::ostream& operator<<(std::ostream& os, const ElfName& v) {
        return v.is_string() ? os << v.text() : os << v.number();
    }

    /// A kept value (see the encoding below).
    struct Kept;

private:
    ElfName() = default;
    // Top bit set: a number in the other bits. Next bit set: a Kept record (user-space addresses
    // never reach these bits). Neither: a static NUL-terminated name.
    static constexpr std::uint64_t kNumber = std::uint64_t(1) << 63, kKept = std::uint64_t(1) << 62;
    const Kept* kept() const { return reinterpret_cast<const Kept*>(bits_ & ~kKept); }
    std::uint64_t bits_ = 0;
};

/// A text of a symbol record, one word: it points into a block of texts the record shares with
/// the other symbols read from the same file, each text preceded by its length, so that a symbol
/// costs no heap object of its own. The default value is no text at all (an unversioned
/// symbol's `prov_soname`).
class SymText {
public:
    SymText() = default;
    /// `data` follows its length as a 32-bit number in host order (see put()).
    explicit SymText(const char* data) : data_(data) {}
    /// Writes the length and the bytes of `text` at `at` (room: size_for(text)) and moves `at`
    /// past them; the text written.
    static SymText put(char*& at, std::string_view text);
    /// The room put() takes for `text`.
    static size_t size_for(std::string_view text) { return sizeof(std::uint32_t) + text.size(); }

    /// Whether it holds a text (an empty one included).
    bool has_value() const { return data_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    /// The text's length; 0 without one.
    size_t size() const {
        std::uint32_t n = 0;
        if (data_) std::memcpy(&n, data_ - sizeof n, sizeof n);
        return n;
    }
    bool empty() const { return size() == 0; }
    /// The text, valid while the block it points into lives; empty without one.
    std::string_view view() const { return data_ ? std::string_view(data_, size()) : std::string_view(); }
    std::string_view operator*() const { return view(); }
    operator std::string_view() const { return view(); }
    operator std::string() const { return std::string(view()); }

    /// A missing text equals no text, not even an empty one.
    bool operator==(std::string_view o) const { return data_ && view() == o; }
    bool operator==(const char* o) const { return *this == std::string_view(o); }
    bool operator==(const std::string& o) const { return *this == std::string_view(o); }
    bool operator==(const SymText& o) const { return has_value() == o.has_value() && view() == o.view(); }
    friend std::ostream& operator<<(std::ostream& os, const SymText& t) { return t ? os << t.view() : os << "None"; }

private:
    const char* data_ = nullptr;
};

/// Symbol information.
class SymInfo {
public:
    /// The texts copied into a block of their own; `st_shndx`, `bind` and `type`: the reader's
    /// names, or numbers where none exists; `prov_soname`: null for a symbol bound to no version.
    SymInfo(std::string_view function_name, ElfName st_shndx, ElfName bind, ElfName type,
            std::optional<std::string_view> prov_soname, std::string_view function_name_version);
    /// The texts as views of `texts` (SymText::put), which the record keeps alive: the reader's
    /// one block per file.
    SymInfo(SymText function_name, ElfName st_shndx, ElfName bind, ElfName type, SymText prov_soname,
            SymText function_name_version, std::shared_ptr<const char[]> texts)
        : function_name(function_name),
          st_shndx(st_shndx),
          bind(bind),
          type(type),
          prov_soname(prov_soname),
          function_name_version(function_name_version),
          texts_(std::move(texts)) {}
    /// {"function_name", "st_shndx", "bind", "type", "prov_soname" (null without a version),
    /// "function_name_version"}.
    tool::Json as_dict() const;
    /// Equal by function_name_version (name@version, or the plain name).
    bool operator==(const SymInfo& o) const { return function_name_version.view() == o.function_name_version.view(); }
    /// The record's text in log lines.
    std::string str() const {
        return "SymInfo<function_name_version=" + std::string(function_name_version.view()) + ", >";
    }

    SymText function_name;
    ElfName st_shndx, bind, type;
    SymText prov_soname;
    SymText function_name_version;

private:
    std::shared_ptr<const char[]> texts_;
};

/// The data of one ELF file.
class ELFInfo {
public:
    /// An empty record of the file at `elf_name`, found in `app_path` (the application or package).
    ELFInfo(std::string app_path, std::string elf_name)
        : app_path(std::move(app_path)), elf_name(std::move(elf_name)) {}

    /// Sets an attribute value: the hash, debug and search-path tags, by name without case; `text` is the
    /// entry's path text (ValueError when a search-path entry carries none).
    void set_attr(const tool::Json& key, const std::optional<std::string>& text);
    /// Adds an object this file depends on; an absent marker copies the record's marker now.
    void add_requires(const std::string& soname, const std::string& version,
                      const std::optional<std::string>& marker = std::nullopt);
    /// Adds an object this file provides for others to depend on.
    void add_provides(const std::string& soname, const std::string& version,
                      const std::optional<std::string>& marker = std::nullopt);
    /// Adds a symbol object: the first symbol of a function_name_version per list stays.
    void add_sym(SymInfo sym);
    /// Room for `defined` more defined and `undefined` more undefined symbols.
    void reserve_syms(size_t defined, size_t undefined);
    /// Lets go of the indexes add_sym keeps its lists by (the next add_sym builds them anew): a
    /// finished record keeps only what it holds.
    void release_index();

    /// The ELF objects depended on: requirements without the "rtld" one.
    std::vector<const SOInfo*> needed() const;
    /// The names of the ELF objects depended on: distinct, in first-occurrence order.
    std::vector<std::string> needed_list() const;
    /// The DT_RPATH directories; nothing when the file has no such entry.
    const std::optional<std::vector<std::string>>& rpath() const { return dt_rpath; }
    /// The DT_RUNPATH directories; nothing when the file has no such entry.
    const std::optional<std::vector<std::string>>& runpath() const { return dt_runpath; }
    /// The symbols others can link against.
    std::vector<const SymInfo*> external_syms() const;
    /// Every function of the ELF file: defined, then undefined.
    std::vector<const SymInfo*> all_func_list() const;
    /// Every field by name, capabilities as their strings and symbols as SymInfo::as_dict.
    tool::Json as_dict() const;
    /// The record's text in log lines.
    std::string str() const { return "<ELFInfo(" + app_path + ", " + elf_name + ")>"; }

    std::string app_path;
    std::string elf_name;
    std::vector<SOInfo> requires_;
    std::vector<SOInfo> provides;
    std::vector<SymInfo> self_syms;
    std::vector<SymInfo> und_syms;
    tool::Json machine = nullptr;
    bool is_dso = false;
    bool dt_debug = false;
    bool dt_hash = false;
    bool dt_gnu_hash = false;
    std::optional<std::string> soname;
    std::optional<std::string> interp;
    std::string marker;
    std::optional<std::vector<std::string>> dt_runpath;
    std::optional<std::vector<std::string>> dt_rpath;
    tool::Json ei_osabi = nullptr;

private:
    /// The positions in one symbol list, hashed by function_name_version: open addressing over
    /// the list itself, so no name is copied and a copied record keeps a valid index.
    class SymIndex {
    public:
        /// Adds position `at` of `list` unless an earlier position has the same identity.
        bool insert(const std::vector<SymInfo>& list, size_t at);
        void reserve(const std::vector<SymInfo>& list, size_t n);
        void release() {
            std::vector<std::uint64_t>().swap(slots_);
            count_ = 0;
            released_ = true;
        }

    private:
        void grow(const std::vector<SymInfo>& list, size_t want);
        // Hash (32 bits, also the slot) above position + 1; 0 is free: a probe compares names
        // only where the hashes agree.
        std::vector<std::uint64_t> slots_;
        size_t count_ = 0;
        bool released_ = false;
    };
    SymIndex self_index_, und_index_;
};

}  // namespace ovcheck
