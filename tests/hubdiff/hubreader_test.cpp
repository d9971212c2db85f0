// KojiRpmScanner over the stand-in client.
#include "hubdiff/hubreader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hubdiff/kojistub.hpp"
#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

namespace {

namespace fs = std::filesystem;
using hubdiff::KojiRpmScanner;
using testsupport::TempDir;
using Strings = std::vector<std::string>;

const std::string kUrl = "http://127.0.0.1:9/koji/taskinfo?taskID=42";
const std::string kServer = "--server=http://127.0.0.1:9/kojihub";
const std::string kTopurl = "--topurl=http://127.0.0.1:9/kojifiles";

// The stand-in client, set through the KOJI_CLIENT setting for this process.
struct Client : hubdiffstub::KojiStub {
    // The script path comes from the base, which is complete before this body runs. The
    // environment is shared by the whole process, so two Clients alive at once would overwrite
    // each other's setting, and the first one destroyed would clear it for both.
    Client() { ::setenv("TARNIXER_KOJI_CLIENT", program.c_str(), 1); }
    ~Client() { ::unsetenv("TARNIXER_KOJI_CLIENT"); }
    // Serves the same names for the task and for build foo-0.9-1; a download of another build name
    // finds no files. A name that is not an existing path becomes a small file holding its own
    // name, so these downloads are not real RPMs.
    void download(const Strings& names) const {
        task_files(names);
        build_files("foo-0.9-1", names);
    }
};

// Passes when f throws with code 1012 and exactly this message, so rewording a message in the
// scanner breaks the tests that use it.
void expect_refused(const std::function<void()>& f, const std::string& message) {
    testsupport::expect_error<tool::BaseCustomException>(
        f,
        [&](const tool::BaseCustomException& e) {
            EXPECT_EQ(e.code, tool::ErrorCode("1012"));
            EXPECT_EQ(e.message, message);
        },
        "not refused: " + message);
}

}  // namespace

// The base ends just before a path segment that begins with koji, so kojiweb counts, and a koji in
// the host name is skipped while such a segment exists. Without any koji the whole URL is the
// base. The task id is what follows the last taskID=, so taskID=5&taskID=6 gives 6, and it is the
// whole URL when that key is absent.
TEST(KojiBaseUrl, PathSegmentAfterTheHostElseTheFirstKoji) {
    struct Case {
        const char* url;
        const char* base;
        const char* task;
    } cases[] = {
        {"http://127.0.0.1:9/koji/taskinfo?taskID=42", "http://127.0.0.1:9/", "42"},
        {"https://koji.example.org/koji/taskinfo?taskID=7", "https://koji.example.org/", "7"},
        {"http://h/mirror/kojiweb/taskinfo?taskID=1", "http://h/mirror/", "1"},
        // No segment starts with "koji": the text before the first "koji" anywhere.
        {"http://koji.example.org/taskinfo?taskID=3", "http://", "3"},
        {"http://h/x/taskinfo?taskID=5&taskID=6", "http://h/x/taskinfo?taskID=5&taskID=6", "6"},
        {"http://h/x?next=/koji", "http://h/x?next=/", "http://h/x?next=/koji"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(hubdiff::koji_base_url(c.url), c.base);
        EXPECT_EQ(hubdiff::koji_task_id(c.url), c.task);
    }
}

TEST(KojiRpmScanner, GivenTagRunsNoClientAndFillsTheOptions) {
    Client client;
    // Passing a tag spares the constructor its taskinfo query, which the empty call list below
    // confirms.
    KojiRpmScanner scanner(kUrl, std::nullopt, "ov10-updates");
    EXPECT_EQ(scanner.base_url, "http://127.0.0.1:9/");
    EXPECT_EQ(scanner.task_id, "42");
    EXPECT_EQ(scanner.koji_server, kServer);
    EXPECT_EQ(scanner.koji_topurl, kTopurl);
    EXPECT_EQ(scanner._tag, "ov10-updates");
    // get_tag() appends -build while _tag keeps the given text; a tag that already ends in -build
    // comes back unchanged, as the last check shows.
    EXPECT_EQ(scanner.get_tag(), "ov10-updates-build");
    EXPECT_TRUE(client.calls().empty());
    EXPECT_EQ(KojiRpmScanner(kUrl, "", "ov10-updates-build").get_tag(), "ov10-updates-build");
}

// Both Build Tag and Build Target lines supply the tag, the value is trimmed, and a later line
// replaces an earlier one: target t1 followed by tag t2 gives t2, the reverse order gives t1.
TEST(KojiRpmScanner, TagReadFromTheTaskLastMatchingLineWins) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> tag;
    } cases[] = {
        {"build tag line", "Task: 42\n  Build Tag: ov10-build  \n", "ov10-build"},
        {"target then tag", "Build Target: t1\nOwner: me\nBuild Tag: t2\n", "t2"},
        {"tag then target", "Build Tag: t2\nBuild Target: t1\n", "t1"},
        {"no line", "Task: 42\nState: closed\n", std::nullopt},
        {"client wrote nothing", "", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for the case starts with an empty call record, so the count of one below is
        // this constructor's own query.
        Client client;
        // The script finds its answer by subcommand plus fifth argument, so this file name has to
        // match the --verbose option exactly.
        client.answer("taskinfo--verbose", c.output);
        if (c.tag) {
            // An empty tag counts as not given and sends the constructor to the task, like the
            // omitted argument below.
            KojiRpmScanner scanner(kUrl, std::nullopt, "");
            EXPECT_EQ(scanner._tag, *c.tag);
            ASSERT_EQ(client.calls().size(), 1u);
            EXPECT_EQ(client.calls()[0], (Strings{client.program, kServer, kTopurl, "taskinfo", "42", "--verbose"}));
        } else {
            // Without a tag line the constructor throws instead of leaving _tag empty.
            expect_refused([] { KojiRpmScanner(kUrl, std::nullopt); }, "parse tag error");
        }
    }
}

