// The application check driver end to end: repository mode against the repository-mode fixture
// repository served on 127.0.0.1, database mode against a release-pair data file written here,
// and the error path. Applications are compiled at test time.
#include <gtest/gtest.h>
#include <unistd.h>

#include "dbtest.hpp"
#include "ovcheck/app_check/main.hpp"
#include "ovcheck/utils/common.hpp"
#include "ovcheck/utils/utils.hpp"
#include "ovfixture.hpp"
#include "support/bombs.hpp"
#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/otheruser.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/config/settings.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/dirs.hpp"

using testsupport::HttpReply;
using testsupport::HttpServer;
using testsupport::TempDir;
using testsupport::write_file;
using tool::Json;

namespace {

// ASSERT_EQ leaves this function but not its caller: a failed compile is recorded as a failure and
// the test runs on, so a later missing file may be the consequence of an earlier command reported
// here.
void sh(const std::vector<std::string>& argv, const std::string& cwd) {
    auto r = tool::run_process(argv, {.cwd = cwd});
    ASSERT_EQ(r.status, 0) << tool::py_repr(argv) << r.err;
}

// Stub libraries to link against (never part of an application) and small programs.
struct Builder {
    // Declared first because the constructor writes the sources into this folder and then runs gcc
    // with it as the working directory, which is why the file names on the command lines are
    // relative.
    TempDir dir{"appbuild"};
    Builder() {
        write_file(dir / "a.c", "int a_fn(void) { return 1; }\n");
        write_file(dir / "a.map", "A_1.0 { global: a_fn; local: *; };\n");
        write_file(dir / "gone.c", "int gone_v(void) { return 2; }\n");
        write_file(dir / "gone.map", "GONE_1.0 { global: gone_v; local: *; };\n");
        write_file(dir / "ovdemo.c", "int ovdemo_answer(void) { return 42; }\nint ovdemo_same(void) { return 1; }\n");
        write_file(dir / "x.c", "int x_fn(void) { return 3; }\n");
        // The version script puts a_fn under A_1.0, which is where the expected
        // "liba.so.1(A_1.0)(64bit)" requirement comes from. With -nostdlib the library brings in
        // no C library, so the requirement lists of the programs linked to it stay short enough to
        // compare as exact text.
        cc({"-shared", "-fPIC", "-nostdlib", "-Wl,-soname,liba.so.1", "-Wl,--version-script=a.map", "-o", "liba.so.1",
            "a.c"});
        cc({"-shared", "-fPIC", "-nostdlib", "-Wl,-soname,libgone.so.1", "-Wl,--version-script=gone.map", "-o",
            "libgone.so.1", "gone.c"});
        // Built without a version script, so its functions carry no version. ovdemo_answer is the
        // function the data file records as changed, ovdemo_same the one it does not mention.
        cc({"-shared", "-fPIC", "-Wl,-soname,libovdemo.so.1", "-o", "libovdemo.so.1", "ovdemo.c"});
        // The file name and the soname differ: a program linked against libx.so.1.0.0 records that
        // it needs libx.so.1, the name a loader would look for beside it.
        cc({"-shared", "-fPIC", "-nostdlib", "-Wl,-soname,libx.so.1", "-o", "libx.so.1.0.0", "x.c"});
    }
    // Takes the arguments by value because the compiler's name is inserted in front of them.
    void cc(std::vector<std::string> args) {
        args.insert(args.begin(), "gcc");
        sh(args, dir.path());
    }
    // A program without the C library: `body` is the text of run(), `libs` what it links.
    // `extra` goes to the linker command line (an RPATH, say).
    void bare(const std::string& out, const std::string& decls, const std::string& body, std::vector<std::string> libs,
              const std::vector<std::string>& extra = {}) {
        // Without the C library's start files the program needs its own _start, and that must not
        // return because nothing called it, hence the endless loop. p.c is overwritten by the next
        // call, so each program has to be linked before another one is described.
        write_file(dir / "p.c",
                   decls + "int run(void) { return " + body + "; }\nvoid _start(void) { for (;;) run(); }\n");
        ovcheck::run_command({"mkdir", "-p", tool::ospath::dirname(out)});
        // --no-as-needed records a listed library as needed even when the program uses none of its
        // symbols, and "-l:" asks for that exact file name instead of the usual lib*.so search. A
        // -L in `extra` still applies to the libraries before it, since the linker gathers its
        // search folders regardless of their place among the -l options.
        std::vector<std::string> a{"-fPIE", "-pie", "-nostdlib", "-Wl,--no-as-needed", "-o", out, "p.c", "-L."};
        for (auto& l : libs) a.push_back("-l:" + l);
        a.insert(a.end(), extra.begin(), extra.end());
        cc(a);
    }
};

// The checker's root, output and releases (A1 -> B2 on x86_64) for one test.
class Driver : public dbtest::DbEnv {
protected:
    void SetUp() override {
        DbEnv::SetUp();
        // Places the driver's output under the test's own root; result_text and the tests read it
        // back from out/json there.
        ovcheck::conf().rwconf["output"] = root / "out";
    }
    std::string result_text(const std::string& name = "app_check_result.json") {
        return tool::read_file(root / ("out/json/" + name));
    }
    // What the driver leaves in the system temporary directory: nothing of its own.
    static std::vector<std::string> tmp_left() {
        // Matches names that begin with "tmp" and nothing else. A leftover "repo_check_" folder
        // would pass unseen here, so the ordinary-user test looks for that prefix itself.
        std::vector<std::string> left;
        for (auto& n : tool::fs::list_dir(tool::settings::system_path("/tmp")))
            if (n.starts_with("tmp")) left.push_back(n);
        return left;
    }
    Builder b;
};

std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The pairs are applied one after another to the growing text, so a value that contains a
    // later key would be replaced again. "@GOOD@" is not part of "@GOODBIN@", so the order of
    // those two does not matter. The multilib test uses this the other way round, turning a real
    // path into a placeholder.
    for (auto& [k, v] : pairs) text = tool::py_replace(text, k, v);
    return text;
}

// The fixture repository: liba.so.1 in rc-aone (first) and rc-atwo, libgone.so.1 nowhere.
const char* const kRepoRecords =
    R"J([{"app_path": "@GOOD@", "interface_num": 1, "func_deps_result": 1, "pkg_deps_list": [{"pkg_name": "rc-aone-1.0)J"
    R"J(-1.x86_64.rpm", "infos": [{"elf_name": "@GOODBIN@", "pkg_type": "", "so_name": "liba.so.1", "result": 1}], "re)J"
    R"J(sult": 1}], "func_deps_list": [{"change_type": "", "src_function": "", "target_function": "", "elf_names": ["@G)J"
    R"J(OODBIN@"], "pkg_name": "rc-aone-1.0-1.x86_64.rpm", "so_name": "liba.so.1(A_1.0)(64bit)", "function_name": "a_f)J"
    R"J(n", "result": 1}], "provides": [], "requires": ["liba.so.1(A_1.0)(64bit)", "liba.so.1()(64bit)", "rtld(GNU_HASH)"])J"
    R"J(, "has_rpath": false, "message": "\u53ef\u517c\u5bb9\u8fd0\u884c", "recommand": "\u65e0"}, {"app_path": "@LACK@")J"
    R"J(, "interface_num": 2, "func_deps_result": 0, "pkg_deps_list": [{"pkg_name": "rc-aone-1.0-1.x86_64.rpm", "infos")J"
    R"J(: [{"elf_name": "@LACKBIN@", "pkg_type": "", "so_name": "liba.so.1", "result": 1}], "result": 1}, {"pkg_name": ")J"
    R"J(-", "infos": [{"elf_name": "@LACKBIN@", "pkg_type": "", "so_name": "libgone.so.1", "result": 0}], "result": 0}],)J"
    R"J( "func_deps_list": [{"change_type": "not provided", "src_function": "", "target_function": "", "elf_names": ["@)J"
    R"J(LACKBIN@"], "pkg_name": "", "so_name": "libgone.so.1(GONE_1.0)(64bit)", "function_name": "gone_v", "result": 0}, )J"
    R"J({"change_type": "", "src_function": "", "target_function": "", "elf_names": ["@LACKBIN@"], "pkg_name": "rc-aone-)J"
    R"J(1.0-1.x86_64.rpm", "so_name": "liba.so.1(A_1.0)(64bit)", "function_name": "a_fn", "result": 1}], "provides":)J"
    R"J( [], "requires": ["liba.so.1(A_1.0)(64bit)", "libgone.so.1(GONE_1.0)(64bit)", "liba.so.1()(64bit)", "libgone.so)J"
    R"J(.1()(64bit)", "rtld(GNU_HASH)"], "has_rpath": false, "message": "\u5f85\u9002\u914d", "recommand": "\u7a0b\u5e8f)J"
    R"J(\u4f9d\u8d56\u7684\u52a8\u6001\u5e93\u7f3a\u5931\u6216\u627e\u4e0d\u5230\uff0c\u5efa\u8bae\u9002\u914d\u76f8\u5173)J"
    R"J(\u52a8\u6001\u5e93\uff0c\u540c\u65f6\u4fdd\u8bc1\u63a5\u53e3\u6ee1\u8db3\u4f9d\u8d56"}])J";

