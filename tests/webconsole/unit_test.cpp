// The pieces of the service that need no running server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "support/tempdir.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "webconsole/app_internal.hpp"
#include "webconsole/connections_internal.hpp"
#include "webconsole/files_internal.hpp"
#include "webconsole/service_internal.hpp"
#include "webconsole/taskcreate_internal.hpp"
#include "webconsole/tasksearch_internal.hpp"
#include "webconsole/taskwatch_internal.hpp"

using namespace webconsole;

// Pins the answer's key order as well as its values, since the dumped text is compared. Without a
// code the answer carries 400, and a missing payload shows as null data.
TEST(UserExceptionTest, AnswerCarriesCodeMessageAndPayload) {
    EXPECT_EQ(tool::json_dumps(handle_user_exception(UserException("boom"))),
              R"({"code": 400, "msg": "boom", "data": null})");
    // A null code falls back to 400 too, so a payload can be given without choosing a code.
    EXPECT_EQ(tool::json_dumps(handle_user_exception(UserException("x", nullptr, Json{{"k", 1}}))),
              R"({"code": 400, "msg": "x", "data": {"k": 1}})");
    EXPECT_EQ(tool::json_dumps(handle_user_exception(UserException("task not exists", 601))),
              R"({"code": 601, "msg": "task not exists", "data": null})");
    // to_dict() merges the payload's keys with the message at one level and leaves the code out:
    // 700 appears nowhere in the result.
    EXPECT_EQ(UserException("m", 700, Json{{"a", 1}}).to_dict(), Json::parse(R"({"a": 1, "message": "m"})"));
    EXPECT_EQ(UserException("m").to_dict(), Json::parse(R"({"message": "m"})"));
}

// The switch counts only when it is the sole argument, spelled exactly; a second argument on
// either side of it turns the check off again.
TEST(KeyCheckTest, OnlyTheSingleArgumentSecSwitchesItOn) {
    struct Case {
        std::vector<std::string> args;
        bool on;
    };
    const Case cases[] = {{{}, false},        {{"-sec"}, true}, {{"-sec", "x"}, false}, {{"x", "-sec"}, false},
                          {{"--sec"}, false}, {{"sec"}, false}};
    for (const Case& c : cases) {
        std::vector<std::string> all = {"webconsole"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        // The pointers lead into the strings of `all`, so that vector must be complete before they
        // are taken and must outlive the call. The program name takes the first place, which makes
        // argc 2 in the one case that expects true.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        EXPECT_EQ(key_check_wanted(static_cast<int>(argv.size()), argv.data()), c.on) << all.size();
    }
}

TEST(KeyCheckTest, InterfaceAddressForEachListenHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "http://127.0.0.1:5000/?key=k"}, {"0.0.0.0", "http://127.0.0.1:5000/?key=k"},
        {"", "http://127.0.0.1:5000/?key=k"},          {"::", "http://[::1]:5000/?key=k"},
        {"::1", "http://[::1]:5000/?key=k"},           {"192.0.2.7", "http://192.0.2.7:5000/?key=k"},
    };
    for (const auto& [host, url] : cases) EXPECT_EQ(interface_url(host, 5000, "k"), url) << host;
}

TEST(ConnectionPoolTest, EachWaitingConnectionGetsAWorkerUpToTheBound) {
    // With a bound of 40 the 40 jobs all run together; with a bound of 4 four run and 36 stay
    // queued until the release.
    for (size_t max : {size_t{40}, size_t{4}}) {
        ConnectionPool pool(max);
        std::mutex mu;
        std::condition_variable cv;
        size_t running = 0, most = 0, done = 0;
        bool release = false;
        for (int i = 0; i < 40; ++i) {
            pool.enqueue([&] {
                // The counters and the flag are touched under this one mutex. A job gives it up
                // while it waits, which lets the next job get in and be counted.
                std::unique_lock lk(mu);
                most = std::max(most, ++running);
                cv.notify_all();
                cv.wait(lk, [&] { return release; });
                --running;
                ++done;
            });
        }
        {
            // This wait has no timeout: a pool that starts too few workers hangs the test here
            // instead of failing an expectation.
            std::unique_lock lk(mu);
            // Every job that may run at once does, none waits for another to end.
            cv.wait(lk, [&] { return running == std::min<size_t>(max, 40); });
            EXPECT_EQ(pool.workers(), std::min<size_t>(max, 40)) << max;
            release = true;
        }
        cv.notify_all();
        pool.shutdown();  // queued jobs still run before the workers end
        EXPECT_EQ(done, 40u) << max;
        // The peak is judged after shutdown, so it also covers the jobs that were queued behind
        // the first ones: with a bound of 4, `most` must still be 4 after all 40 have run.
        EXPECT_EQ(most, std::min<size_t>(max, 40)) << max;
    }
}

