// Fixture package pairs compared by the package-pair comparison and turned into the results of
// a repository comparison: the verdicts, version kinds and API link of real executor output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "executor/exediff.hpp"
#include "result/mirrorset.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/config/settings.hpp"
#include "tool/constants.hpp"
#include "tool/mapping.hpp"

namespace {

using executor::BinCompare;
using executor::RpmPtr;
using result::RepoData;
using result::RepoPkgrecord;
using tool::Json;

/// The shipped data with levels for the fixture packages.
void use_fixture_levels(const std::string& dir) {
    // Neither the folder nor its files have to be new: create_directories accepts an existing
    // folder, and overwrite_existing below lets copy_file replace a file left by an earlier run
    // instead of failing.
    std::filesystem::create_directories(dir);
    Json levels = Json::parse(testsupport::read_file(std::string(TARNIXER_DATA_SOURCE) + "/compatibility_level.json"));
    // These levels are what the rows are later checked for: abidemo gives rpmLevel 2, fdiff 3, rpc
    // and rpd 1. Changing one here means changing both its expect_row call and the count of its
    // level.
    levels["tarnixer-fixtures"] = {{"abidemo", "level2"}, {"fdiff", "level3"}, {"rpc", "level1"}, {"rpd", "level1"}};
    testsupport::write_file(dir + "/compatibility_level.json", levels.dump());
    // These two files are taken over unchanged, so among the three files in the folder only the
    // compatibility levels differ from the shipped data.
    for (const char* name : {"compatibility_level_for_repo.json", "sys.yaml"})
        std::filesystem::copy_file(std::string(TARNIXER_DATA_SOURCE) + "/" + name, dir + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    // The setting serves code in this process; the environment variable of the same folder is also
    // inherited by child processes started later.
    tool::settings::set_data_dir(dir);
    ::setenv("TARNIXER_DATA_DIR", dir.c_str(), 1);
}

// A null file name means that the package is missing on that side. The repository name is needed
// even then, because the primary database of both sides is opened for each pair.
struct Pair {
    const char* origin_file;
    const char* origin_repo;
    const char* target_file;
    const char* target_repo;
};

// A null file gives a null pointer, which the pair comparison and the row below take as an absent
// side.
RpmPtr package(const char* file, const char* repo, const std::string& work) {
    if (file == nullptr) return nullptr;
    return std::make_shared<collector::BinaryRpm>(testsupport::fixture_rpm(file, repo), work);
}

// An absent package gives no value rather than empty text; the row derives its kind from that,
// "del" without a target and "add" without an origin.
std::optional<std::string> version_release(const RpmPtr& rpm) {
    if (!rpm) return std::nullopt;
    return rpm->version() + "-" + rpm->release();
}

TEST(MirrorsetPairs, FixturePairsThroughThePairComparison) {
    testsupport::TempDir work("pairs");
    use_fixture_levels(testsupport::test_root() + "/mirrorset-data");
    // The setting outlives the test, so the old value is kept here and put back after
    // parse_mirrorset has written the last report.
    const std::string before = tool::settings::report_work_dir();
    tool::settings::set_report_work_dir(TARNIXER_REPORT_DATA);

    // The order matters: pairs are parsed in this order and repo.json keeps it, so expect_row
    // finds abidemo at index 0 and rpd at index 3.
    const Pair pairs[] = {
        {"abidemo-1.0-1.ov1.x86_64.rpm", "abidiff", "abidemo-2.0-1.ov1.x86_64.rpm",
         "abidiff"},  // ABI, a removed function
        {"fdiff-1.0-1.ov1.x86_64.rpm", "treediff", "fdiff-2.0-1.ov2.x86_64.rpm", "treediff"},  // a removed command
        {"rpc-1.0-1.ov1.noarch.rpm", "rporigin", nullptr, "rptarget"},                         // origin only
        {nullptr, "rporigin", "rpd-1.0-1.ov2.noarch.rpm", "rptarget"},                         // target only
    };
    // The header comparison found the removed function's declaration gone.
    Json apidiffs = {{"abidemo-1.0-1.ov1.src.rpm",
                      {{"rm_gone",
                        {{"symbol", "rm_gone"},
                         {"source rpm", "abidemo-1.0-1.ov1.src.rpm"},
                         {"origin defined", "int rm_gone(int x)"},
                         {"origin location", "remove.h:2"},
                         {"target defined", ""},
                         {"target location", ""},
                         {"change type", "deleted"},
                         {"change desc", Json::object()}}}}}};
    RepoData data(work / "report", "http://origin", "http://target", "x86_64");
    for (const Pair& p : pairs) {
        RpmPtr origin = package(p.origin_file, p.origin_repo, work.path());
        RpmPtr target = package(p.target_file, p.target_repo, work.path());
        tool::repo::PrimaryDb origin_db(testsupport::fixture_primary_db(p.origin_repo));
        tool::repo::PrimaryDb target_db(testsupport::fixture_primary_db(p.target_repo));
        BinCompare compare(origin, target, tool::CMP_TYPE_REPOSITORY, 2);
        // The comparison gets the databases by address, so both have to live until compare
        // returns. Its component results then become the raw result that the row works from.
        auto results = std::make_shared<Json>(compare.compare("q20sp3", &origin_db, &target_db).component_results);
        // Name and level come from whichever side exists, the origin if both do. For rpd the
        // origin is null, so the target supplies them.
        const RpmPtr& present = origin ? origin : target;
        RepoPkgrecord row(present->name(), present->category_level(), version_release(origin), version_release(target),
                          results);
        // Each pair gets the same API records, looked up by source package. Only the source
        // package of abidemo has an entry, so only that row can get an API verdict.
        data.parse_result(row, apidiffs);
    }
    data.parse_mirrorset(true, std::nullopt);
    tool::settings::set_report_work_dir(before);

    const Json repo = tool::json_loads(testsupport::read_file(work / "report/repo.json"));
    SCOPED_TRACE(tool::json_dumps(repo, 1));
    const Json& rows = repo["mirrorset"];
    ASSERT_EQ(rows.size(), 4u);
    // Verdicts are passed as Json because a column holds either a number or the text "NA" when
    // there was nothing to judge.
    auto expect_row = [&](size_t i, const char* name, Json level, const char* kind, Json file, Json abi, Json api) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rows[i]["name"], name);
        EXPECT_EQ(rows[i]["rpmLevel"], level);
        EXPECT_EQ(rows[i]["verRet"], kind);
        EXPECT_EQ(rows[i]["fileRet"], file);
        EXPECT_EQ(rows[i]["abiRet"], abi);
        EXPECT_EQ(rows[i]["apiRet"], api);
    };
    // Version 1.0 to 2.0 gives "up". The removed function makes the ABI verdict 2, and its record
    // of type "deleted" makes the API verdict 2.
    expect_row(0, "abidemo", 2, "up", "NA", 2, 2);
    expect_row(1, "fdiff", 3, "up", 2, "NA", "NA");
    EXPECT_EQ(rows[1]["cmdRet"], 2) << "gone-cmd is removed";
    expect_row(2, "rpc", 1, "del", "NA", "NA", "NA");
    expect_row(3, "rpd", 1, "add", "NA", "NA", "NA");
    // A one-sided row has no Requires verdict for the side it lacks: rpc has no target, rpd has no
    // origin.
    EXPECT_EQ(rows[2]["otherRequiresRet"], "NA");
    EXPECT_EQ(rows[3]["baseRequiresRet"], "NA");

