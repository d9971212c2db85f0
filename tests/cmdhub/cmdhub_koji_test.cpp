// "tarnixer koji" through the stand-in client and through our Koji client against the test hub,
// with the tag repository served on 127.0.0.1 and a stand-in web service for the task's states and
// rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmdhub/program.hpp"
#include "cmdhub/rpmrecords.hpp"
#include "hubdiff/kojistub.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/kojihub.hpp"
#include "support/runningchild.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"

namespace {

using namespace cmdhubtest::preamble;
using namespace cmdhubtest;

using namespace testsupport::localbuild;

// The request bodies among the lines of standard output.
Strings bodies(const std::string& out) {
    // A body is recognised by its opening brace alone, so error messages and other lines are
    // dropped. The order of printing is kept, which lets a test compare line i with posted body i.
    Strings lines;
    for (auto& line : tool::py_splitlines(out))
        if (line.starts_with("{")) lines.push_back(line);
    return lines;
}

}  // namespace

namespace {

// The stub's canned answers and the expected client steps spell out 42 as well, so this value
// cannot be changed alone.
const std::string kTask = "42";

// A Koji check: the stand-in client, the tag repository "ov10-build" served for the given
// architectures, and the web service of task 17.
struct KojiProgram {
    Program p;
    hubdiffstub::KojiStub client;
    testsupport::HttpServer hub;
    testsupport::HttpServer web;
    // Guards `posted`, which the web service's handler fills while the program runs. A test that
    // looks at `posted` while the program may still be posting has to hold it; after run() has
    // returned, the tests read without it.
    mutable std::mutex mu;
    std::vector<std::pair<std::string, Json>> posted;  // (kind, body)

    // Sets up a task that passes; a test then replaces single answers or files before it calls
    // run(). An architecture missing from repo_archs gets no repository route, which is how a test
    // steers which repository answers.
    explicit KojiProgram(const Strings& repo_archs = {"x86_64"}) {
        for (auto& arch : repo_archs) {
            // The address without the closing slash is registered by itself, since the folder
            // route starts below it.
            hub.on("/kojifiles/repos/ov10-build/latest/" + arch, testsupport::HttpReply{200, {}, "repository"});
            hub.on_folder("/kojifiles/repos/ov10-build/latest/" + arch + "/", testsupport::fixture_repo("localbuild"));
        }
        // The two routes share one handler, which keeps the kind beside the body. It captures
        // `this`, and that pointer stays valid because the mutex member makes the struct neither
        // copyable nor movable.
        for (const char* kind : {"task", "report"})
            web.on(std::string("/api/v1/local/") + kind + "/update/17",
                   [this, kind](const testsupport::HttpRequest& r) {
                       std::lock_guard lk(mu);
                       posted.emplace_back(kind, tool::json_loads(r.body));
                       return testsupport::HttpReply{200, {{"Content-Type", "application/json"}}, R"({"code": 200})"};
                   });
        // The build tag ov10 is what list-tagged gets asked for, while the repository and the
        // posted row go by "ov10-build". The build target reads ov10-candidate, so mixing up the
        // two fields would show in the client's steps.
        client.answer("taskinfo--verbose", "Task: 42\n  Build Target: ov10-candidate\n  Build Tag: ov10\n");
        // Both x86_64 and noarch occur in this tree, yet the check has to make a single pass, for
        // x86_64.
        client.answer("taskinfo--recurse", "Task: 42 build (ov10-candidate, tnlib-2.0-1.src.rpm)\n"
                                           "  Task: 43 buildArch (tnlib-2.0-1.src.rpm, x86_64)\n  Task: 44 noarch\n");
        // The .src line names the tagged build: "tnlib-1.0-1.src" leads to the step
        // "download-build tnlib-1.0-1".
        client.answer("list-tagged", "tnlib-1.0-1.src\ntnlib-1.0-1.x86_64\n");
        client.task_files(fixtures(kTarget));
        client.build_files("tnlib-1.0-1", fixtures(kOrigin));
    }
    std::string userinfo;  // "user:password" in the task URL
    std::string url() const {
        const std::string u = hub.url("/koji/taskinfo?taskID=" + kTask);
        return userinfo.empty() ? u : "http://" + userinfo + "@" + u.substr(7);
    }
    /// `global` goes before the sub-command; `cwd` is the program's working directory.
    tool::ProcessResult run(Strings args, int web_port = 0, const Strings& global = {},
                            std::optional<std::string> cwd = std::nullopt) const {
        Strings cmd = {TARNIXER_PROGRAM};
        cmd.insert(cmd.end(), global.begin(), global.end());
        cmd.insert(cmd.end(), {"koji", "-p", url()});
        cmd.insert(cmd.end(), args.begin(), args.end());
        // in_local and task_id are what make the program post to the routes of task 17; run
        // without them, it neither posts nor prints a body. TARNIXER_KOJI_CLIENT puts the stub in
        // the client's place. A web_port of 0 means this struct's own service, and another value
        // sends the posts elsewhere.
        return tool::run_process(
            cmd, {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"},
                                       {"TARNIXER_SYSROOT", p.root.path()},
                                       {"TARNIXER_KOJI_CLIENT", client.program},
                                       {"in_local", "1"},
                                       {"task_id", "17"},
                                       {"TARNIXER_LOCAL_WEB_PORT", std::to_string(web_port ? web_port : web.port())}},
                  .cwd = cwd});
    }
    // Entries 3 and 4 of a recorded call are the sub-command and its first argument, for example
    // "download-task 42". Later options such as --arch=noarch are left out, so a test that cares
    // about them reads client.calls() itself. A shorter call makes at() throw.
    Strings client_steps() const {
        Strings out;
        for (auto& call : client.calls()) out.push_back(call.at(3) + " " + call.at(4));
        return out;
    }
    // Rows have no state, so they appear as "row", and the order of states and row can be checked
    // in one comparison. No lock is taken here: the mutex is not recursive, and the interruption
    // test already holds it when it calls this.
    Strings states() const {
        Strings out;
        for (auto& [kind, body] : posted) out.push_back(kind == "task" ? body.at("state").get<std::string>() : "row");
        return out;
    }
};

}  // namespace

