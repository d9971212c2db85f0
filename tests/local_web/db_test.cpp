/*
 * Runs the SQLite store against a real database file in a temporary directory, with the file's
 * path set anew for each fixture test. Rows are built by the fixture's task() and report()
 * helpers, queued on a session with add(), written by commit(), and read back through SELECT
 * statements or the raw table definitions. Sessions belong to threads, so remove() is called
 * wherever a test needs the calling thread to start again with a new one. The later tests bring in
 * further connections and threads to check waiting for the write lock, and one test without the
 * fixture checks the timestamp text.
 */
#include "local_web/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "support/expect_error.hpp"
#include "support/openfds.hpp"
#include "support/tempdir.hpp"

namespace db = local_web::db;
using tool::Json;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The path comes first, so that the session opened after remove() works on this test's
        // file and not on an earlier test's.
        db::set_engine_path(dir_ / "local_checker.db");
        db::remove();
    }
    // GoogleTest calls this before it destroys the fixture, so the session is dropped while dir_
    // still exists.
    void TearDown() override { db::remove(); }

    // Fills only part of the row: type, orig_repo, target_repo, fail_code, fail_reason and tag
    // stay unset, and the round-trip test relies on them reading back as null.
    db::Task task(const std::string& id) {
        db::Task t;
        t.id = id;
        t.name = "门禁任务";
        t.koji_task_url = "http://koji/taskinfo?taskID=1";
        t.state = "pending";
        t.clear_pkg = true;
        t.created_at = db::now_text();
        t.updated_at = db::now_text();
        return t;
    }
    // The id is left unset because the database assigns it. The arch is a Json and not a string so
    // that a test can pass null or a list and provoke a failing commit.
    db::Report report(const std::string& task_id, Json arch = "x86_64") {
        db::Report r;
        r.task_id = task_id;
        r.arch = std::move(arch);
        r.created_at = db::now_text();
        r.compatible_result_code = "0";
        r.compatible_result_message = "兼容";
        return r;
    }
    // Goes through the calling thread's session and closes it afterwards. Sorting by id makes
    // index 0 the report that was inserted first.
    std::vector<db::Report> reports() {
        std::vector<db::Report> out;
        auto st = db::db_session().prepare("SELECT * FROM report ORDER BY id");
        while (st->step()) out.push_back(db::report_from_row(*st));
        db::db_session().close();
        return out;
    }
    // Gives one "name:sql" entry per table, sorted by name. Comparing two results therefore shows
    // both a changed set of tables and a changed definition.
    std::string schema() {
        std::string out;
        auto st = db::db_session().prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
        while (st->step()) out += st->column(0).get<std::string>() + ":" + st->column(1).get<std::string>() + "\n";
        db::db_session().close();
        return out;
    }

    testsupport::TempDir dir_{"store"};
};

}  // namespace

TEST_F(StoreTest, FirstStartCreatesBothTablesEmptyAndASecondStartChangesNothing) {
    db::init_schema();
    std::string first = schema();
    EXPECT_NE(first.find("task:CREATE TABLE task ("), std::string::npos);
    EXPECT_NE(first.find("report:CREATE TABLE report ("), std::string::npos);
    EXPECT_NE(first.find("clear_pkg BOOLEAN"), std::string::npos);
    EXPECT_NE(first.find("created_at TIMESTAMP NOT NULL"), std::string::npos);
    EXPECT_TRUE(reports().empty());

    auto& s = db::db_session();
    s.add(task("t1"));
    s.add(report("t1"));
    s.commit();
    // Called again with rows in place: equal definitions alone would not reveal a table that was
    // dropped and recreated, so the stored report is counted too.
    db::init_schema();
    EXPECT_EQ(schema(), first);
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(StoreTest, OnlyTheMissingTableIsCreated) {
    {
        // This session lives in its own block so that it is gone before init_schema() runs on the
        // same file.
        db::Session s(db::engine());
        s.execute("CREATE TABLE task (id VARCHAR, own_column TEXT)");
        s.execute("INSERT INTO task VALUES ('kept', 'x')");
        s.commit();
    }
    db::init_schema();
    std::string after = schema();
    // The existing table must keep its own layout word for word, even though it lacks the columns
    // the store would create.
    EXPECT_NE(after.find("task:CREATE TABLE task (id VARCHAR, own_column TEXT)"), std::string::npos);
    EXPECT_NE(after.find("report:CREATE TABLE report"), std::string::npos);
    auto st = db::db_session().prepare("SELECT count(*) FROM task");
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->column(0), 1);
}

TEST_F(StoreTest, AFileThatIsNotADatabaseFailsInitSchema) {
    // An SQLite file begins with a fixed header text; 4096 bytes of 'x' do not, so the file exists
    // but cannot be read as a database.
    testsupport::write_file(dir_ / "local_checker.db", std::string(4096, 'x'));
    EXPECT_THROW(db::init_schema(), db::DatabaseError);
}

