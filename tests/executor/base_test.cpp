// The executor base: file pairing by in-package path, the command grades, unit setting
// comparison and the pairing and grading of dependency records.
#include "executor/base.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/tempdir.hpp"
#include "tool/constants.hpp"

using executor::CompareExecutor;
using tool::Json;

namespace {

// The two version-releases belong to the origin and the target build, in that order. The
// dependency tests rely on them to tell a requirement on the package's own build from one on a
// fixed version.
CompareExecutor pair_executor() {
    return CompareExecutor("ov1", "ov2", std::vector<std::string>{"1.0-1.ov1", "2.0-1.ov2"});
}

TEST(CompareExecutorFiles, PairsByInPackagePathFirstOccurrence) {
    CompareExecutor ex = pair_executor();
    const std::string o = "/w/a_1__rpm__", t = "/w/b_2__rpm__";
    // `x.conf` is listed twice in the origin and `new.conf` twice in the target, and each must
    // count once. The two `dup.conf` files share a base name, so only the whole in-package path
    // can pair them correctly.
    auto pairing = ex.format_fullpath_files(
        {o + "/etc/x.conf", o + "/etc/gone.conf", o + "/etc/a/dup.conf", o + "/etc/x.conf", o + "/etc/b/dup.conf"},
        {t + "/etc/new.conf", t + "/etc/b/dup.conf", t + "/etc/x.conf", t + "/etc/a/dup.conf", t + "/etc/new.conf"});
    using P = std::pair<std::string, std::string>;
    // Pairs follow the order of the origin list, whatever the order of the target, and keep full
    // paths so that both files can be opened.
    EXPECT_EQ(pairing.pairs, (std::vector<P>{{o + "/etc/x.conf", t + "/etc/x.conf"},
                                             {o + "/etc/a/dup.conf", t + "/etc/a/dup.conf"},
                                             {o + "/etc/b/dup.conf", t + "/etc/b/dup.conf"}}));
    // Entries found on one side only are reported without their unpack root, unlike the pairs.
    EXPECT_EQ(pairing.origin_only, std::vector<std::string>{"/etc/gone.conf"});
    EXPECT_EQ(pairing.target_only, std::vector<std::string>{"/etc/new.conf"});

    // Without the unpack suffix the whole path is the key.
    auto plain = ex.format_fullpath_files({"/a/x"}, {"/b/x"});
    EXPECT_TRUE(plain.pairs.empty());
    EXPECT_EQ(plain.origin_only, std::vector<std::string>{"/a/x"});
    EXPECT_EQ(plain.target_only, std::vector<std::string>{"/b/x"});
}

TEST(CompareExecutorFiles, CommandsGradedByKindAndLinkTarget) {
    testsupport::TempDir dir;
    const std::string o = dir / "o_1__rpm__", t = dir / "t_2__rpm__";
    testsupport::write_file(o + "/usr/bin/plain", "one");
    // The contents differ on purpose: the grade looks at the kind of file and the link target, so
    // `plain` is still expected as `same`.
    testsupport::write_file(t + "/usr/bin/plain", "two, different content");
    testsupport::write_file(o + "/usr/bin/tolink", "x");
    // This exists only as the destination of the `fromlink` symlink and is not passed in as a
    // command.
    testsupport::write_file(o + "/usr/bin/fromlink-target", "x");
    testsupport::write_file(t + "/usr/bin/fromlink", "x");
    testsupport::write_file(o + "/usr/bin/gone", "x");
    testsupport::write_file(t + "/usr/bin/new", "x");
    ASSERT_EQ(::symlink("plain", (t + "/usr/bin/tolink").c_str()), 0);
    ASSERT_EQ(::symlink("fromlink-target", (o + "/usr/bin/fromlink").c_str()), 0);
    // Neither `a` nor `b` exists in these folders, so the grade has to come from the link text,
    // not from what it points to.
    ASSERT_EQ(::symlink("a", (o + "/usr/bin/relink").c_str()), 0);
    ASSERT_EQ(::symlink("b", (t + "/usr/bin/relink").c_str()), 0);
    ASSERT_EQ(::symlink("a", (o + "/usr/bin/samelink").c_str()), 0);
    ASSERT_EQ(::symlink("a", (t + "/usr/bin/samelink").c_str()), 0);

    // The names are taken by value, so the prefixed copies are returned and the caller's list
    // stays untouched.
    auto cmds = [](const std::string& root, std::vector<std::string> names) {
        for (auto& n : names) n = root + "/usr/bin/" + n;
        return names;
    };
    // The target names come in reverse order, which shows that the groups are ordered by the
    // origin list.
    Json dump = pair_executor().format_dump(cmds(o, {"plain", "tolink", "fromlink", "gone", "relink", "samelink"}),
                                            cmds(t, {"new", "samelink", "relink", "fromlink", "tolink", "plain"}));
    // The four groups are same, changed, deleted and added. Each entry is origin path, target path
    // and grade, with an empty string for the side that lacks the file.
    Json expected = Json::parse(R"([
        [["/usr/bin/plain", "/usr/bin/plain", "same"], ["/usr/bin/samelink", "/usr/bin/samelink", "same"]],
        [["/usr/bin/tolink", "/usr/bin/tolink", "chg"], ["/usr/bin/fromlink", "/usr/bin/fromlink", "chg"],
         ["/usr/bin/relink", "/usr/bin/relink", "chg"]],
        [["/usr/bin/gone", "", "del"]],
        [["", "/usr/bin/new", "add"]]])");
    EXPECT_EQ(dump, expected);
    // The library form is the same grouping.
    EXPECT_EQ(pair_executor().match_library_pairs(cmds(o, {"gone"}), {}, Json()),
              Json::parse(R"([[], [], [["/usr/bin/gone", "", "del"]], []])"));
}

