// The service's store in its working folder on a machine another user shares: a folder of that
// user's, or a link at the store's name, ends the start before any store is made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/httpserver.hpp"
#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/command.hpp"

namespace {

namespace fs = std::filesystem;

TEST(WebconsoleStore, AnotherUsersFolderOrALinkAtTheStoreIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    struct Case {
        const char* name;
        bool their_folder;
        std::string error;  // besides the folder's or link's name
    } cases[] = {
        {"started in their folder", true, "owned by nobody (uid 65534), mode 0777"},
        {"a link at the store in root's folder", false,
         "refusing to open the store through the link './local_checker.db'"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir t("webstore");
        const std::string shared = t / "shared", outside = t / "private", cwd = shared + "/cwd";
        for (const std::string& d : {t / "root/tmp", t / "root/etc", outside, cwd}) fs::create_directories(d);
        ::chmod(shared.c_str(), 01777);
        ::chmod(outside.c_str(), 0700);
        fs::create_symlink(outside + "/local_checker.db", cwd + "/local_checker.db");
        ASSERT_EQ(::lchown((cwd + "/local_checker.db").c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
        if (c.their_folder) {
            ::chmod(cwd.c_str(), 0777);
            ASSERT_EQ(::chown(cwd.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
        }
        const auto r = tool::run_process(
            {WEBCONSOLE_PROGRAM},
            {.env = tool::EnvList{{"PATH", "/usr/bin:/bin"},
                                  {"TARNIXER_SYSROOT", t / "root"},
                                  {"TARNIXER_LOCAL_WEB_PORT", std::to_string(testsupport::HttpServer::unused_port())}},
             .cwd = cwd,
             .timeout = 60});
        EXPECT_NE(r.status, 0) << r.out << r.err;
        const std::string told = r.out + r.err;
        EXPECT_NE(told.find(c.error), std::string::npos) << told;
        if (c.their_folder) {
            EXPECT_NE(told.find("'" + cwd + "'"), std::string::npos) << told;
        }
        EXPECT_TRUE(fs::is_empty(outside)) << "a store made where the link leads";
    }
}

}  // namespace
