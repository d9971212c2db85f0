// The ovcheck program and the appcheck sub-command, standalone and on tarnixer's parser.
#include <gtest/gtest.h>

#include <filesystem>

#include "ovcheck/cli/options.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/log.hpp"
#include "support/datafile.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/command.hpp"
#include "tool/fs/dirs.hpp"

using namespace ovcheck;
using testsupport::TempDir;

TEST(OvcheckProgram, HelpListsAppcheckInBothPrograms) {
    auto own = tool::run_process({OVCHECK_PROGRAM, "--help"});
    EXPECT_EQ(own.status, 0);
    EXPECT_NE(own.out.find("usage: ovcheck"), std::string::npos);
    EXPECT_NE(own.out.find("appcheck"), std::string::npos);
    auto hub = tool::run_process({TARNIXER_PROGRAM, "--help"});
    EXPECT_EQ(hub.status, 0);
    EXPECT_NE(hub.out.find("{repo,appcheck,data,kabi,koji,rpm,origin}"), std::string::npos) << hub.out;
    auto sub = tool::run_process({TARNIXER_PROGRAM, "appcheck", "--help"});
    EXPECT_EQ(sub.status, 0);
    EXPECT_NE(sub.out.find("--target-version"), std::string::npos);
}

TEST(OvcheckProgram, StatusesOfRejectedOptionsMissingSubcommandAndErrors) {
    auto missing = tool::run_process({OVCHECK_PROGRAM, "appcheck", "--app", "x"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("the following arguments are required: --target-os, --target-version"),
              std::string::npos)
        << missing.err;
    auto none = tool::run_process({OVCHECK_PROGRAM});
    EXPECT_EQ(none.status, 1);
    TempDir d("ovcli");
    testsupport::write_file(d / "file", "x");
    auto failing = tool::run_process({OVCHECK_PROGRAM, "appcheck", "--app", "x", "--target-os", "t", "--target-version",
                                      "1", "--output", d / "file"});
    EXPECT_EQ(failing.status, 1);
    EXPECT_NE(failing.err.find("Errno"), std::string::npos) << failing.err;
    EXPECT_EQ(failing.out, "");

    // The checker's own failure (an item that is no file and no installed package) is status 3.
    auto failed = tool::run_process({OVCHECK_PROGRAM, "appcheck", "--app", "x", "--target-os", "t", "--target-version",
                                     "1", "--output", d / "out"});
    EXPECT_EQ(failed.status, 3) << failed.err;
    EXPECT_EQ(failed.out, "state: -1\n");
    EXPECT_TRUE(tool::ospath::isfile(d / "out/logs/ovcheck.log"));
    EXPECT_EQ(
        tool::read_file(d / "out/json/app_check_result.json"),
        R"([{"app_path": "x", "interface_num": 0, "func_deps_result": 1, "pkg_deps_list": [], "func_deps_list": [], )"
        R"("provides": [], "requires": [], "has_rpath": false, "error": "rpm package x dose not installed"}])");
    // tarnixer's appcheck ends with the same statuses.
    auto hub = tool::run_process({TARNIXER_PROGRAM, "appcheck", "--app", "x", "--target-os", "t", "--target-version",
                                  "1", "--origin-os", "o", "--origin-version", "1", "--output", d / "hub"});
    EXPECT_EQ(hub.status, 3) << hub.err;
    EXPECT_EQ(hub.out, "state: -1\n");
    EXPECT_TRUE(tool::ospath::isfile(d / "hub/html/assessment_report.html"));
}

// A check that ends in an error of the checker: the result file's error record carries the
// error's text as the page shows it (its other values read as a pass), and the page says the
// check failed and why, naming the applications left without a verdict.
TEST(OvcheckProgram, AFailedCheckSaysSoOnItsPage) {
    TempDir d("ovfail");
    const std::string appdir = d / "appdir";
    tool::fs::makedirs(appdir);
    testsupport::write_file(appdir + "/tool", tool::read_file("/bin/true"), 0755);
    const std::string fake = d / "fake.rpm";
    testsupport::write_file(fake, "not a package\n");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string app;
        std::string reason;
    } cases[] = {
        {"unreachable repository",
         {"--repo-url", "http://127.0.0.1:1/x"},
         appdir,
         "获取http://127.0.0.1:1/x/repodata/repomd.xml网络数据失败"},
        {"no data file to be had",
         {"--db-url", "http://127.0.0.1:1/"},
         appdir,
         "文件http://127.0.0.1:1/o1-ovb21.db下载失败"},
        {"no such application", {}, "/nonexistent", "rpm package /nonexistent dose not installed"},
        {"a text file named as a package", {}, fake, "无法识别或不支持的文件类型" + fake},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = d / ("out" + std::to_string(n++));
        tool::Argv argv = {OVCHECK_PROGRAM,    "appcheck", "--app",       c.app, "--target-os",      "ovb",
                           "--target-version", "21",       "--origin-os", "o",   "--origin-version", "1",
                           "--output",         out};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto run = tool::run_process(argv);
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_EQ(run.out, "state: -1\n");
        EXPECT_EQ(tool::read_file(out + "/json/app_check_result.json"),
                  R"([{"app_path": )" + tool::json_dumps(tool::Json(c.app)) +
                      R"(, "interface_num": 0, "func_deps_result": 1, "pkg_deps_list": [], "func_deps_list": [], )"
                      R"("provides": [], "requires": [], "has_rpath": false, "error": )" +
                      tool::json_dumps(tool::Json(c.reason)) + "}]");
        const std::string html = tool::read_file(out + "/html/assessment_report.html");
        EXPECT_NE(html.find("<div class=\"card check-failed\" role=\"alert\">"), std::string::npos);
        EXPECT_NE(html.find("<td class=\"failure-reason\">" + c.reason + "</td>"), std::string::npos) << html;
        EXPECT_NE(html.find("<div class=\"unchecked-app\">" + c.app + "</div>"), std::string::npos);
    }
}

