// What webconsole does before it serves: its command line is read exactly and first (a typo of
// "-sec" would serve without the key check), and the `tarnixer` of its working folder runs only
// when no other user can have put it there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/httpserver.hpp"
#include "support/otheruser.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"

using webtest::Json;
using webtest::Service;

TEST(CommandLineTest, HelpAndRefusedLinesEndBeforeAnythingIsMade) {
    testsupport::TempDir t("webconsole-cmdline");
    const std::string usage = "usage: webconsole [-h] [-sec]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // for status 2; help goes to standard output
    };
    const std::string error = usage + "webconsole: error: unrecognized arguments: ";
    const Case cases[] = {
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-sec", "--help"}, 0, ""},
        {{"--sec"}, 2, error + "--sec\n"},
        {{"-s"}, 2, error + "-s\n"},
        {{"-se"}, 2, error + "-se\n"},
        {{"x"}, 2, error + "x\n"},
        {{"-sec", "x"}, 2, error + "x\n"},
        {{"x", "-sec"}, 2, error + "x\n"},
        {{"-sec", "-sec"}, 2, error + "-sec\n"},
        {{""}, 2, error + "\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("webconsole " + tool::py_join(c.args, " "));
        const std::string cwd = t / ("cwd" + std::to_string(++n));
        std::filesystem::create_directories(cwd);
        std::filesystem::create_directories(t / "root/tmp");
        tool::Argv argv = {WEBCONSOLE_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A port of its own: a line that served would answer there instead of ending.
        const int port = testsupport::HttpServer::unused_port();
        const tool::ProcessResult r = tool::run_process(
            argv, {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"},
                                        {"TARNIXER_SYSROOT", t / "root"},
                                        {"TARNIXER_LOCAL_WEB_PORT", std::to_string(port)}},
                   .cwd = cwd,
                   .timeout = 20});
        ASSERT_FALSE(r.timed_out) << "it served";
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(r.out.starts_with(usage)) << r.out;
            EXPECT_NE(r.out.find("-sec"), std::string::npos);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "no store, nothing else";
    }
}

namespace {

// A program that notes in `marker` that it ran.
void stand_in(const std::string& path, const std::string& marker, uid_t owner) {
    testsupport::write_file(path, "#!/bin/sh\necho \"$0\" > '" + marker + "'\n", 0755);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

}  // namespace

TEST(ProgramLookupTest, ATarnixerOfAnotherUserInTheWorkingFolderIsNotRun) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to give a file to a second user";
    testsupport::TempDir t("webconsole-lookup");
    // The service outside a build tree, with a stand-in `tarnixer` beside it: the rule after the
    // working folder's.
    const std::string bin = t / "bin";
    std::filesystem::create_directories(bin);
    std::error_code ec;
    std::filesystem::create_hard_link(WEBCONSOLE_PROGRAM, bin + "/webconsole", ec);
    if (ec) std::filesystem::copy_file(WEBCONSOLE_PROGRAM, bin + "/webconsole");
    stand_in(bin + "/tarnixer", t / "ran-beside", 0);

    struct Case {
        const char* name;
        uid_t owner;  // of ./tarnixer, in a folder of root's
        bool runs_it;
    };
    for (const Case& c :
         {Case{"root's own", 0, true}, Case{"planted by the other user", testsupport::kOtherUser, false}}) {
        SCOPED_TRACE(c.name);
        const std::string cwd = t / (c.runs_it ? "ours" : "theirs");
        std::filesystem::create_directories(cwd);
        ASSERT_EQ(::chmod(cwd.c_str(), 0755), 0);
        const std::string marker = cwd + ".ran";
        stand_in(cwd + "/tarnixer", marker, c.owner);
        ::unlink((t / "ran-beside").c_str());

        Service s({.env = {{"TARNIXER_WEBCONSOLE_TARNIXER", ""}}, .program = bin + "/webconsole", .workdir = cwd});
        Json answer = s.post_json("/api/v1/task/create", {{"taskinfo_url", "http://127.0.0.1:1/koji/taskinfo"}});
        ASSERT_EQ(answer["code"], 200) << answer.dump();
        const std::string ran = c.runs_it ? marker : t / "ran-beside";
        ASSERT_TRUE(Service::wait_for([&] { return tool::ospath::exists(ran); })) << s.log();
        EXPECT_EQ(testsupport::read_file(ran), (c.runs_it ? cwd + "/tarnixer" : bin + "/tarnixer") + "\n");
        EXPECT_EQ(tool::ospath::exists(marker), c.runs_it);
    }
}
