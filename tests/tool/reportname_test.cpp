// Report file names from outside names, and the kABI result lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tool/kabilock.hpp"
#include "tool/reportname.hpp"
#include "tool/utils.hpp"

namespace {

TEST(ReportName, UsableFileNames) {
    struct Case {
        std::string name;
        bool usable;
    };
    const Case cases[] = {
        {"bash-5.2-1.ov2.src.rpm", true}, {"..x", true},     {"a b", true},          {".hidden", true},
        {"", false},                      {".", false},      {"..", false},          {"a/b", false},
        {"/abs", false},                  {"dir/", false},   {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(tool::usable_file_name(c.name), c.usable) << "'" << c.name << "'";
}

TEST(ReportName, LocalTimeStamp) {
    const std::string stamp = tool::local_time_text("%Y%m%d%H%M%S");
    EXPECT_EQ(stamp.size(), 14u);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
}

TEST(KabiLock, MakesTheResultDirectoryAndExcludesOtherHolders) {
    std::filesystem::remove_all(tool::kabi_result_dir());
    std::atomic<bool> second{false};
    std::thread other;
    {
        tool::KabiLock first;
        EXPECT_TRUE(std::filesystem::is_directory(tool::kabi_result_dir()));
        EXPECT_TRUE(std::filesystem::exists(tool::kabi_lock_file()));
        other = std::thread([&] {
            tool::KabiLock lock;
            second = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(second.load());
    }
    other.join();
    EXPECT_TRUE(second.load());
}

}  // namespace