TEST(ConnectionPoolTest, AJobIsTimedFromItsQueueingNotFromItsStart) {
    using Clock = std::chrono::steady_clock;
    const auto before = Clock::now();
    const auto outside = ConnectionPool::current_job_queued();  // no job: now
    EXPECT_TRUE(before <= outside && outside <= Clock::now());

    ConnectionPool pool(1);
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, release = false;
    // Holds the pool's single worker until the release, so the second job has to spend time in the
    // queue.
    pool.enqueue([&] {
        std::unique_lock lk(mu);
        started = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    Clock::time_point queued{};
    pool.enqueue([&] { queued = ConnectionPool::current_job_queued(); });  // waits for the only worker
    // Taken before the release, thus before the second job can start. A time read at the job's
    // start would be later than this and break the last expectation; only the time of queueing
    // fits between the two marks.
    const auto enqueued = Clock::now();
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return started; });
        release = true;
    }
    cv.notify_all();
    pool.shutdown();
    EXPECT_TRUE(before <= queued && queued <= enqueued);
}

// Surrounding blanks, a sign, leading zeros and single underscores between digits are accepted.
// The range is that of a signed 64-bit number, so 9223372036854775807 passes and one more throws.
TEST(SearchParamsTest, IntegersAreReadAsPythonReadsThem) {
    const std::pair<const char*, std::int64_t> good[] = {{"0", 0},
                                                         {"10", 10},
                                                         {" 7 ", 7},
                                                         {"+3", 3},
                                                         {"-2", -2},
                                                         {"1_000", 1000},
                                                         {"007", 7},
                                                         {"-9223372036854775808", INT64_MIN},
                                                         {"9223372036854775807", INT64_MAX}};
    for (auto& [text, value] : good) EXPECT_EQ(parse_int(text), value) << text;
    for (const char* bad : {"", " ", "abc", "1.5", "1e3", "_1", "1_", "1__0", "--1", "0x10", "9223372036854775808"})
        EXPECT_THROW(parse_int(bad), tool::ValueError) << bad;
}

// Month and day may lack their padding, and the day may be padded with a blank, but the year needs
// four digits and nothing may precede or follow the date. 9999-12-31 is a real date that is still
// refused, because its next day has no four-digit year.
TEST(SearchParamsTest, EndTimeIsADateWhoseNextDayIsWrittenPadded) {
    const std::pair<const char*, const char*> good[] = {{"2024-01-02", "2024-01-03"}, {"2024-1-2", "2024-01-03"},
                                                        {"2024-02-28", "2024-02-29"}, {"2023-02-28", "2023-03-01"},
                                                        {"2024-12-31", "2025-01-01"}, {"2024-1- 9", "2024-01-10"},
                                                        {"2024-10-5", "2024-10-06"}};
    for (auto& [text, next] : good) EXPECT_EQ(next_day(text), next) << text;
    for (const char* bad : {"", "x", "2024-01-02x", "2024-01-02 10:00", "24-01-02", "2024-13-01", "2024-00-10",
                            "2023-02-29", "2024-04-31", "2024/01/02", "9999-12-31", "0000-01-01", " 2024-01-02"})
        EXPECT_THROW(next_day(bad), tool::ValueError) << bad;
}

TEST(ChildTest, ArgumentsAndEnvironment) {
    ::setenv("TARNIXER_WEBCONSOLE_TARNIXER", "/opt/t/tarnixer", 1);
    auto argv = child_argv("http://k/t?taskID=1", std::nullopt);
    EXPECT_EQ(argv,
              (std::vector<std::string>{"/opt/t/tarnixer", "-o", report_dir(), "koji", "-p", "http://k/t?taskID=1"}));
    EXPECT_EQ(report_dir(), tool::settings::system_path("/temp/orvane-tarnixer"));
    argv = child_argv("http://k", std::string("tag1"));
    // A tag adds its two arguments at the very end, after the address.
    EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"-tag", "tag1"}));
    ::unsetenv("TARNIXER_WEBCONSOLE_TARNIXER");
    // Without the setting the service's working directory comes first, as the service is started
    // where the program lies.
    {
        testsupport::TempDir here("childprogram");
        testsupport::write_file(here / "tarnixer", "#!/bin/sh\n", 0755);
        char before[4096];
        // The working directory belongs to the whole process, so it is put back before the result
        // is judged and before the temporary directory goes out of scope.
        ASSERT_TRUE(::getcwd(before, sizeof before));
        ASSERT_EQ(::chdir(here.path().c_str()), 0);
        const std::string found = tarnixer_program();
        ASSERT_EQ(::chdir(before), 0);
        EXPECT_EQ(found, here / "tarnixer");
    }

    ::unsetenv("TARNIXER_LOCAL_WEB_PORT");
    ::unsetenv("TARNIXER_AUTH_KEY_CONSTANT");
    // Copied into a string before the variable is removed, because getenv's pointer need not stay
    // valid after that. The variable must be set when the test starts, as the string is built
    // straight from it.
    const std::string root = std::getenv("TARNIXER_SYSROOT");
    ::unsetenv("TARNIXER_SYSROOT");
    // The whole map is compared, so a setting left over from the test's own environment would show
    // up as an extra entry; hence the removals before it.
    EXPECT_EQ(child_env("id1"), (std::map<std::string, std::string>{{"in_local", "true"}, {"task_id", "id1"}}));
    ::setenv("TARNIXER_LOCAL_WEB_PORT", "5123", 1);
    ::setenv("TARNIXER_SYSROOT", root.c_str(), 1);
    EXPECT_EQ(child_env("id1").at("TARNIXER_LOCAL_WEB_PORT"), "5123");
    // The child keeps its fixed paths below the service's system root.
    EXPECT_EQ(child_env("id1").at("TARNIXER_SYSROOT"), root);
    ::unsetenv("TARNIXER_LOCAL_WEB_PORT");
}

