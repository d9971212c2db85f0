/*
 * Checks how versions are split and compared, and how a capability name with an optional
 * constraint is turned into package file names. The static helpers come first, since the lookups
 * depend on the order they define. The lookups then run against a createrepo fixture and against
 * small databases written by hand for rows a fixture would hardly have, such as orphan keys and
 * missing locations. The last test covers databases that cannot be opened or have no tables.
 */
#include "tool/mapping.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <set>

#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"

using namespace tool;
using Tokens = std::vector<std::string>;

namespace {

// Takes its argument by value, so a result can be passed in directly and compared where the order
// of packages does not matter.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A small primary database in createrepo's layout, filled by the test's own statements.
class HandDb {
public:
    // The file name is fixed, so use one HandDb for each folder: a second would find the tables
    // already there and fail. The connection is closed before the constructor ends, and the tests
    // open the file afresh through PrimaryDb.
    explicit HandDb(const testsupport::TempDir& dir, const std::string& sql) : path_(dir / "primary.sqlite") {
        sqlite3* db;
        EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        std::string schema =
            "CREATE TABLE packages (pkgKey INTEGER PRIMARY KEY, pkgId TEXT, name TEXT, location_href TEXT);"
            "CREATE TABLE provides (name TEXT, flags TEXT, epoch TEXT, version TEXT, release TEXT, pkgKey INTEGER);"
            "CREATE TABLE files (name TEXT, type TEXT, pkgKey INTEGER);";
        // Stays null when the statements succeed, and sqlite3_free accepts null.
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, (schema + sql).c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The operators a constraint may use. "!=" is left out and tested apart, because it is never
// satisfied.
const std::vector<std::string> kOps = {">=", ">", "<=", "<", "="};

}  // namespace

TEST(SQLiteMapping, SplitAndParse) {
    // A version is cut between digits and letters, and at other characters, which are dropped:
    // "3a_rc" gives 3, a, rc. The tilde is an exception and stays with the letters after it.
    EXPECT_EQ(SQLiteMapping::_split_version("1.2.3a_rc+4"), (Tokens{"1", "2", "3", "a", "rc", "4"}));
    EXPECT_EQ(SQLiteMapping::_split_version("0~rc1"), (Tokens{"0", "~rc", "1"}));
    EXPECT_EQ(SQLiteMapping::_split_version("1..2--3"), (Tokens{"1", "2", "3"}));
    EXPECT_EQ(SQLiteMapping::_split_version(""), Tokens{});
    // A null pointer stands for a NULL column and gives no pieces, just like an empty text.
    EXPECT_EQ(SQLiteMapping::_split_version(nullptr), Tokens{});

    using VM = SQLiteMapping::VersionMap;
    // The parts are epoch, version and release: 2 before the colon, 1.0 up to the dash, 3.ov10
    // after it. A part that is not given stays empty.
    EXPECT_EQ(SQLiteMapping::_parse_version("2:1.0-3.ov10"), (VM{{"2"}, {"1", "0"}, {"3", "ov", "10"}}));
    EXPECT_EQ(SQLiteMapping::_parse_version("1.0"), (VM{{}, {"1", "0"}, {}}));
    EXPECT_EQ(SQLiteMapping::_parse_version("1:2:3"), (VM{{"1"}, {"2"}, {}}));  // further pieces dropped
    EXPECT_EQ(SQLiteMapping::_parse_version("1.0-1-2"), (VM{{}, {"1", "0"}, {"1"}}));
    EXPECT_EQ(SQLiteMapping::_parse_version(""), (VM{}));

    // The first value tells whether the pieces are equal, the second whether the operator holds.
    // Digits compare as numbers, so 007 equals 7, and a number ranks above letters.
    EXPECT_EQ(SQLiteMapping::_compare_single_version("007", "=", "7"), std::make_pair(true, true));
    EXPECT_EQ(SQLiteMapping::_compare_single_version("1", ">", "a"), std::make_pair(false, true));
    EXPECT_EQ(SQLiteMapping::_compare_single_version("ab", "<", "abc"), std::make_pair(false, true));
    // The pieces differ, yet "!=" does not hold: it is not among the known operators.
    EXPECT_EQ(SQLiteMapping::_compare_single_version("b", "!=", "a"), std::make_pair(false, false));
}

TEST(SQLiteMapping, VersionComparisonTable) {
    struct Row {
        const char* what;
        std::optional<std::string> epoch, version, release;  // the provides row
        std::string required;
        std::set<std::string> satisfied;  // operators that hold
    };
    // Each set lists the operators that hold when the provided version is greater, less or equal.
    const std::set<std::string> GT = {">=", ">"}, LT = {"<=", "<"}, EQ = {">=", "<=", "="};
    const std::optional<std::string> null;
    // Parts are compared piece by piece, and a list that goes on after equal pieces is the greater
    // one: 1.0a beats 1.0, and an epoch of 0 beats no epoch. 1.10 against 1.9 is decided by 10
    // over 9. The thirty-digit rows do not fit a 64-bit integer, so a comparison through one would
    // fail them. A provider with no version and an empty requirement satisfy no operator, not even
    // "=".
    const Row rows[] = {
        {"1.10 > 1.9", null, "1.10", null, "1.9", GT},
        {"1.0a > 1.0", null, "1.0a", null, "1.0", GT},
        {"1.0 > 1.a", null, "1.0", null, "1.a", GT},
        {"01 = 1", null, "01", null, "1", EQ},
        {"thirty digits", null, "123456789012345678901234567891", null, "123456789012345678901234567890", GT},
        {"thirty digits, equal", null, "000123456789012345678901234567890", null, "123456789012345678901234567890", EQ},
        {"1.0~rc1 > 1.0 (no tilde rule)", null, "1.0~rc1", null, "1.0", GT},
        {"provided epoch, required none", "0", "1.0", "1", "1.0-1", GT},
        {"required epoch, provided none", null, "9.0", "1", "1:1.0-1", LT},
        {"release only required", null, "1.0", null, "1.0-1", LT},
        {"same release", null, "1.0", "2.ov10", "1.0-2.ov10", EQ},
        {"older release", "1", "1.0", "2", "1:1.0-3", LT},
        {"unversioned provider", null, null, null, "1.0", LT},
        {"unversioned against empty", null, null, null, "", {}},
        {"empty epoch text", "", "1.0", null, "1.0", EQ},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Passes a missing column on as a null pointer, the way NULL reaches the splitter.
        auto opt = [](const std::optional<std::string>& v) { return SQLiteMapping::_split_version(v ? &*v : nullptr); };
        SQLiteMapping::VersionMap provided{opt(r.epoch), opt(r.version), opt(r.release)};
        auto required = SQLiteMapping::_parse_version(r.required);
        // Every operator is tried against the set, so one that holds without being listed fails as
        // well.
        for (const auto& op : kOps)
            EXPECT_EQ(SQLiteMapping::_compare_version(provided, op, required), r.satisfied.contains(op)) << op;
        EXPECT_FALSE(SQLiteMapping::_compare_version(provided, "!=", required));
    }
}

TEST(SQLiteMapping, CreaterepoDatabase) {
    tool::repo::PrimaryDb db(testsupport::fixture_primary_db("pkgmeta"));
    SQLiteMapping m;
    const std::string plain = "pm-plain-5.1.8-6.ov10.x86_64.rpm", epoch = "pm-epoch-1.0-1.noarch.rpm";
    EXPECT_EQ(sorted(m.get_provides_rpm("pm-feature(alpha)", "", "", db)), sorted({plain, epoch}));
    // createrepo stores epoch 0 on versioned capabilities: a required version without epoch is
    // then exceeded by every provider, and "=" holds for none.
    EXPECT_EQ(sorted(m.get_provides_rpm("pm-feature(alpha)", ">=", "9.0", db)), sorted({plain, epoch}));
    EXPECT_EQ(m.get_provides_rpm("pm-feature(alpha)", "=", "1.4", db), std::vector<std::string>{});
    // With the epoch written out, the versions themselves decide: pm-epoch provides 1.4, and
    // pm-plain something below 1.3.
    EXPECT_EQ(m.get_provides_rpm("pm-feature(alpha)", "=", "0:1.4", db), std::vector<std::string>{epoch});
    EXPECT_EQ(m.get_provides_rpm("pm-feature(alpha)", "<", "0:1.3", db), std::vector<std::string>{plain});
    // A single provider is returned whatever the constraint.
    EXPECT_EQ(m.get_provides_rpm("pm-epoch", ">", "5:0", db), std::vector<std::string>{epoch});
    // Paths nobody provides come from the files table, on the unconstrained path only.
    EXPECT_EQ(m.get_provides_rpm("/usr/bin/pm-plain", "", "", db), std::vector<std::string>{plain});
    EXPECT_EQ(m.get_provides_rpm("/etc/pm-epoch/epoch.conf", "", "", db), std::vector<std::string>{epoch});
    EXPECT_EQ(m.get_provides_rpm("/usr/bin/pm-plain", ">=", "0", db), std::vector<std::string>{});
    // Without the leading slash the name is not taken for a path, so the files table is not
    // searched.
    EXPECT_EQ(m.get_provides_rpm("usr/bin/pm-plain", "", "", db), std::vector<std::string>{});
    EXPECT_EQ(m.get_provides_rpm("no-such-capability", "", "", db), std::vector<std::string>{});
}

TEST(SQLiteMapping, HandMadeDatabases) {
    testsupport::TempDir dir;
    // Package 4 has no location, and key 99 belongs to no package. The doubled quote in q''s is
    // SQL for a single one.
    HandDb hand(dir, R"SQL(
        INSERT INTO packages (pkgKey, location_href) VALUES
            (1, 'Packages/a/alpha-1.0-1.x86_64.rpm'), (2, 'beta-2.0-1.noarch.rpm'),
            (3, 'Packages/g/gamma-1-1.x86_64.rpm'), (4, NULL);
        INSERT INTO provides (name, epoch, version, release, pkgKey) VALUES
            ('/usr/bin/tool', NULL, NULL, NULL, 1),
            ('twice', '0', '1.0', '1', 2), ('twice', '0', '1.1', '1', 2),
            ('orphaned', '0', '1.0', '1', 1), ('orphaned', '0', '9.0', '1', 99),
            ('nobody-fits', NULL, '1.0', NULL, 1), ('nobody-fits', NULL, '1.1', NULL, 2),
            ('lib(x, y) "q''s"', NULL, NULL, NULL, 3),
            ('unnamed', NULL, NULL, NULL, 4), ('unnamed', NULL, NULL, NULL, 3);
        INSERT INTO files (name, type, pkgKey) VALUES
            ('/usr/bin/tool', 'file', 2), ('/usr/bin/other', 'file', 3), ('/usr/bin/other', 'file', 3);
    )SQL");
    tool::repo::PrimaryDb db(hand.path());
    SQLiteMapping m;
    using V = std::vector<std::string>;
    const std::string alpha = "alpha-1.0-1.x86_64.rpm", beta = "beta-2.0-1.noarch.rpm", gamma = "gamma-1-1.x86_64.rpm";
    struct Row {
        const char* what;
        std::string name, symbol, version;
        V expected;
    };
    // For "twice", the row 0:1.0-1 is above 0:1.0 because it has a release, so both rows fit;
    // against 0:1.0-1 it is equal, and ">" leaves 1.1 alone. For "orphaned", 9.0 would fit but has
    // no package; alpha is then the single provider and is returned although 1.0 is below 5.0.
    // "nobody-fits" keeps two providers, so its constraint is applied and the result is empty.
    const Row rows[] = {
        {"provides rows win over files", "/usr/bin/tool", "", "", {alpha}},
        {"files only for an unprovided path", "/usr/bin/other", "", "", {gamma, gamma}},
        {"two rows, listed twice", "twice", "", "", {beta, beta}},
        {"constrained, repeats kept", "twice", ">=", "0:1.0", {beta, beta}},
        {"constrained, one fits", "twice", ">", "0:1.0-1", {beta}},
        {"orphan key skipped, single provider kept", "orphaned", ">", "0:5.0", {alpha}},
        {"two qualifying, none satisfies", "nobody-fits", ">", "2.0", {}},
        {"names match character for character", "lib(x, y) \"q's\"", "", "", {gamma}},
        {"no pattern matching", "lib(x%", "", "", {}},
        {"quotes cannot change the statement", "x' OR '1'='1", "", "", {}},
        {"location without a slash", "twice", "=", "0:1.1-1", {beta}},
        {"package without a location", "unnamed", "", "", {gamma}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(m.get_provides_rpm(r.name, r.symbol, r.version, db), r.expected);
    }
}

TEST(SQLiteMapping, DatabaseErrorsReachTheCaller) {
    testsupport::TempDir dir;
    // A missing file is an error on opening, not a reason to create an empty database.
    EXPECT_THROW(tool::repo::PrimaryDb(dir / "missing.sqlite"), tool::sqlite::Error);
    // SQLite takes a file of zero bytes for a database without tables, so opening succeeds and the
    // error comes with the first query.
    testsupport::write_file(dir / "empty.sqlite", "");
    tool::repo::PrimaryDb db(dir / "empty.sqlite");
    SQLiteMapping m;
    testsupport::expect_error<tool::sqlite::Error>([&] { m.get_provides_rpm("x", "", "", db); },
                                                   "no such table: provides");
}
