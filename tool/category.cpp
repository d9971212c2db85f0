/*
 * Loads package compatibility levels from a JSON file and answers lookups by source or binary
 * name. The Category constructor fills both maps through _load, and the lookups only read them
 * afterwards. A name found in neither map is not an error but counts as level three. category()
 * keeps one table for the whole process.
 */
#include "tool/category.hpp"

#include <cerrno>

#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/command.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"

namespace tool {

CategoryLevel CategoryLevel::level_name_2_enum(const Json& name) {
    if (name.is_array() || name.is_object())
        throw TypeError("a category level name is " + json_kind_text(name) + ", not a text");
    // Numbers, truth values and null end up at level three like unknown text; only arrays and
    // objects throw.
    if (!name.is_string()) return CATEGORY_LEVEL_THREE;
    const std::string& s = name.get_ref<const std::string&>();
    if (s == "levelNA") return CATEGORY_LEVEL_NA;
    if (s == "level0") return CATEGORY_LEVEL_ZERO;
    if (s == "level1") return CATEGORY_LEVEL_ONE;
    if (s == "level2") return CATEGORY_LEVEL_TWO;
    return CATEGORY_LEVEL_THREE;
}

Json CategoryLevel::value() const {
    if (member_ == CATEGORY_LEVEL_NA) return "NA";
    return static_cast<int>(member_);
}

Category::Category(const std::string& path) { _load(path); }

void Category::_load(const std::string& path) {
    if (!ospath::exists(path)) {
        print_line(path + " not exist");
        throw OSError(ENOENT, path);
    }
    Json data = json_load_file(path);
    if (!data.is_object()) throw TypeError(path + ": the category data is not a JSON object");
    // For {"a": {"x": "level1", "y": "level2"}} visited in that order, a and x get level one and y
    // gets level two. A source with no binaries gets no entry.
    for (const auto& [src, bins] : data.items()) {
        if (!bins.is_object()) throw TypeError(path + ": the entry of " + src + " is not a JSON object");
        bool src_set = _src_categories.contains(src);
        for (const auto& [bin, key] : bins.items()) {
            CategoryLevel level = CategoryLevel::level_name_2_enum(key);
            // The first binary package gives the source package its level.
            if (!src_set) {
                _src_categories.emplace(src, level);
                src_set = true;
            }
            // A binary listed under several sources keeps the level visited last, whereas a source
            // keeps its first.
            _bin_categories.insert_or_assign(bin, level);
        }
    }
}

CategoryLevel Category::category_of_src_package(const std::string& name) const {
    auto it = _src_categories.find(name);
    return it == _src_categories.end() ? CategoryLevel::CATEGORY_LEVEL_THREE : it->second;
}

CategoryLevel Category::category_of_bin_package(const std::string& name) const {
    auto it = _bin_categories.find(name);
    return it == _bin_categories.end() ? CategoryLevel::CATEGORY_LEVEL_THREE : it->second;
}

std::string compatibility_level_path() { return settings::data_file("compatibility_level.json"); }

const Category& category() {
    // If construction throws, the static stays uninitialised and the next call tries the load
    // again.
    static const Category table(compatibility_level_path());
    return table;
}

}  // namespace tool
