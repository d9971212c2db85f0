#pragma once
// YAML check points: documents loaded with the safe loader's rules, and placeholders filled.
#include <optional>
#include <string>

#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"

namespace tool {

// A loaded document is a Json tree: mappings keep their order, scalars are resolved as the YAML
// 1.1 safe loader does (null, booleans, integers, floats; dates stay text), mapping keys are
// kept as their text, and "<<" merge keys are applied.

/// A YAML document that cannot be read (syntax, several documents, an unsafe tag).
class YamlError : public PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "YAMLError"; }
};

class YamlParser {
public:
    /// Loads `path`; a missing file raises OSError, a broken document YamlError.
    explicit YamlParser(const std::string& path);
    void load_yaml(const std::string& path);
    /// The stored entry under `check_type` (not a copy), or null when there is none. Throws
    /// TypeError when the document is not a mapping.
    const Json* get_check_point(const std::string& check_type) const;
    /// That entry with its placeholders filled from `variables`; nothing when there is none.
    std::optional<Json> set_check_point(const std::string& check_type, const Json& variables) const;

    Json config = Json::object();  // null for an empty document
};

/// A copy of `config` with every "${name}" in its texts filled from the mapping `variables`
/// (names found left to right, each replaced everywhere in turn; unknown names stay). Keys and
/// non-text values are untouched. Text values go in unchanged; other values as Python writes them
/// (True, None, 1.5), sequences and mappings as compact JSON.
Json replace_placeholders(const Json& config, const Json& variables);

}  // namespace tool
