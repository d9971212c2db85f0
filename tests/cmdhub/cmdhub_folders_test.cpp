// tarnixer's work and output folders on a machine another user shares: what that user made or
// linked first ends the run before it writes, naming the folder and its owner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmdhub/program.hpp"
#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/fs/dirs.hpp"

using namespace cmdhubtest::preamble;

namespace {

// The program's root with a sticky shared folder (its /tmp-like place) and a root-only folder
// nothing may reach.
struct SharedHost {
    Program p;
    std::string shared = p.root / "shared", outside = p.root / "private";
    SharedHost() {
        fs::create_directories(shared);
        fs::create_directories(outside);
        ::chmod(shared.c_str(), 01777);
        ::chmod(outside.c_str(), 0700);
    }
    static void give_away(const std::string& path) {
        ASSERT_EQ(::lchown(path.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
    }
    // The other user's folder, made first and open to all.
    std::string their_dir(const std::string& name) const {
        const std::string d = shared + "/" + name;
        fs::create_directories(d);
        ::chmod(d.c_str(), 0777);
        give_away(d);
        return d;
    }
    std::string their_link(const std::string& at) const {
        fs::create_directory_symlink(outside, at);
        give_away(at);
        return at;
    }
};

TEST(TarnixerFolders, AnotherUsersFolderOrLinkEndsTheRunBeforeItWrites) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    struct Case {
        const char* name;
        // Plants and returns the command line; `refused` is the folder the error names.
        std::function<std::vector<std::string>(const SharedHost&, std::string& refused)> plant;
    } cases[] = {
        {"-w made first, origin a link to a root-only folder",
         [](const SharedHost& h, std::string& refused) {
             refused = h.their_dir("W");
             h.their_link(refused + "/origin");
             h.their_link(refused + "/target");
             return std::vector<std::string>{"-w",
                                             refused,
                                             "-output",
                                             h.p.root / "out",
                                             "repo",
                                             "-o",
                                             "http://127.0.0.1:9/o/",
                                             "-t",
                                             "http://127.0.0.1:9/t/"};
         }},
        {"-w a link of theirs",
         [](const SharedHost& h, std::string& refused) {
             refused = h.their_link(h.shared + "/W");
             return std::vector<std::string>{"-w", refused, "rpm", "-p", h.p.root / "rpms"};
         }},
        {"-output made first (the report folder could be renamed aside)",
         [](const SharedHost& h, std::string& refused) {
             refused = h.their_dir("O");
             return std::vector<std::string>{
                 "-w", h.p.root / "w",         "-output", refused, "repo", "-o", "http://127.0.0.1:9/o/",
                 "-t", "http://127.0.0.1:9/t/"};
         }},
        {"data --output-dir made first, a release folder linked",
         [](const SharedHost& h, std::string& refused) {
             refused = h.their_dir("D");
             h.their_link(refused + "/ova");
             return std::vector<std::string>{"-w", h.p.root / "w", "data", "--output-dir", refused};
         }},
        {"-output below a folder of theirs",
         [](const SharedHost& h, std::string& refused) {
             refused = h.their_dir("up");
             ::chmod(refused.c_str(), 0755);
             return std::vector<std::string>{"-output", refused + "/O", "rpm", "-p", "u"};
         }},
        {"data --log-dir made first",
         [](const SharedHost& h, std::string& refused) {
             refused = h.their_dir("L");
             return std::vector<std::string>{"-w",        h.p.root / "w", "data", "--output-dir", h.p.root / "out",
                                             "--log-dir", refused};
         }},
        {"data --tmp-dir below a folder of theirs",
         [](const SharedHost& h, std::string& refused) {
             refused = h.their_dir("T");
             return std::vector<std::string>{"-w", h.p.root / "w", "data", "--tmp-dir", refused + "/tmp"};
         }},
        {"appcheck --output made first",
         [](const SharedHost& h, std::string& refused) {
             refused = h.their_dir("A");
             return std::vector<std::string>{"-w", h.p.root / "w",     "appcheck", "--app",    "x",    "--target-os",
                                             "ov", "--target-version", "11",       "--output", refused};
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedHost h;
        std::string refused;
        const auto args = c.plant(h, refused);
        const auto r = h.p.run(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.out.starts_with("refusing to ")) << r.out;
        EXPECT_TRUE(contains(r.out, "'" + refused + "' owned by nobody (uid 65534)")) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_TRUE(fs::is_empty(h.outside)) << "written through a link";
        for (const auto& e : fs::directory_iterator(h.shared)) {
            if (!fs::is_directory(fs::symlink_status(e.path()))) continue;
            for (const auto& in : fs::directory_iterator(e.path()))
                EXPECT_TRUE(fs::is_symlink(in.path())) << "written in their folder: " << in.path();
        }
        EXPECT_FALSE(contains(h.p.log(), "run ")) << "a driver ran";
        // Judged before any was made: the run leaves no folder behind.
        for (const std::string& made : {h.p.root / "w", h.p.root / "out", h.p.work(), h.p.output()})
            EXPECT_FALSE(fs::exists(made)) << made;
    }
}

// The collection's log is named after the second its run starts: another user who took those
// names first in a shared log folder stops the run, and the refusal names them; nothing is
// written into their files.
TEST(TarnixerFolders, DataNamesTheOwnerOfALogPlantedFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    SharedHost h;
    std::vector<std::string> planted;
    const std::time_t now = std::time(nullptr);
    for (int second = -2; second < 300; ++second) {
        const std::time_t at = now + second;
        std::tm local{}, utc{};
        ::localtime_r(&at, &local);
        ::gmtime_r(&at, &utc);
        for (const std::tm* t : {&local, &utc}) {
            char name[64];
            std::strftime(name, sizeof name, "ovdata_%Y-%m-%d_%H-%M-%S.log", t);
            const std::string path = h.shared + "/" + name;
            if (fs::exists(path)) continue;
            testsupport::write_file(path, "", 0666);
            ::chmod(path.c_str(), 0666);
            SharedHost::give_away(path);
            planted.push_back(path);
        }
    }
    const auto r = h.p.run({"-w", h.p.root / "w", "data", "--log-dir", h.shared, "--output-dir", h.p.root / "out"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string text = r.out + r.err;
    EXPECT_TRUE(contains(text, "Permission denied: '" + h.shared + "/ovdata_")) << text;
    EXPECT_TRUE(contains(text, "': a file of nobody (uid 65534); a log is written only to a file of its own user"))
        << text;
    for (const std::string& path : planted) EXPECT_EQ(fs::file_size(path), 0u) << path;
}

// What root meets on a host of its own works as before: new folders in a sticky folder of
// root's, an existing closed folder of root's, and the folders run as a second user makes.
TEST(TarnixerFolders, OrdinaryFoldersReachTheDriver) {
    SharedHost h;
    const std::string kept = h.p.root / "kept";
    fs::create_directories(kept);
    ::chmod(kept.c_str(), 0755);
    testsupport::write_file(kept + "/old", "x");
    const auto r = h.p.run({"-w", h.shared + "/W", "-output", kept, "rpm", "-p", "u"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Abnormal exit, error_code: , error_msg: path validation failed: The path is not a dir\n");
    EXPECT_TRUE(fs::is_directory(h.shared + "/W"));
    EXPECT_EQ(testsupport::read_file(kept + "/old"), "x");
}

}  // namespace
