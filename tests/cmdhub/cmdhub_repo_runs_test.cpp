// Runs of the repo sub-command beside other runs and after killed ones: interrupts, shared work
// and output folders, report folder names, the kABI lock and a full output disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "repoprogram.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/lockholder.hpp"
#include "support/otheruser.hpp"
#include "support/runningchild.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/fs/fd.hpp"
#include "tool/process/reportname.hpp"
#include "tool/rpm/kabilock.hpp"

using namespace repotest::preamble;

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// A run of the repo command into its own output folder, started in the background.
tool::ChildProcess start_run(const RepoProgram& p, const std::string& output) {
    return tool::Command::run_signle_cmd_with_env({TARNIXER_PROGRAM, "-w", p.root / "work", "-output", output, "repo",
                                                   "-o", p.mirror.url("/o"), "-t", p.mirror.url("/t")},
                                                  {{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", p.root.path()}});
}

// The mirror holds the first request of `path` until release() (at the latest when this goes);
// later ones are answered at once, all with `bytes`.
class HeldRequest {
public:
    HeldRequest(testsupport::HttpServer& mirror, const std::string& path, std::string bytes)
        : bytes_(std::move(bytes)) {
        mirror.on(path, [this](const testsupport::HttpRequest&) {
            std::unique_lock lk(mu_);
            const int n = asked_++;
            cv_.notify_all();
            if (n == 0) cv_.wait(lk, [&] { return open_; });
            return testsupport::HttpReply{200, {}, bytes_};
        });
    }
    /// Whether the first request came within two minutes.
    bool reached() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(120), [&] { return asked_ > 0; });
    }

    void release() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    ~HeldRequest() { release(); }

private:
    const std::string bytes_;
    std::mutex mu_;
    std::condition_variable cv_;
    int asked_ = 0;
    bool open_ = false;
};

}  // namespace

TEST(RepoCommand, InterruptRemovesTheWorkOfTheRun) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        RepoProgram p;
        // The target's httpd answers its headers and then stalls: the run is caught in the
        // middle of its pairs, with packages unpacked and downloads under way.
        const std::string stalled = "/t/x86_64/Packages/httpd-2.4.58-1.ov1.x86_64.rpm";
        testsupport::HttpReply reply;
        reply.body = testsupport::read_file(testsupport::served_repo("dueltarget") +
                                            "/x86_64/Packages/httpd-2.4.58-1.ov1.x86_64.rpm");
        reply.stall = 3;
        p.mirror.on(stalled, reply);
        const std::string work = p.root / "work";
        testsupport::RunningChild child(start_run(p, p.output()));
        auto asked = [&] {
            for (const auto& r : p.mirror.requests())
                if (r.target == stalled) return true;
            return false;
        };
        ASSERT_TRUE(child.wait_until(asked)) << "the run never reached the stalled package";
        // The run goes on while the folder is listed: entries may vanish under the walk, and a
        // folder that went is simply not listed (the rest still is).
        std::vector<std::string> before;
        std::function<void(const fs::path&)> list = [&](const fs::path& dir) {
            std::error_code ec;
            std::vector<fs::path> subdirs;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                before.push_back(it->path());
                std::error_code type_ec;
                if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) subdirs.push_back(it->path());
            }
            for (const fs::path& sub : subdirs) list(sub);
        };
        list(work);
        std::optional<int> status = child.interrupt(sig);
        ASSERT_TRUE(status) << "the interrupted run did not end";
        EXPECT_EQ(*status, -sig) << "ends by the signal itself";

        // The work folder keeps only folders and the cache locks; the report folder is gone.
        std::vector<std::string> left;
        for (auto& e : fs::recursive_directory_iterator(work)) {
            const std::string name = e.path().filename();
            if (e.is_directory() ? name == "origin" || name == "target" || name == "rpms" : name.ends_with(".lock"))
                continue;
            left.push_back(fs::relative(e.path(), work));
        }
        EXPECT_TRUE(left.empty()) << joined(left);
        EXPECT_GT(before.size(), left.size() + 6) << "the run had unpacked and downloaded: " << joined(before);
        EXPECT_TRUE(fs::is_empty(p.output())) << "no report folder";
    }
}

