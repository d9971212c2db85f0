// The Requires/Provides comparison of a package pair over two createrepo_c repositories, and the
// splitting of one capability text.
#include "executor/pkgdiff.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

#include "collector/builtpkg.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/constants.hpp"

using executor::RPMCompareExecutor;
using tool::Json;

namespace {

// Pins how a capability text is cut into name, operator and version. The operator needs one
// white-space character on each side, and the name takes as much text as it can. A text that does
// not fit this form becomes the name as a whole, with empty operator and version.
TEST(RpmRequiresSplit, CapabilityTexts) {
    struct Case {
        const char* what;
        std::string text, name, symbol, version;
    };
    // In "a = 1 < 2" both operators fit, and the longest name wins, giving "a = 1", "<" and "2".
    // In "a  = 1" only one blank belongs to the operator, so the other stays in the name as "a ".
    // In "rpb >=2.0" no blank follows the operator, so nothing is split.
    const Case cases[] = {
        {"path", "/usr/bin/rpb-tool", "/usr/bin/rpb-tool", "", ""},
        {"repository form with epoch", "rpb >= 1:2.0-1.ov1", "rpb", ">=", "1:2.0-1.ov1"},
        {"parentheses in the name", "libc.so.6(GLIBC_2.34)(64bit) <= 2.34", "libc.so.6(GLIBC_2.34)(64bit)",
         "<=", "2.34"},
        {"two operators split at the second", "a = 1 < 2", "a = 1", "<", "2"},
        {"rich dependency", "(rpb >= 1.0 if rpc)", "(rpb", ">=", "1.0 if rpc)"},
        {"no blank after the operator", "rpb >=2.0", "rpb >=2.0", "", ""},
        {"nothing after the blank", "a = ", "a", "=", ""},
        {"two blanks before", "a  = 1", "a ", "=", "1"},
        {"not equal", "a != 1", "a", "!=", "1"},
        {"blanks in the version", "a > 1 2", "a", ">", "1 2"},
        {"tabs", "a\t<\t1", "a", "<", "1"},
        {"no-break space is white space", "a\u00a0=\u00a01", "a", "=", "1"},
        {"double equals", "a == 1", "a == 1", "", ""},
    };
    for (const Case& c : cases) {
        auto [name, symbol, version] = RPMCompareExecutor::get_rpm_requires(c.text);
        EXPECT_EQ(name, c.name) << c.what;
        EXPECT_EQ(symbol, c.symbol) << c.what;
        EXPECT_EQ(version, c.version) << c.what;
    }
}

/// A package of a fixture repository read as the repository comparison reads it.
std::unique_ptr<collector::BinaryRpm> from_repo(const std::string& repo, const std::string& name,
                                                const std::string& work) {
    // Looks the package up by name and fills a BinaryRpm from the row, without an rpm file. An
    // unknown name leaves the pointer null, and with several rows of one name only the first is
    // used.
    sqlite3* db = nullptr;
    sqlite3_open_v2(testsupport::fixture_primary_db(repo).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    // The column order is relied on below by index, from 0 for pkgKey to 7 for location_href.
    // Changing the SELECT means changing the col() numbers too.
    sqlite3_prepare_v2(db,
                       "SELECT pkgKey, name, arch, version, release, epoch, rpm_sourcerpm, location_href "
                       "FROM packages WHERE name = ?",
                       -1, &st, nullptr);
    // Parameters count from 1, while result columns count from 0. SQLITE_TRANSIENT makes SQLite
    // copy the text at once, so it does not depend on the lifetime of `name`.
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    std::unique_ptr<collector::BinaryRpm> pkg;
    if (sqlite3_step(st) == SQLITE_ROW) {
        // Copies the text into a string, because SQLite's pointer does not outlive the statement.
        // The columns read must not be NULL: SQLite gives a null pointer for those.
        auto col = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
        // The host is in a reserved domain that never resolves, so the address only carries the
        // file name. The details come from the database on the next lines.
        pkg = std::make_unique<collector::BinaryRpm>("https://repo.invalid/" + col(7), work);
        tool::repo::SqliteConnection repo_db(testsupport::fixture_primary_db(repo));
        pkg->read_header_from_dbs(col(1), col(2), col(3), col(4), sqlite3_column_int64(st, 0), col(5), col(6), repo_db);
    }
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // an unfinalized statement.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return pkg;
}

// Holds the same package, rpa, from an origin and a target repository, and builds a fresh executor
// from the two on request.
class RpaPair : public ::testing::Test {
protected:
    void SetUp() override {
        origin = from_repo("rporigin", "rpa", work.path());
        target = from_repo("rptarget", "rpa", work.path());
        // from_repo() returns null for a missing package. A fatal failure here keeps the test body
        // from running and dereferencing it.
        ASSERT_TRUE(origin && target);
    }
    // Each argument pair is in the order origin, target. Swapping one would turn added entries
    // into deleted ones.
    RPMCompareExecutor executor() const {
        return RPMCompareExecutor({origin->requires_(), target->requires_()}, {origin->provides(), target->provides()},
                                  origin->dist(), target->dist(), {origin->vrd(), target->vrd()});
    }
    testsupport::TempDir work;
    std::unique_ptr<collector::BinaryRpm> origin, target;
};

TEST_F(RpaPair, RequirementsLookedUpInTheirOwnRepository) {
    tool::repo::PrimaryDb odb(testsupport::fixture_primary_db("rporigin"));
    tool::repo::PrimaryDb tdb(testsupport::fixture_primary_db("rptarget"));
    // Each result has four groups: same, changed, only in the origin, only in the target, with
    // null for the absent side. The provider does not affect the grade: rpc has one in the origin
    // and none in the target, yet the pair is "same".
    auto [requires_result, provides_result] = executor().compare_result(&odb, &tdb);
    // "rpb >= 1:2.0": the origin's rpb has epoch 1; the target's two providers have none.
    // "rpc": only the origin repository has it. The path is found through the file lists.
    // "rpa-data" names each side's own build. Nothing provides the rich dependency's "(rpb".
    EXPECT_EQ(requires_result, Json::parse(R"J([
      [[{"name": "(rpb", "symbol": ">=", "version": "1.0 if rpc)", "package": ""},
        {"name": "(rpb", "symbol": ">=", "version": "1.0 if rpc)", "package": ""}, "same"],
       [{"name": "/usr/bin/rpb-tool", "symbol": "", "version": "", "package": "rpb-2.0-1.ov1.noarch.rpm"},
        {"name": "/usr/bin/rpb-tool", "symbol": "", "version": "", "package": "rpb-3.0-1.ov2.noarch.rpm"}, "same"],
       [{"name": "libmissing.so.1()(64bit)", "symbol": "", "version": "", "package": ""},
        {"name": "libmissing.so.1()(64bit)", "symbol": "", "version": "", "package": ""}, "same"],
       [{"name": "rpa-data", "symbol": "=", "version": "0:1.0-1.ov1", "package": ""},
        {"name": "rpa-data", "symbol": "=", "version": "0:2.0-1.ov2", "package": ""}, "same"],
       [{"name": "rpb", "symbol": ">=", "version": "1:2.0", "package": "rpb-2.0-1.ov1.noarch.rpm"},
        {"name": "rpb", "symbol": ">=", "version": "1:2.0", "package": ""}, "same"],
       [{"name": "rpc", "symbol": "", "version": "", "package": "rpc-1.0-1.ov1.noarch.rpm"},
        {"name": "rpc", "symbol": "", "version": "", "package": ""}, "same"]],
      [],
      [],
      [[null, {"name": "rpd", "symbol": "", "version": "", "package": "rpd-1.0-1.ov2.noarch.rpm"}, "add"]]])J"));
    // Provides carry no providers; releases that differ only by their dist tag stay the same.
    EXPECT_EQ(provides_result, Json::parse(R"J([
      [[{"name": "rpa", "symbol": "=", "version": "0:1.0-1.ov1"},
        {"name": "rpa", "symbol": "=", "version": "0:2.0-1.ov2"}, "same"],
       [{"name": "rpa-cap", "symbol": "=", "version": "0:1.5-2.ov1"},
        {"name": "rpa-cap", "symbol": "=", "version": "0:1.5-2.ov2"}, "same"]],
      [],
      [[{"name": "rpa-old", "symbol": "=", "version": "0:1.0"}, null, "del"]],
      [[null, {"name": "rpa-new", "symbol": "=", "version": "0:2.0"}, "add"]]])J"));
    // The same call again gives the same results.
    EXPECT_EQ(executor().compare_result(&odb, &tdb).first, requires_result);
}

TEST_F(RpaPair, WithoutDatabasesNoLookup) {
    tool::repo::PrimaryDb tdb(testsupport::fixture_primary_db("rptarget"));
    RPMCompareExecutor ex = executor();
    // A null database means no lookup, and then the provider field is left out of the record
    // instead of being set to an empty text. These records name the field "packages", while the
    // compared ones use "package".
    Json records = ex.get_all_requires_rpm(origin->requires_(), nullptr);
    ASSERT_EQ(records.size(), 6u);
    for (const Json& record : records) EXPECT_FALSE(record.contains("packages")) << record;
    // Compared as text, so the order name, symbol, version is checked as well as the values.
    EXPECT_EQ(tool::json_dumps(records[4]), R"({"name": "rpb", "symbol": ">=", "version": "1:2.0"})");
    EXPECT_EQ(ex.get_all_requires_rpm({}, &tdb), Json::array());
    // Duplicate texts give duplicate records.
    EXPECT_EQ(ex.get_all_requires_rpm({"rpd", "rpd"}, &tdb),
              Json::parse(R"J([{"name": "rpd", "symbol": "", "version": "", "packages": "rpd-1.0-1.ov2.noarch.rpm"},
                              {"name": "rpd", "symbol": "", "version": "", "packages": "rpd-1.0-1.ov2.noarch.rpm"}])J"));

    // Only the origin has no database here, so the origin half of the first "same" pair must lack
    // the "package" field.
    auto [requires_result, provides_result] = ex.compare_result(nullptr, &tdb);
    EXPECT_EQ(requires_result[0][0][0], Json::parse(R"J({"name": "(rpb", "symbol": ">=", "version": "1.0 if rpc)"})J"));
    // A missing package: empty lists on its side.
    RPMCompareExecutor lone({{}, target->requires_()}, {{}, target->provides()}, "", target->dist(),
                            {"", target->vrd()});
    // With nothing on the origin side, all entries land in the last group. The 7 requirements are
    // the six shared names plus rpd; the 3 provides are rpa, rpa-cap and rpa-new.
    auto [lone_requires, lone_provides] = lone.compare_result(nullptr, &tdb);
    EXPECT_TRUE(lone_requires[0].empty() && lone_requires[1].empty() && lone_requires[2].empty());
    EXPECT_EQ(lone_requires[3].size(), 7u);
    EXPECT_EQ(lone_provides[3].size(), 3u);
}

}  // namespace
