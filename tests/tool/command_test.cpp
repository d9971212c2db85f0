/*
 * Runs real child processes through Command and run_process and checks what comes back: the
 * returned standard output, the lines printed on this process's own standard output, and the
 * exceptions raised. Most tests write small sh scripts into a TempDir, start them by path and
 * compare exact text. A capture opened with CaptureStdout has to be closed by GetCapturedStdout
 * before the next one opens, because gtest allows one at a time. The tests need a POSIX system
 * with the usual tools, plus rpm2cpio and cpio for the package test.
 */
#include "tool/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"

using namespace tool;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {
// A small script file run by sh; written per test so cases read plainly.
std::string script(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
    std::string p = dir / name;
    // The execute bits are needed because the tests pass the returned path as the program itself;
    // the first line then hands the file to sh.
    testsupport::write_file(p, "#!/bin/sh\n" + body + "\n", 0755);
    return p;
}
}  // namespace

// Exit status 1 with nothing on standard error passes quietly, while exit status 0 with text there
// is an error once the third argument asks for one to be raised.
TEST(Command, SingleFailureIsDecidedByStandardErrorText) {
    testsupport::TempDir dir;
    std::string quiet_fail = script(dir, "quiet_fail", "echo out; exit 1");
    std::string warn_ok = script(dir, "warn_ok", "echo out; printf 'a\\r\\nb\\n' >&2; exit 0");

    CaptureStdout();
    EXPECT_EQ(Command::run_signle_cmd({quiet_fail}), "out\n");
    EXPECT_EQ(Command::run_signle_cmd({warn_ok}), "out\n");
    EXPECT_EQ(GetCapturedStdout(), "");

    CaptureStdout();
    testsupport::expect_error<BaseCustomException>(
        [&] { Command::run_signle_cmd({warn_ok}, std::nullopt, true, "1013", "cgdelete cpu error"); },
        [&](const BaseCustomException& e) {
            EXPECT_EQ(e.code, ErrorCode("1013"));
            // The script wrote a, CR LF, b, LF, and the message ends in "ab", so the line breaks
            // are gone from the error text. The caller's message stands twice: in front and again
            // inside error_msg.
            EXPECT_EQ(e.message,
                      "cgdelete cpu error -- Abnormal exit, error_code: 1013, error_msg: cgdelete cpu error -- ab");
        },
        "no error raised");
    // The printed line has the same text but without the caller's message in front.
    EXPECT_EQ(GetCapturedStdout(),
              "Command error : Abnormal exit, error_code: 1013, error_msg: cgdelete cpu error -- ab\n");
}

// A command's words reach the terminal with their control characters escaped; the error keeps
// them as they came, for whoever shows it to escape in turn.
TEST(Command, PrintedLinesShowControlCharactersEscaped) {
    testsupport::TempDir dir;
    // The shell's printf turns \033 and \007 into the raw ESC and BEL bytes, which together form a
    // terminal title sequence.
    std::string titled = script(dir, "titled", "printf '\\033]0;pwn\\007bad\\n' >&2; exit 1");
    CaptureStdout();
    testsupport::expect_error<BaseCustomException>(
        [&] { Command::run_signle_cmd({titled}, std::nullopt, true, "1013", "m"); },
        [&](const BaseCustomException& e) {
            // The literal is split after \x07 because a hex escape swallows every hex digit that
            // follows, and the "ba" of "bad" would count as such digits.
            EXPECT_EQ(e.message, "m -- Abnormal exit, error_code: 1013, error_msg: m -- \x1b]0;pwn\x07"
                                 "bad");
        },
        "no error raised");
    EXPECT_EQ(GetCapturedStdout(),
              "Command error : Abnormal exit, error_code: 1013, error_msg: m -- \\x1b]0;pwn\\x07bad\n");
}

TEST(Command, SingleRunsInTheGivenWorkingDirectoryOnly) {
    testsupport::TempDir dir;
    // The script touches a relative name, so the place where "made" turns up shows which directory
    // the child really ran in.
    std::string pwd = script(dir, "pwd", "pwd; touch made");
    std::string before = ospath::abspath(".");
    EXPECT_EQ(Command::run_signle_cmd({pwd}, std::nullopt, false, {}, "", dir.path()), dir.path() + "\n");
    EXPECT_TRUE(ospath::exists(dir / "made"));
    EXPECT_EQ(ospath::abspath("."), before) << "this process stays where it was";
    // A working directory that is gone: the child cannot start.
    CaptureStdout();
    EXPECT_EQ(Command::run_signle_cmd({pwd}, std::nullopt, false, {}, "", dir / "gone"), "");
    EXPECT_TRUE(GetCapturedStdout().starts_with("Command error : "));
}

