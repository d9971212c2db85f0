#pragma once
// The one ELF reading layer of the application checker (libelf through gelf): header facts,
// program headers, sections by position or name, dynamic entries, dynamic symbols and the GNU
// version tables, for either class and byte order. Values are named as the ELF standard
// names them; a value without a name is given as its number.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/base/bigroom.hpp"
#include "tool/base/ordered_map.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/regular.hpp"

typedef struct Elf Elf;

namespace ovcheck {

/// A section header as the reader needs it: its place in the table, type, name and offset.
struct ElfSection {
    size_t index = 0;
    uint32_t type = 0;
    std::string name;
    uint64_t offset = 0;
};

/// One dynamic entry; `text` is the string a DT_NEEDED, DT_SONAME, DT_RPATH or DT_RUNPATH names.
struct ElfDyn {
    int64_t tag = 0;
    uint64_t value = 0;
    std::optional<std::string> text;
};

/// `name` points into the file's string table: valid while its ElfImage lives and reads no other
/// string table (a symbol table of another string table).
struct ElfSym {
    std::string_view name;
    uint32_t shndx = 0;
    unsigned bind = 0;
    unsigned type = 0;
};

/// A version needed from a file (vna_name, vna_other).
struct ElfVernaux {
    std::string name;
    uint16_t other = 0;
};
/// The versions needed from one file, in table order.
struct ElfVerneed {
    std::string file;
    std::vector<ElfVernaux> aux;
};
/// A version definition: its own name first, then its parents.
struct ElfVerdef {
    uint16_t flags = 0;
    uint16_t ndx = 0;
    std::vector<std::string> names;
};

/// One ELF file read through libelf from a descriptor the caller keeps open for its life.
/// Section readers hand back copies, except ElfSym's names (see there).
class ElfImage {
public:
    /// Reads the file open on `fd` (not owned). ParseELFError when it is no ELF file or its
    /// header cannot be read; `path` only names the file in messages.
    ElfImage(int fd, const std::string& path);
    /// Ends the libelf handle; the descriptor stays open. The symbol and string table room is
    /// kept for the next file of this thread.
    ~ElfImage();
    ElfImage(const ElfImage&) = delete;
    ElfImage& operator=(const ElfImage&) = delete;

    /// The header's fields as stored (ET_*, EM_*, ELFCLASS*, ELFOSABI_*).
    unsigned e_type() const { return e_type_; }
    /// EM_*.
    unsigned e_machine() const { return e_machine_; }
    /// ELFCLASS32 or ELFCLASS64.
    unsigned ei_class() const { return ei_class_; }
    /// ELFOSABI_*.
    unsigned ei_osabi() const { return ei_osabi_; }

    /// The paths the PT_INTERP headers name, in table order (ParseELFError when unreadable).
    std::vector<std::string> interp_paths() const;
    /// Every section in header-table order.
    const std::vector<ElfSection>& sections() const;
    /// The first section of that name.
    std::optional<ElfSection> section_by_name(const std::string& name) const;

    /// Entries up to the first DT_NULL; a section without contents (SHT_NOBITS) has none.
    std::vector<ElfDyn> dynamic(const ElfSection& sec) const;
    /// Symbols in table order from index 0.
    std::vector<ElfSym> symbols(const ElfSection& sec) const;
    /// The same into `out` (cleared first), whose room is reused.
    void symbols(const ElfSection& sec, std::vector<ElfSym>& out) const;
    /// The stored version index of every symbol, hidden bit included.
    std::vector<uint16_t> versym(const ElfSection& sec) const;
    /// The same into `out` (cleared first), whose room is reused.
    void versym(const ElfSection& sec, std::vector<uint16_t>& out) const;
    /// The entries of a SHT_GNU_verneed section (sh_info of them), in table order.
    std::vector<ElfVerneed> verneed(const ElfSection& sec) const;
    /// The entries of a SHT_GNU_verdef section (sh_info of them), in table order.
    std::vector<ElfVerdef> verdef(const ElfSection& sec) const;
    // Every reader above: ParseELFError naming the file when the section cannot be read.

    /// Bytes read from the file into room of its own, reused from file to file.
    class Bytes {
    public:
        /// At least room() bytes.
        char* data() const { return room_.get(); }
        /// Room for `n` bytes; what was held is not kept.
        void reserve(size_t n);
        /// The bytes data() may hold.
        size_t room() const { return room_.size(); }

    private:
        tool::RoomArray<char> room_;
    };

private:
    /// The `size` bytes at `offset` into `into` (inside the file, else ParseELFError `what`).
    void read_bytes(uint64_t offset, uint64_t size, Bytes& into, const char* what) const;
    /// Makes section `strtab` the string table symbol_name() reads.
    void load_strings(size_t strtab) const;
    /// The text at `offset` of the loaded string table.
    std::string_view symbol_name(uint64_t offset) const;
    std::string strptr(size_t strtab, size_t offset) const;
    std::string_view strview(size_t strtab, size_t offset) const;
    [[noreturn]] void fail(const std::string& what) const;

