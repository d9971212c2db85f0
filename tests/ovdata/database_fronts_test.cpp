// The two queue-fed store fronts: their writer tasks, log lines, failures and shutdown paths.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "ovdata/const.hpp"
#include "ovdata/database.hpp"
#include "ovdata/pkgreader.hpp"
#include "ovdata/singleton.hpp"
#include "store_support.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/openfds.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"

namespace {

using ovdata::Command;
using ovdata::DataBase;
using ovdata::DataBaseForRepoData;
using ovdata::RepoRows;
using ovdata::So;
using ovdata::SoDiff;
using storetest::rows_of;
using testsupport::TempDir;
using tool::Json;
using Lines = std::vector<std::pair<std::string, std::string>>;

// Both test suites below are aliases of this fixture. It hands out a temporary directory and three
// paths below pair/, and it opens no store itself, so a test can prepare or block files before the
// first connection exists.
class FrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        storetest::collection_log_file();
        storetest::prepare_pool();
    }
    TempDir dir{"front"};
    std::string db1 = dir / "pair/a.sqlite", db2 = dir / "pair/b.sqlite", diff = dir / "pair/a-b.sqlite";
};

/// The log lines of the writers and fronts, without the wrapper's statement lines.
Lines front_lines(const storetest::LogTap& tap) {
    // The wrapper logs one line for each statement it runs, and their number depends on how rows
    // are grouped into inserts. Dropping them lets the tests compare the writer's own lines
    // exactly and in order.
    Lines out;
    for (auto& line : tap.lines())
        if (!line.second.starts_with("UPDATE SQL: ")) out.push_back(line);
    return out;
}

int64_t count_rows(const std::string& db, const std::string& table) {
    // The answer is an array of rows, so the single count sits at [0][0]. The table name is pasted
    // into the statement, which works because callers pass fixed names.
    return rows_of(db, "select count(*) from " + table)[0][0].get<int64_t>();
}

// Each id serves as so_id and as real_so_id, and the other values are constant. Two records
// therefore clash on nothing but the id.
std::vector<So> sos(std::initializer_list<int64_t> ids) {
    std::vector<So> out;
    for (auto id : ids)
        out.emplace_back(id, "p.rpm", std::nullopt, "l.so", id, "/l.so", false, std::nullopt, std::nullopt);
    return out;
}

std::vector<Command> cmds(std::initializer_list<int64_t> ids) {
    std::vector<Command> out;
    for (auto id : ids) out.emplace_back(id, "c", "p.rpm");
    return out;
}

// Source and target so ids are always 1, whether or not such rows are stored. The tests rely on
// the difference table accepting them without a matching release row.
std::vector<SoDiff> diffs(std::initializer_list<int64_t> ids) {
    std::vector<SoDiff> out;
    for (auto id : ids)
        out.emplace_back(id, 1, 1, std::string("removed"), std::string("l.so"), std::string("f"), std::nullopt,
                         std::nullopt, std::nullopt);
    return out;
}

/// Runs `f` in a thread of its own and fails the test instead of hanging when it takes too long.
template <class F>
void within_time_limit(F f) {
    auto done = std::async(std::launch::async, f);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "hangs";
    // get() rethrows whatever left `f`, so an exception from the other thread reaches the test.
    // Without this call it would vanish together with the future.
    done.get();
}

// ---- ABI store -----------------------------------------------------------------------------------

using AbiStoreTest = FrontTest;

// Three records cover the two paths of the writer: A and C carry rows and are stored, B carries a
// name only. A is queued before ready() and must still come first, so the log order proves the
// queue order.
TEST_F(AbiStoreTest, WriterLogsAndStoresInQueueOrder) {
    storetest::LogTap tap;
    DataBase store(db1, db2, diff);
    // Queued before the writer exists: still stored, and first.
    store.write(cmds({1}), sos({1, 2}), {}, {}, {}, "A");
    store.ready();
    store.write({}, {}, {}, {}, {}, "B");
    store.write({}, {}, {}, {}, diffs({1, 2}), "C");
    within_time_limit([&] { store.close(); });
    // In the writing and written lines the bracketed number is the count of stored records: 0
    // before A, 1 after it. B stores nothing and leaves that count alone, so C goes from 1 to 2
    // and the closing line says saved:2 for three records.
    EXPECT_EQ(front_lines(tap), (Lines{{"DEBUG", "database writing [0]: A"},
                                       {"DEBUG", "database written [1]: A"},
                                       {"DEBUG", "without saving [2]"},
                                       {"DEBUG", "database writing [1]: C"},
                                       {"DEBUG", "database written [2]: C"},
                                       {"INFO", "database work over"},
                                       {"INFO", "database task is stoped:database task over, saved:2"}}));
    EXPECT_EQ(store.result(), "database task over, saved:2");
    EXPECT_EQ(count_rows(db1, "so_id"), 2);
    EXPECT_EQ(count_rows(db1, "command"), 1);
    // The target side received no rows, yet both counts can be read, so its tables exist even when
    // nothing is stored in them.
    EXPECT_EQ(count_rows(db2, "so_id") + count_rows(db2, "command"), 0);
    EXPECT_EQ(count_rows(diff, "so_diff"), 2);
    // "delete" is SQLite's name for the rollback-journal mode. close() has to bring every file
    // back to it, including db2, which got no rows.
    for (const auto& db : {db1, db2, diff}) EXPECT_EQ(storetest::file_state(db), "delete") << db;
}