// In the 36-character form the hyphens stand at 8, 13, 18 and 23, and the digit after the second
// hyphen, at index 14, is the version. Hex letters must be lower case.
TEST(ChildTest, TaskIdsAreTimeBasedUuids) {
    std::string a = new_task_id(), b = new_task_id();
    EXPECT_NE(a, b);
    for (const std::string& id : {a, b}) {
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '1') << id;  // version 1
        for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
        for (char c : id)
            EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
    }
}

TEST(WaitChildTest, EveryWatchedChildThatEndedEndsItsTaskAndTheHandlerKeepsErrno) {
    testsupport::TempDir dir("waitchild");
    db::set_engine_path(dir / "local_checker.db");
    db::init_schema();
    install_wait_child();
    // Children that end at once, several between two wakes of the watch thread.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ends0", "the check process ended with status 0 before reporting"},
        {"ends3", "the check process ended with status 3 before reporting"},
        {"killed", "the check process was killed by signal 9"},
        {"reported", ""},  // posted "success" before it ended: stays so
    };
    {
        // The rows are committed before a child starts, so the watch finds a task to end however
        // quickly the child is gone.
        db::Session s(db::engine());
        for (auto& [id, reason] : cases)
            s.execute("INSERT INTO task (id, name, koji_task_url, state, clear_pkg, created_at, updated_at) "
                      "VALUES (?, 'n', 'u', ?, 1, 'c', 'u')",
                      {id, id == "reported" ? "success" : "running"});
        s.commit();
    }
    for (auto& [id, reason] : cases) {
        // The child leaves by a signal or by _exit(), never by returning, so it runs none of the
        // test program's exit handlers and flushes none of its copied output buffers.
        start_watched(id, [&, id = id] {
            pid_t p = ::fork();
            if (p == 0) {
                if (id == "killed") ::raise(SIGKILL);
                ::_exit(id == "ends3" ? 3 : 0);
            }
            return p;
        });
    }
    // The handler may interrupt code that has just made a failed system call and has yet to look
    // at errno, so a value set beforehand must come through the direct call unchanged.
    errno = EINTR;
    wait_child(SIGCHLD);
    EXPECT_EQ(errno, EINTR);
    // Opens a new session for each look, so it reads what the watch thread has committed by then.
    auto state_of = [&](const std::string& id) {
        db::Session s(db::engine());
        auto st = s.prepare("SELECT state, fail_code, fail_reason FROM task WHERE id = ?");
        st->bind(1, id);
        st->step();
        return Json::array({st->column(0), st->column(1), st->column(2)});
    };
    for (auto& [id, reason] : cases) {
        if (reason.empty()) continue;
        bool ended = false;
        // The watch works on another thread, so the state is polled: 1000 tries of 10 ms give it
        // about ten seconds before the comparison below fails.
        for (int tries = 0; tries < 1000 && !ended; ++tries) {
            ended = state_of(id)[0] == "fail";
            if (!ended) ::usleep(10000);
        }
        EXPECT_EQ(state_of(id), Json::array({"fail", "5000", reason})) << id;
    }
    // Ending with status 0 fails "ends0" but must leave this row alone, with both failure columns
    // still null.
    EXPECT_EQ(state_of("reported"), Json::array({"success", nullptr, nullptr}));
    // The engine path is shared by the whole process; later tests must not be left with a database
    // inside this test's temporary directory.
    db::set_engine_path("./local_checker.db");
}

// The suffix is matched without regard to case, and a name without one falls back to plain bytes.
TEST(FilesTest, ContentTypesFollowTheSuffix) {
    EXPECT_EQ(content_type_of("r.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_of("R.JSON"), "application/json");
    EXPECT_EQ(content_type_of("app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_of("noext"), "application/octet-stream");
}
