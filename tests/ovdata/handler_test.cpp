// The repodata work item and the front accessors: the module's load conditions, the failure
// guard that ends the process, and a whole repodata run over two fixture repositories checked
// against createrepo_c's databases of the same packages.
#include "ovdata/handler.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "ovdata/const.hpp"
#include "ovdata/database.hpp"
#include "ovdata/log.hpp"
#include "ovdata/opt.hpp"
#include "ovdata/pkgreader.hpp"
#include "ovdata/repo.hpp"
#include "ovdata/sheetrows.hpp"
#include "ovdata/singleton.hpp"
#include "rpmbytes.hpp"
#include "store_support.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "vidadizuruvu/binding.hpp"

namespace {

using ovdata::DataBaseForRepoData;
using ovdata::Option;
using storetest::LogTap;
using storetest::rows_of;
using testsupport::TempDir;
using tool::Json;
using Lines = std::vector<std::pair<std::string, std::string>>;

/// A header of a real package renamed to bash-5.1-8.
Json bash_header() {
    Json hdr = ovdata::get_hdr(testsupport::fixture_rpm("sr-onefile-1.0-1.noarch.rpm", "sheetrows"));
    hdr["name"] = "bash";
    hdr["version"] = "5.1";
    hdr["release"] = "8";
    hdr["pkg_key"] = 1000;
    return hdr;
}

// ---- Loading the module (each in a fresh process) --------------------------------------------------

TEST(HandlerLoadDeathTest, NeedsTheLibraryAndTheLogger) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("TARNIXER_VIDADIZURUVU", "/nonexistent/libvidadizuruvu.so.0", 1);
            storetest::collection_log_file();
            try {
                ovdata::load_handler();
            } catch (const vidadizuruvu::LoadError& e) {
                fprintf(stderr, "%s: %s\n", e.kind(), e.what());
                _exit(3);
            }
            _exit(0);
        },
        testing::ExitedWithCode(3), "OSError: .*nonexistent");
    EXPECT_EXIT(
        {
            try {
                ovdata::load_handler();
            } catch (const ovdata::LoggerMissingError&) {
                // The driver makes the logger; then the same load succeeds.
                storetest::collection_log_file();
                ovdata::load_handler();
                _exit(&ovdata::handler_log() == &ovdata::collection_log() ? 4 : 5);
            }
            _exit(0);
        },
        testing::ExitedWithCode(4), "");
}

// ---- Accessors ---------------------------------------------------------------------------------------

TEST(HandlerAccessors, AbiFrontLookedUpUntilFound) {
    storetest::collection_log_file();
    storetest::prepare_pool();
    ovdata::load_handler();
    LogTap tap;
    EXPECT_EQ(ovdata::get_database_for_abi(), nullptr);
    EXPECT_EQ(ovdata::get_database_for_abi(), nullptr);
    EXPECT_EQ(tap.lines(), (Lines{{"DEBUG", "database_for_abi is None"}, {"DEBUG", "database_for_abi is None"}}));
    TempDir dir("abifront");
    auto& front = ovdata::singleton<ovdata::DataBase>(dir / "a.sqlite", dir / "b.sqlite", dir / "a-b.sqlite");
    LogTap after;
    EXPECT_EQ(ovdata::get_database_for_abi(), &front);
    EXPECT_EQ(ovdata::get_database_for_abi(), &front);
    EXPECT_TRUE(after.lines().empty());
}

// ---- The failure guard (in a forked child, which the guard ends) -------------------------------------

class HandlerGuardDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        storetest::collection_log_file();
    }
    // As a run is before its walk: a repodata front below `out` ready and the handlers loaded.
    static void ready_to_handle(const std::string& out) {
        Option::thread_pool_size = 3;
        ovdata::singleton<DataBaseForRepoData>(out, "ova", "ovb", "x86_64").ready();
        ovdata::load_handler();
    }
    TempDir dir{"guard"};
};

