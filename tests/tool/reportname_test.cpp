// Report file names from outside names, and the kABI result lock.
#include "tool/process/reportname.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/filelock.hpp"
#include "tool/fs/names.hpp"
#include "tool/rpm/kabilock.hpp"
#include "tool/rpm/kabiresult.hpp"

namespace {

TEST(ReportName, UsableFileNames) {
    struct Case {
        std::string name;
        bool usable;
    };
    const Case cases[] = {
        // clang-format off
        {"bash-5.2-1.ov2.src.rpm", true}, {"..x", true},     {"a b", true},          {".hidden", true},
        {"", false},                      {".", false},      {"..", false},          {"a/b", false},
        {"/abs", false},                  {"dir/", false},   {std::string("a\0b", 3), false},
        // clang-format on
    };
    for (const Case& c : cases) EXPECT_EQ(tool::fs::usable_file_name(c.name), c.usable) << "'" << c.name << "'";
}

TEST(ReportName, LocalTimeStamp) {
    const std::string stamp = tool::fs::local_time_text("%Y%m%d%H%M%S");
    EXPECT_EQ(stamp.size(), 14u);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
}

namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// 2026-03-01 10:20:30 local time, whatever the zone.
std::time_t start_time() {
    std::tm t{};
    t.tm_year = 126, t.tm_mon = 2, t.tm_mday = 1, t.tm_hour = 10, t.tm_min = 20, t.tm_sec = 30, t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST(TimeName, TakenNamesGoOnBySecondsAcrossTheMinute) {
    testsupport::TempDir t;
    tool::TimeName name(t.path(), "pkg-", start_time());
    EXPECT_EQ(name.path(".json"), t / "pkg-20260301102030.json");
    for (int i = 0; i < 30; ++i) name.next();
    EXPECT_EQ(name.path(), t / "pkg-20260301102100");
}

TEST(TimeName, AFileTakesTheFirstFreeNameWholeAndExclusively) {
    testsupport::TempDir t;
    // The JSON name of the start second is taken, and the page name of the next one: both
    // belong to other reports and stay as they are.
    testsupport::write_file(t / "pkg-20260301102030.json", "first");
    testsupport::write_file(t / "pkg-20260301102031.html", "second");
    tool::TimeName name(t.path(), "pkg-", start_time());
    {
        tool::fs::FileBeside file(name.path(".json"), 0640);
        file.write("mine");
        tool::commit_time_named(file, name, ".json", ".html");
    }
    EXPECT_EQ(name.path(".json"), t / "pkg-20260301102032.json");
    EXPECT_EQ(testsupport::read_file(t / "pkg-20260301102032.json"), "mine");
    EXPECT_EQ(testsupport::read_file(t / "pkg-20260301102030.json"), "first");
    EXPECT_EQ(testsupport::read_file(t / "pkg-20260301102031.html"), "second");
    EXPECT_EQ(entries(t.path()), (std::vector<std::string>{"pkg-20260301102030.json", "pkg-20260301102031.html",
                                                           "pkg-20260301102032.json"}))
        << "no temporary stays";
}

TEST(ReportFolder, TakesAFreeNameAndHoldsItsLockForItsLife) {
    testsupport::TempDir t;
    const std::string parent = t / "out";
    fs::create_directories(parent + "/r-20260301102030");
    testsupport::write_file(parent + "/r-20260301102030/repo.json", "{}");
    std::string taken;
    {
        tool::ReportFolder folder(tool::TimeName(parent, "r-", start_time()));
        taken = folder.path();
        EXPECT_EQ(taken, parent + "/r-20260301102031");
        EXPECT_TRUE(fs::is_directory(taken));
        tool::fs::FileLock other(parent + "/.r-20260301102031.lock", 0);
        EXPECT_FALSE(other.locked()) << "the run holds its lock";
        // A second run of the same second gets the next name, and leaves the live run's
        // empty folder alone.
        tool::ReportFolder second(tool::TimeName(parent, "r-", start_time()));
        EXPECT_EQ(second.path(), parent + "/r-20260301102032");
        EXPECT_TRUE(fs::is_directory(taken));
    }
    // Finished: the folders stay, their lock files go.
    EXPECT_EQ(entries(parent), (std::vector<std::string>{"r-20260301102030", "r-20260301102031", "r-20260301102032"}));
}

TEST(ReportFolder, RemovesOnlyTheEmptyFoldersOfDeadRuns) {
    testsupport::TempDir t;
    const std::string parent = t / "out";
    struct Left {
        const char* name;
        bool lock_file;
        bool held;
        bool empty;
        bool stays;
        bool nested = false;  // empty folders inside, as a killed run's detail/<name>/
    };
    const Left left[] = {
        {"r-20250101000000", true, false, true, false},        // a killed run's empty folder
        {"r-20250101000005", true, false, true, false, true},  // one with only empty folders inside
        {"r-20250101000001", true, false, false, true},        // a killed run wrote something: kept
        {"r-20250101000002", false, false, true, true},        // no lock file: not ours to judge
        {"r-20250101000003", true, true, true, true},          // a live run
        {"x-20250101000004", true, false, true, true},         // another kind of name
    };
    std::vector<std::unique_ptr<tool::fs::FileLock>> held;
    for (const Left& l : left) {
        fs::create_directories(parent + "/" + l.name);
        if (l.nested) fs::create_directories(parent + "/" + l.name + "/detail/httpd");
        if (!l.empty) testsupport::write_file(parent + "/" + l.name + "/repo.json", "{");
        if (l.lock_file) testsupport::write_file(parent + "/." + l.name + ".lock", "");
        if (l.held) held.push_back(std::make_unique<tool::fs::FileLock>(parent + "/." + l.name + ".lock", 0));
    }
    tool::ReportFolder folder(tool::TimeName(parent, "r-", start_time()));
    for (const Left& l : left) {
        EXPECT_EQ(fs::exists(parent + "/" + l.name), l.stays) << l.name;
        if (!l.stays) {
            EXPECT_FALSE(fs::exists(parent + "/." + std::string(l.name) + ".lock")) << l.name;
        }
    }
}

}  // namespace
