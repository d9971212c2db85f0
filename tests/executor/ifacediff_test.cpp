// AbiCompareExecutor over a scripted stand-in for the library: pairing rules, object records and
// levels, debug roots, objects that cannot be compared, identical objects, and parallel runs that
// equal the one-by-one run.
#include "executor/ifacediff.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "collector/builtpkg.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"
#include "vidadizuruvu/binding.hpp"

namespace {

using executor::AbiCompareExecutor;
using executor::SoPair;
using testsupport::TempDir;
using tool::Json;

using testsupport::log_text;

/// The log lines written since `from` (a size of the log), each without its time stamp.
std::vector<std::string> log_lines_since(size_t from) {
    // The offset is a byte size taken earlier from the same log, so the log may only have grown
    // since. An offset equal to the present size gives no lines, and a larger one makes substr
    // throw.
    std::vector<std::string> out;
    for (const std::string& line : tool::py_splitlines(log_text().substr(from))) {
        // Cutting at the first " - " leaves the part between the time stamp and the message in
        // place. Two runs compared through these lines must therefore agree on that part as well.
        // A line without the separator is kept whole.
        size_t at = line.find(" - ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return out;
}

// Gives each test a temporary directory, two fixture packages and an executor over them. Table
// tests call SetUp() and TearDown() by hand around each case to start again with new ones. An
// ASSERT that leaves the loop early skips the manual TearDown(), but the framework still runs its
// own.
class IfacediffTest : public ::testing::Test {
protected:
    // The variables have to be set before the first library call, because that call fixes the
    // binding and the limit for the process. A derived fixture inherits this function, so it runs
    // again for that suite and sets the same values.
    static void SetUpTestSuite() {
        // Bound on first use, for the whole process: the stand-in, with room for parallel calls.
        ::setenv("TARNIXER_VIDADIZURUVU", ABISTUB_LIBRARY, 1);
        ::setenv("TARNIXER_ABI_JOBS", "4", 1);
        // The process-wide limit takes the setting of the first call: 4, whatever a test sets later.
        vidadizuruvu::sodiff("/nonexistent/warm-up.so", "", "/nonexistent/warm-up.so", "");
    }

    // Also called from inside test bodies. The new directory gives an empty call log, and the job
    // count goes back to 4, which matters because the tests that change it do not restore it.
    void SetUp() override {
        tmp = std::make_unique<TempDir>("ifacediff");
        origin = std::make_unique<collector::BinaryRpm>(
            testsupport::fixture_rpm("abidemo-1.0-1.ov1.x86_64.rpm", "abidiff"), tmp->path());
        target = std::make_unique<collector::BinaryRpm>(
            testsupport::fixture_rpm("abidemo-2.0-1.ov1.x86_64.rpm", "abidiff"), tmp->path());
        // Tests change the object lists and debug paths of the packages after this line and expect
        // the executor to act on the new values. It must read them from these packages when it
        // runs, not when it is built.
        exec = std::make_unique<AbiCompareExecutor>(*origin, *target);
        ::setenv("STUB_SODIFF_LOG", (*tmp / "calls").c_str(), 1);
        ::setenv("TARNIXER_ABI_JOBS", "4", 1);
    }
    // The job count stays as the test left it until the next SetUp(). Running this twice does no
    // harm, since unsetting an absent variable does nothing.
    void TearDown() override { ::unsetenv("STUB_SODIFF_LOG"); }

    /// An origin object whose comparison answers `answer` (nothing: the stand-in's "no change").
    std::string object(const std::string& name, const std::string& answer = "", int delay_ms = 0) {
        // The part of the path after "__rpm__" is the place inside the package:
        // "o__rpm__/usr/lib64/liba.so.1" stands for /usr/lib64/liba.so.1. Pairing and failure
        // reasons work on that part, so the suffix must stay in the name.
        std::string path = *tmp / ("o__rpm__/usr/lib64/" + name);
        testsupport::write_file(path, "");
        // The script lies beside the object as "<object>.answer" and the wait as "<object>.delay".
        // With the defaults neither file is written, and a file left by an earlier call for the
        // same name is not removed.
        if (!answer.empty()) testsupport::write_file(path + ".answer", answer);
        if (delay_ms) testsupport::write_file(path + ".delay", std::to_string(delay_ms));
        return path;
    }
    // Only builds the path and creates nothing. Unless a test writes the file itself, there are no
    // target bytes to compare, so the pair cannot be settled as identical and goes to the library.
    std::string target_path(const std::string& name) { return *tmp / ("t__rpm__/usr/lib64/" + name); }

    // One line per library call, in the form old|old root|new|new root. When no call was logged
    // the file does not exist, the stream yields nothing and the result is empty. The lines add up
    // over all runs since SetUp(), so tests with several runs count from a mark.
    std::vector<std::string> calls() {
        std::ifstream in(*tmp / "calls");
        return tool::py_splitlines(std::string(std::istreambuf_iterator<char>(in), {}));
    }

    // Members are destroyed in reverse order: the executor first, then the packages it was built
    // on, and the directory they were unpacked into last. Keep this order of declaration.
    std::unique_ptr<TempDir> tmp;
    std::unique_ptr<collector::BinaryRpm> origin, target;
    std::unique_ptr<AbiCompareExecutor> exec;
};

// Builds a successful answer. The totals stand in the order removed, changed, added functions,
// then removed, changed, added variables: {1, 0, 2, 0, 1, 0} means one function removed, two added
// and one variable changed. The count of totals is not checked, which lets a test build an answer
// with five. `data` goes in as raw JSON.
std::string answer(std::vector<int> totals, const std::string& data = "[]") {
    std::string t;
    for (int v : totals) t += (t.empty() ? "" : ", ") + std::to_string(v);
    return "{\"retcode\": 0, \"retmsg\": \"\", \"rettotal\": [" + t + "], \"retdata\": " + data + "}";
}

// Builds an answer with a non-zero retcode and all totals zero, so a level above 0 can come only
// from the failure itself. The message is not escaped and must hold no quotes or backslashes.
std::string failure(const std::string& msg) {
    return "{\"retcode\": 1, \"retmsg\": \"" + msg + "\", \"rettotal\": [0, 0, 0, 0, 0, 0], \"retdata\": []}";
}

// ---------------------------------------------------------------- pairing rules

TEST_F(IfacediffTest, SimpleNames) {
    // The strict name is what stands before the last ".so", so "libso.so.so.1" gives "libso.so".
    // The loose name also drops trailing dash-and-number parts: "libx-a-1-2" becomes "libx-a",
    // where "-a" stays because it is no number.
    struct Case {
        const char* name;
        std::string strict, loose;
    } cases[] = {
        {"libfoo.so.1.2", "libfoo", "libfoo"},
        {"libfoo-2.3.so", "libfoo-2.3", "libfoo"},
        {"libgtk-3.so.0", "libgtk-3", "libgtk"},
        {"libpython3.11.so.1.0", "libpython3.11", "libpython3.11"},
        {"libc++.so.6", "libc++", "libc++"},
        {"libx-a-1-2.so", "libx-a-1-2", "libx-a"},
        {"-1.so", "-1", "-1"},  // nothing before the dash: no version part
        {"libso.so.so.1", "libso.so", "libso.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AbiCompareExecutor::get_sofile_simple_name_strict(c.name), c.strict);
        EXPECT_EQ(AbiCompareExecutor::get_sofile_simple_name(c.name), c.loose);
    }
    // A name without ".so" has no simple name and raises an error instead of returning the input,
    // so callers must pass shared object names only.
    EXPECT_THROW(AbiCompareExecutor::get_sofile_simple_name_strict("libnothing"), tool::ValueError);
}

TEST_F(IfacediffTest, PairingRules) {
    // The two unpack directories differ in version and in the part before "__rpm__", so whole
    // directories could never be equal. Pairing has to compare what follows the suffix, here
    // "/usr/lib64" on both sides.
    const std::string o = "/w/libfoo-1.0-1.x86_64.rpm_k3j9x__rpm__";
    const std::string t = "/w/libfoo-2.0-1.x86_64.rpm_q7r2m__rpm__";
    using List = std::vector<std::string>;
    // The expected list has one entry per origin object, in origin order, with an empty second
    // half where nothing qualifies. The same-name rule goes over the whole target list before the
    // exact rule, and the fuzzy rule comes last. That is why libfoo.so.1 takes the second target
    // although libfoo.so.1.2.3, listed first, meets the exact rule. Within one rule the first
    // qualifying target wins, and a target may serve several origins.
    struct Case {
        const char* name;
        List origin, target;
        std::vector<SoPair> expected;
    } cases[] = {
        {"empty origin list", {}, {t + "/usr/lib64/libfoo.so.1"}, {}},
        {"empty target list",
         {o + "/usr/lib64/libfoo.so.1", o + "/usr/lib64/libbar.so.1"},
         {},
         {{o + "/usr/lib64/libfoo.so.1", std::nullopt}, {o + "/usr/lib64/libbar.so.1", std::nullopt}}},
        {"exact rule across unpack directories",
         {o + "/usr/lib64/libfoo.so.1"},
         {t + "/usr/lib64/libfoo.so.2"},
         {{o + "/usr/lib64/libfoo.so.1", t + "/usr/lib64/libfoo.so.2"}}},
        {"other payload directory never pairs",
         {o + "/usr/lib64/libfoo.so.1"},
         {t + "/usr/lib/libfoo.so.1"},
         {{o + "/usr/lib64/libfoo.so.1", std::nullopt}}},
        {"other payload directory, another target qualifies",
         {o + "/usr/lib64/libfoo.so.1"},
         {t + "/usr/lib/libfoo.so.1", t + "/usr/lib64/libfoo.so.3"},
         {{o + "/usr/lib64/libfoo.so.1", t + "/usr/lib64/libfoo.so.3"}}},
        {"fuzzy rule over versioned names",
         {o + "/usr/lib64/libbar-1.2.so"},
         {t + "/usr/lib64/libbar-1.3.so"},
         {{o + "/usr/lib64/libbar-1.2.so", t + "/usr/lib64/libbar-1.3.so"}}},
        {"fuzzy rule over a dash version",
         {o + "/usr/lib64/libgtk-3.so.0"},
         {t + "/usr/lib64/libgtk-4.so.1"},
         {{o + "/usr/lib64/libgtk-3.so.0", t + "/usr/lib64/libgtk-4.so.1"}}},
        {"same name wins over list order",
         {o + "/usr/lib64/libfoo.so.1"},
         {t + "/usr/lib64/libfoo.so.1.2.3", t + "/usr/lib64/libfoo.so.1"},
         {{o + "/usr/lib64/libfoo.so.1", t + "/usr/lib64/libfoo.so.1"}}},
        {"exact rule is a prefix match",
         {o + "/usr/lib64/libfoo.so"},
         {t + "/usr/lib64/libfoo.so.6abc"},
         {{o + "/usr/lib64/libfoo.so", t + "/usr/lib64/libfoo.so.6abc"}}},
        {"any character before so",
         {o + "/usr/lib64/libfoo.so"},
         {t + "/usr/lib64/libfoo-so.6"},
         {{o + "/usr/lib64/libfoo.so", t + "/usr/lib64/libfoo-so.6"}}},
        {"plus signs are literal",
         {o + "/usr/lib64/libc++.so.1"},
         {t + "/usr/lib64/libc++.so.2"},
         {{o + "/usr/lib64/libc++.so.1", t + "/usr/lib64/libc++.so.2"}}},
        // /lib and /lib64 with their sub-folders are the same loader folders as /usr/lib and
        // /usr/lib64 (one folder on a merged-/usr system); nothing else is folded.
        {"moved from /lib64 to /usr/lib64",
         {o + "/lib64/libfoo.so.1"},
         {t + "/usr/lib64/libfoo.so.1"},
         {{o + "/lib64/libfoo.so.1", t + "/usr/lib64/libfoo.so.1"}}},
        {"moved from /usr/lib to /lib",
         {o + "/usr/lib/libfoo.so.1"},
         {t + "/lib/libfoo.so.1"},
         {{o + "/usr/lib/libfoo.so.1", t + "/lib/libfoo.so.1"}}},
        {"moved sub-folder, exact rule",
         {o + "/lib/x86_64-linux-gnu/libfoo.so.1"},
         {t + "/usr/lib/libfoo.so.2", t + "/usr/lib/x86_64-linux-gnu/libfoo.so.2"},
         {{o + "/lib/x86_64-linux-gnu/libfoo.so.1", t + "/usr/lib/x86_64-linux-gnu/libfoo.so.2"}}},
        {"moved, fuzzy rule",
         {o + "/lib64/libbar-1.2.so"},
         {t + "/usr/lib64/libbar-1.3.so"},
         {{o + "/lib64/libbar-1.2.so", t + "/usr/lib64/libbar-1.3.so"}}},
        {"moved, first qualifying target in list order",
         {o + "/usr/lib64/libfoo.so.1"},
         {t + "/lib64/libfoo.so.1", t + "/usr/lib64/libfoo.so.1"},
         {{o + "/usr/lib64/libfoo.so.1", t + "/lib64/libfoo.so.1"}}},
        {"/lib64 is not /usr/lib",
         {o + "/lib64/libfoo.so.1"},
         {t + "/usr/lib/libfoo.so.1"},
         {{o + "/lib64/libfoo.so.1", std::nullopt}}},
        {"/libexec and /lib32 stay apart",
         {o + "/libexec/libfoo.so.1", o + "/lib32/libfoo.so.1"},
         {t + "/usr/libexec/libfoo.so.1", t + "/usr/lib32/libfoo.so.1"},
         {{o + "/libexec/libfoo.so.1", std::nullopt}, {o + "/lib32/libfoo.so.1", std::nullopt}}},
        {"/usr/local/lib stays apart",
         {o + "/usr/local/lib/libfoo.so.1"},
         {t + "/usr/lib/libfoo.so.1"},
         {{o + "/usr/local/lib/libfoo.so.1", std::nullopt}}},
        {"directory without the unpack suffix is compared whole",
         {"/a/lib/libq.so.1"},
         {"/b/lib/libq.so.1", "/a/lib/libq.so.2"},
         {{"/a/lib/libq.so.1", "/a/lib/libq.so.2"}}},
        {"one target for two origins",
         {o + "/usr/lib64/libfoo.so.1", o + "/usr/lib64/libfoo.so.1.0"},
         {t + "/usr/lib64/libfoo.so.2"},
         {{o + "/usr/lib64/libfoo.so.1", t + "/usr/lib64/libfoo.so.2"},
          {o + "/usr/lib64/libfoo.so.1.0", t + "/usr/lib64/libfoo.so.2"}}},
        {"white space only for the same-name rule",
         {o + "/usr/lib64/ libw.so.1"},
         {t + "/usr/lib64/libw.so.1 ", t + "/usr/lib64/libw.so.1"},
         {{o + "/usr/lib64/ libw.so.1", t + "/usr/lib64/libw.so.1 "}}},
        {"target-only objects give nothing",
         {o + "/usr/lib64/liba.so.1"},
         {t + "/usr/lib64/libz.so.1", t + "/usr/lib64/liba.so.1"},
         {{o + "/usr/lib64/liba.so.1", t + "/usr/lib64/liba.so.1"}}},
        // Names holding pattern characters match only themselves.
        {"asterisk",
         {o + "/usr/lib64/lib*x.so.1"},
         {t + "/usr/lib64/lix.so.2", t + "/usr/lib64/lib*x.so.2"},
         {{o + "/usr/lib64/lib*x.so.1", t + "/usr/lib64/lib*x.so.2"}}},
        {"asterisk alone",
         {o + "/usr/lib64/lib*x.so.1"},
         {t + "/usr/lib64/libbbx.so.2"},
         {{o + "/usr/lib64/lib*x.so.1", std::nullopt}}},
        {"vertical bar",
         {o + "/usr/lib64/liba|b.so.1"},
         {t + "/usr/lib64/b.so.9", t + "/usr/lib64/liba|b.so.2"},
         {{o + "/usr/lib64/liba|b.so.1", t + "/usr/lib64/liba|b.so.2"}}},
        {"open parenthesis",
         {o + "/usr/lib64/lib(x.so.1"},
         {t + "/usr/lib64/lib(x.so.3"},
         {{o + "/usr/lib64/lib(x.so.1", t + "/usr/lib64/lib(x.so.3"}}},
        {"question mark in a versioned name",
         {o + "/usr/lib64/libq?-1.so"},
         {t + "/usr/lib64/lib-2.so", t + "/usr/lib64/libq?-2.so"},
         {{o + "/usr/lib64/libq?-1.so", t + "/usr/lib64/libq?-2.so"}}},
    };
    // One executor serves the whole table, so nothing may carry over from one case to the next.
    // The test creates none of these files, so the result has to come from the strings alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exec->process_so_pairs(c.origin, c.target), c.expected);
    }
}

TEST_F(IfacediffTest, RulesReturnTheTargetNameAndPath) {
    const std::string t = "/w/t__rpm__/usr/lib64/";
    // For libfoo.so.1 the exact rule looks for names starting with "libfoo.so", so of these two
    // only libfoo.so.2 qualifies. libfoo-3.so can be reached only through the loose name "libfoo".
    std::vector<std::string> targets = {t + "libfoo.so.2", t + "libfoo-3.so"};
    EXPECT_EQ(exec->exact_match_so_rule("libfoo.so.1", "/w/o__rpm__/usr/lib64", targets),
              executor::SoMatch("libfoo.so.2", t + "libfoo.so.2"));
    EXPECT_EQ(exec->fuzzy_match_so_rule("libfoo-2.so", "/w/o__rpm__/usr/lib64", {t + "libfoo-3.so"}),
              executor::SoMatch("libfoo-3.so", t + "libfoo-3.so"));
    // /usr/lib and /usr/lib64 are different folders, so the rule finds nothing and returns both
    // halves empty.
    EXPECT_EQ(exec->exact_match_so_rule("libfoo.so.1", "/w/o__rpm__/usr/lib", targets),
              executor::SoMatch(std::nullopt, std::nullopt));
    // Called directly with /lib64, the rule still finds the target in /usr/lib64. The folding of
    // the two folders therefore has to work inside the rule, not only in process_so_pairs.
    EXPECT_EQ(exec->fuzzy_match_so_rule("libfoo-2.so", "/w/o__rpm__/lib64", {t + "libfoo-3.so"}),
              executor::SoMatch("libfoo-3.so", t + "libfoo-3.so"));
}

// ---------------------------------------------------------------- records and levels

TEST_F(IfacediffTest, NoSharedObjectsNoCall) {
    // Objects found only in the target are not reported, so the list is empty, the level is 0 and
    // the library is not asked.
    target->sofiles = {target_path("libfoo.so.1")};
    EXPECT_EQ(tool::json_dumps(exec->process_builtpkg_abi()), "{\"elf abi\": [], \"ret elf\": 0}");
    EXPECT_TRUE(calls().empty());
}

TEST_F(IfacediffTest, RecordsAndLevels) {
    const std::string detail =
        "[[\"removed_func\", \"a.c\", \"f@@V1\", \"int f()\", \"\", \"removed\"], "
        "[\"changed_func\", \"a.c\", \"g\", \"int g()\", \"long g()\", \"return type changed\"]]";
    // With has_target false the pair has no second path, and the scripted answer plays no part in
    // the result.
    struct Obj {
        std::string name, answer;
        bool has_target;
    };
    // An object is level 2 when it has no successor or lost a function or variable, 1 when
    // something only changed, and 0 when nothing changed or there are only additions. The overall
    // level is the highest of them, wherever it stands: {2, 1} and {0, 2} both give 2.
    struct Case {
        const char* name;
        std::vector<Obj> objects;
        int level;
        std::vector<int> object_levels;
    } cases[] = {
        {"no successor anywhere", {{"liba.so.1", "", false}, {"libb.so.1", "", false}}, 2, {2, 2}},
        {"only additions", {{"liba.so.1", answer({0, 0, 3, 0, 0, 1}), true}}, 0, {0}},
        {"changes only", {{"liba.so.1", answer({0, 2, 0, 0, 1, 0}), true}}, 1, {1}},
        {"changed variable only", {{"liba.so.1", answer({0, 0, 0, 0, 1, 0}), true}}, 1, {1}},
        {"removed variable only", {{"liba.so.1", answer({0, 0, 0, 1, 0, 0}), true}}, 2, {2}},
        {"removed and changed, then changed",
         {{"liba.so.1", answer({1, 1, 0, 0, 0, 0}, detail), true}, {"libb.so.1", answer({0, 1, 0, 0, 0, 0}), true}},
         2,
         {2, 1}},
        {"lost object after a clean one",
         {{"liba.so.1", answer({0, 0, 0, 0, 0, 0}), true}, {"libb.so.1", "", false}},
         2,
         {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs an empty call log, because the calls are counted below, and a directory
        // without the scripts of the case before.
        SetUp();
        std::vector<SoPair> pairs;
        for (const Obj& ob : c.objects)
            pairs.emplace_back(object(ob.name, ob.answer),
                               ob.has_target ? std::optional<std::string>(target_path(ob.name)) : std::nullopt);
        auto [records, level] = exec->abi_check_core(pairs);
        EXPECT_EQ(level, c.level);
        ASSERT_EQ(records.size(), c.objects.size());
        size_t with_target = 0;
        for (size_t i = 0; i < c.objects.size(); ++i) {
            EXPECT_EQ(records[i]["abi_comp"], c.object_levels[i]);
            EXPECT_EQ(records[i]["old_so_name"], c.objects[i].name);
            if (!c.objects[i].has_target) {
                // An object without a successor gets a short record of three keys. It has no
                // counts and no change list, so readers of the records must not expect them there.
                EXPECT_EQ(tool::json_dumps(records[i]),
                          "{\"old_so_name\": \"" + c.objects[i].name + "\", \"new_so_name\": null, \"abi_comp\": 2}");
            } else {
                ++with_target;
            }
        }
        // Only objects with a target cost a library call; a lost object is decided without one.
        EXPECT_EQ(calls().size(), with_target);
        TearDown();
    }
}

TEST_F(IfacediffTest, FullRecordKeepsKeyOrderAndTheLibrarysValues) {
    const std::string detail = "[[\"removed_func\", \"a.c\", \"f@@V1\", \"int f()\", \"\", \"removed\"], "
                               "[\"changed_var\", \"liba.so.1\", \"v\", \"int v\", \"long v\", \"type changed\"]]";
    // The totals are one removed function, two added functions and one changed variable. The
    // change alone would give level 1; the removed function raises it to 2.
    std::vector<SoPair> pairs = {{object("liba.so.1", answer({1, 0, 2, 0, 1, 0}, detail)), target_path("liba.so.2")}};
    auto [records, level] = exec->abi_check_core(pairs);
    EXPECT_EQ(level, 2);
    // The record is compared as text, so key order is part of the contract. Each six-part change
    // entry becomes an object with named fields in the same order, and the library's strings,
    // symbol version included, pass through unchanged.
    EXPECT_EQ(tool::json_dumps(records[0]),
              "{\"old_so_name\": \"liba.so.1\", \"new_so_name\": \"liba.so.2\", \"removed_func_num\": 1, "
              "\"changed_func_num\": 0, \"added_func_num\": 2, \"removed_var_num\": 0, \"changed_var_num\": 1, "
              "\"added_var_num\": 0, \"changed_detail\": [{\"type\": \"removed_func\", \"file_name\": \"a.c\", "
              "\"func_name\": \"f@@V1\", \"old_func_def\": \"int f()\", \"new_func_def\": \"\", \"changed_desc\": "
              "\"removed\"}, {\"type\": \"changed_var\", \"file_name\": \"liba.so.1\", \"func_name\": \"v\", "
              "\"old_func_def\": \"int v\", \"new_func_def\": \"long v\", \"changed_desc\": \"type changed\"}], "
              "\"abi_comp\": 2}");
}

TEST_F(IfacediffTest, DebugRootsOnlyWhenBothPackagesHaveOne) {
    // Unpacked debug packages whose debug folder is reached through a link out of the package:
    // that side gets no root, so the library never looks there.
    TempDir trees("debugroots");
    // This tree lies beside the package trees and does hold lib/debug. Both links below lead to an
    // existing folder, so a check for existence alone would accept them.
    const std::string outside = trees / "outside";
    std::filesystem::create_directories(outside + "/lib/debug");
    const std::string real = trees / "real", debug_link = trees / "debuglink", usr_link = trees / "usrlink";
    std::filesystem::create_directories(real + "/usr/lib/debug");
    std::filesystem::create_directories(debug_link + "/usr/lib");
    std::filesystem::create_symlink(outside + "/lib/debug", debug_link + "/usr/lib/debug");
    std::filesystem::create_directories(usr_link);
    // A relative link is resolved from the folder that holds it, so this "/usr" leads to the
    // outside tree and usr/lib/debug below it exists. Here a parent folder is the link, not the
    // debug folder itself, so looking at the last path component alone is not enough.
    std::filesystem::create_symlink("../outside", usr_link + "/usr");
    // If either package has no debug path, or an empty one, both roots are empty. If a folder
    // leads out of its package, only that side loses its root. A path that does not exist, such as
    // /w/a__rpm__, still gets its root. The logged text shows the paths as they were set, whether
    // or not a root was used.
    struct Case {
        const char* name;
        std::optional<std::string> origin_debug, target_debug;
        std::string old_root, new_root, logged;
    } cases[] = {
        {"both", "/w/a__rpm__", "/w/b__rpm__", "/w/a__rpm__/usr/lib/debug", "/w/b__rpm__/usr/lib/debug",
         "debug path1 /w/a__rpm__ path2 /w/b__rpm__"},
        {"only the origin", "/w/a__rpm__", std::nullopt, "", "", "debug path1 /w/a__rpm__ path2 None"},
        {"only the target", std::nullopt, "/w/b__rpm__", "", "", "debug path1 None path2 /w/b__rpm__"},
        {"neither", std::nullopt, std::nullopt, "", "", "debug path1 None path2 None"},
        {"an empty one", "", "/w/b__rpm__", "", "", "debug path1  path2 /w/b__rpm__"},
        {"trailing slash kept", "/w/a__rpm__/", "/w/b__rpm__", "/w/a__rpm__//usr/lib/debug",
         "/w/b__rpm__/usr/lib/debug", "debug path1 /w/a__rpm__/ path2 /w/b__rpm__"},
        {"a real debug folder", real, "/w/b__rpm__", real + "/usr/lib/debug", "/w/b__rpm__/usr/lib/debug",
         "debug path1 " + real + " path2 /w/b__rpm__"},
        {"the origin's debug folder a link out", debug_link, real, "", real + "/usr/lib/debug",
         "debug path1 " + debug_link + " path2 " + real},
        {"the target's /usr a link out", real, usr_link, real + "/usr/lib/debug", "",
         "debug path1 " + real + " path2 " + usr_link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Set after SetUp(), which has just replaced both packages; a value set before it would be
        // lost.
        origin->debuginfo_extract_path = c.origin_debug;
        target->debuginfo_extract_path = c.target_debug;
        std::string old_so = object("liba.so.1");
        size_t mark = log_text().size();
        exec->abi_check_core({{old_so, target_path("liba.so.1")}});
        // Comparing the whole list proves both that there was exactly one call and that the roots
        // reached the right sides.
        EXPECT_EQ(calls(), std::vector<std::string>{old_so + "|" + c.old_root + "|" + target_path("liba.so.1") + "|" +
                                                    c.new_root});
        auto lines = log_lines_since(mark);
        ASSERT_FALSE(lines.empty());
        // The debug paths are the first line of a run. Searching from "] - " ties the expected
        // text to the start of the message.
        EXPECT_NE(lines[0].find("] - " + c.logged), std::string::npos) << lines[0];
        TearDown();
    }
}

// ---------------------------------------------------------------- failures, one by one and in parallel

struct RunResult {
    std::vector<std::string> log;  // messages only
    std::string error;             // code and message of the error raised, "" when none
    // The records as JSON, a space, then the overall level, for example "[...] 2". The JSON holds
    // spaces too, so tests split at the last one. Empty when an error was raised.
    std::string records;
};

// Adds a way to run the same pairs with different job counts and compare everything that can be
// seen from outside: records, level, log and error.
class IfacediffRunTest : public IfacediffTest {
protected:
    /// Runs the pairs with ABI_JOBS set to `jobs`; keeps the messages logged and the error.
    RunResult run(const std::vector<SoPair>& pairs, const char* jobs) {
        ::setenv("TARNIXER_ABI_JOBS", jobs, 1);
        size_t mark = log_text().size();
        RunResult r;
        // Only the tool's own exception type is turned into text. Any other exception leaves
        // run(), so tests that expect a PyError call the executor directly.
        try {
            auto [records, level] = exec->abi_check_core(pairs);
            r.records = tool::json_dumps(records) + " " + std::to_string(level);
        } catch (const tool::BaseCustomException& e) {
            r.error = e.code.str() + ": " + e.message;
        }
        r.log = log_lines_since(mark);
        return r;
    }
};

TEST_F(IfacediffRunTest, FailureOnTheThirdOfFivePairsIsThatObjectsAlone) {
    std::vector<SoPair> pairs;
    const char* names[] = {"lib1.so.1", "lib2.so.1", "lib3.so.1", "lib4.so.1", "lib5.so.1"};
    for (int i = 0; i < 5; ++i) {
        // The first pair is the slowest, the failing one and those after it the quickest; the
        // fifth loses a function.
        std::string ans = i == 2 ? failure("boom") : i == 4 ? answer({1, 0, 0, 0, 0, 0}) : answer({0, 0, 0, 0, 0, 0});
        // The 300 ms wait makes the first pair finish last when four run at once. Records or log
        // lines kept in order of completion would then differ from the one-by-one run.
        pairs.emplace_back(object(names[i], ans, i == 0 ? 300 : 0), target_path(names[i]));
    }
    RunResult one_by_one = run(pairs, "1");
    EXPECT_EQ(calls().size(), 5u);  // the pairs after the failing one are compared too
    EXPECT_EQ(one_by_one.error, "");
    Json records = tool::json_loads(one_by_one.records.substr(0, one_by_one.records.rfind(' ')));
    // The 2 comes from the function the fifth object lost. The failed object counts only as 1, as
    // its record below shows.
    EXPECT_EQ(one_by_one.records.substr(one_by_one.records.rfind(' ') + 1), "2");
    ASSERT_EQ(records.size(), 5u);
    // A failed comparison still gives a full record: counts of zero, an empty change list, level
    // 1, and the reason in "abi_error" as the last key.
    EXPECT_EQ(tool::json_dumps(records[2]),
              "{\"old_so_name\": \"lib3.so.1\", \"new_so_name\": \"lib3.so.1\", \"removed_func_num\": 0, "
              "\"changed_func_num\": 0, \"added_func_num\": 0, \"removed_var_num\": 0, \"changed_var_num\": 0, "
              "\"added_var_num\": 0, \"changed_detail\": [], \"abi_comp\": 1, \"abi_error\": \"boom\"}");
    EXPECT_EQ(records[4]["abi_comp"], 2);
    // The key is present only on the failed object, so its presence alone tells a failure from a
    // real level 1.
    for (int i : {0, 1, 3, 4}) EXPECT_FALSE(records[i].contains("abi_error")) << i;
    std::vector<std::string> messages;
    for (const auto& line : one_by_one.log) messages.push_back(line.substr(line.find("] - ") + 4));
    // One line for the debug paths, two for each of the five pairs and two more for the failure
    // make 13 messages. The error lines follow the "done" line of the third pair and come before
    // the start of the fourth, in a parallel run too.
    std::vector<std::string> expected = {"debug path1 None path2 None"};
    for (int i = 0; i < 5; ++i) {
        expected.push_back("start compare old so: " + pairs[i].first + " new so: " + *pairs[i].second);
        expected.push_back("compare old so: " + pairs[i].first + " new so: " + *pairs[i].second + " done");
        if (i != 2) continue;
        expected.push_back("!!!!!![ERROR]libovabidiff process is error!boom");
        expected.push_back("!!!!!![ERROR]cmd " + pairs[2].first + " >  > " + *pairs[2].second + " > ");
    }
    EXPECT_EQ(messages, expected);

    RunResult parallel = run(pairs, "4");
    EXPECT_EQ(parallel.error, "");
    EXPECT_EQ(parallel.records, one_by_one.records);
    EXPECT_EQ(parallel.log, one_by_one.log);  // same lines, levels, source lines and order
}

TEST_F(IfacediffRunTest, FailingObjectNamesItsReason) {
    // The reason names the objects by their place in the package, never by the unpack directory.
    struct Case {
        const char* name;
        std::string answer;  // "%O" / "%N": the origin / target object's full path
        std::string reason;
    } cases[] = {
        {"library failure", failure("cannot read the ELF symbols of %O"),
         "cannot read the ELF symbols of /usr/lib64/liba.so.1"},
        {"target named", failure("%N is not an ELF file"), "/usr/lib64/liba.so.2 is not an ELF file"},
        {"both named twice", failure("%O, %N; %O"), "/usr/lib64/liba.so.1, /usr/lib64/liba.so.2; /usr/lib64/liba.so.1"},
        {"no answer", "NULL", "None"},
        {"a reason that is not a text", "{\"retcode\": 2, \"retmsg\": 7, \"rettotal\": [], \"retdata\": []}", "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The answer text needs this path before object() has written the file, so it is spelled
        // out here and must match what object() builds.
        const std::string old_so = *tmp / "o__rpm__/usr/lib64/liba.so.1";
        const std::string new_so = target_path("liba.so.2");
        std::string text = c.answer;
        // Each round searches again from the start and replaces the two characters of one mark. It
        // ends because the inserted paths do not contain the mark; "%O, %N; %O" takes two rounds
        // for the origin and one for the target.
        for (auto [mark, path] : {std::pair{"%O", old_so}, std::pair{"%N", new_so}})
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 2, path);
        // The second pair is a normal comparison with one changed function. Its level 1 equals
        // that of the failed object, so the run as a whole gives 1.
        std::vector<SoPair> pairs = {{object("liba.so.1", text), new_so},
                                     {object("libb.so.1", answer({0, 1, 0, 0, 0, 0})), target_path("libb.so.1")}};
        for (const char* jobs : {"1", "4"}) {
            RunResult r = run(pairs, jobs);
            EXPECT_EQ(r.error, "");
            Json records = tool::json_loads(r.records.substr(0, r.records.rfind(' ')));
            EXPECT_EQ(r.records.substr(r.records.rfind(' ') + 1), "1");
            ASSERT_EQ(records.size(), 2u);
            // Paths lose everything up to and including "__rpm__". A missing answer gives the text
            // "None", and a reason that is a number is turned into text.
            EXPECT_EQ(records[0]["abi_error"], c.reason);
            EXPECT_EQ(records[0]["abi_comp"], 1);
            EXPECT_EQ(records[0]["new_so_name"], "liba.so.2");
            EXPECT_EQ(records[1]["abi_comp"], 1);
            // One debug line, two lines for each of the two pairs and two error lines make seven.
            // Index 3 is the first error line, right after the start and done lines of the failing
            // pair.
            ASSERT_EQ(r.log.size(), 1u + 2 * 2 + 2);
            EXPECT_NE(r.log[3].find("ERROR"), std::string::npos) << r.log[3];
        }
        TearDown();
    }
}

TEST_F(IfacediffTest, ByteIdenticalObjectsAreUnchangedWithoutTheLibrary) {
    // The content is no real ELF file, so the pair can be found unchanged only by comparing bytes,
    // not by reading symbols.
    const std::string elf(70000, 'x');  // past one read chunk
    // Equal in size and in all but the last byte. A comparison of sizes, or of the first chunk
    // alone, would wrongly take the two files for identical.
    std::string late = elf;
    late.back() = 'y';
    struct Case {
        const char* name;
        std::optional<std::string> target_bytes;  // nothing: no target file
        bool asks_the_library;
    } cases[] = {
        {"same bytes", elf, false},
        {"same size, last byte differs", late, true},
        {"other size", elf + "z", true},
        {"no target file", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The library would call this pair a removal: only its answer can raise the level.
        std::string old_so = object("liba.so.1", answer({1, 0, 0, 0, 0, 0}));
        // Replaces the empty file that object() wrote; the answer script beside it stays in place.
        testsupport::write_file(old_so, elf);
        std::string new_so = target_path("liba.so.1");
        if (c.target_bytes) testsupport::write_file(new_so, *c.target_bytes);
        auto [records, level] = exec->abi_check_core({{old_so, new_so}});
        EXPECT_EQ(calls().size(), c.asks_the_library ? 1u : 0u);
        // The scripted answer reports a removed function, so level 2 shows that the library was
        // asked and level 0 that the bytes settled it.
        EXPECT_EQ(level, c.asks_the_library ? 2 : 0);
        if (!c.asks_the_library) {
            // The record has the same keys in the same order as one built from a library answer
            // with no changes, so readers cannot tell the two ways apart.
            EXPECT_EQ(tool::json_dumps(records[0]),
                      "{\"old_so_name\": \"liba.so.1\", \"new_so_name\": \"liba.so.1\", \"removed_func_num\": 0, "
                      "\"changed_func_num\": 0, \"added_func_num\": 0, \"removed_var_num\": 0, "
                      "\"changed_var_num\": 0, \"added_var_num\": 0, \"changed_detail\": [], \"abi_comp\": 0}");
        }
        TearDown();
    }
}

TEST_F(IfacediffRunTest, ParallelRunEqualsOneByOne) {
    std::vector<SoPair> pairs;
    for (int i = 0; i < 8; ++i) {
        std::string name = "lib" + std::to_string(i) + ".so.1";
        // One object without a successor stands in the middle, so its place in the result must
        // hold although it needs no library call.
        if (i == 5) {
            pairs.emplace_back(object(name), std::nullopt);
            continue;
        }
        std::string detail = "[[\"changed_func\", \"x.c\", \"f" + std::to_string(i) + "\", \"a\", \"b\", \"c\"]]";
        // The waits fall from 240 ms for the first pair to 30 ms for the last, so later pairs tend
        // to finish sooner. The totals differ from pair to pair, for example {1, 1, 3, 0, 0, 0}
        // for i = 3, so swapped records would show.
        pairs.emplace_back(object(name, answer({i % 2, 1, i, 0, 0, 0}, detail), (8 - i) * 30), target_path(name));
    }
    RunResult one_by_one = run(pairs, "1");
    RunResult parallel = run(pairs, "4");
    EXPECT_EQ(one_by_one.error, "");
    EXPECT_EQ(parallel.records, one_by_one.records);
    EXPECT_EQ(parallel.log, one_by_one.log);
    // One debug line and two for each of the seven compared pairs, 15 in all. The object without a
    // successor logs nothing.
    EXPECT_EQ(one_by_one.log.size(), 1u + 2 * 7);
}

TEST_F(IfacediffRunTest, LargestObjectStartsFirstAndRecordsKeepPairOrder) {
    // Two at a time: the small objects wait long enough that, taken first, they would hold both
    // places while the large one waited for the end of one of them.
    std::vector<SoPair> pairs;
    // The large object is last in pair order, so starting it early requires ordering the work by
    // size.
    const char* names[] = {"libsmall1.so.1", "libsmall2.so.1", "liblarge.so.1"};
    for (const char* name : names) {
        const bool large = std::string(name) == "liblarge.so.1";
        std::string path = object(name, answer({0, 0, large ? 1 : 0, 0, 0, 0}), large ? 0 : 300);
        // Written after object(), which leaves an empty file. The sizes, 4096 bytes against 16,
        // are what sets the order of work.
        testsupport::write_file(path, std::string(large ? 4096 : 16, 'x'));
        pairs.emplace_back(path, target_path(name));
    }
    RunResult one_by_one = run(pairs, "1");
    // The first run has already logged its calls, so the parallel run's lines start at this index.
    const size_t mark = calls().size();
    RunResult parallel = run(pairs, "2");
    const std::vector<std::string> seen = calls();
    ASSERT_EQ(seen.size(), mark + 3);
    // Two comparisons start together and may log in either order, so the large object may be first
    // or second. Started in pair order it would come third.
    const bool large_early = seen[mark].find("liblarge") != std::string::npos ||
                             seen[mark + 1].find("liblarge") != std::string::npos;
    EXPECT_TRUE(large_early) << seen[mark] << "\n" << seen[mark + 1] << "\n" << seen[mark + 2];
    EXPECT_EQ(parallel.records, one_by_one.records);
    EXPECT_EQ(parallel.log, one_by_one.log);
    EXPECT_EQ(one_by_one.error, "");
}

TEST_F(IfacediffRunTest, FirstFailureInPairOrderWinsWhenALargerLaterObjectFailsFirst) {
    // The larger object is compared first and fails first; the error raised is still that of
    // the earlier pair, as one by one.
    std::string small = object("libsmall.so.1", "{\"retmsg\": \"\"}");
    // Five totals lead to a LookupError, while the small object's answer lacks "retcode" and leads
    // to a KeyError. The kind of error therefore tells which pair it came from.
    std::string large = object("liblarge.so.1", answer({0, 0, 0, 0, 0}));
    // The small object's file stays empty, so with two jobs this one is taken first.
    testsupport::write_file(large, std::string(4096, 'x'));
    const std::vector<SoPair> pairs = {{small, target_path("libsmall.so.1")}, {large, target_path("liblarge.so.1")}};
    std::vector<std::vector<std::string>> logs;
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        ::setenv("TARNIXER_ABI_JOBS", jobs, 1);
        // Both marks are taken inside the loop, because the log and the call list go on growing
        // from the first run to the second.
        const size_t mark = log_text().size(), called = calls().size();
        testsupport::expect_error<tool::PyError>([&] { exec->abi_check_core(pairs); },
                                                 [&](const tool::PyError& e) {
                                                     EXPECT_EQ(e.kind(), std::string("KeyError"));
                                                 });
        logs.push_back(log_lines_since(mark));
        // One by one the run ends at the failing pair; in parallel the larger one ran already.
        EXPECT_EQ(calls().size() - called, std::string(jobs) == "1" ? 1u : 2u);
    }
    // The lines up to the failure, nothing of the later pair.
    ASSERT_EQ(logs[0].size(), 3u);
    EXPECT_NE(logs[0][2].find("compare old so: " + small), std::string::npos) << logs[0][2];
    // In parallel the large object was compared as well, but its lines must not appear, since one
    // by one the run would not have reached it.
    EXPECT_EQ(logs[1], logs[0]);
}

TEST_F(IfacediffRunTest, MalformedAnswersReachTheCaller) {
    struct Case {
        // These answers break the expected form and raise an error that ends the run. This differs
        // from a well-formed answer with a non-zero retcode, which becomes a record with a reason.
        // Six totals and six parts per change entry are required; the last two cases give five.
        const char* name;
        std::string answer;
        std::string kind;
        std::string message = "";  // when set, the error's text
    } cases[] = {
        // The key as Python's KeyError shows it: quoted once.
        {"no rettotal", "{\"retcode\": 0, \"retmsg\": \"\", \"retdata\": []}", "KeyError", "'rettotal'"},
        {"no retcode", "{\"retmsg\": \"\"}", "KeyError", "'retcode'"},
        {"five counts", answer({0, 0, 0, 0, 0}), "LookupError"},
        {"short change entry", answer({0, 1, 0, 0, 0, 0}, "[[\"changed_func\", \"a.c\", \"f\", \"x\", \"y\"]]"),
         "LookupError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<SoPair> pairs = {{object("liba.so.1", c.answer), target_path("liba.so.1")}};
        // The error has to leave the executor in the same form when the comparison runs with four
        // jobs as when it runs alone.
        for (const char* jobs : {"1", "4"}) {
            ::setenv("TARNIXER_ABI_JOBS", jobs, 1);
            testsupport::expect_error<tool::PyError>([&] { exec->abi_check_core(pairs); },
                                                     [&](const tool::PyError& e) {
                                                         EXPECT_EQ(e.kind(), c.kind);
                                                         // An empty message means that only the kind of error
                                                         // is checked.
                                                         if (!c.message.empty()) {
                                                             EXPECT_EQ(e.what(), c.message);
                                                         }
                                                     });
        }
        TearDown();
    }
}

TEST_F(IfacediffTest, ProcessBuiltpkgAbiPairsTheListedObjects) {
    // libkeep.so.1 finds libkeep.so.2 through the exact rule and has one addition, level 0.
    // libgone has no successor, level 2, and so decides the overall level. libnew exists only in
    // the target and gives no record.
    origin->sofiles = {object("libkeep.so.1", answer({0, 0, 1, 0, 0, 0})), object("libgone.so.1")};
    target->sofiles = {target_path("libkeep.so.2"), target_path("libnew.so.1")};
    Json result = exec->process_builtpkg_abi();
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_ABI_RET], 2);
    ASSERT_EQ(result[tool::CMP_TYPE_RPM_ABI].size(), 2u);
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_ABI][0]["new_so_name"], "libkeep.so.2");
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_ABI][0]["abi_comp"], 0);
    EXPECT_EQ(result[tool::CMP_TYPE_RPM_ABI][1]["new_so_name"], nullptr);
    // The dist tag and the version-release strings belong to the fixture packages, not to the
    // objects listed above. The origin's string comes first and the target's second.
    EXPECT_EQ(exec->origin_dist, "ov1");
    EXPECT_EQ(exec->vrds, (std::vector<std::string>{"1.0-1.ov1", "2.0-1.ov1"}));
}

}  // namespace