// Everything is queued before ready() starts the writer, so the order in which it meets the
// records is fixed and the expected log does not depend on timing.
TEST_F(AbiStoreTest, RecordsAsQueued) {
    DataBase store(db1, db2, diff);
    store.write({}, {}, {}, {}, {}, "only-name");
    store.write({}, {}, {}, {}, diffs({7}), "");
    ovdata::AbiRecord end;
    // `over` is present but false. A writer that tested the value instead of the presence would
    // run on and store the command queued after this record.
    end.over = false;  // the key alone ends the writer
    store.put(end);
    store.write(cmds({1}), {}, {}, {}, {}, "after the end");
    // The tap opens after the queueing and before ready(), so it catches everything the writer
    // says from its first record on.
    storetest::LogTap tap;
    store.ready();
    within_time_limit([&] { store.close(); });
    // The record without rows leaves the count at 0, which is why the next one is announced with
    // [0]. Its empty name appears as None. The command queued behind the end record leaves no line
    // at all.
    EXPECT_EQ(front_lines(tap), (Lines{{"DEBUG", "without saving [1]"},
                                       {"DEBUG", "database writing [0]: None"},
                                       {"DEBUG", "database written [1]: None"},
                                       {"INFO", "database work over"},
                                       {"INFO", "database task is stoped:database task over, saved:1"}}));
    EXPECT_EQ(count_rows(db1, "command"), 0);
    EXPECT_EQ(count_rows(diff, "so_diff"), 1);

    // A writer that never gets a record must still be woken and ended by close(), and must report
    // a count of 0 instead of an empty result.
    DataBase idle(dir / "idle/a.sqlite", dir / "idle/b.sqlite", dir / "idle/d.sqlite");
    idle.ready();
    within_time_limit([&] { idle.close(); });
    EXPECT_EQ(idle.result(), "database task over, saved:0");
}

TEST_F(AbiStoreTest, WriterFailureOnTheSecondOfThreeRecords) {
    // The target file gets its command table and row 1 before the store opens it. The store
    // creates just the tables that are missing, so the row stays and later collides with the
    // target command 1 of the second record.
    storetest::exec_sql(db2, ovdata::COMMAND + std::string("; insert into command values (1, 'old', 'old.rpm')"));
    DataBase store(db1, db2, diff);
    store.ready();
    store.write(cmds({1}), sos({1}), {}, {}, {}, "first");
    store.write(cmds({2}), sos({2}), cmds({1}), {}, {}, "second");  // target command 1 is taken
    store.write(cmds({3}), {}, {}, {}, {}, "third");
    // The writer may already be working when this tap opens, so the exact lines are not
    // predictable. That is why the check below looks only for the absence of the closing line.
    storetest::LogTap tap;
    // The insert fails in the writer's thread, but the error has to surface here: close() hands it
    // to the thread that ends the store.
    within_time_limit([&] { EXPECT_THROW(store.close(), tool::sqlite::Error); });
    // The result text is set at a normal end, so an empty one marks a writer that failed.
    EXPECT_EQ(store.result(), "");
    for (const auto& [level, msg] : front_lines(tap)) EXPECT_FALSE(msg.starts_with("database task is stoped")) << msg;
    // Command 2 and so 2 went to the source side of the failing record and must be gone with it,
    // although the clash was in the target file. Record 3 came after the failure and is not stored
    // either. Only the first record remains.
    EXPECT_EQ(rows_of(db1, "select command_id from command"), Json::parse("[[1]]"));
    EXPECT_EQ(rows_of(db1, "select so_id from so_id"), Json::parse("[[1]]"));
    EXPECT_EQ(rows_of(db2, "select command_id from command"), Json::parse("[[1]]"));
    // A failed writer's files are closed all the same.
    for (const auto& db : {db1, db2, diff}) EXPECT_EQ(storetest::file_state(db), "delete") << db;
}

/// A driver step that fails after ready(): it still closes the front and keeps its own error.
template <class Front, class Record>
void failing_caller(Front& front, std::optional<Record> unstorable) {
    // The steps follow a driver: start the writer, perhaps hand over a record it cannot store,
    // then fail for an unrelated reason. An empty optional leaves out the middle step, so the same
    // helper covers a healthy and a failing writer.
    front.ready();
    try {
        if (unstorable) front.put(std::move(*unstorable));
        throw std::runtime_error("own failure");
    } catch (...) {
        // close() may throw the writer's error here. It has to be caught on the spot, since
        // otherwise it would replace the caller's exception that is being handled.
        try {
            front.close();
        } catch (...) {
        }
        // The inner handler has ended by now, so this rethrows the outer exception, "own failure",
        // and not the one from close().
        throw;
    }
}

