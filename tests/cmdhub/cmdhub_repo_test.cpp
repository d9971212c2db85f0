// The repo sub-command of the built tarnixer over the served fixture pair, with a stand-in web
// service for the task states.
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/file.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/otheruser.hpp"
#include "support/runningchild.hpp"
#include "support/tempdir.hpp"
#include "tool/cachefill.hpp"
#include "tool/command.hpp"
#include "tool/digest.hpp"
#include "tool/kabilock.hpp"
#include "tool/pagetemplate.hpp"
#include "tool/pyjson.hpp"
#include "tool/pytext.hpp"
#include "tool/reportname.hpp"

namespace fs = std::filesystem;

namespace {

struct RepoProgram {
    testsupport::TempDir root{"tarnixer"};
    testsupport::HttpServer mirror;
    testsupport::HttpServer web;
    mutable std::mutex mu;
    std::vector<std::string> posted;
    std::optional<double> timeout;  // a run that may hang ends after it

    RepoProgram() {
        for (const char* d : {"/tmp", "/etc"}) fs::create_directories(root.path() + d);
        mirror.on_folder("/o/", testsupport::served_repo("duelorigin"));
        mirror.on_folder("/t/", testsupport::served_repo("dueltarget"));
        web.on("/api/v1/local/task/update/17", [this](const testsupport::HttpRequest& r) {
            std::lock_guard lk(mu);
            posted.push_back(r.body);
            return testsupport::HttpReply{200, {{"Content-Type", "application/json"}}, R"({"code": 200})"};
        });
    }
    std::string output() const { return root / "out"; }
    /// `prefix` runs the program through another one (a namespace, a small disk).
    tool::ProcessResult run(const std::vector<std::string>& args, tool::EnvList extra = {},
                            const std::vector<std::string>& prefix = {}) const {
        std::vector<std::string> cmd = prefix;
        cmd.insert(cmd.end(), {TARNIXER_PROGRAM, "-w", root / "work", "-output", output()});
        cmd.insert(cmd.end(), args.begin(), args.end());
        tool::EnvList env{{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", root.path()}, {"COLUMNS", "80"}};
        env.insert(env.end(), extra.begin(), extra.end());
        // The server thread writes `posted` only while the program runs; the lock, taken on
        // both sides of the run, orders those writes with the test's reads before and after.
        { std::lock_guard lk(mu); }
        tool::ProcessResult r = tool::run_process(cmd, {.env = env, .timeout = timeout});
        { std::lock_guard lk(mu); }
        return r;
    }
    std::vector<std::string> repo_args(const std::string& more = "") const {
        std::vector<std::string> v{"repo", "-o", mirror.url("/o"), "-t", mirror.url("/t")};
        if (!more.empty()) v.push_back(more);
        return v;
    }
    tool::EnvList task(int port) const {
        return {{"in_local", "1"}, {"task_id", "17"}, {"TARNIXER_LOCAL_WEB_PORT", std::to_string(port)}};
    }
};

}  // namespace

TEST(RepoCommand, AbiLevelAboveTheLevelEndsBeforeAnyRepository) {
    RepoProgram p;
    auto args = p.repo_args();
    args.insert(args.end(), {"-abi-l", "3", "-l", "2"});
    auto r = p.run(args, p.task(p.web.port()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Abnormal exit, error_code: 1020, error_msg: abi-l argument value error\n");
    EXPECT_TRUE(p.posted.empty());
    EXPECT_FALSE(fs::exists(p.root / "work/origin"));
}

TEST(RepoCommand, ComparisonObjectFailurePostsFailWithoutRunning) {
    RepoProgram p;
    // No aarch64 metadata on either side: the repository's own error, reported as a task state.
    auto args = p.repo_args();
    args.insert(args.end(), {"-a", "aarch64"});
    auto r = p.run(args, p.task(p.web.port()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(p.posted.size(), 1u) << r.out;
    tool::Json body = tool::json_loads(p.posted[0]);
    EXPECT_EQ(body["state"], "fail");
    EXPECT_EQ(body["fail_code"], "1012");
    EXPECT_TRUE(fs::is_directory(p.output() + "/17")) << "the task's result directory";
    EXPECT_NE(r.out.find(p.posted[0]), std::string::npos) << "the body is printed";
}

TEST(RepoCommand, TaskWithoutIdAndRefusedServiceEndWithOne) {
    RepoProgram p;
    auto r = p.run(p.repo_args(), {{"in_local", "1"}, {"TARNIXER_LOCAL_WEB_PORT", std::to_string(p.web.port())}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(p.posted.empty());

    auto args = p.repo_args();
    args.insert(args.end(), {"-a", "aarch64"});
    r = p.run(args, p.task(testsupport::HttpServer::unused_port()));
    EXPECT_EQ(r.status, 1) << "the fail report itself cannot be made";
}

TEST(RepoCommand, ResultDirectoryOfATask) {
    RepoProgram p;
    auto args = p.repo_args();
    args.insert(args.end(), {"-a", "aarch64"});
    // in_local empty: the output directory itself, yet the client still posts; not a web task,
    // so the failure ends with 1.
    auto r = p.run(args,
                   {{"in_local", ""}, {"task_id", "17"}, {"TARNIXER_LOCAL_WEB_PORT", std::to_string(p.web.port())}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(fs::exists(p.output() + "/17"));
    EXPECT_EQ(p.posted.size(), 1u);
    // Task 17 twice: the second run reuses the directory the first one made.
    for (int run = 0; run < 2; ++run) {
        r = p.run(args, p.task(p.web.port()));
        EXPECT_EQ(r.status, 0) << run << r.out << r.err;
        EXPECT_TRUE(fs::is_directory(p.output() + "/17"));
    }
    EXPECT_EQ(p.posted.size(), 3u);
    // Without in_local nothing is posted.
    r = p.run(args, {{"TARNIXER_LOCAL_WEB_PORT", std::to_string(p.web.port())}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(p.posted.size(), 3u);
}

TEST(RepoCommand, SuccessfulComparisonOfATask) {
    RepoProgram p;
    ASSERT_TRUE(tool::find_program("ksymcheck", {{"PATH", "/usr/bin:/bin"}}).empty()) << "ksymcheck on the PATH";
    // The kernel-devel pair's kABI check runs the ksymcheck of tarnixer's own build tree.
    auto r = p.run(p.repo_args("-api"), p.task(p.web.port()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(p.posted.size(), 2u) << r.out;
    EXPECT_EQ(tool::json_loads(p.posted[0])["state"], "running");
    EXPECT_EQ(tool::json_loads(p.posted[1])["state"], "success");
    // in_local: the task's directory is the report directory itself.
    for (const char* f : {"repo.html", "repo.json", "repo_env.json", "repo_env.html", "17.zip", "all-api-result.csv"})
        EXPECT_TRUE(fs::exists(p.output() + "/17/" + f)) << f;
    EXPECT_TRUE(fs::exists(p.output() + "/17/api_result/zlib-1.2.13-1.ov1.src.rpm.json"));
    EXPECT_FALSE(fs::exists(p.root / "work/origin/unpack")) << "both repositories released";
    tool::Json env = tool::json_load_file(p.output() + "/17/repo_env.json");
    EXPECT_NE(env.dump().find("not_com_count"), std::string::npos) << "a kABI result: " << env.dump();
}

// A repository of one aarch64 package, laid out as a mirror serves x86_64.
std::string aarch64_mirror(const std::string& root) {
    const std::string dir = root + "/x86_64";
    fs::create_directories(dir);
    fs::copy_file(testsupport::fixture_rpm("tnarm-2.0-1.aarch64.rpm", "localbuild"), dir + "/tnarm-2.0-1.aarch64.rpm");
    tool::ProcessResult r = tool::run_process({"createrepo_c", "-q", dir});
    if (r.status != 0) throw std::runtime_error("createrepo_c failed: " + r.err);
    return root;
}

TEST(RepoCommand, HandledFailureEndsWithOneOutsideTheWebService) {
    RepoProgram p;
    testsupport::TempDir arm{"arm"};
    p.mirror.on_folder("/arm/", aarch64_mirror(arm.path()));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* code;
        std::string message_start;
    };
    const Case cases[] = {
        {"repomd.xml answers 404", {"repo", "-o", p.mirror.url("/none"), "-t", p.mirror.url("/t")}, "1012", ""},
        {"origin and target architectures differ",
         {"repo", "-o", p.mirror.url("/o"), "-t", p.mirror.url("/arm")},
         "1015",
         "Data validation failed, origin arch: x86_64, target arch :aarch64  are not the same"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p.posted.clear();
        // From a shell: status 1, the error on standard output as every driver prints it.
        auto r = p.run(c.args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string printed = "Abnormal exit, error_code: " + std::string(c.code) + ", error_msg: ";
        ASSERT_TRUE(r.out.starts_with(printed) && r.out.ends_with("\n")) << r.out;
        const std::string message = r.out.substr(printed.size(), r.out.size() - printed.size() - 1);
        EXPECT_TRUE(message.starts_with(c.message_start)) << message;
        EXPECT_NE(testsupport::read_file(p.root / "tmp/orvane_tarnixer.log").find("repo check failed: " + message),
                  std::string::npos);
        EXPECT_TRUE(p.posted.empty());

        // A web task: the state says it, the status stays 0, the post is the same as before.
        r = p.run(c.args, p.task(p.web.port()));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Abnormal exit"), std::string::npos) << r.out;
        ASSERT_EQ(p.posted.size(), 1u);
        tool::Json body = tool::json_loads(p.posted[0]);
        EXPECT_EQ(body["state"], "fail");
        EXPECT_EQ(body["fail_code"], c.code);
        EXPECT_EQ(body["fail_reason"], message);
    }
}

TEST(RepoCommand, SuccessfulComparisonFromAShell) {
    RepoProgram p;
    auto r = p.run(p.repo_args());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Abnormal exit"), std::string::npos) << r.out;
    std::vector<fs::path> reports;
    for (auto& e : fs::directory_iterator(p.output())) reports.push_back(e.path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(fs::exists(reports[0] / "repo.html"));
    // A successful run's report has no failure in it.
    tool::Json repo = tool::json_load_file(reports[0] / "repo.json");
    EXPECT_FALSE(repo.contains("error"));
    for (const tool::Json& row : repo["mirrorset"]) EXPECT_EQ(row.size(), 12u) << row.dump();
    EXPECT_TRUE(p.posted.empty());
}

namespace {

// The served target pair copied, httpd's payload overwritten after its gzip header and the
// metadata remade, as a mirror would serve a package damaged before it was indexed.
std::string damaged_target(const std::string& root) {
    fs::copy(testsupport::served_repo("dueltarget"), root, fs::copy_options::recursive);
    const std::string dir = root + "/x86_64";
    const std::string rpm = dir + "/Packages/httpd-2.4.58-1.ov1.x86_64.rpm";
    std::string bytes = testsupport::read_file(rpm);
    const size_t payload = bytes.rfind("\x1f\x8b\x08");
    if (payload == std::string::npos || payload + 20 > bytes.size())
        throw std::runtime_error("no gzip payload in " + rpm);
    for (size_t i = payload + 10; i + 8 < bytes.size(); ++i) bytes[i] = '\xff';
    testsupport::write_file(rpm, bytes);
    const std::string comps = root + "/comps.xml";
    for (auto& e : fs::directory_iterator(dir + "/repodata"))
        if (e.path().string().ends_with("-comps.xml")) fs::copy_file(e.path(), comps);
    fs::remove_all(dir + "/repodata");
    tool::ProcessResult r = tool::run_process({"createrepo_c", "-q", "--excludes", "*-debuginfo-*", "--excludes",
                                               "*-debugsource-*", "-g", comps, dir});
    if (r.status != 0) throw std::runtime_error("createrepo_c failed: " + r.err);
    return root;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::vector<std::string> keys_of(const tool::Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace

TEST(RepoCommand, DamagedPackageFailsTheRunAndKeepsTheOtherResults) {
    RepoProgram p;
    testsupport::TempDir copy{"damaged"};
    p.mirror.on_folder("/bad/", damaged_target(copy / "t"));
    const std::vector<std::string> args = {"repo", "-o", p.mirror.url("/o"), "-t", p.mirror.url("/bad")};
    const std::string printed = "Abnormal exit, error_code: 1013, error_msg: ";

    // From a shell: the failure as before, status 1; the report folder holds a whole report.
    auto r = p.run(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    ASSERT_TRUE(r.out.starts_with(printed + "failed to obtain the list of rpm files: unpacking rpm: httpd error: "))
        << r.out;
    const std::string message = r.out.substr(printed.size(), r.out.size() - printed.size() - 1);
    EXPECT_NE(testsupport::read_file(p.root / "tmp/orvane_tarnixer.log").find("repo check failed: " + message),
              std::string::npos);
    std::vector<fs::path> reports;
    for (auto& e : fs::directory_iterator(p.output())) reports.push_back(e.path());
    ASSERT_EQ(reports.size(), 1u);
    const fs::path report = reports[0];
    for (const std::string& f :
         std::vector<std::string>{"repo.html", "repo_env.json", "repo_env.html", "detail/httpd/httpd.json",
                                  "detail/libpq/libpq.html", report.filename().string() + ".zip"})
        EXPECT_TRUE(fs::exists(report / f)) << f;

    const tool::Json error = {{"error_code", "1013"}, {"error_msg", message}};
    tool::Json repo = tool::json_load_file(report / "repo.json");
    EXPECT_EQ(keys_of(repo),
              (std::vector<std::string>{"mirrorset", "pkg_count_ret", "pkg_version_ret", "summary_data", "error"}));
    EXPECT_EQ(repo["error"], error);
    size_t failed_rows = 0;
    for (const tool::Json& row : repo["mirrorset"]) {
        if (row["name"] != "httpd") {
            EXPECT_EQ(row.size(), 12u) << row.dump();
            continue;
        }
        ++failed_rows;
        EXPECT_EQ(row["error"], error);
        EXPECT_EQ(row["verRet"], "up");
        for (const char* verdict : {"fileRet", "cmdRet", "serviceRet", "configRet", "abiRet", "apiRet",
                                    "baseRequiresRet", "otherRequiresRet"})
            EXPECT_EQ(row[verdict], "NA") << verdict;
    }
    EXPECT_EQ(failed_rows, 1u);
    EXPECT_EQ(repo["mirrorset"].size(), 9u) << "every other pair is reported";
    EXPECT_EQ(tool::json_load_file(report / "detail/httpd/httpd.json")["error"], error);
    // The pages say that the comparison failed, and why; the message goes in escaped.
    const std::string shown = "1013：" + tool::html_escape(message);
    const std::string page = testsupport::read_file(report / "repo.html");
    EXPECT_NE(
        page.find(
            "<span class=\"verdict fail\">比较失败</span><span class=\"run-error-text\" style=\"color: #f5222d\">" +
            shown + "</span>"),
        std::string::npos)
        << page;
    EXPECT_EQ(page.find("可升级"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"pair-error\" style=\"color: #f5222d\">比较失败：" + shown + "</div>"),
              std::string::npos);
    EXPECT_NE(testsupport::read_file(report / "detail/httpd/httpd.html").find(shown), std::string::npos);
    EXPECT_EQ(testsupport::read_file(report / "detail/libpq/libpq.html").find("比较失败"), std::string::npos);
    EXPECT_NE(tool::json_load_file(report / "detail/libpq/libpq.json")["abi_comp"], "NA") << "libpq was compared";

    // A web task: "fail" with the same code and reason, status 0, the report in the task's folder.
    r = p.run(args, p.task(p.web.port()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(p.posted.size(), 2u);
    EXPECT_EQ(tool::json_loads(p.posted[0])["state"], "running");
    tool::Json body = tool::json_loads(p.posted[1]);
    EXPECT_EQ(body["state"], "fail");
    EXPECT_EQ(body["fail_code"], "1013");
    // The message names the unpack folder, which differs from run to run.
    EXPECT_TRUE(body["fail_reason"].get<std::string>().starts_with(message.substr(0, message.find(" error: "))))
        << body;
    EXPECT_EQ(tool::json_load_file(p.output() + "/17/repo.json")["error"],
              (tool::Json{{"error_code", "1013"}, {"error_msg", body["fail_reason"]}}));
    EXPECT_TRUE(fs::exists(p.output() + "/17/17.zip"));
}

namespace {

// The served file of `repo` below x86_64/`dir` whose name begins with `start`.
std::string served_name(const std::string& repo, const std::string& dir, const std::string& start) {
    for (auto& e : fs::directory_iterator(testsupport::served_repo(repo) + "/x86_64/" + dir))
        if (e.path().filename().string().starts_with(start)) return e.path().filename();
    throw std::runtime_error("no " + start + " in " + repo);
}

// A run of the repo command into its own output folder, started in the background.
tool::ChildProcess start_run(const RepoProgram& p, const std::string& output) {
    return tool::Command::run_signle_cmd_with_env({TARNIXER_PROGRAM, "-w", p.root / "work", "-output", output, "repo",
                                                   "-o", p.mirror.url("/o"), "-t", p.mirror.url("/t")},
                                                  {{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", p.root.path()}});
}

// The report folder that the run wrote into `output`.
fs::path only_report(const std::string& output) {
    std::vector<fs::path> reports;
    for (auto& e : fs::directory_iterator(output)) reports.push_back(e.path());
    if (reports.size() != 1) throw std::runtime_error("not one report in " + output);
    return reports[0];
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
    int holder = ::open((live + ".lock").c_str(), O_RDWR);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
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
    ::close(holder);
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

TEST(RepoCommand, PackagesThatDifferFromTheirChecksumFailTheirPair) {
    RepoProgram p;
    // The target's httpd answers with the origin's httpd: a package, but not the one indexed.
    // Its size is made the indexed one's (the two builds' sizes differ by a byte or two from
    // build to build), so that the checksum, not the size, tells them apart.
    const std::string target_httpd = "/t/x86_64/Packages/" + served_name("dueltarget", "Packages", "httpd-");
    const std::string origin_httpd = served_name("duelorigin", "Packages", "httpd-");
    std::string other = testsupport::read_file(testsupport::served_repo("duelorigin") + "/x86_64/Packages/" +
                                               origin_httpd);
    other.resize(fs::file_size(testsupport::served_repo("dueltarget") + "/x86_64/Packages/" +
                               served_name("dueltarget", "Packages", "httpd-")),
                 '\0');
    p.mirror.on(target_httpd, testsupport::HttpReply{200, {}, other});
    // The target's debug package of libpq cannot be had: the pair goes on without it.
    const std::string debug = "/t/x86_64/debug/Packages/" +
                              served_name("dueltarget", "debug/Packages", "libpq-debuginfo-");
    p.mirror.on(debug, testsupport::HttpReply{404, {}, "gone"});

    auto r = p.run(p.repo_args());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string printed = "Abnormal exit, error_code: 1012, error_msg: download file error: " +
                                p.mirror.url(target_httpd) + ": checksum mismatch: sha256 ";
    EXPECT_TRUE(r.out.starts_with(printed)) << r.out;
    tool::Json repo = tool::json_load_file(only_report(p.output()) / "repo.json");
    for (const tool::Json& row : repo["mirrorset"]) {
        if (row["name"] == "httpd")
            EXPECT_EQ(row["error"]["error_code"], "1012") << row.dump();
        else
            EXPECT_FALSE(row.contains("error")) << row.dump();
    }
    const std::string log = testsupport::read_file(p.root / "tmp/orvane_tarnixer.log");
    EXPECT_NE(log.find("unpacking debuginfo rpm: " + fs::path(debug).filename().string() +
                       " error: download file error: " + p.mirror.url(debug) + ": answered with status 404"),
              std::string::npos)
        << log;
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

// Another user holding the host's kABI lock (an flock on a read-only open of root's lock file)
// keeps root's kernel check out only for TARNIXER_LOCK_WAIT: that check fails as a failed
// ksymcheck does, the log names the lock, and the rest of the comparison goes on.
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
    EXPECT_NE(log.find("waiting for the kABI lock " + lock + ", held by another check"), std::string::npos) << log;
    EXPECT_NE(log.find("kABI check not run: TimeoutError: the lock '" + lock + "' was not free within 1 seconds"),
              std::string::npos)
        << log;
    std::vector<std::string> reports;
    for (const std::string& n : names_in(p.output()))
        if (!n.starts_with(".")) reports.push_back(n);
    ASSERT_EQ(reports.size(), 1u);
    expect_whole_report(p.output() + "/" + reports[0]);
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

namespace {

// Every report document of `report` but the archive, by path, with the pages' times blanked.
std::map<std::string, std::string> report_documents(const fs::path& report) {
    static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    std::map<std::string, std::string> docs;
    for (auto& e : fs::recursive_directory_iterator(report))
        if (e.is_regular_file() && e.path().extension() != ".zip")
            docs[fs::relative(e.path(), report).string()] = std::regex_replace(
                testsupport::read_file(e.path().string()), time, "TIME");
    return docs;
}

}  // namespace

// Reports written on several threads are those of one, document for document and in the
// archive's member order; where detail reports fail, the task fails with the first in row order.
TEST(RepoCommand, ReportsOnThreadsEqualThoseOfOneThread) {
    std::map<std::string, std::map<std::string, std::string>> docs;
    std::map<std::string, std::string> members, failures;
    RepoProgram p;  // one mirror: its address is in the reports
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(p.output());
        auto r = p.run(p.repo_args("-api"), {{"TARNIXER_REPORT_JOBS", jobs}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<fs::path> reports;
        for (auto& e : fs::directory_iterator(p.output())) reports.push_back(e.path());
        ASSERT_EQ(reports.size(), 1u);
        docs[jobs] = report_documents(reports[0]);
        auto listed = tool::run_process({"unzip", "-Z1", reports[0] / (reports[0].filename().string() + ".zip")});
        ASSERT_EQ(listed.status, 0) << listed.err;
        members[jobs] = listed.out;

        // A folder where two detail documents go: the task's report cannot be written whole.
        RepoProgram failing;
        for (const char* name : {"zlib", "httpd"})
            fs::create_directories(failing.output() + "/17/detail/" + name + "/" + name + ".json");
        auto env = failing.task(failing.web.port());
        env.push_back({"TARNIXER_REPORT_JOBS", jobs});
        failing.run(failing.repo_args("-api"), env);
        // The pairs' own lines interleave as the pair pool runs them; the failure is the run's.
        std::string log = testsupport::read_file(failing.root / "tmp/orvane_tarnixer.log");
        const size_t at = log.find("repo check failed: ");
        ASSERT_NE(at, std::string::npos) << log;
        std::string failure = log.substr(at, log.find('\n', at) - at);
        const size_t root_at = failure.find(failing.root.path());
        if (root_at != std::string::npos) failure.erase(root_at, failing.root.path().size());
        failures[jobs] = failure;
    }
    EXPECT_GT(docs["1"].size(), 10u);
    for (const auto& [path, text] : docs["1"]) EXPECT_EQ(docs["4"][path], text) << path;
    EXPECT_EQ(docs["4"].size(), docs["1"].size());
    EXPECT_EQ(members["4"], members["1"]);
    EXPECT_NE(failures["1"].find("/detail/"), std::string::npos) << failures["1"];
    EXPECT_EQ(failures["4"], failures["1"]);
}

// A user name and password in the repository URLs reach the mirror, and no byte the run prints,
// logs or writes holds the password: not the console, the log, the work folder, the reports, nor
// the members of the report archive.
TEST(RepoCommand, PasswordsInRepositoryUrlsAreNeitherPrintedNorStored) {
    RepoProgram p;
    const std::string secret = "s3cretPW";
    auto with_user = [&](const std::string& url) { return "http://alice:" + secret + "@" + url.substr(7); };
    auto r = p.run({"repo", "-o", with_user(p.mirror.url("/o")), "-t", with_user(p.mirror.url("/t"))});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    // The requests themselves carry the credentials.
    const auto requests = p.mirror.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& q : requests) {
        std::string auth;
        for (const auto& [k, v] : q.headers)
            if (tool::py_lower(k) == "authorization") auth = v;
        EXPECT_EQ(auth, "Basic YWxpY2U6czNjcmV0UFc=") << q.target;
    }
    size_t zips = 0, files = 0;
    for (auto& e : fs::recursive_directory_iterator(p.root.path())) {
        if (!e.is_regular_file()) continue;
        ++files;
        const std::string path = e.path().string();
        EXPECT_EQ(testsupport::read_file(path).find(secret), std::string::npos) << path;
        if (!path.ends_with(".zip")) continue;
        ++zips;
        auto members = tool::run_process({"unzip", "-p", path});
        EXPECT_EQ(members.status, 0) << members.err;
        EXPECT_GT(members.out.size(), 0u);
        EXPECT_EQ(members.out.find(secret), std::string::npos) << path;
    }
    EXPECT_EQ(zips, 1u);
    EXPECT_GT(files, 10u);

    // A target the mirror does not have: the run's error names its URL without them too.
    RepoProgram q;
    auto failed = q.run({"repo", "-o", with_user(q.mirror.url("/o")), "-t", with_user(q.mirror.url("/none"))});
    EXPECT_NE(failed.status, 0);
    EXPECT_NE(failed.out.find(q.mirror.url("/none")), std::string::npos) << failed.out;
    EXPECT_EQ((failed.out + failed.err).find(secret), std::string::npos) << failed.out << failed.err;
    for (auto& e : fs::recursive_directory_iterator(q.root.path())) {
        if (e.is_regular_file()) {
            EXPECT_EQ(testsupport::read_file(e.path()).find(secret), std::string::npos) << e.path();
        }
    }
}

namespace {

// The served metadata file of `repo` whose name ends with `suffix` ("-primary.sqlite.bz2").
std::string served_metadata(const std::string& repo, const std::string& dir, const std::string& suffix) {
    for (auto& e : fs::directory_iterator(testsupport::served_repo(repo) + "/x86_64/" + dir))
        if (e.path().filename().string().ends_with(suffix)) return e.path().filename();
    throw std::runtime_error("no *" + suffix + " in " + repo);
}

std::string sha256_hex(const std::string& bytes) {
    tool::Hasher h("sha256");
    h.update(bytes);
    return h.hex_digest();
}

// The one line of `out` that the run printed for its failure.
std::string failure_line(const std::string& out) {
    size_t at = out.find("Abnormal exit, error_code: ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

}  // namespace

// A metadata database that is not the one its index names fails the run as a download error
// naming the URL and both digests; a broken connection or a 5xx answer is tried again.
TEST(RepoCommand, MetadataDatabasesAreCheckedAgainstTheirIndex) {
    const std::string primary = served_metadata("dueltarget", "repodata", "-primary.sqlite.bz2");
    const std::string filelists = served_metadata("dueltarget", "repodata", "-filelists.sqlite.bz2");
    const std::string debug_primary = served_metadata("dueltarget", "debug/repodata", "-primary.sqlite.bz2");
    auto bytes = [](const std::string& repo, const std::string& dir, const std::string& name) {
        return testsupport::read_file(testsupport::served_repo(repo) + "/x86_64/" + dir + "/" + name);
    };
    const std::string stale = bytes("duelorigin", "repodata",
                                    served_metadata("duelorigin", "repodata", "-primary.sqlite.bz2"));
    std::string flipped = bytes("dueltarget", "repodata", filelists);
    flipped[flipped.size() / 2] ^= 0x01;
    const std::string stale_debug = bytes("duelorigin", "debug/repodata",
                                          served_metadata("duelorigin", "debug/repodata", "-primary.sqlite.bz2"));
    struct Case {
        const char* name;
        std::string route;  // below /t/x86_64/
        std::string body;   // what the mirror serves there
        std::string announced;
    };
    const Case cases[] = {
        {"an older build's primary", "repodata/" + primary, stale, bytes("dueltarget", "repodata", primary)},
        {"one flipped byte in the filelists", "repodata/" + filelists, flipped,
         bytes("dueltarget", "repodata", filelists)},
        {"an older debug primary", "debug/repodata/" + debug_primary, stale_debug,
         bytes("dueltarget", "debug/repodata", debug_primary)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepoProgram p;
        p.mirror.on("/t/x86_64/" + c.route, testsupport::HttpReply{200, {}, c.body});
        auto r = p.run(p.repo_args());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string line = failure_line(r.out);
        // A body longer than the index says is stopped at that size; one within it fails its digest.
        const std::string reason = c.body.size() > c.announced.size()
                                       ? "the answer is larger than the " + std::to_string(c.announced.size()) +
                                             " bytes expected"
                                       : "checksum mismatch: sha256 " + sha256_hex(c.announced) + " expected, " +
                                             sha256_hex(c.body) + " received";
        const std::string want = "Abnormal exit, error_code: 1012, error_msg: download file error: " +
                                 p.mirror.url("/t/x86_64/" + c.route) + ": " + reason;
        EXPECT_EQ(line, want) << r.out;
        const std::string log = testsupport::read_file(p.root / "tmp/orvane_tarnixer.log");
        EXPECT_NE(log.find("repo check failed: " + want.substr(want.find("download file error: "))), std::string::npos);
    }

    // A reset and a 503 before the whole file: tried again, the run as a clean one.
    RepoProgram p;
    int calls = 0;
    std::mutex mu;
    const std::string whole = bytes("dueltarget", "repodata", primary);
    p.mirror.on("/t/x86_64/repodata/" + primary, [&](const testsupport::HttpRequest&) {
        std::lock_guard lk(mu);
        ++calls;
        testsupport::HttpReply reply{200, {}, whole};
        if (calls == 1) {
            reply.body = whole.substr(0, whole.size() / 2);
            reply.announced_length = whole.size();
        } else if (calls == 2) {
            reply = testsupport::HttpReply{503, {}, "busy"};
        }
        return reply;
    });
    auto r = p.run(p.repo_args());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    {
        std::lock_guard lk(mu);  // the server's thread counted
        EXPECT_EQ(calls, 3);
    }
    const std::string log = testsupport::read_file(p.root / "tmp/orvane_tarnixer.log");
    EXPECT_NE(log.find("download of " + p.mirror.url("/t/x86_64/repodata/" + primary) + " tried again: "),
              std::string::npos);
    EXPECT_FALSE(tool::json_load_file(only_report(p.output()) / "repo.json").contains("error"));

    auto names = [](const fs::path& report) {
        std::vector<std::string> out;
        const tool::Json doc = tool::json_load_file(report / "repo.json");  // outlives the loop
        // Whole rows: they name no work folder and no time.
        for (const tool::Json& row : doc.at("mirrorset")) out.push_back(row.dump());
        return out;
    };
    const std::vector<std::string> clean_rows = names(only_report(p.output()));

    // A database that an older run left in the work folder and that is not the index's is
    // fetched again, not trusted.
    RepoProgram q;
    const fs::path planted = fs::path(q.root / "work/target") / (primary.substr(0, primary.size() - 4) + ".sqlite");
    fs::create_directories(planted.parent_path());
    fs::copy_file(testsupport::fixture_primary_db("hubrepo"), planted);
    fs::resize_file(planted, std::max<uintmax_t>(fs::file_size(planted), whole.size()));
    r = q.run(q.repo_args());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t fetched = 0;
    for (const auto& req : q.mirror.requests()) fetched += req.target == "/t/x86_64/repodata/" + primary;
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(names(only_report(q.output())), clean_rows);
    EXPECT_FALSE(tool::json_load_file(only_report(q.output()) / "repo.json").contains("error"));
}

// A package whose body never ends, passes the size its metadata gives or trickles ends its
// attempt within a bound: its pair names the URL, every other row is kept. A debug package that
// cannot be had is said in its pair's detail.
TEST(RepoCommand, PackageDownloadsAreBoundedBySizeAndRate) {
    const std::string httpd = "/t/x86_64/Packages/" + served_name("dueltarget", "Packages", "httpd-");
    const std::string real = testsupport::read_file(testsupport::served_repo("dueltarget") + "/x86_64/Packages/" +
                                                    fs::path(httpd).filename().string());
    struct Case {
        const char* name;
        std::function<testsupport::HttpReply(std::atomic<size_t>& sent)> reply;
        std::string reason;  // the start of the text after the URL
    };
    constexpr size_t kGuard = size_t{1} << 30;  // the server's own end, far past any bound
    const Case cases[] = {
        {"an endless chunked body",
         [&](std::atomic<size_t>& sent) {
             testsupport::HttpReply r;
             r.stream = [&sent](std::string& piece) {
                 piece.assign(1 << 16, 'x');
                 return (sent += piece.size()) < kGuard;
             };
             return r;
         },
         "the answer is larger than the " + std::to_string(real.size()) + " bytes expected"},
        {"a body longer than the metadata size",
         [&](std::atomic<size_t>& sent) {
             sent += real.size() + 4096;
             return testsupport::HttpReply{200, {}, real + std::string(4096, 'x')};
         },
         "the answer is larger than the " + std::to_string(real.size()) + " bytes expected"},
        {"a trickle",
         [&](std::atomic<size_t>& sent) {
             testsupport::HttpReply r;
             r.piece_pause = 0.05;
             r.stream = [&sent, &real](std::string& piece) {
                 size_t at = sent;
                 if (at >= real.size()) return false;
                 piece = real.substr(at, 16);
                 sent += piece.size();
                 return true;
             };
             return r;
         },
         "Operation too slow: less than 100000 bytes/sec transferred the last 1 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepoProgram p;
        std::atomic<size_t> sent{0};
        p.mirror.on(httpd, [&](const testsupport::HttpRequest&) { return c.reply(sent); });
        const std::string debug = "/t/x86_64/debug/Packages/" +
                                  served_name("dueltarget", "debug/Packages", "libpq-debuginfo-");
        p.mirror.on(debug, testsupport::HttpReply{404, {}, "gone"});
        // A small rate window keeps the trickle short; whole packages from 127.0.0.1 pass it.
        auto r = p.run(p.repo_args(), {{"TARNIXER_HTTP_MIN_RATE", "100000"}, {"TARNIXER_HTTP_MIN_RATE_SECONDS", "1"}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(failure_line(r.out).starts_with(
            "Abnormal exit, error_code: 1012, error_msg: download file error: " + p.mirror.url(httpd) + ": " +
            c.reason))
            << r.out;
        // What the mirror sent before the client stopped: the socket buffers at most.
        EXPECT_LT(sent.load(), size_t{64} << 20);
        tool::Json repo = tool::json_load_file(only_report(p.output()) / "repo.json");
        size_t rows = 0;
        for (const tool::Json& row : repo["mirrorset"]) {
            ++rows;
            if (row["name"] == "httpd") {
                EXPECT_EQ(row["error"]["error_code"], "1012") << row.dump();
                EXPECT_NE(row["error"]["error_msg"].get<std::string>().find(p.mirror.url(httpd)), std::string::npos);
            } else {
                EXPECT_FALSE(row.contains("error")) << row.dump();
            }
        }
        EXPECT_GT(rows, 1u);
        // The pair compared without its debug package says so in its detail, and only that pair.
        size_t with_key = 0;
        for (auto& e : fs::recursive_directory_iterator(only_report(p.output()) / "detail")) {
            if (e.path().extension() != ".json") continue;
            tool::Json detail = tool::json_load_file(e.path());
            if (!detail.contains("debuginfo_error")) continue;
            ++with_key;
            EXPECT_FALSE(detail["debuginfo_error"].contains("origin"));
            EXPECT_NE(detail["debuginfo_error"]["target"].get<std::string>().find(p.mirror.url(debug) +
                                                                                  ": answered with status 404"),
                      std::string::npos)
                << detail["debuginfo_error"].dump();
        }
        EXPECT_EQ(with_key, 1u);
    }
}

// A development package unpacked for the header comparison, and the kernel header package
// unpacked for the kernel's, is compared as a package from that same tree, fetched once, as long
// as the kept trees fit their room; the reports are those of fetching and unpacking it again.
TEST(RepoCommand, DevelopmentTreesOfTheHeaderComparisonServeTheirOwnPair) {
    std::map<std::string, std::map<std::string, std::string>> docs;
    RepoProgram p;  // one mirror: its address is in the reports
    for (const char* room : {"", "1"}) {
        SCOPED_TRACE(std::string("room ") + room);
        fs::remove_all(p.output());
        const size_t before = p.mirror.requests().size();
        tool::EnvList env{{"TARNIXER_PAIR_JOBS", "2"}};
        if (*room) env.push_back({"TARNIXER_KEPT_TREE_BYTES", room});
        auto args = p.repo_args("-api");
        args.insert(args.end(), {"-l", "3", "-abi-l", "3"});
        auto r = p.run(args, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::map<std::string, int> fetched;
        const auto requests = p.mirror.requests();
        for (size_t i = before; i < requests.size(); ++i)
            for (const char* kept : {"/libpq-devel-", "/zlib-devel-", "/kernel-headers-"})
                if (requests[i].target.find(kept) != std::string::npos && requests[i].target.ends_with(".rpm"))
                    ++fetched[requests[i].target];
        ASSERT_EQ(fetched.size(), 6u) << "both sides' libpq-devel, zlib-devel and kernel-headers";
        for (const auto& [target, times] : fetched) EXPECT_EQ(times, *room ? 2 : 1) << target;
        std::vector<fs::path> reports;
        for (auto& e : fs::directory_iterator(p.output())) reports.push_back(e.path());
        ASSERT_EQ(reports.size(), 1u);
        docs[room] = report_documents(reports[0]);
        EXPECT_TRUE(std::any_of(docs[room].begin(), docs[room].end(),
                                [](const auto& d) { return d.first.starts_with("api_result/"); }));
        // Nothing kept is left behind in the work folder.
        for (auto& e : fs::recursive_directory_iterator(p.root / "work"))
            EXPECT_EQ(e.path().string().find("__rpm__"), std::string::npos) << e.path();
    }
    ASSERT_EQ(docs[""].size(), docs["1"].size());
    for (const auto& [name, text] : docs[""]) EXPECT_EQ(text, docs["1"][name]) << name;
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