// A user name and password in the repository or data-file URL reach neither the console nor any
// file of the output: the failure names the URL without them.
TEST(OvcheckProgram, PasswordsInUrlsAreNeitherPrintedNorStored) {
    TempDir d("ovpass");
    const std::string appdir = d / "appdir";
    tool::fs::makedirs(appdir);
    testsupport::write_file(appdir + "/tool", tool::read_file("/bin/true"), 0755);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {"repository",
         {"--repo-url", "http://alice:s3cretPW@127.0.0.1:1/x"},
         "获取http://127.0.0.1:1/x/repodata/repomd.xml网络数据失败"},
        {"data file", {"--db-url", "http://alice:s3cretPW@127.0.0.1:1/"}, "文件http://127.0.0.1:1/o1-ovb21.db下载失败"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = d / ("out" + std::to_string(n++));
        tool::Argv argv = {OVCHECK_PROGRAM,    "appcheck", "--app",        appdir, "--target-os",      "ovb",
                           "--target-version", "21",       "--origin-os",  "o",    "--origin-version", "1",
                           "--output",         out,        "--console-log"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto run = tool::run_process(argv);
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_EQ((run.out + run.err).find("s3cretPW"), std::string::npos) << run.out << run.err;
        EXPECT_NE(tool::read_file(out + "/json/app_check_result.json").find(tool::json_dumps(tool::Json(c.reason))),
                  std::string::npos);
        size_t files = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
            if (!e.is_regular_file()) continue;
            ++files;
            EXPECT_EQ(tool::read_file(e.path()).find("s3cretPW"), std::string::npos) << e.path();
        }
        EXPECT_GE(files, 3u);
    }
}

TEST(Options, AppcheckFillsTheConfigurationAndLogging) {
    TempDir d("ovcli");
    tool::Json saved = LOGGING_CONFIG_DEFAULTS();
    conf().rwconf = tool::Json::object();
    std::vector<std::string> apps;
    set_check_driver([&](const std::vector<std::string>& a) { apps = a; });
    // clang-format off
    Options({"appcheck", "--app", "/opt/a,pkg-1-1.x86_64", "--target-os", "tos", "--target-version", "2-1",
             "--origin-os", "oos", "--origin-version", "1", "--arch", "aarch64", "--repo-url", "http://r/a,http://r/b/",
             "--db-url", "http://db/", "--output", d / "out", "--installed"});
    // clang-format on
    set_check_driver(nullptr);
    EXPECT_EQ(apps, (std::vector<std::string>{"/opt/a", "pkg-1-1.x86_64"}));
    EXPECT_EQ(conf().app_check_path(), "/opt/a,pkg-1-1.x86_64");
    EXPECT_EQ(conf().src_os(), "oos1");
    EXPECT_EQ(conf().dest_os(), "tos21");
    EXPECT_EQ(conf().arch(), "aarch64");
    EXPECT_EQ(conf().repo_url(), (std::vector<std::string>{"http://r/a/", "http://r/b/"}));
    EXPECT_EQ(conf().base_url(), "http://db/");
    EXPECT_EQ(conf().output(), d / "out");
    EXPECT_FALSE(conf().console_log());
    EXPECT_EQ(conf().rwconf["installed"], true);
    EXPECT_EQ(LOGGING_CONFIG_DEFAULTS()["handlers"]["default"]["filename"], d / "out/logs/ovcheck.log");
    logger().info("logged after appcheck");
    EXPECT_NE(tool::read_file(d / "out/logs/ovcheck.log").find("logged after appcheck"), std::string::npos);
    logger().set_handlers({});
    LOGGING_CONFIG_DEFAULTS() = saved;
    conf().rwconf = tool::Json::object();
}

