/*
 * Runs the logging code from two sides. Most tests build a temporary root, start the small probe
 * program against it as a child process, and compare its exit status, its standard error and the
 * log files it leaves behind. The rest call the logging functions in this process, with real
 * files, FIFOs, pipes and threads. The child learns of the root, the configuration and the data
 * folder through environment variables and files, so these must be in place before it starts.
 * Tests that need a second user are skipped, or drop that case, when the process cannot switch
 * user.
 */
#include "tool/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/fs/fd.hpp"

using namespace tool;

namespace {

// One temporary root per Probe, so the logs and configuration of one case are not seen by the
// next. The child gets the root as TARNIXER_SYSROOT, and the default log is then looked for under
// its tmp folder.
struct Probe {
    testsupport::TempDir root{"logroot"};
    // The folders are made up front: the default log goes into tmp and the configuration file into
    // etc. Each name starts with a slash because it is joined to the root as plain text.
    Probe() {
        for (const char* d : {"/tmp", "/etc"}) std::filesystem::create_directories(root.path() + d);
    }
    // The tag becomes the probe's argument and ends its messages, so "y" gives "info y". The extra
    // variables are added after the two fixed ones.
    ProcessResult run(const EnvList& extra = {}, const std::string& tag = "x") {
        EnvList env = {{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", root.path()}};
        env.insert(env.end(), extra.begin(), extra.end());
        // A start that blocks ends here rather than holding the suite.
        return run_process({LOGGER_PROBE, tag}, {.env = env, .timeout = 120});
    }
    // Call it before run(), since the child reads its configuration while starting.
    void conf(const std::string& text) { testsupport::write_file(root / "etc/tarnixer.conf", text); }
};

// "2026/12/17 10:01:02 - tarnixer - logger_probe.cpp[line:11] - info x"
void expect_record(const std::string& line, const std::string& message, int lineno) {
    // The checks below index up to 16 and cut at 19, and substr throws when its start lies past
    // the end. A failed ASSERT here leaves this helper, not the test that called it.
    ASSERT_GE(line.size(), 22u) << line;
    // The time stamp is 19 characters: slashes at 4 and 7, a space at 10, colons at 13 and 16. The
    // digits change from run to run and are not compared.
    for (size_t i : {4u, 7u}) EXPECT_EQ(line[i], '/') << line;
    EXPECT_EQ(line[10], ' ');
    for (size_t i : {13u, 16u}) EXPECT_EQ(line[i], ':') << line;
    // Everything after the time stamp is fixed text, so it is compared whole, from " - tarnixer"
    // to the end of the message.
    EXPECT_EQ(line.substr(19), " - tarnixer - logger_probe.cpp[line:" + std::to_string(lineno) + "] - " + message);
}

}  // namespace

TEST(Logger, DefaultFileAndStandardErrorGetTheSameRecords) {
    Probe p;
    auto r = p.run();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string file = testsupport::read_file(p.root / "tmp/orvane_tarnixer.log");
    EXPECT_EQ(file, r.err);  // INFO and ERROR, not DEBUG, in both sinks
    auto lines = py_splitlines(file);
    // The probe logs three records; the debug one is dropped, which leaves info and error.
    ASSERT_EQ(lines.size(), 2u);
    // The number is where the call stands in logger_probe.cpp, so adding or removing a line above
    // that call there breaks this check. It also shows that the place of the caller is recorded,
    // not a place inside the logger.
    expect_record(lines[0], "info x", 11);
    expect_record(lines[1], "中文 x", 12);
    // Records must stay out of standard output, which belongs to the program's own results.
    EXPECT_EQ(r.out, "");

    // Two records from each run make four; a log truncated at opening would hold two.
    ASSERT_EQ(p.run({}, "y").status, 0);  // appended, earlier records kept
    EXPECT_EQ(py_splitlines(testsupport::read_file(p.root / "tmp/orvane_tarnixer.log")).size(), 4u);
}

TEST(Logger, ConfiguredPlaces) {
    Probe p;
    // Start-up does not make a missing configured folder, as StartupFailures shows, so it has to
    // exist first.
    std::filesystem::create_directories(p.root / "logs");
    // The value is already a full path inside the root, and the log is expected at that very path,
    // without the root put in front a second time.
    p.conf("[tarnixer]\nlogfile_dir = " + (p.root / "logs") + "\n");
    ASSERT_EQ(p.run().status, 0);
    EXPECT_TRUE(std::filesystem::exists(p.root / "logs/orvane_tarnixer.log"));

    p.conf("[tarnixer]\nlogfile_dir =\nlogfile_name =\n");  // empty values: defaults
    ASSERT_EQ(p.run().status, 0);
    EXPECT_TRUE(std::filesystem::exists(p.root / "tmp/orvane_tarnixer.log"));
}

TEST(Logger, ContainerMode) {
    Probe p;
    // in_container is set but empty and still counts: its presence matters, not its value. With
    // task_id 42 the file name becomes "42_orvane_tarnixer.log" in a folder that start-up makes
    // itself.
    ASSERT_EQ(p.run({{"in_container", ""}, {"task_id", "42"}}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(p.root / "tmp/tarnixer-container-log/42_orvane_tarnixer.log"));
    ASSERT_EQ(p.run({{"in_container", "1"}, {"task_id", "42"}}).status, 0);  // directory reused

    // A fresh root is needed here, because the first one already has the container folder. With
    // task_id alone the default log is used.
    Probe only_one;
    ASSERT_EQ(only_one.run({{"task_id", "42"}}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(only_one.root / "tmp/tarnixer-container-log"));
    EXPECT_TRUE(std::filesystem::exists(only_one.root / "tmp/orvane_tarnixer.log"));
}

TEST(Logger, StartupFailures) {
    struct Case {
        const char* name;
        std::string conf;
        EnvList env;
        std::string stderr_part;
    } cases[] = {
        {"missing directory",
         "[tarnixer]\nlogfile_dir = /no/such/dir\n",
         {},
         "[Errno 2] No such file or directory: '/no/such/dir/orvane_tarnixer.log'"},
        {"missing directory, container mode",
         "[tarnixer]\nlogfile_dir = /no/such/dir\n",
         {{"in_container", "1"}, {"task_id", "7"}},
         "'/no/such/dir/tarnixer-container-log'"},
        {"broken configuration", "[tarnixer]\nlogfile_dir = a\nlogfile_dir = b\n", {}, "already exists"},
        {"missing data file", "", {{"TARNIXER_DATA_DIR", "/no/such/data"}}, "/no/such/data/compatibility_level.json"},
    };
    // Each case must end with status 1 and a single line of error, before a log file is made.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        p.conf(c.conf);
        auto r = p.run(c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.stderr_part), std::string::npos) << r.err;
        // One line means the error is told once, with no log records or trace around it.
        EXPECT_EQ(py_splitlines(r.err).size(), 1u) << r.err;
        // The default place is usable in each of these cases, yet it must stay empty: a configured
        // folder that fails is not replaced by the default one, and a missing data file stops the
        // program before the default log appears.
        EXPECT_FALSE(std::filesystem::exists(p.root / "tmp/orvane_tarnixer.log"));
        // The missing folder is reported, not created, in container mode too.
        EXPECT_FALSE(std::filesystem::exists("/no/such/dir"));
    }
}

// Root ran first and owns the default log (0644): an ordinary user logs to a file of their own
// beside it, said once on standard error; when another user holds that name too (a file, a
// folder, a FIFO, a link), to a private file made new. A configured place that cannot be used
// still stops start-up.
TEST(Logger, OrdinaryUserAfterRoot) {
    // Root has to make the first log and then start the probe under another user id, which an
    // ordinary user cannot do.
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to run as another user";
    // The fallback name carries the user id, so two users without access to the default log do not
    // meet at one name.
    const std::string own_name = "orvane_tarnixer-" + std::to_string(testsupport::kOtherUser) + ".log";
    // The texts hold @LOGS@ and @TMP@ because the temporary root is made anew for each case; the
    // loop puts the real paths in. A case without a plant function leaves the per-user name free.
    struct Case {
        const char* name;
        std::string conf;
        std::function<void(const std::string& tmp)> plant;  // done as root before the user runs
        int status;
        std::string stderr_part;
    } cases[] = {
        {"default place taken by root", "", {}, 0, "cannot write the log: [Errno 13] Permission denied: '"},
        {"configured folder",
         "[tarnixer]\nlogfile_dir = @LOGS@\n",
         {},
         1,
         "PermissionError: [Errno 13] Permission denied: '@LOGS@/orvane_tarnixer.log'"},
        {"per-user name held by another user", "",
         [&](const std::string& tmp) { testsupport::write_file(tmp + "/" + own_name, "", 0666); }, 0,
         "; cannot write its own either: [Errno 13] Permission denied: '@TMP@/" + own_name +
             "': a file of root (uid 0)" +
             "; a log is written only to a file of its own user; logging to '@TMP@/.orvane_tarnixer.log." +
             std::to_string(testsupport::kOtherUser) + "-"},
        {"per-user name a link to another file", "",
         [&](const std::string& tmp) {
             // The target is relative, so the link leads to root's log in the same folder.
             ASSERT_EQ(::symlink("orvane_tarnixer.log", (tmp + "/" + own_name).c_str()), 0);
         },
         0,
         "; cannot write its own either: [Errno 40] Too many levels of symbolic links: '@TMP@/" + own_name +
             "': a symbolic link of root (uid 0); a log is never written through a link"},
        {"per-user name a folder", "",
         [&](const std::string& tmp) { std::filesystem::create_directory(tmp + "/" + own_name); }, 0,
         "; cannot write its own either: [Errno 21] Is a directory: '@TMP@/" + own_name + "'"},
        {"per-user name a FIFO", "",
         [&](const std::string& tmp) {
             // The mode given to mkfifo is cut by the umask, so chmod sets 0666 afterwards.
             // Permission then cannot be the reason for refusal: with no reader, a non-blocking
             // open for writing fails with ENXIO, which is Errno 6.
             ASSERT_EQ(::mkfifo((tmp + "/" + own_name).c_str(), 0666), 0);
             ::chmod((tmp + "/" + own_name).c_str(), 0666);
         },
         0, "; cannot write its own either: [Errno 6] No such device or address: '@TMP@/" + own_name + "'"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        const std::string tmp = p.root / "tmp", logs = p.root / "logs";
        // The tmp folder gets mode 01777 next, like a real /tmp: anyone may add files, but the
        // sticky bit keeps users from removing each other's.
        std::filesystem::create_directories(logs);
        ::chmod(tmp.c_str(), 01777);
        // The second run happens under another user id, which must be able to get into these
        // folders and read the configuration.
        testsupport::open_to_others(logs);
        testsupport::open_to_others(tmp);
        testsupport::open_to_others(p.root / "etc");
        const std::string conf = py_replace(c.conf, "@LOGS@", logs);
        p.conf(conf);
        ::chmod((p.root / "etc/tarnixer.conf").c_str(), 0644);
        // This run makes the log and its two records. It must come before planting and before the
        // other user's run, or the default log would not be root's.
        ASSERT_EQ(p.run().status, 0);  // root first: the file is root's, 0644
        if (c.plant) c.plant(tmp);
        // Probe::run would start the child as the current user, so the same environment is spelled
        // out here for the other one.
        auto r = testsupport::run_as_other_user({LOGGER_PROBE, "u"},
                                                {{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", p.root.path()}});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(py_replace(py_replace(c.stderr_part, "@LOGS@", logs), "@TMP@", tmp)), std::string::npos)
            << r.err;
        // An empty configuration means the default place; otherwise root logged to the configured
        // folder.
        const std::string root_log = conf.empty() ? tmp + "/orvane_tarnixer.log" : logs + "/orvane_tarnixer.log";
        EXPECT_EQ(py_splitlines(testsupport::read_file(root_log)).size(), 2u);  // root's records only
        // A configured place that fails ends the program, so its error is the whole of standard
        // error and there is no fallback file to look at.
        if (c.status != 0) {
            EXPECT_EQ(py_splitlines(r.err).size(), 1u) << r.err;
            continue;
        }
        auto lines = py_splitlines(r.err);
        // The notice about the fallback comes first, followed by the info and error records.
        ASSERT_EQ(lines.size(), 3u) << r.err;
        const std::string lead = "cannot write the log: [Errno 13] Permission denied: '" + tmp +
                                 "/orvane_tarnixer.log': a file of root (uid 0)";
        EXPECT_TRUE(lines[0].starts_with(lead)) << lines[0];
        // The path in use is cut out of the notice. The search runs from the end, because the text
        // before may name other paths.
        const size_t at = lines[0].rfind("; logging to '");
        ASSERT_NE(at, std::string::npos) << lines[0];
        ASSERT_TRUE(lines[0].ends_with("' instead")) << lines[0];
        // "; logging to '" is 14 characters long and "' instead" is 9, so what remains between
        // them is the path.
        const std::string used = lines[0].substr(at + 14, lines[0].size() - at - 14 - 9);
        // With the per-user name free, the whole notice can be foretold. A private file has an
        // ending after the user id that the test cannot know, hence the cut above.
        if (!c.plant) {
            EXPECT_EQ(lines[0], lead + "; logging to '" + tmp + "/" + own_name + "' instead");
        }
        // The file holds the two records but not the notice, which goes to standard error alone.
        EXPECT_EQ(testsupport::read_file(used), lines[1] + "\n" + lines[2] + "\n");
        expect_record(lines[1], "info u", 11);
        struct stat st {};
        // lstat looks at the entry itself, so a link would fail the regular-file check below
        // instead of passing for its target.
        ASSERT_EQ(::lstat(used.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, testsupport::kOtherUser);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (c.plant) {
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "a private file";
            struct stat planted {};
            ASSERT_EQ(::lstat((tmp + "/" + own_name).c_str(), &planted), 0);
            // Size says something here for a regular file only; the planted link, folder and FIFO
            // have sizes of their own.
            if (S_ISREG(planted.st_mode)) {
                EXPECT_EQ(planted.st_size, 0) << "nothing written into the planted file";
            }
        }
        // The next run of the user appends to their own file, or makes another private one.
        auto again = testsupport::run_as_other_user({LOGGER_PROBE, "v"},
                                                    {{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", p.root.path()}});
        EXPECT_EQ(again.status, 0) << again.err;
        // Two runs of two records each make four. With a planted name the user's log is a private
        // file, so that name is not read.
        if (!c.plant) {
            EXPECT_EQ(py_splitlines(testsupport::read_file(tmp + "/" + own_name)).size(), 4u);
        }
    }
}

// Another user plants an entry at the shared default log before root's run: root writes through
// no link, into no other user's file, never blocks on a FIFO, and still starts, logging to its
// own file beside it.
TEST(Logger, RootBesideAnEntryPlantedAtTheDefaultLog) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to plant as another user";
    const uid_t other = testsupport::kOtherUser;
    // The message gives the owner's name as well as the id, so this test expects the other user to
    // be called nobody on the system.
    const std::string nobody = "nobody (uid " + std::to_string(other) + ")";
    // Every plant function gets both paths, though just the two link cases use the secret one.
    struct Case {
        const char* name;
        std::function<void(const std::string& at, const std::string& secret)> plant;
        std::string error;   // "@AT@" for the path
        bool theirs = true;  // the entry is the other user's
    } cases[] = {
        // Some kernels refuse another user's link in a sticky folder before O_NOFOLLOW does:
        // either way it is named as the link it is.
        {"a link to a root-only file",
         [](const std::string& at, const std::string& secret) { ASSERT_EQ(::symlink(secret.c_str(), at.c_str()), 0); },
         "[Errno 40] Too many levels of symbolic links: '@AT@': a symbolic link of " + nobody +
             "; a log is never written through a link"},
        {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
         "[Errno 6] No such device or address: '@AT@'"},
        {"a folder", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0777), 0); },
         "[Errno 21] Is a directory: '@AT@'"},
        {"a file of the other user's, writable by all",
         [](const std::string& at, const std::string&) { testsupport::write_file(at, "", 0666); },
         "[Errno 13] Permission denied: '@AT@': a file of " + nobody +
             "; a log is written only to a file of its own user"},
        // Where fs.protected_hardlinks is off, anyone may give a root-only file a second name.
        {"a hard link to a root-only file",
         [](const std::string& at, const std::string& secret) { ASSERT_EQ(::link(secret.c_str(), at.c_str()), 0); },
         "[Errno 31] Too many links: '@AT@': a file of root (uid 0) with 2 names; a log is never written through a "
         "hard link",
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        const std::string tmp = p.root / "tmp", at = tmp + "/orvane_tarnixer.log", secret = tmp + "/secret";
        ::chmod(tmp.c_str(), 01777);
        // The known content is compared after the run, so a record written through either kind of
        // link would show.
        testsupport::write_file(secret, "root only\n", 0600);
        c.plant(at, secret);
        // Root plants the entry and then gives it away. lchown changes a symbolic link itself,
        // where chown would hand over the secret file behind it. The hard link is left out,
        // because it shares its inode with the secret and both would change owner.
        if (c.theirs) {
            ASSERT_EQ(::lchown(at.c_str(), other, other), 0);
        }
        auto r = p.run();
        EXPECT_EQ(r.status, 0) << r.err;
        // Root's user id is 0, which gives the fallback name its "-0".
        const std::string own = tmp + "/orvane_tarnixer-0.log";
        auto lines = py_splitlines(r.err);
        ASSERT_EQ(lines.size(), 3u) << r.err;
        EXPECT_EQ(lines[0],
                  "cannot write the log: " + py_replace(c.error, "@AT@", at) + "; logging to '" + own + "' instead");
        EXPECT_EQ(testsupport::read_file(own), lines[1] + "\n" + lines[2] + "\n");
        EXPECT_EQ(testsupport::read_file(secret), "root only\n");
        struct stat st {};
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        // The entry must still be there with its owner unchanged: it was neither replaced nor
        // taken over.
        EXPECT_EQ(st.st_uid, c.theirs ? other : 0);
        // The hard link is left out of the size check, since it shows the secret's 10 bytes; the
        // content check above covers it.
        if (S_ISREG(st.st_mode) && c.theirs) {
            EXPECT_EQ(st.st_size, 0);
        }
    }
}

// The one open of every log file: what is no regular file of the right owner is refused with an
// error naming the path, a FIFO (read by someone or not) never blocks, and the file used is left
// blocking and appending.
TEST(Logger, LogFileOpenUsesOnlyARegularFileOfTheRightOwner) {
    testsupport::TempDir t;
    // Kept outside the case so that the read end stays open after the make function returns, while
    // the log file is being opened.
    tool::fs::Fd reader;
    struct Case {
        const char* name;
        std::function<void(const std::string& at)> make;
        LogOwner owner;
        int err;  // 0: used
    } cases[] = {
        {"missing: made", [](const std::string&) {}, LogOwner::me, 0},
        {"the user's own file", [](const std::string& at) { testsupport::write_file(at, "x\n"); }, LogOwner::me, 0},
        {"another user's file",
         [](const std::string& at) {
             // The file is writable by all, so the refusal must come from its owner, who is
             // neither this user nor root.
             testsupport::write_file(at, "", 0666);
             ASSERT_EQ(::chown(at.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
         },
         LogOwner::me_or_root, EACCES},
        {"a link", [](const std::string& at) { ASSERT_EQ(::symlink("elsewhere", at.c_str()), 0); }, LogOwner::me,
         ELOOP},
        {"a folder", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0777), 0); }, LogOwner::me, EISDIR},
        {"a FIFO nobody reads", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }, LogOwner::me,
         ENXIO},
        {"a FIFO someone reads",
         [&](const std::string& at) {
             ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
             // Opening the read end without O_NONBLOCK would wait for a writer. With a reader
             // present, opening for writing no longer fails with ENXIO, so the file type has to be
             // checked, and the answer is EINVAL.
             reader.reset(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
             ASSERT_TRUE(reader);
         },
         LogOwner::me, EINVAL},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.err == EACCES && !testsupport::can_switch_user()) continue;  // only root gives a file away
        // A new name for each case, so that no entry is left in the way of the next.
        const std::string at = t / ("log" + std::to_string(n++));
        c.make(at);
        try {
            const tool::fs::Fd fd = open_log_file(at, c.owner);
            // Reaching this point in a case that expects an error is itself the failure; the catch
            // below covers the opposite.
            EXPECT_EQ(c.err, 0) << "used";
            const int flags = ::fcntl(fd.get(), F_GETFL);
            // A log left non-blocking could lose records when a write cannot go through at once,
            // so the flag must be gone after opening.
            EXPECT_EQ(flags & O_NONBLOCK, 0);
            EXPECT_NE(flags & O_APPEND, 0);
        } catch (const OSError& e) {
            EXPECT_EQ(e.err, c.err) << e.what();
            EXPECT_NE(std::string(e.what()).find("'" + at + "'"), std::string::npos) << e.what();
        }
        // Closes the FIFO's read end before the next case; for the others there is nothing to
        // close.
        reader.reset();
    }
}

TEST(Logger, FileOnlyLoggerAndFormat) {
    testsupport::TempDir dir;
    Log log(dir / "only.log");
    // The name is set before the logger is made, and then takes the place of "tarnixer" in the
    // records.
    log._logger_name = "file-only-test";
    Logger& lg = log.create_logger(false);
    lg.info("one");
    lg.debug("dropped");
    // Another process's control characters are shown escaped, the record's lines as they are.
    lg.info("held by pid 7 (\x1b[2J\x1b]0;pwn\x07X)\nsecond line");
    auto lines = py_splitlines(testsupport::read_file(dir / "only.log"));
    // "one" gives one line and the last record two, with the debug record dropped.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" - file-only-test - logger_test.cpp[line:"), std::string::npos);
    EXPECT_TRUE(lines[0].ends_with("] - one"));
    // The doubled backslashes stand for visible text: the escape byte is written as the four
    // characters \x1b.
    EXPECT_TRUE(lines[1].ends_with("] - held by pid 7 (\\x1b[2J\\x1b]0;pwn\\x07X)")) << lines[1];
    EXPECT_EQ(lines[2], "second line");
}

// A handler's own file closes with the last logger that lists it, a borrowed stream never: the
// write ends of two pipes tell, their read ends seeing the end only once the write end is closed.
TEST(Logger, AHandlerClosesItsOwnFileWithItsLastLoggerAndNeverABorrowedStream) {
    // Each pipe has its read end watched by the test, while its write end goes to a handler, given
    // away for one and lent for the other.
    fs::Fd own_read, own_write, lent_read, lent_write;
    ASSERT_TRUE(fs::open_pipe(own_read, own_write));
    ASSERT_TRUE(fs::open_pipe(lent_read, lent_write));
    // While a write end is open, an empty pipe would make read wait; non-blocking, it returns -1
    // and drain can report "".
    for (const fs::Fd* r : {&own_read, &lent_read}) ASSERT_EQ(::fcntl(r->get(), F_SETFL, O_NONBLOCK), 0);
    // What the read end gives now: the bytes, "" with the write end still open, "end" once closed.
    auto drain = [](const fs::Fd& r) {
        std::string got;
        char buf[256];
        // A result of 0 means that the write end is closed, which ends the loop and adds "end"; a
        // negative one means nothing more for now.
        for (ssize_t n; (n = ::read(r.get(), buf, sizeof buf)) != 0;) {
            if (n < 0) return got;
            got.append(buf, static_cast<size_t>(n));
        }
        return got + "end";
    };
    auto own = std::make_shared<LogHandler>(std::move(own_write), "%(message)s", kLogDateFormat);
    auto lent = std::make_shared<LogHandler>(BorrowedFd{lent_write.get()}, "%(message)s", kLogDateFormat);
    auto first = std::make_unique<Logger>("handler-first");
    auto second = std::make_unique<Logger>("handler-second");
    first->set_handlers({own, lent});
    second->set_handlers({own});
    // The test gives up its own references, so that the loggers alone keep the handlers alive.
    own.reset();
    lent.reset();
    first->info("one");
    first.reset();
    EXPECT_EQ(drain(own_read), "one\n") << "still listed by the second logger";
    EXPECT_EQ(drain(lent_read), "one\n") << "borrowed: never closed";
    second->info("two");
    second.reset();
    EXPECT_EQ(drain(own_read), "two\nend");
    // No logger lists the lent handler any more, yet its pipe has not ended, because lent_write
    // still holds the write end.
    EXPECT_EQ(drain(lent_read), "");
    EXPECT_EQ(::write(lent_write.get(), "x", 1), 1);
}

TEST(Logger, CategoryTableIsBuiltAtStartup) {
    // A category file that parses as JSON but not as a category table stops start-up too.
    Probe p;
    // The data folder variable points at these two files. The second is valid, so the failure must
    // come from the first.
    testsupport::write_file(p.root / "data/compatibility_level.json", "{\"bash\": {\"bash\": [\"level0\"]}}");
    testsupport::write_file(p.root / "data/compatibility_level_for_repo.json", "{}");
    auto r = p.run({{"TARNIXER_DATA_DIR", p.root / "data"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.err.empty());
}

TEST(Logger, RecordLayout) {
    // The text is copied before setenv, which may make the pointer from getenv invalid.
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The expected text takes its line from this same object, so moving the test does not break
    // it.
    auto loc = std::source_location::current();
    // 2024-03-05 14:03:09 UTC: zero-padded date, 24-hour clock, no fraction of a second.
    std::string rec = Logger::format_record(kLogFormat, kLogDateFormat, "tarnixer", LogLevel::info, "中文 m", loc,
                                            1709647389);
    // TZ is put back before the comparison. Unset and empty are different settings for the C
    // library, so an absent variable is removed again, not set to "".
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(rec,
              "2024/03/05 14:03:09 - tarnixer - logger_test.cpp[line:" + std::to_string(loc.line()) + "] - 中文 m");
}

TEST(Logger, StartupNeedsBothDataFilesAsJsonOfAnyShape) {
    testsupport::TempDir data{"data"};
    // The category file must be a table (it is built at start-up); the other may be any JSON.
    testsupport::write_file(data / "compatibility_level.json", "{}");
    struct Case {
        const char* name;
        // nullopt means that the file is not there at all.
        std::optional<std::string> for_repo;
        int status;
        std::string stderr_part;
    } cases[] = {
        {"missing", std::nullopt, 1, "compatibility_level_for_repo.json'"},
        {"malformed", "{\"a\": ", 1, "compatibility_level_for_repo.json"},
        {"any shape", "3", 0, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((data / "compatibility_level_for_repo.json").c_str());
        // The data folder is shared by the cases, so the file of the case before is removed first;
        // otherwise "missing" would depend on the order.
        if (c.for_repo) testsupport::write_file(data / "compatibility_level_for_repo.json", *c.for_repo);
        Probe p;
        auto r = p.run({{"TARNIXER_DATA_DIR", data.path()}});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.stderr_part), std::string::npos) << r.err;
        // The log exists exactly when start-up succeeded.
        EXPECT_EQ(std::filesystem::exists(p.root / "tmp/orvane_tarnixer.log"), c.status == 0);
    }
}

// The record that names where a failed run's log is stays the last one, however many threads
// are still logging when it is written.
TEST(Logger, NothingLandsAfterTheLastRecord) {
    testsupport::TempDir dir{"loglast"};
    const std::string file = dir / "run.log";
    tool::fs::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    Logger log("last");
    // With the message alone as format, lines can be compared without time stamps.
    log.add_sink(std::move(fd), "%(message)s", kLogDateFormat);
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    // The writers wait for go, so that they start together. Each takes its number by copy, since
    // the loop changes t.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) log.info("writer " + std::to_string(t));
        });
    // The writers are let loose and not joined before the last record, so up to 8000 calls compete
    // with it.
    go = true;
    // After the first of these calls, later records are dropped, a second last one included.
    log.log_last(LogLevel::info, "the end");
    log.log_last(LogLevel::info, "a second end");
    // Joining comes before reading, so that a late record would already be in the file.
    for (auto& w : writers) w.join();
    const auto lines = py_splitlines(read_file(file));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "the end");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "the end"), 1);
}
