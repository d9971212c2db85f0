// tarnixer's command line against the table Python's argparse made from the same option tables
// (tests/data/argparse/make_table.py), and the dispatch of Command.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "cmdhub.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"

using tool::Json;
using tool::argparse::Namespace;

namespace {

// The six drivers under the names the table shows; `last` keeps what the last call received.
std::optional<Namespace> last;
// The bindings are global and outlast a test, so a test that binds a driver of its own calls this
// again at its end. The names matter too: the table lists functions as "run_repo" and so on, and
// they are compared by name.
void bind_recording_drivers() {
    for (const char* sub : {"repo", "data", "kabi", "koji", "rpm", "origin"})
        cmdhub::override_driver(sub, {std::string("run_") + sub, [](const Namespace& ns) { last = ns; }});
}

// Builds the Command with the plain default paths the table was made with.
struct PlainPaths {
    // The old root is saved by the member initializer, which runs before the constructor body
    // replaces it. The destructor puts it back even when a test leaves early.
    std::string saved = tool::settings::system_root();
    PlainPaths() { tool::settings::set_system_root(""); }
    ~PlainPaths() { tool::settings::set_system_root(saved); }
};

// Sets the width at which help and usage texts are wrapped, as argparse takes it from COLUMNS. An
// empty optional means the variable was not set, so it is removed again afterwards instead of
// being left empty.
struct Columns {
    std::optional<std::string> saved;
    explicit Columns(int n) {
        // The value is copied before setenv, because the pointer from getenv may no longer be
        // valid after the variable changes.
        if (const char* c = getenv("COLUMNS")) saved = c;
        setenv("COLUMNS", std::to_string(n).c_str(), 1);
    }
    ~Columns() {
        if (saved)
            setenv("COLUMNS", saved->c_str(), 1);
        else
            unsetenv("COLUMNS");
    }
};

}  // namespace

// Each row of the table holds an argument list and a terminal width. It also holds either the exit
// status with both output texts, or the resulting fields with their printed form.
TEST(CommandLine, ReadsEveryCaseAsPythonsArgparse) {
    bind_recording_drivers();
    Json rows = Json::parse(testsupport::read_file(testsupport::test_data("argparse/cmdhub_cases.json")));
    // Without a lower bound, an empty or cut table would pass with hardly anything checked.
    ASSERT_GT(rows.size(), 100u);
    for (auto& row : rows) {
        std::string name = row["name"].get<std::string>();
        SCOPED_TRACE(name);
        Columns columns(row["columns"].get<int>());
        // The command must be built while the plain paths are in force but used after they are
        // gone. The optional lets it outlive the inner block, which works because the default
        // paths are fixed at construction.
        std::optional<cmdhub::Command> command;
        {
            PlainPaths plain;
            command.emplace();
        }
        auto outcome = command->parser.parse(row["argv"].get<std::vector<std::string>>());
        // A row with a status is one where argparse ended the program, through an error or a help
        // request, so there is no namespace to compare.
        if (row.contains("status")) {
            EXPECT_FALSE(outcome.ns.has_value());
            EXPECT_EQ(outcome.status, row["status"].get<int>());
            EXPECT_EQ(outcome.out, row["stdout"].get<std::string>());
            EXPECT_EQ(outcome.err, row["stderr"].get<std::string>());
            continue;
        }
        ASSERT_TRUE(outcome.ns.has_value()) << outcome.err;
        const Namespace& ns = *outcome.ns;
        // Keys are compared as lists, so a missing key, an extra one or a different order fails.
        // This also makes the lookup below reliable, where an absent key would read as null.
        std::vector<std::string> want_keys, got_keys;
        for (auto& [k, _] : row["fields"].items()) want_keys.push_back(k);
        for (auto& [k, _] : ns.fields.items()) got_keys.push_back(k);
        EXPECT_EQ(got_keys, want_keys);
        for (auto& [k, v] : row["fields"].items()) {
            // A function cannot be stored in JSON, so the table holds its name and the names are
            // compared.
            if (k == "func") {
                ASSERT_TRUE(ns.func.has_value());
                EXPECT_EQ(ns.func->name, v["function"].get<std::string>());
            } else {
                EXPECT_EQ(ns.fields.value(k, Json()), v) << k;
            }
        }
        EXPECT_EQ(ns.repr(), row["repr"].get<std::string>());
    }
}

