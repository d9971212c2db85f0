#include "collector/symbolpkg.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <set>

#include "tool/archive/extract.hpp"
#include "tool/archive/safetree.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pathtext.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/names.hpp"
#include "tool/fs/regular.hpp"
#include "tool/logger.hpp"
#include "tool/net/download.hpp"
#include "tool/pkgquery.hpp"

namespace collector {

namespace {

// A path in the section longer than any file name the system takes is no link.
constexpr size_t kMaxLinkLength = 4096;

struct ElfHandle {
    tool::fs::Fd fd;  // before `elf`: closed after it ends
    Elf* elf = nullptr;
    ~ElfHandle() {
        if (elf) elf_end(elf);
    }
};

}  // namespace

void DebugRpm::walk_files() { uncompress(); }

namespace {

/// Takes over `fd` (-1 allowed) and opens the ELF file on it; false for anything else.
bool open_elf(ElfHandle& h, int fd) {
    static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
    h.fd.reset(fd);
    if (!ready || !h.fd) return false;
    char magic[4];
    if (::pread(h.fd.get(), magic, sizeof magic, 0) != 4 || std::memcmp(magic, ELFMAG, SELFMAG) != 0) return false;
    h.elf = elf_begin(h.fd.get(), ELF_C_READ, nullptr);
    return h.elf && elf_kind(h.elf) == ELF_K_ELF;
}

/// The .gnu_debugaltlink text of the regular file open on `fd` (taken over and closed).
std::optional<std::string> alt_link_of(int fd) {
    ElfHandle h;
    if (!open_elf(h, fd)) return std::nullopt;
    size_t names = 0;
    if (elf_getshdrstrndx(h.elf, &names) != 0) return std::nullopt;
    for (Elf_Scn* scn = elf_nextscn(h.elf, nullptr); scn; scn = elf_nextscn(h.elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type == SHT_NOBITS) continue;
        const char* name = elf_strptr(h.elf, names, sh.sh_name);
        if (!name || std::strcmp(name, ".gnu_debugaltlink") != 0) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || !data->d_buf) return std::nullopt;
        const char* text = static_cast<const char*>(data->d_buf);
        size_t n = ::strnlen(text, std::min(data->d_size, kMaxLinkLength + 1));
        // The name ends in a NUL before the build ID.
        if (n == 0 || n > kMaxLinkLength || n == data->d_size) return std::nullopt;
        return std::string(text, n);
    }
    return std::nullopt;
}

/// The DT_SONAME text of the ELF file open on `fd` (taken over and closed): "" without one,
/// nothing when the file or its dynamic section cannot be read.
std::optional<std::string> soname_of(int fd) {
    ElfHandle h;
    if (!open_elf(h, fd)) return std::nullopt;
    const size_t entry = gelf_fsize(h.elf, ELF_T_DYN, 1, EV_CURRENT);
    // Without section headers (a stripped-down file) the name is not known rather than absent.
    size_t sections = 0;
    if (entry == 0 || elf_getshdrnum(h.elf, &sections) != 0 || sections == 0) return std::nullopt;
    for (Elf_Scn* scn = elf_nextscn(h.elf, nullptr); scn; scn = elf_nextscn(h.elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) return std::nullopt;
        if (sh.sh_type != SHT_DYNAMIC) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data) return std::nullopt;
        // The entries the section holds, up to the first DT_NULL: bounded by the file itself.
        const size_t count = std::min<size_t>(data->d_size / entry, std::numeric_limits<int>::max());
        for (size_t i = 0; i < count; ++i) {
            GElf_Dyn dyn;
            if (!gelf_getdyn(data, static_cast<int>(i), &dyn)) return std::nullopt;
            if (dyn.d_tag == DT_NULL) break;
            if (dyn.d_tag != DT_SONAME) continue;
            // libelf checks that the text lies inside its string table and ends there.
            const char* text = elf_strptr(h.elf, sh.sh_link, dyn.d_un.d_val);
            if (!text) return std::nullopt;
            return std::string(text);
        }
        return std::string();
    }
    return std::string();
}

}  // namespace