TEST(Command, MissingProgram) {
    CaptureStdout();
    EXPECT_EQ(Command::run_signle_cmd({"no-such-program-xyz"}), "");
    EXPECT_EQ(GetCapturedStdout(), "Command error : [Errno 2] No such file or directory: 'no-such-program-xyz'\n");
    CaptureStdout();
    testsupport::expect_error<BaseCustomException>(
        [&] { Command::run_signle_cmd({"no-such-program-xyz"}, std::nullopt, true, "7", "m"); },
        [&](const BaseCustomException& e) {
            EXPECT_EQ(e.message, "m -- [Errno 2] No such file or directory: 'no-such-program-xyz'");
            EXPECT_EQ(e.code, ErrorCode("7"));
        });
    // The printed text is not compared here, but the capture must still be closed or the next test
    // that opens one would abort.
    GetCapturedStdout();
}

TEST(Command, TimeoutKillsTheGroupAndYieldsNothing) {
    testsupport::TempDir dir;
    std::string pidfile = dir / "pid";
    // The child starts a grandchild in its group; both must be gone after the time-out.
    std::string s = script(dir, "slow", "sleep 30 & echo $! > " + pidfile + "; echo partial; sleep 30");
    CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    // "partial" was written well before the one second ran out, yet the result is empty: output
    // gathered before a time-out is dropped.
    EXPECT_EQ(Command::run_signle_cmd({s}, 1.0), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(GetCapturedStdout(), "Command timeout : ['" + s + "']\n");
    pid_t grandchild = std::stoi(testsupport::read_file(pidfile));
    bool gone = false;
    // Signal 0 delivers nothing and just probes whether the process exists. A killed process stays
    // visible until it is reaped, so the probe is repeated up to 200 times at 10 ms, about two
    // seconds.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(grandchild, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);

    CaptureStdout();
    EXPECT_EQ(Command::run_signle_cmd({"sleep", "5"}, 0.2), "");
    EXPECT_EQ(GetCapturedStdout(), "Command timeout : ['sleep', '5']\n");
}

TEST(Command, ChildEnvironmentIsFixed) {
    ::setenv("TARNIXER_LEAK_CHECK", "1", 1);
    // The variable set just above must not show up in the child, which proves that the environment
    // is built afresh and not inherited.
    std::string env = Command::run_signle_cmd({"env"});
    EXPECT_EQ(env, "LANG=en_US.UTF-8\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/bin:/sbin\n");

    testsupport::TempDir dir;
    std::string out = dir / "env.txt";
    // sh may set PWD by itself, so that line is filtered out. The child gets LANG=C, which makes
    // sort go by byte value and puts the upper-case names first; it also shows that a given
    // variable replaces the default of the same name.
    ChildProcess child = Command::run_signle_cmd_with_env({"sh", "-c", "env | grep -v ^PWD= | sort > " + out},
                                                          {{"in_local", "true"}, {"task_id", "42"}, {"LANG", "C"}});
    // The call hands back a child that may still be running, so the file is complete only after
    // wait.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(testsupport::read_file(out),
              "LANG=C\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/bin:/sbin\nin_local=true\ntask_id=42\n");
    // The extra variables belonged to that one child; a later plain call sees the first
    // environment again.
    EXPECT_EQ(Command::run_signle_cmd({"env"}), env);
    EXPECT_THROW(Command::run_signle_cmd_with_env({"no-such-program-xyz"}), OSError);
}

TEST(Command, ChildRunsInANewSessionWithNoExtraDescriptors) {
    // The sixth field of /proc/PID/stat is the session id, hence five throwaway names before sid.
    // In a session leader it equals the process id printed next.
    std::string out = Command::run_signle_cmd(
        {"sh", "-c", "read a b c d e sid rest < /proc/$$/stat; echo $sid; echo $$; ls /proc/self/fd"});
    auto lines = py_split(out, "\n");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(py_strip(lines[0]), lines[1]);  // session leader
    // ls itself sees 0, 1, 2 and the directory it reads.
    EXPECT_EQ(out.substr(out.find('\n', out.find('\n') + 1) + 1), "0\n1\n2\n3\n");
}

TEST(Command, OutputIsDecodedStrictlyWithUniversalNewlines) {
    EXPECT_EQ(Command::run_signle_cmd({"printf", "a\\r\\nb\\rc"}), "a\nb\nc");
    CaptureStdout();
    // printf turns \377 into the byte 0xff, which cannot start a UTF-8 sequence. The result is
    // then empty, with one printed line telling why.
    EXPECT_EQ(Command::run_signle_cmd({"printf", "\\377"}), "");
    EXPECT_EQ(GetCapturedStdout(),
              "Command error : 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte\n");
}