// The record queued before the failure must still be stored: closing ends the writer after the
// queue has been worked off, hence saved:1.
TEST_F(AbiStoreTest, CallerFailingBetweenReadyAndCloseEndsTheWriter) {
    DataBase store(db1, db2, diff);
    store.write({}, sos({1}), {}, {}, {}, "queued");
    within_time_limit([&] {
        testsupport::expect_error<std::runtime_error>(
            [&] { failing_caller(store, std::optional<ovdata::AbiRecord>()); }, "own failure");
    });
    EXPECT_EQ(store.result(), "database task over, saved:1");
    EXPECT_EQ(count_rows(db1, "so_id"), 1);
}

TEST_F(AbiStoreTest, SecondConstructionReturnsTheFirstInstance) {
    // The registry lives as long as the process and nothing here empties it. If another test has
    // already built the store, the first-construction checks below would prove nothing.
    if (ovdata::get_singleton<DataBase>()) GTEST_SKIP() << "the registry already holds the store in this process";
    // A failed construction registers nothing.
    testsupport::write_file(dir / "blocker", "x");
    // "blocker" is an ordinary file, so no directory of that name can be made and the constructor
    // throws. The registry must stay empty, or the next call would return an instance that was
    // never finished.
    EXPECT_ANY_THROW(ovdata::singleton<DataBase>(dir / "blocker/a.sqlite", db2, diff));
    EXPECT_EQ(ovdata::get_singleton<DataBase>(), nullptr);
    DataBase& first = ovdata::singleton<DataBase>(db1, db2, diff);
    // This reserves ids 1 and 2, so the counter of key 17 stands at 3. The last check of the test
    // uses that to tell a shared instance from a fresh one, which would start at 1.
    EXPECT_EQ(first.get_ids(17, 2).first, 1);
    // The arguments of a second call go unused. The check on "other" below confirms that not even
    // the directory is created.
    DataBase& second = ovdata::singleton<DataBase>(dir / "other/a", dir / "other/b", dir / "other/d");
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(ovdata::get_singleton<DataBase>(), &first);
    EXPECT_FALSE(tool::ospath::exists(dir / "other"));
    EXPECT_EQ(second.get_ids(17, 1).first, 3);  // the counters were not read again
}

// ---- Repodata store ------------------------------------------------------------------------------

using RepoStoreTest = FrontTest;

// Builds the rows of one small package in plain JSON form. The order of the tables is part of the
// contract: other helpers reach the files as primary[1], the requires rows as primary[2] and the
// filelist rows as filelists[1].
RepoRows rows_for(int64_t key, bool with_files = true) {
    RepoRows r;
    Json pkg = Json::array({key, "id" + std::to_string(key)});
    // A packages row needs 26 values. Key and id are the first two, so indexes 2 to 25 add 24
    // nulls.
    for (int i = 2; i < 26; ++i) pkg.push_back(nullptr);
    ovdata::Rows files;
    // Without files the table is still listed, only empty. That keeps the positions of the tables
    // after it and also exercises a table with no rows.
    if (with_files) files.push_back(Json::array({"/usr/bin/x" + std::to_string(key), "file", key}));
    r.primary = {{"packages", {pkg}},
                 {"files", files},
                 {"requires", {Json::array({"libc.so.6", nullptr, nullptr, nullptr, nullptr, key, "FALSE"})}},
                 {"provides", {Json::array({"x", "EQ", "0", "1", "1", key})}},
                 {"obsoletes", {}}};
    r.filelists = {{"packages", {Json::array({key, "id" + std::to_string(key)})}},
                   {"filelist", {Json::array({key, "/usr/bin", "x", "f"})}}};
    return r;
}