TEST(CompareExecutorServices, SettingsAddedRemovedOrChanged) {
    CompareExecutor ex = pair_executor();
    Json origin = {{"Type", "simple"}, {"ExecStart", "/a"}, {"User", "root"}};
    Json target = {{"Group", "wheel"}, {"ExecStart", "/b"}, {"Type", "simple"}};
    auto changed = ex.format_service_detail(origin, target);
    EXPECT_EQ(changed.grade, tool::CMP_RESULT_DIFF);
    // Each entry is setting, origin value and target value, with an empty string for a missing
    // side. `Type` is equal and left out; `Group`, which only the target has, comes after the
    // origin's settings.
    EXPECT_EQ(changed.settings,
              Json::parse(R"([["ExecStart", "/a", "/b"], ["User", "root", ""], ["Group", "", "wheel"]])"));

    // The same settings in another order are no difference.
    auto same = ex.format_service_detail(origin, Json{{"User", "root"}, {"Type", "simple"}, {"ExecStart", "/a"}});
    EXPECT_EQ(same.grade, tool::CMP_RESULT_SAME);
    EXPECT_EQ(same.settings, Json::array());
    EXPECT_EQ(ex.format_service_detail(Json::object(), Json::object()).grade, tool::CMP_RESULT_SAME);
}

Json rec(const std::string& name, const std::string& symbol = "", const std::string& version = "") {
    return Json{{"name", name}, {"symbol", symbol}, {"version", version}};
}

