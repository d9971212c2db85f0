/*
 * Tests run the cache fill under its lock file, the shared and exclusive file lock, the wait for a
 * file to reach a size, and the SQLite connection, mostly in a fresh temporary directory. A fill
 * takes a lock and the final names, hands its callback one temporary for each name, and is judged
 * by the state it returns and by a sorted listing of the directory, where the lock file stays
 * behind. A rival holder is simply a second open of the lock file in this process. The wait is
 * read from the environment, so ShortWait must exist before the call it is to shorten.
 */
#include "tool/repo/cachefill.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/openfds.hpp"
#include "support/tempdir.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/mapping.hpp"

namespace {

using testsupport::TempDir;
using testsupport::write_file;

// Sorting makes the order of the directory read irrelevant, so a whole directory can be compared
// with one literal and a forgotten temporary fails the test. Names starting with '.' come before
// letters.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names = tool::fs::list_dir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Shortens every cache wait for one test.
struct ShortWait {
    explicit ShortWait(const char* seconds) { ::setenv("TARNIXER_CACHE_WAIT_SECONDS", seconds, 1); }
    // Unsets the variable and does not put an earlier value back, so where two of these overlap,
    // the end of either one ends both.
    ~ShortWait() { ::unsetenv("TARNIXER_CACHE_WAIT_SECONDS"); }
};

}  // namespace

TEST(CacheFill, WaitSetting) {
    // Only a whole, positive number counts; the rest falls back to 10 seconds. "3s" is refused for
    // its tail, and "0" means the default, not "do not wait", which is why the busy tests use
    // small fractions.
    const std::vector<std::pair<const char*, double>> cases = {{"", 10},  {"2.5", 2.5}, {"0", 10},  {"-1", 10},
                                                               {"x", 10}, {"3s", 10},   {"nan", 10}};
    for (const auto& [text, want] : cases) {
        ShortWait w(text);
        EXPECT_EQ(tool::settings::cache_wait_seconds(), want) << "'" << text << "'";
    }
}

TEST(CacheFill, WritesUnderTemporaryNamesAndRenamesLastFileLast) {
    TempDir t;
    // The order matters: temporaries come in the order of these names, so temps[0] becomes "a.bz2"
    // and temps[1] becomes "a.sqlite".
    std::vector<std::string> files = {t / "a.bz2", t / "a.sqlite"};
    std::vector<std::string> seen;
    auto r = tool::repo::locked_cache_fill(t / "a.sqlite.lock", files, [&](const tool::repo::FillFiles& temps) {
        for (const auto& f : temps) seen.push_back(f->temp_path());
        // A fatal failure here leaves only the callback, not the test; it keeps the indexing below
        // within range.
        ASSERT_EQ(temps.size(), 2u);
        // Temporary and final name share a directory, so the rename stays within one file system
        // and replaces the name in one step.
        for (const auto& p : seen) EXPECT_EQ(std::filesystem::path(p).parent_path(), t.path());
        EXPECT_FALSE(std::filesystem::exists(files[0]));
        write_file(temps[0]->temp_path(), "compressed");
        write_file(temps[1]->temp_path(), "database");
    });
    EXPECT_EQ(r, tool::repo::CacheFill::filled);
    EXPECT_EQ(testsupport::read_file(files[0]), "compressed");
    EXPECT_EQ(testsupport::read_file(files[1]), "database");
    EXPECT_EQ(listing(t.path()), (std::vector<std::string>{"a.bz2", "a.sqlite", "a.sqlite.lock"}));

    // Present once the lock is held: nothing is called, nothing changes.
    bool called = false;
    // Both final names exist from the first call, so the callback must not run.
    r = tool::repo::locked_cache_fill(t / "a.sqlite.lock", files, [&](const tool::repo::FillFiles&) { called = true; });
    EXPECT_EQ(r, tool::repo::CacheFill::present);
    EXPECT_FALSE(called);
}

