#pragma once
// What repository mode learns about one ELF file: its library capabilities, its dynamic symbols
// and a few facts of its header and dynamic section.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tool/pyjson.hpp"

namespace ovcheck::app_check::repo_check {

/// 动态依赖库信息
class SOInfo {
public:
    SOInfo(std::string soname, std::string version = "", std::string marker = "")
        : soname(std::move(soname)), version(std::move(version)), marker(std::move(marker)) {}
    /// The capability string: soname(version)marker.
    std::string prov_soname() const { return soname + "(" + version + ")" + marker; }
    std::vector<std::string> soname_list() const { return {soname, version, marker}; }
    tool::Json as_dict() const;
    bool operator==(const SOInfo& o) const { return prov_soname() == o.prov_soname(); }
    std::string str() const { return "SOInfo<" + prov_soname() + ">"; }

    std::string soname, version, marker;
};

/// A value as the ELF reader names it: its standard name, or its number where none exists. Two
/// words and no heap object of its own, as a record holds three per symbol: a standard name
/// points at the reader's static table, any other text at one kept copy per distinct text.
class ElfName {
public:
    ElfName(std::uint64_t number) : value_(number) {}
    ElfName(int number) : ElfName(static_cast<std::uint64_t>(number)) {}
    ElfName(std::string_view name);
    ElfName(const char* name) : ElfName(std::string_view(name)) {}
    ElfName(const std::string& name) : ElfName(std::string_view(name)) {}
    /// A text or a whole number that is not negative; TypeError otherwise.
    ElfName(const tool::Json& value);
    /// `name` has static storage (the reader's tables): kept without a copy.
    static ElfName standard(const char* name);

    bool is_string() const { return name_ != nullptr; }
    bool is_number() const { return name_ == nullptr; }
    /// The name; empty for a number.
    std::string_view text() const { return name_ ? std::string_view(name_, value_) : std::string_view(); }
    std::uint64_t number() const { return name_ ? 0 : value_; }
    tool::Json json() const { return name_ ? tool::Json(std::string(text())) : tool::Json(value_); }

    bool operator==(std::string_view name) const { return name_ && text() == name; }
    bool operator==(const char* name) const { return *this == std::string_view(name); }
    bool operator==(const std::string& name) const { return *this == std::string_view(name); }
    bool operator==(std::uint64_t number) const { return !name_ && value_ == number; }
    bool operator==(int number) const { return number >= 0 && *this == static_cast<std::uint64_t>(number); }
    bool operator==(const ElfName& o) const { return is_string() ? o == text() : o == value_; }
    friend std::ostream& operator<<(std::ostream& os, const ElfName& v) {
        return v.name_ ? os << v.text() : os << v.value_;
    }

private:
    ElfName() = default;
    const char* name_ = nullptr;  // null: a number
    std::uint64_t value_ = 0;     // the number, or the name's length
};

/// 符号信息
class SymInfo {
public:
    /// `st_shndx`, `bind` and `type`: the reader's names, or numbers where none exists;
    /// `prov_soname`: null for a symbol bound to no version.
    SymInfo(std::string function_name, ElfName st_shndx, ElfName bind, ElfName type,
            std::optional<std::string> prov_soname, std::string function_name_version)
        : function_name(std::move(function_name)), st_shndx(std::move(st_shndx)), bind(std::move(bind)),
          type(std::move(type)), prov_soname(std::move(prov_soname)),
          function_name_version(std::move(function_name_version)) {}
    tool::Json as_dict() const;
    bool operator==(const SymInfo& o) const { return function_name_version == o.function_name_version; }
    std::string str() const { return "SymInfo<function_name_version=" + function_name_version + ", >"; }

    std::string function_name;
    ElfName st_shndx, bind, type;
    std::optional<std::string> prov_soname;
    std::string function_name_version;
};

/// ELF文件数据
class ELFInfo {
public:
    ELFInfo(std::string app_path, std::string elf_name)
        : app_path(std::move(app_path)), elf_name(std::move(elf_name)) {}

    /// 设置属性值: the hash, debug and search-path tags, by name without case; `text` is the
    /// entry's path text (ValueError when a search-path entry carries none).
    void set_attr(const tool::Json& key, const std::optional<std::string>& text);
    /// 添加自身依赖的对象; an absent marker copies the record's marker now.
    void add_requires(const std::string& soname, const std::string& version,
                      const std::optional<std::string>& marker = std::nullopt);
    /// 添加供外部依赖的对象
    void add_provides(const std::string& soname, const std::string& version,
                      const std::optional<std::string>& marker = std::nullopt);
    /// 添加符号对象: the first symbol of a function_name_version per list stays.
    void add_sym(SymInfo sym);
    /// Room for `defined` more defined and `undefined` more undefined symbols.
    void reserve_syms(size_t defined, size_t undefined);

    /// 获取依赖的elf对象列表: requirements without the "rtld" one.
    std::vector<const SOInfo*> needed() const;
    /// 获取依赖的elf字符串列表: distinct, in first-occurrence order.
    std::vector<std::string> needed_list() const;
    const std::optional<std::vector<std::string>>& rpath() const { return dt_rpath; }
    const std::optional<std::vector<std::string>>& runpath() const { return dt_runpath; }
    /// 可被链接的符号列表
    std::vector<const SymInfo*> external_syms() const;
    /// elf文件中的所有函数: defined, then undefined.
    std::vector<const SymInfo*> all_func_list() const;
    tool::Json as_dict() const;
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

    private:
        void grow(const std::vector<SymInfo>& list, size_t want);
        std::vector<std::uint32_t> slots_;  // position + 1; 0 is free
        size_t count_ = 0;
    };
    SymIndex self_index_, und_index_;
};

}  // namespace ovcheck::app_check::repo_check
