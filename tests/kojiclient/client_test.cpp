// The koji client on the command lines the package check runs, against the test hub: what it
// prints (read the way the check reads it), which files it downloads, and the values it refuses.
#include "kojiclient/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "support/fixtures.hpp"
#include "support/kojihub.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/config/programs.hpp"
#include "tool/net/http.hpp"
#include "tool/net/xmlrpc.hpp"

namespace {

using testsupport::HubFile;
using testsupport::KojiHub;
using testsupport::TempDir;
using tool::Json;

// The exit status and both output streams of one client process, kept apart because errors must
// not show up on stdout.
struct KojiRun {
    int status = 0;
    std::string out, err;
};

// The program itself, started as the check starts it: its argument vector and working directory.
KojiRun koji(const std::vector<std::string>& args, const std::string& cwd) {
    // KOJI_PROGRAM comes from the build, so the tests run the client just built and not one
    // installed on the machine.
    tool::Argv argv = {KOJI_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    tool::SpawnOptions o;
    // The client downloads into its working directory, so this choice decides where the files
    // land.
    o.cwd = cwd;
    o.env = tool::Command::shell_env();
    // Ends a client that hangs, so that it fails its test instead of stopping the whole run.
    o.timeout = 120;
    tool::ProcessResult r = tool::run_process(argv, o);
    return {r.status, r.out, r.err};
}

// ---- the output as the check reads it ----

std::string trim(const std::string& s) {
    // Text of nothing but blanks has no first position and gives "". Otherwise both ends are kept:
    // in " a b " they are 1 and 3, so three characters are taken.
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The line breaks are dropped. A final line without one still counts, and a break at the very end
// adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The last matching line wins, and its value is what follows its last ": ". For "Build Target:
// ov10" that separator is at 12, so the text from 14 on, "ov10", is the tag. Without such a line
// the result is empty.
std::optional<std::string> tag_of(const std::string& out) {
    std::optional<std::string> tag;
    for (const std::string& raw : lines_of(out)) {
        std::string l = trim(raw);
        if (l.starts_with("Build Target") || l.starts_with("Build Tag")) tag = l.substr(l.rfind(": ") + 2);
    }
    return tag;
}

// Looks for the names anywhere in the output, not as whole words, so a file name containing an
// architecture would count as well. The result follows the order of this list, not that of the
// output.
std::vector<std::string> archs_of(const std::string& out) {
    std::vector<std::string> archs;
    for (const char* a : {"noarch", "aarch64", "x86_64", "i686", "loongarch64", "mips64el"})
        if (out.find(a) != std::string::npos) archs.push_back(a);
    // noarch counts only when it stands alone: noarch with x86_64 gives x86_64, while noarch by
    // itself stays. It is first in the list, so looking at the front is enough.
    if (archs.size() > 1 && archs.front() == "noarch") archs.erase(archs.begin());
    return archs;
}

// The package name must appear somewhere in the output; then the last line ending in ".src" gives
// the build name, "a-1-1.src" becoming "a-1-1". Output that lists no source package gives no
// build.
std::optional<std::string> latest_of(const std::string& out, const std::string& pkg) {
    if (out.find(pkg) == std::string::npos) return std::nullopt;
    std::optional<std::string> nvr;
    for (const std::string& l : lines_of(out))
        if (l.ends_with(".src")) nvr = l.substr(0, l.find(".src"));
    return nvr;
}

// A set, since directory order is unspecified and the tests compare names, not order.
std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Each test has a hub of its own, with its own tasks, builds and recorded requests. A test fills
// the hub first, then runs the client on the options from cli() and judges its output with the
// helpers above.
class KojiClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        hello = testsupport::fixture_rpm("fixture-hello-0.9-1.ov1.x86_64.rpm");
        hello_debug = testsupport::fixture_rpm("fixture-hello-debuginfo-0.9-1.ov1.x86_64.rpm");
        plain = testsupport::fixture_rpm("fixture-noarch-1.2.3-4.ov1.noarch.rpm");
        srpm = testsupport::fixture_srpm("fixture-hello-0.9-1.ov1.src.rpm");
        plain_srpm = testsupport::fixture_srpm("fixture-noarch-1.2.3-4.ov1.src.rpm");
    }

    // One source package built for x86_64 and aarch64 (copies of the x86_64 files stand in)
    // with split debug information, a debug source package and a noarch subpackage.
    std::vector<HubFile> hello_build(const std::string& vr = "0.9-1.ov1") const {
        // Each pair is a real file and the name the hub offers it under, so content and name need
        // not agree: the debugsource package has the bytes of the debuginfo one. aarch64 has no
        // debugsource package, which the expected lists below reflect.
        return {{hello, "fixture-hello-" + vr + ".x86_64.rpm"},
                {hello_debug, "fixture-hello-debuginfo-" + vr + ".x86_64.rpm"},
                {hello_debug, "fixture-hello-debugsource-" + vr + ".x86_64.rpm"},
                {plain, "fixture-hello-doc-" + vr + ".noarch.rpm"},
                {hello, "fixture-hello-" + vr + ".aarch64.rpm"},
                {hello_debug, "fixture-hello-debuginfo-" + vr + ".aarch64.rpm"},
                {srpm, "fixture-hello-" + vr + ".src.rpm"}};
    }

    // The client options the check derives from a task page: the text before "koji".
    std::vector<std::string> cli(long long task, std::vector<std::string> rest) const {
        // Everything before the first "koji" of the task address is the base; it ends in a slash,
        // so "kojihub" and "kojifiles" can be appended directly. The task number matters for the
        // address alone, and tests that concern no task pass 1.
        std::string url = hub.task_url(task);
        std::string base = url.substr(0, url.find("koji"));
        std::vector<std::string> v = {"--server=" + base + "kojihub", "--topurl=" + base + "kojifiles"};
        v.insert(v.end(), rest.begin(), rest.end());
        return v;
    }

    // Declared before the package paths and built anew for each test, as GoogleTest creates a new
    // fixture object every time.
    KojiHub hub;
    std::string hello, hello_debug, plain, srpm, plain_srpm;
};

// Plays through the sequence of one check: find the tag and the architectures of a task, find the
// latest tagged build, then download both sides. The values the later commands use are the ones
// the earlier outputs are expected to give.
TEST_F(KojiClientTest, FiveCommandsAsTheCheckRunsThem) {
    // The task builds version 1.0 while the tag holds 0.9, so a file from the wrong side would
    // show by its name.
    hub.add_build_task(1001, "ov10", hello_build("1.0-1.ov1"));
    hub.tag_build("ov10", hub.add_build("fixture-hello-0.9-1.ov1", hello_build()));
    TempDir work("kc");

    KojiRun tag = koji(cli(1001, {"taskinfo", "1001", "--verbose"}), work.path());
    ASSERT_EQ(tag.status, 0) << tag.err;
    EXPECT_EQ(tag.err, "");
    EXPECT_EQ(tag_of(tag.out), "ov10");

    KojiRun archs = koji(cli(1001, {"taskinfo", "1001", "--recurse"}), work.path());
    ASSERT_EQ(archs.status, 0) << archs.err;
    // The build also has a noarch subpackage; archs_of() drops it beside the other two.
    EXPECT_EQ(archs_of(archs.out), (std::vector<std::string>{"aarch64", "x86_64"})) << archs.out;

    KojiRun latest = koji(cli(1001, {"list-tagged", "ov10", "fixture-hello", "--latest", "--rpms", "--inherit"}),
                          work.path());
    ASSERT_EQ(latest.status, 0) << latest.err;
    EXPECT_EQ(latest_of(latest.out, "fixture-hello"), "fixture-hello-0.9-1.ov1");

    // Two directories, because the client writes into its working directory and the two downloads
    // must not mix.
    std::string target = work / "target", origin = work / "origin";
    std::filesystem::create_directory(target);
    std::filesystem::create_directory(origin);
    // No --debuginfo here: download-task brings the debug packages unasked, while download-build
    // below needs the option for them.
    KojiRun task = koji(cli(1001, {"download-task", "1001", "--noprogress", "--arch=noarch", "--arch=x86_64"}), target);
    ASSERT_EQ(task.status, 0) << task.err;
    EXPECT_EQ(task.err, "");
    // The aarch64 and source packages of the task are left out, as neither was named by --arch.
    EXPECT_EQ(files_in(target), (std::set<std::string>{"fixture-hello-1.0-1.ov1.x86_64.rpm",
                                                       "fixture-hello-debuginfo-1.0-1.ov1.x86_64.rpm",
                                                       "fixture-hello-debugsource-1.0-1.ov1.x86_64.rpm",
                                                       "fixture-hello-doc-1.0-1.ov1.noarch.rpm"}));
    // The names alone would not show a cut or swapped file, so the bytes are compared with the
    // fixture.
    EXPECT_EQ(testsupport::read_file(target + "/fixture-hello-1.0-1.ov1.x86_64.rpm"), testsupport::read_file(hello));

    KojiRun build = koji(cli(1001, {"download-build", "fixture-hello-0.9-1.ov1", "--debuginfo", "--noprogress",
                                    "--arch=noarch", "--arch=x86_64"}),
                         origin);
    ASSERT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(files_in(origin), (std::set<std::string>{"fixture-hello-0.9-1.ov1.x86_64.rpm",
                                                       "fixture-hello-debuginfo-0.9-1.ov1.x86_64.rpm",
                                                       "fixture-hello-debugsource-0.9-1.ov1.x86_64.rpm",
                                                       "fixture-hello-doc-0.9-1.ov1.noarch.rpm"}));
    EXPECT_EQ(testsupport::read_file(origin + "/fixture-hello-debuginfo-0.9-1.ov1.x86_64.rpm"),
              testsupport::read_file(hello_debug));
}

TEST_F(KojiClientTest, TaskinfoTagLines) {
    hub.add_build_task(1001, "ov10", hello_build());
    TempDir work("kc");
    // The build task names its target, a subtask its build tag.
    EXPECT_EQ(tag_of(koji(cli(1001, {"taskinfo", "1001", "--verbose"}), work.path()).out), "ov10");
    // 1002 is the first subtask the hub created for task 1001. The short option -v has to do the
    // same as --verbose.
    EXPECT_EQ(tag_of(koji(cli(1002, {"taskinfo", "-v", "1002"}), work.path()).out), "ov10-build");
    // Without --verbose no parameters are shown.
    EXPECT_EQ(tag_of(koji(cli(1001, {"taskinfo", "1001"}), work.path()).out), std::nullopt);
    // Verbose output lists the files of the task as Koji lays them out.
    KojiRun child = koji(cli(1002, {"taskinfo", "--verbose", "1002"}), work.path());
    // The first directory is the last four digits of the task number and the second the full
    // number. For 1002 the two are equal; subtask 12346 lies in 2346/12346.
    EXPECT_NE(child.out.find("work/tasks/1002/1002/fixture-hello-0.9-1.ov1.x86_64.rpm"), std::string::npos)
        << child.out;
}

TEST_F(KojiClientTest, TaskinfoArchitectures) {
    // The expected architectures are in the order of archs_of(), not in the order of the subtasks.
    struct Case {
        const char* name;
        std::vector<testsupport::TaskChild> children;
        std::vector<std::string> archs;
    };
    // File names of the subtasks are not shown: a package named after an architecture stays out.
    std::vector<Case> cases = {
        {"two architectures",
         {{"x86_64", {hello}}, {"i686", {{hello, "fixture-hello-0.9-1.ov1.i686.rpm"}}}},
         {"x86_64", "i686"}},
        {"noarch only", {{"noarch", {plain}}}, {"noarch"}},
        {"package named after an architecture", {{"x86_64", {{hello, "tool-for-aarch64-1-1.x86_64.rpm"}}}}, {"x86_64"}},
        {"no subtasks", {}, {}},
    };
    TempDir work("kc");
    // The rows are 100 numbers apart, which leaves room for the subtasks numbered after each task.
    long long id = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.add_task(id, "ov10", c.children);
        KojiRun r = koji(cli(id, {"taskinfo", std::to_string(id), "--recurse"}), work.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(archs_of(r.out), c.archs) << r.out;
        id += 100;
    }
    // A task page of a subtask itself names its architecture.
    hub.add_build_task(3001, "ov10", {{hello, "fixture-hello-0.9-1.ov1.aarch64.rpm"}});
    // 3002 is the subtask of 3001 and has no subtasks to list, so the architecture must come from
    // the task itself.
    EXPECT_EQ(archs_of(koji(cli(3002, {"taskinfo", "3002", "--recurse"}), work.path()).out),
              (std::vector<std::string>{"aarch64"}));
}

TEST_F(KojiClientTest, ListTaggedLatestBuild) {
    // The builds are created in one order and tagged in another step, with an unrelated package
    // tagged between them. The listing must show the newer build of the named package and nothing
    // of the other two.
    int old_build = hub.add_build("fixture-hello-0.9-1.ov1", hello_build());
    int new_build = hub.add_build("fixture-hello-1.0-1.ov1", hello_build("1.0-1.ov1"));
    hub.tag_build("ov10", old_build);
    hub.tag_build("ov10", hub.add_build("fixture-noarch-1.2.3-4.ov1", {plain, plain_srpm}));
    hub.tag_build("ov10", new_build);
    TempDir work("kc");

    KojiRun r = koji(cli(1, {"list-tagged", "ov10", "fixture-hello", "--latest", "--rpms", "--inherit"}), work.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole output is compared: one line for each of the seven packages, sorted by name, debug
    // packages included, with no heading that a reader would have to skip.
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{
                  "fixture-hello-1.0-1.ov1.aarch64", "fixture-hello-1.0-1.ov1.src", "fixture-hello-1.0-1.ov1.x86_64",
                  "fixture-hello-debuginfo-1.0-1.ov1.aarch64", "fixture-hello-debuginfo-1.0-1.ov1.x86_64",
                  "fixture-hello-debugsource-1.0-1.ov1.x86_64", "fixture-hello-doc-1.0-1.ov1.noarch"}));
    // The source package is the second line here, which shows that latest_of() does not depend on
    // its position.
    EXPECT_EQ(latest_of(r.out, "fixture-hello"), "fixture-hello-1.0-1.ov1");

