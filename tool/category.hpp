#pragma once
// The compatibility level of every package, read once per process from the category data file
// "data/compatibility_level.json": {source name: {binary name: level key}}.
#include <string>
#include <unordered_map>

#include "tool/base/pyjson.hpp"

namespace tool {

class CategoryLevel {
public:
    enum Member : int {
        CATEGORY_LEVEL_ZERO,
        CATEGORY_LEVEL_ONE,
        CATEGORY_LEVEL_TWO,
        CATEGORY_LEVEL_THREE,
        CATEGORY_LEVEL_NA,
    };

    constexpr CategoryLevel(Member member = CATEGORY_LEVEL_THREE) : member_(member) {}

    /// "level0".."level3" and "levelNA" (exact case); every other text, number, truth value or
    /// null is level 3. Arrays and objects are refused (TypeError).
    static CategoryLevel level_name_2_enum(const Json& name);

    /// What callers pass on: the number 0..3 or the text "NA".
    Json value() const;
    constexpr Member member() const { return member_; }
    friend constexpr bool operator==(CategoryLevel, CategoryLevel) = default;

private:
    Member member_;
};

class Category {
public:
    /// Builds the table from the category data file at `path`. A missing file prints
    /// "<path> not exist" and throws OSError; any other unusable content throws.
    explicit Category(const std::string& path);

    CategoryLevel category_of_src_package(const std::string& name) const;
    CategoryLevel category_of_bin_package(const std::string& name) const;

private:
    void _load(const std::string& path);
    std::unordered_map<std::string, CategoryLevel> _src_categories;
    std::unordered_map<std::string, CategoryLevel> _bin_categories;
};

/// The data file's path: data_file("compatibility_level.json").
std::string compatibility_level_path();

/// The process-wide table, built from compatibility_level_path() on first use (thread-safe);
/// a failed build throws on every use.
const Category& category();

}  // namespace tool
