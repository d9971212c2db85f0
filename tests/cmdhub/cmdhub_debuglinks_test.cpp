// The repo sub-command of the built tarnixer over debug packages whose links lead out of the
// package, and over ABI workers caught by an interrupt. The packages are made here with rpmbuild
// (tests/fixtures/hostpath/dbglink.spec): their links name a folder of this test, where the host
// holds other files than the package does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/runningchild.hpp"
#include "support/scripted_worker.hpp"
#include "support/tempdir.hpp"
#include "tool/command.hpp"
#include "tool/extract.hpp"
#include "tool/pyjson.hpp"
#include "tool/pytext.hpp"

namespace fs = std::filesystem;

namespace {

// The ways a debug package reaches its debug file (the head of dbglink.spec lists them).
const char* const kCases[] = {"control", "linkedids", "absolute", "climbing", "chained", "fifo", "altlink", "altname"};
constexpr const char* kBuildId = "8e1f0c2a4b6d8e0f1a2b3c4d5e6f708192a3b4c5";
// A time no run of the test reads a file at: a read moves the access time from it.
constexpr time_t kUntouched = 946684800;

/// Builds every case, origin (version 1) and target (version 2), into `out`/origin and
/// `out`/target, each laid out as a mirror serves it below `out`/served/<side>.
void build_cases(const std::string& out, const std::string& host) {
    std::vector<std::thread> builds;
    std::vector<std::string> failures;
    std::mutex mu;
    // rpmbuild makes its output folder without tolerating another build making it meanwhile.
    for (const char* side : {"origin", "target"}) fs::create_directories(out + "/" + side);
    for (const char* side : {"origin", "target"})
        for (const char* c : kCases)
            builds.emplace_back([&, side, c] {
                const std::string top = out + "/top/" + side + "-" + c;
                fs::create_directories(top);
                auto r = tool::run_process(
                    {"rpmbuild", "-bb", "--nodeps", "--define", "_topdir " + top, "--define",
                     "_rpmdir " + out + "/" + side, "--define",
                     "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm", "--define",
                     "debug_package %{nil}", "--define", "__os_install_post %{nil}", "--define",
                     std::string("case ") + c, "--define",
                     std::string("casev ") + (std::string(side) == "origin" ? "1" : "2"), "--define",
                     "hostdir " + host, std::string(DBGLINK_FIXTURES) + "/hostpath/dbglink.spec"});
                if (r.status != 0) {
                    std::lock_guard lk(mu);
                    failures.push_back(std::string(side) + " " + c + ": " + r.out + r.err);
                }
            });
    for (auto& b : builds) b.join();
    if (!failures.empty()) throw std::runtime_error("rpmbuild failed: " + failures[0]);
    fs::create_directories(out + "/nospecs");
    for (const char* side : {"origin", "target"}) {
        auto r = tool::run_process({std::string(DBGLINK_FIXTURES) + "/served-layout", out + "/" + side,
                                    out + "/nospecs", out + "/served/" + side});
        if (r.status != 0) throw std::runtime_error("laying out " + std::string(side) + " failed: " + r.err);
    }
}

void plant(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    testsupport::write_file(path, bytes);
    const struct timespec times[2] = {{kUntouched, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

time_t access_time(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_atim.tv_sec : 0;
}

std::string only_report(const std::string& output) {
    std::vector<std::string> reports;
    for (auto& e : fs::directory_iterator(output)) reports.push_back(e.path().string());
    if (reports.size() != 1) throw std::runtime_error("not one report in " + output);
    return reports[0];
}

/// Whether the process `pid` has ended: reaped here (this test takes in the orphans of what it
/// starts) or no longer there.
bool ended(pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// Each target's debug package reaches the same debug information in its own way, and where a
// link names a path of the test's host folder the package ships the file there itself. The host
// folder holds, under those names, the origin's debug information with the target's build ID
// (read, it hides the grown structure) and FIFOs (opened, they block for good). Every case must
// give the control's verdict, leave the host's files unread, and end. The exception is a dwz file
// named by an absolute path outside /usr/lib/debug: libabigail takes an alternate file only where
// its own search below the debug folder finds it (whatever libdw opened), so such a pair is
// compared without debug information, as it is when the host has the file.
TEST(RepoCommand, DebugLinksResolveInsideTheirPackage) {
    testsupport::TempDir root{"tarnixer"};
    for (const char* d : {"/tmp", "/etc"}) fs::create_directories(root.path() + d);
    const std::string host = root / "host";
    const std::string built = root / "built";
    build_cases(built, host);
    fs::remove_all(host);  // the build's own copies; the host gets others

    const std::string unpacked = root / "origin-debug";
    tool::extract_rpm_payload(built + "/origin/dbglink-control-debuginfo-1.0-1.ov1.x86_64.rpm", unpacked);
    const std::string decoy = testsupport::read_file(unpacked + "/usr/lib/debug/usr/lib64/libdbglink.so.1.debug");
    const std::string id(kBuildId);
    const std::vector<std::string> planted = {host + "/host.debug",
                                              host + "/ids/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug"};
    for (const std::string& p : planted) plant(p, decoy);
    for (const char* fifo : {"/fifo.debug", "/alt.dwz"}) ASSERT_EQ(::mkfifo((host + fifo).c_str(), 0644), 0);

    testsupport::HttpServer mirror;
    mirror.on_folder("/o/", built + "/served/origin");
    mirror.on_folder("/t/", built + "/served/target");
    const std::string out = root / "out";
    const std::vector<std::string> cmd = {TARNIXER_PROGRAM, "-w",   root / "work",    "-output", out, "repo",
                                          "-o",             mirror.url("/o"), "-t", mirror.url("/t"),
                                          "-l",             "3",    "-abi-l",        "3"};
    const tool::EnvList env{{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", root.path()}};
    // A generous bound only so that a blocked run fails instead of hanging the suite.
    auto r = tool::run_process(cmd, {.env = env, .timeout = 300});
    ASSERT_FALSE(r.timed_out) << "the run blocked";
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string report = only_report(out);

    for (const char* c : kCases) {
        SCOPED_TRACE(c);
        const std::string package = std::string("dbglink-") + c;
        tool::Json detail = tool::json_load_file(report + "/detail/" + package + "/" + package + ".json");
        const tool::Json& objects = detail["ifacediff"]["elf abi"];
        ASSERT_EQ(objects.size(), 1u) << detail["ifacediff"].dump();
        const tool::Json& o = objects[0];
        EXPECT_EQ(o["old_so_name"], "libdbglink.so.1");
        EXPECT_FALSE(o.contains("abi_error")) << o.dump();
        if (std::string(c).starts_with("alt")) {
            EXPECT_EQ(o["changed_func_num"], 0) << o.dump();
            EXPECT_EQ(o["abi_comp"], 0) << o.dump();
            continue;
        }
        EXPECT_EQ(o["changed_func_num"], 1) << o.dump();
        EXPECT_EQ(o["removed_func_num"], 0) << o.dump();
        EXPECT_EQ(o["abi_comp"], 1) << o.dump();
        ASSERT_EQ(o["changed_detail"].size(), 1u) << o.dump();
        EXPECT_NE(o["changed_detail"][0]["func_name"].get<std::string>().find("dbglink_depth"), std::string::npos)
            << o.dump();
    }
    for (const std::string& p : planted) EXPECT_EQ(access_time(p), kUntouched) << p << " was read";
}

// An interrupt of tarnixer, or its end by SIGKILL, while a comparison runs: the serving ABI
// worker and the comparison it forked end with it. The stand-in worker's comparison notes its
// own pid and its server's, then blocks.
TEST(RepoCommand, NoAbiWorkerOutlivesTheRun) {
    // Orphans of the run come to this process, which can then tell a process that ended from
    // one left behind.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(sig);
        testsupport::TempDir root{"tarnixer"};
        for (const char* d : {"/tmp", "/etc"}) fs::create_directories(root.path() + d);
        const std::string pids = root / "pids";
        const std::string library = testsupport::scripted_library(
            root.path(), VIDADIZURUVU_LIBRARY, SCRIPTED_WORKER,
            "#!/bin/sh\necho $$ $PPID > '" + pids + ".part' && mv '" + pids + ".part' '" + pids +
                "'\nexec sleep 600\n");
        testsupport::HttpServer mirror;
        mirror.on_folder("/o/", testsupport::served_repo("splitorigin"));
        mirror.on_folder("/t/", testsupport::served_repo("splittarget"));
        testsupport::RunningChild run(tool::Command::run_signle_cmd_with_env(
            {TARNIXER_PROGRAM, "-w", root / "work", "-output", root / "out", "repo", "-o", mirror.url("/o"), "-t",
             mirror.url("/t"), "-l", "3", "-abi-l", "3"},
            // One comparison at a time: the one caught is the only one started.
            {{"PATH", "/usr/bin:/bin"},
             {"TARNIXER_SYSROOT", root.path()},
             {"TARNIXER_VIDADIZURUVU", library},
             {"TARNIXER_ABI_JOBS", "1"}}));
        ASSERT_TRUE(run.wait_until([&] { return fs::exists(pids); })) << "no comparison started";
        std::vector<pid_t> started;
        {
            std::ifstream in(pids);
            pid_t pid = 0;
            while (in >> pid) started.push_back(pid);
        }
        ASSERT_EQ(started.size(), 2u);
        ASSERT_TRUE(run.interrupt(sig)) << "the run did not end";
        // Bounded only so that a process left behind fails the test instead of holding it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto all_ended = [&] {
            return std::all_of(started.begin(), started.end(), [](pid_t p) { return ended(p); });
        };
        while (!all_ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (pid_t p : started) {
            EXPECT_TRUE(ended(p)) << "process " << p << " of the run is left";
            if (!ended(p)) ::kill(p, SIGKILL);
        }
    }
}
