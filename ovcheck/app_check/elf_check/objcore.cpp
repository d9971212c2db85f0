/*
 * Reads ELF files and answers what they need, define and can find through their RPATH. ElfFile
 * opens a file and puts an ElfImage over its descriptor; ElfImage takes headers and small sections
 * from libelf but reads symbol and string tables with pread into its own buffers. One string table
 * is held at a time, so a name view lasts until another table is loaded or the image goes.
 * Malformed input raises ParseELFError, which format_rpath turns into a log line and an empty
 * answer. Buffers pass from one image to the next through a shared stash.
 */
#include "ovcheck/app_check/elf_check/objcore.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "ovcheck/utils/common.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/regular.hpp"

namespace ovcheck {

namespace {

void init_libelf() {
    // libelf wants elf_version() called before other work. The static makes this happen once even
    // with several threads; if it throws, the next call tries again.
    static const bool ready = [] {
        if (elf_version(EV_CURRENT) == EV_NONE) throw ParseELFError("libelf: version mismatch");
        return true;
    }();
    (void)ready;
}

const char* label(const std::unordered_map<uint64_t, const char*>& table, uint64_t v) {
    auto it = table.find(v);
    return it != table.end() ? it->second : nullptr;
}

// A value without a label is given as its number, so unknown constants still show up.
tool::Json named(const char* name, uint64_t v) { return name ? tool::Json(name) : tool::Json(v); }

Elf_Scn* scn_of(Elf* elf, const ElfSection& sec) { return elf_getscn(elf, sec.index); }

// Read buffers handed from one file to the next, whatever thread reads it, and kept for the next
// reading: slots taken and given back by atomic exchange, so readers share no lock. Two buffers
// per reader are in use at once; bigger ones than kKeptRoom are let go, so at most
// kSlots * kKeptRoom stays held (in practice the two tables of the biggest files read).
constexpr size_t kSlots = 16;
// 4 MiB; with 16 slots the stash holds at most 64 MiB.
constexpr size_t kKeptRoom = size_t(4) << 20;
std::atomic<ElfImage::Bytes*> stash[kSlots];

ElfImage::Bytes take_bytes() {
    // The relaxed load skips empty slots cheaply; the exchange decides who owns the buffer. Two
    // readers may see the same pointer, but one gets it and the other gets null. Acquire pairs
    // with the release in give_bytes, so the buffer object is seen fully built.
    for (auto& slot : stash)
        if (slot.load(std::memory_order_relaxed))
            if (auto* b = slot.exchange(nullptr, std::memory_order_acquire)) {
                ElfImage::Bytes out = std::move(*b);
                delete b;
                return out;
            }
    return {};
}

void give_bytes(ElfImage::Bytes&& bytes) {
    if (bytes.room() == 0 || bytes.room() > kKeptRoom) return;
    // A slot is a single atomic pointer, so the buffer's owner object has to live on the heap.
    auto* b = new ElfImage::Bytes(std::move(bytes));
    for (auto& slot : stash) {
        // Set anew for each slot, because a failed compare-exchange overwrites it with the value
        // it found.
        ElfImage::Bytes* none = nullptr;
        if (!slot.load(std::memory_order_relaxed) && slot.compare_exchange_strong(none, b, std::memory_order_release))
            return;
    }
    // No slot was free, so the buffer is released instead of kept.
    delete b;
}

}  // namespace

void ElfImage::Bytes::reserve(size_t n) {
    if (n <= room()) return;
    // The old room goes first, so both are not held at once; the old contents are lost. Asking for
    // 100000 bytes gives 125000, asking for 10000 gives the minimum of 65536.
    room_.reset();
    // Room to spare, so that a slightly bigger next file keeps the pages already touched; a big
    // table's room lies on huge pages, which fault in a few times instead of hundreds.
    room_ = tool::RoomArray<char>(std::max(n + n / 4, size_t(64) << 10));
}

// The descriptor is borrowed: later reads go through it and the destructor does not close it, so
// it must stay open as long as the image is in use.
ElfImage::ElfImage(int fd, const std::string& path) : fd_(fd), path_(path) {
    init_libelf();
    // Sections are read on demand into buffers of their own: a mapping of the whole file costs
    // page-table set-up, and its removal a TLB flush on every core running one of our threads.
    elf_ = elf_begin(fd, ELF_C_READ, nullptr);
    if (!elf_) fail("cannot read");
    GElf_Ehdr eh;
    // The destructor does not run when a constructor throws, so the libelf handle is released
    // here.
    try {
        if (elf_kind(elf_) != ELF_K_ELF) fail("Magic number does not match");
        if (!gelf_getehdr(elf_, &eh)) fail("cannot read the file header");
    } catch (...) {
        elf_end(elf_);
        elf_ = nullptr;
        throw;
    }
    e_type_ = eh.e_type;
    e_machine_ = eh.e_machine;
    ei_class_ = eh.e_ident[EI_CLASS];
    ei_osabi_ = eh.e_ident[EI_OSABI];
    ei_data_ = eh.e_ident[EI_DATA];
}

ElfImage::~ElfImage() {
    if (elf_) elf_end(elf_);
    // Buffers that were not used have no room and are ignored by give_bytes.
    give_bytes(std::move(symtab_));
    give_bytes(std::move(strtab_));
}

// Fills `into` with exactly `size` bytes from `offset`, or throws. The previous contents are
// overwritten, so a failure half way leaves mixed bytes behind.
void ElfImage::read_bytes(uint64_t offset, uint64_t size, Bytes& into, const char* what) const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) fail(what);
    const uint64_t file = static_cast<uint64_t>(st.st_size);
    // Written as a subtraction because offset + size could wrap. In a file of 1000 bytes, offset
    // 900 and size 200 compare 200 with 100 and are refused.
    if (offset > file || size > file - offset) throw ParseELFError(path_ + ": " + what + " (section outside the file)");
    // The stash is asked once per buffer; a buffer that already has room is reused by this image.
    if (into.room() == 0) into = take_bytes();
    into.reserve(size);
    size_t got = 0;
    while (got < size) {
        // pread leaves the shared file position alone. It may return less than asked, hence the
        // loop; 0 means the file ended early, and is an error here.
        ssize_t r = ::pread(fd_, into.data() + got, size - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw ParseELFError(path_ + ": " + what + " (read failed)");
        got += static_cast<size_t>(r);
    }
}