    // Level 1 holds rpc and rpd. Each counts only for its own side, giving origin 1 and target 1,
    // and neither is a match because no package is on both sides.
    EXPECT_EQ(tool::json_dumps(repo["pkg_count_ret"]["level1"]),
              R"({"incompatible_count": 0, "match_count": 0, "origin": 1, "target": 1})");
    // One incompatible package each: abidemo at level 2 through its ABI verdict 2, fdiff at level
    // 3 through its files verdict 2.
    EXPECT_EQ(repo["pkg_count_ret"]["level2"]["incompatible_count"], 1);
    EXPECT_EQ(repo["pkg_count_ret"]["level3"]["incompatible_count"], 1);

    const Json api = tool::json_loads(testsupport::read_file(work / "report/all-api-result.json"));
    // The export holds only API records that were linked to an ABI change, here the one for
    // rm_gone. It names the binary package, while the record was filed under the source package.
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(api[0]["symbol"], "rm_gone");
    EXPECT_EQ(api[0]["binary rpm"], "abidemo");
    EXPECT_EQ(api[0]["origin shared libraries"], "libremove.so.1");
    for (const char* name : {"abidemo", "fdiff", "rpc", "rpd"})
        EXPECT_TRUE(std::filesystem::is_regular_file(work /
                                                     ("report/detail/" + std::string(name) + "/" + name + ".html")))
            << name;
}

}  // namespace
