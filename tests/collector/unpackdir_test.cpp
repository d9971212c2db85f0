// Unpack directories: their names, background removal and the reclaiming of what killed runs left.
#include "collector/unpackdir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "builtpkg_support.hpp"
#include "collector/symbolpkg.hpp"
#include "collector/unpackdir.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/fs/filelock.hpp"

using collector::BinaryRpm;
using collector::DebugRpm;
using collector::DispatchKind;
using collector::PathList;
using testsupport::TempDir;
using testsupport::write_file;
using namespace builtpkgtest;

// ---------------------------------------------------------------- unpack directories

TEST(UnpackDir, LongNamesStayWithinTheNameLimitAndReadOnlyTreesAreRemoved) {
    TempDir t;
    std::string prefix = "_" + std::string(300, 'p') + "\xc3\xa9.rpm_";
    std::string path;
    {
        auto dir = collector::UnpackDir::create(t.path(), prefix, "__rpm__");
        path = dir->path();
        std::string name = tool::ospath::basename(path);
        EXPECT_LE(name.size(), static_cast<size_t>(NAME_MAX));
        EXPECT_TRUE(name.ends_with("__rpm__"));
        EXPECT_TRUE(tool::ospath::isdir(path));
        write_file(path + "/ro/inner/file", "x");
        ::chmod((path + "/ro/inner").c_str(), 0500);
        ::chmod((path + "/ro").c_str(), 0500);
    }
    EXPECT_FALSE(exists(path));
    auto a = collector::UnpackDir::create(t.path(), "_same_", "__rpm__");
    auto b = collector::UnpackDir::create(t.path(), "_same_", "__rpm__");
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(tool::ospath::basename(a->path()).size(), std::string("_same_").size() + 8 + 7);
}

// Every tree handed to background removal is gone with its lock file once the removal ends, more
// trees than it queues included; a nested removal leaves the outer one in charge, and without one
// a handle removes its tree itself.
TEST(UnpackDir, BackgroundRemovalEndsWithEveryTreeGone) {
    TempDir t;
    std::vector<std::string> paths;
    auto make_tree = [&] {
        auto dir = collector::UnpackDir::create(t.path(), "_bg.rpm_", "__rpm__", true);
        for (int f = 0; f < 50; ++f) write_file(dir->path() + "/usr/share/doc/f" + std::to_string(f), "x");
        ::chmod((dir->path() + "/usr/share/doc").c_str(), 0500);
        paths.push_back(dir->path());
        return dir;
    };
    {
        collector::UnpackDir::BackgroundRemoval removal(2);
        {
            collector::UnpackDir::BackgroundRemoval nested(3);
            std::vector<std::thread> users;
            std::mutex mu;
            for (int k = 0; k < 4; ++k)
                users.emplace_back([&] {
                    for (int i = 0; i < 5; ++i) {
                        std::unique_ptr<collector::UnpackDir> dir;
                        std::lock_guard lk(mu);
                        dir = make_tree();
                    }
                });
            for (auto& u : users) u.join();
        }
    }
    ASSERT_EQ(paths.size(), 20u);
    for (const std::string& p : paths) {
        EXPECT_FALSE(exists(p)) << p;
        EXPECT_FALSE(exists(p + ".lock")) << p;
    }
    std::string alone;
    {
        auto dir = make_tree();
        alone = dir->path();
    }
    EXPECT_FALSE(exists(alone));
}

