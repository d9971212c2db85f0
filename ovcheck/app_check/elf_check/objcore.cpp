#include "ovcheck/app_check/elf_check/objcore.hpp"

#include <gelf.h>
#include <libelf.h>

#include <unordered_map>

#include "ovcheck/utils/exceptions.hpp"

namespace ovcheck::app_check::elf_check {

namespace {

void init_libelf() {
    static const bool ready = [] {
        if (elf_version(EV_CURRENT) == EV_NONE) throw ParseELFError("libelf: version mismatch");
        return true;
    }();
    (void)ready;
}

tool::Json named(const std::unordered_map<uint64_t, const char*>& table, uint64_t v) {
    auto it = table.find(v);
    if (it != table.end()) return it->second;
    return v;
}

Elf_Scn* scn_of(Elf* elf, const ElfSection& sec) { return elf_getscn(elf, sec.index); }

}  // namespace

ElfFile::ElfFile(int fd, const std::string& path) : path_(path) {
    init_libelf();
    elf_ = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (!elf_) fail("cannot read");
    GElf_Ehdr eh;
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
}

ElfFile::~ElfFile() {
    if (elf_) elf_end(elf_);
}

void ElfFile::fail(const std::string& what) const {
    const char* msg = elf_errmsg(-1);
    throw ParseELFError(path_ + ": " + what + (msg ? std::string(" (") + msg + ")" : std::string()));
}

std::string ElfFile::strptr(size_t strtab, size_t offset) const {
    const char* s = elf_strptr(elf_, strtab, offset);
    if (!s) fail("bad string offset " + std::to_string(offset));
    return s;
}

std::vector<std::string> ElfFile::interp_paths() const {
    std::vector<std::string> out;
    size_t n = 0;
    if (elf_getphdrnum(elf_, &n) != 0) fail("cannot read the program headers");
    size_t size = 0;
    const char* image = elf_rawfile(elf_, &size);
    for (size_t i = 0; i < n; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf_, static_cast<int>(i), &ph)) fail("cannot read a program header");
        if (ph.p_type != PT_INTERP) continue;
        if (!image || ph.p_offset > size || ph.p_filesz > size - ph.p_offset) fail("PT_INTERP outside the file");
        std::string text(image + ph.p_offset, ph.p_filesz);
        auto nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);
        out.push_back(text);
    }
    return out;
}

const std::vector<ElfSection>& ElfFile::sections() const {
    if (sections_) return *sections_;
    std::vector<ElfSection> out;
    size_t shstrndx = 0;
    bool names = elf_getshdrstrndx(elf_, &shstrndx) == 0;
    for (Elf_Scn* scn = elf_nextscn(elf_, nullptr); scn; scn = elf_nextscn(elf_, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) fail("cannot read a section header");
        ElfSection s;
        s.index = elf_ndxscn(scn);
        s.type = sh.sh_type;
        s.offset = sh.sh_offset;
        if (names) s.name = strptr(shstrndx, sh.sh_name);
        out.push_back(std::move(s));
    }
    sections_ = std::move(out);
    return *sections_;
}

std::optional<ElfSection> ElfFile::section_by_name(const std::string& name) const {
    for (auto& s : sections())
        if (s.name == name) return s;
    return std::nullopt;
}

std::vector<ElfDyn> ElfFile::dynamic(const ElfSection& sec) const {
    std::vector<ElfDyn> out;
    Elf_Scn* scn = scn_of(elf_, sec);
    GElf_Shdr sh;
    if (!scn || !gelf_getshdr(scn, &sh)) fail("cannot read the dynamic section");
    if (sh.sh_type == SHT_NOBITS) return out;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) fail("cannot read the dynamic section");
    size_t count = sh.sh_entsize ? data->d_size / sh.sh_entsize : data->d_size / gelf_fsize(elf_, ELF_T_DYN, 1, EV_CURRENT);
    for (size_t i = 0; i < count; ++i) {
        GElf_Dyn d;
        if (!gelf_getdyn(data, static_cast<int>(i), &d)) fail("cannot read a dynamic entry");
        if (d.d_tag == DT_NULL) break;
        ElfDyn e{d.d_tag, d.d_un.d_val, std::nullopt};
        if (d.d_tag == DT_NEEDED || d.d_tag == DT_SONAME || d.d_tag == DT_RPATH || d.d_tag == DT_RUNPATH)
            e.text = strptr(sh.sh_link, d.d_un.d_val);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<ElfSym> ElfFile::symbols(const ElfSection& sec) const {
    std::vector<ElfSym> out;
    Elf_Scn* scn = scn_of(elf_, sec);
    GElf_Shdr sh;
    if (!scn || !gelf_getshdr(scn, &sh)) fail("cannot read the symbol table");
    if (sh.sh_type == SHT_NOBITS) return out;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) fail("cannot read the symbol table");
    size_t count = data->d_size / gelf_fsize(elf_, ELF_T_SYM, 1, EV_CURRENT);
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        GElf_Sym s;
        if (!gelf_getsym(data, static_cast<int>(i), &s)) fail("cannot read a symbol");
        out.push_back(ElfSym{strptr(sh.sh_link, s.st_name), s.st_shndx, GELF_ST_BIND(s.st_info), GELF_ST_TYPE(s.st_info)});
    }
    return out;
}

