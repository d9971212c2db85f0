#pragma once
// Regular expressions that must behave as Python's re on str: PCRE2, "." stops at "\n" only,
// "$" also matches before a final "\n". Unicode patterns run in UTF mode; patterns made only of
// ASCII run on bytes, which gives Python's answer for any file name, also one that is not valid
// UTF-8 (Python sees its stray bytes as one character each). Compiled once; matching is
// thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

class PyRegex {
public:
    /// Compiles `pattern`; throws tool::ValueError with PCRE2's message when it is invalid.
    /// `unicode` false matches bytes: only for patterns whose every element is ASCII.
    explicit PyRegex(std::string_view pattern, bool unicode = true);
    ~PyRegex();
    PyRegex(const PyRegex&) = delete;
    PyRegex& operator=(const PyRegex&) = delete;

    /// re.match: anchored at the start of `subject`. The groups (index 0 the whole match) on
    /// success; an unset group is the empty text.
    std::optional<std::vector<std::string>> match(std::string_view subject) const;
    /// Whether re.match succeeds.
    bool matches(std::string_view subject) const;
    /// re.search from byte offset `pos`: the groups of the first match, as match gives them.
    std::optional<std::vector<std::string>> search(std::string_view subject, size_t pos = 0) const;
    /// re.finditer: every match from left to right without overlap; an empty match does not stop
    /// a non-empty one starting at the same place (Python 3.7 and later).
    std::vector<std::vector<std::string>> finditer(std::string_view subject) const;

private:
    void* code_;
};

/// Python's \s for str patterns, as a character class body: the characters str.isspace() holds.
inline constexpr const char* kPyWhitespaceClass =
    "\\t\\n\\x0b\\x0c\\r\\x1c-\\x1f \\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

}  // namespace tool