TEST(RepoCommand, ARunThatEndsLeavesTheDatabasesAnotherRunStillReads) {
    RepoProgram p;
    // The first run is held in its kernel header comparison, after it opened the databases and
    // before its pairs open their own connections to them; the second run is not held.
    const std::string headers = "/t/x86_64/Packages/" + served_name("dueltarget", "Packages", "kernel-headers-");
    const std::string bytes = testsupport::read_file(testsupport::served_repo("dueltarget") + headers.substr(2));
    HeldRequest held(p.mirror, headers, bytes);

    testsupport::RunningChild first(start_run(p, p.root / "out1"), std::chrono::seconds(600));
    ASSERT_TRUE(held.reached()) << "the first run never reached the kernel headers";
    testsupport::RunningChild second(start_run(p, p.root / "out2"), std::chrono::seconds(600));
    EXPECT_EQ(second.wait(), 0);
    EXPECT_FALSE(tool::json_load_file(only_report(p.root / "out2") / "repo.json").contains("error"));

    held.release();
    EXPECT_EQ(first.wait(), 0) << "its databases are still there";
    tool::Json repo = tool::json_load_file(only_report(p.root / "out1") / "repo.json");
    EXPECT_FALSE(repo.contains("error")) << repo["error"].dump();
    for (const tool::Json& row : repo["mirrorset"]) EXPECT_FALSE(row.contains("error")) << row.dump();

    // The last run to end removed them; the locks stay.
    for (const char* side : {"origin", "target"})
        for (auto& e : fs::directory_iterator(p.root / "work/" + side))
            if (e.is_regular_file()) {
                EXPECT_TRUE(e.path().string().ends_with(".lock")) << e.path();
            }
}

TEST(RepoCommand, WhatAKilledRunLeftIsReclaimedAndALiveRunsIsNot) {
    RepoProgram p;
    const std::string rpms = p.root / "work/target/rpms";
    const std::string work = p.root / "work/target";
    // Unpack trees: one whose run was killed (its lock is free), one of a live run (its lock
    // is held here), one without a lock file.
    const std::string dead = rpms + "/_httpd-2.4.58-1.ov1.x86_64.rpm_k1ll3d00__rpm__";
    const std::string live = rpms + "/_zlib-1.3-1.ov1.x86_64.rpm_al1ve000__rpm__";
    const std::string bare = rpms + "/_curl-8.5-1.ov1.x86_64.rpm_n0l0ck00__rpm__";
    for (const std::string& tree : {dead, live, bare}) testsupport::write_file(tree + "/usr/bin/x", "unpacked");
    testsupport::write_file(dead + ".lock", "");
    testsupport::write_file(live + ".lock", "");
    tool::fs::Fd holder(::open((live + ".lock").c_str(), O_RDWR));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    // The temporaries of a fill that was killed, beside the database they were to become.
    std::vector<std::string> stale;
    for (auto& e : fs::directory_iterator(testsupport::served_repo("dueltarget") + "/x86_64/repodata")) {
        const std::string name = e.path().filename();
        if (!name.ends_with("-primary.sqlite.bz2")) continue;
        const std::string stem = name.substr(0, name.size() - 4);
        stale = {work + "/." + name + ".fill-Kx9mQ2aZ", work + "/." + stem + ".sqlite.fill-Kx9mQ2aZ"};
    }
    ASSERT_EQ(stale.size(), 2u);
    for (const std::string& f : stale) testsupport::write_file(f, "part of a database");

    auto r = p.run(p.repo_args());
    holder.reset();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(dead + ".lock"));
    EXPECT_TRUE(fs::exists(live + "/usr/bin/x")) << "a live run's tree is never taken";
    EXPECT_TRUE(fs::exists(bare + "/usr/bin/x")) << "a tree without a lock file stays";
    for (const std::string& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_NE(testsupport::read_file(p.root / "tmp/orvane_tarnixer.log")
                  .find("removed the unpack tree of an ended run: " + dead),
              std::string::npos);
    // The run's own trees went with their lock files.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(rpms)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{fs::path(bare).filename(), fs::path(live).filename(),
                                              fs::path(live).filename().string() + ".lock"}));
}

