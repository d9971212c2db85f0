// The one lock class beside entries other users plant at its path, and the kABI lock's bound.
#include "tool/fs/filelock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "support/envvar.hpp"
#include "support/expect_error.hpp"
#include "support/filemode.hpp"
#include "support/lockholder.hpp"
#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/rpm/kabilock.hpp"
#include "tool/rpm/kabiresult.hpp"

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
                                                         // A refused link is named with its owner.
                                                         EXPECT_TRUE(text == c.error + ": '" + at + "'" ||
                                                                     (!c.or_error.empty() &&
                                                                      text.starts_with(c.or_error + ": '" + at + "'")))
                                                             << text;
                                                     },
                                                     "a lock on the planted entry");
        }
        EXPECT_FALSE(tool::ospath::lexists(outside)) << "made through the link";
    }
}

// flock needs no write right, so a lock file another user can open is one they can hold for
// good: lock files are made 0600 whatever the umask, one of the running user's left 0644 by an
// earlier run is closed to others, and another user's is refused naming its owner, untouched.
TEST(FileLock, LockFilesAreKeptFromOtherUsers) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to run as another user";
    const testsupport::Umask open_mask(0);
    struct Case {
        const char* name;
        std::function<void(const std::string& at)> plant;
        std::function<tool::fs::FileLock(const std::string& at)> take;
    } cases[] = {
        {"made new", [](const std::string&) {}, [](const std::string& at) { return tool::fs::FileLock(at, 0); }},
        {"made new by create_new", [](const std::string&) {},
         [](const std::string& at) { return tool::fs::FileLock::create_new(at); }},
        {"root's own, left 0644", [](const std::string& at) { testsupport::write_file(at, "", 0644); },
         [](const std::string& at) { return tool::fs::FileLock::existing(at); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir t;
        const std::string dir = t / "shared", path = dir + "/.ksymcheck.lock";
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 01777);
        testsupport::open_to_others(dir);
        c.plant(path);
        tool::fs::FileLock lock = c.take(path);
        EXPECT_EQ(testsupport::mode_of(path), 0600u);
        EXPECT_THROW(testsupport::HeldByOtherUser other(path), std::runtime_error);
        auto r = testsupport::run_as_other_user({LOCK_PROBE, path}, {{"PATH", "/usr/bin:/bin"}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "PermissionError: [Errno 13] Permission denied: '" + path +
                             "': the lock file belongs to root (uid 0); a run uses only lock files of its own user\n");
    }

    // The other user's lock file in the shared folder: the run refuses it and leaves it be.
    testsupport::TempDir t;
    const std::string dir = t / "shared", path = dir + "/.ksymcheck.lock";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 01777);
    testsupport::open_to_others(dir);
    ASSERT_EQ(testsupport::as_other_user([&] {
                  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0644);
                  return fd >= 0 ? 0 : 1;
              }),
              0);
    const std::string refused = "[Errno 13] Permission denied: '" + path + "': the lock file belongs to nobody (uid " +
                                std::to_string(testsupport::kOtherUser) +
                                "); a run uses only lock files of its own user";
    const std::vector<std::function<void()>> takes = {
        [&] { tool::fs::FileLock lock(path, 0); },
        [&] { tool::fs::FileLock lock(path, 0, tool::fs::FileLock::Mode::shared); },
        [&] { tool::fs::FileLock::existing(path); },
    };
    for (const auto& take : takes)
        testsupport::expect_error<tool::fs::ForeignLockFile>(take, [&](const tool::fs::ForeignLockFile& e) {
            EXPECT_EQ(std::string(e.what()), refused);
            EXPECT_EQ(e.err, EACCES);
            EXPECT_EQ(e.owner, testsupport::kOtherUser);
        });
    EXPECT_EQ(testsupport::mode_of(path), 0644u);

    // A second name of a file of root's at the lock path: refused, the file's mode left be.
    const std::string program = t / "program", linked = dir + "/.other.lock";
    testsupport::write_file(program, "#!/bin/sh\n", 04755);
    ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
    ASSERT_EQ(::link(program.c_str(), linked.c_str()), 0);
    testsupport::expect_error<tool::OSError>([&] { tool::fs::FileLock lock(linked, 0); },
                                             "[Errno 31] Too many links: '" + linked +
                                                 "': the lock file has 2 names; a lock file has only its own");
    EXPECT_EQ(testsupport::mode_of(program), 04755u);
}

// A lock not obtained says who holds it, as the kernel's lock table tells: each holder's pid,
// command and user; a file nobody holds (or one the table does not name) says no more than that.
TEST(FileLock, HolderTextNamesTheHoldingProcess) {
    testsupport::TempDir t;
    const std::string path = t / "db.lock", free_path = t / "free.lock";
    tool::fs::FileLock mine(path, 0);
    ASSERT_TRUE(mine.locked());
    EXPECT_EQ(tool::fs::FileLock::holder_text(path),
              "The lock file '" + path + "' is held by " + testsupport::this_program_as_holder(::getpid()) + ".");
    { tool::fs::FileLock unused(free_path, 0); }
    EXPECT_EQ(tool::fs::FileLock::holder_text(free_path),
              "The lock file '" + free_path + "' is held by another process.");
    EXPECT_EQ(tool::fs::FileLock::holder_text(t / "missing"),
              "The lock file '" + (t / "missing") + "' is held by another process.");
    {
        // A holder names itself: its control characters are shown escaped, not sent on.
        const std::string named = t / "named.lock";
        testsupport::write_file(named, "", 0600);
        std::string text;
        pid_t pid = 0;
        {
            testsupport::NamedLockHolder holder(named, "\x1b[2J\x1b]0;pwn\x07X");
            pid = holder.pid();
            text = tool::fs::FileLock::holder_text(named);
        }
        EXPECT_EQ(text, "The lock file '" + named + "' is held by pid " + std::to_string(pid) +
                            " (\\x1b[2J\\x1b]0;pwn\\x07X) of " + tool::fs::user_text(::geteuid()) + ".");
    }
    if (!testsupport::can_switch_user()) return;
    // Another user's process (one that opened the file before it was closed to others).
    const std::string theirs = t / "theirs.lock";
    testsupport::write_file(theirs, "", 0644);
    testsupport::open_to_others(theirs);
    testsupport::HeldByOtherUser other(theirs);
    const std::string text = tool::fs::FileLock::holder_text(theirs);
    EXPECT_TRUE(text.starts_with("The lock file '" + theirs + "' is held by pid ")) << text;
    EXPECT_TRUE(text.ends_with(" of nobody (uid " + std::to_string(testsupport::kOtherUser) + ").")) << text;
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
    // Closed to others by the first check that met it: nobody can hold it again.
    EXPECT_EQ(testsupport::mode_of(tool::kabi_lock_file()), 0600u);
    EXPECT_THROW(testsupport::HeldByOtherUser again(tool::kabi_lock_file()), std::runtime_error);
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
        EXPECT_EQ(tool::settings::lock_wait_seconds(), c.seconds);
    }
    ::unsetenv("TARNIXER_LOCK_WAIT");
}

}  // namespace
