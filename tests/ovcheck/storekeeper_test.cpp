// The data-file check and fetch, and `ovcheck dbfetch`.
#include "ovcheck/app_check/db_manage/storekeeper.hpp"

#include <gtest/gtest.h>

#include "dbtest.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "support/httpserver.hpp"
#include "tool/base/ospath.hpp"
#include "tool/command.hpp"

using ovcheck::DBManage;
using testsupport::HttpReply;
using testsupport::HttpServer;

namespace {

class Fetch : public dbtest::DbEnv {};

// Compares whole log lines, unlike count_prefix, so a line with further text after the expected
// one does not count.
bool has(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

}  // namespace

// Something present at the path is enough: its content is not looked at, and even a directory
// counts as the data file.
TEST_F(Fetch, PresentFileOrDirectoryIsNotFetched) {
    HttpServer server;
    ovcheck::conf().set_app_check_repo(server.url("/repo"));
    // The order matters: the first pass writes the file, and the second removes that file to put a
    // directory in its place.
    for (bool as_dir : {false, true}) {
        SCOPED_TRACE(as_dir);
        std::string db = ovcheck::conf().db_path();
        if (as_dir) {
            ::unlink(db.c_str());
            ::mkdir(db.c_str(), 0755);
        } else {
            write_db({});
        }
        std::optional<std::string> got;
        auto log = dbtest::logged([&] { got = DBManage::run(); });
        EXPECT_EQ(got, db);
        EXPECT_TRUE(has(log, "INFO check local db A1-B2.db"));
        EXPECT_TRUE(has(log, "INFO local db A1-B2.db already exist!"));
    }
    // Checked after both passes, so neither of them may have contacted the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Fetch, MissingFileIsDownloaded) {
    HttpServer server;
    server.on("/repo/A1-B2.db", HttpReply{200, {}, "datafile bytes"});
    // The extra slashes must shrink to one: the log names /repo/ and the request asks for
    // /repo/A1-B2.db, which is the one path the server answers.
    ovcheck::conf().set_app_check_repo(server.url("/repo///"));
    std::optional<std::string> got;
    auto log = dbtest::logged([&] { got = DBManage::run(); });
    EXPECT_EQ(got, ovcheck::conf().db_path());
    EXPECT_EQ(tool::read_file(ovcheck::conf().db_path()), "datafile bytes");
    EXPECT_TRUE(has(log, "WARNING local db A1-B2.db dose not exist!"));
    EXPECT_TRUE(has(log, "INFO start download db A1-B2.db"));
    EXPECT_TRUE(has(log, "INFO db A1-B2.db download from " + server.url("/repo/") + " success!"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/repo/A1-B2.db");
    // The check that failed before the download now finds the file, so another run would not fetch
    // it again.
    EXPECT_TRUE(DBManage().check());
}

TEST_F(Fetch, NoRepositoryEndsInDownloadError) {
    std::vector<std::string> log;
    EXPECT_THROW(log = dbtest::logged([&] { DBManage::run(); }), ovcheck::DownloadError);
    // Run a second time with the exception caught inside, because one that leaves logged takes the
    // captured lines with it.
    log = dbtest::logged([&] {
        try {
            DBManage::run();
        } catch (const ovcheck::DownloadError&) {
        }
    });
    EXPECT_FALSE(tool::ospath::lexists(ovcheck::conf().db_path()));
    EXPECT_EQ(dbtest::count_prefix(log, "INFO db A1-B2.db download from"), 0u);
    // Neither the success line nor the download error line may appear: this failure is reported by
    // the exception.
    EXPECT_EQ(dbtest::count_prefix(log, "ERROR db A1-B2.db download error:"), 0u);
}

TEST_F(Fetch, FailedLengthCheckReturnsNothingAndLeavesNothing) {
    HttpServer server;
    // A 204 answer carries no body, so the announced length is never met.
    server.on("/repo/A1-B2.db", HttpReply{204, {}, "never sent"});
    ovcheck::conf().set_app_check_repo(server.url("/repo"));
    // Starts with a value, so that nullopt afterwards can only have come from run.
    std::optional<std::string> got = "unset";
    auto log = dbtest::logged([&] { got = DBManage::run(); });
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(has(log, "ERROR db A1-B2.db download from " + server.url("/repo/") +
                             " failed: the file is not of the length announced"));
    EXPECT_EQ(dbtest::count_prefix(log, "INFO db A1-B2.db download from"), 0u);
    // lexists would also see a dangling link, so nothing at all may remain at the path; a leftover
    // file would pass for a present one on the next run.
    EXPECT_FALSE(tool::ospath::lexists(ovcheck::conf().db_path()));
}

TEST_F(Fetch, DbfetchCommandPrintsPathOrNone) {
    HttpServer server;
    server.on("/r/A1-B2.db", HttpReply{200, {}, "x"});
    server.on("/z/A1-B2.db", HttpReply{204, {}, "never sent"});
    // Ends with the bare --db-url option: each run copies the list and appends its own address.
    // The systems and versions A, 1, B and 2 give the file name A1-B2.db.
    std::vector<std::string> args{OVCHECK_PROGRAM, "dbfetch", "--origin-os",      "A", "--origin-version", "1",
                                  "--target-os",   "B",       "--target-version", "2", "--db-url"};
    auto a = args;
    // The failing address has to come first, since a file fetched from /r would make the command
    // return its path without asking /z. A failed length check still exits with 0 and prints None,
    // so a caller must read the output, not the status.
    a.push_back(server.url("/z"));
    auto r = tool::run_process(a);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "None\n");
    a = args;
    a.push_back(server.url("/r"));
    r = tool::run_process(a);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ovcheck::conf().db_path() + "\n");
    EXPECT_EQ(tool::read_file(ovcheck::conf().db_path()), "x");
}