// Records A, B and C go to the source, the target and an unknown side 7. B and C end up in the
// same files, which the key lists [1] for relA and [1], [2] for relB make visible.
TEST_F(RepoStoreTest, WriterLogsAndStoresEachSideInItsFiles) {
    storetest::LogTap tap;
    DataBaseForRepoData store(dir / "out", "relA", "relB", "x86_64");
    store.write(ovdata::ROLE::V1, rows_for(1), "A");
    store.ready();
    store.write(ovdata::ROLE::V2, rows_for(1, false), "B");
    store.write(7, rows_for(2), "C");  // any other side is the target
    within_time_limit([&] { store.close(); });
    EXPECT_EQ(front_lines(tap), (Lines{{"DEBUG", "repodata database ready..."},
                                       {"DEBUG", "repodata database updating... A"},
                                       {"DEBUG", "repodata database updated A"},
                                       {"DEBUG", "repodata database updating... B"},
                                       {"DEBUG", "repodata database updated B"},
                                       {"DEBUG", "repodata database updating... C"},
                                       {"DEBUG", "repodata database updated C"},
                                       {"INFO", "databaseforrepodata work over"},
                                       {"INFO", "database task is stoped:database task over, saved:3"}}));
    const std::string src_primary = dir / "out/relA/x86_64/primary/primary.sqlite";
    const std::string dst_primary = dir / "out/relB/x86_64/primary/primary.sqlite";
    const std::string src_filelists = dir / "out/relA/x86_64/filelists/filelists.sqlite";
    const std::string dst_filelists = dir / "out/relB/x86_64/filelists/filelists.sqlite";
    EXPECT_EQ(rows_of(src_primary, "select pkgKey from packages"), Json::parse("[[1]]"));
    EXPECT_EQ(rows_of(dst_primary, "select pkgKey from packages"), Json::parse("[[1], [2]]"));
    EXPECT_EQ(rows_of(dst_primary, "select pkgKey from files"), Json::parse("[[2]]"));  // B had none
    EXPECT_EQ(rows_of(dst_primary, "select pkgKey, pre from requires"),
              Json::parse(R"j([[1, "FALSE"], [2, "FALSE"]])j"));
    EXPECT_EQ(rows_of(src_filelists, "select * from packages"), Json::parse(R"j([[1, "id1"]])j"));
    // `with_files` set to false empties just the primary files table. B still brings its filelist
    // row, so B and C together give two.
    EXPECT_EQ(count_rows(dst_filelists, "filelist"), 2);
    for (const auto& db : {src_primary, dst_primary, src_filelists, dst_filelists}) {
        EXPECT_EQ(count_rows(db, "db_info"), 0) << db;
        EXPECT_EQ(storetest::file_state(db), "delete") << db;
    }
}

TEST_F(RepoStoreTest, SettledFilesHoldEveryStoredRowWhileStillOpen) {
    // What a process ending without close leaves: each file alone has every stored package.
    DataBaseForRepoData store(dir / "out", "a", "b", "x86_64");
    // update() is called directly, without ready(), so the rows are stored in this thread and are
    // in the files' hands before settling starts.
    store.update(ovdata::ROLE::V1, rows_for(1));
    store.update(ovdata::ROLE::V1, rows_for(2));
    store.update(ovdata::ROLE::V2, rows_for(1));
    {
        // settle_files() is called with the store's lock held. The braces release the lock before
        // the later update() and close(), which go on using the same files.
        std::lock_guard lk(store.store_lock());
        store.settle_files();
    }
    testsupport::TempDir copies{"alone"};
    for (const char* file : {"a/x86_64/primary/primary.sqlite", "a/x86_64/filelists/filelists.sqlite",
                             "b/x86_64/primary/primary.sqlite", "b/x86_64/filelists/filelists.sqlite"}) {
        SCOPED_TRACE(file);
        const std::string original = dir / (std::string("out/") + file);
        // With no write-ahead log beside the file, its whole content is in the file itself. That
        // is what makes copying the one file a fair test.
        EXPECT_FALSE(tool::ospath::exists(original + "-wal"));
        // Four files share two base names, so the copy is prefixed with the release, taken from
        // the first character of the path: "a/x86_64/primary/primary.sqlite" becomes
        // "a-primary.sqlite".
        const std::string copy = copies / (std::string(file[0] == 'a' ? "a-" : "b-") + tool::ospath::basename(file));
        std::filesystem::copy_file(original, copy);
        // SQLite answers a sound database with the single row "ok". Reading the copy also keeps
        // the store's open connection out of the result.
        EXPECT_EQ(rows_of(copy, "PRAGMA integrity_check"), Json::parse(R"([["ok"]])"));
        EXPECT_EQ(rows_of(copy, "select pkgKey from packages"), Json::parse(file[0] == 'a' ? "[[1], [2]]" : "[[1]]"));
    }
    EXPECT_EQ(rows_of(copies / "a-primary.sqlite", "select pkgKey from files"), Json::parse("[[1], [2]]"));
    EXPECT_EQ(rows_of(copies / "a-filelists.sqlite", "select pkgKey from filelist"), Json::parse("[[1], [2]]"));
    // The store goes on: later rows land, and close leaves one ordinary file.
    store.update(ovdata::ROLE::V1, rows_for(3));
    store.ready();
    within_time_limit([&] { store.close(); });
    EXPECT_EQ(count_rows(dir / "out/a/x86_64/primary/primary.sqlite", "packages"), 3);
}

// The end record lies in front of an ordinary one, and both are queued before the writer starts.
// Nothing may be stored, and close() must still return although the writer has stopped on a record
// that close() did not send.
TEST_F(RepoStoreTest, EndRecordsAndIdleClose) {
    DataBaseForRepoData store(dir / "out", "a", "b", "x86_64");
    ovdata::RepoRecord end;
    end.over = false;
    store.put(end);
    store.write(1, rows_for(1), "never");
    store.ready();
    within_time_limit([&] { store.close(); });
    EXPECT_EQ(store.result(), "database task over, saved:0");
    EXPECT_EQ(count_rows(dir / "out/a/x86_64/primary/primary.sqlite", "packages"), 0);
}