TEST_F(StoreTest, TaskRoundTripsWithAllFifteenKeys) {
    db::init_schema();
    db::Task t = task("a");
    db::db_session().add(t);
    db::db_session().commit();
    // Dropping the session after the commit means the row is read by a new session, not from state
    // the writing one still holds.
    db::remove();

    auto st = db::db_session().prepare("SELECT * FROM task");
    ASSERT_TRUE(st->step());
    Json got = db::task_from_row(*st).serialize();
    std::vector<std::string> keys;
    for (auto& [k, v] : got.items()) keys.push_back(k);
    // Comparing vectors checks the order of the keys as well as their names.
    EXPECT_EQ(keys, db::task_columns());
    EXPECT_EQ(got, t.serialize());
    EXPECT_EQ(got["clear_pkg"], true);  // a truth value again, not 1
    for (const char* k : {"type", "orig_repo", "target_repo", "fail_code", "fail_reason", "tag"})
        EXPECT_TRUE(got[k].is_null()) << k;
}

TEST_F(StoreTest, ReportsGetGrowingIdsAndKeepNullsAndTheirTaskId) {
    db::init_schema();
    auto& s = db::db_session();
    // No task with this id is ever added, so the commit also shows that a report may name a task
    // that does not exist.
    s.add(report("never-stored"));
    s.add(report("never-stored"));
    s.commit();
    auto rows = reports();
    ASSERT_EQ(rows.size(), 2u);
    // Only the order of the ids is checked, so the numbering may start anywhere and leave gaps.
    EXPECT_LT(rows[0].id.get<std::int64_t>(), rows[1].id.get<std::int64_t>());
    Json first = rows[0].serialize();
    EXPECT_EQ(first.size(), 9u);
    EXPECT_TRUE(first["json_report"].is_null());
    EXPECT_TRUE(first["html_report"].is_null());
    EXPECT_EQ(first["task_id"], "never-stored");
    EXPECT_EQ(first["compatible_result_message"], "兼容");
}

TEST_F(StoreTest, NumbersSentForTextColumnsReadBackAsText) {
    db::init_schema();
    db::Report r = report("t");
    r.compatible_result_code = 2;
    db::db_session().add(r);
    db::db_session().commit();
    EXPECT_EQ(reports()[0].compatible_result_code, "2");
}

// Each case queues its bad rows outside the expected-error check, so add() must accept them and
// the error must come from commit(). The list fails while being bound, the other cases on a table
// constraint.
TEST_F(StoreTest, ViolationsFailTheCommitAndRollbackLeavesNothing) {
    db::init_schema();
    struct Case {
        const char* name;
        std::function<void(db::Session&)> add;
        const char* message;
    };
    const Case cases[] = {
        {"null arch", [&](db::Session& s) { s.add(report("t", nullptr)); }, "NOT NULL constraint failed: report.arch"},
        {"list arch", [&](db::Session& s) { s.add(report("t", Json::array({1}))); },
         "Error binding parameter 2: type 'list' is not supported"},
        {"task without state",
         [&](db::Session& s) {
             db::Task t = task("x");
             t.state = nullptr;
             s.add(t);
         },
         "NOT NULL constraint failed: task.state"},
        {"duplicate id",
         [&](db::Session& s) {
             // The first row would be valid alone. The zero count at the end thus shows that a
             // failed commit does not keep the part that went in before the error.
             s.add(task("dup"));
             s.add(task("dup"));
         },
         "UNIQUE constraint failed: task.id"},
    };
    for (const Case& c : cases) {
        auto& s = db::db_session();
        c.add(s);
        testsupport::expect_error<db::DatabaseError>(
            [&] { s.commit(); },
            [&](const db::DatabaseError& e) { EXPECT_EQ(std::string(e.what()), c.message) << c.name; }, c.name);
        // The cases share this thread's session, so the failed work has to be discarded before the
        // next one queues its rows.
        s.rollback();
        s.close();
    }
    EXPECT_TRUE(reports().empty());
    auto st = db::db_session().prepare("SELECT count(*) FROM task");
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->column(0), 0);
}