TEST(CacheFill, AFailedFillRemovesWhatItMade) {
    TempDir t;
    std::vector<std::string> files = {t / "b.gz", t / "b.sqlite"};
    // The callback's own exception must reach the caller with its type unchanged, after the
    // clean-up.
    EXPECT_THROW(tool::repo::locked_cache_fill(t / "b.lock", files,
                                               [&](const tool::repo::FillFiles& temps) {
                                                   write_file(temps[0]->temp_path(), "part");
                                                   throw std::runtime_error("download broke off");
                                               }),
                 std::runtime_error);
    // The half-written temporary of "b.gz" is gone and neither final name appeared; only the lock
    // file outlives the failure.
    EXPECT_EQ(listing(t.path()), std::vector<std::string>{"b.lock"});

    // A rename that fails (onto a non-empty directory) takes the files renamed before it along.
    std::filesystem::create_directories(t / "b.dir/x");
    // "b.gz" can be renamed, but "b.dir" is already a directory that a file cannot replace, so the
    // fill fails midway with "b.sqlite" still to come.
    EXPECT_THROW(tool::repo::locked_cache_fill(t / "b.lock", {t / "b.gz", t / "b.dir", t / "b.sqlite"},
                                               [&](const tool::repo::FillFiles& temps) {
                                                   for (const auto& f : temps) write_file(f->temp_path(), "whole");
                                               }),
                 tool::OSError);
    // "b.gz" was taken back although its own rename worked, so no partial set is left. The
    // directory that was there before the fill stays.
    EXPECT_EQ(listing(t.path()), (std::vector<std::string>{"b.dir", "b.lock"}));
}

TEST(CacheFill, LockHeldElsewhereMakesItBusyAfterTheWait) {
    TempDir t;
    // flock(2) locks belong to the open file: a second open in this process is another holder.
    tool::fs::Fd holder(::open((t / "c.lock").c_str(), O_RDWR | O_CREAT, 0644));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    {
        ShortWait w("0.3");
        auto start = std::chrono::steady_clock::now();
        bool called = false;
        auto r = tool::repo::locked_cache_fill(t / "c.lock", {t / "c.sqlite"},
                                               [&](const tool::repo::FillFiles&) { called = true; });
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r, tool::repo::CacheFill::busy);
        EXPECT_FALSE(called);
        // The bound lies just under the 0.3 seconds set above, to leave room for rounding.
        EXPECT_GE(took, 0.29);  // the whole wait, not a refusal at once
        EXPECT_EQ(listing(t.path()), std::vector<std::string>{"c.lock"});
    }

    // Released within the wait: the waiting writer gets it. The holder lets go once the writer
    // has the lock file open, that is once it waits; the wait is far longer than that takes.
    ShortWait w("600");
    // The thread takes over the descriptor, so it alone decides when the lock is freed; resetting
    // a captured object needs the lambda to be mutable. The path is made canonical because it is
    // compared as text with the paths of the open descriptors.
    std::thread release([holder = std::move(holder),
                         lock = std::filesystem::canonical(t / "c.lock").string()]() mutable {
        const auto opened = [&] {
            const auto open = testsupport::open_descriptors();
            // One match is the holder's own descriptor, the second is the writer's.
            return std::count(open.begin(), open.end(), lock) >= 2;
        };
        while (!opened()) std::this_thread::yield();
        // Closing the only descriptor of that open file drops its flock.
        holder.reset();
    });
    auto r = tool::repo::locked_cache_fill(t / "c.lock", {t / "c.sqlite"}, [&](const tool::repo::FillFiles& temps) {
        write_file(temps[0]->temp_path(), "db");
    });
    release.join();
    EXPECT_EQ(r, tool::repo::CacheFill::filled);
}