TEST_F(RepoStoreTest, RerunIntoFilledFilesFailsOnTheFirstDuplicateKey) {
    {
        // The inner scope destroys the first store before the second opens the same files, so the
        // clash below comes from stored rows and not from two stores working at once.
        DataBaseForRepoData first(dir.path(), "a", "b", "x86_64");
        first.ready();
        first.write(1, rows_for(1), "A");
        within_time_limit([&] { first.close(); });
    }
    DataBaseForRepoData again(dir.path(), "a", "b", "x86_64");
    again.ready();
    // Key 2 is new and is stored, key 1 is already in the file and stops the writer, key 3 is
    // never reached. The file therefore ends with [1] from the first run and [2] from this one.
    again.write(1, rows_for(2), "new");
    again.write(1, rows_for(1), "A");
    again.write(1, rows_for(3), "later");
    within_time_limit([&] { EXPECT_THROW(again.close(), tool::sqlite::Error); });
    EXPECT_EQ(rows_of(dir / "a/x86_64/primary/primary.sqlite", "select pkgKey from packages"),
              Json::parse("[[1], [2]]"));
    EXPECT_EQ(again.result(), "");
}

TEST_F(RepoStoreTest, CallerFailingBetweenReadyAndCloseKeepsItsOwnError) {
    DataBaseForRepoData store(dir.path(), "a", "b", "x86_64");
    within_time_limit([&] {
        testsupport::expect_error<std::runtime_error>(
            [&] {
                // The writer fails as well; the caller's error wins.
                ovdata::RepoRecord bad;
                // The table does not exist, so the writer fails on this record while the caller
                // fails on its own. Two errors compete and failing_caller() must let the caller's
                // through.
                bad.data.primary = {{"no_such_table", {Json::array({1})}}};
                failing_caller(store, std::optional(bad));
            },
            "own failure");
    });
    // The writer ended (with its own failure) instead of waiting on the queue.
    EXPECT_EQ(store.result(), "");
    // failing_caller() has already closed the store and swallowed the error. A second close() must
    // still report it instead of looking like a success.
    EXPECT_ANY_THROW(store.close());
}

/// Rows of one package that weigh more than the writer's queue takes before producers wait.
RepoRows heavier_than_the_queue(int64_t key) {
    // Starts without file rows, because the loop below supplies its own and replaces the empty
    // table at index 1.
    RepoRows r = rows_for(key, false);
    ovdata::Rows files;
    // The condition is checked before each row with "<=", so the loop ends with a weight strictly
    // above the limit. A single record of this kind already overfills the queue.
    for (size_t weight = 0; weight <= ovdata::kQueuedRowBytes;) {
        files.push_back(Json::array({"/usr/share/doc/p/file-" + std::to_string(files.size()), "file", key}));
        // row_bytes() takes whole tables, so the newest row is wrapped as a table of one row.
        // Adding it up this way avoids weighing all earlier rows again on each turn.
        weight += ovdata::row_bytes({{"", {files.back()}}});
    }
    r.primary[1].second = std::move(files);
    return r;
}

/// The header of a package with `dirs` directories of `per_dir` files, paths of about 100 bytes.
Json wide_header(int64_t key, int dirs, int per_dir) {
    // The file list takes the three-array form of a package header: basenames and dirindexes run
    // in parallel, and each index points into dirnames. With 40 directories of 1000 files that
    // gives 40 directory names, 40000 basenames and 40000 indexes from 0 to 39.
    Json h = {{"pkg_key", key}};
    Json dirnames = Json::array(), basenames = Json::array(), dirindexes = Json::array();
    for (int d = 0; d < dirs; ++d) {
        dirnames.push_back("/usr/share/wide/" + std::string(70, 'w') + "/directory-" + std::to_string(d) + "/");
        for (int f = 0; f < per_dir; ++f) {
            basenames.push_back("f" + std::to_string(f));
            dirindexes.push_back(d);
        }
    }
    h["dirnames"] = dirnames;
    h["basenames"] = basenames;
    h["dirindexes"] = dirindexes;
    // The value does not fit a signed 16-bit integer and wraps: 33188 becomes -32348. It is also
    // one number instead of a list with an entry for each file, so the row builders have to cope
    // with both.
    h["filemodes"] = static_cast<int16_t>(0x81A4);
    return h;
}

// Packs each table by itself and keeps names and order, so primary[1] is the files table here just
// as in the JSON form.
ovdata::PackedRepoRows packed(const RepoRows& rows) {
    ovdata::PackedRepoRows out;
    for (auto& [name, r] : rows.primary) out.primary.emplace_back(name, ovdata::pack_rows(r));
    for (auto& [name, r] : rows.filelists) out.filelists.emplace_back(name, ovdata::pack_rows(r));
    return out;
}

/// The rows of `rows_for(key)` with the file tables of `files` in their place: their first
/// pieces, the rest left to `files`.
ovdata::PackedRepoRows with_files(int64_t key, ovdata::FileRows& files) {
    // The small package supplies every table but the two file tables. Taking the first pieces out
    // of `files` moves it forward, so the same object must then be given to write(), which sends
    // the rest.
    ovdata::PackedRepoRows out = packed(rows_for(key));
    out.primary[1].second = files.next_files();
    out.filelists[1].second = files.next_filelist();
    return out;
}