std::string_view ElfImage::symbol_name(uint64_t offset) const {
    // As elf_strptr: inside the table and ended by a NUL there.
    const char* base = strtab_.data();
    // fail() throws, so nothing below runs with a bad offset. An empty table refuses offset 0 as
    // well.
    if (offset >= strtab_size_) fail("bad string offset " + std::to_string(offset));
    const void* nul = std::memchr(base + offset, '\0', strtab_size_ - offset);
    if (!nul) fail("bad string offset " + std::to_string(offset));
    // In a table "\0foo\0" offset 1 gives "foo" and offset 2 gives "oo", since names may share a
    // tail. The view points into strtab_ and is not a copy.
    return std::string_view(base + offset, static_cast<const char*>(nul) - (base + offset));
}

// Throws in every case; callers count on that and go on without a return. The text of the latest
// libelf error is added when there is one.
void ElfImage::fail(const std::string& what) const {
    const char* msg = elf_errmsg(-1);
    throw ParseELFError(path_ + ": " + what + (msg ? std::string(" (") + msg + ")" : std::string()));
}

// A copy, so the text survives the loading of another string table.
std::string ElfImage::strptr(size_t strtab, size_t offset) const { return std::string(strview(strtab, offset)); }

std::string_view ElfImage::strview(size_t strtab, size_t offset) const {
    load_strings(strtab);
    return symbol_name(offset);
}

void ElfImage::load_strings(size_t strtab) const {
    // Names are mostly asked for from one table in a row; this keeps them from reading it again.
    if (strtab_index_ == strtab) return;
    // Only a string table section, as elf_strptr accepts.
    Elf_Scn* scn = elf_getscn(elf_, strtab);
    GElf_Shdr sh;
    if (!scn || !gelf_getshdr(scn, &sh) || sh.sh_type != SHT_STRTAB) fail("bad string offset 0");
    // The buffer is about to be overwritten. Were the old index kept and the read to throw, a
    // later call would take the damaged bytes for that table.
    strtab_index_ = SIZE_MAX;
    strtab_size_ = 0;
    if (sh.sh_type != SHT_NOBITS) {
        read_bytes(sh.sh_offset, sh.sh_size, strtab_, "cannot read the string table");
        strtab_size_ = sh.sh_size;
    }
    // Set last, once the bytes and their size agree.
    strtab_index_ = strtab;
}