    // A package the tag does not hold: nothing, and no failure.
    KojiRun none = koji(cli(1, {"list-tagged", "ov10", "absent", "--latest", "--rpms", "--inherit"}), work.path());
    // Not finding the package is an ordinary answer, so the status is 0 and the caller learns it
    // from the empty output.
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");

    // An unknown tag is the hub's fault: a message on stderr, nothing on stdout.
    KojiRun bad = koji(cli(1, {"list-tagged", "nosuch", "fixture-hello", "--latest", "--rpms", "--inherit"}),
                       work.path());
    // Status 1 is for a request that was refused or failed; status 2, as further down, is for a
    // command line the client does not accept.
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("Invalid tagInfo: 'nosuch'"), std::string::npos) << bad.err;

    // Other listings are not offered.
    KojiRun partial = koji(cli(1, {"list-tagged", "ov10", "fixture-hello", "--latest"}), work.path());
    // --rpms and --inherit are both missing; the message has to name at least the latter.
    EXPECT_EQ(partial.status, 2);
    EXPECT_NE(partial.err.find("--inherit"), std::string::npos) << partial.err;
}

TEST_F(KojiClientTest, DownloadTaskArchitectures) {
    hub.add_build_task(1001, "ov10", hello_build());
    // The number has five digits so that the directory of its subtask differs from the subtask's
    // full number.
    hub.add_build_task(12345, "ov10", {plain, plain_srpm});
    struct Case {
        const char* name;
        long long task;
        std::vector<std::string> args;
        std::set<std::string> files;
    };
    // The second row asks for an architecture the task does not have and still succeeds, because
    // --arch=noarch finds the package. The third shows that without --arch the source package
    // comes too.
    std::vector<Case> cases = {
        {"aarch64 with noarch",
         1001,
         {"--arch=noarch", "--arch=aarch64"},
         {"fixture-hello-0.9-1.ov1.aarch64.rpm", "fixture-hello-debuginfo-0.9-1.ov1.aarch64.rpm",
          "fixture-hello-doc-0.9-1.ov1.noarch.rpm"}},
        {"noarch task asked for aarch64",
         12345,
         {"--arch=noarch", "--arch=aarch64"},
         {"fixture-noarch-1.2.3-4.ov1.noarch.rpm"}},
        {"every RPM without --arch",
         12345,
         {},
         {"fixture-noarch-1.2.3-4.ov1.noarch.rpm", "fixture-noarch-1.2.3-4.ov1.src.rpm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row, so files of an earlier row cannot be taken for this one's.
        TempDir d("kc");
        std::vector<std::string> args = {"download-task", std::to_string(c.task), "--noprogress"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        KojiRun r = koji(cli(c.task, args), d.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(files_in(d.path()), c.files);
    }
    // Task 12345's files live below work/tasks/2345/12346 (the subtask's directory).
    bool asked = false;
    // Searches what the hub was really asked for, since the downloaded names would not show which
    // directory they came from.
    for (const auto& req : hub.server().requests())
        asked |= req.target == "/kojifiles/work/tasks/2346/12346/fixture-noarch-1.2.3-4.ov1.noarch.rpm";
    EXPECT_TRUE(asked);

    // A task without files of the architecture: exit 1 and a message.
    TempDir d("kc");
    // The task has a noarch and a source package. Without --arch=noarch beside it, asking for i686
    // does not fall back to either.
    KojiRun none = koji(cli(12345, {"download-task", "12345", "--arch=i686"}), d.path());
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("No files for download found."), std::string::npos);
    EXPECT_TRUE(files_in(d.path()).empty());
}

TEST_F(KojiClientTest, DownloadBuildDebuginfoOnlyWhenAsked) {
    hub.add_build("fixture-hello-0.9-1.ov1", hello_build());
    // Three directories, one for each way of naming the build and its options.
    TempDir with("kc"), without("kc"), id("kc");
    KojiRun a = koji(cli(1, {"download-build", "fixture-hello-0.9-1.ov1", "--debuginfo", "--arch=aarch64"}),
                     with.path());
    ASSERT_EQ(a.status, 0) << a.err;
    // No noarch package, as noarch was not asked for: it does not come along with another
    // architecture.
    EXPECT_EQ(files_in(with.path()), (std::set<std::string>{"fixture-hello-0.9-1.ov1.aarch64.rpm",
                                                            "fixture-hello-debuginfo-0.9-1.ov1.aarch64.rpm"}));
    // The options come before the build name here and after it above; both orders have to work.
    KojiRun b = koji(cli(1, {"download-build", "--arch=noarch", "--arch=x86_64", "fixture-hello-0.9-1.ov1"}),
                     without.path());
    ASSERT_EQ(b.status, 0) << b.err;
    // Both the debuginfo and the debugsource package are held back without --debuginfo.
    EXPECT_EQ(files_in(without.path()),
              (std::set<std::string>{"fixture-hello-0.9-1.ov1.x86_64.rpm", "fixture-hello-doc-0.9-1.ov1.noarch.rpm"}));
    bool asked = false;
    // Build files lie below the name, version, release and architecture as separate directories,
    // unlike the files of a task.
    for (const auto& req : hub.server().requests())
        asked |= req.target ==
                 "/kojifiles/packages/fixture-hello/0.9/1.ov1/noarch/fixture-hello-doc-0.9-1.ov1.noarch.rpm";
    EXPECT_TRUE(asked);
    // A build id serves as well as its name.
    KojiRun c = koji(cli(1, {"download-build", "1", "--arch=noarch", "-q"}), id.path());
    ASSERT_EQ(c.status, 0) << c.err;
    // -q silences the list of downloads, so a successful run prints nothing at all.
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(files_in(id.path()), (std::set<std::string>{"fixture-hello-doc-0.9-1.ov1.noarch.rpm"}));

    // The directory still holds the file of the run before, so this checks the status and the
    // message and not the files.
    KojiRun missing = koji(cli(1, {"download-build", "nosuch-1-1", "--debuginfo"}), id.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("No such build: nosuch-1-1"), std::string::npos) << missing.err;
}

// ---- refused values --------------------------------------------------------------------------

struct InProcess {
    // The same three results as KojiRun, for a client that runs inside the test program.
    int status;
    std::string out, err;
};

// Calls the client's entry function with string streams and passes the download directory as an
// argument, so no process is started and the test's own working directory stays as it is.
InProcess run_client(const std::vector<std::string>& args, const std::string& dir) {
    std::ostringstream out, err;
    int status = kojiclient::run(args, out, err, dir);
    return {status, out.str(), err.str()};
}

// Refused values must fail while the command line is read: the hub records its calls, and none may
// have arrived by the end.
TEST_F(KojiClientTest, HostileArgumentsRefusedBeforeAnyCall) {
    hub.add_build_task(1001, "ov10", hello_build());
    hub.add_build("fixture-hello-0.9-1.ov1", hello_build());
    // Status 1 means that the command was understood and a value refused, status 2 that the
    // command line itself is not valid.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    // Some rows use "--" so that a value with a leading dash reaches the value check instead of
    // being read as an option.
    std::vector<Case> cases = {
        {"task id with a letter", {"taskinfo", "12a", "--verbose"}, 1},
        {"task id as a path", {"download-task", "../1001", "--arch=x86_64"}, 1},
        {"negative task id", {"download-task", "--", "-1"}, 1},
        {"empty task id", {"taskinfo", ""}, 1},
        {"task id in hex", {"taskinfo", "0x10"}, 1},
        {"architecture with a dash", {"download-task", "1001", "--arch=x86-64"}, 1},
        {"architecture as a path", {"download-build", "fixture-hello-0.9-1.ov1", "--arch=../x"}, 1},
        {"empty architecture", {"download-task", "1001", "--arch="}, 1},
        {"tag with a slash", {"list-tagged", "ov10/../x", "bash", "--latest", "--rpms", "--inherit"}, 1},
        {"empty tag", {"list-tagged", "", "bash", "--latest", "--rpms", "--inherit"}, 1},
        {"tag like an option", {"list-tagged", "--latest", "--rpms", "--inherit", "--", "-tag", "bash"}, 1},
        {"package with a slash", {"list-tagged", "ov10", "a/b", "--latest", "--rpms", "--inherit"}, 1},
        {"build like an option", {"download-build", "--", "-x"}, 1},
        {"build with a slash", {"download-build", "../fixture-hello-0.9-1.ov1"}, 1},
        {"unknown option", {"download-task", "1001", "--output=/tmp"}, 2},
        {"unknown command", {"call", "getTaskInfo"}, 2},
    };
    TempDir d("kc");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server options are valid and the hub holds the task and the build, so the argument
        // of the row is the one thing left to refuse.
        std::vector<std::string> args = cli(1001, c.args);
        InProcess r = run_client(args, d.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        // Either prefix will do: a refused value gives an error line, and a wrong command line may
        // give the usage text.
        EXPECT_TRUE(r.err.starts_with("koji: error: ") || r.err.starts_with("Usage: ")) << r.err;
    }
    // Checked once after the loop, which covers all the rows together.
    EXPECT_TRUE(hub.calls().empty());
    EXPECT_TRUE(files_in(d.path()).empty());
    // Hub addresses are http or https only.
    EXPECT_EQ(run_client({"--server=file:///etc/passwd", "taskinfo", "1"}, d.path()).status, 2);
    // There is no default hub: without --server the command line is incomplete.
    EXPECT_EQ(run_client({"taskinfo", "1"}, d.path()).status, 2);
}

// A hub address is read as every http(s) URL of the programs is: the scheme in any letter case, and
// something after it.
TEST_F(KojiClientTest, HubAddressesReadAsEveryHttpUrl) {
    hub.add_build_task(1001, "ov10", hello_build());
    TempDir d("kc");
    const std::string base = hub.base_url();  // http://127.0.0.1:port
    // Replaces the first four characters, "http", and keeps the rest of the address, so the letter
    // case of the scheme is the single change.
    const std::string upper = "HTTP" + base.substr(4);
    InProcess r = run_client({"--server=" + upper + "/kojihub", "--topurl=" + upper + "/kojifiles", "taskinfo", "1001",
                              "--verbose"},
                             d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tag_of(r.out), "ov10");
    // A scheme with nothing after it is refused like a foreign one, for both options.
    for (const char* refused : {"--server=http://", "--server=https://", "--topurl=http://", "--server=ftp://h/x"}) {
        SCOPED_TRACE(refused);
        InProcess no = run_client({refused, "taskinfo", "1001"}, d.path());
        EXPECT_EQ(no.status, 2);
        EXPECT_NE(no.err.find("must be an http or https URL"), std::string::npos) << no.err;
    }
}

// The arguments are in order here and the hub's answers are not. Names from the hub become file
// names and output lines, so they are checked as strictly as the command line.
TEST_F(KojiClientTest, HostileHubAnswersRefused) {
    hub.add_build_task(1001, "ov10", hello_build());
    TempDir top("kc");
    // The client works one level down, so that a name climbing out with "../" would leave its file
    // in `top`, where the check below would find it.
    std::string dir = top / "in";
    std::filesystem::create_directory(dir);
    // Two dots are refused anywhere in a name, even in "a..b.x86_64.rpm", where they would not
    // lead to another directory.
    for (const char* name : {"../escape.x86_64.rpm", "sub/dir.x86_64.rpm", "..x86_64.rpm", "", "a..b.x86_64.rpm"}) {
        SCOPED_TRACE(name);
        // The good name comes first in the answer, so a client that checked and downloaded name by
        // name would have written it already.
        hub.on("listTaskOutput", [name](const Json&) {
            return Json::array({"fixture-hello-0.9-1.ov1.x86_64.rpm", name});
        });
        KojiRun r = koji(cli(1001, {"download-task", "1001", "--arch=x86_64"}), dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Refusing the hub's file name"), std::string::npos) << r.err;
        // Nothing written, not even the good file: names are checked before any download.
        EXPECT_TRUE(files_in(dir).empty());
        EXPECT_EQ(files_in(top.path()), std::set<std::string>{"in"});
    }

    // Pieces of RPM entries that would make paths or forge lines.
    struct Entry {
        const char* name;
        Json rpm;
    };
    // The release with a line break would print "bash-9-9.src" as a line of its own, which
    // latest_of() would take for the source package. The last two rows lack a field or have a
    // number where a text is expected.
    std::vector<Entry> entries = {
        {"name with a slash", Json{{"name", "../x"}, {"version", "1"}, {"release", "1"}, {"arch", "src"}}},
        {"release with a newline",
         Json{{"name", "x"}, {"version", "1"}, {"release", "1\nbash-9-9.src"}, {"arch", "src"}}},
        {"arch missing", Json{{"name", "x"}, {"version", "1"}, {"release", "1"}}},
        {"version not text", Json{{"name", "x"}, {"version", 1}, {"release", "1"}, {"arch", "src"}}},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        // The same bad entry goes to both commands that read RPM entries, first as the tag's
        // latest package and then as a package of a build.
        hub.set_latest("ov10", Json::array({e.rpm}), Json::array());
        KojiRun lt = koji(cli(1, {"list-tagged", "ov10", "x", "--latest", "--rpms", "--inherit"}), dir);
        EXPECT_EQ(lt.status, 1);
        EXPECT_EQ(lt.out, "");
        // The build itself is well formed, so the refusal has to come from the RPM entry.
        hub.on("getBuild", [](const Json&) {
            return Json{{"id", 7}, {"name", "x"}, {"version", "1"}, {"release", "1"}};
        });
        // The entry is copied into the handler, which stays registered after this round of the
        // loop.
        hub.on("listRPMs", [rpm = e.rpm](const Json&) { return Json::array({rpm}); });
        KojiRun db = koji(cli(1, {"download-build", "x-1-1"}), dir);
        EXPECT_EQ(db.status, 1);
        EXPECT_TRUE(files_in(dir).empty());
    }
    hub.on("getBuild", [](const Json&) { return Json{{"id", 7}, {"name", ".."}, {"version", "1"}, {"release", "1"}}; });
    EXPECT_EQ(koji(cli(1, {"download-build", "x-1-1"}), dir).status, 1);

    // A hub text with a line break cannot add a line of its own.
    hub.on("listTaskOutput", [](const Json&) { return Json::array(); });
    // The target is the second value of the request; this one has a line break and a second line
    // that looks like a tag line.
    hub.on("getTaskInfo", [](const Json&) {
        return Json{{"id", 5},
                    {"method", "build"},
                    {"state", 2},
                    {"arch", "noarch"},
                    {"request", Json::array({"src", "ov10\nBuild Tag: evil", Json::object()})}};
    });
    KojiRun forged = koji(cli(5, {"taskinfo", "5", "--verbose"}), dir);
    ASSERT_EQ(forged.status, 0) << forged.err;
    // tag_of() lets the last matching line win, so a line that began with "Build Tag" would
    // replace the real target.
    for (const std::string& l : lines_of(forged.out)) EXPECT_FALSE(trim(l).starts_with("Build Tag")) << l;
}

TEST_F(KojiClientTest, FailedTransfersEndWithStatusOne) {
    TempDir d("kc");
    // A file the hub lists but does not serve: no partial file stays.
    hub.add_build_task(1001, "ov10", {hello});
    // The first parameter is the task number. Only subtask 1002 lists files, one the hub serves
    // and one it does not; the parent task answers with an empty list.
    hub.on("listTaskOutput", [](const Json& params) {
        if (params.at(0) != 1002) return Json::array();
        return Json::array({"fixture-hello-0.9-1.ov1.x86_64.rpm", "gone-1-1.x86_64.rpm"});
    });
    KojiRun r = koji(cli(1001, {"download-task", "1001", "--arch=x86_64"}), d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("HTTP status 404"), std::string::npos) << r.err;
    // The file fetched before the failure stays. The list has no trace of the second one, not even
    // under a temporary name.
    EXPECT_EQ(files_in(d.path()), std::set<std::string>{"fixture-hello-0.9-1.ov1.x86_64.rpm"});

    // An unknown task and a hub nobody answers at.
    KojiRun missing = koji(cli(1, {"taskinfo", "77", "--recurse"}), d.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("No such task: 77"), std::string::npos) << missing.err;
    // Nothing listens on this port, so the connection itself fails, before any HTTP status.
    std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::HttpServer::unused_port()) + "/";
    KojiRun down = koji(
        {"--server=" + dead + "kojihub", "--topurl=" + dead + "kojifiles", "taskinfo", "1", "--verbose"}, d.path());
    EXPECT_EQ(down.status, 1);
    // Stdout stays empty, so a caller that reads only the output finds no tag rather than a part
    // of an answer.
    EXPECT_EQ(down.out, "");
    EXPECT_NE(down.err, "");
}

// Checks the test hub rather than the client: other tests can rely on its repositories only if the
// index and the packages are really served.
TEST_F(KojiClientTest, HubRepositoryServed) {
    std::string url = hub.add_repo("ov10-build", "x86_64", {hello, plain});
    EXPECT_EQ(url, hub.base_url() + "/kojifiles/repos/ov10-build/latest/x86_64");
    std::string body;
    // The repository's own address answers, as a hub's directory listing does; others do not.
    EXPECT_EQ(tool::http::get(url, {}, body).status, 200);
    EXPECT_EQ(tool::http::get(hub.base_url() + "/kojifiles/repos/ov10-build/latest/aarch64", {}, body).status, 404);
    ASSERT_EQ(tool::http::get(url + "/repodata/repomd.xml", {}, body).status, 200);
    // The index must have the entry for the SQLite database, which readers of the primary database
    // look for.
    EXPECT_NE(body.find("primary_db"), std::string::npos);
    EXPECT_EQ(tool::http::get(url + "/fixture-noarch-1.2.3-4.ov1.noarch.rpm", {}, body).status, 200);
    // The package is served under its own file name, byte for byte.
    EXPECT_EQ(body, testsupport::read_file(plain));
}

TEST(KojiClientSetting, ClientLookup) {
    ::setenv("TARNIXER_KOJI_CLIENT", "/opt/koji/bin/koji", 1);
    // The variable wins over the lookup and its value is returned as it is; no such file has to
    // exist. It is removed right after, since the last check needs the lookup without it.
    EXPECT_EQ(tool::settings::koji_client(), "/opt/koji/bin/koji");
    ::unsetenv("TARNIXER_KOJI_CLIENT");
    // Nothing named koji beside the test program: the one on the PATH.
    EXPECT_EQ(tool::settings::koji_client(), "koji");
}

}  // namespace