TEST(UnpackDir, ClaimedTreesAreReclaimedOnlyOnceTheirLockIsFree) {
    TempDir t;
    std::string live_path;
    auto live = collector::UnpackDir::create(t.path(), "_live.rpm_", "__rpm__", true);
    live_path = live->path();
    EXPECT_TRUE(exists(live_path + ".lock"));
    // A tree whose run was killed: the lock file is there, nobody holds it.
    const std::string dead = t / "_dead.rpm_abcd1234__rpm__";
    write_file(dead + "/usr/lib/x.so", "x");
    ::chmod((dead + "/usr/lib").c_str(), 0500);
    write_file(dead + ".lock", "");
    // A tree without a lock file, and a link that only looks like a tree.
    const std::string bare = t / "_bare.rpm_abcd1234__rpm__";
    write_file(bare + "/f", "x");
    const std::string outside = t / "outside";
    write_file(outside + "/keep", "x");
    ASSERT_EQ(::symlink(outside.c_str(), (t / "_link.rpm_abcd1234__rpm__").c_str()), 0);
    write_file(t / "_link.rpm_abcd1234__rpm__.lock", "");

    EXPECT_EQ(collector::UnpackDir::reclaim(t.path(), "__rpm__"), std::vector<std::string>{dead});
    EXPECT_FALSE(exists(dead));
    EXPECT_FALSE(exists(dead + ".lock"));
    EXPECT_TRUE(exists(live_path));
    EXPECT_TRUE(exists(bare + "/f"));
    EXPECT_TRUE(exists(outside + "/keep"));

    // Its own handle removes the tree with its lock file.
    live.reset();
    EXPECT_FALSE(exists(live_path));
    EXPECT_FALSE(exists(live_path + ".lock"));
    EXPECT_TRUE(collector::UnpackDir::reclaim(t.path(), "__rpm__").empty());
    EXPECT_TRUE(collector::UnpackDir::reclaim(t / "missing", "__rpm__").empty());

    // With its lock file the name still fits the limit.
    auto longer = collector::UnpackDir::create(t.path(), "_" + std::string(300, 'p') + ".rpm_", "__rpm__", true);
    EXPECT_LE(tool::ospath::basename(longer->path() + ".lock").size(), static_cast<size_t>(NAME_MAX));
}

// A killed run leaves lock files whose trees are gone: free ones go. Entries another user put at
// a lock path (a link, a FIFO, a folder) are no lock: their trees stay and nothing is made
// where a link leads.
TEST(UnpackDir, ReclaimTakesFreeLockFilesLeftAloneAndLeavesPlantedEntries) {
    TempDir t;
    const std::string made_through = t / "made-through";
    struct Case {
        const char* name;
        bool tree;
        std::function<void(const std::string& lock)> plant;
        bool held;
        bool gone;
    } cases[] = {
        {"a free lock file whose tree is gone", false, [](const std::string& l) { write_file(l, ""); }, false, true},
        {"a held lock file whose tree is not made yet", false, [](const std::string& l) { write_file(l, ""); }, true,
         false},
        {"a lock that is a link", true,
         [&](const std::string& l) { ASSERT_EQ(::symlink(made_through.c_str(), l.c_str()), 0); }, false, false},
        {"a lock file that is a FIFO", true, [](const std::string& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0666), 0); },
         false, false},
        {"a lock file that is a folder", true, [](const std::string& l) { ASSERT_EQ(::mkdir(l.c_str(), 0777), 0); },
         false, false},
        {"a link without a tree", false,
         [&](const std::string& l) { ASSERT_EQ(::symlink(made_through.c_str(), l.c_str()), 0); }, false, false},
        // Its lock is not this user's to take: another user's claim stays theirs.
        {"another user's free lock file", true,
         [](const std::string& l) {
             write_file(l, "");
             ASSERT_EQ(::chown(l.c_str(), 65534, 65534), 0);
         },
         false, false},
    };
    std::vector<std::unique_ptr<tool::fs::FileLock>> held;
    std::vector<std::string> trees;
    int n = 0;
    for (auto& c : cases) {
        const std::string tree = t / ("_c" + std::to_string(n++) + ".rpm_abcd1234__rpm__");
        trees.push_back(tree);
        if (c.tree) write_file(tree + "/f", "x");
        c.plant(tree + ".lock");
        // What is planted is another user's; the lock files of killed runs are this user's.
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(tree + ".lock")))
            ::lchown((tree + ".lock").c_str(), 65534, 65534);
        if (c.held) held.push_back(std::make_unique<tool::fs::FileLock>(tree + ".lock", 0));
    }
    EXPECT_TRUE(collector::UnpackDir::reclaim(t.path(), "__rpm__").empty()) << "no tree was reclaimed";
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(exists(trees[i] + ".lock"), !cases[i].gone);
        if (cases[i].tree) {
            EXPECT_TRUE(exists(trees[i] + "/f"));
        }
    }
    EXPECT_FALSE(exists(made_through));
}
