// An installed copy of the build, started with nothing in its environment but the seam that keeps
// fixed system paths in the test's tree: each program starts from a folder of its own, the ABI
// library and its worker are those of the installation, and they stay so once the installed
// tree is moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/command.hpp"

namespace fs = std::filesystem;

namespace {

// The installation below `top`: installed at `top`/first, then moved to `top`/moved, so nothing
// may depend on the folder it was installed into.
std::string install_and_move(const testsupport::TempDir& top) {
    auto r = tool::run_process({CMAKE_COMMAND, "--install", CMAKE_BINARY_DIR, "--prefix", top / "first"});
    if (r.status != 0) throw std::runtime_error("cmake --install failed: " + r.out + r.err);
    fs::rename(top / "first", top / "moved");
    return top / "moved";
}

// A folder to start programs in, whose sibling "lib" holds a file named like the ABI library
// that is no library: a program that looked for the library from the folder it starts in would
// fail on it.
std::string start_folder(const testsupport::TempDir& top) {
    const std::string cwd = top / "elsewhere/cwd";
    fs::create_directories(cwd);
    fs::create_directories(top / "elsewhere/lib");
    testsupport::write_file(top / "elsewhere/lib/libvidadizuruvu.so.0", "not a library\n");
    testsupport::write_file(cwd + "/libvidadizuruvu.so.0", "not a library\n");
    return cwd;
}

tool::EnvList clean_env(const std::string& root) {
    for (const char* d : {"/tmp", "/etc"}) fs::create_directories(root + d);
    return {{"TARNIXER_SYSROOT", root}};
}

}  // namespace

TEST(InstalledCopy, EveryProgramStartsFromAnyFolderWithNothingSet) {
    testsupport::TempDir top("installed");
    const std::string prefix = install_and_move(top);
    const std::string cwd = start_folder(top);
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        tool::EnvList extra;
        int status;
        const char* says;  // a part of what it prints on standard output
    } cases[] = {
        {"tarnixer -h", prefix + "/bin/tarnixer", {"-h"}, {}, 0, "usage: tarnixer"},
        {"ovcheck -h", prefix + "/bin/ovcheck", {"-h"}, {}, 0, "usage: ovcheck"},
        {"ksymcheck -h", prefix + "/bin/ksymcheck", {"-h"}, {}, 0, "usage: ksymcheck"},
        {"koji -h", prefix + "/bin/koji", {"-h"}, {}, 0, "Usage: koji"},
        // The web service has no help; a port it refuses ends it once it has started.
        {"webconsole", prefix + "/bin/webconsole", {}, {{"TARNIXER_LOCAL_WEB_PORT", "none"}}, 1, ""},
        {"worker without arguments", prefix + "/lib/vidadizuruvu-worker", {}, {}, 2, ""},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool::EnvList env = clean_env(top / ("root" + std::to_string(row++)));
        env.insert(env.end(), c.extra.begin(), c.extra.end());
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = tool::run_process(argv, {.env = env, .cwd = cwd, .timeout = 120.0, .input = ""});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.err.find("libvidadizuruvu"), std::string::npos) << r.err;
    }
    // Every installed program is among the cases.
    std::vector<std::string> programs;
    for (const auto& e : fs::directory_iterator(prefix + "/bin")) programs.push_back(e.path().filename().string());
    std::sort(programs.begin(), programs.end());
    EXPECT_EQ(programs, (std::vector<std::string>{"koji", "ksymcheck", "ovcheck", "tarnixer", "webconsole"}));
}

// The installed tarnixer compares a served repository pair whose ABI changes only the library's
// worker finds, with the debug information of split debug packages.
TEST(InstalledCopy, RepositoryComparisonRunsWithTheInstalledLibrary) {
    testsupport::TempDir top("installed-repo");
    const std::string prefix = install_and_move(top);
    const std::string cwd = start_folder(top);
    testsupport::HttpServer mirror;
    mirror.on_folder("/o/", testsupport::served_repo("dwzsplitorigin"));
    mirror.on_folder("/t/", testsupport::served_repo("dwzsplittarget"));
    const std::string out = top / "out";
    auto r = tool::run_process({prefix + "/bin/tarnixer", "-w", top / "work", "-output", out, "repo", "-o",
                                mirror.url("/o"), "-t", mirror.url("/t"), "-l", "3", "-abi-l", "3"},
                               {.env = clean_env(top / "root"), .cwd = cwd, .timeout = 600.0});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> reports;
    for (const auto& e : fs::directory_iterator(out)) reports.push_back(e.path().string());
    ASSERT_EQ(reports.size(), 1u);
    const tool::Json detail = tool::json_load_file(reports[0] + "/detail/h10dwzsplit-liba/h10dwzsplit-liba.json");
    const tool::Json& objects = detail.at("ifacediff").at("elf abi");
    ASSERT_EQ(objects.size(), 1u) << detail.dump();
    EXPECT_EQ(objects[0].at("old_so_name"), "libdwzsplita.so.1");
    EXPECT_EQ(objects[0].at("changed_func_num"), 2) << objects.dump();
}
