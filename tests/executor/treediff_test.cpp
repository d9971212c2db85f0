// The file comparison of a package pair over fixture builds: commands, configuration files,
// service units and static libraries, with the log lines the comparison writes.
#include "executor/treediff.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "hdrdiff_support.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/command.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"

using collector::BinaryRpm;
using executor::FileCompareExecutor;
using tool::Json;

namespace {

// Returns a package already unpacked below `work`, ready for its file inventories to be read. The
// caller has to call clean() on it.
std::unique_ptr<BinaryRpm> unpacked(const std::string& file, const std::string& work) {
    auto rpm = std::make_unique<BinaryRpm>(testsupport::fixture_rpm(file, "treediff"), work);
    rpm->run();
    return rpm;
}

/// Log lines whose text starts with `prefix` (the level word included).
std::vector<std::string> lines_with(const hdrtest::LogCapture& logs, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : logs.lines())
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// The unit settings the FdiffPair tests compare. A change to a setting not listed here would not
// show up in the expected service results.
const std::vector<std::string> kKeys = {"Type", "ExecStart", "ExecStartPre", "Environment", "User", "Group"};

// The packages are unpacked once for the whole suite and shared by its tests, which must therefore
// leave them unchanged. The setting names are state of the whole process, so they are set before
// each test and loaded again after it.
class FdiffPair : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work = new testsupport::TempDir("fdiff");
        // release() gives ownership to the static pointer, and TearDownTestSuite deletes the
        // object.
        origin = unpacked("fdiff-1.0-1.ov1.x86_64.rpm", work->path()).release();
        target = unpacked("fdiff-2.0-1.ov2.x86_64.rpm", work->path()).release();
        bare = unpacked("fdiff-bare-1.0-1.ov1.noarch.rpm", work->path()).release();
    }
    // clean() needs the live object, so it comes before delete. The temporary directory goes last,
    // because the packages are unpacked inside it.
    static void TearDownTestSuite() {
        for (BinaryRpm* rpm : {origin, target, bare}) {
            rpm->clean();
            delete rpm;
        }
        delete work;
    }
    void SetUp() override { executor::set_service_key_words(kKeys); }
    void TearDown() override { executor::load_service_key_words(); }

    static inline testsupport::TempDir* work = nullptr;
    static inline BinaryRpm* origin = nullptr;
    static inline BinaryRpm* target = nullptr;
    static inline BinaryRpm* bare = nullptr;
};