// The client's text is searched for known names, not parsed, so x86_64 is found inside
// pkg-x86_64v2.rpm. noarch is reported when nothing else was found, and the result does not follow
// the order of the output: i686 then x86_64 gives x86_64 first.
TEST(KojiRpmScanner, ArchitecturesBySubstringInTheirFixedOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> given;
        std::string output;
        Strings archs;
    } cases[] = {
        {"given", "aarch64", "x86_64", {"aarch64"}},
        {"noarch beside x86_64", std::nullopt, "build (noarch)\nbuildArch (x86_64)\n", {"x86_64"}},
        {"noarch alone", std::nullopt, "buildArch (noarch)\n", {"noarch"}},
        {"two, fixed order", std::nullopt, "i686 then x86_64", {"x86_64", "i686"}},
        {"inside words", std::nullopt, "pkg-x86_64v2.rpm", {"x86_64"}},
        {"none", std::nullopt, "", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.answer("taskinfo--recurse", c.output);
        // The given tag keeps the constructor away from the client, leaving --recurse as the
        // single call to count.
        KojiRpmScanner scanner(kUrl, c.given, "t");
        EXPECT_EQ(scanner.parse_arch_from_taskid(), c.archs);
        if (c.given) {
            // A given architecture wins although the prepared output names x86_64.
            EXPECT_TRUE(client.calls().empty());
        } else {
            ASSERT_EQ(client.calls().size(), 1u);
            EXPECT_EQ(client.calls()[0], (Strings{client.program, kServer, kTopurl, "taskinfo", "42", "--recurse"}));
        }
    }
}

TEST(KojiRpmScanner, LatestBuildIsTheLastUntrimmedSrcLine) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> latest;
    } cases[] = {
        {"source and binary", "bash-5.1-2.ov10.src\nbash-5.1-2.ov10.x86_64\n", "bash-5.1-2.ov10"},
        {"later wins", "bash-5.0-1.src\nbash-5.1-2.src\n", "bash-5.1-2"},
        {"trailing blank is not the end", "bash-5.1-2.src \n", std::nullopt},
        {"package not in the output", "zsh-5.9-1.src\n", std::nullopt},
        {"no source line", "bash-5.1-2.x86_64\n", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.answer("list-tagged", c.output);
        KojiRpmScanner scanner(kUrl, std::nullopt, "ov10");
        EXPECT_EQ(scanner.parse_latest_pkg("bash"), c.latest);
        ASSERT_EQ(client.calls().size(), 1u);
        // The tag is sent as given, ov10, without the -build ending that get_tag() adds.
        EXPECT_EQ(client.calls()[0], (Strings{client.program, kServer, kTopurl, "list-tagged", "ov10", "bash",
                                              "--latest", "--rpms", "--inherit"}));
    }
}