// Serves the fixture repository over HTTP and points the configuration at it, which puts the
// driver in repository mode. `good` needs liba.so.1 alone and is compatible; `lack` also needs
// libgone.so.1, which no package of the repository provides.
class RepoDriver : public Driver {
protected:
    void SetUp() override {
        Driver::SetUp();
        server.on_folder("/repo/", testsupport::fixture_repo("repocheck"));
        ovcheck::conf().set_repo_url(server.url("/repo/"));
        good = root / "apps/good";
        // The Chinese folder names make the result file's escapes and the printed application name
        // part of what is tested.
        lack = root / "apps/应用/缺库";
        b.bare(good + "/bin/good", "int a_fn(void);\n", "a_fn()", {"liba.so.1"});
        b.bare(lack + "/bin/lacking", "int a_fn(void); int gone_v(void);\n", "a_fn() + gone_v()",
               {"liba.so.1", "libgone.so.1"});
    }
    // Builds the exact result text for `good` and `lack` in that order. The paths go in already
    // escaped, because the result is compared as text and not as parsed JSON.
    std::string expected() const {
        return fill(kRepoRecords, {{"@GOODBIN@", ascii(good + "/bin/good")},
                                   {"@GOOD@", ascii(good)},
                                   {"@LACKBIN@", ascii(lack + "/bin/lacking")},
                                   {"@LACK@", ascii(lack)}});
    }
    // A text as the result file spells it (non-ASCII as escapes).
    static std::string ascii(const std::string& text) {
        std::string quoted = tool::json_dumps(Json(text));
        return quoted.substr(1, quoted.size() - 2);
    }
    HttpServer server;
    std::string good, lack;
};

}  // namespace

// The first number main returns is the state of the whole run: 1 when the items are compatible, 0
// when one of them is not, -1 when the check broke off. The second is one text per item. Here
// `lack` pulls the state down to 0 although `good` is graded as able to run.
TEST_F(RepoDriver, TwoApplicationsOneMissingALibrary) {
    std::pair<int, std::vector<std::string>> got;
    // The driver runs inside dbtest::logged, so its log lines come back as a list and can be
    // checked together with its return value.
    auto log = dbtest::logged([&] { got = ovcheck::main(good + "," + lack); });
    EXPECT_EQ(got.first, 0);
    EXPECT_EQ(got.second,
              (std::vector<std::string>{"应用软件: good\n分析结论: 可兼容运行\n操作建议: 无\n",
                                        "应用软件: 缺库\n分析结论: 待适配\n操作建议: "
                                        "程序依赖的动态库缺失或找不到，建议适配相关动态库，同时保证接口满足依赖\n"}));
    EXPECT_EQ(result_text(), expected());
    // Chinese paths are escapes in the file and read back unchanged.
    EXPECT_NE(result_text().find("\\u5e94\\u7528/\\u7f3a\\u5e93"), std::string::npos);
    // Records stand in the order the items were given, so index 1 is `lack`.
    EXPECT_EQ(tool::json_load_file(root / "out/json/app_check_result.json")[1]["app_path"], lack);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "INFO 开始执行应用软件兼容性评估 " + tool::py_repr(std::vector<std::string>{good, lack}));
    EXPECT_EQ(log.back(), "INFO 应用软件兼容性评估结束");
    EXPECT_EQ(dbtest::count_prefix(log, "INFO check local db"), 0u);  // repository mode never fetches the data file
    EXPECT_EQ(dbtest::count_prefix(log, "WARNING 评估结果为不兼容！！！"), 1u);
    EXPECT_TRUE(tmp_left().empty());

    // A second run with the same file name leaves only its own records.
    got = ovcheck::main(good);
    // With `good` alone the state rises to 1, and the file of the first run, which had two
    // records, now holds one: the result is replaced and not appended to.
    EXPECT_EQ(got.first, 1);
    EXPECT_EQ(got.second.size(), 1u);
    EXPECT_EQ(tool::json_load_file(root / "out/json/app_check_result.json").size(), 1u);
}

// An error stops the run at the failing item. What was finished before it is still written, but
// without a grade, and the items after it get no record.
TEST_F(RepoDriver, ErrorOnTheSecondOfThreeItems) {
    // The third item would fail differently if it were ever unpacked.
    write_file(root / "apps/notes.txt", "text");
    std::pair<int, std::vector<std::string>> got;
    auto log = dbtest::logged([&] {
        // The middle name is no path on disk, so it is looked up as an installed package and fails
        // there. The second argument of main names the result file inside out/json.
        got = ovcheck::main(good + ",no-such-package," + (root / "apps/notes.txt"), "r.json");
    });
    EXPECT_EQ(got.first, -1);
    EXPECT_TRUE(got.second.empty());
    Json records = tool::json_load_file(root / "out/json/r.json");
    // One finished record and one error record; a third would mean that notes.txt had been
    // reached. The assertion also guards the indexing below.
    ASSERT_EQ(records.size(), 2u);
    Json first = tool::json_loads(expected())[0];
    // The two grading fields are taken out of the expected record, since a broken run leaves them
    // out.
    first.erase("message");
    first.erase("recommand");
    EXPECT_EQ(records[0], first);  // finished before the error: ungraded
    // An error record keeps the defaults for its other fields, among them func_deps_result 1. Its
    // "error" field and the missing "message" tell it from a compatible application, not that
    // number.
    EXPECT_EQ(tool::json_dumps(records[1]),
              R"({"app_path": "no-such-package", "interface_num": 0, "func_deps_result": 1, "pkg_deps_list": [], )"
              R"("func_deps_list": [], "provides": [], "requires": [], "has_rpath": false, )"
              R"("error": "rpm package no-such-package dose not installed"})");
    std::vector<std::string> errors;
    for (auto& l : log)
        if (l.starts_with("ERROR ")) errors.push_back(l);
    // The complete list of errors is compared, so an additional complaint about the third item
    // would fail the test too.
    EXPECT_EQ(errors, (std::vector<std::string>{"ERROR rpm package no-such-package dose not installed",
                                                "ERROR 评估出错，请检查参数及数据后重新评估！！！"}));
    EXPECT_EQ(dbtest::count_prefix(log, "INFO 开始进行无数据库模式检查"), 1u);
    EXPECT_TRUE(tmp_left().empty());
}

// The list is split at each comma without dropping empty parts: "good,lack," becomes three items,
// the last one empty. That empty name is then treated as an installed package that does not exist,
// and the run ends in the error state.
TEST_F(RepoDriver, TrailingCommaNamesAnEmptyInstalledPackage) {
    std::pair<int, std::vector<std::string>> got;
    auto log = dbtest::logged([&] { got = ovcheck::main(good + "," + lack + ","); });
    EXPECT_EQ(got.first, -1);
    EXPECT_EQ(log.front(),
              "INFO 开始执行应用软件兼容性评估 " + tool::py_repr(std::vector<std::string>{good, lack, ""}));
    Json records = tool::json_load_file(root / "out/json/app_check_result.json");
    ASSERT_EQ(records.size(), 3u);
    // Both applications were checked before the empty item failed, yet neither record is graded.
    EXPECT_FALSE(records[0].contains("message"));
    EXPECT_FALSE(records[1].contains("recommand"));
    EXPECT_EQ(records[2]["app_path"], "");
    EXPECT_EQ(records[2]["func_deps_result"], 1);
}