TEST_F(FdiffPair, ComparesEveryKindOfFile) {
    // Must exist before the comparison runs, since the log checks at the end read what it
    // captured.
    hdrtest::LogCapture logs;
    Json result = FileCompareExecutor(*origin, *target).compare();
    ASSERT_EQ(result.size(), 4u);
    // Walks the object in key order, so the four kinds must also come out in this sequence.
    auto key = result.begin();
    for (const char* expected :
         {tool::CMP_TYPE_RPM_CMDS, tool::CMP_TYPE_RPM_CONFIG, tool::CMP_TYPE_RPM_SERVICES, tool::CMP_TYPE_RPM_STATIC})
        EXPECT_EQ((key++).key(), expected);

    // Contents are not compared: only a file turned into a link, or a link retargeted.
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_CMDS], Json::parse(R"([
        [["/usr/bin/relink-a", "/usr/bin/relink-a", "same"], ["/usr/bin/relink-b", "/usr/bin/relink-b", "same"],
         ["/usr/bin/same-cmd", "/usr/bin/same-cmd", "same"], ["/usr/bin/samelink", "/usr/bin/samelink", "same"]],
        [["/usr/bin/relink", "/usr/bin/relink", "chg"], ["/usr/bin/tolink", "/usr/bin/tolink", "chg"]],
        [["/usr/bin/gone-cmd", "", "del"]],
        [["", "/usr/bin/new-cmd", "add"]]])"));

    // One name in two directories gives two entries of that name (etc/fdiff/a changed, b not);
    // the empty file is no text file to the inventory.
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_CONFIG], Json::parse(R"([
        [["equal.conf", "equal.conf", "same"], ["dup.conf", "dup.conf", "same"]],
        [["changed.conf", "changed.conf", "chg"], ["with blank.conf", "with blank.conf", "chg"],
         ["dup.conf", "dup.conf", "chg"]],
        [["/etc/fdiff/origin-only.conf", "", "del"]],
        [["", "/etc/fdiff/target-only.conf", "add"]]])"));

    // Both aliases, relative and absolute, resolve to the changed unit inside their package.
    // Links that lead out of the package (fdiff-escape) or to units it lacks (fdiff-hostalias to
    // /etc/passwd, which every host has; fdiff-lostalias) are no units of it.
    const Json unit_changes = Json::parse(R"([["ExecStart", "/usr/bin/same-cmd", "/usr/bin/new-cmd"],
        ["Environment", "A=B", "A=C"], ["User", "root", ""], ["Group", "", "wheel"]])");
    const std::string dir = "/usr/lib/systemd/system/";
    // Entries present on both sides carry a fourth element with the changed settings as [name,
    // origin value, target value], empty for "same". Added and deleted units have only three
    // elements. A setting missing on one side is given as an empty text.
    Json services = Json::array({
        Json::array({Json::array({dir + "fdiff-same.service", dir + "fdiff-same.service", "same", Json::array()})}),
        Json::array({Json::array({dir + "fdiff-absalias.service", dir + "fdiff-absalias.service", "chg", unit_changes}),
                     Json::array({dir + "fdiff-alias.service", dir + "fdiff-alias.service", "chg", unit_changes}),
                     Json::array({dir + "fdiff.service", dir + "fdiff.service", "chg", unit_changes})}),
        Json::array({Json::array({dir + "fdiff-gone.service", "", "del"})}),
        Json::array({Json::array({"", dir + "fdiff-new.service", "add"})}),
    });
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_SERVICES], services);

    // Origin static libraries the target lacks, as full paths.
    const Json& statics = result[tool::CMP_TYPE_RPM_STATIC];
    ASSERT_EQ(statics.size(), 1u);
    // The unpack directory in front of this differs between runs, so only the end of the path is
    // compared.
    EXPECT_TRUE(statics[0].get<std::string>().ends_with("__rpm__/usr/lib64/libold.a")) << statics;
    // rfind with start position 0 can only match at the beginning, so this is a starts-with test
    // against the path of the origin's own library.
    EXPECT_EQ(statics[0].get<std::string>().rfind(origin->get_static_library_files()[0].substr(0, 20), 0), 0u);

    // One line for each of the three changed files: changed.conf, with blank.conf and one of the
    // two dup.conf.
    EXPECT_EQ(lines_with(logs, "INFO configure files are diff").size(), 3u);
    EXPECT_TRUE(lines_with(logs, "INFO services files check: ").empty());
    EXPECT_TRUE(lines_with(logs, "ERROR").empty());

    // Nothing is kept between calls.
    EXPECT_EQ(FileCompareExecutor(*origin, *target).compare(), result);
}

// With the detail flag off, the result keeps its four keys with empty lists, and the log says that
// nothing was found for commands, configuration and services.
TEST_F(FdiffPair, WithoutDetailNoInventoryIsRead) {
    // Packages never unpacked: reading any inventory would throw.
    auto o = std::make_unique<BinaryRpm>(testsupport::fixture_rpm("fdiff-1.0-1.ov1.x86_64.rpm", "treediff"),
                                         work->path());
    auto t = std::make_unique<BinaryRpm>(testsupport::fixture_rpm("fdiff-2.0-1.ov2.x86_64.rpm", "treediff"),
                                         work->path());
    hdrtest::LogCapture logs;
    FileCompareExecutor ex(*o, *t, false);
    Json result = ex.compare();
    EXPECT_EQ(tool::json_dumps(result), R"({"rpm cmds": [], "rpm config": [], "rpm services": [], "rpm static": []})");
    // There are three lines for four kinds, as the static library comparison logs nothing when it
    // has no files.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "INFO cmd files check: No rpm cmd package found ignored with fdiff-1.0-1.ov1 and fdiff-2.0-1.ov2",
                  "INFO configure files check: No rpm config package found ignored with fdiff-1.0-1.ov1 and "
                  "fdiff-2.0-1.ov2",
                  "INFO services files check: No rpm service package found ignored with fdiff-1.0-1.ov1 and "
                  "fdiff-2.0-1.ov2"}));
    hdrtest::LogCapture lib_logs;
    EXPECT_EQ(ex.lib_compare_result(Json()), Json::array());
    EXPECT_EQ(lib_logs.lines(), std::vector<std::string>{"INFO library files check: No rpm lib file package found "
                                                         "ignored with fdiff-1.0-1.ov1 and fdiff-2.0-1.ov2"});
    // Confirms the premise of the test: the package really has no inventory, so compare() would
    // have thrown had it read one.
    EXPECT_THROW(o->get_cmd_files(), collector::UnsetFieldError);
}

