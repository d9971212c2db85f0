/*
 * Checks the plain value types for repository metadata and package groups, built directly with no
 * server or files. Requests compare by type and name, constructors keep texts unparsed, and groups
 * and requests go into mappings keyed by name, where a later entry takes the place of an earlier
 * one.
 */
#include "mirrorcompare/mirrormeta.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mirrorcompare::CompsGroup;
using mirrorcompare::PackageReq;
using mirrorcompare::RepoComps;
using mirrorcompare::RepoMetaData;

TEST(Mirrormeta, RequestEquality) {
    struct Row {
        const char* name;
        PackageReq a, b;
        bool equal;
    };
    const Row rows[] = {
        {"same type and name", {"mandatory", "bash"}, {"mandatory", "bash"}, true},
        {"different type", {"mandatory", "bash"}, {"optional", "bash"}, false},
        {"different name", {"default", "bash"}, {"default", "zsh"}, false},
        {"empty texts", {"", ""}, {"", ""}, true},
    };
    for (const Row& row : rows) {
        // Both operators are checked on each row, so they cannot drift apart.
        EXPECT_EQ(row.a == row.b, row.equal) << row.name;
        EXPECT_EQ(row.a != row.b, !row.equal) << row.name;
    }
}

TEST(Mirrormeta, TextsStayAsGiven) {
    RepoMetaData data("primary_db", "abc123", "repodata/x-primary.sqlite.bz2", "1700000000", "0042");
    EXPECT_EQ(data.type, "primary_db");
    EXPECT_EQ(data.checksum, "abc123");
    EXPECT_EQ(data.location, "repodata/x-primary.sqlite.bz2");
    EXPECT_EQ(data.timestamp, "1700000000");
    // Kept as text: read as a number, "0042" would lose its leading zeros.
    EXPECT_EQ(data.size, "0042");

    CompsGroup group("core", "Core", "", "true", "false");
    EXPECT_EQ(group.id, "core");
    EXPECT_EQ(group.name, "Core");
    EXPECT_EQ(group.description, "");
    EXPECT_EQ(group.default_, "true");
    EXPECT_EQ(group.uservisible, "false");
}

TEST(Mirrormeta, FreshMappingsAndLaterEntriesReplaceEarlier) {
    CompsGroup first("a", "A", "d", "true", "true");
    CompsGroup second("b", "B", "d", "false", "true");
    EXPECT_TRUE(first.package_dict.empty());
    first.add_request({"mandatory", "bash"});
    first.add_request({"default", "zsh"});
    first.add_request({"optional", "bash"});
    // Filling one group must not show up in another, so the mapping belongs to the object.
    EXPECT_TRUE(second.package_dict.empty());

    std::vector<std::string> names;
    for (const auto& [name, request] : first.package_dict) names.push_back(name);
    // Three requests leave two entries: the second "bash" replaces the first, and its type becomes
    // "optional".
    EXPECT_EQ(names, (std::vector<std::string>{"bash", "zsh"}));
    EXPECT_EQ(first.package_dict.at("bash"), PackageReq("optional", "bash"));

    RepoComps comps;
    RepoComps other;
    EXPECT_TRUE(comps.comps_groups.empty());
    comps.add_group(first);
    comps.add_group(second);
    // The key is the group's name, not its id, so "a2" replaces "a" under "A".
    comps.add_group(CompsGroup("a2", "A", "later", "false", "false"));
    EXPECT_TRUE(other.comps_groups.empty());
    ASSERT_EQ(comps.comps_groups.size(), 2u);
    EXPECT_EQ(comps.comps_groups.begin()->first, "A");
    EXPECT_EQ(comps.comps_groups.at("A").id, "a2");
    // The replacement is whole: the requests of the earlier group are not merged into the later
    // one.
    EXPECT_TRUE(comps.comps_groups.at("A").package_dict.empty());
}

}  // namespace