std::vector<std::string> ElfImage::interp_paths() const {
    std::vector<std::string> out;
    size_t n = 0;
    if (elf_getphdrnum(elf_, &n) != 0) fail("cannot read the program headers");
    struct stat st;
    if (::fstat(fd_, &st) != 0) fail("cannot read the file status");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    for (size_t i = 0; i < n; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf_, static_cast<int>(i), &ph)) fail("cannot read a program header");
        if (ph.p_type != PT_INTERP) continue;
        // Checked before the string is made, so that a huge p_filesz in a broken header does not
        // lead to a huge allocation.
        if (ph.p_offset > size || ph.p_filesz > size - ph.p_offset) fail("PT_INTERP outside the file");
        std::string text(ph.p_filesz, '\0');
        size_t got = 0;
        while (got < text.size()) {
            ssize_t r = ::pread(fd_, text.data() + got, text.size() - got, static_cast<off_t>(ph.p_offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) fail("cannot read PT_INTERP");
            got += static_cast<size_t>(r);
        }
        // The segment carries its closing NUL: "/lib64/ld-linux-x86-64.so.2" takes 28 bytes and
        // comes out as 27. A segment of no bytes gives an empty path.
        auto nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);
        out.push_back(text);
    }
    return out;
}

const std::vector<ElfSection>& ElfImage::sections() const {
    // Read once per image; the list is stored at the end, so a throw half way leaves nothing
    // behind.
    if (sections_) return *sections_;
    std::vector<ElfSection> out;
    size_t shstrndx = 0;
    // Without a section name table the sections keep empty names, and a search by name finds
    // nothing.
    bool names = elf_getshdrstrndx(elf_, &shstrndx) == 0;
    for (Elf_Scn* scn = elf_nextscn(elf_, nullptr); scn; scn = elf_nextscn(elf_, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) fail("cannot read a section header");
        ElfSection s;
        // libelf's walk starts after the reserved section 0, so the position in this list is not
        // the section index; scn_of needs the real one.
        s.index = elf_ndxscn(scn);
        s.type = sh.sh_type;
        s.offset = sh.sh_offset;
        if (names) {
            const char* name = elf_strptr(elf_, shstrndx, sh.sh_name);
            if (!name) fail("bad string offset " + std::to_string(sh.sh_name));
            s.name = name;
        }
        out.push_back(std::move(s));
    }
    sections_ = std::move(out);
    return *sections_;
}

std::optional<ElfSection> ElfImage::section_by_name(const std::string& name) const {
    // The first section of that name wins, and the caller gets a copy.
    for (auto& s : sections())
        if (s.name == name) return s;
    return std::nullopt;
}

