#pragma once
// libmagic for the package collectors: one handle per thread and per question, loaded with the
// host's default magic database on first use. Symbolic links are never followed, so a link is
// typed as a link.
#include <string>

#include "tool/exception.hpp"

namespace collector::magicfile {

/// libmagic could not load its database or classify a path.
class MagicError : public tool::PyError {
public:
    using tool::PyError::PyError;
    const char* kind() const noexcept override { return "MagicException"; }
};

/// The MIME type ("type/subtype", no character set) of `path`.
std::string mime_type(const std::string& path);

/// libmagic's MIME answer for `path`: the MIME type and the character-set name ("" when the
/// answer names none).
struct MimeAnswer {
    std::string type;
    std::string encoding;
};
MimeAnswer mime_answer(const std::string& path);

/// The textual description the file command prints for `path` (without the "path: " prefix).
std::string describe(const std::string& path);

/// The ELF test of the file command: its output holds ": ELF " exactly when the description
/// starts with "ELF ".
bool is_elf(const std::string& path);

}  // namespace collector::magicfile