// Whether another holder could take the lock at `path` in `mode` at once.
bool free_for(const std::string& path, int mode) {
    // A new open competes even with locks held by this same process. The descriptor closes on
    // return, so a lock won by the probe is given up at once. A file that cannot be opened also
    // counts as not free.
    const tool::fs::Fd fd(::open(path.c_str(), O_RDWR));
    return fd && ::flock(fd.get(), mode | LOCK_NB) == 0;
}

TEST(FileLock, SharedHoldersKeepAnExclusiveOneOut) {
    TempDir t;
    const std::string path = t / "d.lock";
    using Mode = tool::fs::FileLock::Mode;
    tool::fs::FileLock a(path, 0, Mode::shared);
    tool::fs::FileLock b(path, 0, Mode::shared);
    ASSERT_TRUE(a.locked() && b.locked());
    EXPECT_TRUE(free_for(path, LOCK_SH));
    EXPECT_FALSE(free_for(path, LOCK_EX));
    tool::fs::FileLock writer(path, 0, Mode::exclusive);
    EXPECT_FALSE(writer.locked()) << "readers hold it";

    // The last reader alone may turn its lock exclusive; a refusal leaves nothing held.
    EXPECT_FALSE(a.try_exclusive());
    // This works only because the refused attempt cost "a" its shared lock; had "a" kept it, "b"
    // would not be the last reader.
    EXPECT_TRUE(b.try_exclusive());
    EXPECT_FALSE(free_for(path, LOCK_SH));
    EXPECT_TRUE(b.relock(Mode::shared, 0));
    EXPECT_TRUE(free_for(path, LOCK_SH));
    // Possible again because "a" holds nothing and the probe above has already closed its
    // descriptor.
    EXPECT_TRUE(b.relock(Mode::exclusive, 0));
    EXPECT_EQ(b.mode(), Mode::exclusive);
}

TEST(CacheFill, AHeldLockIsLeftSharedAndStaleTemporariesGo) {
    TempDir t;
    const std::vector<std::string> files = {t / "e.bz2", t / "e.sqlite"};
    // What a killed fill left, beside names that only look alike.
    for (const char* n :
         {".e.bz2.fill-AbC12xyZ", ".e.sqlite.fill-00000000", ".e.sqlite.fill-short", "e.sqlite.fill-AbC12xyZ"})
        write_file(t / n, "stale");
    // The caller passes a lock it already holds shared. The fill has to hand it back shared, so
    // that other readers get in while no writer can.
    tool::fs::FileLock lock(t / "e.lock", 0, tool::fs::FileLock::Mode::shared);
    auto r = tool::repo::locked_cache_fill(lock, files, [&](const tool::repo::FillFiles& temps) {
        for (const auto& f : temps) write_file(f->temp_path(), "whole");
    });
    EXPECT_EQ(r, tool::repo::CacheFill::filled);
    // Removed are the names made of a dot, a final name, ".fill-" and eight letters or digits.
    // ".e.sqlite.fill-short" has only five characters there and "e.sqlite.fill-AbC12xyZ" lacks the
    // dot, so both stay.
    EXPECT_EQ(listing(t.path()), (std::vector<std::string>{".e.sqlite.fill-short", "e.bz2", "e.lock", "e.sqlite",
                                                           "e.sqlite.fill-AbC12xyZ"}));
    ASSERT_TRUE(lock.locked());
    EXPECT_EQ(lock.mode(), tool::fs::FileLock::Mode::shared);
    EXPECT_TRUE(free_for(t / "e.lock", LOCK_SH));
    EXPECT_FALSE(free_for(t / "e.lock", LOCK_EX)) << "the files stay while the caller holds the lock";

    // Present: left shared as well.
    r = tool::repo::locked_cache_fill(lock, files, [&](const tool::repo::FillFiles&) { ADD_FAILURE(); });
    EXPECT_EQ(r, tool::repo::CacheFill::present);
    EXPECT_EQ(lock.mode(), tool::fs::FileLock::Mode::shared);
    EXPECT_FALSE(free_for(t / "e.lock", LOCK_EX));
}