std::vector<ElfDyn> ElfImage::dynamic(const ElfSection& sec) const {
    std::vector<ElfDyn> out;
    Elf_Scn* scn = scn_of(elf_, sec);
    GElf_Shdr sh;
    if (!scn || !gelf_getshdr(scn, &sh)) fail("cannot read the dynamic section");
    // Such a section has a size but no bytes in the file, as in separate debug files.
    if (sh.sh_type == SHT_NOBITS) return out;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) fail("cannot read the dynamic section");
    // The entry size comes from the header, or from the file's class when the header says 0. With
    // 16-byte entries, 480 bytes make 30.
    size_t count = sh.sh_entsize ? data->d_size / sh.sh_entsize
                                 : data->d_size / gelf_fsize(elf_, ELF_T_DYN, 1, EV_CURRENT);
    for (size_t i = 0; i < count; ++i) {
        GElf_Dyn d;
        if (!gelf_getdyn(data, static_cast<int>(i), &d)) fail("cannot read a dynamic entry");
        // DT_NULL ends the table; linkers often leave spare entries after it.
        if (d.d_tag == DT_NULL) break;
        ElfDyn e{d.d_tag, d.d_un.d_val, std::nullopt};
        // For these tags the value is an offset into the linked string table. The others keep
        // their plain value and no text.
        if (d.d_tag == DT_NEEDED || d.d_tag == DT_SONAME || d.d_tag == DT_RPATH || d.d_tag == DT_RUNPATH)
            e.text = strptr(sh.sh_link, d.d_un.d_val);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<ElfSym> ElfImage::symbols(const ElfSection& sec) const {
    std::vector<ElfSym> out;
    symbols(sec, out);
    return out;
}

void ElfImage::symbols(const ElfSection& sec, std::vector<ElfSym>& out) const {
    out.clear();
    Elf_Scn* scn = scn_of(elf_, sec);
    GElf_Shdr sh;
    if (!scn || !gelf_getshdr(scn, &sh)) fail("cannot read the symbol table");
    if (sh.sh_type == SHT_NOBITS) return;
    // Must come before the loop below, whose symbol_name() reads whichever string table is loaded.
    load_strings(sh.sh_link);
    const size_t entry = gelf_fsize(elf_, ELF_T_SYM, 1, EV_CURRENT);
    if (entry == 0) fail("cannot read the symbol table");
    // A partial entry at the end is ignored: with 24-byte symbols, a size of 50 gives 2 symbols
    // and 48 bytes to read.
    const size_t count = sh.sh_size / entry;
    read_bytes(sh.sh_offset, count * entry, symtab_, "cannot read the symbol table");
    // To the host's byte order in place (file and memory forms of a symbol have one size).
    Elf_Data data{};
    data.d_buf = symtab_.data();
    data.d_type = ELF_T_SYM;
    data.d_version = EV_CURRENT;
    data.d_size = count * entry;
    // ei_data_ names the byte order of the file; after this the fields can be used as host
    // integers.
    if (!gelf_xlatetom(elf_, &data, &data, ei_data_)) fail("cannot read the symbol table");
    out.reserve(count);
    const char* at = symtab_.data();
    for (size_t i = 0; i < count; ++i, at += entry) {
        uint32_t name, shndx;
        unsigned char info;
        // The two classes order their fields differently, so the entry is copied into the matching
        // struct; the copy also removes any alignment demand on `at`.
        if (ei_class_ == ELFCLASS64) {
            Elf64_Sym s;
            std::memcpy(&s, at, sizeof s);
            name = s.st_name, shndx = s.st_shndx, info = s.st_info;
        } else {
            Elf32_Sym s;
            std::memcpy(&s, at, sizeof s);
            name = s.st_name, shndx = s.st_shndx, info = s.st_info;
        }
        // The macros shift in int; both fields fit four bits.
        out.push_back(ElfSym{symbol_name(name), shndx, static_cast<unsigned>(GELF_ST_BIND(info)),
                             static_cast<unsigned>(GELF_ST_TYPE(info))});
    }
}

std::vector<uint16_t> ElfImage::versym(const ElfSection& sec) const {
    std::vector<uint16_t> out;
    versym(sec, out);
    return out;
}

void ElfImage::versym(const ElfSection& sec, std::vector<uint16_t>& out) const {
    out.clear();
    Elf_Scn* scn = scn_of(elf_, sec);
    if (!scn) fail("cannot read the version table");
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) fail("cannot read the version table");
    if (!data->d_buf) return;
    // Version indexes are two bytes each and run parallel to the dynamic symbols: entry 5 belongs
    // to symbol 5.
    size_t count = data->d_size / sizeof(GElf_Versym);
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        GElf_Versym v;
        if (!gelf_getversym(data, static_cast<int>(i), &v)) fail("cannot read a version index");
        out.push_back(v);
    }
}

std::vector<ElfVerneed> ElfImage::verneed(const ElfSection& sec) const {
    std::vector<ElfVerneed> out;
    Elf_Scn* scn = scn_of(elf_, sec);
    GElf_Shdr sh;
    if (!scn || !gelf_getshdr(scn, &sh)) fail("cannot read the version needs");
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) fail("cannot read the version needs");
    if (!data->d_buf) return out;
    size_t off = 0;
    // sh_info counts the entries; a zero vn_next also ends the chain.
    for (size_t n = 0; n < sh.sh_info; ++n) {
        GElf_Verneed vn;
        if (!gelf_getverneed(data, static_cast<int>(off), &vn)) fail("cannot read a version need");
        ElfVerneed need{strptr(sh.sh_link, vn.vn_file), {}};
        // Offsets are relative to the record that holds them. With off 0, vn_aux 16 and vna_next
        // 16, the entries lie at 16 and 32; a vn_next of 48 then leads to the next record.
        size_t aoff = off + vn.vn_aux;
        for (unsigned a = 0; a < vn.vn_cnt; ++a) {
            GElf_Vernaux va;
            if (!gelf_getvernaux(data, static_cast<int>(aoff), &va)) fail("cannot read a version need entry");
            need.aux.push_back(ElfVernaux{strptr(sh.sh_link, va.vna_name), va.vna_other});
            // Both the count and a zero link end the walk. The offsets only grow, so a broken
            // chain runs out of data and fails instead of circling.
            if (!va.vna_next) break;
            aoff += va.vna_next;
        }
        out.push_back(std::move(need));
        if (!vn.vn_next) break;
        off += vn.vn_next;
    }
    return out;
}