TEST_F(RepoStoreTest, ProducersNeverWaitForAWriterThatHasFailed) {
    DataBaseForRepoData store(dir.path(), "a", "b", "x86_64");
    store.ready();
    ovdata::RepoRecord bad;
    bad.data.primary = {{"no_such_table", {Json::array({1})}}};
    bad.rpm_name = "bad";
    // The heavy rows and the wide header are built before the clock starts, so the limit measures
    // waiting on the queue and not the building.
    const RepoRows heavy = heavier_than_the_queue(2);
    const Json big = wide_header(2, 4, 1000);
    within_time_limit([&] {
        store.put(bad);
        // Each of these records is heavier than the queue allows, so after the first the next
        // would have to wait for room. Once the writer has failed nobody makes room, and write()
        // has to return all the same.
        for (int i = 0; i < 3; ++i) store.write(1, heavy, "heavy");
        // Nor does a package whose pieces nobody takes any more.
        ovdata::FileRows files(big, 1024);
        // Pieces of 1024 bytes split the 4000 files into many parts, each of which would need the
        // writer to take the one before.
        store.write(1, with_files(2, files), "big", files);
        EXPECT_THROW(store.close(), tool::sqlite::Error);
    });
    EXPECT_EQ(count_rows(dir / "a/x86_64/primary/primary.sqlite", "packages"), 0);
}

TEST_F(RepoStoreTest, HeavyRecordsAllLandInOrder) {
    // Producers faster than the writer wait for room; nothing is lost or reordered.
    DataBaseForRepoData store(dir.path(), "a", "b", "x86_64");
    store.ready();
    size_t files = 0;
    // The expected number of file rows is counted from the same generator, since it depends on the
    // queue's limit and is not a fixed figure.
    for (int64_t key = 1; key <= 3; ++key) files += heavier_than_the_queue(key).primary[1].second.size();
    within_time_limit([&] {
        std::vector<std::thread> producers;
        for (int64_t key = 1; key <= 3; ++key)
            producers.emplace_back([&store, key] {
                // JSON rows and packed rows take the same queue.
                RepoRows rows = heavier_than_the_queue(key);
                // One of the three producers sends packed rows, so both forms pass through the
                // queue in the same run and have to respect the same limit.
                if (key == 2) {
                    ovdata::PackedRepoRows packed;
                    for (auto& [name, r] : rows.primary) packed.primary.emplace_back(name, ovdata::pack_rows(r));
                    for (auto& [name, r] : rows.filelists) packed.filelists.emplace_back(name, ovdata::pack_rows(r));
                    store.write(1, std::move(packed), "p");
                } else {
                    store.write(1, std::move(rows), "p");
                }
            });
        // The producers must be finished before close(). A record queued behind the end of the
        // writer would not be stored.
        for (auto& t : producers) t.join();
        store.close();
    });
    EXPECT_EQ(store.result(), "database task over, saved:3");
    const std::string primary = dir / "a/x86_64/primary/primary.sqlite";
    // Three threads race for the queue, so the order of arrival is open. The query sorts by key
    // and asks only that each package is there once.
    EXPECT_EQ(rows_of(primary, "select pkgKey from packages order by 1"), Json::parse("[[1], [2], [3]]"));
    EXPECT_EQ(rows_of(primary, "select count(distinct pkgKey), count(*) from files"),
              Json::array({Json::array({3, files})}));
}

TEST_F(RepoStoreTest, PackageInPiecesLandsWholeInOrderAndFewPiecesAtOnce) {
    DataBaseForRepoData store(dir.path(), "a", "b", "x86_64");
    store.ready();
    const Json big = wide_header(2, 40, 1000);
    constexpr size_t kPiece = 64 << 10;
    const size_t rows_bytes = ovdata::Primary::_pack_files(big).bytes() +
                              ovdata::Filelists::_pack_filelist(big).bytes();
    // The test is meaningful only if the package could not fit in the queue whole. Should the
    // limit be raised, this stops the test instead of letting it pass without splitting anything.
    ASSERT_GT(rows_bytes, 2 * ovdata::kQueuedRowBytes);
    within_time_limit([&] {
        // Other packages are queued while the big one's pieces go.
        std::thread others([&] {
            for (int64_t key : {1, 3, 4, 5}) store.write(1, packed(rows_for(key)), "small");
        });
        ovdata::FileRows files(big, kPiece);
        store.write(1, with_files(2, files), "big", files);
        others.join();
        store.close();
    });
    EXPECT_EQ(store.result(), "database task over, saved:5");
    const std::string primary = dir / "a/x86_64/primary/primary.sqlite";
    const std::string filelists = dir / "a/x86_64/filelists/filelists.sqlite";
    // Sorting by rowid gives the order of insertion. Equality with the unsplit builder shows that
    // cutting into pieces neither loses, repeats nor moves a row.
    EXPECT_EQ(rows_of(primary, "select name, type, pkgKey from files where pkgKey = 2 order by rowid"),
              Json(ovdata::Primary::_get_files(big)));
    EXPECT_EQ(rows_of(filelists, "select * from filelist where pkgKey = 2 order by rowid"),
              Json(ovdata::Filelists::_get_filelist(big)));
    // One package's rows follow each other, in either file.
    for (const auto& [db, table] : {std::pair{primary, "files"}, std::pair{filelists, "filelist"}})
        EXPECT_EQ(rows_of(db, std::string("select max(rowid) - min(rowid) + 1 - count(*) from ") + table +
                                  " where pkgKey = 2"),
                  Json::parse("[[0]]"))
            << table;
    EXPECT_EQ(rows_of(primary, "select pkgKey from packages order by 1"), Json::parse("[[1], [2], [3], [4], [5]]"));
    // Rows handed over and not yet stored: the record with the first pieces, one piece waiting and
    // one being stored (a filelist row here is 6 KB at most), never the package's rows.
    EXPECT_LT(store.held_high_water(), 4 * (kPiece + (8 << 10)));
    // The lower bound shows that the counter really measured something. A counter stuck at zero
    // would satisfy the upper bound of 4 * (65536 + 8192) = 294912 bytes as well.
    EXPECT_GT(store.held_high_water(), kPiece);
}