std::optional<std::string> elf_soname(const std::string& path) {
    return soname_of(tool::fs::open_regular(path).release());
}

std::optional<std::string> debug_alt_link(const std::string& path) {
    // Only a regular file is opened, never through a link at its end, and a FIFO cannot block.
    return alt_link_of(tool::fs::open_regular(path).release());
}

std::vector<std::string> missing_alt_files(const std::string& root) {
    std::set<std::string> missing;
    // The debug files are read through descriptors below the package root: a link anywhere on
    // the way (the package may ship /usr/lib/debug itself as one) is never followed to the host.
    tool::walk_below(
        root, "usr/lib/debug", [&](const std::string& dir, int dir_fd, const std::vector<std::string>& files) {
            for (const std::string& name : files) {
                std::optional<std::string> link = alt_link_of(tool::fs::open_regular_at(dir_fd, name).release());
                if (!link) continue;
                // A relative link starts at the debug file's directory; either way the result is a
                // path of the package, which normpath keeps below its "/".
                std::string target = tool::ospath::normpath(tool::ospath::join("/" + dir, *link));
                if (!tool::ospath::isabs(target)) continue;
                struct stat st;
                if (!tool::lstat_below(root, target, st)) missing.insert(target);
            }
        });
    return {missing.begin(), missing.end()};
}

DebugChoice choose_debug_packages(const std::string& binary, const std::string& src_rpm,
                                  const std::vector<std::string>& debug_names) {
    std::string source;
    try {
        source = tool::RPMProxy::rpm_name(src_rpm);
    } catch (const std::exception&) {
    }
    const std::string main_debug = source.empty() ? std::string() : source + "-debuginfo";
    auto find = [&](const std::string& wanted) -> std::optional<size_t> {
        if (wanted.empty()) return std::nullopt;
        auto it = std::find(debug_names.begin(), debug_names.end(), wanted);
        if (it == debug_names.end()) return std::nullopt;
        return static_cast<size_t>(it - debug_names.begin());
    };
    DebugChoice choice;
    choice.own = find(binary + "-debuginfo");
    if (!choice.own) choice.own = find(main_debug);
    std::vector<size_t> others;
    for (size_t i = 0; i < debug_names.size(); ++i) {
        if (i == choice.own) continue;
        (!main_debug.empty() && debug_names[i] == main_debug ? choice.companions : others).push_back(i);
    }
    choice.companions.insert(choice.companions.end(), others.begin(), others.end());
    return choice;
}

std::vector<std::string> DebugRpm::unpack_alt_companions(const std::string& root) const {
    std::vector<std::string> unpacked;
    if (companions.empty()) return unpacked;
    std::vector<std::string> missing = missing_alt_files(root);
    for (const std::string& companion : companions) {
        if (missing.empty()) break;
        const bool remote = tool::path_is_remote(companion);
        const std::string base = tool::ospath::basename(companion);
        if (!tool::fs::usable_file_name(base)) continue;
        const std::string file = remote ? tool::ospath::join(root, base) : companion;
        try {
            auto checksum = companion_checksums.find(companion);
            if (remote)
                tool::download_file(companion, file,
                                    checksum == companion_checksums.end() ? std::nullopt
                                                                          : std::optional(checksum->second));
            DebugRpm package(file, "");
            const std::vector<std::string>& shipped = package.file_lists();
            auto ships = [&](const std::string& p) {
                return std::find(shipped.begin(), shipped.end(), p) != shipped.end();
            };
            if (std::none_of(missing.begin(), missing.end(), ships)) {
                if (remote) ::unlink(file.c_str());
                continue;
            }
            tool::extract_rpm_payload(file, root);
            std::erase_if(missing, ships);
            tool::logger().info("debuginfo rpm for alternate debug files: " + base);
            unpacked.push_back(companion);
        } catch (const std::exception& e) {
            // The comparison goes on without what this package would have given.
            tool::logger().warning("unpacking debuginfo rpm: " + base + " error: " + e.what());
            if (remote) ::unlink(file.c_str());
        }
    }
    return unpacked;
}

}  // namespace collector