TEST(Command, Pipeline) {
    testsupport::TempDir dir;
    // The script drains its input first, so the stage before it is not cut off by a closed pipe.
    std::string fail = script(dir, "fail", "cat >/dev/null; echo partial; echo x >&2; exit 2");
    std::string warn0 = script(dir, "warn0", "cat; echo listing >&2; exit 0");
    // 3000 lines of 36 bytes make 108000 bytes, more than the 64 KiB a Linux pipe holds by
    // default. Unless someone drains standard error, the script blocks before it reaches "echo
    // data".
    std::string noisy = script(
        dir, "noisy",
        "i=0; while [ $i -lt 3000 ]; do echo 'stderr line stderr line stderr line' >&2; i=$((i+1)); done; echo data");

    CaptureStdout();
    EXPECT_EQ(Command::run_mult_cmd({{"echo", "hi"}, {"tr", "a-z", "A-Z"}}), "HI\n");
    // Text on standard error with exit status 0 is not reported for a pipeline; the empty capture
    // below confirms it.
    EXPECT_EQ(Command::run_mult_cmd({{"echo", "hi"}, {warn0}}), "hi\n");
    // An earlier stage that writes a lot to its standard error must not stall the pipeline.
    EXPECT_EQ(Command::run_mult_cmd({{noisy}, {"cat"}}, 20.0), "data\n");
    EXPECT_EQ(GetCapturedStdout(), "");

    CaptureStdout();
    // Without raising, a failed last stage still yields its output, and the reason is printed
    // instead.
    EXPECT_EQ(Command::run_mult_cmd({{"echo", "hi"}, {fail}}), "partial\n");
    EXPECT_EQ(GetCapturedStdout(), "command execute ERROR,Because:x\n");

    CaptureStdout();
    testsupport::expect_error<BaseCustomException>(
        [&] {
            Command::run_mult_cmd({{"echo", "hi"}, {fail}}, std::nullopt, true, 1031);
        },
        [&](const BaseCustomException& e) {
            EXPECT_EQ(e.code, ErrorCode(1031));
            EXPECT_EQ(e.message, "Abnormal exit, error_code: 1031, error_msg: x");
        });
    EXPECT_EQ(GetCapturedStdout(), "Command error : Abnormal exit, error_code: 1031, error_msg: x\n");

    CaptureStdout();
    // An empty pipeline gives an empty string by default and an exception when raising is on.
    EXPECT_EQ(Command::run_mult_cmd({}), "");
    EXPECT_THROW(Command::run_mult_cmd({}, std::nullopt, true, "9"), BaseCustomException);
    EXPECT_EQ(Command::run_mult_cmd({{"sleep", "5"}, {"sleep", "5"}}, 0.2), "");
    std::string printed = GetCapturedStdout();
    // This capture spans three calls, so the text is searched for the expected lines and not
    // compared whole.
    EXPECT_NE(printed.find("Command error : "), std::string::npos);
    EXPECT_NE(printed.find("Command timeout : ['sleep', '5']\n"), std::string::npos);
}

TEST(Command, RpmPipelineOverAFixturePackage) {
    testsupport::TempDir dir;
    std::string rpm = testsupport::fixture_rpm("fixture-noarch-1.2.3-4.ov1.noarch.rpm");
    CaptureStdout();
    // cpio reports on standard error even when it succeeds. With raising on, the call shows that
    // such text alone does not fail a pipeline.
    EXPECT_EQ(Command::run_mult_cmd({{"rpm2cpio", rpm}, {"cpio", "-div", "-D", dir.path()}}, std::nullopt, true, 1031),
              "");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(testsupport::read_file(dir / "usr/share/fixture/hello.txt"), "hello\n");
}

TEST(Command, RunProcessCollectsEverything) {
    testsupport::TempDir dir;
    // cat ends only at end of input, so the child's input must be closed after "in" is written or
    // pwd would never run. The exit status 3 comes back as data, not as an exception.
    auto r = run_process({"sh", "-c", "cat; pwd; echo e >&2; exit 3"}, {.cwd = dir.path(), .input = "in\n"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "in\n" + dir.path() + "\n");
    EXPECT_EQ(r.err, "e\n");
    auto t = run_process({"sleep", "5"}, {.timeout = 0.2});
    EXPECT_TRUE(t.timed_out);
}

TEST(Command, SafeFromManyThreads) {
    // Concurrent spawns must not hand one child's pipe to another.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 15; ++i) {
                // The tag, such as "3-7", is unique to one round of one thread, so output that
                // went to the wrong caller cannot match by chance.
                std::string tag = std::to_string(t) + "-" + std::to_string(i);
                if (Command::run_signle_cmd({"echo", tag}) != tag + "\n") ++wrong;
                if (Command::run_mult_cmd({{"echo", tag}, {"cat"}}) != tag + "\n") ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}