namespace {

// The name of a report folder started at `t`.
std::string folder_at(std::time_t t) { return tool::TimeName("", "repo-compare-report-", t).path(); }

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

void expect_whole_report(const fs::path& report) {
    for (const std::string f : {"repo.json", "repo.html", "repo_env.json", "repo_env.html", "all-api-result.csv"})
        EXPECT_TRUE(fs::is_regular_file(report / f)) << report / f;
    EXPECT_FALSE(tool::json_load_file(report / "repo.json").contains("error"));
    const fs::path zip = report / (report.filename().string() + ".zip");
    auto test = tool::run_process({"unzip", "-tq", zip});
    EXPECT_EQ(test.status, 0) << test.out << test.err;
}

}  // namespace

TEST(RepoCommand, ReportFolderNamesOtherRunsTookAreLeftToThem) {
    RepoProgram p;
    // Runs of the same output took every name from a second ago to two minutes on, each with a
    // detail folder of the package this run writes too: this run takes the first free second.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    for (int i = -1; i < 120; ++i) {
        taken.push_back(folder_at(now + i));
        fs::create_directories(p.output() + "/" + taken.back() + "/detail/httpd");
        testsupport::write_file(p.output() + "/" + taken.back() + "/theirs", "");
    }
    auto r = p.run(p.repo_args());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string mine = folder_at(now + 120);
    std::vector<std::string> expected = taken;
    expected.push_back(mine);
    EXPECT_EQ(names_in(p.output()), expected) << "one folder more, and no lock file left";
    expect_whole_report(p.output() + "/" + mine);
    for (const std::string& name : taken)
        EXPECT_EQ(names_in(p.output() + "/" + name), (std::vector<std::string>{"detail", "theirs"})) << name;
    // The name logged is the one taken.
    EXPECT_NE(
        testsupport::read_file(p.root / "tmp/orvane_tarnixer.log").find("report file dir: " + p.output() + "/" + mine),
        std::string::npos);
}

TEST(RepoCommand, EmptyReportFoldersOfKilledRunsAreReclaimed) {
    RepoProgram p;
    // What runs left: a killed run's empty folder and its lock file (a killed process holds no
    // lock), one that had written a page, a folder without a lock file, and a live run.
    const std::string out = p.output();
    for (const char* name : {"repo-compare-report-20250101000000", "repo-compare-report-20250101000001",
                             "repo-compare-report-20250101000002", "repo-compare-report-20250101000003"})
        fs::create_directories(out + "/" + name);
    for (const char* name : {"20250101000000", "20250101000001", "20250101000003"})
        testsupport::write_file(out + "/.repo-compare-report-" + name + ".lock", "");
    testsupport::write_file(out + "/repo-compare-report-20250101000001/repo.html", "<html>");
    tool::fs::FileLock live(out + "/.repo-compare-report-20250101000003.lock", 0);
    ASSERT_TRUE(live.locked());

    auto r = p.run(p.repo_args());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> left = names_in(out);
    ASSERT_EQ(left.size(), 6u) << testing::PrintToString(left);
    EXPECT_EQ(std::vector<std::string>(left.begin(), left.begin() + 2),
              (std::vector<std::string>{".repo-compare-report-20250101000001.lock",
                                        ".repo-compare-report-20250101000003.lock"}));
    EXPECT_EQ(std::vector<std::string>(left.begin() + 2, left.begin() + 5),
              (std::vector<std::string>{"repo-compare-report-20250101000001", "repo-compare-report-20250101000002",
                                        "repo-compare-report-20250101000003"}));
    expect_whole_report(out + "/" + left[5]);
}

