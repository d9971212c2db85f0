#pragma once
// The debug-information package of a binary package: unpacked beside it for the shared-object
// ABI comparison; and the names read from ELF files for that comparison.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collector/pkgcore.hpp"

namespace collector {

class DebugRpm : public RpmBase {
public:
    /// `work_path` may be empty: the unpack directory is then relative to the working directory.
    DebugRpm(std::string uri, std::string work_path) : RpmBase(std::move(uri), std::move(work_path)) {}

    /// Unpacks the package into its own directory once (the base's uncompress).
    void walk_files() override;

    /// Unpacks into `root`, where this package was unpacked, each companion that ships a dwz file
    /// the debug files below `root` refer to and `root` lacks, so that one root holds both. Returns
    /// the companions unpacked. A companion that cannot be had is logged and passed over.
    std::vector<std::string> unpack_alt_companions(const std::string& root) const;

    /// Other debug packages of the same build (local files or URLs), in the order to try them.
    std::vector<std::string> companions;
    /// The checksums that repository metadata gives for companions, by their location.
    std::map<std::string, tool::http::Checksum> companion_checksums;
};

/// Which of the debug packages of one build serve its binary package: the package's own and the
/// companions to search for the dwz files its debug files name.
struct DebugChoice {
    /// `<binary>-debuginfo`, else `<source>-debuginfo`: an index into the names; nothing when
    /// neither is among them.
    std::optional<size_t> own;
    /// Every other index, those named `<source>-debuginfo` first (the main debug package usually
    /// ships the dwz file), then the rest in their order.
    std::vector<size_t> companions;
};

/// The choice for binary package `binary` built from the source RPM file `src_rpm`
/// ("name-version-release.src.rpm"; one that does not parse matches by the binary's name alone)
/// among the debug packages named `debug_names` of that build.
DebugChoice choose_debug_packages(const std::string& binary, const std::string& src_rpm,
                                  const std::vector<std::string>& debug_names);

/// The file named by the .gnu_debugaltlink section of the ELF file `path`, as written there;
/// nothing for a file that is no ELF file or has no such section, and for anything but a regular
/// file (a link at the end of `path` is not followed, a FIFO not waited on).
std::optional<std::string> debug_alt_link(const std::string& path);

/// The SONAME (DT_SONAME) of the ELF object `path`; "" for an ELF file without one, nothing for
/// a file that cannot be read as one. Opened as debug_alt_link opens its file.
std::optional<std::string> elf_soname(const std::string& path);

/// The package paths ("/usr/lib/debug/.dwz/...") of the alternate debug files that the debug files
/// below `root` + "/usr/lib/debug" refer to and that do not exist below `root`, sorted. Only
/// what lies below `root` is read: no symbolic link on the way is followed.
std::vector<std::string> missing_alt_files(const std::string& root);

}  // namespace collector
