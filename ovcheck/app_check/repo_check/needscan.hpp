#pragma once
// ELF dependency analysis: reads one ELF file into an ELFInfo the way RPM derives library capabilities.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ovcheck/app_check/elf_check/objcore.hpp"
#include "ovcheck/app_check/repo_check/objfacts.hpp"
#include "tool/fs/fd.hpp"

namespace ovcheck {

/// One ELF file being read: the file stays open while the reader lives, and the record it fills
/// is shared with the caller of execute().
class ELFDeps {
public:
    /// The filled record of the file at `path`, owned by `rpm_name`. tool::OSError when the file
    /// cannot be opened, ParseELFError when it is no readable ELF file.
    static std::shared_ptr<ELFInfo> execute(const std::string& rpm_name, const std::string& path);

    /// Opens `path` (a regular file only, no final link) and reads its ELF header. tool::OSError
    /// when it cannot be opened, ParseELFError when the header is no ELF one.
    ELFDeps(const std::string& rpm_name, const std::string& path);
    ELFDeps(const ELFDeps&) = delete;
    ELFDeps& operator=(const ELFDeps&) = delete;

    /// Whether the open file has an execute bit; tool::OSError when fstat fails.
    bool is_executable_file() const;
    /// The requested loader; nothing also when the program headers cannot be read.
    std::optional<std::string> interp() const;
    /// The capability suffix of the file's class and machine ("(64bit)" or "").
    std::string marker() const;
    /// Whether the recorded soname reads as a library's: not blank, and holding ".so" or
    /// beginning "lib" or a loader's name. The soname must be set.
    bool is_soname() const;
    /// Whether version needs become requirements: for a file without a loader, or an executable one.
    bool gen_requires() const;

    /// Records the dynamic entries: attributes, DT_NEEDED requirements, the soname.
    void dynamic(const ovcheck::ElfSection& sec);
    /// ParseELFError when a non-base definition comes before every base one.
    void verdef(const ovcheck::ElfSection& sec);
    /// Records each needed version as a requirement of its file, where gen_requires() holds.
    void verneed(const ovcheck::ElfSection& sec);
    /// Records the symbols (blank names left out) with their bound versions. ParseELFError when a
    /// symbol has no version entry or the names pass 4 GiB.
    void dynsym(const ovcheck::ElfSection& sec);

    std::string fileobj;
    std::shared_ptr<ELFInfo> info;
    tool::fs::Fd fd;  // before the image that reads from it: closed after it
    bool is_exec = false;
    std::unique_ptr<ElfImage> elfobj;
};

}  // namespace ovcheck
