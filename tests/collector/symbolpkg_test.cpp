#include "collector/symbolpkg.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/fixtures.hpp"
#include "support/tempdir.hpp"

using namespace collector;
namespace fs = std::filesystem;

namespace {
const std::string kDebug = "pm-plain-debuginfo-5.1.8-6.ov10.x86_64.rpm";
const std::string kDir = "pm-plain-debuginfo-5.1.8-6.ov10_x86_64";
}  // namespace

TEST(DebugRpm, EmptyWorkPathUnpacksBelowTheWorkingDirectory) {
    testsupport::TempDir dir;
    std::string file = testsupport::fixture_rpm(kDebug, "pkgmeta");
    // The working directory belongs to the process: change it in a child only.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int rc = 1;
        try {
            if (::chdir(dir.path().c_str()) == 0) {
                DebugRpm d(file, "");
                d.walk_files();
                rc = d.is_debug_info_rpm() ? 0 : 2;
            }
        } catch (...) {
            rc = 3;
        }
        ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::read_file(dir / (kDir + "/usr/lib/debug/usr/bin/pm-plain.debug")), "debug\n");
}

TEST(DebugRpm, WalkFilesUnpacksOnce) {
    testsupport::TempDir dir;
    DebugRpm d(testsupport::fixture_rpm(kDebug, "pkgmeta"), dir.path());
    std::string file = dir / (kDir + "/usr/lib/debug/usr/bin/pm-plain.debug");
    d.walk_files();
    testsupport::write_file(file, "changed");
    d.walk_files();
    EXPECT_EQ(testsupport::read_file(file), "changed");
    d.clean_uncompress();
    d.walk_files();
    EXPECT_EQ(testsupport::read_file(file), "debug\n");
}

TEST(DebugRpm, RemoteLocationReadsNothing) {
    testsupport::TempDir dir;
    DebugRpm d("http://127.0.0.1:9/debug/Packages/" + kDebug, dir.path());
    EXPECT_THROW((void)d.nvr(), UnsetFieldError);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    try {
        d.walk_files();
        ADD_FAILURE() << "walked";
    } catch (const UnsetFieldError& e) {
        EXPECT_STREQ(e.what(), "'DebugRpm' object has no attribute '_uncompress_path'");
    }
}
