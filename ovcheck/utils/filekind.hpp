#pragma once
// File kinds by libmagic's MIME answer (links examined as links) and by name.
#include <optional>
#include <string>
#include <vector>

namespace ovcheck {

/// Base class of the readers of an application to assess;
/// a kind added later derives from it.
class Filekind {
public:
    /// A file's MIME type: nothing for a missing path (a dangling link counts as missing) or an
    /// answer without a character set.
    static std::optional<std::string> get_filekind(const std::string& path);
    /// Checks a file's MIME type.
    static bool check_filekind(const std::string& inpath, const std::vector<std::string>& mine_type_list);

    /// Whether a file is an ELF file; a link to an ELF file counts as one (links resolved on the host).
    static bool is_elf(const std::string& filepath);
    /// The same for a file unpacked below `root`: its links are resolved inside `root` (an
    /// absolute target counts from `root`), so a host file never stands in for the package's.
    static bool is_elf_within(const std::string& filepath, const std::string& root);
    static bool is_jar(const std::string& filepath);
    static bool is_rpm(const std::string& filepath);
    static bool is_text(const std::string& filepath);
    static bool is_python(const std::string& filepath);
    static bool is_java(const std::string& filepath);
};

/// The MIME types of ELF objects.
const std::vector<std::string>& elf_mime_types();

/// Whether `type` is one of `list`; "application/java-archive" (what libmagic reports for jars
/// made by `jar`) counts wherever the list holds "application/zip".
bool mime_in(const std::string& type, const std::vector<std::string>& list);

/// `rel` (a path inside the tree `root`) with its links followed without ever leaving `root`: an
/// absolute target counts from `root` and ".." stops at it. Nothing when the chain does not end
/// at an existing entry or loops.
std::optional<std::string> resolve_within(const std::string& root, const std::string& rel);

}  // namespace ovcheck
