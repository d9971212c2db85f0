/*
 * Tests check how a JSON table of source packages, each with its binary packages and their level
 * keys, becomes two lookups from a package name to a level. One answers for source names, the
 * other for binary names, and both fall back to level three. The tests go from single keys through
 * a whole table and broken files to the table that ships with the program.
 */
#include "tool/category.hpp"

#include <gtest/gtest.h>

#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/exception.hpp"

using namespace tool;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {
// The file name is the same on each call, so a later table overwrites an earlier one in the same
// directory.
Category table(const testsupport::TempDir& dir, const std::string& json) {
    testsupport::write_file(dir / "compatibility_level.json", json);
    return Category(dir / "compatibility_level.json");
}
}  // namespace

TEST(CategoryLevel, LevelKeysAndValues) {
    struct Row {
        Json key;
        CategoryLevel level;
        Json value;
    };
    // Keys match exactly, including case, and anything else becomes level three. The number 0 is
    // therefore level three, not level zero, since only the text "level0" means that.
    const Row rows[] = {
        {"level0", CategoryLevel::CATEGORY_LEVEL_ZERO, 0},   {"level1", CategoryLevel::CATEGORY_LEVEL_ONE, 1},
        {"level2", CategoryLevel::CATEGORY_LEVEL_TWO, 2},    {"level3", CategoryLevel::CATEGORY_LEVEL_THREE, 3},
        {"levelNA", CategoryLevel::CATEGORY_LEVEL_NA, "NA"}, {"LEVEL0", CategoryLevel::CATEGORY_LEVEL_THREE, 3},
        {"levelna", CategoryLevel::CATEGORY_LEVEL_THREE, 3}, {"level4", CategoryLevel::CATEGORY_LEVEL_THREE, 3},
        {"NA", CategoryLevel::CATEGORY_LEVEL_THREE, 3},      {"", CategoryLevel::CATEGORY_LEVEL_THREE, 3},
        {0, CategoryLevel::CATEGORY_LEVEL_THREE, 3},         {true, CategoryLevel::CATEGORY_LEVEL_THREE, 3},
        {nullptr, CategoryLevel::CATEGORY_LEVEL_THREE, 3},
    };
    for (const auto& r : rows) {
        // Dumped as JSON because some keys are not texts, which also keeps 0 apart from a quoted
        // "0".
        SCOPED_TRACE(r.key.dump());
        CategoryLevel got = CategoryLevel::level_name_2_enum(r.key);
        EXPECT_EQ(got, r.level);
        EXPECT_EQ(got.value(), r.value);
    }
    // "NA" stays a text, the numbers stay numbers.
    EXPECT_TRUE(CategoryLevel(CategoryLevel::CATEGORY_LEVEL_NA).value().is_string());
    EXPECT_TRUE(CategoryLevel(CategoryLevel::CATEGORY_LEVEL_TWO).value().is_number_integer());
}

TEST(Category, FileOrderDecidesLevels) {
    testsupport::TempDir dir;
    // The order of the members is part of the input. Sorted by name, "other" would come before
    // "same" and make the source "same" level zero instead of NA, and "lib" would come before
    // "same" and turn the binary "same" from level two to NA.
    Category c = table(dir, R"({
        "bash": {"bash": "level1", "bash-doc": "level3"},
        "mixed": {"mixed-a": "level2", "mixed-b": "level0"},
        "first": {"shared": "level0"},
        "second": {"shared": "level3"},
        "empty": {},
        "same": {"same": "levelNA", "other": "level0"},
        "lib": {"same": "level2"}
    })");
    struct Row {
        const char* name;
        CategoryLevel src, bin;
    };
    using L = CategoryLevel;
    // Level three can be an entry or the fallback: the binary "bash-doc" is listed with it, while
    // "empty" has no first binary to decide and "mixed" is not listed as a binary at all.
    const Row rows[] = {
        {"bash", L::CATEGORY_LEVEL_ONE, L::CATEGORY_LEVEL_ONE},
        {"bash-doc", L::CATEGORY_LEVEL_THREE, L::CATEGORY_LEVEL_THREE},
        {"mixed", L::CATEGORY_LEVEL_TWO, L::CATEGORY_LEVEL_THREE},  // first binary decides
        {"mixed-b", L::CATEGORY_LEVEL_THREE, L::CATEGORY_LEVEL_ZERO},
        {"shared", L::CATEGORY_LEVEL_THREE, L::CATEGORY_LEVEL_THREE},  // last occurrence wins
        {"empty", L::CATEGORY_LEVEL_THREE, L::CATEGORY_LEVEL_THREE},
        {"same", L::CATEGORY_LEVEL_NA, L::CATEGORY_LEVEL_TWO},  // the maps stay apart
        {"unknown", L::CATEGORY_LEVEL_THREE, L::CATEGORY_LEVEL_THREE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(c.category_of_src_package(r.name), r.src);
        EXPECT_EQ(c.category_of_bin_package(r.name), r.bin);
    }
}

TEST(Category, BrokenFilesFailTheLoad) {
    testsupport::TempDir dir;
    std::string missing = dir / "nope.json";
    // Capturing starts before the load because the load itself prints the message that is compared
    // below.
    CaptureStdout();
    testsupport::expect_error<OSError>([&] { Category c(missing); },
                                       [&](const OSError& e) { EXPECT_EQ(e.err, ENOENT); }, "loaded a missing file");
    EXPECT_EQ(GetCapturedStdout(), missing + " not exist\n");

    // These break the text, the outer object, an inner object and, twice, a level key. A list or
    // an object as level key fails the load and does not fall back to level three.
    for (const char* text :
         {"not json", "[1, 2]", R"({"a": ["x"]})", R"({"a": {"b": ["level0"]}})", R"({"a": {"b": {"c": 1}}})"}) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW(table(dir, text));
    }
}

TEST(Category, ShippedDataLoads) {
    const Category& c = category();
    // Both calls must return the same object, so callers share one loaded table.
    EXPECT_EQ(&c, &category());
    // The made-up name keeps this check independent of what the shipped table lists.
    EXPECT_EQ(c.category_of_bin_package("no-such-package-anywhere"), CategoryLevel::CATEGORY_LEVEL_THREE);
}