TEST_F(HandlerGuardDeathTest, HeaderWithoutReleaseEndsTheProcess) {
    const std::string out = dir / "out";
    LogTap tap;
    EXPECT_EXIT(
        {
            ready_to_handle(out);
            Json hdr = bash_header();
            hdr.erase("release");
            ovdata::handle_repodata(hdr, ovdata::ROLE::V1);
            _exit(0);
        },
        testing::ExitedWithCode(1), "");
    const auto lines = tap.lines();
    std::vector<std::pair<std::string, std::string>> mine;
    for (const auto& l : lines)
        if (l.first == "ERROR" || l.second.find("bash") != std::string::npos) mine.push_back(l);
    ASSERT_EQ(mine.size(), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(mine[0].first, "ERROR");
    const std::string path = testsupport::fixture_rpm("sr-onefile-1.0-1.noarch.rpm", "sheetrows");
    EXPECT_EQ(mine[0].second, "handle_repodata failed for package " + path +
                                  " in name-version-release of the header: KeyError: 'release'");
    EXPECT_EQ(rows_of(out + "/ova/x86_64/primary/primary.sqlite", "SELECT count(*) FROM packages"),
              Json::parse("[[0]]"));
}

TEST_F(HandlerGuardDeathTest, MissingFrontEndsTheProcessAfterItsLines) {
    LogTap tap;
    EXPECT_EXIT(
        {
            if (ovdata::get_singleton<DataBaseForRepoData>()) _exit(9);
            ovdata::load_handler();
            ovdata::handle_repodata(bash_header(), ovdata::ROLE::V2);
            _exit(0);
        },
        testing::ExitedWithCode(1), "");
    const auto lines = tap.lines();
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"DEBUG", "make data for package: bash-5.1-8"}));
    EXPECT_EQ(lines[1], (std::pair<std::string, std::string>{"DEBUG", "writting data into queue: bash-5.1-8"}));
    EXPECT_EQ(lines[2], (std::pair<std::string, std::string>{"DEBUG", "database_for_repodata is None"}));
    EXPECT_EQ(lines[3].first, "ERROR");
    EXPECT_TRUE(lines[3].second.ends_with(" in write to the repodata store: AttributeError: the repodata store is "
                                          "not open: nothing to write bash-5.1-8 into"))
        << lines[3].second;
    EXPECT_EQ(lines[4],
              (std::pair<std::string, std::string>{"INFO", "log file path: " + storetest::collection_log_file()}));
}

TEST_F(HandlerGuardDeathTest, PackagePastThePathLimitEndsTheRunNamingItsFile) {
    // 65,537 empty base names below one directory name of 64 KiB: a header of 130 KB whose
    // paths would take 4 GiB and more.
    const std::string path = dir / "bigpaths-1.0-1.noarch.rpm";
    testsupport::write_file(path, rpmbytes::files_below_one_directory("bigpaths", "/" + std::string(65534, 'd') + "/",
                                                                      65537));
    const std::string out = dir / "out";
    LogTap tap;
    EXPECT_EXIT(
        {
            ready_to_handle(out);
            ovdata::CompactHdr hdr = ovdata::CompactHdr::read(path);
            hdr.set_pkg_key(1);
            ovdata::handle_repodata(hdr, ovdata::ROLE::V1);
            _exit(0);
        },
        testing::ExitedWithCode(1), "");
    std::vector<std::string> errors;
    for (const auto& [level, msg] : tap.lines())
        if (level == "ERROR") errors.push_back(msg);
    EXPECT_EQ(errors,
              std::vector<std::string>{"handle_repodata failed for package " + path +
                                       " in Primary.get_data: RPMError: bad header: file paths of " +
                                       std::to_string(uint64_t{65537} * 65537) + " bytes, more than 4294967296"});
    EXPECT_EQ(rows_of(out + "/ova/x86_64/primary/primary.sqlite", "SELECT count(*) FROM packages"),
              Json::parse("[[0]]"));
}

// ---- Packages in pieces ------------------------------------------------------------------------------

