// The repo sub-command of the built tarnixer over the served fixture pair, with a stand-in web
// service for the task states.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/command.hpp"
#include "tool/pyjson.hpp"

namespace fs = std::filesystem;

namespace {

struct RepoProgram {
    testsupport::TempDir root{"tarnixer"};
    testsupport::HttpServer mirror;
    testsupport::HttpServer web;
    std::mutex mu;
    std::vector<std::string> posted;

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
    tool::ProcessResult run(const std::vector<std::string>& args, tool::EnvList extra = {}) const {
        std::vector<std::string> cmd = {TARNIXER_PROGRAM, "-w", root / "work", "-output", output()};
        cmd.insert(cmd.end(), args.begin(), args.end());
        tool::EnvList env{{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", root.path()}, {"COLUMNS", "80"}};
        env.insert(env.end(), extra.begin(), extra.end());
        return tool::run_process(cmd, {.env = env});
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
    auto r = p.run(args, {{"in_local", ""}, {"task_id", "17"}, {"TARNIXER_LOCAL_WEB_PORT", std::to_string(p.web.port())}});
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
    bool report = false;
    for (auto& e : fs::recursive_directory_iterator(p.output())) report |= e.path().filename() == "repo.html";
    EXPECT_TRUE(report);
    EXPECT_TRUE(p.posted.empty());
}
