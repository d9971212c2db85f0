// The repo sub-command of the built tarnixer over a build whose debug information is split per
// binary package, with the dwz file in the main debug package.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/fixtures.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/extract.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/command.hpp"

namespace fs = std::filesystem;

namespace {

size_t requests_for(const testsupport::HttpServer& s, const std::string& file) {
    auto reqs = s.requests();
    return std::count_if(reqs.begin(), reqs.end(), [&](const testsupport::HttpRequest& r) {
        return r.method == "GET" && r.target.ends_with("/" + file);
    });
}

}  // namespace

// Each library changes a function only its DWARF shows: found only when each object gets its own
// debug package and the dwz file the debug files refer to.
TEST(RepoCommand, SplitDebugPackagesGiveEachObjectItsDebugInformation) {
    testsupport::TempDir root{"tarnixer"};
    for (const char* d : {"/tmp", "/etc"}) fs::create_directories(root.path() + d);
    testsupport::HttpServer mirror;
    mirror.on_folder("/o/", testsupport::served_repo("splitorigin"));
    mirror.on_folder("/t/", testsupport::served_repo("splittarget"));
    const std::string out = root / "out";
    const std::vector<std::string> cmd = {TARNIXER_PROGRAM, "-w", root / "work",    "-output", out, "repo",   "-o",
                                          mirror.url("/o"), "-t", mirror.url("/t"), "-l",      "3", "-abi-l", "3"};
    const tool::EnvList env{{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", root.path()}};
    auto r = tool::run_process(cmd, {.env = env});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string report;
    for (auto& e : fs::directory_iterator(out)) report = e.path().string();
    ASSERT_FALSE(report.empty());

    const struct {
        const char* package;
        const char* object;
        const char* function;
    } cases[] = {
        {"splitdbg", "libsplitmain.so.1", "split_main_depth"},
        {"splitdbg-extra", "libsplitextra.so.1", "split_extra_level"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        tool::Json detail = tool::json_load_file(report + "/detail/" + c.package + "/" + c.package + ".json");
        const tool::Json& objects = detail["ifacediff"]["elf abi"];
        ASSERT_EQ(objects.size(), 1u) << detail["ifacediff"].dump();
        const tool::Json& o = objects[0];
        EXPECT_EQ(o["old_so_name"], c.object);
        EXPECT_EQ(o["changed_func_num"], 1) << o.dump();
        EXPECT_EQ(o["removed_func_num"], 0) << o.dump();
        EXPECT_EQ(o["abi_comp"], 1) << o.dump();
        ASSERT_EQ(o["changed_detail"].size(), 1u) << o.dump();
        EXPECT_NE(o["changed_detail"][0]["func_name"].get<std::string>().find(c.function), std::string::npos)
            << o.dump();
    }
    // The main debug package ships the dwz file: it is fetched again for the second library only,
    // and the second library's debug package for nobody else.
    EXPECT_EQ(requests_for(mirror, "splitdbg-debuginfo-1.0-1.ov1.x86_64.rpm"), 2u);
    EXPECT_EQ(requests_for(mirror, "splitdbg-extra-debuginfo-1.0-1.ov1.x86_64.rpm"), 1u);
    EXPECT_EQ(requests_for(mirror, "splitdbg-debuginfo-2.0-1.ov1.x86_64.rpm"), 2u);
    EXPECT_EQ(requests_for(mirror, "splitdbg-extra-debuginfo-2.0-1.ov1.x86_64.rpm"), 1u);
}

// The debug package of each side ships /usr/lib/debug as a link three folders up, which from its
// unpack folder (WORK/<side>/rpms/<unpack>) names WORK/<side>/rpms/outside. There the test puts
// a debug file naming an alternate file and a FIFO: read, the first would have the second debug
// package fetched for its alternate file, and the second would block the run for good.
TEST(RepoCommand, DebugFolderLinkedOutOfThePackageIsNotRead) {
    testsupport::TempDir root{"tarnixer"};
    for (const char* d : {"/tmp", "/etc"}) fs::create_directories(root.path() + d);
    // Any debug file of the fixtures does; only its .gnu_debugaltlink matters.
    const std::string unpacked = root / "dbg";
    tool::extract_rpm_payload(testsupport::fixture_rpm("splitdbg-extra-debuginfo-1.0-1.ov1.x86_64.rpm", "splitorigin"),
                              unpacked);
    const std::string debug_file = unpacked + "/usr/lib/debug/usr/lib64/libsplitextra.so.1-1.0-1.ov1.x86_64.debug";
    const std::string work = root / "work";
    for (const char* side : {"origin", "target"}) {
        const std::string outside = work + "/" + side + "/rpms/outside";
        fs::create_directories(outside);
        fs::copy_file(debug_file, outside + "/host.debug");
        ASSERT_EQ(::mkfifo((outside + "/pipe.debug").c_str(), 0644), 0);
    }
    testsupport::HttpServer mirror;
    mirror.on_folder("/o/", testsupport::served_repo("linkdbgorigin"));
    mirror.on_folder("/t/", testsupport::served_repo("linkdbgtarget"));
    const std::string out = root / "out";
    const std::vector<std::string> cmd = {
        TARNIXER_PROGRAM, "-w", work, "-output", out, "repo", "-o", mirror.url("/o"), "-t",
        mirror.url("/t"), "-l", "3",  "-abi-l",  "3"};
    const tool::EnvList env{{"PATH", "/usr/bin:/bin"}, {"TARNIXER_SYSROOT", root.path()}};
    // A generous bound only so that a blocked run fails instead of hanging the suite.
    auto r = tool::run_process(cmd, {.env = env, .timeout = 600});
    ASSERT_FALSE(r.timed_out) << "the run blocked";
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string report;
    for (auto& e : fs::directory_iterator(out)) report = e.path().string();
    ASSERT_FALSE(report.empty());

    // The library's own DWARF is the debug information used: the grown structure is seen.
    tool::Json detail = tool::json_load_file(report + "/detail/linkdbg/linkdbg.json");
    const tool::Json& objects = detail["ifacediff"]["elf abi"];
    ASSERT_EQ(objects.size(), 1u) << detail["ifacediff"].dump();
    const tool::Json& o = objects[0];
    EXPECT_EQ(o["old_so_name"], "liblinkdbg.so.1");
    EXPECT_EQ(o["changed_func_num"], 1) << o.dump();
    EXPECT_EQ(o["abi_comp"], 1) << o.dump();
    ASSERT_EQ(o["changed_detail"].size(), 1u) << o.dump();
    EXPECT_NE(o["changed_detail"][0]["func_name"].get<std::string>().find("linkdbg_depth"), std::string::npos)
        << o.dump();
    // Nothing outside named an alternate file, so no companion was looked at.
    EXPECT_EQ(requests_for(mirror, "linkdbg-extra-debuginfo-1.0-1.ov1.x86_64.rpm"), 0u);
    EXPECT_EQ(requests_for(mirror, "linkdbg-extra-debuginfo-2.0-1.ov1.x86_64.rpm"), 0u);
}