TEST_F(HandlerGuardDeathTest, PackagesInPiecesStoreTheRowsOfWholeOnes) {
    // Every fixture package and one of 3,000 files, first in pieces of a few rows on four threads
    // at once, then each again under another key whole, one after another.
    std::vector<ovdata::CompactHdr> hdrs;
    for (const char* repo : {"sheetrows", "ovrepo"})
        for (const auto& rpm : testsupport::fixture_rpms(repo)) hdrs.push_back(ovdata::CompactHdr::read(rpm));
    Json big = bash_header();
    std::vector<std::string> dirnames, basenames;
    std::vector<int> dirindexes, modes;
    for (int i = 0; i < 3000; ++i) {
        if (i % 100 == 0) dirnames.push_back("/usr/share/big/d" + std::to_string(i / 100) + "/");
        basenames.push_back("file-" + std::to_string(i));
        dirindexes.push_back(i / 100);
        modes.push_back(static_cast<int16_t>(i % 100 == 0 ? 0x41ED : 0x81A4));
    }
    big["dirnames"] = dirnames;
    big["basenames"] = basenames;
    big["dirindexes"] = dirindexes;
    big["filemodes"] = modes;
    big.erase("fileflags");
    const size_t packages = hdrs.size() + 1;
    constexpr int64_t kWhole = 1000;
    const std::string out = dir / "out";
    EXPECT_EXIT(
        {
            Option::thread_pool_size = 6;
            auto& front = ovdata::singleton<DataBaseForRepoData>(out, "ova", "ovb", "x86_64");
            front.ready();
            ovdata::load_handler();
            auto handle = [&](size_t i, int64_t key) {
                if (i < hdrs.size()) {
                    hdrs[i].set_pkg_key(key);
                    ovdata::handle_repodata(hdrs[i], ovdata::ROLE::V1);
                } else {
                    Json hdr = big;
                    hdr["pkg_key"] = key;
                    ovdata::handle_repodata(hdr, ovdata::ROLE::V1);
                }
            };
            ovdata::detail::file_row_piece = 200;
            std::atomic<size_t> next{0};
            std::vector<std::thread> lanes;
            for (int lane = 0; lane < 4; ++lane)
                lanes.emplace_back([&] {
                    for (size_t i; (i = next++) < packages;) handle(i, static_cast<int64_t>(i) + 1);
                });
            for (auto& lane : lanes) lane.join();
            ovdata::detail::file_row_piece = ovdata::kFileRowPiece;
            for (size_t i = 0; i < packages; ++i) handle(i, kWhole + static_cast<int64_t>(i) + 1);
            front.close();
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    const std::string primary = out + "/ova/x86_64/primary/primary.sqlite";
    const std::string filelists = out + "/ova/x86_64/filelists/filelists.sqlite";
    auto rows = [](const std::string& db, const std::string& table, const std::string& columns, int64_t key) {
        return rows_of(db, "SELECT " + columns + " FROM " + table + " WHERE pkgKey = " + std::to_string(key) +
                               " ORDER BY rowid");
    };
    for (size_t i = 0; i < packages; ++i) {
        SCOPED_TRACE(i);
        const int64_t key = static_cast<int64_t>(i) + 1;
        for (const auto& [db, table, columns] :
             {std::tuple{primary, "files", "name, type"},
              std::tuple{filelists, "filelist", "dirname, filenames, filetypes"},
              std::tuple{primary, "requires", "name, flags, epoch, version, release, pre"}}) {
            SCOPED_TRACE(table);
            const Json pieces = rows(db, table, columns, key);
            EXPECT_EQ(pieces, rows(db, table, columns, kWhole + key));
            // A package's rows follow each other whatever was stored beside them.
            EXPECT_EQ(rows_of(db, std::string("SELECT max(rowid) - min(rowid) + 1 - count(*) FROM ") + table +
                                      " WHERE pkgKey = " + std::to_string(key)),
                      Json::parse(pieces.empty() ? "[[null]]" : "[[0]]"));
        }
    }
    EXPECT_EQ(rows_of(primary, "SELECT count(*) FROM files WHERE pkgKey = " + std::to_string(packages)),
              Json::parse("[[3000]]"));
}

// ---- A whole repodata run ----------------------------------------------------------------------------

/// Rows of `table` keyed by their package's name, epoch, version, release and arch in place of
/// pkgKey; `skip` columns blanked. Sorted, so that two databases compare as multisets.
std::vector<Json> keyed_rows(const std::string& db, const std::string& table, const std::set<std::string>& skip,
                             const std::string& nevra_db, std::optional<int64_t> leave_out = std::nullopt) {
    std::map<int64_t, Json> nevra;
    for (const auto& r : rows_of(nevra_db, "SELECT pkgKey, name, epoch, version, release, arch FROM packages"))
        nevra[r[0].get<int64_t>()] = Json::array({r[1], r[2], r[3], r[4], r[5]});
    const Json cols = rows_of(db, "SELECT name FROM pragma_table_info('" + table + "')");
    std::vector<Json> out;
    for (const auto& row : rows_of(db, "SELECT * FROM " + table)) {
        Json keyed = Json::object();
        for (size_t i = 0; i < row.size(); ++i) {
            const std::string col = cols[i][0];
            if (col == "pkgKey") {
                if (leave_out && row[i] == *leave_out) keyed = nullptr;
                if (keyed.is_null()) break;
                keyed[col] = nevra.at(row[i].get<int64_t>());
            } else {
                keyed[col] = skip.count(col) ? Json("-") : row[i];
            }
        }
        if (!keyed.is_null()) out.push_back(keyed);
    }
    std::sort(out.begin(), out.end());
    return out;
}

/// filelist rows as (package, directory) to its set of (name, type).
std::map<std::string, std::set<std::pair<std::string, char>>> by_directory(const std::vector<Json>& rows) {
    std::map<std::string, std::set<std::pair<std::string, char>>> out;
    for (const auto& r : rows) {
        const std::string names = r["filenames"], types = r["filetypes"];
        auto& entries = out[r["pkgKey"].dump() + " " + r["dirname"].get<std::string>()];
        size_t start = 0;
        for (char t : types) {
            const size_t slash = names.find('/', start);
            entries.emplace(names.substr(start, slash - start), t);
            start = slash == std::string::npos ? names.size() : slash + 1;
        }
    }
    return out;
}

TEST(RepodataRun, RowsEqualCreaterepo) {
    TempDir dir("repodata");
    storetest::collection_log_file();
    Option::reset();
    Option::thread_pool_size = 4;
    Option::output_dir = dir / "out";
    Option::src_os_name = "ova";
    Option::dst_os_name = "ovb";
    Option::arch = "x86_64";
    Option::tmp_dir = dir / "tmp";
    Option::src_repo = testsupport::fixture_repo("sheetrows");
    Option::dst_repo = testsupport::fixture_repo("ovrepo");

    // As the driver does it: front, ready, the module, the walk, close.
    auto& front = ovdata::singleton<DataBaseForRepoData>(*Option::output_dir, *Option::src_os_name,
                                                         *Option::dst_os_name, *Option::arch);
    front.ready();
    ovdata::load_handler();
    LogTap tap;
    EXPECT_EQ(ovdata::handle_repodata(bash_header(), ovdata::ROLE::V1), "handle repodata done: bash-5.1-8");
    ovdata::mirrorkeeper().travel(ovdata::TASK::REPO, ovdata::RepoWork(ovdata::handle_repodata));
    front.close();

    const size_t headers = testsupport::fixture_rpms("sheetrows").size() + testsupport::fixture_rpms("ovrepo").size();
    std::vector<std::string> done, debug_bash, stopped;
    for (const auto& [level, msg] : tap.lines()) {
        if (level == "INFO" && msg.starts_with("handle repodata done: ")) done.push_back(msg);
        if (level == "DEBUG" && msg.ends_with("bash-5.1-8")) debug_bash.push_back(msg);
        if (level == "INFO" && msg.starts_with("database task is stoped:")) stopped.push_back(msg);
    }
    EXPECT_EQ(done.size(), headers);  // the direct call's text is returned, not logged
    // The walk's lines and the writer's come from two threads: each keeps its own order, and the
    // writer starts on the record only after it was queued.
    auto at = [&](const std::string& msg) {
        return std::find(debug_bash.begin(), debug_bash.end(), msg) - debug_bash.begin();
    };
    ASSERT_EQ(debug_bash.size(), 5u);
    EXPECT_EQ(at("make data for package: bash-5.1-8"), 0);
    EXPECT_EQ(at("writting data into queue: bash-5.1-8"), 1);
    EXPECT_LT(at("written data into queue: bash-5.1-8"), 5);
    EXPECT_LT(at("repodata database updating... bash-5.1-8"), at("repodata database updated bash-5.1-8"));
    EXPECT_LT(at("repodata database updated bash-5.1-8"), 5);
    EXPECT_EQ(stopped, (std::vector<std::string>{"database task is stoped:database task over, saved:" +
                                                 std::to_string(headers + 1)}));

    // Where the collection's rows differ from createrepo_c's by design:
    const std::map<std::string, std::set<std::string>> primary_skip = {
        // pkgId: the header digest, where createrepo_c takes the file's checksum; location_base:
        // the text "NULL" against createrepo_c's null; rpm_vendor: null for a package without a
        // vendor, where createrepo_c writes the empty text.
        {"packages", {"pkgId", "location_base", "rpm_vendor"}},
    };
    for (const auto& [os, repo] : {std::pair<std::string, std::string>{"ova", "sheetrows"}, {"ovb", "ovrepo"}}) {
        SCOPED_TRACE(repo);
        const std::string ours_primary = dir / ("out/" + os + "/x86_64/primary/primary.sqlite");
        const std::string ours_filelists = dir / ("out/" + os + "/x86_64/filelists/filelists.sqlite");
        const std::string their_primary = testsupport::fixture_repo_db(repo, "primary");
        const std::string their_filelists = testsupport::fixture_repo_db(repo, "filelists");
        // The direct call's package stands apart, under its own key.
        const std::optional<int64_t> bash = os == "ova" ? std::optional<int64_t>(1000) : std::nullopt;
        if (bash) {
            const Json row = rows_of(ours_primary, "SELECT name, version, release FROM packages WHERE pkgKey = 1000");
            EXPECT_EQ(row, Json::parse(R"([["bash", "5.1", "8"]])"));
        }
        for (const char* table : {"packages", "requires", "provides", "obsoletes", "conflicts", "enhances",
                                  "recommends", "suggests", "supplements"}) {
            SCOPED_TRACE(table);
            auto skip = primary_skip.count(table) ? primary_skip.at(table) : std::set<std::string>{};
            auto ours = keyed_rows(ours_primary, table, skip, ours_primary, bash);
            auto theirs = keyed_rows(their_primary, table, skip, their_primary);
            // requires: one row per header entry, where createrepo_c drops repeated entries
            // (/bin/sh of two scriptlets); compared without repeats.
            if (std::string(table) == "requires") ours.erase(std::unique(ours.begin(), ours.end()), ours.end());
            EXPECT_EQ(ours, theirs);
        }
        // files: every file of the package, where createrepo_c keeps only the files of its
        // primary list (bin and etc directories, /usr/lib/sendmail); compared on those.
        {
            auto ours = keyed_rows(ours_primary, "files", {}, ours_primary, bash);
            auto theirs = keyed_rows(their_primary, "files", {}, their_primary);
            for (const auto& row : theirs)
                EXPECT_NE(std::find(ours.begin(), ours.end(), row), ours.end()) << row.dump();
        }
        // filelists: pkgId is the header digest again.
        EXPECT_EQ(keyed_rows(ours_filelists, "packages", {"pkgId"}, ours_primary, bash),
                  keyed_rows(their_filelists, "packages", {"pkgId"}, their_primary));
        // filelist: within a directory the names come as directories, ghosts, then files, where
        // createrepo_c keeps header order; compared as sets of (name, type) per directory.
        EXPECT_EQ(by_directory(keyed_rows(ours_filelists, "filelist", {}, ours_primary, bash)),
                  by_directory(keyed_rows(their_filelists, "filelist", {}, their_primary)));
    }
}

}  // namespace