// The scanner creates target or origin under the work path, lets the client download there and
// moves debuginfo packages into a debuginfo subdirectory. The returned paths are those after the
// move; debugsource packages stay among the binaries.
TEST(KojiRpmScanner, DownloadsLandInANewDirectoryWithDebugInformationMovedAside) {
    Client client;
    client.download({"foo-1.0-1.x86_64.rpm", "foo-debuginfo-1.0-1.x86_64.rpm", "foo-debugsource-1.0-1.x86_64.rpm"});
    TempDir work("koji-work");
    const std::string before = tool::ospath::abspath(".");
    KojiRpmScanner scanner(kUrl, std::nullopt, "ov10");

    hubdiff::RpmPair target = scanner.download_rpms_form_taskid("x86_64", work.path());
    EXPECT_EQ(target.binaries,
              (Strings{work / "target/foo-1.0-1.x86_64.rpm", work / "target/foo-debugsource-1.0-1.x86_64.rpm"}));
    EXPECT_EQ(target.debuginfos, Strings{work / "target/debuginfo/foo-debuginfo-1.0-1.x86_64.rpm"});
    EXPECT_TRUE(fs::exists(target.debuginfos.at(0)));

    // The script ignores the --arch options, so the x86_64 names come back although aarch64 was
    // asked for. This checks how files are sorted, not a filter by architecture.
    hubdiff::RpmPair origin = scanner.download_rpms_form_pkg_ame("foo-0.9-1", "aarch64", work.path());
    EXPECT_EQ(origin.binaries.size(), 2u);
    EXPECT_EQ(origin.debuginfos, Strings{work / "origin/debuginfo/foo-debuginfo-1.0-1.x86_64.rpm"});
    EXPECT_EQ(tool::ospath::abspath("."), before) << "only the client changes directory";

    auto calls = client.calls();
    ASSERT_EQ(calls.size(), 2u);
    // noarch is requested beside the wanted architecture, and of the two downloads only the one by
    // build name passes --debuginfo.
    EXPECT_EQ(calls[0], (Strings{client.program, kServer, kTopurl, "download-task", "42", "--noprogress",
                                 "--arch=noarch", "--arch=x86_64"}));
    EXPECT_EQ(calls[1], (Strings{client.program, kServer, kTopurl, "download-build", "foo-0.9-1", "--debuginfo",
                                 "--noprogress", "--arch=noarch", "--arch=aarch64"}));

    // The same work path again: the download directory exists already.
    EXPECT_THROW(scanner.download_rpms_form_taskid("x86_64", work.path()), tool::OSError);
    // The failure comes before the client starts, so the record still holds the two earlier calls.
    EXPECT_EQ(client.calls().size(), 2u);
}

TEST(KojiRpmScanner, EmptyDownloadGivesNothing) {
    Client client;
    TempDir work("koji-empty");
    KojiRpmScanner scanner(kUrl, std::nullopt, "ov10");
    // No task directory was prepared, so the script's loop finds nothing to copy and still exits
    // with 0. The scanner answers with two empty lists, not an error.
    hubdiff::RpmPair pair = scanner.download_rpms_form_taskid("noarch", work.path());
    EXPECT_TRUE(pair.binaries.empty());
    EXPECT_TRUE(pair.debuginfos.empty());
    EXPECT_TRUE(fs::is_directory(work / "target"));
}

TEST(KojiRpmScanner, HostileValuesAreRefusedBeforeTheClientRuns) {
    Client client;
    // This answer is reached by the case that passes no tag; the other cases are refused before a
    // query.
    client.answer("taskinfo--verbose", "Build Tag: ../x\n");
    TempDir work("koji-hostile");
    // A valid scanner built up front, so the method cases below fail on their own arguments and
    // not in the constructor.
    KojiRpmScanner scanner(kUrl, std::nullopt, "ov10");
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"task id with a path", [] { KojiRpmScanner("http://h/koji/taskinfo?taskID=../1", std::nullopt, "t"); },
         "invalid task id: '../1'"},
        {"task id with an option", [] { KojiRpmScanner("http://h/koji/taskinfo?taskID=--help", std::nullopt, "t"); },
         "invalid task id: '--help'"},
        {"no task id", [] { KojiRpmScanner("http://h/koji/taskinfo?taskID=", std::nullopt, "t"); },
         "invalid task id: ''"},
        {"given arch", [] { KojiRpmScanner(kUrl, "x86_64/..", "t"); }, "invalid arch: 'x86_64/..'"},
        {"given tag", [] { KojiRpmScanner(kUrl, std::nullopt, "--latest"); }, "invalid tag: '--latest'"},
        {"tag with a slash", [] { KojiRpmScanner(kUrl, std::nullopt, "a/b"); }, "invalid tag: 'a/b'"},
        {"tag read from the task", [] { KojiRpmScanner(kUrl, std::nullopt); }, "invalid tag: '../x'"},
        {"download arch", [&] { scanner.download_rpms_form_taskid("x86-64", work.path()); }, "invalid arch: 'x86-64'"},
        {"package name", [&] { scanner.parse_latest_pkg("-x"); }, "invalid package name: '-x'"},
        {"empty package name", [&] { scanner.parse_latest_pkg(""); }, "invalid package name: ''"},
        {"build name", [&] { scanner.download_rpms_form_pkg_ame("../foo-1-1", "x86_64", work.path()); },
         "invalid build name: '../foo-1-1'"},
        {"build arch", [&] { scanner.download_rpms_form_pkg_ame("foo-1-1", "", work.path()); }, "invalid arch: ''"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(c.call, c.message);
    }
    // Only the run that read the hostile tag reached the client.
    EXPECT_EQ(client.calls().size(), 1u);
    // Arguments are checked before directories are made, so a refused download leaves the work
    // path without target or origin.
    EXPECT_FALSE(fs::exists(work / "target"));
    EXPECT_FALSE(fs::exists(work / "origin"));
}
