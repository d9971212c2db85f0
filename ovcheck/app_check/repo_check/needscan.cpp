/*
 * Turns one ELF file into a record of the libraries and versions it needs, those it offers, and
 * its dynamic symbols. execute() drives the work: the constructor opens the file, the header facts
 * go into the shared record, and then the sections are walked in table order, four section types
 * having a reader method of their own. The header facts come first because the section readers
 * lean on them: capabilities take the record's marker, and gen_requires() looks at its loader.
 * Conclusions that depend on the dynamic entries wait until the walk is over.
 */
#include "ovcheck/app_check/repo_check/needscan.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <unordered_map>

#include "ovcheck/utils/exceptions.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/fs/regular.hpp"

namespace ovcheck {

namespace {
constexpr uint16_t kHidden = 0x8000;

// Python's str.strip() test, without a copy for the usual ASCII names.
bool blank(std::string_view s) {
    // An empty name counts as blank. The first byte past ASCII hands the whole text to py_strip(),
    // since Unicode spaces take several bytes.
    for (unsigned char c : s) {
        if (c >= 0x80) return tool::py_strip(s).empty();
        if (!(c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f))) return false;
    }
    return true;
}

// standard() keeps the label's address and copies nothing, so the label functions must return
// strings that live as long as the program.
ElfName label_or_number(const char* label, uint64_t v) { return label ? ElfName::standard(label) : ElfName(v); }
}  // namespace

ELFDeps::ELFDeps(const std::string& rpm_name, const std::string& path) : fileobj(path) {
    info = std::make_shared<ELFInfo>(rpm_name, path);
    // Opened before the next steps, since the mode check and the image both use this descriptor.
    fd = tool::fs::open_regular(path);
    if (!fd) tool::throw_errno(path);
    is_exec = is_executable_file();
    elfobj = std::make_unique<ElfImage>(fd.get(), path);
}