std::vector<ElfVerdef> ElfImage::verdef(const ElfSection& sec) const {
    std::vector<ElfVerdef> out;
    Elf_Scn* scn = scn_of(elf_, sec);
    GElf_Shdr sh;
    if (!scn || !gelf_getshdr(scn, &sh)) fail("cannot read the version definitions");
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) fail("cannot read the version definitions");
    if (!data->d_buf) return out;
    size_t off = 0;
    for (size_t n = 0; n < sh.sh_info; ++n) {
        GElf_Verdef vd;
        if (!gelf_getverdef(data, static_cast<int>(off), &vd)) fail("cannot read a version definition");
        // Flags and index come from the record itself; the names hang off it in a chain of their
        // own.
        ElfVerdef def{vd.vd_flags, vd.vd_ndx, {}};
        // Walked as in verneed(): with off 0, vd_aux 20 and vda_next 8, the names lie at 20 and
        // 28. The first is the version's own name, later ones are its parents.
        size_t aoff = off + vd.vd_aux;
        for (unsigned a = 0; a < vd.vd_cnt; ++a) {
            GElf_Verdaux va;
            if (!gelf_getverdaux(data, static_cast<int>(aoff), &va)) fail("cannot read a version definition entry");
            def.names.push_back(strptr(sh.sh_link, va.vda_name));
            if (!va.vda_next) break;
            aoff += va.vda_next;
        }
        out.push_back(std::move(def));
        if (!vd.vd_next) break;
        off += vd.vd_next;
    }
    return out;
}

tool::Json e_type_name(unsigned v) {
    static const std::unordered_map<uint64_t, const char*> t{
        {0, "ET_NONE"}, {1, "ET_REL"}, {2, "ET_EXEC"}, {3, "ET_DYN"}, {4, "ET_CORE"}};
    // 3 gives "ET_DYN"; a value outside the table, such as 5, gives the number 5.
    return named(label(t, v), v);
}

tool::Json machine_name(unsigned v) {
    static const std::unordered_map<uint64_t, const char*> t{
        {0, "EM_NONE"},         {1, "EM_M32"},       {2, "EM_SPARC"},        {3, "EM_386"},     {4, "EM_68K"},
        {5, "EM_88K"},          {6, "EM_IAMCU"},     {7, "EM_860"},          {8, "EM_MIPS"},    {9, "EM_S370"},
        {10, "EM_MIPS_RS3_LE"}, {15, "EM_PARISC"},   {18, "EM_SPARC32PLUS"}, {20, "EM_PPC"},    {21, "EM_PPC64"},
        {22, "EM_S390"},        {40, "EM_ARM"},      {41, "EM_FAKE_ALPHA"},  {42, "EM_SH"},     {43, "EM_SPARCV9"},
        {50, "EM_IA_64"},       {62, "EM_X86_64"},   {183, "EM_AARCH64"},    {243, "EM_RISCV"}, {247, "EM_BPF"},
        {258, "EM_LOONGARCH"},  {0x9026, "EM_ALPHA"}};
    return named(label(t, v), v);
}

