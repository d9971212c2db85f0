#pragma once
// libmagic for the package collectors: one handle per thread and per question, loaded with the
// host's default magic database on first use. Symbolic links are never followed, so a link is
// typed as a link, and libmagic never gets one: it would look at what a package link leads to on
// the host. A link's answer is the same whether or not its target exists; a regular file is read
// through a descriptor that followed no link.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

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
/// The same of the caller's open file `fd`, named `path`: what it typed is what it goes on to read.
std::string mime_type(int fd, const std::string& path);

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

/// How many paths this thread has handed to libmagic so far (every question counts; an answer
/// taken from SharedAnswers was not handed over).
uint64_t questions_asked();

/// While one lives, libmagic's answers for regular files it types by their bytes are kept by
/// what those answers depend on: the question, the file's permission bits (libmagic names an ELF
/// object without a PIE flag an executable or a library by its x bits) and the SHA-256 of its
/// bytes, never its name. The two sides of a pair, and packages of one release, ship many files
/// byte for byte alike; each is typed once. One per run, made before its threads start and ended
/// after they end (a nested one leaves the outer in charge); thread-safe. Answers are kept in two
/// generations of a bounded size, the older dropped as the newer fills, so a whole release keeps
/// no more than the recent pairs' answers. The setting TARNIXER_MAGIC_BY_CONTENT "0" keeps none.
class SharedAnswers {
public:
    SharedAnswers();
    ~SharedAnswers();
    SharedAnswers(const SharedAnswers&) = delete;
    SharedAnswers& operator=(const SharedAnswers&) = delete;
    /// Whether this one is in charge.
    bool active() const { return store_ != nullptr; }

    struct Store;

private:
    std::unique_ptr<Store> store_;
};

/// libmagic's answers for the files of one unpacked package: each question is put once per path
/// and its answer kept, since every collector and the header preparation ask about the same files
/// and typing is the dearest step of an inventory. A failure is not kept; it reaches the asker and
/// the next asker tries again. Valid only while the files stay as they were (the owner clears it
/// with each new unpacking); used by one thread at a time, like the package that owns it.
class TypeCache {
public:
    /// As magicfile::mime_type.
    const std::string& mime_type(const std::string& path);
    /// As magicfile::describe.
    const std::string& describe(const std::string& path);
    /// As magicfile::is_elf.
    bool is_elf(const std::string& path) { return describe(path).starts_with("ELF "); }
    void clear();

private:
    std::unordered_map<std::string, std::string> mime_, text_;
    // Per path, what SharedAnswers keys its answers by (mode and digest), read once for both
    // questions.
    std::unordered_map<std::string, std::string> contents_;
};

}  // namespace collector::magicfile
