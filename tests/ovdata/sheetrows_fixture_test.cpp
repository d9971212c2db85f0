// Fixture RPMs checked against rpm's own query output and createrepo_c's database.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "ovdata/pkgreader.hpp"
#include "ovdata/sheetrows.hpp"
#include "sheetrows_support.hpp"
#include "support/fixtures.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/process/shellcmd.hpp"

using namespace sheetrowstest;

namespace {

using ovdata::Filelists;
using ovdata::Primary;
using ovdata::Rows;
using tool::Json;

// ---- Fixture RPMs against rpm and createrepo_c -----------------------------------------------------

std::vector<std::vector<std::string>> rpm_query(const std::string& rpm, const std::string& fmt) {
    // The signature and digest checks are turned off, so the query does not depend on the keys
    // installed on the machine. Fields are separated by byte 0x1F and records by newlines, which
    // lets the fields contain spaces.
    auto r = tool::shell_cmd({"rpm", "-qp", "--nosignature", "--nodigest", "--queryformat", fmt, rpm});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> out;
    for (const auto& line : tool::py_splitlines(r.out)) out.push_back(tool::py_split(line, "\x1f"));
    return out;
}

/// The rules written out once more, over rpm's own view of the dependencies.
Json expected_dependencies(const std::string& rpm, const std::string& tag, bool with_pre, int64_t key) {
    Json rows = Json::array();
    // The square brackets make rpm repeat the format for each element of the arrays, which gives
    // one line per dependency.
    const std::string fmt = "[%{" + tag + "NAME}\x1f%{" + tag + "FLAGS}\x1f%{" + tag + "VERSION}\n]";
    // The low four bits hold the comparison: 2 for less, 4 for greater and 8 for equal, so 10 is 2
    // + 8, "LE". A combination that is not listed makes at() throw instead of producing a wrong
    // row.
    static const std::map<int64_t, const char*> sense = {{2, "LT"}, {4, "GT"}, {8, "EQ"}, {10, "LE"}, {12, "GE"}};
    for (const auto& f : rpm_query(rpm, fmt)) {
        EXPECT_EQ(f.size(), 3u);
        if (f[0].rfind("rpmlib(", 0) == 0) continue;
        const int64_t flags = std::stoll(f[1]);
        Json cmp = (flags & 15) ? Json(sense.at(flags & 15)) : null;
        // With a comparison, epoch, version and release start as the integer 0; without one they
        // start as null. The version text then replaces what it names: "2:1.5-3" gives "2", "1.5"
        // and "3", while "1.0" keeps epoch 0 and gets a null release. A written epoch is text, an
        // implied one an integer.
        Json e = cmp.is_null() ? null : Json(0), v = e, r = e;
        const std::string& ver = f[2];
        if (!ver.empty()) {
            size_t colon = ver.find(':');
            std::string rest = colon == std::string::npos ? ver : ver.substr(colon + 1);
            if (colon != std::string::npos) e = ver.substr(0, colon);
            size_t dash = rest.find('-');
            if (dash == std::string::npos) {
                v = rest;
                r = null;
            } else {
                // This matters when there is no comparison but the version has a release: the
                // epoch would still be null and becomes 0.
                if (colon == std::string::npos) e = 0;
                v = rest.substr(0, dash);
                r = rest.substr(dash + 1);
            }
        }
        Json row = Json::array({f[0], cmp, e, v, r, key});
        // One of the three bits is enough. The column holds the words "TRUE" and "FALSE" as text,
        // not booleans, and only the requires table has it.
        if (with_pre) row.push_back((flags & (64 | 512 | 1024)) ? "TRUE" : "FALSE");
        rows.push_back(row);
    }
    return rows;
}

struct Expected {
    Json files = Json::array();
    Json filelist = Json::array();
};

Expected expected_files(const std::string& rpm, int64_t key) {
    std::vector<std::string> groups[3];
    for (const auto& f : rpm_query(rpm, "[%{FILENAMES}\x1f%{FILEMODES}\x1f%{FILEFLAGS}\n]")) {
        const unsigned mode = std::stoul(f[1]);
        const unsigned flags = std::stoul(f[2]);
        // The directory test comes first, so a directory with ghost flag 64 lands in group 0. The
        // group numbers match the positions in names below.
        int g = S_ISDIR(mode) ? 0 : (flags & 64) ? 1 : 2;
        groups[g].push_back(f[0]);
    }
    Expected out;
    const char* names[] = {"dir", "ghost", "file"};
    // The map sorts directories by name, but the rows follow the order in which directories are
    // first met, so that order is kept separately here.
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::vector<std::string>, std::string>> dirs;
    for (int g = 0; g < 3; ++g)
        for (const auto& path : groups[g]) {
            out.files.push_back(Json::array({path, names[g], key}));
            std::string dir = tool::ospath::dirname(path);
            // This check must run before the next line, because indexing the map creates the entry
            // and the directory would then never be added to the order.
            if (!dirs.count(dir)) order.push_back(dir);
            dirs[dir].first.push_back(tool::ospath::basename(path));
            // The type letter is the first letter of the category name: d, g or f. Names and
            // letters are appended together, so they stay in step.
            dirs[dir].second += names[g][0];
        }
    for (const auto& d : order)
        out.filelist.push_back(Json::array({key, d, tool::py_join(dirs[d].first, "/"), dirs[d].second}));
    return out;
}

// The expected rows are rebuilt from rpm's query output and do not pass through the package
// reader, so a mistake in the reader or in the row builders shows up as a difference.
TEST(SheetrowsFixture, EqualRpmsOwnView) {
    const std::vector<std::pair<const char*, const char*>> kinds = {
        {"requires", "REQUIRE"}, {"provides", "PROVIDE"},     {"obsoletes", "OBSOLETE"}, {"conflicts", "CONFLICT"},
        {"enhances", "ENHANCE"}, {"recommends", "RECOMMEND"}, {"suggests", "SUGGEST"},   {"supplements", "SUPPLEMENT"}};
    const auto rpms = testsupport::fixture_rpms("sheetrows");
    // Without a fixed count, a missing fixture folder would leave the loop with nothing to do and
    // the test would pass.
    ASSERT_EQ(rpms.size(), 3u);
    int64_t key = 100;
    for (const auto& rpm : rpms) {
        SCOPED_TRACE(rpm);
        Json hdr = ovdata::get_hdr(rpm);
        // The keys run 101, 102, 103, and each expected row is built with the key of its own
        // package.
        hdr["pkg_key"] = ++key;
        auto primary = Primary::get_data(hdr);
        std::vector<std::string> names;
        for (const auto& [n, rows] : primary) names.push_back(n);
        EXPECT_EQ(names, (std::vector<std::string>{"packages", "files", "requires", "provides", "obsoletes",
                                                   "conflicts", "enhances", "recommends", "suggests", "supplements"}));
        for (const auto& [t, tag] : kinds) {
            SCOPED_TRACE(t);
            // Only the requires table carries the extra TRUE or FALSE column, so the flag is set
            // for that name alone.
            EXPECT_EQ(rows_json(table(primary, t)), expected_dependencies(rpm, tag, std::string(t) == "requires", key));
        }
        const Expected files = expected_files(rpm, key);
        EXPECT_EQ(rows_json(table(primary, "files")), files.files);

        auto filelists = Filelists::get_data(hdr);
        ASSERT_EQ(filelists.size(), 2u);
        EXPECT_EQ(filelists[0].first, "packages");
        EXPECT_EQ(filelists[1].first, "filelist");
        EXPECT_EQ(rows_json(filelists[0].second), Json::array({Json::array({key, hdr["hash"]})}));
        EXPECT_EQ(rows_json(filelists[1].second), files.filelist);

        // The packed tables the collection queues hold the same rows.
        expect_packed_equal(primary, Primary::get_packed_data(hdr));
        expect_packed_equal(filelists, Filelists::get_packed_data(hdr));
    }
}

TEST(SheetrowsFixture, CoverTheCasesTheyAreMadeFor) {
    // Guards the fixtures themselves: the comparisons above only mean something if these hold.
    Json deps = ovdata::get_hdr(testsupport::fixture_rpm("sr-deps-2.4-7.ov1.x86_64.rpm", "sheetrows"));
    // The reader does not supply the key, so it is added before the rows are built.
    deps["pkg_key"] = 1;
    auto req = rows_json(Primary::_get_requires(deps));
    // These three rows cover the branches of the version rules: no version at all leaves four
    // nulls, "1.0" gets the integer epoch 0 and a null release, and a full version keeps its epoch
    // as the text "2".
    EXPECT_NE(std::find(req.begin(), req.end(), Json::parse(R"j(["sr-post", null, null, null, null, 1, "TRUE"])j")),
              req.end());
    EXPECT_NE(std::find(req.begin(), req.end(), Json::parse(R"j(["sr-user", "GE", 0, "1.0", null, 1, "TRUE"])j")),
              req.end());
    EXPECT_NE(std::find(req.begin(), req.end(), Json::parse(R"j(["sr-lib", "EQ", "2", "1.5", "3", 1, "FALSE"])j")),
              req.end());
    EXPECT_EQ(deps["epoch"], 3);
    for (const char* weak : {"recommendname", "suggestname", "supplementname", "enhancename"})
        EXPECT_TRUE(deps.contains(weak)) << weak;
    auto files = rows_json(Primary::_get_files(deps));
    // The three rows cover the three categories, with a symbolic link counted as a plain file.
    EXPECT_NE(std::find(files.begin(), files.end(), Json::parse(R"j(["/var/lib/sr-deps/ghostdir", "dir", 1])j")),
              files.end());
    EXPECT_NE(std::find(files.begin(), files.end(), Json::parse(R"j(["/var/lib/sr-deps/state", "ghost", 1])j")),
              files.end());
    EXPECT_NE(std::find(files.begin(), files.end(), Json::parse(R"j(["/usr/share/sr-deps/readme-link", "file", 1])j")),
              files.end());

    Json one = ovdata::get_hdr(testsupport::fixture_rpm("sr-onefile-1.0-1.noarch.rpm", "sheetrows"));
    // A tag with one value comes back as a bare integer, not as an array of one. This package is
    // what takes that shape through the comparison with rpm.
    EXPECT_TRUE(one["dirindexes"].is_number_integer());
    EXPECT_TRUE(one["filemodes"].is_number_integer());
    EXPECT_TRUE(one["provideflags"].is_number_integer());
    Json none = ovdata::get_hdr(testsupport::fixture_rpm("sr-nofiles-0.1-2.noarch.rpm", "sheetrows"));
    // The tag is absent altogether here, which is a different case from an empty list of names.
    EXPECT_FALSE(none.contains("basenames"));
}

/// One row of createrepo_c's packages table, by column name (integers as integers).
std::map<std::string, Json> createrepo_row(const std::string& href) {
    sqlite3* db = nullptr;
    std::map<std::string, Json> out;
    // Opened read-only, so the fixture database cannot be changed by the test.
    EXPECT_EQ(sqlite3_open_v2(testsupport::fixture_primary_db("sheetrows").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM packages WHERE location_href = ?", -1, &st, nullptr), SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not depend
    // on the lifetime of href.
    sqlite3_bind_text(st, 1, href.c_str(), -1, SQLITE_TRANSIENT);
    // Only the first match is read. When nothing matches, the map stays empty, and the caller
    // asserts that it is not.
    if (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            Json v;
            switch (sqlite3_column_type(st, i)) {
                case SQLITE_INTEGER: v = static_cast<int64_t>(sqlite3_column_int64(st, i)); break;
                case SQLITE_NULL: v = nullptr; break;
                // The pointer belongs to the statement and ends with it, so the text is copied
                // into a string at once.
                default: v = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
            }
            out[sqlite3_column_name(st, i)] = v;
        }
    }
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(SheetrowsFixture, PackagesEqualCreaterepo) {
    // This is the column order the built row must have, since its values are matched by position.
    // The other database's row is looked up by name, so its own column order does not matter.
    const std::vector<std::string> columns = {"pkgKey",         "pkgId",
                                              "name",           "arch",
                                              "version",        "epoch",
                                              "release",        "summary",
                                              "description",    "url",
                                              "time_file",      "time_build",
                                              "rpm_license",    "rpm_vendor",
                                              "rpm_group",      "rpm_buildhost",
                                              "rpm_sourcerpm",  "rpm_header_start",
                                              "rpm_header_end", "rpm_packager",
                                              "size_package",   "size_installed",
                                              "size_archive",   "location_href",
                                              "location_base",  "checksum_type"};
    for (const auto& rpm : testsupport::fixture_rpms("sheetrows")) {
        SCOPED_TRACE(rpm);
        Json hdr = ovdata::get_hdr(rpm);
        hdr["pkg_key"] = 5;
        const Json row = Primary::_get_packages(hdr).at(0);
        auto theirs = createrepo_row(tool::ospath::basename(rpm));
        ASSERT_FALSE(theirs.empty());
        // The loop indexes row by column number, so the sizes must agree before it starts.
        ASSERT_EQ(row.size(), columns.size());
        for (size_t i = 0; i < columns.size(); ++i) {
            const std::string& c = columns[i];
            SCOPED_TRACE(c);
            if (c == "pkgKey") {
                EXPECT_EQ(row[i], 5);  // the collection numbers packages itself (PkgKeyGen)
            } else if (c == "pkgId") {
                EXPECT_EQ(row[i], hdr["hash"]);  // the header digest, not the file checksum
                EXPECT_EQ(row[i].get<std::string>().size(), 64u);
            } else if (c == "location_base") {
                EXPECT_EQ(row[i], "NULL");  // the databases hold the text; createrepo_c stores none
                EXPECT_TRUE(theirs[c].is_null());
            } else if (c == "rpm_vendor" && !hdr.contains("vendor")) {
                EXPECT_TRUE(row[i].is_null());  // unset when absent; createrepo_c writes ""
                EXPECT_EQ(theirs[c], "");
            } else if (c == "epoch") {
                // An integer here; the TEXT column of the store holds it as createrepo_c's text.
                EXPECT_EQ(std::to_string(row[i].get<int64_t>()), theirs[c]);
            } else {
                // Values are compared with their types: an integer on one side and the same digits
                // as text on the other would fail.
                EXPECT_EQ(row[i], theirs[c]);
            }
        }
    }
}

}  // namespace