tool::Json osabi_name(unsigned v) {
    static const std::unordered_map<uint64_t, const char*> t{
        {0, "ELFOSABI_SYSV"},      {1, "ELFOSABI_HPUX"},       {2, "ELFOSABI_NETBSD"},   {3, "ELFOSABI_LINUX"},
        {4, "ELFOSABI_HURD"},      {6, "ELFOSABI_SOLARIS"},    {7, "ELFOSABI_AIX"},      {8, "ELFOSABI_IRIX"},
        {9, "ELFOSABI_FREEBSD"},   {10, "ELFOSABI_TRU64"},     {11, "ELFOSABI_MODESTO"}, {12, "ELFOSABI_OPENBSD"},
        {13, "ELFOSABI_OPENVMS"},  {14, "ELFOSABI_NSK"},       {15, "ELFOSABI_AROS"},    {16, "ELFOSABI_FENIXOS"},
        {17, "ELFOSABI_CLOUDABI"}, {64, "ELFOSABI_ARM_AEABI"}, {97, "ELFOSABI_ARM"},     {255, "ELFOSABI_STANDALONE"}};
    return named(label(t, v), v);
}

tool::Json class_name(unsigned v) {
    static const std::unordered_map<uint64_t, const char*> t{{0, "ELFCLASSNONE"}, {1, "ELFCLASS32"}, {2, "ELFCLASS64"}};
    return named(label(t, v), v);
}

// Three per symbol read: switches, not table look-ups.
const char* shndx_label(uint32_t v) {
    // Ordinary section indexes have no label, so index 7 gives nullptr here and the number 7 from
    // shndx_name().
    switch (v) {
        case 0: return "SHN_UNDEF";
        case 0xfff1: return "SHN_ABS";
        case 0xfff2: return "SHN_COMMON";
        case 0xffff: return "SHN_XINDEX";
        default: return nullptr;
    }
}

tool::Json shndx_name(uint32_t v) { return named(shndx_label(v), v); }

const char* bind_label(unsigned v) {
    switch (v) {
        case 0: return "STB_LOCAL";
        case 1: return "STB_GLOBAL";
        case 2: return "STB_WEAK";
        case 10: return "STB_LOOS";
        case 12: return "STB_HIOS";
        case 13: return "STB_LOPROC";
        case 15: return "STB_HIPROC";
        default: return nullptr;
    }
}

tool::Json bind_name(unsigned v) { return named(bind_label(v), v); }

std::string elf_marker(unsigned ei_class, unsigned e_machine) {
    // Follows the way RPM marks library names. Class 2 on machine 62 gives "(64bit)", class 1 on
    // machine 3 gives nothing; Alpha is 64-bit but goes unmarked.
    return ei_class == ELFCLASS64 && e_machine != EM_ALPHA && e_machine != EM_FAKE_ALPHA ? "(64bit)" : "";
}

const char* sym_type_label(unsigned v) {
    // nullptr tells the caller to use the number, as for 7, which has no case.
    switch (v) {
        case 0: return "STT_NOTYPE";
        case 1: return "STT_OBJECT";
        case 2: return "STT_FUNC";
        case 3: return "STT_SECTION";
        case 4: return "STT_FILE";
        case 5: return "STT_COMMON";
        case 6: return "STT_TLS";
        case 10: return "STT_LOOS";
        case 12: return "STT_HIOS";
        case 13: return "STT_LOPROC";
        case 15: return "STT_HIPROC";
        default: return nullptr;
    }
}

tool::Json sym_type_name(unsigned v) { return named(sym_type_label(v), v); }

tool::Json dyn_tag_name(int64_t v) {
    // clang-format off
    static const std::unordered_map<uint64_t, const char*> t{
        {0, "DT_NULL"},       {1, "DT_NEEDED"},        {2, "DT_PLTRELSZ"},     {3, "DT_PLTGOT"},
        {4, "DT_HASH"},       {5, "DT_STRTAB"},        {6, "DT_SYMTAB"},       {7, "DT_RELA"},
        {8, "DT_RELASZ"},     {9, "DT_RELAENT"},       {10, "DT_STRSZ"},       {11, "DT_SYMENT"},
        {12, "DT_INIT"},      {13, "DT_FINI"},         {14, "DT_SONAME"},      {15, "DT_RPATH"},
        {16, "DT_SYMBOLIC"},  {17, "DT_REL"},          {18, "DT_RELSZ"},       {19, "DT_RELENT"},
        {20, "DT_PLTREL"},    {21, "DT_DEBUG"},        {22, "DT_TEXTREL"},     {23, "DT_JMPREL"},
        {24, "DT_BIND_NOW"},  {25, "DT_INIT_ARRAY"},   {26, "DT_FINI_ARRAY"},  {27, "DT_INIT_ARRAYSZ"},
        {28, "DT_FINI_ARRAYSZ"}, {29, "DT_RUNPATH"},   {30, "DT_FLAGS"},       {32, "DT_PREINIT_ARRAY"},
        {33, "DT_PREINIT_ARRAYSZ"}, {34, "DT_SYMTAB_SHNDX"}, {35, "DT_RELRSZ"}, {36, "DT_RELR"},
        {37, "DT_RELRENT"},   {0x6ffffef5, "DT_GNU_HASH"}, {0x6ffffff0, "DT_VERSYM"}, {0x6ffffff9, "DT_RELACOUNT"},
        {0x6ffffffa, "DT_RELCOUNT"}, {0x6ffffffb, "DT_FLAGS_1"}, {0x6ffffffc, "DT_VERDEF"},
        {0x6ffffffd, "DT_VERDEFNUM"}, {0x6ffffffe, "DT_VERNEED"}, {0x6fffffff, "DT_VERNEEDNUM"}};
    // clang-format on
    return named(label(t, static_cast<uint64_t>(v)), static_cast<uint64_t>(v));
}

}  // namespace ovcheck

