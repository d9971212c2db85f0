#pragma once
// The INI dialect of the configuration file (Python configparser's defaults): sections compared
// with case, keys without, "=" or ":" delimiters, full-line comments, indented continuations,
// "DEFAULT" keys visible in every section, duplicates and stray lines are errors.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tool/exception.hpp"

namespace tool {

/// A file that breaks the dialect; what() is the reader's message.
class IniParseError : public ValueError {
public:
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "ParsingError"; }
};

class IniFile {
public:
    using Section = std::vector<std::pair<std::string, std::string>>;  // keys in lower case, read order

    /// Parses `text`; `source` names the file in error messages.
    static IniFile parse(const std::string& text, const std::string& source);
    /// Reads `path`; a file that cannot be opened counts as empty.
    static IniFile read(const std::string& path);

    bool has_section(const std::string& name) const;
    /// The value of `key` in `section` (DEFAULT included), or nothing.
    std::optional<std::string> get(const std::string& section, const std::string& key) const;
    /// Replaces an existing key's value; false when the section or key is missing.
    bool set(const std::string& section, const std::string& key, const std::string& value);
    /// The written form: DEFAULT first when it holds keys, then every section, " = " separators.
    std::string write() const;

private:
    Section defaults_;
    std::vector<std::pair<std::string, Section>> sections_;
    Section* find(const std::string& name);
    const Section* find(const std::string& name) const;
};

}  // namespace tool