std::vector<uint16_t> ElfFile::versym(const ElfSection& sec) const {
    std::vector<uint16_t> out;
    Elf_Scn* scn = scn_of(elf_, sec);
    if (!scn) fail("cannot read the version table");
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) fail("cannot read the version table");
    if (!data->d_buf) return out;
    size_t count = data->d_size / sizeof(GElf_Versym);
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        GElf_Versym v;
        if (!gelf_getversym(data, static_cast<int>(i), &v)) fail("cannot read a version index");
        out.push_back(v);
    }
    return out;
}

std::vector<ElfVerneed> ElfFile::verneed(const ElfSection& sec) const {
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
        size_t aoff = off + vn.vn_aux;
        for (unsigned a = 0; a < vn.vn_cnt; ++a) {
            GElf_Vernaux va;
            if (!gelf_getvernaux(data, static_cast<int>(aoff), &va)) fail("cannot read a version need entry");
            need.aux.push_back(ElfVernaux{strptr(sh.sh_link, va.vna_name), va.vna_other});
            if (!va.vna_next) break;
            aoff += va.vna_next;
        }
        out.push_back(std::move(need));
        if (!vn.vn_next) break;
        off += vn.vn_next;
    }
    return out;
}

std::vector<ElfVerdef> ElfFile::verdef(const ElfSection& sec) const {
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
        ElfVerdef def{vd.vd_flags, vd.vd_ndx, {}};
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
    return named(t, v);
}

tool::Json machine_name(unsigned v) {
    static const std::unordered_map<uint64_t, const char*> t{
        {0, "EM_NONE"},       {1, "EM_M32"},         {2, "EM_SPARC"},      {3, "EM_386"},
        {4, "EM_68K"},        {5, "EM_88K"},         {6, "EM_IAMCU"},      {7, "EM_860"},
        {8, "EM_MIPS"},       {9, "EM_S370"},        {10, "EM_MIPS_RS3_LE"}, {15, "EM_PARISC"},
        {18, "EM_SPARC32PLUS"}, {20, "EM_PPC"},      {21, "EM_PPC64"},     {22, "EM_S390"},
        {40, "EM_ARM"},       {41, "EM_FAKE_ALPHA"}, {42, "EM_SH"},        {43, "EM_SPARCV9"},
        {50, "EM_IA_64"},     {62, "EM_X86_64"},     {183, "EM_AARCH64"},  {243, "EM_RISCV"},
        {247, "EM_BPF"},      {258, "EM_LOONGARCH"}, {0x9026, "EM_ALPHA"}};
    return named(t, v);
}

tool::Json osabi_name(unsigned v) {
    static const std::unordered_map<uint64_t, const char*> t{
        {0, "ELFOSABI_SYSV"},    {1, "ELFOSABI_HPUX"},    {2, "ELFOSABI_NETBSD"},  {3, "ELFOSABI_LINUX"},
        {4, "ELFOSABI_HURD"},    {6, "ELFOSABI_SOLARIS"}, {7, "ELFOSABI_AIX"},     {8, "ELFOSABI_IRIX"},
        {9, "ELFOSABI_FREEBSD"}, {10, "ELFOSABI_TRU64"},  {11, "ELFOSABI_MODESTO"}, {12, "ELFOSABI_OPENBSD"},
        {13, "ELFOSABI_OPENVMS"}, {14, "ELFOSABI_NSK"},   {15, "ELFOSABI_AROS"},   {16, "ELFOSABI_FENIXOS"},
        {17, "ELFOSABI_CLOUDABI"}, {64, "ELFOSABI_ARM_AEABI"}, {97, "ELFOSABI_ARM"}, {255, "ELFOSABI_STANDALONE"}};
    return named(t, v);
}

tool::Json class_name(unsigned v) {
    static const std::unordered_map<uint64_t, const char*> t{{0, "ELFCLASSNONE"}, {1, "ELFCLASS32"}, {2, "ELFCLASS64"}};
    return named(t, v);
}

tool::Json shndx_name(uint32_t v) {
    static const std::unordered_map<uint64_t, const char*> t{
        {0, "SHN_UNDEF"}, {0xfff1, "SHN_ABS"}, {0xfff2, "SHN_COMMON"}, {0xffff, "SHN_XINDEX"}};
    return named(t, v);
}

tool::Json bind_name(unsigned v) {
    static const std::unordered_map<uint64_t, const char*> t{
        {0, "STB_LOCAL"}, {1, "STB_GLOBAL"}, {2, "STB_WEAK"}, {10, "STB_LOOS"}, {12, "STB_HIOS"},
        {13, "STB_LOPROC"}, {15, "STB_HIPROC"}};
    return named(t, v);
}

tool::Json sym_type_name(unsigned v) {
    static const std::unordered_map<uint64_t, const char*> t{
        {0, "STT_NOTYPE"}, {1, "STT_OBJECT"}, {2, "STT_FUNC"},  {3, "STT_SECTION"}, {4, "STT_FILE"},
        {5, "STT_COMMON"}, {6, "STT_TLS"},    {10, "STT_LOOS"}, {12, "STT_HIOS"},   {13, "STT_LOPROC"},
        {15, "STT_HIPROC"}};
    return named(t, v);
}

tool::Json dyn_tag_name(int64_t v) {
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
    return named(t, static_cast<uint64_t>(v));
}

}  // namespace ovcheck::app_check::elf_check
