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

class ELFDeps {
public:
    /// The filled record of the file at `path`, owned by `rpm_name`. tool::OSError when the file
    /// cannot be opened, ParseELFError when it is no readable ELF file.
    static std::shared_ptr<ELFInfo> execute(const std::string& rpm_name, const std::string& path);

    ELFDeps(const std::string& rpm_name, const std::string& path);
    ELFDeps(const ELFDeps&) = delete;
    ELFDeps& operator=(const ELFDeps&) = delete;

    bool is_executable_file() const;
    /// The requested loader; nothing also when the program headers cannot be read.
    std::optional<std::string> interp() const;
    std::string marker() const;
    bool is_soname() const;
    bool gen_requires() const;

    void dynamic(const ovcheck::ElfSection& sec);
    /// ParseELFError when a non-base definition comes before every base one.
    void verdef(const ovcheck::ElfSection& sec);
    void verneed(const ovcheck::ElfSection& sec);
    void dynsym(const ovcheck::ElfSection& sec);

    std::string fileobj;
    std::shared_ptr<ELFInfo> info;
    tool::fs::Fd fd;  // before the image that reads from it: closed after it
    bool is_exec = false;
    std::unique_ptr<ElfImage> elfobj;
};

}  // namespace ovcheck
