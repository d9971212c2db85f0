// The store on a machine another user shares: whatever that user puts at the store's name or
// beside it in a shared working folder, root's service neither writes into it nor recovers it
// into root's store; the store itself is root's alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "local_web/db.hpp"
#include "support/expect_error.hpp"
#include "support/filemode.hpp"
#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/fs/fd.hpp"

namespace db = local_web::db;

namespace {

namespace fs = std::filesystem;

// A root-owned working folder open to all, sticky, as /tmp is.
class SharedFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to act as another user";
        fs::create_directories(shared_);
        ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
        testsupport::open_to_others(shared_);
        db::remove();
    }
    void TearDown() override {
        db::remove();
        db::set_engine_path("./local_checker.db");
    }

    // What the other user leaves at `name` in the shared folder: a file with `content`, or a FIFO.
    void plant(const std::string& name, const std::string& content, bool fifo = false) {
        const std::string path = shared_ + "/" + name;
        const int status = testsupport::as_other_user([&] {
            if (fifo) return ::mkfifo(path.c_str(), 0666) == 0 ? 0 : 1;
            tool::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
            if (!fd) return 2;
            const bool written = ::write(fd.get(), content.data(), content.size()) ==
                                 static_cast<ssize_t>(content.size());
            ::fchmod(fd.get(), 0666);
            return testsupport::close_succeeds(fd) && written ? 0 : 3;
        });
        ASSERT_EQ(status, 0) << "planting " << name;
    }

    void expect_refused() {
        testsupport::expect_error<db::DatabaseError>(db::init_schema, [&](const db::DatabaseError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("'" + store_ + "'"), std::string::npos) << what;
            EXPECT_NE(what.find("is one other users can add files to; start the service in a folder of your own"),
                      std::string::npos)
                << what;
        });
    }

    testsupport::TempDir t_{"sharedstore"};
    const std::string shared_ = t_ / "shared";
    const std::string store_ = shared_ + "/local_checker.db";
};

TEST_F(SharedFolderTest, AStorePlantedByAnotherUserIsNeverWrittenInto) {
    plant("local_checker.db", "");
    db::set_engine_path(store_);
    expect_refused();
    EXPECT_EQ(testsupport::read_file(store_), "") << "their file untouched";
}

TEST_F(SharedFolderTest, AFifoAtTheStoreEndsTheStartNamingIt) {
    plant("local_checker.db", "", true);
    db::set_engine_path(store_);
    expect_refused();
}

TEST_F(SharedFolderTest, AHotJournalBesideRootsStoreIsNeverRecoveredIntoIt) {
    // Root's store made while the folder was private, with one task.
    ASSERT_EQ(::chmod(shared_.c_str(), 0755), 0);
    db::set_engine_path(store_);
    db::init_schema();
    {
        db::Session s(db::engine());
        s.execute("INSERT INTO task (id, name, koji_task_url, state, created_at, updated_at) VALUES "
                  "('kept', 'n', 'u', 'pending', 'c', 'u')");
        s.commit();
    }
    db::remove();
    const std::string before = testsupport::read_file(store_);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    // A journal whose header SQLite would take as hot, claiming page 1.
    std::string journal(4096, '\0');
    const unsigned char magic[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    journal.replace(0, sizeof magic, reinterpret_cast<const char*>(magic), sizeof magic);
    plant("local_checker.db-journal", journal);
    expect_refused();
    EXPECT_EQ(testsupport::read_file(store_), before) << "root's store untouched";
}

TEST(StoreFile, TheStoreIsTheRunningUsersAlone) {
    testsupport::TempDir t("storemode");
    testsupport::Umask open_umask(022);
    const std::string fresh = t / "fresh/local_checker.db", old = t / "old/local_checker.db";
    fs::create_directories(t / "fresh");
    testsupport::write_file(old, "", 0644);
    for (const std::string& path : {fresh, old}) {
        SCOPED_TRACE(path);
        db::set_engine_path(path);
        db::init_schema();
        db::Session s(db::engine());
        s.execute("INSERT INTO report (arch, created_at) VALUES ('x86_64', 'now')");
        s.commit();
        EXPECT_EQ(testsupport::mode_of(path), 0600u);
        db::remove();
    }
    db::set_engine_path("./local_checker.db");
}

TEST(StoreFile, AnOrdinaryUsersOwnFolderBelowASharedOneServes) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to act as another user";
    testsupport::TempDir t("ownstore");
    const std::string shared = t / "tmp", own = shared + "/mine";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    testsupport::open_to_others(shared);
    // The child is this single-threaded test process forked, so the store code runs there as is.
    const int status = testsupport::as_other_user([&] {
        if (::mkdir(own.c_str(), 0755) != 0) return 1;
        try {
            db::set_engine_path(own + "/local_checker.db");
            db::init_schema();
            db::Session s(db::engine());
            s.execute("INSERT INTO report (arch, created_at) VALUES ('x86_64', 'now')");
            s.commit();
            auto st = s.prepare("SELECT count(*) FROM report");
            return st->step() && st->column(0) == 1 ? 0 : 2;
        } catch (...) {
            return 3;
        }
    });
    EXPECT_EQ(status, 0);
    struct stat st {};
    ASSERT_EQ(::stat((own + "/local_checker.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testsupport::kOtherUser);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