TEST_F(FdiffPair, OneSidedOrNoFilesOfAKind) {
    {
        hdrtest::LogCapture logs;
        // The package has no files of these kinds, so it can stand on both sides of the pair.
        Json result = FileCompareExecutor(*bare, *bare).compare();
        EXPECT_EQ(tool::json_dumps(result),
                  R"({"rpm cmds": [], "rpm config": [], "rpm services": [], "rpm static": []})");
        const std::string pkgs = " ignored with fdiff-bare-1.0-1.ov1 and fdiff-bare-1.0-1.ov1";
        EXPECT_EQ(logs.lines(),
                  (std::vector<std::string>{"INFO cmd files check: No rpm cmd package found" + pkgs,
                                            "INFO configure files check: No rpm config package found" + pkgs,
                                            "INFO services files check: No rpm service package found" + pkgs}));
    }
    // Only the target has files: all of them target-only, no diff run, no unit read.
    Json result = FileCompareExecutor(*bare, *target).compare();
    const Json& cmds = result[tool::CMP_TYPE_RPM_CMDS];
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_TRUE(cmds[0].empty() && cmds[1].empty() && cmds[2].empty());
    // The target's 7 commands are the four that were "same", the two changed ones and new-cmd of
    // the full comparison.
    EXPECT_EQ(cmds[3].size(), 7u);
    for (const Json& entry : cmds[3]) EXPECT_EQ(entry[2], "add");
    // Six configuration files: equal.conf, two named dup.conf, changed.conf, with blank.conf and
    // target-only.conf.
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_CONFIG][3].size(), 6u);
    // Five units: the three changed, fdiff-same and fdiff-new. The links that lead out of the
    // package are not counted here either.
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_SERVICES][3].size(), 5u);
    // This kind reports only origin libraries missing from the target, so an origin without any
    // gives an empty list, whatever the target holds.
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_STATIC], Json::array());
    // Only the origin has a static library: listed once per origin entry.
    Json only_origin = FileCompareExecutor(*origin, *bare).static_libraries_result();
    EXPECT_EQ(only_origin.size(), 2u);
}

/// A stand-in diff first on PATH for the life of the object.
class FakeDiff {
public:
    // Saves the old PATH before changing it, with an empty text if it was unset. The script gets
    // mode 0755 because it must be executable to be found as diff.
    explicit FakeDiff(const std::string& script) : old_path_(getenv("PATH") ? getenv("PATH") : "") {
        testsupport::write_file(dir_ / "diff", "#!/bin/sh\n" + script + "\n", 0755);
        ::setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
    }
    // Restores PATH even when a failed ASSERT leaves the test early. Members are destroyed after
    // this body, so PATH no longer names the directory when it is removed.
    ~FakeDiff() { ::setenv("PATH", old_path_.c_str(), 1); }

private:
    testsupport::TempDir dir_{"fakediff"};
    std::string old_path_;
};

TEST_F(FdiffPair, DiffTroubleIsNeverGradedSame) {
    struct Case {
        const char* what;
        const char* script;
        size_t changed;
        size_t errors;
    };
    // Five configuration files exist on both sides, so a script that acts the same each time
    // grades all five alike. Status 1 counts as changed only with output, and status 0 is "same"
    // even with output. Any other ending, such as status 2 or a signal, gives "chg" and one error
    // line per file.
    const Case cases[] = {
        {"exit 2", "echo 'diff: cannot read' >&2; exit 2", 5, 5},
        {"killed", "kill -9 $$", 5, 5},
        {"exit 1 without output", "exit 1", 0, 0},
        {"exit 1 with output", "echo changed; exit 1", 5, 0},
        {"exit 0 with output", "echo noise; exit 0", 0, 0},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so each case puts its own script in front of the
        // original PATH.
        FakeDiff fake(c.script);
        hdrtest::LogCapture logs;
        Json config = FileCompareExecutor(*origin, *target).conf_compare_result();
        ASSERT_EQ(config.size(), 4u) << c.what;
        EXPECT_EQ(config[1].size(), c.changed) << c.what;
        // Whatever the diff does, no file may drop out: the "same" and "chg" entries together are
        // still the five pairs.
        EXPECT_EQ(config[0].size() + config[1].size(), 5u) << c.what;
        auto errors = lines_with(logs, "ERROR configure files diff failed with status ");
        EXPECT_EQ(errors.size(), c.errors) << c.what;
        // The text is turned into a std::string so that its content is compared, not the pointer.
        // Only this script writes to standard error, which must end up at the end of the log line.
        if (c.errors && std::string(c.what) == "exit 2") {
            EXPECT_TRUE(errors[0].ends_with(": diff: cannot read")) << errors[0];
        }
    }
}