TEST_F(RepoDriver, HostileRepositoryMetadataEndsOnTheErrorPath) {
    const std::string head = "<repomd xmlns=\"http://linux.duke.edu/metadata/repo\">";
    const std::string primary = R"(<data type="primary"><location href="repodata/p.xml"/></data>)";
    const std::string filelists = R"(<data type="filelists"><location href="repodata/f.xml"/></data>)";
    // 20000 opening and 20000 closing tags keep the document balanced, so nothing but the nesting
    // depth can be the reason it is refused.
    std::string deep;
    for (int i = 0; i < 20000; ++i) deep += "<data>";
    for (int i = 0; i < 20000; ++i) deep += "</data>";
    // `error` is the beginning of the expected log line and not the whole of it, because it is
    // matched with count_prefix.
    struct Case {
        const char* name;
        std::string repomd;
        const char* error;
    } cases[] = {
        {"content after the root", head + primary + filelists + "</repomd><extra/>", "ERROR 解析xml失败 junk"},
        {"duplicate attribute",
         head + R"(<data type="primary" type="x"><location href="repodata/p.xml"/></data>)" + filelists + "</repomd>",
         "ERROR 解析xml失败 duplicate attribute"},
        {"nested too deep", head + deep + "</repomd>", "ERROR 解析xml失败 elements nested"},
        {"no primary", head + filelists + "</repomd>", "ERROR 获取None网络数据失败"},
        {"no filelists", head + primary + "</repomd>", "ERROR 获取None网络数据失败"},
        {"inflation bomb",
         head + R"(<data type="primary"><location href="repodata/bomb.xml.gz"/></data>)" + filelists + "</repomd>",
         "ERROR 解析xml失败 decompressed data exceeds"},
    };
    const std::string bomb = testsupport::deflated_fill(100 << 20, 31);  // 100 MiB in about 100 KB
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, /bad1/, /bad2/ and so on, so that no reply prepared
        // for one case can answer another.
        std::string base = "/bad" + std::to_string(++n) + "/";
        server.on(base + "repodata/repomd.xml", HttpReply{200, {}, c.repomd});
        // The two lists named by the usual locations are well formed and empty in each case. The
        // expected error can therefore come only from repomd.xml or, in the last case, from the
        // bomb.
        server.on(base + "repodata/p.xml", HttpReply{200, {}, "<metadata/>"});
        server.on(base + "repodata/f.xml", HttpReply{200, {}, "<filelists/>"});
        server.on(base + "repodata/bomb.xml.gz", HttpReply{200, {}, bomb});
        ovcheck::conf().set_repo_url(server.url(base));
        std::pair<int, std::vector<std::string>> got;
        auto log = dbtest::logged([&] { got = ovcheck::main(good); });
        EXPECT_EQ(got.first, -1);
        // Exactly one line: the cause has to be logged, and logged once.
        EXPECT_EQ(dbtest::count_prefix(log, c.error), 1u);
        Json records = tool::json_load_file(root / "out/json/app_check_result.json");
        ASSERT_EQ(records.size(), 1u);
        // The failed application still gets its record, so the caller finds a result file even
        // when the repository's metadata was unusable.
        EXPECT_EQ(records[0]["app_path"], good);
        EXPECT_TRUE(tmp_left().empty());
    }
}

// An exception that is not the checker's own skips the writing of results altogether, so even the
// record of `good`, checked first, is lost. The archive's text is built with an explicit length of
// 12 (four header bytes, the seven letters of "garbage" and a null), because a plain C string
// would end at the null inside the header.
TEST_F(RepoDriver, OtherErrorsLeaveNoFileAndNoUnpackDirectory) {
    // A file the extractor cannot read is no CheckError: it reaches the caller.
    write_file(root / "apps/broken.tar.gz", std::string("\x1f\x8b\x08\x00garbage\0", 12));
    EXPECT_ANY_THROW(ovcheck::main(good + "," + (root / "apps/broken.tar.gz")));
    EXPECT_FALSE(tool::ospath::exists(root / "out/json/app_check_result.json"));
    // The json folder is made before the items are checked, so it is there although no result was
    // written into it.
    EXPECT_TRUE(tool::ospath::isdir(root / "out/json"));
    EXPECT_TRUE(tmp_left().empty());
}

// One command as a new user types it: a tarball checked against the fixture repository on
// 127.0.0.1, the origin taken from the running system, with the host snapshot; it leaves the
// result file, the host facts, the snapshot files and the report, and its status tells the state.
TEST_F(RepoDriver, OneOvcheckCommand) {
    std::string tarball = root / "apps/good.tar.gz";
    // "-C good ." packs the content of the folder, so bin/ stands at the top of the archive and
    // not below a "good" folder.
    sh({"tar", "czf", tarball, "-C", good, "."}, root.path());
    // This file lies in the system root that the whole test process shares, so it is unlinked
    // right after the run; otherwise later tests would find an origin system they did not set up.
    std::string os_release = tool::settings::system_path("/etc/os-release");
    write_file(os_release, "NAME=\"Test OS\"\nID=testos\nVERSION_ID=\"9-1\"\n");
    std::string out = root / "run";
    auto run = tool::run_process({OVCHECK_PROGRAM, "appcheck", "--app", tarball, "--target-os", "B", "--target-version",
                                  "2", "--repo-url", server.url("/repo/"), "--output", out, "--snapshot"});
    ::unlink(os_release.c_str());
    EXPECT_EQ(run.status, 0) << run.err;
    // The text names the archive by its file name, good.tar.gz, while the report's navigation,
    // checked further down, shows it as "good".
    EXPECT_EQ(run.out, "应用软件: good.tar.gz\n分析结论: 可兼容运行\n操作建议: 无\nstate: 1\n");
    Json records = tool::json_load_file(out + "/json/app_check_result.json");
    ASSERT_EQ(records.size(), 1u);
    // The record names the tarball itself and not the temporary folder it was unpacked to.
    EXPECT_EQ(records[0]["app_path"], tarball);
    EXPECT_EQ(records[0]["pkg_deps_list"][0]["pkg_name"], "rc-aone-1.0-1.x86_64.rpm");
    Json facts = tool::json_load_file(out + "/json/base_info.json")["summary_info"];
    // No origin was given on the command line, so it is put together from os-release: ID "testos"
    // and VERSION_ID "9-1" without its dash give "testos91". The target comes straight from the
    // options, "B" and "2" giving "B2".
    EXPECT_EQ(facts["orig_version"], "testos91");
    EXPECT_EQ(facts["target_version"], "B2");
    EXPECT_TRUE(tool::ospath::isfile(out + "/json/system_environment_before.json"));
    EXPECT_TRUE(tool::ospath::isfile(out + "/logs/ovcheck.log"));
    std::string page = tool::read_file(out + "/html/assessment_report.html");
    EXPECT_NE(page.find(R"(<td class="orig-version">testos91</td>)"), std::string::npos);
    EXPECT_NE(page.find(R"("nav_data": ["good"])"), std::string::npos);
    EXPECT_NE(page.find("system_environment"), std::string::npos);  // the snapshot reached the page
    EXPECT_TRUE(tmp_left().empty());

    // An application that needs adaptation ends with 4, a failed check with 3; both still report.
    auto lacking = tool::run_process({OVCHECK_PROGRAM, "appcheck", "--app", lack, "--origin-os", "A",
                                      "--origin-version", "1", "--target-os", "B", "--target-version", "2",
                                      "--repo-url", server.url("/repo/"), "--output", out});
    // This run and the next use the same output folder as the first, so the result and the report
    // read afterwards are those of the latest run.
    EXPECT_EQ(lacking.status, 4) << lacking.err;
    EXPECT_TRUE(lacking.out.ends_with("\nstate: 0\n")) << lacking.out;
    EXPECT_NE(tool::read_file(out + "/html/assessment_report.html").find("\\u7f3a\\u5e93"), std::string::npos);
    // The trailing comma adds an empty item, which is a simple way to make the check itself fail
    // while the command line stays valid.
    auto failed = tool::run_process({OVCHECK_PROGRAM, "appcheck", "--app", good + ",", "--origin-os", "A",
                                     "--origin-version", "1", "--target-os", "B", "--target-version", "2", "--repo-url",
                                     server.url("/repo/"), "--output", out});
    EXPECT_EQ(failed.status, 3) << failed.err;
    // After an error no conclusion is printed for `good` either, so the state line is the entire
    // output.
    EXPECT_EQ(failed.out, "state: -1\n");
}

namespace {

// Programs needing libml.so.1: mlrun (64-bit) and mlrun32 (32-bit) call ml_fn, mlgap (64-bit) also
// ml_gone; all take the address of the weak hooks a gcc program carries. Linked against stubs of
// both classes that define ml_fn and ml_gone at ML_1.0 (never part of an application).
struct MlApps {
    std::string run, gap, run32;  // the application folders
    // Builds the two stub libraries first and then the three programs, because the linker needs
    // the stub of the right class in m64 or m32. The folders under `apps` receive the programs
    // alone; the stubs stay in the build folder.
    MlApps(Builder& b, const std::string& apps) : run(apps + "/mlrun"), gap(apps + "/mlgap"), run32(apps + "/mlrun32") {
        write_file(b.dir / "ml.c", "int ml_fn(void) { return 1; }\nint ml_gone(void) { return 2; }\n");
        write_file(b.dir / "ml.map", "ML_1.0 { global: ml_fn; ml_gone; local: *; };\n");
        // Both stubs have the same file name and soname and differ only in their class, hence one
        // folder for each. -nostdlib keeps the 32-bit link from needing a 32-bit C library.
        for (const std::string bits : {"64", "32"}) {
            ovcheck::run_command({"mkdir", "-p", b.dir / ("m" + bits)});
            b.cc({"-m" + bits, "-shared", "-fPIC", "-nostdlib", "-Wl,-soname,libml.so.1", "-Wl,--version-script=ml.map",
                  "-o", "m" + bits + "/libml.so.1", "ml.c"});
        }
        const std::string weak = "extern void __gmon_start__(void) __attribute__((weak));\n"
                                 "extern void _ITM_deregisterTMCloneTable(void) __attribute__((weak));\n"
                                 "extern void _ITM_registerTMCloneTable(void) __attribute__((weak));\n"
                                 "int ml_fn(void); int ml_gone(void);\n";
        // Comparing the hooks' addresses with 0 is what puts them into the symbol table as weak
        // undefined symbols. They are not called, so it does not matter that nothing defines them.
        const std::string hooks = "(__gmon_start__ != 0) + (_ITM_deregisterTMCloneTable != 0) + "
                                  "(_ITM_registerTMCloneTable != 0) + ml_fn()";
        // "-L." is searched as well, but the build folder itself has no libml.so.1, so -Lm64 or
        // -Lm32 decides which stub is linked.
        b.bare(run + "/bin/mlrun", weak, hooks, {"libml.so.1"}, {"-Lm64"});
        b.bare(gap + "/bin/mlgap", weak, hooks + " + ml_gone()", {"libml.so.1"}, {"-Lm64"});
        b.bare(run32 + "/bin/mlrun32", weak, hooks, {"libml.so.1"}, {"-m32", "-Lm32"});
    }
};

}  // namespace