bool ELFDeps::is_executable_file() const {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) tool::throw_errno(fileobj);
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A failure here reads as "no loader", and gen_requires() then holds.
std::optional<std::string> ELFDeps::interp() const {
    try {
        auto paths = elfobj->interp_paths();
        if (!paths.empty()) return paths.front();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string ELFDeps::marker() const { return elf_marker(elfobj->ei_class(), elfobj->e_machine()); }

bool ELFDeps::is_soname() const {
    const std::string& s = info->soname.value();
    if (blank(s)) return false;
    if (s.find(".so") != std::string::npos) return true;
    for (const char* p : {"ld.", "ld-", "ld64.", "ld64-"})
        if (s.starts_with(p)) return true;
    return s.starts_with("lib");
}

// A library without a loader passes whatever its mode; a program with a loader and mode 0644 does
// not, because 0644 & 0111 is 0.
bool ELFDeps::gen_requires() const {
    if (!info->interp || info->interp->empty()) return true;
    return is_exec;
}

void ELFDeps::dynamic(const ElfSection& sec) {
    for (auto& e : elfobj->dynamic(sec)) {
        info->set_attr(dyn_tag_name(e.tag), e.text);
        // DT_NEEDED becomes a requirement without asking gen_requires(), unlike the version needs.
        if (e.tag == DT_NEEDED)
            info->add_requires(*e.text, "");
        else if (e.tag == DT_SONAME)
            info->soname = *e.text;
    }
}

// The base definition names the library and the others its versions: after a base libfoo.so.1, a
// definition FOO_1.0 is recorded as that version of libfoo.so.1.
void ELFDeps::verdef(const ElfSection& sec) {
    std::optional<std::string> current;
    for (auto& def : elfobj->verdef(sec)) {
        for (auto& name : def.names) {
            if (def.flags & VER_FLG_BASE) {
                current = name;
            } else {
                if (!current) throw ParseELFError(fileobj + ": version " + name + " defined before the base version");
                info->add_provides(*current, name);
            }
        }
    }
}

void ELFDeps::verneed(const ElfSection& sec) {
    for (auto& need : elfobj->verneed(sec))
        for (auto& aux : need.aux)
            if (!aux.name.empty() && gen_requires() && !need.file.empty()) info->add_requires(need.file, aux.name);
}

// Goes over the symbols twice: the first pass decides what is kept and adds up the bytes, the
// second writes the texts into one block of that size and adds the symbols. Versions are bound
// only when the file has both a version table and version needs.
void ELFDeps::dynsym(const ElfSection& sec) {
    auto versym_sec = elfobj->section_by_name(".gnu.version");
    auto verneed_sec = elfobj->section_by_name(".gnu.version_r");
    const bool versioned = versym_sec && verneed_sec;
    // Scratch tables of this thread, kept from file to file: a big library's tables would
    // otherwise be fresh memory, faulted in and handed back for every file.
    thread_local std::vector<ElfSym> syms;
    thread_local std::vector<uint16_t> versyms;
    std::vector<ElfVerneed> needs;
    // Without this, an unversioned file would keep the previous file's entries in the table.
    versyms.clear();
    if (versioned) {
        elfobj->versym(*versym_sec, versyms);
        needs = elfobj->verneed(*verneed_sec);
    }
    elfobj->symbols(sec, syms);
    // vna_other -> the capability and the version of the first entry carrying it, each made once.
    struct Bound {
        std::string prov;
        // A view of a name inside needs, which must therefore stay unchanged until the last symbol
        // is written.
        std::string_view version;
        SymText text;  // prov in the block
    };
    std::vector<Bound> bound;
    std::unordered_map<uint16_t, size_t> by_index;
    const std::string mark = marker();
    // A capability is file, version and marker joined, such as libc.so.6(GLIBC_2.34)(64bit).
    for (auto& n : needs)
        for (auto& a : n.aux)
            if (by_index.try_emplace(a.other, bound.size()).second)
                bound.push_back({n.file + "(" + a.name + ")" + mark, a.name, {}});
    // One block holds every text of the file's symbols, each once: a capability once per
    // version, and name@version only where it differs from the name. The first pass also notes
    // each symbol's fate: left out (a blank name), or its bound version and hidden bit. A symbol
    // without a version entry fails before anything is kept.
    constexpr uint32_t kSkip = UINT32_MAX, kHiddenBit = 1u << 31;
    thread_local std::vector<uint32_t> fate;
    fate.assign(syms.size(), 0);
    size_t total = 0, kept = 0, undefined = 0;
    for (size_t idx = 0; idx < syms.size(); ++idx) {
        uint32_t f = 0;
        if (versioned) {
            if (idx >= versyms.size())
                throw ParseELFError(fileobj + ": symbol " + std::to_string(idx) + " has no version entry");
            uint16_t ndx = versyms[idx];
            auto it = by_index.find(ndx);
            // The low bits hold the position in bound plus one, so 0 means no version: position 1
            // gives 2, or 0x80000002 with the hidden bit. Positions come from 16-bit keys, so no
            // value can reach kSkip.
            if (it != by_index.end()) f = static_cast<uint32_t>(it->second + 1) | (ndx & kHidden ? kHiddenBit : 0);
        }
        auto& sym = syms[idx];
        if (blank(sym.name)) {
            fate[idx] = kSkip;
            continue;
        }
        fate[idx] = f;
        ++kept;
        undefined += sym.shndx == SHN_UNDEF;
        total += SymText::size_for(sym.name);
        if (f & ~kHiddenBit)
            total += SymText::size_for(sym.name) + (f & kHiddenBit ? 2 : 1) +
                     bound[(f & ~kHiddenBit) - 1].version.size();
    }
    for (auto& b : bound) total += SymText::size_for(b.prov);
    // Each text's length must fit its 32-bit prefix; the whole block bounds every one of them.
    if (total >= UINT32_MAX) throw ParseELFError(fileobj + ": symbol names too long");
    auto block = std::make_shared_for_overwrite<char[]>(total);
    char* at = block.get();
    // Capabilities are written first, so that the symbols bound to a version can share its one
    // text.
    for (auto& b : bound) b.text = SymText::put(at, b.prov);
    // The move passes on ownership and leaves the bytes in place, so `at` stays valid.
    std::shared_ptr<const char[]> texts = std::move(block);
    // Upper bounds: add_sym() still drops repeated names.
    info->reserve_syms(kept - undefined, undefined);
    std::string joined;
    for (size_t idx = 0; idx < syms.size(); ++idx) {
        if (fate[idx] == kSkip) continue;
        auto& sym = syms[idx];
        const bool hidden = fate[idx] & kHiddenBit;
        const uint32_t bi = fate[idx] & ~kHiddenBit;
        const Bound* b = bi ? &bound[bi - 1] : nullptr;
        SymText name = SymText::put(at, sym.name);
        SymText fnv = name;
        SymText prov;
        if (b) {
            joined.assign(sym.name).append(hidden ? "@@" : "@").append(b->version);
            fnv = SymText::put(at, joined);
            prov = b->text;
        }
        info->add_sym(SymInfo(name, label_or_number(shndx_label(sym.shndx), sym.shndx),
                              label_or_number(bind_label(sym.bind), sym.bind),
                              label_or_number(sym_type_label(sym.type), sym.type), prov, fnv, texts));
    }
}

std::shared_ptr<ELFInfo> ELFDeps::execute(const std::string& rpm_name, const std::string& path) {
    ELFDeps self(rpm_name, path);
    auto& info = *self.info;
    unsigned type = self.elfobj->e_type();
    // Files of other types keep the record's defaults for these fields, yet their sections are
    // still read.
    if (type == ET_DYN || type == ET_EXEC) {
        info.machine = machine_name(self.elfobj->e_machine());
        info.marker = self.marker();
        info.is_dso = type == ET_DYN;
        info.interp = self.interp();
        info.ei_osabi = osabi_name(self.elfobj->ei_osabi());
    }
    for (auto& sec : self.elfobj->sections()) {
        switch (sec.type) {
            case SHT_GNU_verdef: self.verdef(sec); break;
            case SHT_GNU_verneed: self.verneed(sec); break;
            case SHT_DYNAMIC: self.dynamic(sec); break;
            case SHT_DYNSYM: self.dynsym(sec); break;
            default: break;
        }
    }
    // Has to follow the walk, which sets both hash flags. The explicit empty marker keeps the
    // class suffix off this capability.
    if (self.gen_requires() && info.dt_gnu_hash && !info.dt_hash) info.add_requires("rtld", "GNU_HASH", "");
    // Position-independent programs are ET_DYN too; a DT_DEBUG entry tells them from libraries, so
    // they offer nothing here.
    if (info.is_dso && !info.dt_debug) {
        if (!info.soname) info.soname = tool::ospath::basename(path);
        if (!info.soname->empty() && self.is_soname()) info.add_provides(*info.soname, "");
    }
    // The symbol indexes are fresh memory the next file of this thread can take.
    info.release_index();
    return self.info;
}

}  // namespace ovcheck
