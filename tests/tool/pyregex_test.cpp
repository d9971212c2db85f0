// Searching and finding every match as Python's re.search and re.finditer do.
#include "tool/base/pyregex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Groups = std::vector<std::vector<std::string>>;

// Each match lists the whole match first and then its groups, with "" for a group that took no
// part. For "x*" on "axb" the matches are empty at 0, "x" at 1, then empty at 2 and at the end. An
// empty match does not block a longer one at the same place, so "^|\w+" still finds "foo" at 0.
TEST(PyRegex, FindIterTable) {
    struct Row {
        const char* name;
        std::string pattern, subject;
        Groups want;
    } rows[] = {
        {"groups left to right", R"((\w)=(\d))", "a=1 b=2 c=x", {{"a=1", "a", "1"}, {"b=2", "b", "2"}}},
        {"no overlap", "aa", "aaaaa", {{"aa"}, {"aa"}}},
        {"empty matches between characters", "x*", "axb", {{""}, {"x"}, {""}, {""}}},
        {"empty match before a non-empty one", R"(^|\w+)", "foo bar", {{""}, {"foo"}, {"bar"}}},
        {"multibyte steps whole characters", "", "\xc3\xa9z", {{""}, {""}, {""}}},
        {"unicode classes with UCP", R"((*UCP)\w+)", "\xd9\xa1x y", {{"\xd9\xa1x"}, {"y"}}},
        {"nothing", "q", "abc", {}},
        {"unset group", "(a)|(b)", "b", {{"b", "", "b"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tool::PyRegex(r.pattern).finditer(r.subject), r.want);
    }
}

TEST(PyRegex, SearchIsUnanchoredFromAPosition) {
    tool::PyRegex re(R"(b(\d))");
    // match must succeed at the very start, where "ab1" has an "a"; search may move on to the "b".
    EXPECT_FALSE(re.match("ab1").has_value());
    EXPECT_EQ(re.search("ab1 b2"), (std::vector<std::string>{"b1", "1"}));
    // Offset 3 is the blank after "ab1", so the first match is skipped.
    EXPECT_EQ(re.search("ab1 b2", 3), (std::vector<std::string>{"b2", "2"}));
    EXPECT_FALSE(re.search("ab1", 3).has_value());
    // An offset beyond the end of the subject gives no match and no error.
    EXPECT_FALSE(re.search("ab1", 9).has_value());
}

}  // namespace