// Multilib repositories, as one types the command: a 64-bit program needing libml.so.1 finds it
// only in a 64-bit file, also where a 32-bit package of that file name comes first; a 32-bit
// program only in the 32-bit one. The weak undefined symbols every gcc program carries get no
// record, a strong symbol no file defines is still reported.
TEST_F(Driver, MultilibRepositoriesAndWeakUndefinedSymbols) {
    HttpServer server;
    // "/ml32/" offers the library as a 32-bit file only; "/ml/" offers both classes. The two
    // passes below differ in nothing but this address.
    server.on_folder("/ml32/", testsupport::fixture_repo("multilib32"));
    server.on_folder("/ml/", testsupport::fixture_repo("multilib"));
    MlApps ml(b, root / "apps");
    const std::string &run = ml.run, &gap = ml.gap, &run32 = ml.run32;

    // Runs the built program and checks its exit status and complete output, then returns the
    // parsed records for closer checks. The output folder is the same for each call, so a returned
    // value describes that call alone.
    auto check = [&](const std::string& repo, const std::string& apps, int status, const std::string& out) {
        auto r = tool::run_process({OVCHECK_PROGRAM, "appcheck", "--app", apps, "--origin-os", "A", "--origin-version",
                                    "1", "--target-os", "B", "--target-version", "2", "--repo-url", server.url(repo),
                                    "--output", root / "run"});
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_EQ(r.out, out);
        return tool::json_load_file(root / "run/json/app_check_result.json");
    };
    // Each symbol record as "name package result change so_name".
    auto funcs = [](const Json& record) {
        std::vector<std::string> out;
        // Empty fields leave two blanks in a row: a symbol without a package reads "ml_fn  0 not
        // provided ...", and one without a change reads "... 1  libml.so.1(ML_1.0)". A null
        // so_name is written out as "null" because it cannot be read as a string.
        for (auto& f : record["func_deps_list"])
            out.push_back(f["function_name"].get<std::string>() + " " + f["pkg_name"].get<std::string>() + " " +
                          std::to_string(f["result"].get<int>()) + " " + f["change_type"].get<std::string>() + " " +
                          (f["so_name"].is_null() ? "null" : f["so_name"].get<std::string>()));
        return out;
    };
    auto libs = [](const Json& record, const std::string& bin) {
        // Replaces the program's full path with @BIN@, so that one expected text serves for
        // programs in different folders.
        return fill(tool::json_dumps(record["pkg_deps_list"]), {{bin, "@BIN@"}});
    };
    const std::string kWaitText = "分析结论: 待适配\n操作建议: "
                                  "程序依赖的动态库缺失或找不到，建议适配相关动态库，同时保证接口满足依赖\n";
    const std::string kRunText = "分析结论: 可兼容运行\n操作建议: 无\n";
    const std::string kInstallText =
        "分析结论: 可兼容安装\n操作建议: "
        "程序中存在不兼容的外部接口，程序存在崩溃的风险，建议适配程序依赖或者在目标系统重编\n";
    const std::string v64 = "libml.so.1(ML_1.0)(64bit)";

    // Only the 32-bit file: the 64-bit programs' library is found nowhere, its symbols are not
    // provided; the 32-bit program is served.
    Json got = check("/ml32/", run + "," + gap + "," + run32, 4,
                     "应用软件: mlrun\n" + kWaitText + "应用软件: mlgap\n" + kWaitText + "应用软件: mlrun32\n" +
                         kRunText + "state: 0\n");
    ASSERT_EQ(got.size(), 3u);
    // A library found nowhere is filed under the package name "-" with result 0, both for the
    // library and for the group.
    const std::string missing = R"([{"pkg_name": "-", "infos": [{"elf_name": "@BIN@", "pkg_type": "", )"
                                R"("so_name": "libml.so.1", "result": 0}], "result": 0}])";
    EXPECT_EQ(libs(got[0], run + "/bin/mlrun"), missing);
    EXPECT_EQ(funcs(got[0]), std::vector<std::string>{"ml_fn  0 not provided " + v64});
    EXPECT_EQ(libs(got[1], gap + "/bin/mlgap"), missing);
    // Both functions are "not provided" here, although just one of them is missing from the
    // fixture's library: without a library of the program's class, none of its symbols can be
    // found.
    EXPECT_EQ(funcs(got[1]),
              (std::vector<std::string>{"ml_gone  0 not provided " + v64, "ml_fn  0 not provided " + v64}));
    auto served = [](const std::string& pkg) {
        return R"([{"pkg_name": ")" + pkg +
               R"(", "infos": [{"elf_name": "@BIN@", "pkg_type": "", "so_name": "libml.so.1", "result": 1}], "result": 1}])";
    };
    // The 32-bit program's requirement has no "(64bit)" at its end, which is how it matches the
    // 32-bit package and the other two programs do not.
    EXPECT_EQ(libs(got[2], run32 + "/bin/mlrun32"), served("ml-lib32-1.0-1.x86_64.rpm"));
    EXPECT_EQ(funcs(got[2]), std::vector<std::string>{"ml_fn ml-lib32-1.0-1.x86_64.rpm 1  libml.so.1(ML_1.0)"});

    // Both, the 32-bit package first: each program names the package of its own kind. The
    // program using only ml_fn runs; the one using ml_gone, which neither defines, may be installed.
    got = check("/ml/", run + "," + gap + "," + run32, 4,
                "应用软件: mlrun\n" + kRunText + "应用软件: mlgap\n" + kInstallText + "应用软件: mlrun32\n" + kRunText +
                    "state: 0\n");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(libs(got[0], run + "/bin/mlrun"), served("ml-lib64-1.0-1.x86_64.rpm"));
    EXPECT_EQ(funcs(got[0]), std::vector<std::string>{"ml_fn ml-lib64-1.0-1.x86_64.rpm 1  " + v64});
    EXPECT_EQ(got[0]["func_deps_result"], 1);
    EXPECT_EQ(libs(got[1], gap + "/bin/mlgap"), served("ml-lib64-1.0-1.x86_64.rpm"));
    // With the library found, ml_gone is reported as "removed" and no longer as "not provided",
    // and its package name stays empty. That difference also moves mlgap from the grade 待适配 to
    // 可兼容安装.
    EXPECT_EQ(funcs(got[1]),
              (std::vector<std::string>{"ml_gone  0 removed " + v64, "ml_fn ml-lib64-1.0-1.x86_64.rpm 1  " + v64}));
    EXPECT_EQ(libs(got[2], run32 + "/bin/mlrun32"), served("ml-lib32-1.0-1.x86_64.rpm"));
    EXPECT_EQ(funcs(got[2]), std::vector<std::string>{"ml_fn ml-lib32-1.0-1.x86_64.rpm 1  libml.so.1(ML_1.0)"});
    // The same repository with mlrun alone ends in status 0 and state 1, so the 4 above was caused
    // by mlgap, which may be installed but not counted as compatible.
    check("/ml/", run, 0, "应用软件: mlrun\n" + kRunText + "state: 1\n");
}