// Tests the bare grading rule without running diff. Status 2 with no output is "same" here, while
// the test above expects "chg" for a real diff that exits with 2. Failed runs must therefore be
// dealt with in conf_compare_result, not left to this rule.
TEST_F(FdiffPair, ConfDiffCompareRule) {
    FileCompareExecutor ex(*origin, *target);
    hdrtest::LogCapture logs;
    EXPECT_EQ(ex.conf_diff_compare(1, "@@ -1 +1 @@\n", {"a", "b"}), "chg");
    EXPECT_EQ(ex.conf_diff_compare(0, "", {"a", "b"}), "same");
    EXPECT_EQ(ex.conf_diff_compare(2, "", {"a", "b"}), "same");
    // Three calls but one line: only the "chg" grade is logged.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO configure files are diff"});
}

// Each pair is a link name and its target. The origin's libx.so points to libx.so.1 and the target
// lists it twice, with .2 and .3, so two lines are logged. liby.so is unchanged, and gone.so and
// new.so exist on one side only, so they log nothing.
TEST_F(FdiffPair, LinkFilesWithNewTargetsAreLogged) {
    FileCompareExecutor ex(*origin, *target);
    hdrtest::LogCapture logs;
    ex.compare_link_files(Json::parse(R"([["libx.so", "libx.so.1"], ["liby.so", "liby.so.1"], ["gone.so", "g"]])"),
                          Json::parse(R"([["libx.so", "libx.so.2"], ["liby.so", "liby.so.1"], ["libx.so", "libx.so.3"],
                                          ["new.so", "n"]])"));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO fdiff-1.0-1.ov1 libx.so link file is change!",
                                                      "INFO fdiff-1.0-1.ov1 libx.so link file is change!"}));
    // Neither build ships a shared library (static archives are not in that inventory).
    hdrtest::LogCapture lib_logs;
    EXPECT_EQ(ex.lib_compare_result(Json()), Json::array());
    EXPECT_EQ(lib_logs.lines(), std::vector<std::string>{"INFO library files check: No rpm lib file package found "
                                                         "ignored with fdiff-1.0-1.ov1 and fdiff-2.0-1.ov2"});
}

// ---- unit details ----

class UnitDetails : public ::testing::Test {
protected:
    // An empty list turns the filter off, so the tests see each setting that was read unless they
    // choose names themselves.
    void SetUp() override { executor::set_service_key_words({}); }
    void TearDown() override { executor::load_service_key_words(); }
    // Writes a unit file below the simulated package root and returns its full path, the form
    // _load_details takes.
    std::string unit(const std::string& rel, const std::string& content) {
        std::string path = root + "/usr/lib/systemd/system/" + rel;
        testsupport::write_file(path, content);
        return path;
    }
    testsupport::TempDir dir{"units"};
    // _load_details receives only a path, so the package root must be recognisable in it. The name
    // ends in __rpm__ as real unpack directories do. It is declared after `dir` because its
    // initializer uses it.
    std::string root = dir / "_x.rpm_abc__rpm__";
};

