// The one lock class beside entries other users plant at its path, and the kABI lock's bound.
#include "tool/fs/filelock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "support/envvar.hpp"
#include "support/expect_error.hpp"
#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/kabilock.hpp"
#include "tool/kabiresult.hpp"
#include "tool/ospath.hpp"

namespace {

// Another user's entry at a lock path ends the step with an error naming the path: no file is
// made where a link leads, a FIFO never blocks, a folder is no lock.
TEST(FileLock, APlantedEntryIsNoLockAndNothingIsMadeThroughIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string& at, const std::string& outside)> plant;
        std::string error, or_error = {};
    } cases[] = {
        {"a link to where no file is",
         [](const std::string& at, const std::string& outside) {
             ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0);
         },
         "[Errno 40] Too many levels of symbolic links", "[Errno 13] Permission denied"},
        {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
         "[Errno 22] Invalid argument"},
        {"a folder", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0777), 0); },
         "[Errno 21] Is a directory"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir t;
        const std::string shared = t / "shared", at = shared + "/p.sqlite.sqlite.lock", outside = t / "outside";
        std::filesystem::create_directories(shared);
        ::chmod(shared.c_str(), 01777);
        c.plant(at, outside);
        ::lchown(at.c_str(), testsupport::kOtherUser, testsupport::kOtherUser);
        for (auto mode : {tool::fs::FileLock::Mode::exclusive, tool::fs::FileLock::Mode::shared}) {
            testsupport::expect_error<tool::OSError>([&] { tool::fs::FileLock lock(at, 0, mode); },
                                                     [&](const tool::OSError& e) {
                                                         const std::string text = e.what();
                                                         EXPECT_TRUE(text == c.error + ": '" + at + "'" ||
                                                                     (!c.or_error.empty() &&
                                                                      text == c.or_error + ": '" + at + "'"))
                                                             << text;
                                                     },
                                                     "a lock on the planted entry");
        }
        EXPECT_FALSE(tool::ospath::lexists(outside)) << "made through the link";
    }
}

// flock needs no write right: a lock file that another user made (0644) is locked through a
// read-only open, and a held one is seen as held.
TEST(FileLock, AnotherUsersLockFileIsLockedReadOnly) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to run as another user";
    testsupport::TempDir t;
    const std::string dir = t / "shared", path = dir + "/.ksymcheck.lock";
    std::filesystem::create_directories(dir);
    testsupport::write_file(path, "", 0644);  // root's, as a root run leaves it
    testsupport::open_to_others(path);
    auto free = testsupport::run_as_other_user({LOCK_PROBE, path}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(free.status, 0) << free.out << free.err;
    EXPECT_EQ(free.out, "locked\n");
    {
        tool::fs::FileLock mine(path, 0);
        ASSERT_TRUE(mine.locked());
        auto held = testsupport::run_as_other_user({LOCK_PROBE, path}, {{"PATH", "/usr/bin:/bin"}});
        EXPECT_EQ(held.out, "busy\n");
    }
}

// The kABI lock makes its directory, and every call opens the file anew: a second holder in the
// same process is kept out for the whole wait while the first holds it, and gets it once the first
// lets it go. The first holds it once kabi_lock() returns, so no clock decides the outcome.
TEST(KabiLock, MakesTheResultDirectoryAndExcludesOtherHolders) {
    std::filesystem::remove_all(tool::kabi_result_dir());
    const testsupport::EnvVar short_wait("TARNIXER_LOCK_WAIT", "0.05");
    std::optional<tool::fs::FileLock> first = tool::kabi_lock();
    EXPECT_TRUE(first->locked());
    EXPECT_TRUE(std::filesystem::is_directory(tool::kabi_result_dir()));
    EXPECT_TRUE(std::filesystem::exists(tool::kabi_lock_file()));
    testsupport::expect_error<tool::fs::LockTimeout>([] { return tool::kabi_lock().locked(); },
                                                     [](const tool::fs::LockTimeout& e) {
                                                         EXPECT_EQ(e.path, tool::kabi_lock_file());
                                                     });
    first.reset();
    EXPECT_TRUE(tool::kabi_lock().locked());
}

// Another user holding the kABI lock keeps a check out only for the bound, and says for which
// lock; the lock is waited for in the meantime.
TEST(KabiLock, AHolderElsewhereIsWaitedForOnlyUntilTheBound) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to run as another user";
    tool::fs::makedirs(tool::kabi_result_dir(), 0755, true);
    { auto made = tool::kabi_lock(); }
    testsupport::open_to_others(tool::kabi_lock_file());
    ::setenv("TARNIXER_LOCK_WAIT", "1", 1);
    {
        testsupport::HeldByOtherUser other(tool::kabi_lock_file());
        testsupport::expect_error<tool::fs::LockTimeout>([&] { auto lock = tool::kabi_lock(); },
                                                         "the lock '" + tool::kabi_lock_file() +
                                                             "' was not free within 1 seconds",
                                                         "the lock was taken beside its holder");
    }
    ::unsetenv("TARNIXER_LOCK_WAIT");
    auto lock = tool::kabi_lock();  // free again
    EXPECT_TRUE(lock.locked());
}

TEST(FileLock, WaitSetting) {
    struct Case {
        const char* value;
        double seconds;
    } cases[] = {{nullptr, 600}, {"", 600}, {"2.5", 2.5}, {"0", 600}, {"-1", 600}, {"x", 600}, {"inf", 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            ::setenv("TARNIXER_LOCK_WAIT", c.value, 1);
        else
            ::unsetenv("TARNIXER_LOCK_WAIT");
        EXPECT_EQ(tool::fs::lock_wait_seconds(), c.seconds);
    }
    ::unsetenv("TARNIXER_LOCK_WAIT");
}

}  // namespace