// Installed, the data root is root's: an ordinary user with a writable --output still checks in
// repository mode, working in the system temporary folder, and leaves nothing behind.
TEST_F(RepoDriver, OrdinaryUserBesideARootOwnedDataRoot) {
    // Changing to another user needs root, so the test is skipped and not failed for a developer
    // who runs it without.
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to run as another user";
    const std::string tmp = tool::settings::system_path("/tmp"), out = root / "user-out";
    tool::fs::makedirs(out);
    // The output folder is handed to the other user, because it is the one place besides the
    // temporary folder where the program has to write.
    ASSERT_EQ(::chown(out.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
    ::chmod(tmp.c_str(), 01777);
    // The other user must be able to reach the application and the system temporary folder, so
    // each folder that needs it is opened by name, parents before their children.
    for (const std::string& p : {root.path(), root / "db", good, good + "/bin", tmp}) testsupport::open_to_others(p);
    auto run = testsupport::run_as_other_user({OVCHECK_PROGRAM, "appcheck", "--app", good, "--origin-os", "A",
                                               "--origin-version", "1", "--target-os", "B", "--target-version", "2",
                                               "--arch", "x86_64", "--repo-url", server.url("/repo/"), "--output", out},
                                              {{"PATH", "/usr/bin:/bin"},
                                               {"TARNIXER_SYSROOT", testsupport::test_root()},
                                               {"TARNIXER_OVCHECK_ROOT", root.path()}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "应用软件: good\n分析结论: 可兼容运行\n操作建议: 无\nstate: 1\n");
    // `good` was the only item, so the file must equal the first expected record alone, put into
    // an array.
    EXPECT_EQ(tool::json_load_file(out + "/json/app_check_result.json"),
              Json::array({tool::json_loads(expected())[0]}));
    // Both places are searched for the working folder: the temporary folder, where it belongs in
    // this case, and the data root, where an ordinary user could not have made it.
    for (auto& n : tool::fs::list_dir(tmp)) EXPECT_FALSE(n.starts_with("repo_check_")) << n;
    for (auto& n : tool::fs::list_dir(root.path())) EXPECT_FALSE(n.starts_with("repo_check_")) << n;
}

namespace {

// Release-pair data: ovdemo_answer changed in the package that provides libovdemo.so.1 on the
// target, puts changed in glibc, which no application here takes a library from.
const char* const kSoDiff =
    "CREATE TABLE so_diff (id INTEGER PRIMARY KEY, target_so_id INTEGER, function_name TEXT, src_function TEXT, "
    "target_function TEXT, change_type TEXT);\n"
    "INSERT INTO so_diff VALUES(1,1,'ovdemo_answer','int ovdemo_answer(void)','long ovdemo_answer(int)','changed');\n"
    "INSERT INTO so_diff VALUES(2,2,'puts','int puts(const char*)','int puts(const char*, int)','changed');\n";
// The so_id numbers join this table with so_diff through target_so_id. The change of ovdemo_answer
// points to 1 and so to libovdemo.so.1 in ovc-app, and the change of puts points to 2 and so to
// libc.so.6 in glibc.
const char* const kSoId = "CREATE TABLE so_id (so_id INTEGER NOT NULL PRIMARY KEY, pkg_name TEXT, so_name TEXT);\n"
                          "INSERT INTO so_id VALUES(1,'ovc-app-1.0-1.x86_64.rpm','libovdemo.so.1');\n"
                          "INSERT INTO so_id VALUES(2,'glibc','libc.so.6');\n";

class DbDriver : public Driver {
protected:
    void SetUp() override {
        Driver::SetUp();
        // The data file holds three scripts for the release pair A1-B2 on x86_64: the function
        // changes, the library numbers, and the package metadata of the target release B2.
        write_db({{"A1-B2/x86_64/A1-B2.sql", kSoDiff},
                  {"A1-B2/x86_64/B2.sql", kSoId},
                  {"A1-B2/x86_64/B2/primary.sql", testsupport::primary_dump("ovcheck")}});
    }
    // For tests with a single item: the result goes to one.json, so it does not mix with a default
    // result file, and the only record is returned. `installed` makes the driver take the item as
    // an installed package and not as a path.
    Json run_one(const std::string& item, bool installed = false) {
        auto [state, texts] = ovcheck::main(item, "one.json", installed);
        Json records = tool::json_load_file(root / "out/json/one.json");
        EXPECT_EQ(records.size(), 1u);
        return records.at(0);
    }
};

// Returns a copy of the first element whose `key` equals `value`, or null when there is none. The
// RPATH test relies on that null to tell that a group is missing.
Json entry(const Json& list, const std::string& key, const std::string& value) {
    for (const auto& e : list)
        if (e[key] == value) return e;
    return nullptr;
}

}  // namespace

TEST_F(DbDriver, ChangedFunctionsCountOnlyInProvidingPackages) {
    std::string app = root / "apps/tool";
    write_file(b.dir / "tool.c", "#include <stdio.h>\nint ovdemo_answer(void);\n"
                                 "int main(void) { puts(\"x\"); return ovdemo_answer(); }\n");
    ovcheck::run_command({"mkdir", "-p", app + "/bin"});
    // An ordinary program with the C library, unlike those made by bare(), so that it imports puts
    // as well as ovdemo_answer.
    b.cc({"-o", app + "/bin/tool", "tool.c", "-L.", "-l:libovdemo.so.1"});
    Json r = run_one(app);
    EXPECT_EQ(r["app_path"], app);
    // One changed function is enough to bring the result of the entire application down to 0.
    EXPECT_EQ(r["func_deps_result"], 0);
    // The number of functions depends on what the C library's start files import, so it is
    // compared with the length of the list and not with a fixed number.
    EXPECT_EQ(r["interface_num"], r["func_deps_list"].size());
    // The providing package's change marks the entry with the recorded forms.
    EXPECT_EQ(tool::json_dumps(entry(r["func_deps_list"], "function_name", "ovdemo_answer")),
              tool::json_dumps(Json{{"change_type", "changed"},
                                    {"src_function", "int ovdemo_answer(void)"},
                                    {"target_function", "long ovdemo_answer(int)"},
                                    {"elf_names", {app + "/bin/tool"}},
                                    {"pkg_name", "ovc-app-1.0-1.x86_64.rpm"},
                                    {"so_name", "libovdemo.so.1"},
                                    {"function_name", "ovdemo_answer"},
                                    {"result", 0}}));
    // glibc changed puts, but the application takes no library from glibc here.
    Json puts = entry(r["func_deps_list"], "function_name", "puts");
    // The row for puts in so_diff is ignored, because a change counts only when its package is
    // among those the application takes libraries from. The entry therefore keeps result 1 and has
    // neither package nor change.
    EXPECT_EQ(puts["result"], 1);
    EXPECT_TRUE(puts["pkg_name"].is_null());
    EXPECT_TRUE(puts["change_type"].is_null());
    // libovdemo.so.1 is found in ovc-app, while the C library, which the fixture's metadata does
    // not offer, falls into the "-" group. That group is why the grade at the end is 待适配.
    ASSERT_EQ(r["pkg_deps_list"].size(), 2u);
    EXPECT_EQ(r["pkg_deps_list"][0]["pkg_name"], "ovc-app-1.0-1.x86_64.rpm");
    EXPECT_EQ(r["pkg_deps_list"][1]["pkg_name"], "-");
    EXPECT_EQ(r["has_rpath"], false);
    EXPECT_EQ(r["provides"], Json::array());
    EXPECT_EQ(r["message"], "待适配");
}

TEST_F(DbDriver, RecordEdgeCases) {
    // An RPATH among files without; no ELF file at all; ELF files that import nothing.
    std::string rp = root / "apps/rp", none = root / "apps/none", bare = root / "apps/bare";
    // "plain" has no RPATH and shares the folder with "withrpath", so has_rpath must be true as
    // soon as one file of several has one.
    b.bare(rp + "/bin/plain", "", "0", {});
    write_file(b.dir / "r.c", "int main(void) { return 0; }\n");
    // --disable-new-dtags makes the linker write DT_RPATH; many linkers would otherwise write
    // DT_RUNPATH for the same -rpath option.
    b.cc({"-o", rp + "/bin/withrpath", "r.c", "-Wl,--disable-new-dtags", "-Wl,-rpath,/opt/nowhere"});
    write_file(none + "/README", "text only");
    b.bare(bare + "/bin/empty", "", "0", {});

    // A value of -1 means that the number is not checked in this case. The last two rows show a
    // difference that is easy to miss: with no ELF file at all the default func_deps_result 1
    // stays and the grade is 可兼容运行, while an ELF file that imports nothing gives 0 and 可兼容安装.
    struct Case {
        std::string name, item;
        int interface_num, func_deps_result;
        bool has_rpath, has_pkg_deps;
        const char* message;
    } cases[] = {
        {"rpath", rp, -1, -1, true, true, "待适配"},
        {"no ELF files", none, 0, 1, false, false, "可兼容运行"},
        {"no external function", bare, 0, 0, false, false, "可兼容安装"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json r = run_one(c.item);
        // The rpath case contains a program with the C library, whose imports vary with the
        // toolchain, so its function count is left open.
        if (c.interface_num >= 0) {
            EXPECT_EQ(r["interface_num"], c.interface_num);
        }
        if (c.func_deps_result >= 0) {
            EXPECT_EQ(r["func_deps_result"], c.func_deps_result);
        }
        EXPECT_EQ(r["has_rpath"], c.has_rpath);
        EXPECT_EQ(!r["pkg_deps_list"].empty(), c.has_pkg_deps);
        EXPECT_EQ(r["message"], c.message);
        EXPECT_EQ(r["provides"], Json::array());
        EXPECT_EQ(r["requires"], Json::array());
    }
    // A directory taken as an installed package asks the RPM database, which does not know it:
    // the Provides/Requires check fails quietly into empty lists.
    std::vector<std::string> log;
    Json installed;
    // The same folder that passed as a path is now given with `installed` set, so the difference
    // in the log comes from this argument alone.
    log = dbtest::logged([&] { installed = run_one(none, true); });
    EXPECT_EQ(installed["provides"], Json::array());
    EXPECT_EQ(installed["requires"], Json::array());
    EXPECT_EQ(dbtest::count_prefix(log, "ERROR 获取provides-requires失败"), 1u);
    // An application without ELF files keeps every default.
    EXPECT_EQ(tool::json_dumps(run_one(none)),
              R"({"app_path": ")" + none +
                  R"(", "interface_num": 0, "func_deps_result": 1, "pkg_deps_list": [], )"
                  R"("func_deps_list": [], "provides": [], "requires": [], "has_rpath": false, )"
                  R"("message": "\u53ef\u517c\u5bb9\u8fd0\u884c", "recommand": "\u65e0"})");
}

TEST_F(DbDriver, RpmApplicationCarriesProvidesAndRequires) {
    std::string rpm = ovtest::app_rpm();
    std::string devel = testsupport::fixture_rpm("ovc-app-devel-1.0-1.x86_64.rpm", "ovcheck");
    std::pair<int, std::vector<std::string>> got;
    // The devel package goes first, so the record of the application package is the second one,
    // index 1.
    auto log = dbtest::logged([&] { got = ovcheck::main(devel + "," + rpm); });
    Json records = tool::json_load_file(root / "out/json/app_check_result.json");
    ASSERT_EQ(records.size(), 2u);
    Json r = records[1];
    EXPECT_NE(std::find(r["provides"].begin(), r["provides"].end(), "ovc-app = 1.0-1"), r["provides"].end())
        << r["provides"];
    // Its own library is satisfied by the package itself, one of the assessment's items.
    Json own = entry(r["requires"], "require_name", "libovdemo.so.1()(64bit)");
    // A satisfied requirement names the item that provides it. Here rpm_name is the path of the
    // checked file itself and not the name of a package of the target release.
    EXPECT_EQ(own["result"], 1) << r["requires"];
    EXPECT_EQ(own["rpm_name"], rpm);
    // The payload's program uses ovdemo_answer, changed in the package that provides its library.
    EXPECT_EQ(entry(r["func_deps_list"], "function_name", "ovdemo_answer")["result"], 0);
    // Both packages were checked to the end, but the changed ovdemo_answer in the second keeps the
    // state at 0 and not at 1.
    EXPECT_EQ(got.first, 0);
    // The data file is looked for once before every application's check.
    EXPECT_EQ(dbtest::count_prefix(log, "INFO check local db A1-B2.db"), 2u);
    EXPECT_EQ(dbtest::count_prefix(log, "INFO local db A1-B2.db already exist!"), 2u);
    EXPECT_TRUE(tmp_left().empty());
}

TEST_F(DbDriver, LibrariesShippedBesideTheApplicationThroughItsRpath) {
    // bin/tool needs libx.so.1 (through its RPATH) and libovdemo.so.1 (a target package's) and
    // calls an unchanged function of each: compatible exactly when libx.so.1 is found beside it.
    struct Layout {
        const char* rpath;
        const char* libdir;  // relative to the application
    } layouts[] = {{"$ORIGIN", "bin"}, {"$ORIGIN/lib", "bin/lib"}, {"$ORIGIN/../lib", "lib"}};
    // The shapes differ in what stands at the name libx.so.1: a regular file, a link to one, a
    // link to nothing, or a link to a folder. The first two count as a library, the others as if
    // the name were absent.
    enum class Kind { plain, link, dangling, dirlink };
    struct Shape {
        const char* name;
        Kind kind;
        bool found;
    } shapes[] = {{"plain file", Kind::plain, true},
                  {"link to the versioned file", Kind::link, true},
                  {"dangling link", Kind::dangling, false},
                  {"link to a directory", Kind::dirlink, false}};
    for (const auto& layout : layouts) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(std::string(layout.rpath) + ", " + shape.name);
            // The positions of the layout and the shape make the folder name unique: the third
            // layout with the second shape gives apps/rp21. The subtraction works because both
            // loops bind references into the arrays; loops over copies would break it.
            std::string app = root / ("apps/rp" + std::to_string(&layout - layouts) + std::to_string(&shape - shapes));
            // The program is linked against libx.so.1.0.0 but needs libx.so.1, its soname. It
            // calls functions the data file does not list as changed, so the state depends on the
            // libraries alone.
            b.bare(app + "/bin/tool", "int x_fn(void); int ovdemo_same(void);\n", "x_fn() + ovdemo_same()",
                   {"libx.so.1.0.0", "libovdemo.so.1"},
                   {"-Wl,--disable-new-dtags", std::string("-Wl,-rpath,") + layout.rpath});
            std::string lib = app + "/" + layout.libdir;
            // xdir is made for each shape, though only the link to a directory points at it. For
            // the $ORIGIN layout this puts it beside the program itself.
            ovcheck::run_command({"mkdir", "-p", lib + "/xdir"});
            std::string real = tool::read_file(b.dir / "libx.so.1.0.0");
            switch (shape.kind) {
                case Kind::plain: write_file(lib + "/libx.so.1", real, 0755); break;
                case Kind::link:
                    write_file(lib + "/libx.so.1.0.0", real, 0755);
                    ASSERT_EQ(::symlink("libx.so.1.0.0", (lib + "/libx.so.1").c_str()), 0);
                    break;
                // The same link as in the case above, but its target is not written, so the name
                // exists and cannot be opened.
                case Kind::dangling: ASSERT_EQ(::symlink("libx.so.1.0.0", (lib + "/libx.so.1").c_str()), 0); break;
                case Kind::dirlink: ASSERT_EQ(::symlink("xdir", (lib + "/libx.so.1").c_str()), 0); break;
            }
            auto [state, texts] = ovcheck::main(app, "one.json");
            Json r = tool::json_load_file(root / "out/json/one.json").at(0);
            Json self = entry(r["pkg_deps_list"], "pkg_name", "depend_self");
            Json missing = entry(r["pkg_deps_list"], "pkg_name", "-");
            if (shape.found) {
                ASSERT_FALSE(self.is_null()) << r["pkg_deps_list"];
                EXPECT_EQ(self["result"], 1);
                ASSERT_EQ(self["infos"].size(), 1u);
                // The folder is given with its real path, so "$ORIGIN/../lib" appears as the
                // application's lib folder without "..". The last part remains libx.so.1 even when
                // that is a link, and is not replaced by the versioned name.
                EXPECT_EQ(self["infos"][0]["so_name"], tool::fs::real_path_lenient(lib) + "/libx.so.1");
                EXPECT_TRUE(missing.is_null()) << r["pkg_deps_list"];
                EXPECT_EQ(state, 1);
            } else {
                EXPECT_TRUE(self.is_null()) << r["pkg_deps_list"];
                // Without a usable file beside the program, libx.so.1 is looked for in the
                // packages, which do not have it either, so it ends in the "-" group under its
                // bare name.
                ASSERT_FALSE(missing.is_null());
                EXPECT_EQ(missing["infos"][0]["so_name"], "libx.so.1");
                EXPECT_EQ(state, 0);
            }
            // libovdemo.so.1 has to come from its package in all twelve combinations, whether or
            // not libx.so.1 was found.
            EXPECT_EQ(entry(r["pkg_deps_list"], "pkg_name", "ovc-app-1.0-1.x86_64.rpm")["result"], 1);
        }
    }
}