namespace ovcheck {

namespace {

// The directory of the ELF file in place of $ORIGIN and ${ORIGIN}, as the dynamic linker reads
// them; other tokens stay literal.
std::string expand_origin(const std::string& piece, const std::string& origin) {
    std::string out;
    size_t i = 0;
    while (i < piece.size()) {
        // compare() shortens its range at the end of the string, so a piece ending in "$" is not
        // read past its end.
        if (piece.compare(i, 9, "${ORIGIN}") == 0) {
            out += origin;
            i += 9;
        } else if (piece.compare(i, 7, "$ORIGIN") == 0 &&
                   (i + 7 == piece.size() ||
                    !(std::isalnum(static_cast<unsigned char>(piece[i + 7])) || piece[i + 7] == '_'))) {
            // The byte after the name must not continue it: "$ORIGIN/lib" is expanded, "$ORIGINAL"
            // stays as written.
            out += origin;
            i += 7;
        } else {
            out += piece[i++];
        }
    }
    return out;
}

}  // namespace

ElfFile::ElfFile(const std::string& path, tool::fs::FinalLink links) : fd_(tool::fs::open_regular(path, links)) {
    // errno still holds the reason of the failed open, so nothing may come between the two lines.
    if (!fd_) throw tool::OSError(errno, path);
    file_ = std::make_unique<ElfImage>(fd_.get(), path);
}

std::vector<std::string> ElfFile::dynamic_strings(std::int64_t tag) const {
    std::vector<std::string> out;
    auto sec = file_->section_by_name(".dynamic");
    // The table is found by its section name, so a file without section headers gives an empty
    // answer, not an error.
    if (!sec) return out;
    for (auto& d : file_->dynamic(*sec))
        if (d.tag == tag && d.text) out.push_back(*d.text);
    return out;
}

std::vector<ElfFile::Symbol> ElfFile::dynamic_symbols() const {
    std::vector<Symbol> out;
    auto sec = file_->section_by_name(".dynsym");
    if (!sec) return out;
    // Names are copied out of the image's string table, so the result may outlive this ElfFile.
    for (auto& s : file_->symbols(*sec)) out.push_back({std::string(s.name), s.shndx});
    return out;
}

std::vector<std::string> ELFBase::get_dep_obj(const std::string& elf_path, const std::string& obj_name) {
    std::int64_t tag = obj_name == "needed"    ? DT_NEEDED
                       : obj_name == "rpath"   ? DT_RPATH
                       : obj_name == "runpath" ? DT_RUNPATH
                                               : -1;
    // The three known tags are positive, which leaves -1 free to mean an unknown name.
    if (tag < 0) throw tool::KeyError(tool::py_repr(std::string_view(obj_name)));
    return ElfFile(elf_path).dynamic_strings(tag);
}

// The comparison receives the symbol's section index and SHN_UNDEF. Equality therefore selects the
// names a file imports, inequality those it defines.
std::vector<std::string> ELFBase::get_func_obj(const std::string& elf_path, Comparison func_st_shndx,
                                               tool::fs::FinalLink links) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    // insert() reports whether the name is new, so a name present under several versions is listed
    // once, at its first place.
    for (auto& sym : ElfFile(elf_path, links).dynamic_symbols())
        if (!sym.name.empty() && func_st_shndx(sym.shndx, SHN_UNDEF) && seen.insert(sym.name).second)
            out.push_back(sym.name);
    return out;
}