    int fd_ = -1;
    Elf* elf_ = nullptr;
    std::string path_;
    unsigned e_type_ = 0, e_machine_ = 0, ei_class_ = 0, ei_osabi_ = 0, ei_data_ = 0;
    mutable std::optional<std::vector<ElfSection>> sections_;
    // The symbol table and its string table, read past libelf into buffers that outlive the file
    // (and the thread): a big library's tables are otherwise fresh memory every time.
    mutable Bytes symtab_, strtab_;
    mutable uint64_t strtab_size_ = 0;
    mutable size_t strtab_index_ = SIZE_MAX;
};

// Names of the ELF standard ("ET_DYN", "EM_X86_64", "SHN_UNDEF", ...) as texts; the number
// itself where the standard names none. Each takes the field it is named after.
/// e_type: "ET_*".
tool::Json e_type_name(unsigned v);
/// e_machine: "EM_*".
tool::Json machine_name(unsigned v);
/// EI_OSABI: "ELFOSABI_*".
tool::Json osabi_name(unsigned v);
/// EI_CLASS: "ELFCLASS*".
tool::Json class_name(unsigned v);
/// A symbol's section index: "SHN_*" for the reserved ones.
tool::Json shndx_name(uint32_t v);
/// A symbol's binding: "STB_*".
tool::Json bind_name(unsigned v);
/// A symbol's type: "STT_*".
tool::Json sym_type_name(unsigned v);
/// A dynamic entry's tag: "DT_*".
tool::Json dyn_tag_name(int64_t v);
// The same names as static texts; null where the value has none.
/// shndx_name's text, or null.
const char* shndx_label(uint32_t v);
/// bind_name's text, or null.
const char* bind_label(unsigned v);
/// sym_type_name's text, or null.
const char* sym_type_label(unsigned v);

/// The 64-bit marker of a file's capability strings: "(64bit)" for a 64-bit file of any machine
/// but Alpha, else empty (as RPM writes them).
std::string elf_marker(unsigned ei_class, unsigned e_machine);

}  // namespace ovcheck

namespace ovcheck {

/// One ELF file opened read-only, for the database-mode checks; read through the one libelf layer
/// above. Open and parse failures: tool::OSError, ParseELFError.
class ElfFile {
public:
    /// The regular file `path`, opened once and read through that descriptor only (never a FIFO,
    /// a device or a socket; a final link only where `links` follows it); OSError naming `path`.
    explicit ElfFile(const std::string& path, tool::fs::FinalLink links = tool::fs::FinalLink::refused);
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    /// The strings of the ".dynamic" entries tagged `tag` (DT_NEEDED, DT_RPATH, DT_RUNPATH, ...)
    /// in section order, up to the first DT_NULL; empty without such a section (or without
    /// section headers, or when it has no contents in the file).
    std::vector<std::string> dynamic_strings(std::int64_t tag) const;

    /// A dynamic symbol's name and section index (SHN_UNDEF when imported).
    struct Symbol {
        std::string name;
        std::uint32_t shndx;
    };
    /// The symbols of ".dynsym" in table order (plain names, without versions).
    std::vector<Symbol> dynamic_symbols() const;

    /// The file's 64-bit marker (elf_marker).
    std::string marker() const { return elf_marker(file_->ei_class(), file_->e_machine()); }
    /// Whether a file of this ELF class and machine can load `other` (the loader passes over any
    /// other kind).
    bool same_kind(const ElfFile& other) const {
        return marker() == other.marker() && file_->e_machine() == other.file_->e_machine();
    }

private:
    tool::fs::Fd fd_;  // declared first: closed after the image that reads from it
    std::unique_ptr<ElfImage> file_;
};

/// File name -> path, in directory and listing order.
using RpathDict = tool::OrderedMap<std::string>;

/// The dynamic-section questions the checks ask of one file at a time; stateless.
class ELFBase {
public:
    /// Comparisons of a symbol's section index with SHN_UNDEF.
    using Comparison = bool (*)(std::uint32_t, std::uint32_t);
    /// As func_st_shndx of get_func_obj, which passes SHN_UNDEF as `b`: imported names.
    static bool eq(std::uint32_t a, std::uint32_t b) { return a == b; }
    /// As func_st_shndx of get_func_obj: the names the file defines.
    static bool ne(std::uint32_t a, std::uint32_t b) { return a != b; }

    /// The values of the "needed", "rpath" or "runpath" entries, duplicates kept.
    static std::vector<std::string> get_dep_obj(const std::string& elf_path, const std::string& obj_name);
    /// The names of the dynamic symbols whose section index compares true with SHN_UNDEF, each
    /// once, in table order.
    /// `links`: an RPATH library is read as the loader finds it, through its links.
    static std::vector<std::string> get_func_obj(const std::string& elf_path, Comparison func_st_shndx,
                                                 tool::fs::FinalLink links = tool::fs::FinalLink::refused);
    /// The RPATH strings split at every ":", empty pieces kept.
    static std::vector<std::string> get_rpath_list(const std::vector<std::string>& rpath_list);
    /// File name -> path of the executables and shared libraries directly in the RPATH
    /// directories that elf_path can load (of its ELF class and machine); empty (and logged) when
    /// a directory cannot be resolved or walked.
    static RpathDict format_rpath(const std::string& elf_path, const std::vector<std::string>& rpath_list);
};

/// `path` made absolute and canonical from the left: "." dropped, ".." removes the last kept
/// component, existing links resolved, missing components kept. tool::OSError (ELOOP) on a
/// link loop, and on a status query the system refuses.
std::string resolve_dir(const std::string& path);

}  // namespace ovcheck