// The data file of a multilib release: a Provides name gives its library to the programs of its
// class only ("(64bit)" or none), whatever the package order; so does a file of an RPATH folder,
// where a 32-bit file of the name does not hide a 64-bit one in a later folder.
TEST_F(Driver, MultilibDataFileAndRpathFolders) {
    // The fixture is Driver and not DbDriver, because this test writes its data files itself, one
    // for each repository.
    MlApps ml(b, root / "apps");
    // Builds the expected group for one program and one library. pkg_type is null in database
    // mode, whereas the records of repository mode have an empty string there.
    auto group = [](const std::string& pkg, const std::string& elf, const std::string& so, int result) {
        return Json{{"pkg_name", pkg},
                    {"infos", {Json{{"elf_name", elf}, {"result", result}, {"pkg_type", nullptr}, {"so_name", so}}}},
                    {"result", result}};
    };
    auto libs = [&](const std::string& app) {
        auto [state, texts] = ovcheck::main(app, "one.json");
        return tool::json_load_file(root / "out/json/one.json").at(0)["pkg_deps_list"];
    };
    const std::string bin = ml.run + "/bin/mlrun", bin32 = ml.run32 + "/bin/mlrun32";
    for (const std::string repo : {"multilib32", "multilib"}) {
        SCOPED_TRACE(repo);
        write_db({{"A1-B2/x86_64/A1-B2.sql", kSoDiff},
                  {"A1-B2/x86_64/B2.sql", kSoId},
                  {"A1-B2/x86_64/B2/primary.sql", testsupport::primary_dump(repo)}});
        // With the 32-bit package alone the 64-bit program finds nothing, and the "-" group then
        // names it by its file name "mlrun" and not by its path. Once both packages are present it
        // takes the 64-bit one.
        EXPECT_EQ(libs(ml.run),
                  Json::array({repo == "multilib" ? group("ml-lib64-1.0-1.x86_64.rpm", bin, "libml.so.1", 1)
                                                  : group("-", "mlrun", "libml.so.1", 0)}));
        // The 32-bit program has the same answer in both rounds, so adding the 64-bit package must
        // not change its choice.
        EXPECT_EQ(libs(ml.run32), Json::array({group("ml-lib32-1.0-1.x86_64.rpm", bin32, "libml.so.1", 1)}));
    }

    // RPATH folders lib32 (the 32-bit file) then lib64 (the 64-bit one): each program takes its
    // own; with the 32-bit folder alone the 64-bit program goes to the packages.
    const std::string app = root / "apps/rpml";
    // lib32 comes first in the RPATH, so this 64-bit program meets a file of the right name and
    // the wrong class before the one it can use.
    b.bare(app + "/bin/mlrp", "int ml_fn(void);\n", "ml_fn()", {"libml.so.1"},
           {"-Lm64", "-Wl,--disable-new-dtags", "-Wl,-rpath,$ORIGIN/../lib32:$ORIGIN/../lib64"});
    const std::string app32 = root / "apps/rpml32";
    b.bare(app32 + "/bin/mlrp32", "int ml_fn(void);\n", "ml_fn()", {"libml.so.1"},
           {"-m32", "-Lm32", "-Wl,--disable-new-dtags", "-Wl,-rpath,$ORIGIN/../lib32:$ORIGIN/../lib64"});
    // Both applications receive both folders, so it is the class of the program and not the set of
    // files that decides which library is taken.
    for (const auto& a : {app, app32})
        for (const std::string bits : {"32", "64"}) {
            ovcheck::run_command({"mkdir", "-p", a + "/lib" + bits});
            write_file(a + "/lib" + bits + "/libml.so.1", tool::read_file(b.dir / ("m" + bits + "/libml.so.1")), 0755);
        }
    const std::string real = tool::fs::real_path_lenient(app), real32 = tool::fs::real_path_lenient(app32);
    EXPECT_EQ(libs(app), Json::array({group("depend_self", app + "/bin/mlrp", real + "/lib64/libml.so.1", 1)}));
    EXPECT_EQ(libs(app32), Json::array({group("depend_self", app32 + "/bin/mlrp32", real32 + "/lib32/libml.so.1", 1)}));
    // Leaves the 64-bit program a lib32 folder alone. It must then fall back to the packages,
    // which works because the data file written last by the loop above, the one from "multilib",
    // contains the 64-bit package.
    ovcheck::run_command({"rm", "-r", app + "/lib64"});
    EXPECT_EQ(libs(app), Json::array({group("ml-lib64-1.0-1.x86_64.rpm", app + "/bin/mlrp", "libml.so.1", 1)}));
}

