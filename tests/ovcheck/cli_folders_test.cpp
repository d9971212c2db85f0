// ovcheck's --output on a machine another user shares: a folder or link of that user's ends the
// run before it writes, with the status of the other path errors and the folder and its owner named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/command.hpp"
#include "tool/fs/dirs.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

void give_away(const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
}

tool::ProcessResult appcheck(const std::string& output) {
    return tool::run_process({OVCHECK_PROGRAM, "appcheck", "--app", "x", "--target-os", "t", "--target-version", "1",
                              "--output", output});
}

TEST(OvcheckFolders, AnotherUsersOutputOrLinkInItIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    struct Case {
        const char* name;
        // Plants below `shared` (sticky) and returns --output; `refused` is the entry named.
        std::function<std::string(const std::string& shared, const std::string& outside, std::string& refused)> plant;
    } cases[] = {
        {"--output made first",
         [](const std::string& shared, const std::string&, std::string& refused) {
             refused = shared + "/O";
             fs::create_directories(refused);
             ::chmod(refused.c_str(), 0777);
             give_away(refused);
             return refused;
         }},
        {"their link at json/ in root's --output",
         [](const std::string& shared, const std::string& outside, std::string& refused) {
             const std::string out = shared + "/O";
             fs::create_directories(out);
             refused = out + "/json";
             fs::create_directory_symlink(outside, refused);
             give_away(refused);
             return out;
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d("ovshared");
        const std::string shared = d / "shared", outside = d / "private";
        fs::create_directories(shared);
        fs::create_directories(outside);
        ::chmod(shared.c_str(), 01777);
        ::chmod(outside.c_str(), 0700);
        std::string refused;
        const auto r = appcheck(c.plant(shared, outside, refused));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("'" + refused + "' owned by nobody (uid 65534)"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_FALSE(tool::ospath::exists(shared + "/O/json/app_check_result.json"));
    }
}

// A new --output in a sticky folder of root's is made and written as before.
TEST(OvcheckFolders, NewOutputInASharedFolderWorks) {
    TempDir d("ovshared");
    const std::string shared = d / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    const auto r = appcheck(shared + "/O");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "state: -1\n");
    EXPECT_TRUE(tool::ospath::isfile(shared + "/O/json/app_check_result.json"));
}

}  // namespace
