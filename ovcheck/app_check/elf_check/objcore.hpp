#pragma once
// The ELF queries of the application check: dynamic-section strings, dynamic symbols and the
// executables and libraries of a file's RPATH directories. One thin layer over libelf (gelf),
// both classes and byte orders; the repository-mode reader uses it as well.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tool/ordered_map.hpp"

struct Elf;

namespace ovcheck {

/// One ELF file opened read-only. Open and parse failures: tool::OSError, ParseELFError.
class ElfFile {
public:
    explicit ElfFile(const std::string& path);
    ~ElfFile();
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    /// The strings of the ".dynamic" entries tagged `tag` (DT_NEEDED, DT_RPATH, DT_RUNPATH, ...)
    /// in section order, up to the first DT_NULL; empty without such a section (or without
    /// section headers, or when it has no contents in the file).
    std::vector<std::string> dynamic_strings(std::int64_t tag) const;

    struct Symbol {
        std::string name;
        std::uint32_t shndx;
    };
    /// The symbols of ".dynsym" in table order (plain names, without versions).
    std::vector<Symbol> dynamic_symbols() const;

private:
    // The section of that name and type other than SHT_NOBITS, or null.
    void* section(const char* name) const;

    std::string path_;
    int fd_ = -1;
    Elf* elf_ = nullptr;
};

using RpathDict = tool::OrderedMap<std::string>;

class ELFBase {
public:
    /// Comparisons of a symbol's section index with SHN_UNDEF.
    using Comparison = bool (*)(std::uint32_t, std::uint32_t);
    static bool eq(std::uint32_t a, std::uint32_t b) { return a == b; }
    static bool ne(std::uint32_t a, std::uint32_t b) { return a != b; }

    /// The values of the "needed", "rpath" or "runpath" entries, duplicates kept.
    static std::vector<std::string> get_dep_obj(const std::string& elf_path, const std::string& obj_name);
    /// The names of the dynamic symbols whose section index compares true with SHN_UNDEF, each
    /// once, in table order.
    static std::vector<std::string> get_func_obj(const std::string& elf_path, Comparison func_st_shndx);
    /// The RPATH strings split at every ":", empty pieces kept.
    static std::vector<std::string> get_rpath_list(const std::vector<std::string>& rpath_list);
    /// File name -> path of the executables and shared libraries directly in the RPATH
    /// directories; empty (and logged) when a directory cannot be resolved or walked.
    static RpathDict format_rpath(const std::string& elf_path, const std::vector<std::string>& rpath_list);
};

/// `path` made absolute and canonical from the left: "." dropped, ".." removes the last kept
/// component, existing links resolved, missing components kept. tool::OSError (ELOOP) on a
/// link loop, and on a status query the system refuses.
std::string resolve_dir(const std::string& path);

}  // namespace ovcheck