TEST_F(UnitDetails, LinesBecomeSettings) {
    // The lines cover the parsing rules: section heads, '#' comments, empty lines and lines
    // without '=' give no setting. White space around a line is cut, the carriage return included.
    // The last line has no line break and must still be read.
    const std::string text = "[Unit]\n"
                             "Description=x\n"
                             "# ExecStart=/commented\n"
                             "\n"
                             "  ExecStartPre=/bin/a  \r\n"
                             "Environment=A=B\n"
                             "Type = simple\n"
                             ";Restart=always\n"
                             "NoValue\n"
                             "ExecStartPre=/bin/b\n"
                             "Type=simple\n"
                             "ExecStart=/usr/bin/a";
    std::string path = unit("x.service", text);
    struct Case {
        const char* what;
        std::vector<std::string> keys;
        const char* expected;
    };
    // A line is cut at its first '=', so "Environment=A=B" gives the value "A=B", and "Type =
    // simple" gives the key "Type " with a trailing blank, distinct from "Type". Repeated keys are
    // joined with ||SAMEKEY||. The filter matches whole names: "ExecStartPre" does not let
    // ExecStart through, and "Type" does not let "Type " through.
    const Case cases[] = {
        {"every setting",
         {},
         R"({"Description": "x", "ExecStartPre": "/bin/a||SAMEKEY||/bin/b", "Environment": "A=B",
             "Type ": " simple", ";Restart": "always", "Type": "simple", "ExecStart": "/usr/bin/a"})"},
        {"listed settings", {"ExecStart", "Type"}, R"({"Type": "simple", "ExecStart": "/usr/bin/a"})"},
        {"a text list is no substring test", {"ExecStartPre"}, R"({"ExecStartPre": "/bin/a||SAMEKEY||/bin/b"})"},
    };
    for (const Case& c : cases) {
        executor::set_service_key_words(c.keys);
        Json details = FileCompareExecutor::_load_details(path);
        // Both sides are dumped to text, so the order of the settings is compared too. It is the
        // order in the file, not the one in the filter list: Type comes before ExecStart although
        // the list names them the other way round.
        EXPECT_EQ(tool::json_dumps(details), tool::json_dumps(Json::parse(c.expected))) << c.what;
    }
}

TEST_F(UnitDetails, UndecodableBytesAreDropped) {
    // The literal is split after \xff because a hex escape takes all hex digits that follow, and
    // the 'a' would become part of it. Neither byte is valid UTF-8 here: 0xff never is, and 0xc3
    // needs a continuation byte but meets the line break.
    std::string path = unit("bad.service", std::string("ExecStart=/usr/bin/\xff"
                                                       "a\xc3\n"));
    EXPECT_EQ(FileCompareExecutor::_load_details(path), Json({{"ExecStart", "/usr/bin/a"}}));
}