// parse returns status and texts as a value; parse_args writes them out and throws SystemExit.
// Errors go to standard error with code 2, help to standard output with code 0.
TEST(CommandLine, ParseArgsWritesAndEndsLikeArgparse) {
    PlainPaths plain;
    cmdhub::Command command;
    testing::internal::CaptureStderr();
    try {
        command.parser.parse_args({"repo", "-o", "x"});
        FAIL() << "no exit";
    } catch (const tool::SystemExit& e) {
        EXPECT_EQ(e.code, 2);
    }
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("error: the following arguments are required: -t/--target_repo"),
        std::string::npos);
    testing::internal::CaptureStdout();
    try {
        command.parser.parse_args({"kabi", "--help"});
        FAIL() << "no exit";
    } catch (const tool::SystemExit& e) {
        EXPECT_EQ(e.code, 0);
    }
    // rfind with position 0 can match at the very start and nowhere else, so this tests for a
    // prefix.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("usage: tarnixer kabi [-h]", 0), 0u);
}

TEST(Dispatch, BoundDriverGetsTheNamespaceAfterTheDirectoriesExist) {
    testsupport::TempDir dir("dispatch");
    std::string work = dir / "deep/work", out = dir / "out";
    // Starts as false and is set inside the driver, so it also stays false if the driver is not
    // called at all.
    bool dirs_there = false;
    cmdhub::override_driver("koji", {"run_koji", [&](const Namespace& ns) {
                                         dirs_there = std::filesystem::is_directory(work) &&
                                                      std::filesystem::is_directory(out);
                                         last = ns;
                                     }});
    cmdhub::Command command;
    command.exec_func({"-w", work, "-o", out, "koji", "-tag", "q20", "-a", "aarch64"});
    EXPECT_TRUE(dirs_there);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->text("tag"), "q20");
    EXPECT_EQ(last->text("tag_action"), "add");
    EXPECT_EQ(last->text("path"), std::nullopt);
    EXPECT_EQ(last->func->name, "run_koji");
    // The driver bound above refers to local variables of this test, so it must be replaced before
    // they go out of scope.
    bind_recording_drivers();
}

// cmdhub::main catches what a driver throws, prints its text as one line on standard output and
// returns 1. Each error type brings its own format, such as a quoted key for KeyError.
TEST(Dispatch, DriverErrorsBecomeOneLineAndStatusOne) {
    testsupport::TempDir dir("dispatch");
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string line;
    } cases[] = {
        {"custom", [] { throw tool::BaseCustomException("1020", "abi-l argument value error"); },
         "Abnormal exit, error_code: 1020, error_msg: abi-l argument value error\n"},
        {"os", [] { throw tool::OSError(2, std::string("/nope")); }, "[Errno 2] No such file or directory: '/nope'\n"},
        {"key", [] { throw tool::KeyError("task_id"); }, "'task_id'\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bound anew in each round, since the driver refers to that round's case. The call after
        // the loop removes the last of these bindings.
        cmdhub::override_driver("rpm", {"run_rpm", [&](const Namespace&) { c.raise(); }});
        testing::internal::CaptureStdout();
        int rc = cmdhub::main({"-w", dir / "w", "-output", dir / "o", "rpm", "-p", "/x"});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(rc, 1);
    }
    bind_recording_drivers();
}

TEST(PathCheck, MakesMissingDirectoriesAndLeavesTheRest) {
    testsupport::TempDir dir("paths");
    testsupport::write_file(dir / "file", "keep");
    // The link's target does not exist. A check that follows links would take the path for
    // missing; path_check must leave the link alone and not create its target.
    std::filesystem::create_directory_symlink(dir / "missing-target", dir / "dangling");
    // The unset path is skipped. "a/b" already exists when its turn comes, because it was made as
    // a parent of "a/b/c", and it is accepted as it is.
    cmdhub::path_check({dir / "a/b/c", std::nullopt, dir / "file", dir / "dangling", dir / "a/b"});
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    EXPECT_EQ(testsupport::read_file(dir / "file"), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-target"));
    try {
        cmdhub::path_check({dir / "file/sub/deeper"});
        FAIL() << "no error";
    } catch (const tool::OSError& e) {
        // The error names the first folder that could not be made, "file/sub", and not the full
        // path that was asked for.
        EXPECT_EQ(std::string(e.what()), "[Errno 20] Not a directory: '" + dir / "file/sub" + "'");
    }
}
