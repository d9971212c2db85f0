#include "ovcheck/app_check/elf_check/objcore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <unordered_set>

#include "ovcheck/utils/common.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/exception.hpp"
#include "tool/ospath.hpp"
#include "tool/pytext.hpp"

namespace ovcheck {

namespace {

void init_libelf() {
    static std::once_flag once;
    std::call_once(once, [] { elf_version(EV_CURRENT); });
}

std::string elf_failure(const std::string& path) {
    return "ELF file " + path + " cannot be read: " + elf_errmsg(-1);
}

// The directory of the ELF file in place of $ORIGIN and ${ORIGIN}, as the dynamic linker reads
// them; other tokens stay literal.
std::string expand_origin(const std::string& piece, const std::string& origin) {
    std::string out;
    size_t i = 0;
    while (i < piece.size()) {
        if (piece.compare(i, 9, "${ORIGIN}") == 0) {
            out += origin;
            i += 9;
        } else if (piece.compare(i, 7, "$ORIGIN") == 0 &&
                   (i + 7 == piece.size() || !(std::isalnum(static_cast<unsigned char>(piece[i + 7])) || piece[i + 7] == '_'))) {
            out += origin;
            i += 7;
        } else {
            out += piece[i++];
        }
    }
    return out;
}

}  // namespace

ElfFile::ElfFile(const std::string& path) : path_(path) {
    init_libelf();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw tool::OSError(errno, path);
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (!elf_ || elf_kind(elf_) != ELF_K_ELF || gelf_getclass(elf_) == ELFCLASSNONE) {
        std::string msg = elf_ ? "Magic number does not match: " + path : elf_failure(path);
        if (elf_) elf_end(elf_);
        ::close(fd_);
        throw ParseELFError(msg);
    }
}

ElfFile::~ElfFile() {
    elf_end(elf_);
    ::close(fd_);
}

void* ElfFile::section(const char* name) const {
    size_t shnum = 0, shstrndx = 0;
    if (elf_getshdrnum(elf_, &shnum) != 0) throw ParseELFError(elf_failure(path_));
    if (shnum == 0) return nullptr;
    if (elf_getshdrstrndx(elf_, &shstrndx) != 0) throw ParseELFError(elf_failure(path_));
    for (Elf_Scn* scn = elf_nextscn(elf_, nullptr); scn; scn = elf_nextscn(elf_, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) throw ParseELFError(elf_failure(path_));
        const char* n = elf_strptr(elf_, shstrndx, sh.sh_name);
        if (n && std::string_view(n) == name) return sh.sh_type == SHT_NOBITS ? nullptr : scn;
    }
    return nullptr;
}

std::vector<std::string> ElfFile::dynamic_strings(std::int64_t tag) const {
    std::vector<std::string> out;
    auto* scn = static_cast<Elf_Scn*>(section(".dynamic"));
    if (!scn) return out;
    GElf_Shdr sh;
    gelf_getshdr(scn, &sh);
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) throw ParseELFError(elf_failure(path_));
    size_t entsize = gelf_fsize(elf_, ELF_T_DYN, 1, EV_CURRENT);
    size_t count = entsize ? data->d_size / entsize : 0;
    for (size_t i = 0; i < count; ++i) {
        GElf_Dyn dyn;
        if (!gelf_getdyn(data, static_cast<int>(i), &dyn)) throw ParseELFError(elf_failure(path_));
        if (dyn.d_tag == DT_NULL) break;
        if (dyn.d_tag != tag) continue;
        const char* s = elf_strptr(elf_, sh.sh_link, dyn.d_un.d_val);
        if (!s) throw ParseELFError(elf_failure(path_));
        out.emplace_back(s);
    }
    return out;
}

std::vector<ElfFile::Symbol> ElfFile::dynamic_symbols() const {
    std::vector<Symbol> out;
    auto* scn = static_cast<Elf_Scn*>(section(".dynsym"));
    if (!scn) return out;
    GElf_Shdr sh;
    gelf_getshdr(scn, &sh);
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) throw ParseELFError(elf_failure(path_));
    size_t entsize = gelf_fsize(elf_, ELF_T_SYM, 1, EV_CURRENT);
    size_t count = entsize ? data->d_size / entsize : 0;
    for (size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) throw ParseELFError(elf_failure(path_));
        const char* s = elf_strptr(elf_, sh.sh_link, sym.st_name);
        if (!s) throw ParseELFError(elf_failure(path_));
        out.push_back({s, sym.st_shndx});
    }
    return out;
}

