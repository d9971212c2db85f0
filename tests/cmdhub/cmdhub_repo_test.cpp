// The repo sub-command of the built tarnixer over the served fixture pair, with a stand-in web
// service for the task states.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "repoprogram.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/formats/pagetemplate.hpp"

using namespace repotest::preamble;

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

TEST(RepoCommand, FilesTypedOncePerContentReportAsWhenEachIsTyped) {
    // Both sides ship many files alike; libmagic's answer for one serves all, and the reports
    // must not show it.
    RepoProgram p;
    std::vector<std::string> args = p.repo_args("-api");
    args.insert(args.end(), {"-l", "3", "-abi-l", "3"});
    auto alone = p.run(args, {{"TARNIXER_MAGIC_BY_CONTENT", "0"}});
    ASSERT_EQ(alone.status, 0) << alone.out << alone.err;
    const auto each = report_documents(only_report(p.output()));
    fs::remove_all(p.output());
    auto shared = p.run(args);
    ASSERT_EQ(shared.status, 0) << shared.out << shared.err;
    const auto once = report_documents(only_report(p.output()));
    size_t details = 0;
    for (const auto& doc : each) details += doc.first.starts_with("detail/");
    EXPECT_GT(details, 0u);
    ASSERT_EQ(once.size(), each.size());
    for (const auto& [name, text] : each) EXPECT_EQ(once.at(name), text) << name;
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

// The help's example addresses for -o and -t name the folder above the architecture folders, as
// the comparison reads them: followed as shown on a mirror laid out that way, they compare.
TEST(RepoCommand, HelpsExampleAddressesReachTheRepositories) {
    RepoProgram p;
    auto help = p.run({"repo", "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::vector<std::string> examples;
    for (const std::string& word : tool::py_split(help.out))
        if (tool::starts_with(word, "http://update.orvane.org/")) examples.push_back(word);
    ASSERT_EQ(examples.size(), 4u) << help.out;
    EXPECT_EQ(examples[0], "http://update.orvane.org/ov/10.0/os/");
    EXPECT_EQ(examples[1], "http://update.orvane.org/ov/11.0/os/");
    const std::string path_one = examples[0].substr(std::string("http://update.orvane.org").size());
    const std::string path_two = examples[1].substr(std::string("http://update.orvane.org").size());
    testsupport::HttpServer mirror;
    mirror.on_folder(path_one, testsupport::served_repo("duelorigin"));
    mirror.on_folder(path_two, testsupport::served_repo("dueltarget"));
    auto r = p.run({"repo", "-o", mirror.url(path_one), "-t", mirror.url(path_two)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Abnormal exit"), std::string::npos) << r.out;
    tool::Json repo = tool::json_load_file(only_report(p.output()) / "repo.json");
    EXPECT_FALSE(repo.contains("error"));
    EXPECT_EQ(repo["summary_data"]["origin_repo"], mirror.url(path_one));
    EXPECT_FALSE(repo["mirrorset"].empty());
}

// A header pair that libclang cannot parse compared nothing: its package's rows read "NA" beside
// the error line, and nothing is filed for it; the pair beside it that parsed reads 0.
TEST(RepoCommand, FailedHeaderComparisonReadsNotApplicable) {
    RepoProgram p;
    testsupport::HttpServer mirror;
    mirror.on_folder("/o/", testsupport::served_repo("hdrfailorigin"));
    mirror.on_folder("/t/", testsupport::served_repo("hdrfailtarget"));
    auto r = p.run({"repo", "-o", mirror.url("/o"), "-t", mirror.url("/t"), "-l", "3", "-api"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path report = only_report(p.output());
    tool::Json rows = tool::json_load_file(report / "repo.json")["mirrorset"];
    std::map<std::string, tool::Json> api;
    for (const tool::Json& row : rows) api[row["name"].get<std::string>()] = row["apiRet"];
    EXPECT_EQ(api["apicrash-devel"], "NA") << rows.dump();
    EXPECT_EQ(api["apiplain-devel"], 0) << rows.dump();
    tool::Json detail = tool::json_load_file(report / "detail/apicrash-devel/apicrash-devel.json");
    EXPECT_FALSE(detail.contains("api_comp"));
    EXPECT_FALSE(detail["comp_info"].contains("ret header"));

    EXPECT_TRUE(fs::exists(report / "api_result/apiplain-1.0-1.ov1.src.rpm.json"));
    for (auto& e : fs::directory_iterator(report / "api_result"))
        EXPECT_FALSE(tool::starts_with(e.path().filename().string(), "apicrash")) << e.path();
    const std::string log = testsupport::read_file(p.root / "tmp/orvane_tarnixer.log");
    EXPECT_NE(log.find("apicrash-devel-0:1.0-1.ov1 apicrash-devel-0:2.0-1.ov1\xef\xbc\x8c"
                       "api comapre error: Error parsing translation unit.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("apiplain-devel-0:1.0-1.ov1 apiplain-devel-0:2.0-1.ov1\xef\xbc\x8c"), std::string::npos);
}