// Another user holding the host's kABI lock (an flock on a read-only open of a lock file an
// earlier version left readable to all) keeps root's kernel check out only for TARNIXER_LOCK_WAIT: that check fails as
// a failed ksymcheck does, the log names the lock, and the rest of the comparison goes on.
TEST(RepoCommand, AnotherUsersHeldKabiLockEndsOnlyTheKernelCheck) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to run as another user";
    RepoProgram p;
    const std::string lock = p.root.path() + tool::kabi_lock_file().substr(testsupport::test_root().size());
    testsupport::write_file(lock, "", 0644);
    testsupport::open_to_others(lock);
    testsupport::HeldByOtherUser other(lock);
    p.timeout = 600;  // without a bound the run would wait for good
    auto r = p.run(p.repo_args(), {{"TARNIXER_LOCK_WAIT", "1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string log = testsupport::read_file(p.root / "tmp/orvane_tarnixer.log");
    EXPECT_NE(log.find("waiting for the kABI lock " + lock + ", held by another check. The lock file '" + lock +
                       "' is held by pid "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" of nobody (uid 65534)."), std::string::npos) << log;
    EXPECT_NE(log.find("kABI check not run: TimeoutError: the lock '" + lock + "' was not free within 1 seconds"),
              std::string::npos)
        << log;
    std::vector<std::string> reports;
    for (const std::string& n : names_in(p.output()))
        if (!n.starts_with(".")) reports.push_back(n);
    ASSERT_EQ(reports.size(), 1u);
    expect_whole_report(p.output() + "/" + reports[0]);
    // The run closed the lock file to others: once let go, nobody else can hold it again.
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A holder of the kABI lock that named itself with terminal controls: root's log and terminal
// show its name escaped, and nothing of it acts on the terminal.
TEST(RepoCommand, AHolderNamedWithControlCharactersIsShownEscaped) {
    RepoProgram p;
    const std::string lock = p.root.path() + tool::kabi_lock_file().substr(testsupport::test_root().size());
    testsupport::write_file(lock, "", 0600);
    p.timeout = 600;
    pid_t child = 0;
    tool::ProcessResult r;
    {
        testsupport::NamedLockHolder holder(lock, "\x1b[2J\x1b]0;pwn\x07X");
        child = holder.pid();
        r = p.run(p.repo_args(), {{"TARNIXER_LOCK_WAIT", "1"}});
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string shown = "is held by pid " + std::to_string(child) + " (\\x1b[2J\\x1b]0;pwn\\x07X) of ";
    const std::string log = testsupport::read_file(p.root / "tmp/orvane_tarnixer.log");
    EXPECT_NE(log.find(shown), std::string::npos) << log;
    EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
    for (const std::string& text : {log, r.out, r.err}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ(text.find('\x07'), std::string::npos);
    }
}

TEST(RepoCommand, FullOutputDiskEndsWithTheErrorAndLeavesNoReport) {
    RepoProgram p;
    auto r = p.run(p.repo_args());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The pages a whole report takes on a tmpfs.
    long pages = 0;
    for (auto& e : fs::recursive_directory_iterator(p.output()))
        if (e.is_regular_file()) pages += static_cast<long>((e.file_size() + 4095) / 4096);
    ASSERT_GT(pages, 10);

    // The disk fills early (the first pages), midway, and with the archive, the last file.
    for (int percent : {10, 50, 85, 97}) {
        SCOPED_TRACE(percent);
        fs::remove_all(p.output());
        fs::create_directories(p.output());
        const long bytes = std::max(1L, pages * percent / 100) * 4096;
        r = p.run(p.repo_args(), {}, {"unshare", "-rm", TMPFS_RUN_PROGRAM, p.output(), std::to_string(bytes)});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Abnormal exit, error_code: 5000, error_msg: [Errno 28] No space left on device: '" +
                             p.output() + "/repo-compare-report-"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("LEFT "), std::string::npos) << "no report folder, lock file or temporary:\n" << r.out;
    }

    // A web task: its state says "fail" with the write error, and its folder keeps nothing of the
    // run but itself.
    fs::remove_all(p.output());
    fs::create_directories(p.output());
    r = p.run(p.repo_args(), p.task(p.web.port()),
              {"unshare", "-rm", TMPFS_RUN_PROGRAM, p.output(), std::to_string(std::max(1L, pages / 2) * 4096)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(std::min(r.out.size(), r.out.find("LEFT "))), "LEFT 17\n") << r.out;
    ASSERT_EQ(p.posted.size(), 2u);
    const tool::Json fail = tool::json_loads(p.posted[1]);
    EXPECT_EQ(fail["state"], "fail");
    EXPECT_EQ(fail["fail_code"], "5000");
    EXPECT_TRUE(fail["fail_reason"].get<std::string>().starts_with("[Errno 28] No space left on device: '" +
                                                                   p.output() + "/17/"))
        << fail;
}

// Two runs at once on one work folder. The first is held where what it unpacked is on disk and
// still to be read (the kernel package it reads its configuration from; the trees its header
// comparisons kept for its pair comparisons), while the second runs whole. Both end with the
// same reports, each run fetches each development and kernel header package once, and neither
// leaves an unpacked tree behind.
TEST(RepoCommand, TwoRunsOnOneWorkFolderAtOnceBothSucceed) {
    struct Case {
        const char* name;
        std::string held;           // the first request of this package waits
        const char* first_jobs;     // the first run's pair workers
        bool trees_kept_when_held;  // the first run's kept trees are on disk while it waits
    };
    const std::vector<Case> cases{
        {"held reading its kernel configuration",
         "/t/x86_64/Packages/" + served_name("dueltarget", "Packages", "kernel-5"), "2", false},
        // With one worker the pairs after the held one wait with their trees.
        {"held in its pair comparisons", "/o/x86_64/Packages/" + served_name("duelorigin", "Packages", "httpd-"), "1",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepoProgram p;
        const std::string bytes = testsupport::read_file(
            testsupport::served_repo(c.held.starts_with("/o/") ? "duelorigin" : "dueltarget") + c.held.substr(2));
        HeldRequest held(p.mirror, c.held, bytes);
        auto start = [&](const std::string& output, const char* jobs) {
            tool::Argv argv{TARNIXER_PROGRAM, "-w", p.root / "work", "-output", output};
            for (const std::string& a : p.repo_args("-api")) argv.push_back(a);
            argv.insert(argv.end(), {"-l", "3", "-abi-l", "3"});
            return tool::Command::run_signle_cmd_with_env(
                argv, {{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", p.root.path()}, {"TARNIXER_PAIR_JOBS", jobs}});
        };

        testsupport::RunningChild first(start(p.root / "out1", c.first_jobs), std::chrono::seconds(600));
        ASSERT_TRUE(held.reached()) << "the first run never asked for " << c.held;
        if (c.trees_kept_when_held) {
            size_t kept = 0;
            for (const char* side : {"origin", "target"})
                for (auto& e : fs::directory_iterator(fs::path(p.root / "work") / side / "rpms")) {
                    const std::string name = e.path().filename();
                    kept += e.is_directory() && name.ends_with("__rpm__") && name.find("-devel-") != std::string::npos;
                }
            ASSERT_GT(kept, 0u) << "no kept tree waits while the first run is held";
        }

        testsupport::RunningChild second(start(p.root / "out2", "4"), std::chrono::seconds(600));
        EXPECT_EQ(second.wait(), 0);
        held.release();
        EXPECT_EQ(first.wait(), 0);

        const auto one = report_documents(only_report(p.root / "out1"));
        const auto two = report_documents(only_report(p.root / "out2"));
        EXPECT_TRUE(one.count("repo_env.json"));
        EXPECT_TRUE(std::any_of(one.begin(), one.end(),
                                [](const auto& d) { return d.first.starts_with("api_result/"); }));
        ASSERT_EQ(one.size(), two.size());
        for (const auto& [name, text] : one) EXPECT_EQ(text, two.at(name)) << name;

        std::map<std::string, int> fetched;
        for (const auto& r : p.mirror.requests())
            for (const char* once : {"/libpq-devel-", "/zlib-devel-", "/kernel-headers-"})
                if (r.target.find(once) != std::string::npos && r.target.ends_with(".rpm")) ++fetched[r.target];
        EXPECT_EQ(fetched.size(), 6u);
        for (const auto& [target, times] : fetched) EXPECT_EQ(times, 2) << target << ": once by each run";
        for (auto& e : fs::recursive_directory_iterator(p.root / "work")) {
            EXPECT_EQ(e.path().string().find("__rpm__"), std::string::npos) << e.path();
            EXPECT_NE(e.path().parent_path().filename(), "unpack") << e.path();
        }
    }
}