std::vector<std::string> ELFBase::get_dep_obj(const std::string& elf_path, const std::string& obj_name) {
    std::int64_t tag = obj_name == "needed" ? DT_NEEDED : obj_name == "rpath" ? DT_RPATH
                     : obj_name == "runpath" ? DT_RUNPATH : -1;
    if (tag < 0) throw tool::KeyError(tool::py_repr(std::string_view(obj_name)));
    return ElfFile(elf_path).dynamic_strings(tag);
}

std::vector<std::string> ELFBase::get_func_obj(const std::string& elf_path, Comparison func_st_shndx) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto& sym : ElfFile(elf_path).dynamic_symbols())
        if (!sym.name.empty() && func_st_shndx(sym.shndx, SHN_UNDEF) && seen.insert(sym.name).second)
            out.push_back(sym.name);
    return out;
}

std::vector<std::string> ELFBase::get_rpath_list(const std::vector<std::string>& rpath_list) {
    std::vector<std::string> out;
    for (const auto& s : rpath_list)
        for (auto& piece : tool::py_split(s, ":")) out.push_back(piece);
    return out;
}

std::string resolve_dir(const std::string& path) {
    std::vector<std::string> pending;
    for (auto& c : tool::py_split(tool::ospath::isabs(path) ? path : tool::ospath::join(tool::ospath::abspath("."), path), "/"))
        if (!c.empty()) pending.push_back(c);
    std::reverse(pending.begin(), pending.end());
    std::vector<std::string> kept;
    int links = 0;
    auto joined = [&] {
        std::string s;
        for (auto& k : kept) s += "/" + k;
        return s.empty() ? std::string("/") : s;
    };
    while (!pending.empty()) {
        std::string comp = pending.back();
        pending.pop_back();
        if (comp == ".") continue;
        if (comp == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        std::string next = joined() == "/" ? "/" + comp : joined() + "/" + comp;
        struct stat st{};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) throw tool::OSError(errno, next);
            kept.push_back(comp);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            kept.push_back(comp);
            continue;
        }
        if (++links > 40) throw tool::OSError(ELOOP, next);
        std::string target = tool::ospath::readlink(next);
        if (target.starts_with('/')) kept.clear();
        std::vector<std::string> parts;
        for (auto& c : tool::py_split(target, "/"))
            if (!c.empty()) parts.push_back(c);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
    }
    return joined();
}

RpathDict ELFBase::format_rpath(const std::string& elf_path, const std::vector<std::string>& rpath_list) {
    RpathDict rpath_dict;
    std::string origin = tool::ospath::dirname(elf_path);
    try {
        for (const auto& piece : get_rpath_list(rpath_list)) {
            std::string dir = resolve_dir(tool::ospath::join(origin, expand_origin(piece, origin)));
            std::vector<std::string> names;
            if (DIR* d = ::opendir(dir.c_str())) {
                while (dirent* e = ::readdir(d)) {
                    std::string n = e->d_name;
                    if (n != "." && n != "..") names.push_back(n);
                }
                ::closedir(d);
            }
            std::sort(names.begin(), names.end());
            for (const auto& n : names) {
                std::string p = (dir == "/" ? "" : dir) + "/" + n;
                struct stat st{};
                if (::stat(p.c_str(), &st) != 0) {
                    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
                    throw tool::OSError(errno, p);
                }
                if (!S_ISREG(st.st_mode)) continue;
                std::string type = get_filetype(p);
                if (type == "application/x-executable" || type == "application/x-sharedlib" ||
                    type == "application/x-pie-executable")
                    rpath_dict.set(n, p);
            }
        }
    } catch (const std::exception& e) {
        logger().error("ELF文件" + elf_path + "存在无法处理的rpath:" + tool::py_repr(rpath_list) + ",原因:" + e.what() +
                       ",包依赖分析将无法处理自依赖!!!!");
        return {};
    }
    return rpath_dict;
}

}  // namespace ovcheck