TEST(CompareExecutorDependencies, VersionNormalisationCases) {
    struct Case {
        const char* what;
        Json origin, target;
        const char* grade;
    };
    // A version equal to its own side's build counts as "own build", so `1.0-1.ov1` against
    // `2.0-1.ov2` is `same`, with or without a numeric epoch. In the fixed case the texts are
    // equal, but `1.0-1.ov1` is not the target's build, hence `chg`. For other versions the dist
    // tag is ignored: `0:3.1-4.ov1` and `0:3.1-4.ov2` both come down to `0:3.1-4`. `x:` is no
    // epoch, so those two stay different.
    const Case cases[] = {
        {"unversioned", rec("a"), rec("a"), "same"},
        {"equal version", rec("a", ">=", "0:2.0"), rec("a", ">=", "0:2.0"), "same"},
        {"other version", rec("a", ">=", "0:2.0"), rec("a", ">=", "0:2.1"), "chg"},
        {"other operator", rec("a", ">=", "2.0"), rec("a", "=", "2.0"), "chg"},
        {"only dist tags differ", rec("a", "=", "0:3.1-4.ov1"), rec("a", "=", "0:3.1-4.ov2"), "same"},
        {"dist tag and release differ", rec("a", "=", "0:3.1-4.ov1"), rec("a", "=", "0:3.1-5.ov2"), "chg"},
        {"own build", rec("a", "=", "1.0-1.ov1"), rec("a", "=", "2.0-1.ov2"), "same"},
        {"own build with epoch", rec("a", "=", "0:1.0-1.ov1"), rec("a", "=", "3:2.0-1.ov2"), "same"},
        {"own build against a fixed one", rec("a", "=", "1.0-1.ov1"), rec("a", "=", "1.0-1.ov1"), "chg"},
        {"not an epoch", rec("a", "=", "x:1.0-1.ov1"), rec("a", "=", "x:2.0-1.ov2"), "chg"},
    };
    CompareExecutor ex = pair_executor();
    for (const Case& c : cases) {
        Json result = ex.format_rpm_name(Json::array({c.origin}), Json::array({c.target}));
        // The size has to be asserted before the groups are indexed below.
        ASSERT_EQ(result.size(), 4u) << c.what;
        // Both sides carry the same name, so the pair can only land in the first or the second
        // group.
        const Json& group = std::string(c.grade) == "same" ? result[0] : result[1];
        ASSERT_EQ(group.size(), 1u) << c.what << ": " << result.dump();
        EXPECT_EQ(group[0][2], c.grade) << c.what;
    }
}

TEST(CompareExecutorDependencies, PairsByNameAndCarriesProviders) {
    // `a` occurs twice on each side: `>= 1` meets `>= 1` and is the same, while `< 3` meets `< 4`
    // and is a change, although `b` stands between them in the target.
    Json origin = Json::array({rec("a", ">=", "1"), rec("gone"), rec("a", "<", "3"), rec("b")});
    origin[3]["packages"] = "b-1.0-1.ov1.noarch.rpm";
    // An empty `packages` value still yields an empty `package` key in the result, whereas records
    // without the key, such as `new`, get none.
    origin[1]["packages"] = "";
    Json target = Json::array({rec("new"), rec("a", ">=", "1"), rec("b"), rec("a", "<", "4")});
    target[2]["packages"] = "";
    Json result = pair_executor().format_rpm_name(origin, target);
    Json expected = Json::parse(R"([
      [[{"name": "a", "symbol": ">=", "version": "1"}, {"name": "a", "symbol": ">=", "version": "1"}, "same"],
       [{"name": "b", "symbol": "", "version": "", "package": "b-1.0-1.ov1.noarch.rpm"},
        {"name": "b", "symbol": "", "version": "", "package": ""}, "same"]],
      [[{"name": "a", "symbol": "<", "version": "3"}, {"name": "a", "symbol": "<", "version": "4"}, "chg"]],
      [[{"name": "gone", "symbol": "", "version": "", "package": ""}, null, "del"]],
      [[null, {"name": "new", "symbol": "", "version": ""}, "add"]]])");
    EXPECT_EQ(result, expected);
    // Keys keep the order name, symbol, version, package.
    EXPECT_EQ(tool::json_dumps(result[0][1][0]),
              R"({"name": "b", "symbol": "", "version": "", "package": "b-1.0-1.ov1.noarch.rpm"})");
    // Empty input still gives all four groups, so readers can index them without checking.
    EXPECT_EQ(pair_executor().format_rpm_name(Json::array(), Json::array()), Json::parse("[[], [], [], []]"));
}

}  // namespace