TEST(StoreTimeTest, TimestampsArePaddedSoTextOrderIsTimeOrder) {
    // Local midnight of 2024-01-02 keeps its zero time and fraction, and sorts after the date.
    std::tm tm{};
    // The year counts from 1900 and the month from 0, so 124, 0 and 2 mean 2 January 2024.
    tm.tm_year = 124;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    // A negative value lets mktime work out whether daylight saving time applies in the local
    // zone.
    tm.tm_isdst = -1;
    std::time_t midnight = std::mktime(&tm);
    std::string text = db::timestamp_text(midnight, 0);
    EXPECT_EQ(text, "2024-01-02 00:00:00.000000");
    // With an equal beginning the longer string is the greater one, so a bare date works as a
    // lower bound for the whole day.
    EXPECT_GT(text, std::string("2024-01-02"));
    EXPECT_LT(text, std::string("2024-01-03"));
    // 3600 * 13 + 5 seconds after midnight is 13:00:05, and 42 is padded to the six digits 000042.
    EXPECT_EQ(db::timestamp_text(midnight + 3600 * 13 + 5, 42), "2024-01-02 13:00:05.000042");
    // Ten characters of date, a space, eight of time, a point and six of fraction make 26.
    EXPECT_EQ(db::now_text().size(), 26u);
}

TEST_F(StoreTest, EachThreadHasItsOwnSessionAndRemoveStartsAfresh) {
    db::init_schema();
    db::Session* main_session = &db::db_session();
    db::Session* other = nullptr;
    // The main thread's session is still open here, so the two addresses cannot coincide by reuse.
    // Afterwards the other pointer is only compared, never followed, as its thread has ended.
    std::thread([&] {
        other = &db::db_session();
        db::remove();
    }).join();
    EXPECT_NE(main_session, other);
    db::remove();
    // A session left with an open transaction does not block the next one after remove().
    db::db_session().execute("INSERT INTO report (arch, created_at) VALUES ('a', 'b')");
    db::remove();
    EXPECT_TRUE(reports().empty());
}

TEST_F(StoreTest, WritersWaitForTheLockAndOnlyALockHeldPastTheWaitFails) {
    db::init_schema();
    // Another connection holds the write lock until `let_go` holds.
    auto hold = [&](std::atomic<bool>& held, std::function<bool()> let_go) {
        // let_go is copied because the parameter ends when hold returns, while the thread runs on.
        // held is taken by reference and belongs to the caller's block, which joins the thread
        // before leaving.
        return std::thread([&, let_go] {
            sqlite3* other = nullptr;
            sqlite3_open((dir_ / "local_checker.db").c_str(), &other);
            // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write
            // and leave nothing to contend for.
            sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            // Set only after BEGIN, so the writer, which spins on it, does not start before the
            // lock has been requested.
            held = true;
            EXPECT_TRUE(testsupport::wait_until(let_go)) << "the writer never got to the lock";
            sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        });
    };
    // Taken here on the writing thread; inside the holder the same call would name the holder
    // itself.
    const pid_t writer = testsupport::this_thread_id();
    {
        // Let go once the writer sleeps in the busy wait: it waits for the lock and then writes.
        std::atomic<bool> held{false};
        std::thread holder = hold(held, [&] { return testsupport::thread_sleeps(writer); });
        while (!held) std::this_thread::yield();
        db::Session s(db::engine());
        s.add(task("waited"));
        EXPECT_NO_THROW(s.commit());
        s.close();
        holder.join();
    }
    {
        // Held until the writer's wait has ended in its failure.
        std::atomic<bool> held{false}, failed{false};
        std::thread holder = hold(held, [&] { return failed.load(); });
        while (!held) std::this_thread::yield();
        // A separate engine with its own wait of 100, so this writer gives up while the holder
        // still has the lock.
        db::Session s(db::Engine(dir_ / "local_checker.db", 100));
        s.add(task("too-late"));
        testsupport::expect_error<db::DatabaseError>([&] { s.commit(); }, "database is locked",
                                                     "a lock held past the wait did not fail");
        // Must come before the join, since the holder keeps its lock until it sees this flag.
        failed = true;
        s.rollback();
        s.close();
        holder.join();
    }
    auto st = db::db_session().prepare("SELECT id FROM task");
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->column(0), "waited");
    EXPECT_FALSE(st->step());
}

TEST_F(StoreTest, ConcurrentWritersAllSucceed) {
    db::init_schema();
    constexpr int kThreads = 8;
    constexpr int kRounds = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                std::string id = std::to_string(t) + "-" + std::to_string(r);
                // An exception leaving a thread's function would terminate the whole program, so
                // it is counted and reported here instead.
                try {
                    auto& s = db::db_session();
                    s.add(task(id));
                    s.add(report(id));
                    s.commit();
                    // Only the task is deleted, in a second transaction, so each round leaves
                    // exactly one report behind.
                    s.execute("DELETE FROM task WHERE id = ?", {id});
                    s.commit();
                } catch (const std::exception& e) {
                    ++failures;
                    ADD_FAILURE() << id << ": " << e.what();
                }
                // Ends the session in every round, so opening a new one is part of the contention
                // too.
                db::remove();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // 8 threads times 6 rounds make 48 reports.
    EXPECT_EQ(reports().size(), static_cast<size_t>(kThreads * kRounds));
}