TEST(TarnixerKoji, ChecksTheTaskAgainstTheLatestBuildOfItsTag) {
    KojiProgram k;
    auto r = k.run({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // taskinfo runs twice because the tag is read from the verbose output and the architecture
    // from the recursive one. list-tagged then yields the build that download-build fetches.
    EXPECT_EQ(k.client_steps(), (Strings{"taskinfo 42", "taskinfo 42", "download-task 42", "list-tagged ov10",
                                         "download-build tnlib-1.0-1"}));
    EXPECT_EQ(k.states(), (Strings{"running", "success", "row"}));

    // Downloads below work/<task>/<uuid>/<arch>, debug information moved aside.
    Strings uuids = entries(k.p.work() + "/42");
    // The uuid differs from run to run, so it has to be read from the disk. Exactly one entry also
    // shows that the task was checked in one pass.
    ASSERT_EQ(uuids.size(), 1u);
    const std::string pass = k.p.work() + "/42/" + uuids[0] + "/x86_64";
    EXPECT_EQ(entries(pass + "/target"), (Strings{"debuginfo", "tnlib-2.0-1.x86_64.rpm", "tnlib-data-2.0-1.noarch.rpm",
                                                  "tnlib-devel-2.0-1.x86_64.rpm"}));
    EXPECT_EQ(entries(pass + "/origin/debuginfo"), Strings{"tnlib-debuginfo-1.0-1.x86_64.rpm"});
    EXPECT_TRUE(fs::is_directory(k.p.work() + "/dbs"));
    EXPECT_FALSE(any_unpack_dir(k.p.work()));

    auto [json_path, doc] = report(k.p.output());
    const Json& summary = doc.at("summary_info");
    EXPECT_EQ(summary.at("input_data"), k.url());
    EXPECT_EQ(summary.at("koji_repo"), k.hub.url("/kojifiles/repos/ov10-build/latest/x86_64"));
    EXPECT_EQ(summary.at("origin_srpm"), "tnlib-1.0-1.src.rpm");
    EXPECT_EQ(record_names(doc), (Strings{"tnlib", "tnlib-data", "tnlib-devel"}));
    Json info = info_by_name(doc);
    EXPECT_EQ(info["tnlib"]["treediff"]["ret link"], 1);
    // tnlib 2.0 no longer provides what the repository's tnuser requires.
    const Json& pkgdiff = info["tnlib"]["pkgdiff"];
    EXPECT_EQ(pkgdiff.at("pro_comp"), 2) << pkgdiff.dump();
    EXPECT_TRUE(contains(pkgdiff.dump(), "tnuser")) << pkgdiff.dump();
    for (auto& name : {"tnlib-data", "tnlib-devel"}) EXPECT_TRUE(info[name].contains("pkgdiff")) << name;

    // The row: base names, the result and the build tag; every body also on standard output.
    const Json& row = k.posted.at(2).second;
    // The last five characters are ".json". What remains is the stem that the .json and the .html
    // name have in common.
    const std::string stem = tool::ospath::basename(json_path.substr(0, json_path.size() - 5));
    // The result code and message are taken from the row itself, so their values are not checked
    // here. The comparison still demands that both keys exist, since at() throws without them, and
    // that the row holds no further key.
    EXPECT_EQ(row, (Json{{"arch", "x86_64"},
                         {"json_file_name", stem + ".json"},
                         {"html_file_name", stem + ".html"},
                         {"compatible_result_code", row.at("compatible_result_code")},
                         {"compatible_result_message", row.at("compatible_result_message")},
                         {"tag", "ov10-build"}}));
    Strings lines = bodies(r.out);
    // Three bodies were posted, and each must be printed as one line of valid JSON, in the order
    // of posting.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(tool::json_loads(lines[i]), k.posted[i].second);

    Strings messages = k.p.messages();
    // The two None stand for the version and the tag that were not given; the test that passes -v
    // and -tag finds its values in the same places.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "run koji: " + k.p.work() + " " + k.url() + " None, None, " + k.p.output()),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "start parse compare package"), messages.end());
    // One line for each of tnlib, tnlib-data and tnlib-devel: the debug information packages are
    // not compared as packages of their own.
    EXPECT_EQ(compare_lines(messages).size(), 3u);
}

// The downloads and unpack folders lie below the work folder, typed here relative to the
// current folder: the ABI worker still finds the debug information tn_add's change needs.
TEST(TarnixerKoji, RelativeWorkFolderGivesTheRecordsOfAnAbsoluteOne) {
    Json records[2];
    // A fresh KojiProgram per turn means another hub and another root, so just the record list is
    // kept for comparison and not the summary, which holds the hub's addresses.
    for (int relative = 0; relative < 2; ++relative) {
        SCOPED_TRACE(relative ? "relative" : "absolute");
        KojiProgram k;
        // With the root as working directory, "w" and "out" become root/w and root/out. The
        // absolute turn passes neither option and uses the default folders.
        auto r = relative ? k.run({}, 0, {"-w", "w", "-output", "out"}, k.p.root.path()) : k.run({});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto [json_path, doc] = report(relative ? k.p.root / "out" : k.p.output());
        ASSERT_FALSE(json_path.empty());
        Json info = info_by_name(doc);
        const Json& abi = info["tnlib"]["ifacediff"]["elf abi"].at(0);
        // Checked in both turns, because equal records alone could also come from two runs that
        // both missed the debug information.
        EXPECT_EQ(abi.at("changed_func_num"), 1) << abi.dump();
        records[relative] = doc.at("rpm_analyser_info_list");
        if (relative) {
            EXPECT_FALSE(entries(k.p.root / "w/42").empty()) << "the downloads lie below the typed folder";
        }
    }
    EXPECT_EQ(records[1], records[0]);
}

// A user name and password in the task URL reach the hub's repository, and no byte the run
// prints, logs or writes holds the password; the report names the task and the repository without.
TEST(TarnixerKoji, PasswordInTheTaskUrlIsNeitherPrintedNorStored) {
    KojiProgram k;
    // Setting this after construction is early enough, since url() reads it when run() builds the
    // command. The expectations below call hub.url() directly and so get the address without
    // credentials.
    k.userinfo = "alice:s3cretPW";
    auto r = k.run({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("s3cretPW"), std::string::npos) << r.out << r.err;
    auto [json_path, doc] = report(k.p.output());
    EXPECT_EQ(doc.at("summary_info").at("input_data"), k.hub.url("/koji/taskinfo?taskID=" + kTask));
    EXPECT_EQ(doc.at("summary_info").at("koji_repo"), k.hub.url("/kojifiles/repos/ov10-build/latest/x86_64"));
    // Counting the files keeps the search from passing on an empty tree. The walk starts at the
    // program's root, so whatever the run leaves below it is searched, not just the report.
    size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(k.p.root.path())) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(testsupport::read_file(e.path()).find("s3cretPW"), std::string::npos) << e.path();
    }
    EXPECT_GT(files, 3u);
    // HTTP Basic authentication sends user and password in encoded form, so the expected header
    // value has to change along with userinfo. The loop looks at the values of all headers, which
    // makes the spelling of the header's name irrelevant, and one matching request is enough.
    bool authorised = false;
    for (const auto& q : k.hub.requests())
        for (const auto& [key, value] : q.headers) authorised = authorised || value == "Basic YWxpY2U6czNjcmV0UFc=";
    EXPECT_TRUE(authorised) << "the repository requests carry the credentials";
}

TEST(TarnixerKoji, VersionNamingTheTasksOwnBuildLeavesNoOrigin) {
    KojiProgram k;
    auto r = k.run({"-v", "tnlib-2.0-1", "-tag", "ov10", "-a", "x86_64"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // -tag and -a make both taskinfo calls needless, and -v does the same for list-tagged. The
    // named version is the task's own tnlib-2.0-1, so no other build is left to download as
    // origin.
    EXPECT_EQ(k.client_steps(), Strings{"download-task 42"}) << "tag and arch given, origin is the task";
    auto [json_path, doc] = report(k.p.output());
    EXPECT_EQ(doc.at("summary_info").at("origin_srpm"), nullptr);
    EXPECT_EQ(compare_lines(k.p.messages()), (Strings{"compare package between None and tnlib-2.0-1",
                                                      "compare package between None and tnlib-data-2.0-1",
                                                      "compare package between None and tnlib-devel-2.0-1"}));
    Json info = info_by_name(doc);
    EXPECT_EQ(info["tnlib"]["treediff"]["ret link"], 1) << "target-only packages of a task get the link check";
    EXPECT_TRUE(info["tnlib"].contains("pkgdiff"));
    EXPECT_TRUE(contains(k.p.log(), "run koji: " + k.p.work() + " " + k.url() + " tnlib-2.0-1, ov10, "));
}

TEST(TarnixerKoji, NamedOriginBuildIsDownloadedWithoutTheTag) {
    KojiProgram k;
    auto r = k.run({"-v", "tnlib-1.0-1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // -v takes the place of list-tagged alone: both taskinfo calls remain, as neither tag nor
    // architecture is on the command line.
    EXPECT_EQ(k.client_steps(),
              (Strings{"taskinfo 42", "taskinfo 42", "download-task 42", "download-build tnlib-1.0-1"}));
}

TEST(TarnixerKoji, RemovingFromTheTagHasNoOriginAndNoLinkCheck) {
    KojiProgram k;
    auto r = k.run({"-tag-action", "remove"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The steps end with the task's download: for a removal the tag is not listed and no second
    // build is fetched.
    EXPECT_EQ(k.client_steps(), (Strings{"taskinfo 42", "taskinfo 42", "download-task 42"}));
    auto [json_path, doc] = report(k.p.output());
    EXPECT_EQ(doc.at("summary_info").at("tag_action"), "remove");
    Json info = info_by_name(doc);
    // A missing origin is not by itself what drops treediff: target-only packages still get it
    // when -v names the task's own build. Here the tag action makes the difference, and pkgdiff
    // stays in both cases.
    for (auto& name : {"tnlib", "tnlib-data", "tnlib-devel"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(info[name].contains("treediff"));
        EXPECT_TRUE(info[name].contains("pkgdiff"));
    }
}

TEST(TarnixerKoji, NoarchTaskUsesTheFirstRepositoryThatAnswers) {
    // Just aarch64 has a repository, whereas the task names nothing but noarch, so the repository
    // that answers decides which architecture the report gives.
    KojiProgram k({"aarch64"});
    k.client.answer("taskinfo--recurse", "Task: 42 build\n  Task: 43 buildArch (tnlib-3.0-1.src.rpm, noarch)\n");
    k.client.answer("list-tagged", "tnlib-2.0-1.src\n");
    // The constructor has already put the tnlib 2.0 packages here. Without the removal they would
    // still lie beside the 3.0 package that is added next.
    fs::remove_all(k.client.dir / "task");
    k.client.task_files(fixtures({"tnlib-3.0-1.noarch.rpm"}));
    k.client.build_files("tnlib-2.0-1", fixtures({"tnlib-data-2.0-1.noarch.rpm"}));
    auto r = k.run({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto calls = k.client.calls();
    ASSERT_EQ(calls.size(), 5u);
    // Call 2 is download-task, after the two taskinfo calls. It asks for noarch, although the
    // repository used is the one for aarch64.
    EXPECT_EQ(calls[2].back(), "--arch=noarch");
    auto [json_path, doc] = report(k.p.output());
    EXPECT_EQ(doc.at("summary_info").at("sys_arch"), "aarch64");
    EXPECT_EQ(doc.at("summary_info").at("koji_repo"), k.hub.url("/kojifiles/repos/ov10-build/latest/aarch64"));
    EXPECT_EQ(k.posted.at(2).second.at("arch"), "aarch64");
    Strings uuids = entries(k.p.work() + "/42");
    ASSERT_EQ(uuids.size(), 1u);
    // The folder of the pass keeps the task's noarch, while the report and the row say aarch64.
    EXPECT_TRUE(fs::is_directory(k.p.work() + "/42/" + uuids[0] + "/noarch/target"));
}

TEST(TarnixerKoji, FailingCheckPostsFailAndEndsWithOne) {
    // Each case breaks one thing in a working setup, through `setup`, `args` or `repos`, and names
    // what must be posted and printed last.
    struct Case {
        const char* name;
        std::function<void(KojiProgram&)> setup;
        Strings args;
        // Either the whole posted body or, as a plain string, just its fail_code. The string form
        // serves reasons that contain an address or path known only at run time; the loop then
        // derives the reason from `out`.
        Json fail;
        // The last line of standard output. URL and WFILE in it are placeholders for the task's
        // address and for the file used as work folder, and the loop fills them in once the
        // KojiProgram exists.
        std::string out;
        // "no repository" passes an empty list, so that no architecture has a repository route.
        Strings repos = {"x86_64"};
    } cases[] = {
        {"no tag",
         [](KojiProgram& k) { k.client.answer("taskinfo--verbose", ""); },
         {},
         Json{{"state", "fail"}, {"fail_code", "1012"}, {"fail_reason", "parse tag error"}},
         "Abnormal exit, error_code: 1012, error_msg: parse tag error"},
        {"no architecture",
         [](KojiProgram& k) { k.client.answer("taskinfo--recurse", ""); },
         {},
         "1012",
         "Abnormal exit, error_code: 1012, error_msg: 解析入库链接:URL异常, 未找到待扫描架构"},
        {"nothing downloaded",
         [](KojiProgram& k) { fs::remove_all(k.client.dir / "task"); },
         {},
         Json{{"state", "fail"}, {"fail_code", "1014"}, {"fail_reason", "软件包下载异常, 依据taskID 下载软件包为空"}},
         "Abnormal exit, error_code: 1014, error_msg: 软件包下载异常, 依据taskID 下载软件包为空"},
        {"no repository",
         [](KojiProgram& k) { k.client.answer("taskinfo--recurse", "noarch"); },
         {},
         Json{{"state", "fail"}, {"fail_code", "1014"}, {"fail_reason", "无可用repo仓库"}},
         "Abnormal exit, error_code: 1014, error_msg: 无可用repo仓库",
         {}},
        {"work directory is a file",
         [](KojiProgram& k) { testsupport::write_file(k.p.root / "wfile", "x"); },
         {},
         "5000",
         "[Errno 20] Not a directory: 'WFILE/42'"},
        {"hostile tag",
         [](KojiProgram&) {},
         {"-tag", "../etc"},
         Json{{"state", "fail"}, {"fail_code", "1012"}, {"fail_reason", "invalid tag: '../etc'"}},
         "Abnormal exit, error_code: 1012, error_msg: invalid tag: '../etc'"},
        {"hostile arch",
         [](KojiProgram&) {},
         {"-a", "x86_64;rm"},
         Json{{"state", "fail"}, {"fail_code", "1012"}, {"fail_reason", "invalid arch: 'x86_64;rm'"}},
         "Abnormal exit, error_code: 1012, error_msg: invalid arch: 'x86_64;rm'"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        KojiProgram k(c.repos);
        // Runs after the constructor, so an answer given here replaces the default one, and a
        // removed folder is gone before the program starts.
        c.setup(k);
        // The case is found by its name: renaming it in the table without changing this string
        // would run the check with the normal work folder.
        const bool file_work = std::string(c.name) == "work directory is a file";
        tool::ProcessResult r;
        if (file_work) {
            // -w belongs before the sub-command.
            Strings cmd = {TARNIXER_PROGRAM, "-w", k.p.root / "wfile", "koji", "-p", k.url()};
            r = tool::run_process(cmd,
                                  {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"},
                                                        {"TARNIXER_SYSROOT", k.p.root.path()},
                                                        {"TARNIXER_KOJI_CLIENT", k.client.program},
                                                        {"in_local", "1"},
                                                        {"task_id", "17"},
                                                        {"TARNIXER_LOCAL_WEB_PORT", std::to_string(k.web.port())}}});
        } else {
            r = k.run(c.args);
        }
        EXPECT_EQ(r.status, 1);
        Strings lines = tool::py_splitlines(r.out);
        ASSERT_FALSE(lines.empty());
        std::string expected = tool::py_replace(tool::py_replace(c.out, "URL", k.url()), "WFILE", k.p.root / "wfile");
        EXPECT_EQ(lines.back(), expected);
        ASSERT_FALSE(k.posted.empty());
        // The last body is the one that counts, because a running state may have been posted
        // before the failure.
        const Json& last = k.posted.back().second;
        if (c.fail.is_string()) {
            EXPECT_EQ(last.at("state"), "fail");
            EXPECT_EQ(last.at("fail_code"), c.fail);
            // Taking off the prefix leaves the reason of the 1012 case. The 5000 case has no such
            // prefix, so nothing is replaced and the whole line, starting with "[Errno 20]", is
            // the expected reason.
            EXPECT_EQ(last.at("fail_reason"),
                      tool::py_replace(expected, "Abnormal exit, error_code: 1012, error_msg: ", ""));
        } else {
            EXPECT_EQ(last, c.fail);
        }
        // A failed check may leave neither a row with the web service nor a report in the output
        // folder.
        for (auto& [kind, body] : k.posted) EXPECT_EQ(kind, "task") << "no report row";
        EXPECT_TRUE(entries(k.p.output()).empty());
    }
}

TEST(TarnixerKoji, AnInterruptedTaskPostsFailWithTheSignalAndEndsByIt) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        KojiProgram k;
        // The tag repository stalls: the check is caught in the middle of its work.
        const std::string stalled = "/kojifiles/repos/ov10-build/latest/x86_64/repodata/repomd.xml";
        k.hub.on(stalled, testsupport::HttpReply{.stall_before = 60});
        // run() comes back only after the program has ended, but the signal has to arrive while it
        // is still waiting. That is why the command and its environment are spelled out again for
        // a child that keeps running.
        testsupport::RunningChild child(tool::Command::run_signle_cmd_with_env(
            {TARNIXER_PROGRAM, "koji", "-p", k.url()}, {{"PATH", "/usr/bin:/bin"},
                                                        {"TARNIXER_SYSROOT", k.p.root.path()},
                                                        {"TARNIXER_KOJI_CLIENT", k.client.program},
                                                        {"in_local", "1"},
                                                        {"task_id", "17"},
                                                        {"TARNIXER_LOCAL_WEB_PORT", std::to_string(k.web.port())}}));
        // The hub's own record of requests tells when the program has reached the stalled file. A
        // fixed pause could send the signal before the running state is posted, or long after.
        auto asked = [&] {
            for (const auto& r : k.hub.requests())
                if (r.target == stalled) return true;
            return false;
        };
        ASSERT_TRUE(child.wait_until(asked)) << "the check never reached the stalled repository\n" << k.p.log();
        std::optional<int> status = child.interrupt(sig);
        ASSERT_TRUE(status) << "the interrupted check did not end";
        // A negative status means death by that signal, for example -15 for SIGTERM. A program
        // that posted its failure and then left with exit status 1 would not pass.
        EXPECT_EQ(*status, -sig) << "ends by the signal itself";
        // states() reads `posted` without locking, so the lock taken here covers that call and the
        // access after it.
        std::lock_guard lk(k.mu);
        ASSERT_EQ(k.states(), (Strings{"running", "fail"}));
        EXPECT_EQ(k.posted.back().second,
                  (Json{{"state", "fail"},
                        {"fail_code", "5000"},
                        {"fail_reason", "the check was interrupted by signal " + std::to_string(sig)}}));
    }
}

TEST(TarnixerKoji, HostileTaskIdReachesNoClient) {
    // The ids try a shell separator, a parent folder, a value that looks like an option, and no id
    // at all. Each has to be turned down before the client is called and before anything is put
    // into the work folder.
    for (const std::string id : {"42;x", "../42", "-1", ""}) {
        SCOPED_TRACE(id);
        KojiProgram k;
        // The tag is a valid one, which leaves the id as the thing to be refused.
        Strings cmd = {TARNIXER_PROGRAM, "koji", "-p", k.hub.url("/koji/taskinfo?taskID=" + id), "-tag", "ov10"};
        // Without in_local and task_id no bodies are printed, so the whole output can be compared
        // with the single error line.
        auto r = tool::run_process(cmd, {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"},
                                                              {"TARNIXER_SYSROOT", k.p.root.path()},
                                                              {"TARNIXER_KOJI_CLIENT", k.client.program}}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Abnormal exit, error_code: 1012, error_msg: invalid task id: " + tool::py_repr(id) + "\n");
        EXPECT_TRUE(k.client.calls().empty());
        EXPECT_TRUE(entries(k.p.work()).empty());
    }
}

TEST(TarnixerKoji, FailedFailPostIsLoggedAndTheFirstErrorCounts) {
    KojiProgram k;
    // Nobody listens on the unused port, so no post can be delivered, and the struct's own service
    // has to stay without a body. That the fail state could not be posted goes to the log, and the
    // exit status is still 1.
    auto r = k.run({}, testsupport::HttpServer::unused_port());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(k.posted.empty());
    EXPECT_TRUE(contains(k.p.log(), "update task: fail not posted: ")) << k.p.log();
}

TEST(TarnixerKoji, TruthValueFromTheConfigurationIsTheLimitsTypeError) {
    KojiProgram k;
    // Written before the run, below the root that TARNIXER_SYSROOT names. The program ends on this
    // value before it posts a running state or calls the client, which is why exactly one body
    // arrives.
    testsupport::write_file(k.p.root / "etc/tarnixer.conf", "[tarnixer]\nmemory = True\n");
    auto r = k.run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(k.client.calls().empty());
    EXPECT_FALSE(contains(k.p.log(), "run koji: "));
    ASSERT_EQ(k.posted.size(), 1u);
    EXPECT_EQ(k.posted[0].second.at("fail_code"), "5000");
    // The same error text goes to standard output, as its last line, and into the posted reason.
    EXPECT_EQ(tool::py_splitlines(r.out).back(), k.posted[0].second.at("fail_reason").get<std::string>());
}

TEST(TarnixerKoji, WithoutATaskNothingIsPostedAndRowsNeedNoService) {
    KojiProgram k;
    Strings cmd = {TARNIXER_PROGRAM, "koji", "-p", k.url()};
    // The service is up and its port is passed on, so the silence checked below comes from the
    // absence of in_local and task_id and not from a service that cannot be reached.
    auto r = tool::run_process(cmd, {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"},
                                                          {"TARNIXER_SYSROOT", k.p.root.path()},
                                                          {"TARNIXER_KOJI_CLIENT", k.client.program},
                                                          {"TARNIXER_LOCAL_WEB_PORT", std::to_string(k.web.port())}}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(bodies(r.out).empty()) << r.out;
    EXPECT_TRUE(k.posted.empty());
    // The log still tells the architecture and the report's path. The compared text ends after the
    // source package's name, because the rest of the file name is not known to the test.
    EXPECT_TRUE(contains(k.p.log(), "scan arch: x86_64, json file path: " + k.p.output() + "/tnlib-2.0-1.src.rpm-"));
}

// ---- with our Koji client (beside tarnixer) against the test hub ----

namespace {

using testsupport::hub_files;

std::string srpm(const std::string& file) { return testsupport::fixture_srpm(file, "localbuild"); }

// Task 42 builds tnlib 2.0 for target "ov10"; tag "ov10" holds tnlib 1.0; the build tag's
// repositories hold the repository packages (tnlib 1.0 and tnuser) for `repo_archs`.
struct HubProgram {
    Program p;
    testsupport::KojiHub hub;
    testsupport::HttpServer web;
    mutable std::mutex mu;
    std::vector<Json> posted;

    explicit HubProgram(const Strings& repo_archs = {"x86_64"}) {
        // Builds list their source package: list-tagged names the build by its ".src" line.
        int origin = hub.add_build("tnlib-1.0-1", hub_files(fixtures(kOrigin) + Strings{srpm("tnlib-1.0-1.src.rpm")}));
        // Known to the hub but put into no tag, so ov10 still leads to tnlib-1.0-1, while the test
        // that passes -v tnlib-2.0-1 has a build of that name.
        hub.add_build("tnlib-2.0-1", hub_files(fixtures(kTarget) + Strings{srpm("tnlib-2.0-1.src.rpm")}));
        hub.tag_build("ov10", origin);
        hub.add_build_task(42, "ov10", hub_files(Strings{srpm("tnlib-2.0-1.src.rpm")} + fixtures(kTarget)));
        // tnuser lies in the repository and in neither build: the pkgdiff check needs a package
        // from outside that requires what tnlib 2.0 no longer provides.
        for (auto& arch : repo_archs)
            hub.add_repo("ov10-build", arch, hub_files(fixtures(kOrigin + Strings{"tnuser-1.0-1.noarch.rpm"})));
        // Unlike in KojiProgram the kind is not kept, so a test tells a state from a row by its
        // place in `posted`. With a successful run the row is the third body.
        for (const char* kind : {"task", "report"})
            web.on(std::string("/api/v1/local/") + kind + "/update/17", [this](const testsupport::HttpRequest& r) {
                std::lock_guard lk(mu);
                posted.push_back(tool::json_loads(r.body));
                return testsupport::HttpReply{200, {{"Content-Type", "application/json"}}, R"({"code": 200})"};
            });
    }
    tool::ProcessResult run(long long task, Strings args = {}) const {
        Strings cmd = {TARNIXER_PROGRAM, "koji", "-p", hub.task_url(task)};
        cmd.insert(cmd.end(), args.begin(), args.end());
        // TARNIXER_KOJI_CLIENT is not set here, which is what sets these runs apart from those
        // with the stub. in_local and task_id are set, so states and row arrive at the routes of
        // task 17.
        return tool::run_process(cmd, {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"},
                                                            {"TARNIXER_SYSROOT", p.root.path()},
                                                            {"in_local", "1"},
                                                            {"task_id", "17"},
                                                            {"TARNIXER_LOCAL_WEB_PORT", std::to_string(web.port())}}});
    }
    std::string pass_dir(const std::string& arch) const {
        // Looks below task 42 whichever task was run, so a test with another task, such as 50,
        // cannot use it. Anything but exactly one pass folder gives an empty string instead of a
        // path.
        Strings uuids = entries(p.work() + "/42");
        return uuids.size() == 1 ? p.work() + "/42/" + uuids[0] + "/" + arch : "";
    }
};

}  // namespace

TEST(TarnixerKojiHub, ChecksATaskOfTheHubAgainstItsTag) {
    HubProgram h;
    auto r = h.run(42);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Has to stop the test when a body is missing, because the lines below index posted[0] to
    // posted[2].
    ASSERT_EQ(h.posted.size(), 3u) << r.out;
    EXPECT_EQ(h.posted[0].at("state"), "running");
    EXPECT_EQ(h.posted[1].at("state"), "success");
    EXPECT_EQ(h.posted[2].at("arch"), "x86_64");
    EXPECT_EQ(h.posted[2].at("tag"), "ov10-build");

    const std::string pass = h.pass_dir("x86_64");
    EXPECT_EQ(entries(pass + "/target"), (Strings{"debuginfo", "tnlib-2.0-1.x86_64.rpm", "tnlib-data-2.0-1.noarch.rpm",
                                                  "tnlib-devel-2.0-1.x86_64.rpm"}));
    EXPECT_EQ(entries(pass + "/target/debuginfo"), Strings{"tnlib-debuginfo-2.0-1.x86_64.rpm"});
    EXPECT_EQ(entries(pass + "/origin/debuginfo"), Strings{"tnlib-debuginfo-1.0-1.x86_64.rpm"});

    auto [json_path, doc] = report(h.p.output());
    EXPECT_EQ(doc.at("summary_info").at("origin_srpm"), "tnlib-1.0-1.src.rpm");
    EXPECT_EQ(doc.at("summary_info").at("koji_repo"), h.hub.base_url() + "/kojifiles/repos/ov10-build/latest/x86_64");
    EXPECT_EQ(record_names(doc), (Strings{"tnlib", "tnlib-data", "tnlib-devel"}));
    Json info = info_by_name(doc);
    EXPECT_EQ(info["tnlib"]["treediff"]["ret link"], 1);
    // These are the values the stub's run gives as well: which client fetched the packages must
    // make no difference to the findings.
    EXPECT_EQ(info["tnlib"]["pkgdiff"].at("pro_comp"), 2) << info["tnlib"]["pkgdiff"].dump();
    EXPECT_EQ(tool::ospath::basename(json_path), h.posted[2].at("json_file_name"));
}

TEST(TarnixerKojiHub, NoarchTaskIsCheckedUnderTheFirstRepositoryThatAnswers) {
    HubProgram h({"aarch64"});
    // The task holds tnlib 3.0 as noarch, while the tagged tnlib 1.0 build offers tnlib-data as
    // its noarch package. The two names do not pair, so the report gets two records, one from each
    // side.
    h.hub.add_build_task(50, "ov10", hub_files(fixtures({"tnlib-3.0-1.noarch.rpm"})));
    auto r = h.run(50);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto [json_path, doc] = report(h.p.output());
    EXPECT_EQ(doc.at("summary_info").at("sys_arch"), "aarch64");
    EXPECT_EQ(doc.at("summary_info").at("origin_srpm"), "tnlib-1.0-1.src.rpm");
    // Only the origin's noarch package is fetched for a noarch pass.
    EXPECT_EQ(record_names(doc), (Strings{"tnlib-data", "tnlib"}));
    ASSERT_EQ(h.posted.size(), 3u);
    EXPECT_EQ(h.posted[2].at("arch"), "aarch64");
}

TEST(TarnixerKojiHub, RemovingAndNamingTheOwnBuildFetchNoOrigin) {
    // Two ways to end up without an origin: the tag action needs none, or the named build is the
    // task's own. Each gets a fresh hub and root, so that pass_dir() meets a single pass folder.
    for (const Strings& args : {Strings{"-tag-action", "remove"}, Strings{"-v", "tnlib-2.0-1"}}) {
        SCOPED_TRACE(args[0]);
        HubProgram h;
        auto r = h.run(42, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(fs::exists(h.pass_dir("x86_64") + "/origin"));
        auto [json_path, doc] = report(h.p.output());
        EXPECT_EQ(doc.at("summary_info").at("origin_srpm"), nullptr);
        // None takes the origin's place in the line, so the task's packages are still gone
        // through, one by one, with nothing to compare them to.
        EXPECT_EQ(compare_lines(h.p.messages()).front(), "compare package between None and tnlib-2.0-1");
    }
}