TEST_F(RepoStoreTest, PackageGivenUpHalfWayLandsInNeitherFile) {
    DataBaseForRepoData store(dir.path(), "a", "b", "x86_64");
    store.ready();
    store.write(1, packed(rows_for(1)), "whole");
    ovdata::PackedRepoRows half = packed(rows_for(2));
    auto hub = std::make_shared<ovdata::detail::PieceHub>();
    auto feed = std::make_shared<ovdata::RowFeed>(hub);
    // The files table now holds its first rows and a link to the feed for the rest. The writer has
    // to keep asking the feed until it is finished or abandoned.
    half.primary[1].second.set_more(feed);
    store.write(1, std::move(half), "half");
    store.write(1, packed(rows_for(3)), "after");
    within_time_limit([&] {
        ASSERT_TRUE(feed->wait_for_room());
        feed->put(ovdata::pack_rows({Json::array({"/usr/bin/more", "file", 2})}));
        // Room for another piece exists only after the first has been taken. Waiting here makes
        // sure the package is given up while the writer is in the middle of it.
        ASSERT_TRUE(feed->wait_for_room());  // the writer took the piece
        feed->abandon();
        // Giving up counts as a failure of the writer, so close() reports it and the record
        // "after" is not stored.
        EXPECT_THROW(store.close(), ovdata::RowsAbandoned);
    });
    for (const char* file : {"a/x86_64/primary/primary.sqlite", "a/x86_64/filelists/filelists.sqlite"}) {
        SCOPED_TRACE(file);
        // Package 2 is missing from packages too, although that table comes before the files. An
        // abandoned package is undone as a whole, unlike one with a bad table, where the earlier
        // tables stay.
        EXPECT_EQ(rows_of(dir / file, "select pkgKey from packages"), Json::parse("[[1]]"));
    }
    EXPECT_EQ(rows_of(dir / "a/x86_64/primary/primary.sqlite", "select pkgKey from files"), Json::parse("[[1]]"));
    EXPECT_EQ(rows_of(dir / "a/x86_64/primary/primary.sqlite", "select pkgKey from requires"), Json::parse("[[1]]"));
}

