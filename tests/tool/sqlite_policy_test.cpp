// Where a database file the programs keep by name may lie, and what may be found at its name:
// another user's folder, file, FIFO or side file is refused naming the file, before SQLite
// opens (or blocks on) anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/expect_error.hpp"
#include "support/filemode.hpp"
#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/fs/trusteddir.hpp"
#include "tool/sqlite/connection.hpp"
#include "tool/sqlite/statement.hpp"

using tool::sqlite::Connection;
using tool::sqlite::Error;
using tool::sqlite::OpenOptions;
using Access = OpenOptions::Access;

namespace {

OpenOptions kept(Access access = Access::create) {
    OpenOptions how;
    how.access = access;
    return how;
}

void expect_refused(const std::string& path, const OpenOptions& how, const std::string& why) {
    testsupport::expect_error<Error>([&] { Connection(path, how); },
                                     [&](const Error& e) {
                                         const std::string what = e.what();
                                         EXPECT_NE(what.find("'" + path + "'"), std::string::npos) << what;
                                         EXPECT_NE(what.find(why), std::string::npos) << what;
                                     },
                                     why);
}

TEST(SqlitePolicy, AFolderOthersCanAddFilesToIsRefused) {
    testsupport::TempDir t;
    // A folder others may write without the sticky bit fails the folder check every writer
    // makes (tool::fs::UnsafeFolder); a sticky one is not enough for a database either.
    struct Case {
        unsigned mode;
        bool refused;
    } cases[] = {{0755, false}, {0700, false}, {01777, true}, {01757, true}, {01775, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string folder = t / ("d" + std::to_string(c.mode));
        std::filesystem::create_directories(folder);
        if (c.mode == 01775) {
            // A group of others' may write: no folder of its owner's alone.
            if (::geteuid() != 0) continue;
            ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), testsupport::kOtherUser), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        for (Access access : {Access::create, Access::read_only}) {
            if (c.refused) {
                expect_refused(folder + "/x.db", kept(access), "is one other users can add files to");
            } else if (access == Access::create) {
                Connection db(folder + "/x.db", kept(access));
                db.exec("CREATE TABLE t (x)");
            }
        }
        if (c.refused) {
            EXPECT_FALSE(std::filesystem::exists(folder + "/x.db")) << "nothing made there";
        }
    }
}

TEST(SqlitePolicy, AFolderOthersMayChangeFailsTheWritersFolderCheck) {
    testsupport::TempDir t;
    const std::string folder = t / "open";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_THROW(Connection(folder + "/x.db", kept()), tool::fs::UnsafeFolder);
}

TEST(SqlitePolicy, WhatIsAtTheNameMustBeARegularFileOfOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    testsupport::TempDir t;
    const std::string theirs = t / "theirs.db", fifo = t / "fifo.db", link = t / "link.db";
    testsupport::write_file(theirs, "", 0666);
    ASSERT_EQ(::chown(theirs.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    std::filesystem::create_symlink(t / "elsewhere.db", link);
    for (Access access : {Access::create, Access::read_write, Access::read_only}) {
        expect_refused(theirs, kept(access), "belongs to another user (uid 65534)");
        expect_refused(fifo, kept(access), "it is not a regular file");
        expect_refused(link, kept(access), "through the link");
    }
    EXPECT_FALSE(std::filesystem::exists(t / "elsewhere.db"));
    EXPECT_EQ(testsupport::read_file(theirs), "") << "their file untouched";
}

TEST(SqlitePolicy, ASideFileOfAnotherUserOrNoFileIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    testsupport::TempDir t;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        const std::string db = t / (std::string("s") + suffix + ".db"), side = db + suffix;
        {
            Connection made(db, kept());
            made.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
        }
        testsupport::write_file(side, "planted", 0666);
        ASSERT_EQ(::chown(side.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
        expect_refused(db, kept(), "belongs to another user");
        std::filesystem::remove(side);
        ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
        expect_refused(db, kept(), "is not a regular file");
        std::filesystem::remove(side);
        Connection again(db, kept());
        tool::sqlite::Statement st(again, "SELECT x FROM t");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.column_int64(0), 1);
    }
}

TEST(SqlitePolicy, AFileModeIsGivenToANewFileAndToAnExistingOne) {
    testsupport::TempDir t;
    testsupport::Umask open_umask(0);
    OpenOptions how = kept();
    how.file_mode = 0600;
    {
        Connection db(t / "new.db", how);
        db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    }
    EXPECT_EQ(testsupport::mode_of(t / "new.db"), 0600u);
    testsupport::write_file(t / "old.db", "", 0644);
    Connection old(t / "old.db", how);
    EXPECT_EQ(testsupport::mode_of(t / "old.db"), 0600u);
    // Without a mode: as SQLite makes files.
    Connection plain(t / "plain.db", kept());
    EXPECT_EQ(testsupport::mode_of(t / "plain.db"), 0644u);
}

TEST(SqlitePolicy, AMissingFileOrFolderKeepsSqlitesMessage) {
    testsupport::TempDir t;
    testsupport::expect_error<Error>([&] { Connection(t / "missing.db", kept(Access::read_only)); },
                                     "unable to open database file");
    testsupport::expect_error<Error>([&] { Connection(t / "no/such/x.db", kept()); }, "unable to open database file");
    Connection memory(":memory:", kept());
    memory.exec("CREATE TABLE t (x)");
}

TEST(SqliteTransaction, OnlyACommitKeepsWhatItWrote) {
    testsupport::TempDir t;
    Connection db(t / "t.db", kept());
    db.exec("CREATE TABLE t (x)");
    auto count = [&] {
        tool::sqlite::Statement st(db, "SELECT count(*) FROM t");
        EXPECT_TRUE(st.step());
        return st.column_int64(0);
    };
    {
        tool::sqlite::Transaction tx(db, true);
        db.exec("INSERT INTO t VALUES (1)");
        EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count(), 0) << "gone uncommitted";
    {
        tool::sqlite::Transaction tx(db, false);
        db.exec("INSERT INTO t VALUES (2)");
        tx.commit();
        tx.rollback();  // nothing left to undo
    }
    EXPECT_EQ(count(), 1);
}

// Another connection of the process opened on the same file keeps the first one's locks: a
// writer elsewhere still finds the file reserved (dropping them let a reader of another process
// take the live journal for a hot one and roll it back under the writer).
TEST(SqlitePolicy, OpeningASecondConnectionKeepsTheLocksOfTheFirst) {
    testsupport::TempDir t;
    const std::string path = t / "store.db";
    Connection writer(path, kept());
    writer.exec("CREATE TABLE task(id INTEGER)");
    writer.exec("BEGIN IMMEDIATE");
    writer.exec("INSERT INTO task VALUES (1)");
    for (Access access : {Access::create, Access::read_write, Access::read_only}) {
        SCOPED_TRACE(static_cast<int>(access));
        { Connection other(path, kept(access)); }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Another process (no SQLite after fork): the byte SQLite locks to reserve the file
            // for a writer must be held by the parent.
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = 0x40000001;  // the reserved byte, after the pending byte at 1 GiB
            lock.l_len = 1;
            ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first connection's lock was dropped";
    }
    writer.exec("COMMIT");
}

}  // namespace