TEST(CacheFill, TemporariesOfALiveFillStay) {
    ShortWait w("0.2");
    TempDir t;
    // This name has the very form that the test above sees removed; only the lock held elsewhere
    // protects it.
    write_file(t / ".f.sqlite.fill-AbC12xyZ", "being written");
    tool::fs::Fd holder(::open((t / "f.lock").c_str(), O_RDWR | O_CREAT, 0644));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    auto r = tool::repo::locked_cache_fill(t / "f.lock", {t / "f.sqlite"}, [&](const tool::repo::FillFiles&) {});
    holder.reset();
    EXPECT_EQ(r, tool::repo::CacheFill::busy);
    EXPECT_EQ(listing(t.path()), (std::vector<std::string>{".f.sqlite.fill-AbC12xyZ", "f.lock"}));
}

TEST(CacheFill, SizeRule) {
    ShortWait w("1");
    TempDir t;
    write_file(t / "db", "12345");
    // The file has 5 bytes and the size is a lower bound: 5 and 3 are met, 6 is not.
    EXPECT_TRUE(tool::repo::cache_file_reached(t / "db", 5));
    EXPECT_TRUE(tool::repo::cache_file_reached(t / "db", 3));
    EXPECT_FALSE(tool::repo::cache_file_reached(t / "db", 6));
    // Grown once the waiter sleeps, having found it short; the wait is long beside the step from
    // its start to the growth, so that a loaded machine still sees the growth in time.
    ShortWait longer("5");
    // Taken here because the lambda runs in the other thread and must watch this one.
    const pid_t waiter = testsupport::this_thread_id();
    std::thread grow([&] {
        EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::thread_sleeps(waiter); }));
        write_file(t / "db", "1234567");
    });
    EXPECT_TRUE(tool::repo::cache_file_reached(t / "db", 6)) << "grown within the wait";
    grow.join();
    // A missing file is an error, not merely a file that is too short.
    EXPECT_THROW(tool::repo::cache_file_reached(t / "missing", 1), tool::OSError);
}

TEST(SqliteConnection, QueriesBindTextsAndCloseOnce) {
    TempDir t;
    tool::repo::SqliteConnection c(t / "x.sqlite", true);  // created when missing, read-write
    c.query("CREATE TABLE packages (location_href TEXT, rpm_sourcerpm TEXT)");
    c.query("INSERT INTO packages VALUES ('a/x.rpm', 'x-1.src.rpm'), ('b/y.rpm', 'x-1.src.rpm'), (NULL, 'n')");
    auto rows = c.query("SELECT location_href FROM packages WHERE rpm_sourcerpm = ?", {"x-1.src.rpm"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "a/x.rpm");
    // The last argument caps the rows: two match, one comes back.
    EXPECT_EQ(c.query("SELECT location_href FROM packages WHERE rpm_sourcerpm = ?", {"x-1.src.rpm"}, 1).size(), 1u);
    // An SQL NULL comes back as an empty optional, distinct from an empty text.
    EXPECT_EQ(c.query("SELECT location_href FROM packages WHERE rpm_sourcerpm = ?", {"n"})[0][0], std::nullopt);
    // Pasted into the statement, this text would make the condition true for every row; bound as a
    // value, it matches none.
    EXPECT_TRUE(c.query("SELECT 1 FROM packages WHERE rpm_sourcerpm = ?", {"x' OR '1'='1"}).empty());
    EXPECT_THROW(c.query("SELECT * FROM nothing"), tool::sqlite::Error);
    c.close();
    EXPECT_FALSE(c.is_open());
    // A second close must do nothing, while a query after it throws.
    c.close();
    EXPECT_THROW(c.query("SELECT 1"), tool::sqlite::Error);
    EXPECT_THROW(tool::repo::SqliteConnection(t / "no/such/dir/x.sqlite", true), tool::sqlite::Error);
}