TEST_F(RepoStoreTest, TableInPiecesThatFailsLosesItsRowsAsAWholeTableDoes) {
    // As with a commit per table: the failing table loses every row of the package, the tables
    // before it keep theirs, nothing after it is stored.
    // Rows that fail half way: a good one, then one that is no row.
    auto failing = [](const Json& good) {
        ovdata::PackedRows rows;
        rows.add_row(good);
        rows.add_non_row();
        return rows;
    };
    // `files` and `required` are the expected keys in the two tables of the primary file. The flag
    // chooses which of them gets the bad row.
    struct Case {
        const char* name;
        bool bad_piece;  // else the requires row after the pieces is bad
        const char* files;
        const char* required;
    };
    // In the first case all of package 2's file rows are lost, including the good first piece. In
    // the second they are complete, and three rows with key 2 remain: the one sent with the
    // record, p1 and p2.
    for (const Case& c : {Case{"a piece fails", true, "[[1]]", "[[1]]"},
                          Case{"a table after the pieces fails", false, "[[1], [2], [2], [2]]", "[[1]]"}}) {
        SCOPED_TRACE(c.name);
        // Each case has a directory of its own, so package 1 can be stored again without meeting
        // its key from the case before.
        const std::string out = dir / (c.bad_piece ? "piece" : "after");
        DataBaseForRepoData store(out, "a", "b", "x86_64");
        store.ready();
        store.write(1, packed(rows_for(1)), "whole");
        ovdata::PackedRepoRows rows = packed(rows_for(2));
        // Index 2 is the requires table, the first one after the files. Its good row is followed
        // by one that is no row, so it fails after something was already inserted.
        if (!c.bad_piece) rows.primary[2].second = failing(rows_for(2).primary[2].second[0]);
        auto feed = std::make_shared<ovdata::RowFeed>(std::make_shared<ovdata::detail::PieceHub>());
        rows.primary[1].second.set_more(feed);
        store.write(1, std::move(rows), "pieces");
        within_time_limit([&] {
            ASSERT_TRUE(feed->wait_for_room());
            feed->put(ovdata::pack_rows({Json::array({"/usr/bin/p1", "file", 2})}));
            ASSERT_TRUE(feed->wait_for_room());
            const Json p2 = Json::array({"/usr/bin/p2", "file", 2});
            feed->put(c.bad_piece ? failing(p2) : ovdata::pack_rows({p2}));
            // After a bad piece the writer may have failed already and would make no more room, so
            // waiting is asserted only where every piece is good.
            if (!c.bad_piece) {
                ASSERT_TRUE(feed->wait_for_room());
            }
            feed->finish();
            EXPECT_THROW(store.close(), tool::sqlite::MisuseError);
        });
        const std::string primary = out + "/a/x86_64/primary/primary.sqlite";
        EXPECT_EQ(rows_of(primary, "select pkgKey from packages"), Json::parse("[[1], [2]]"));
        EXPECT_EQ(rows_of(primary, "select pkgKey from files"), Json::parse(c.files));
        EXPECT_EQ(rows_of(primary, "select pkgKey from requires"), Json::parse(c.required));
        // The filelists side is written after the primary side. The failure in either case comes
        // before it, so package 2 does not appear there at all.
        EXPECT_EQ(rows_of(out + "/a/x86_64/filelists/filelists.sqlite", "select pkgKey from packages"),
                  Json::parse("[[1]]"));
    }
}

TEST_F(RepoStoreTest, SecondConstructionReturnsTheFirstInstance) {
    DataBaseForRepoData& first = ovdata::singleton<DataBaseForRepoData>(dir.path(), "a", "b", "x86_64");
    DataBaseForRepoData& second = ovdata::singleton<DataBaseForRepoData>(dir / "elsewhere", "c", "d", "aarch64");
    EXPECT_EQ(&first, &second);
    EXPECT_FALSE(tool::ospath::exists(dir / "elsewhere"));
}

/// (name-version-release.arch, directory, number of entries) of every filelist row, sorted.
std::set<std::tuple<std::string, std::string, size_t>> listing(const std::string& primary,
                                                               const std::string& filelists) {
    // The two databases are joined in two steps: primary turns the package id into a readable
    // name, and filelists turns its own key into that id. Comparing names instead of keys lets
    // stores that number their packages differently be compared.
    std::map<std::string, std::string> nevra_of_id;
    for (const auto& r : rows_of(primary, "select pkgId, name, version, release, arch from packages"))
        nevra_of_id[r[0].get<std::string>()] = r[1].get<std::string>() + "-" + r[2].get<std::string>() + "-" +
                                               r[3].get<std::string>() + "." + r[4].get<std::string>();
    std::map<int64_t, std::string> nevra_of_key;
    // at() throws for an id that primary does not know, so a package present in one file alone
    // fails the test instead of dropping out of the set.
    for (const auto& r : rows_of(filelists, "select pkgKey, pkgId from packages"))
        nevra_of_key[r[0].get<int64_t>()] = nevra_of_id.at(r[1].get<std::string>());
    std::set<std::tuple<std::string, std::string, size_t>> out;
    // filetypes holds one character for each entry of the directory, so its length is the number
    // of entries: "fd" counts 2.
    for (const auto& r : rows_of(filelists, "select pkgKey, dirname, filetypes from filelist"))
        out.emplace(nevra_of_key.at(r[0].get<int64_t>()), r[1].get<std::string>(), r[2].get<std::string>().size());
    return out;
}

TEST_F(RepoStoreTest, FixtureHeadersMatchCreaterepoFilelists) {
    DataBaseForRepoData store(dir.path(), "a", "b", "x86_64");
    store.ready();
    int64_t key = 0;
    for (const auto& rpm : testsupport::fixture_rpms("sheetrows")) {
        Json hdr = ovdata::get_hdr(rpm);
        // The header carries no key of its own. It has to be set before the row builders run,
        // since their rows are linked across the tables by it. Keys count up from 1.
        hdr["pkg_key"] = ++key;
        store.write(ovdata::ROLE::V1, {ovdata::Primary::get_data(hdr), ovdata::Filelists::get_data(hdr)},
                    hdr["name"].get<std::string>());
    }
    within_time_limit([&] { store.close(); });
    // Every package and every directory of its file list land as in createrepo_c's databases
    // (package ids and the order of names inside a directory follow the row builders).
    EXPECT_EQ(listing(dir / "a/x86_64/primary/primary.sqlite", dir / "a/x86_64/filelists/filelists.sqlite"),
              listing(testsupport::fixture_repo_db("sheetrows", "primary"),
                      testsupport::fixture_repo_db("sheetrows", "filelists")));
}

}  // namespace