std::vector<std::string> ELFBase::get_rpath_list(const std::vector<std::string>& rpath_list) {
    std::vector<std::string> out;
    // One entry may list several folders: "a:b" and "c" give a, b, c, in search order.
    for (const auto& s : rpath_list)
        for (auto& piece : tool::py_split(s, ":")) out.push_back(piece);
    return out;
}

std::string resolve_dir(const std::string& path) {
    // A relative path is taken from the working directory before links are followed.
    const std::string abs = tool::ospath::isabs(path) ? path : tool::ospath::join(tool::ospath::abspath("."), path);
    auto real = tool::fs::real_path(abs, tool::fs::RealPath::keep_missing);
    if (!real) throw tool::OSError(errno, abs);
    return *real;
}

namespace {

/// The file `path` leads to once its links are followed; `path` itself when it is no link.
std::string link_target(const std::string& path) {
    struct stat st {};
    // The lstat keeps paths that are not links exactly as they were given.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    return tool::fs::real_path_lenient(path);
}

}  // namespace

namespace {

// Whether `needer` can load the file at `path`: of its ELF class and machine. A file that does
// not read as ELF keeps the verdict of its name.
bool loadable(const ElfFile* needer, const std::string& path) {
    // Without a needer there is no class or machine to compare with, so the file is accepted.
    if (!needer) return true;
    try {
        return needer->same_kind(ElfFile(path));
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

// Maps file names in the RPATH folders to their paths, keeping files that look like ELF programs
// or libraries and fit the needing file. An error outside the tolerated cases discards the whole
// map, so callers then see no library as found through RPATH.
RpathDict ELFBase::format_rpath(const std::string& elf_path, const std::vector<std::string>& rpath_list) {
    RpathDict rpath_dict;
    std::string origin = tool::ospath::dirname(elf_path);
    std::unique_ptr<ElfFile> needer;
    try {
        needer = std::make_unique<ElfFile>(elf_path);
    } catch (const std::exception&) {
        // Nothing to judge the files by: their names decide.
    }
    try {
        for (const auto& piece : get_rpath_list(rpath_list)) {
            // With the ELF file in /opt/app/bin, "$ORIGIN/../lib" becomes /opt/app/bin/../lib, and
            // resolving it leads to /opt/app/lib when no links are in the way.
            std::string dir = resolve_dir(tool::ospath::join(origin, expand_origin(piece, origin)));
            std::vector<std::string> names;
            try {
                names = tool::fs::list_dir(dir);
            } catch (const tool::OSError&) {
                // A folder that cannot be listed offers no library.
            }
            // Directory order varies between file systems; sorting makes the result repeatable.
            std::sort(names.begin(), names.end());
            for (const auto& n : names) {
                // The root folder already ends in a slash, and "/" + "/" + n would double it.
                std::string p = (dir == "/" ? "" : dir) + "/" + n;
                struct stat st {};
                if (::stat(p.c_str(), &st) != 0) {
                    // stat follows links, so a dangling or circular link ends up here and is
                    // skipped, as is a file removed since the listing. Other errors, such as a
                    // refused permission, give up the whole RPATH.
                    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
                    throw tool::OSError(errno, p);
                }
                if (!S_ISREG(st.st_mode)) continue;
                // The shared magic handles type a link as a link: ask about the file it leads to.
                std::string type = get_filetype(link_target(p));
                // The type is tested before loadable(), which opens the file once more and reads
                // its header.
                if ((type == "application/x-executable" || type == "application/x-sharedlib" ||
                     type == "application/x-pie-executable") &&
                    loadable(needer.get(), p))
                    rpath_dict.set(n, p);
            }
        }
    } catch (const std::exception& e) {
        logger().error("ELF文件" + elf_path + "存在无法处理的rpath:" + tool::py_repr(rpath_list) + ",原因:" + e.what() +
                       ",包依赖分析将无法处理自依赖!!!!");
        // An empty map instead of the entries gathered so far, so that a half-read RPATH does not
        // pass for a whole one.
        return {};
    }
    return rpath_dict;
}

}  // namespace ovcheck