TEST_F(DbDriver, FailedDataFileFetchTakesTheErrorPath) {
    ::unlink(ovcheck::conf().db_path().c_str());
    // The server has no reply prepared for /db/, and the local data file has just been removed, so
    // the driver has to fetch it and the fetch fails.
    HttpServer server;
    ovcheck::conf().set_app_check_repo(server.url("/db/"));
    std::string none = root / "apps/none";
    // An application without ELF files would pass by itself, so the error state can come only from
    // the missing data file.
    write_file(none + "/README", "text only");
    std::pair<int, std::vector<std::string>> got;
    auto log = dbtest::logged([&] { got = ovcheck::main(none); });
    EXPECT_EQ(got.first, -1);
    Json records = tool::json_load_file(root / "out/json/app_check_result.json");
    ASSERT_EQ(records.size(), 1u);
    // The address in the message is the configured folder with the name of the release pair added:
    // "/db/" and "A1-B2.db".
    EXPECT_EQ(records[0], ovcheck::error_record(none, "文件" + server.url("/db/A1-B2.db") + "下载失败"));
    EXPECT_EQ(log.back(), "ERROR 评估出错，请检查参数及数据后重新评估！！！");
    // The failed fetch is the driver's error: its text, then the closing line.
    ASSERT_GE(log.size(), 2u);
    // The order matters here: the cause is logged first and the general line last, which is why
    // the cause is looked for at the position before the end.
    EXPECT_EQ(log[log.size() - 2], "ERROR 文件" + server.url("/db/A1-B2.db") + "下载失败");
}

// A hostile data file from the server ends the check in its error record, and the program in
// status 3, within the bounds (small here through the settings); the log names the data file,
// the script and the bound.
TEST_F(DbDriver, HostileDataFileEndsInTheErrorRecord) {
    std::string app = root / "apps/bare";
    b.bare(app + "/bin/empty", "", "0", {});
    // A recursive query that counts 1, 2, 3 and so on without an end, so a script built on it
    // stops only when one of the bounds stops it.
    const std::string count = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
    // In each case one bound is made tight and is the one that must be hit. The insert adds 50000
    // bytes a row and passes 16 MiB after about 336 rows, far within its 600 seconds; the count
    // stores nothing, so the size does not grow and its 1 second runs out.
    struct Case {
        const char* name;
        std::string script;
        const char* seconds;
        const char* bound;
    } cases[] = {
        {"recursive blob insert",
         "CREATE TABLE so_diff (b);\n" + count + "INSERT INTO so_diff SELECT randomblob(50000) FROM c;", "600",
         "size limit of 16 MiB, TARNIXER_OVCHECK_SQL_MIB"},
        {"endless recursive count", count + "SELECT count(*) FROM c;", "1",
         "time limit of 1 s, TARNIXER_OVCHECK_SQL_SECONDS"},
    };
    ::setenv("TARNIXER_OVCHECK_SQL_MIB", "16", 1);
    // The beginning common to both cases, with the data file's path quoted as the program quotes
    // it and the script's name. What follows is the database's own text, which is not compared,
    // and then the bound in brackets.
    const std::string error = "ERROR database operate error:data file " +
                              tool::py_repr(std::string_view(ovcheck::conf().db_path())) +
                              ", script 'A1-B2/x86_64/A1-B2.sql': ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("TARNIXER_OVCHECK_SQL_SECONDS", c.seconds, 1);
        // Only the first script is replaced. The other two are the usual ones, so an error can be
        // put down to the script under test.
        write_db({{"A1-B2/x86_64/A1-B2.sql", c.script},
                  {"A1-B2/x86_64/B2.sql", kSoId},
                  {"A1-B2/x86_64/B2/primary.sql", testsupport::primary_dump("ovcheck")}});
        std::pair<int, std::vector<std::string>> got;
        auto log = dbtest::logged([&] { got = ovcheck::main(app); });
        EXPECT_EQ(got.first, -1);
        auto hit = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(error); });
        ASSERT_NE(hit, log.end());
        // Cutting the six characters of "ERROR " off the log line leaves the text that the record
        // has to carry, so the log and the result file are held to the same wording.
        EXPECT_EQ(tool::json_load_file(root / "out/json/app_check_result.json"),
                  Json::array({ovcheck::error_record(app, hit->substr(std::string("ERROR ").size()))}));
        EXPECT_TRUE(hit->ends_with(std::string(" (") + c.bound + ")")) << *hit;
        EXPECT_EQ(dbtest::count_prefix(log, "WARNING"), 0u);

        const std::string out = root / "run";
        // The same data file once more through the built program, to check what the direct call
        // cannot show: the exit status, the printed state and the log file.
        auto run = tool::run_process({OVCHECK_PROGRAM, "appcheck", "--app", app, "--origin-os", "A", "--origin-version",
                                      "1", "--target-os", "B", "--target-version", "2", "--arch", "x86_64", "--output",
                                      out});
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_EQ(run.out, "state: -1\n");
        EXPECT_NE(tool::read_file(out + "/logs/ovcheck.log").find(std::string(" (") + c.bound + ")"),
                  std::string::npos);
    }
    ::unsetenv("TARNIXER_OVCHECK_SQL_MIB");
    ::unsetenv("TARNIXER_OVCHECK_SQL_SECONDS");
}