// An absolute link target is taken from the package root, a relative one from the directory of the
// link. A link that ends outside the package gives an empty object and one log line, not an error.
TEST_F(UnitDetails, LinksResolveInsideTheUnpackDirectory) {
    unit("real.service", "ExecStart=/usr/bin/real\n");
    testsupport::write_file(root + "/etc/systemd/alias-target.service", "ExecStart=/usr/bin/etc\n");
    const std::string units = root + "/usr/lib/systemd/system/";
    struct Case {
        const char* what;
        const char* name;
        const char* target;
        const char* expected;
    };
    // The units lie four directories below the root, so four ".." reach the root and etc/systemd
    // is found inside the package. A fifth one leaves it, and the result is empty. In an absolute
    // target the extra ".." have no effect, as at the root of a real file system.
    const Case cases[] = {
        {"relative", "rel.service", "real.service", R"({"ExecStart": "/usr/bin/real"})"},
        {"absolute, taken below the package", "abs.service", "/usr/lib/systemd/system/real.service",
         R"({"ExecStart": "/usr/bin/real"})"},
        {"absolute chain", "chain.service", "/usr/lib/systemd/system/abs.service", R"({"ExecStart": "/usr/bin/real"})"},
        {"relative up and down", "updown.service", "../../../../etc/systemd/alias-target.service",
         R"({"ExecStart": "/usr/bin/etc"})"},
        {"relative, leaves the package", "escape.service", "../../../../../etc/passwd", "{}"},
        {"'..' above the root of an absolute target stays at the root", "absup.service",
         "/../../etc/systemd/alias-target.service", R"({"ExecStart": "/usr/bin/etc"})"},
    };
    // All links are made before one is read, since the chain case goes through abs.service. The
    // directory already exists, because unit() wrote real.service into it.
    for (const Case& c : cases) ASSERT_EQ(::symlink(c.target, (units + c.name).c_str()), 0) << c.what;
    for (const Case& c : cases) {
        hdrtest::LogCapture logs;
        EXPECT_EQ(FileCompareExecutor::_load_details(units + c.name), Json::parse(c.expected)) << c.what;
        // Only the case that leaves the package expects "{}", and only that one may log a line.
        EXPECT_EQ(logs.lines().size(), std::string(c.expected) == "{}" ? 1u : 0u) << c.what;
    }
    // A link to a unit the package lacks, or a loop, is a link out of the package: it never ends
    // a check, whatever the host has at that path (/etc/passwd is on every host).
    ASSERT_EQ(::symlink("/usr/lib/systemd/system/none.service", (units + "dangling.service").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/passwd", (units + "host.service").c_str()), 0);
    // A link to itself never reaches a file, so resolving it has to stop by itself and treat it
    // like a link out of the package.
    ASSERT_EQ(::symlink("loop.service", (units + "loop.service").c_str()), 0);
    for (const char* name : {"dangling.service", "host.service", "loop.service"}) {
        hdrtest::LogCapture logs;
        EXPECT_EQ(FileCompareExecutor::_load_details(units + name), Json::object()) << name;
        // Fatal, because the next line reads the first log line.
        ASSERT_EQ(logs.lines().size(), 1u) << name;
        EXPECT_TRUE(logs.lines()[0].ends_with(units + name + " links outside its package, ignored")) << logs.lines()[0];
    }
    // A unit file that is simply missing still ends the comparison.
    EXPECT_THROW(FileCompareExecutor::_load_details(units + "missing.service"), tool::OSError);
}

}  // namespace

namespace {

// ---- "data/sys.yaml" at start-up ----

struct StartupCase {
    // One content of sys.yaml with the exit status and output it must lead to. The optional keeps
    // "no file at all" apart from any content a file could have.
    const char* what;
    std::optional<std::string> yaml;  // nothing: no file
    int status;
    const char* output;  // standard output, or a text standard error must hold
};

// The probe is started without arguments, so a bad sys.yaml must stop it during start-up. A
// missing, null or empty "service" entry is accepted and gives no settings; any other value that
// is not a list of texts ends the program with status 1.
TEST(TreediffStartup, SysYamlIsCheckedBeforeAnyArgument) {
    const StartupCase cases[] = {
        {"list", "service:\n  - Type\n  - ExecStart\n", 0, "settings: Type ExecStart\n"},
        {"no entry", "other: 1\n", 0, "settings:\n"},
        {"null entry", "service:\n", 0, "settings:\n"},
        {"empty list", "service: []\n", 0, "settings:\n"},
        {"text entry", "service: ExecStart\n", 1, "the entry \"service\" must be a list of unit-file setting names"},
        {"list holding a number", "service:\n  - Type\n  - 3\n", 1, "the entry \"service\" must be a list"},
        {"mapping entry", "service: {Type: 1}\n", 1, "the entry \"service\" must be a list"},
        {"broken document", "service: [Type\n", 1, "YAMLError"},
        {"top level a list", "- service\n", 1, "TypeError"},
        {"missing file", std::nullopt, 1, "[Errno 2]"},
    };
    for (const StartupCase& c : cases) {
        testsupport::TempDir data("sysyaml");
        // The two other data files are copied unchanged into each new directory, so a failed start
        // can be put down to sys.yaml alone.
        for (const char* name : {"compatibility_level.json", "compatibility_level_for_repo.json"})
            testsupport::write_file(data / name,
                                    testsupport::read_file(std::string(TARNIXER_DATA_SOURCE) + "/" + name));
        if (c.yaml) testsupport::write_file(data / "sys.yaml", *c.yaml);
        // TARNIXER_DATA_DIR points the probe at the directory of this case, so it reads the
        // sys.yaml written above and not the one in the source tree.
        tool::EnvList env = {{"PATH", "/usr/bin:/bin"},
                             {"TARNIXER_SYSROOT", testsupport::test_root()},
                             {"TARNIXER_DATA_DIR", data.path()}};
        // Runs as its own process because the check under test happens at program start and ends
        // the program when it fails.
        tool::ProcessResult r = tool::run_process({TREEDIFF_PROBE}, {.env = env});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        if (c.status == 0) {
            // Compared in full: the probe puts a blank before each word, so without settings the
            // line is just "settings:".
            EXPECT_EQ(r.out, c.output) << c.what;
        } else {
            // Empty standard output shows that the program ended before its own body printed the
            // settings line.
            EXPECT_EQ(r.out, "") << c.what;
            EXPECT_NE(r.err.find(c.output), std::string::npos) << c.what << ": " << r.err;
            // The message must also name the full path of the file, whichever kind of error
            // stopped the start.
            EXPECT_NE(r.err.find(data / "sys.yaml"), std::string::npos) << c.what << ": " << r.err;
        }
    }
}

}  // namespace
