// The repo sub-command of the built tarnixer over debug packages whose links lead out of the
// package, and over ABI workers caught by an interrupt. The packages are made here with rpmbuild
// (tests/fixtures/hostpath/dbglink.spec): their links name a folder of this test, where the host
// holds other files than the package does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/runningchild.hpp"
#include "support/scripted_worker.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/extract.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"

namespace fs = std::filesystem;

namespace {

// The ways a debug package reaches its debug file (the head of dbglink.spec lists them).
const char* const kCases[] = {"control", "linkedids", "absolute", "climbing", "climbonly",
                              "chained", "fifo",      "altlink",  "altname"};
constexpr const char* kBuildId = "8e1f0c2a4b6d8e0f1a2b3c4d5e6f708192a3b4c5";
// A time no run of the test reads a file at: a read moves the access time from it.
constexpr time_t kUntouched = 946684800;

/// A run as the kernel at hand answers, and one as a kernel without openat2 does (before 5.6).
struct Kernel {
    const char* what;
    std::string name;
    bool openat2;
};
const Kernel kKernels[] = {{"with openat2", "openat2", true}, {"without openat2", "walk", false}};

/// Builds hostpath/`spec` for every case (the "case" define; none for ""), origin (version 1)
/// and target (version 2), into `out`/origin and `out`/target, each laid out as a mirror serves
/// it below `out`/served/<side>.
void build_cases(const std::string& out, const std::string& host, const std::string& spec,
                 const std::vector<std::string>& cases) {
    std::vector<std::thread> builds;
    std::vector<std::string> failures;
    std::mutex mu;
    // rpmbuild makes its output folder without tolerating another build making it meanwhile.
    for (const char* side : {"origin", "target"}) fs::create_directories(out + "/" + side);
    for (const char* side : {"origin", "target"})
        for (const std::string& c : cases)
            builds.emplace_back([&, side, c] {
                const std::string top = out + "/top/" + side + "-" + c;
                fs::create_directories(top);
                std::vector<std::string> cmd = {"rpmbuild",
                                                "-bb",
                                                "--nodeps",
                                                "--define",
                                                "_topdir " + top,
                                                "--define",
                                                "_rpmdir " + out + "/" + side,
                                                "--define",
                                                "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm",
                                                "--define",
                                                "debug_package %{nil}",
                                                "--define",
                                                "__os_install_post %{nil}",
                                                "--define",
                                                std::string("casev ") + (std::string(side) == "origin" ? "1" : "2"),
                                                "--define",
                                                "hostdir " + host,
                                                std::string(DBGLINK_FIXTURES) + "/hostpath/" + spec};
                if (!c.empty()) cmd.insert(cmd.end() - 1, {"--define", "case " + c});
                auto r = tool::run_process(cmd);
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

/// `tarnixer repo` over the pair `mirror` serves at /o and /t, as `kernel` answers: without openat2
/// the run goes under strace, which makes every openat2 of it and of its children fail with
/// ENOSYS. With a `trace` file, strace records every file call there, with what each descriptor
/// is open on and what each stat() answers. The report folder.
std::string run_repo(const std::string& root, const testsupport::HttpServer& mirror, const Kernel& kernel,
                     const std::string& trace = "") {
    std::vector<std::string> cmd;
    if (!kernel.openat2 || !trace.empty()) {
        cmd = {"strace", "-f", "-qq", "-o", trace.empty() ? "/dev/null" : trace};
        if (trace.empty())
            cmd.insert(cmd.end(), {"-e", "trace=openat2"});
        else
            cmd.insert(cmd.end(), {"-y", "-v", "-s", "1024", "-e", "trace=%file,%desc", "-e", "signal=none"});
        if (!kernel.openat2) cmd.insert(cmd.end(), {"-e", "inject=openat2:error=ENOSYS"});
    }
    const std::string out = root + "/out-" + kernel.name;
    cmd.insert(cmd.end(), {TARNIXER_PROGRAM, "-w", root + "/work-" + kernel.name, "-output", out, "repo", "-o",
                           mirror.url("/o"), "-t", mirror.url("/t"), "-l", "3", "-abi-l", "3"});
    const tool::EnvList env{{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", root}};
    // A generous bound only so that a blocked run fails instead of hanging the suite.
    auto r = tool::run_process(cmd, {.env = env, .timeout = 600});
    if (r.timed_out) throw std::runtime_error("the run blocked");
    if (r.status != 0) throw std::runtime_error("the run failed: " + r.out + r.err);
    return only_report(out);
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
    build_cases(built, host, "dbglink.spec", {std::begin(kCases), std::end(kCases)});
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
    for (const Kernel& kernel : kKernels) {
        SCOPED_TRACE(kernel.what);
        const std::string report = run_repo(root.path(), mirror, kernel);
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
}

namespace {

/// The quoted texts of one strace line that name files: link targets, link texts read, argument
/// vectors and the paths openat2 resolves below a root of its own are left out.
std::vector<std::string> named_paths(const std::string& line) {
    std::vector<std::string> texts;
    for (size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at + 1)) {
        std::string text;
        for (++at; at < line.size() && line[at] != '"'; ++at) text += line[at] == '\\' ? line[++at] : line[at];
        texts.push_back(text);
    }
    // "PID call(arguments) = result"
    const size_t open = line.find('('), name = line.find_first_not_of("0123456789 ");
    const std::string call = open == std::string::npos || name > open ? "" : line.substr(name, open - name);
    if (call.ends_with("openat2") &&
        (line.find("RESOLVE_IN_ROOT") != std::string::npos || line.find("RESOLVE_BENEATH") != std::string::npos))
        return {};
    if (call == "symlinkat" || call == "symlink") {
        if (!texts.empty()) texts.erase(texts.begin());
    } else if (call == "readlink" || call == "readlinkat" || call == "execve") {
        texts.resize(std::min<size_t>(texts.size(), 1));
    }
    return texts;
}

/// The calls of a run traced with `strace -f -y -v` that reached `host`: a path named below it,
/// a descriptor on one of its entries (strace shows what a descriptor is open on), or stat()'s
/// answer about one of them (its device and inode).
std::vector<std::string> calls_reaching(const std::string& trace, const std::string& host) {
    std::set<std::pair<unsigned long, unsigned long>> inodes;  // (device, inode)
    auto note = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) inodes.insert({st.st_dev, st.st_ino});
    };
    note(host);
    for (auto& e : fs::recursive_directory_iterator(host)) note(e.path());
    auto below_host = [&](const std::string& p) { return p == host || p.starts_with(host + "/"); };
    std::vector<std::string> found;
    for (const std::string& line : tool::py_splitlines(trace)) {
        bool reaches = false;
        for (const std::string& p : named_paths(line)) reaches = reaches || below_host(p);
        // Descriptor paths: "<...>" outside the quoted texts.
        bool quoted = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && quoted)
                ++i;
            else if (line[i] == '"')
                quoted = !quoted;
            else if (line[i] == '<' && !quoted) {
                const size_t end = line.find('>', i);
                if (end != std::string::npos) reaches = reaches || below_host(line.substr(i + 1, end - i - 1));
            }
        }
        // stat: st_dev=makedev(0xfe, 0x1), ..., st_ino=1234
        const size_t dev = line.find("st_dev=makedev("), ino = line.find("st_ino=");
        if (dev != std::string::npos && ino != std::string::npos) {
            char* end = nullptr;
            const unsigned long major = std::strtoul(line.c_str() + dev + 15, &end, 0);
            const unsigned long minor = std::strtoul(end + 1, nullptr, 0);
            const unsigned long inode = std::strtoul(line.c_str() + ino + 7, nullptr, 10);
            reaches = reaches || inodes.count({makedev(major, minor), inode});
        }
        if (reaches) found.push_back(line);
    }
    return found;
}

}  // namespace

// A package pair whose packages link to the host where every collector looks: to a FIFO, to
// folders (with headers, units, configuration files and libraries in them), to a library and to
// CTF archives, by absolute paths and by relative ones that climb out of any unpack folder. The
// run, traced, names nothing of the host's folder, opens nothing there and stats nothing there,
// with the kernel's openat2 and without it; its verdicts are the package's own: none of the
// links counts as a command, configuration file or unit, and the alias whose absolute target
// the package ships itself reads as that unit.
TEST(RepoCommand, PackageLinksToTheHostAreNeverFollowed) {
    testsupport::TempDir root{"tarnixer"};
    for (const char* d : {"/tmp", "/etc"}) fs::create_directories(root.path() + d);
    const std::string host = root / "host";
    const std::string built = root / "built";
    build_cases(built, host, "hostlinks.spec", {""});
    const std::string unpacked = root / "origin";
    tool::extract_rpm_payload(built + "/origin/hostlinks-1.0-1.ov1.x86_64.rpm", unpacked);
    const std::string library = testsupport::read_file(unpacked + "/usr/lib64/libhostlinks.so.1");
    fs::remove_all(unpacked);
    // What the host has where the links lead: readable, and where the collectors would take it
    // for one of theirs.
    for (const char* file : {"/dir/x.h", "/dir/x.conf", "/dir/x.service", "/dir/sub/y.h", "/dir/host.jar",
                             "/lib/libhost.a", "/ctf/libhostlinks.so.1.ctfa"})
        testsupport::write_file(host + file, std::string("#include <stddef.h>\nint host_") + "x;\n");
    for (const char* lib : {"/lib/libhost.so.1", "/dir/libx.so.1"}) testsupport::write_file(host + lib, library);
    ASSERT_EQ(::mkfifo((host + "/fifo").c_str(), 0644), 0);

    testsupport::HttpServer mirror;
    mirror.on_folder("/o/", built + "/served/origin");
    mirror.on_folder("/t/", built + "/served/target");
    std::optional<tool::Json> first;
    for (const Kernel& kernel : kKernels) {
        SCOPED_TRACE(kernel.what);
        const std::string trace = root / ("trace-" + kernel.name);
        const std::string report = run_repo(root.path(), mirror, kernel, trace);
        const std::vector<std::string> reaching = calls_reaching(testsupport::read_file(trace), host);
        EXPECT_TRUE(reaching.empty()) << reaching.size()
                                      << " calls reached the host's folder, the first: " << reaching.front();
        tool::Json detail = tool::json_load_file(report + "/detail/hostlinks/hostlinks.json");
        const tool::Json& files = detail["treediff"];
        EXPECT_EQ(tool::json_dumps(files["rpm cmds"]),
                  R"([[["/usr/bin/hostlinks", "/usr/bin/hostlinks", "same"]], [], [], []])");
        EXPECT_EQ(tool::json_dumps(files["rpm config"]),
                  R"([[["hostlinks.conf", "hostlinks.conf", "same"]], [], [], []])");
        ASSERT_EQ(files["rpm services"][0].size(), 2u) << files["rpm services"].dump();
        EXPECT_EQ(files["rpm services"][0][0][0], "/usr/lib/systemd/system/alias.service");
        EXPECT_EQ(files["rpm services"][0][1][0], "/usr/lib/systemd/system/hostlinks.service");
        const tool::Json& objects = detail["ifacediff"]["elf abi"];
        ASSERT_EQ(objects.size(), 1u) << detail["ifacediff"].dump();
        EXPECT_EQ(objects[0]["old_so_name"], "libhostlinks.so.1");
        EXPECT_EQ(objects[0]["changed_func_num"], 1) << objects[0].dump();
        // Both kernels give the one report.
        if (!first)
            first = detail;
        else
            EXPECT_EQ(tool::json_dumps(detail), tool::json_dumps(*first));
    }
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
        const std::string library = testsupport::scripted_library(root.path(), VIDADIZURUVU_LIBRARY, SCRIPTED_WORKER,
                                                                  "#!/bin/sh\necho $$ $PPID > '" + pids +
                                                                      ".part' && mv '" + pids + ".part' '" + pids +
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
        auto all_ended = [&] { return std::all_of(started.begin(), started.end(), [](pid_t p) { return ended(p); }); };
        while (!all_ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (pid_t p : started) {
            EXPECT_TRUE(ended(p)) << "process " << p << " of the run is left";
            if (!ended(p)) ::kill(p, SIGKILL);
        }
    }
}