// Lines a hostile or damaged data file appends to a legitimate primary script, run by the built
// program on an RPM application: each is refused (the check answers as for the legitimate
// script) or ends the check in SQLException; never a signal, a file written, a virtual table or
// a tokenizer. A script that cannot be read (a NUL, text that is no UTF-8) fails as a query does.
TEST_F(DbDriver, HostileLinesAfterALegitimateScript) {
    const std::string rpm = ovtest::app_rpm();
    // The file the ATTACH case names. It must not exist after a run, since attaching a database
    // and creating a table in it would create the file.
    const std::string victim = root / "victim.db";
    // The forms a primary script holds beside the dump's own: all load without a word.
    const std::string legit = testsupport::primary_dump("ovcheck") +
                              "PRAGMA foreign_keys = ON;\nPRAGMA synchronous = OFF;\nBEGIN TRANSACTION;\n"
                              "CREATE TABLE seq (id INTEGER PRIMARY KEY AUTOINCREMENT, v);\n"
                              "INSERT INTO seq (v) VALUES (1);\nDELETE FROM sqlite_sequence;\n"
                              "INSERT INTO sqlite_sequence VALUES ('seq', 7);\n"
                              "CREATE VIEW seq_view AS SELECT v FROM seq;\n"
                              "  CREATE INDEX seq_v ON seq (v);\ncreate index seq_v2 ON seq (v);\n"
                              "  CREATE TRIGGER seq_t AFTER INSERT ON seq BEGIN SELECT 1; END;\nCOMMIT;\n";
    // `refused` means that the added statement is rejected and logged while the check goes on and
    // gives the answer of the plain script. `failed` means that the check ends in its error record
    // with status 3.
    enum class Outcome { refused, failed };
    struct Case {
        const char* name;
        std::string lines;
        Outcome outcome;
        std::string reason = "";  // what the failed check's error record says, in part
    };
    using namespace std::string_literals;
    // The two cases with a null inside use the s suffix, because a plain literal would be cut at
    // the null and the test would run without it. The json_each case builds its text in the
    // database: 2000000 zero bytes become 4000000 hex digits, these become 2000000 times "0,", and
    // with the brackets and the last 0 the array has 4000003 characters.
    const std::vector<Case> cases = {
        {"tokenizer pointer",
         "SELECT fts3_tokenizer('simple', x'4141414141414141');\n"
         "CREATE VIRTUAL TABLE f USING fts3(tokenize=simple);",
         Outcome::refused},
        {"tokenizer address stored", "CREATE TABLE k (p);\nINSERT INTO k SELECT fts3_tokenizer('simple');",
         Outcome::refused},
        {"tokenizer in upper case", "SELECT FTS3_TOKENIZER('porter');", Outcome::refused},
        {"load_extension", "SELECT load_extension('" + std::string(root / "x.so") + "');", Outcome::refused},
        {"fts3", "CREATE VIRTUAL TABLE v3 USING fts3(a);", Outcome::refused},
        {"fts4", "CREATE VIRTUAL TABLE v4 USING fts4(a);", Outcome::refused},
        {"fts5", "CREATE VIRTUAL TABLE v5 USING fts5(a);", Outcome::refused},
        {"rtree", "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1);", Outcome::refused},
        {"dbstat", "CREATE TABLE s AS SELECT * FROM dbstat;", Outcome::refused},
        {"sqlite_stmt", "SELECT count(*) FROM sqlite_stmt;", Outcome::refused},
        {"fts3tokenize", "CREATE VIRTUAL TABLE tk USING fts3tokenize(simple);", Outcome::refused},
        {"fts5vocab", "CREATE VIRTUAL TABLE vv USING fts5vocab(v5, row);", Outcome::refused},
        {"writable_schema", "PRAGMA writable_schema = ON;", Outcome::refused},
        {"pragma as a table", "CREATE TABLE ti AS SELECT * FROM pragma_table_info('packages');", Outcome::refused},
        {"pragma as a table in a view", "CREATE VIEW pv AS SELECT * FROM Pragma_Foreign_Keys;\nSELECT * FROM pv;",
         Outcome::refused},
        {"attach of a file", "ATTACH DATABASE '" + victim + "' AS v;\nCREATE TABLE v.t (a);", Outcome::refused},
        {"json_each over 4 MB",
         "SELECT count(*) FROM json_each('[' || replace(hex(zeroblob(2000000)), '00', '0,') || '0]');",
         Outcome::failed},
        {"NUL in a statement", "INSERT INTO s VALUES ('a\0b');"s, Outcome::failed,
         "script 'A1-B2/x86_64/B2/primary.sql': the script holds a null character"},
        {"NUL in a comment", "-- a\0b"s, Outcome::failed,
         "script 'A1-B2/x86_64/B2/primary.sql': the script holds a null character"},
        {"text that is no UTF-8", "SELECT '\xff';", Outcome::failed, "'utf-8' codec can't decode byte 0xff"},
    };
    // Picks the lines about the database from a log, so that a failure message shows what matters
    // and not the entire file.
    auto sql_lines = [](const std::string& log) {
        std::string lines;
        for (const auto& l : tool::py_splitlines(log))
            if (l.find("SQLite") != std::string::npos || l.find("database") != std::string::npos) lines += l + "\n";
        return lines;
    };
    const std::string out = root / "run";
    // An empty working folder of its own, so that a file written under a relative name would show
    // up there.
    const std::string cwd = root / "cwd";
    ovcheck::run_command({"mkdir", "-p", cwd});
    struct Run {
        int status;
        std::string stdout_text, result, log;
    };
    // Runs the program on the legitimate script followed by `lines`. Results are returned for
    // comparison, while files written in the wrong place are reported here, for the plain run as
    // well.
    auto run = [&](const std::string& lines) {
        write_db({{"A1-B2/x86_64/A1-B2.sql", kSoDiff},
                  {"A1-B2/x86_64/B2.sql", kSoId},
                  {"A1-B2/x86_64/B2/primary.sql", legit + lines + "\n"}});
        // Removes the previous run's output; without this a run that wrote no result could be
        // judged by the file of the case before it.
        ovcheck::run_command({"rm", "-rf", out});
        // The marker is written after the data file, since find lists files that are newer than
        // it. In the other order the test's own data file would count as written by the program.
        const std::string marker = root / "marker";
        write_file(marker, "");
        auto r = tool::run_process({OVCHECK_PROGRAM, "appcheck", "--app", rpm, "--origin-os", "A", "--origin-version",
                                    "1", "--target-os", "B", "--target-version", "2", "--arch", "x86_64", "--output",
                                    out},
                                   {.cwd = cwd});
        // Nothing new outside the output directory.
        auto written = tool::run_process({"find", root.path(), "-newer", marker, "-type", "f", "-not", "-path",
                                          out + "/*"});
        EXPECT_EQ(written.out, "") << "files written";
        EXPECT_TRUE(tool::fs::list_dir(cwd).empty());
        EXPECT_FALSE(tool::ospath::exists(victim));
        // A missing result becomes an empty text, so the comparison fails with a message and not
        // with an exception. The temporary names are then masked: the eight characters after
        // "/tmp/tmp" become X, so "/tmp/tmpab12cd34" reads "/tmp/tmpXXXXXXXX" and two runs can be
        // compared as text. The min keeps the replacement inside the text when fewer than eight
        // characters are left.
        std::string result = tool::ospath::exists(out + "/json/app_check_result.json")
                                 ? tool::read_file(out + "/json/app_check_result.json")
                                 : "";
        // The payload's temporary directory has a new name each run.
        for (size_t at = 0; (at = result.find("/tmp/tmp", at)) != std::string::npos; at += 8)
            result.replace(at + 8, std::min<size_t>(8, result.size() - at - 8), "XXXXXXXX");
        return Run{r.status, r.out, result, tool::read_file(out + "/logs/ovcheck.log")};
    };
    // The run without added lines is the measure for the refused cases, so it is checked first: it
    // must not have failed, must have logged no SQLite error, and must contain the package's own
    // Provides. Otherwise equal results would prove nothing.
    const Run base = run("");
    ASSERT_NE(base.status, 3) << base.log;
    ASSERT_EQ(base.log.find("SQLite error"), std::string::npos) << base.log;
    ASSERT_NE(base.result.find("ovc-app = 1.0-1"), std::string::npos) << base.result;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run got = run(c.lines);
        // A negative status stands for the signal that ended the program. The remaining checks
        // would only repeat that failure, so the loop goes on with the next case.
        if (got.status < 0) {
            ADD_FAILURE() << "ended by signal " << -got.status;
            continue;
        }
        if (c.outcome == Outcome::refused) {
            // Same status, same output and same records as the plain run; the one permitted trace
            // of the added line is the error in the log, which shows that it was reached and
            // rejected.
            EXPECT_EQ(got.status, base.status);
            EXPECT_EQ(got.stdout_text, base.stdout_text);
            EXPECT_EQ(got.result, base.result);
            EXPECT_NE(got.log.find("SQLite error:"), std::string::npos) << sql_lines(got.log);
        } else {
            EXPECT_EQ(got.status, 3);
            EXPECT_EQ(got.stdout_text, "state: -1\n");
            EXPECT_NE(got.log.find("database operate error:"), std::string::npos) << sql_lines(got.log);
            // The reason must be in the result file and not just in the log, since the file is
            // what a caller reads.
            EXPECT_NE(got.result.find(c.reason), std::string::npos) << got.result;
        }
    }
}