TEST(Options, OnTarnixersParserTheOutputDefaultsToItsOutputDirectory) {
    TempDir d("ovcli");
    tool::Json saved = LOGGING_CONFIG_DEFAULTS();
    conf().rwconf = tool::Json::object();
    tool::argparse::ArgumentParser parser("tarnixer");
    auto& sub = parser.add_subparsers();
    Options options(sub, d / "hub-output");
    auto ns = parser.parse_args({"appcheck", "--app", "x", "--target-os", "t", "--target-version", "1",
                                 "--console-log"});
    EXPECT_EQ(ns.get("output"), d / "hub-output");
    ASSERT_TRUE(ns.func);
    EXPECT_EQ(ns.func->name, "run_appcheck");
    testing::internal::CaptureStdout();
    ns.func->call(ns);
    logger().info("to the console too");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("to the console too"), std::string::npos);
    EXPECT_TRUE(conf().console_log());
    EXPECT_TRUE(tool::ospath::isdir(d / "hub-output/logs"));
    logger().set_handlers({});
    LOGGING_CONFIG_DEFAULTS() = saved;
    conf().rwconf = tool::Json::object();
}

// Without TARNIXER_OVCHECK_ROOT both entries find the data root of the tree they lie in: the
// build tree's share folder (tarnixer at its top, ovcheck one folder down), else the installed
// one beside the program. The release-pair data file there is the one the check uses.
TEST(OvcheckProgram, BothEntriesFindTheDataRootFromTheBuildTreeAndInstalled) {
    TempDir d("ovroot");
    testsupport::write_file(d / "app/README", "text only");
    const struct {
        const char* name;
        std::string program;  // copied from the build
        std::string place;    // below d
        bool build_tree;      // CMakeCache.txt at the top of d/tree
    } cases[] = {
        {"tarnixer at the top of a build tree", TARNIXER_PROGRAM, "tree/tarnixer", true},
        {"ovcheck one folder down a build tree", OVCHECK_PROGRAM, "tree/ovcheck/ovcheck", true},
        {"tarnixer installed", TARNIXER_PROGRAM, "tree/bin/tarnixer", false},
        {"ovcheck installed", OVCHECK_PROGRAM, "tree/bin/ovcheck", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool::fs::remove_tree(d / "tree");
        const std::string program = d / c.place;
        testsupport::write_file(program, tool::read_file(c.program), 0755);
        if (c.build_tree) testsupport::write_file(d / "tree/CMakeCache.txt", "");
        tool::fs::makedirs(d / "tree/share/orvane-tarnixer/ovcheck/db");
        testsupport::write_datafile(d / "tree/share/orvane-tarnixer/ovcheck/db/O1-T1.db", {});
        const std::string out = d / ("out" + std::to_string(n++));
        auto run = tool::run_process({program, "appcheck", "--app", d / "app", "--origin-os", "O", "--origin-version",
                                      "1", "--target-os", "T", "--target-version", "1", "--output", out},
                                     {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"},
                                                           {"TARNIXER_SYSROOT", testsupport::test_root()}}});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out.ends_with("state: 1\n")) << run.out;
        EXPECT_EQ(tool::json_load_file(out + "/json/app_check_result.json")[0]["func_deps_result"], 1);
        EXPECT_EQ(tool::read_file(out + "/logs/ovcheck.log").find("dose not exist"), std::string::npos);
    }
}
