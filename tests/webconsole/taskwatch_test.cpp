// Every task ends: checks that end without reporting, and a restart of the service while checks
// run, with the stand-in child in place of `tarnixer koji`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "harness.hpp"
#include "support/tempdir.hpp"
#include "tool/fs/fd.hpp"

using webtest::Json;
using webtest::Service;

namespace {

const char* const kRestarted = "the service restarted while the check ran";

std::string create(const Service& s, const std::string& url) {
    Json answer = s.post_json("/api/v1/task/create", {{"taskinfo_url", url}});
    EXPECT_EQ(answer["code"], 200) << answer.dump();
    return answer["data"]["id"].get<std::string>();
}

Json task(const Service& s, const std::string& id) { return s.get_json("/api/v1/local/task/" + id)["data"]; }

bool in_state(const Service& s, const std::string& id, const std::string& state) {
    return task(s, id)["state"] == state;
}

pid_t child_pid(const Service& s, const std::string& id) { return webtest::child_record(s, id)["pid"].get<pid_t>(); }

std::string lock_file(const Service& s, const std::string& id) { return s.cwd() + "/tasks/" + id + ".lock"; }

// Whether some process holds the lock (taking it here only tells: it is let go at once).
bool lock_held(const std::string& path) {
    const tool::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

void expect_failed(const Service& s, const std::string& id, const std::string& reason) {
    ASSERT_TRUE(Service::wait_for([&] { return in_state(s, id, "fail"); }, 30)) << task(s, id).dump() << s.log();
    Json row = task(s, id);
    EXPECT_EQ(row["fail_code"], "5000");
    EXPECT_EQ(row["fail_reason"], reason);
    EXPECT_FALSE(std::filesystem::exists(lock_file(s, id)));
}

}  // namespace

TEST(TaskWatchTest, ACheckThatEndsWithoutReportingFailsItsTaskWithHowItEnded) {
    Service s;
    const std::string rejected = create(s, "http://koji/taskinfo?taskID=1exit2");
    const std::string killed = create(s, "http://koji/taskinfo?taskID=2hang");
    const std::string stopped = create(s, "http://koji/taskinfo?taskID=3hang");
    for (const std::string& id : {killed, stopped}) {
        ASSERT_TRUE(Service::wait_for([&] { return in_state(s, id, "running"); })) << id;
        // The child holds its task's lock, handed over as its one descriptor beyond standard error.
        EXPECT_TRUE(lock_held(lock_file(s, id))) << id;
        EXPECT_EQ(webtest::child_record(s, id)["fds"], Json::parse("[3]"));
    }
    ::kill(child_pid(s, killed), SIGKILL);
    ::kill(child_pid(s, stopped), SIGTERM);

    expect_failed(s, rejected, "the check process ended with status 2 before reporting");
    expect_failed(s, killed, "the check process was killed by signal 9");
    expect_failed(s, stopped, "the check process was killed by signal 15");
    // The task list shows them as any failed task.
    Json found = s.get_json("/api/v1/local/task/search?state=fail")["data"];
    EXPECT_EQ(found["total"], 3);
    EXPECT_TRUE(Service::wait_for([&] { return s.children().empty(); }));
}

TEST(TaskWatchTest, ARestartEndsTheTasksOfGoneChecksAndWatchesTheChecksStillRunning) {
    auto first = std::make_unique<Service>();
    const Service& a = *first;
    const std::string gone = create(a, "http://koji/taskinfo?taskID=1hang");
    const std::string later = create(a, "http://koji/taskinfo?taskID=2hang");
    const std::string outlives = create(a, "http://koji/taskinfo?taskID=3gate");
    for (const std::string& id : {gone, later, outlives})
        ASSERT_TRUE(Service::wait_for([&] { return in_state(a, id, "running"); })) << id;
    // A task of older code, which made no lock file.
    a.sql("INSERT INTO task (id, name, koji_task_url, state, clear_pkg, created_at, updated_at) VALUES ('older', "
          "'n', 'http://k', 'pending', 1, '2024-01-01 00:00:00.000000', '2024-01-01 00:00:00.000000')");
    const pid_t gone_pid = child_pid(a, gone), later_pid = child_pid(a, later);
    const std::string report_dir = a.report_dir();

    // The service dies with its checks running; one of them dies before the new start.
    ::kill(a.pid(), SIGKILL);
    ::kill(gone_pid, SIGKILL);
    ASSERT_TRUE(Service::wait_for([&] { return !lock_held(lock_file(a, gone)); }));
    Service b({.workdir = a.cwd(), .port = a.port()});

    expect_failed(b, gone, kRestarted);
    expect_failed(b, "older", kRestarted);
    EXPECT_EQ(task(b, later)["state"], "running");
    EXPECT_EQ(task(b, outlives)["state"], "running");

    // A check that outlived the restart and dies is seen through its lock.
    ::kill(later_pid, SIGKILL);
    expect_failed(b, later, kRestarted);

    // One that outlived it and finishes reports to the new service as to the old.
    testsupport::write_file(report_dir + "/" + outlives + ".go", "");
    ASSERT_TRUE(Service::wait_for([&] { return task(b, outlives)["report"].size() == 1; }, 30)) << b.log();
    EXPECT_EQ(task(b, outlives)["state"], "success");
    ASSERT_TRUE(Service::wait_for([&] { return !std::filesystem::exists(lock_file(b, outlives)); }));
    EXPECT_EQ(task(b, outlives)["state"], "success");
}
