#include "tool/safetree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/tempdir.hpp"
#include "tool/ospath.hpp"

using namespace tool;
namespace fs = std::filesystem;

TEST(SafeTree, CleanNames) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"./usr/bin/x", "usr/bin/x"}, {"/etc/passwd", "etc/passwd"}, {"a//b/./c", "a/b/c"},
        {"../x", std::nullopt},       {"a/../../x", std::nullopt},   {"a/..", std::nullopt},
        {".", std::nullopt},          {"./", std::nullopt},          {"...", "..."},
    };
    for (auto& c : cases) EXPECT_EQ(SafeTree::clean_name(c.in), c.out) << c.in;
}

TEST(SafeTree, WritesOrdinaryMembers) {
    testsupport::TempDir dir;
    std::string root = dir / "root";
    {
        SafeTree t(root);
        t.make_dir("./usr", 0755);
        t.make_dir("./usr/ro", 0555);
        t.write_file("./usr/ro/file", 0644, "data", 1000000000);
        t.write_file("./usr/bin/suid", 04755, "x");
        t.make_symlink("./usr/lib64", "/usr/lib");
        t.make_symlink("./usr/rel", "ro/file");
        t.make_hardlink("./usr/hard", "./usr/ro/file");
        t.write_file("./usr/ro/file", 0600, "replaced");  // a later duplicate replaces the first
        t.finish();
    }
    struct stat st;
    ASSERT_EQ(::lstat((root + "/usr/ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    ASSERT_EQ(::lstat((root + "/usr/bin/suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // setuid dropped
    EXPECT_EQ(testsupport::read_file(root + "/usr/ro/file"), "replaced");
    EXPECT_EQ(testsupport::read_file(root + "/usr/hard"), "data");  // linked before the replacement
    EXPECT_EQ(fs::read_symlink(root + "/usr/lib64"), "/usr/lib");
    EXPECT_EQ(testsupport::read_file(root + "/usr/rel"), "replaced");
    remove_tree(root);
    EXPECT_FALSE(ospath::lexists(root));
}

TEST(SafeTree, NeverWritesOutside) {
    testsupport::TempDir dir;
    std::string root = dir / "root";
    std::string outside = dir / "outside";
    fs::create_directories(outside);
    SafeTree t(root);
    t.make_symlink("./etc", outside);
    t.make_symlink("./link", outside + "/victim");
    EXPECT_THROW(t.write_file("./etc/passwd", 0644, "owned"), UnsafeEntryError);
    EXPECT_THROW(t.make_dir("./etc/sub", 0755), UnsafeEntryError);
    EXPECT_THROW(t.write_file("../escape", 0644, "x"), UnsafeEntryError);
    EXPECT_THROW(t.make_symlink("a/../../escape", "/"), UnsafeEntryError);
    EXPECT_THROW(t.make_hardlink("./h", "../outside/victim"), UnsafeEntryError);
    // Writing over a link replaces the link; the file it pointed to stays untouched.
    testsupport::write_file(outside + "/victim", "safe");
    t.write_file("./link", 0644, "new");
    EXPECT_EQ(testsupport::read_file(outside + "/victim"), "safe");
    EXPECT_FALSE(ospath::islink(root + "/link"));
    t.write_file("/abs/name", 0644, "in");
    EXPECT_EQ(testsupport::read_file(root + "/abs/name"), "in");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(SafeTree::is_special(S_IFCHR | 0644));
    EXPECT_TRUE(SafeTree::is_special(S_IFIFO | 0644));
    EXPECT_FALSE(SafeTree::is_special(S_IFREG | 0644));
}

TEST(SafeTree, RemoveTreeDoesNotFollowLinks) {
    testsupport::TempDir dir;
    std::string keep = dir / "keep";
    testsupport::write_file(keep + "/precious", "p");
    std::string tree = dir / "tree";
    fs::create_directories(tree + "/ro/deep");
    fs::create_symlink(keep, tree + "/ro/link");
    ::chmod((tree + "/ro/deep").c_str(), 0500);
    ::chmod((tree + "/ro").c_str(), 0500);
    remove_tree(tree + "/");
    EXPECT_FALSE(ospath::lexists(tree));
    EXPECT_EQ(testsupport::read_file(keep + "/precious"), "p");
    remove_tree(dir / "missing");  // no error
}

TEST(SafeTree, ResolveBelowReadsTheRootAsTheTreesOwnSlash) {
    testsupport::TempDir dir;
    std::string root = dir / "root";
    testsupport::write_file(root + "/usr/lib/systemd/system/real.service", "x");
    testsupport::write_file(dir / "outside", "host");
    fs::create_symlink("/usr/lib/systemd/system/real.service", root + "/usr/lib/systemd/system/abs.service");
    fs::create_symlink("real.service", root + "/usr/lib/systemd/system/rel.service");
    fs::create_symlink("/usr/lib", root + "/lib");
    fs::create_symlink("../../../../../outside", root + "/usr/lib/systemd/system/escape");
    fs::create_symlink("/../outside", root + "/usr/lib/systemd/system/absup");
    fs::create_symlink("/usr/lib/systemd/system/none.service", root + "/usr/lib/systemd/system/dangling.service");
    fs::create_symlink("loop", root + "/loop");
    const std::string units = root + "/usr/lib/systemd/system/";
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> expected;
    } cases[] = {
        {"plain", "/usr/lib/systemd/system/real.service", units + "real.service"},
        {"relative to the root", "usr/lib/systemd/system/real.service", units + "real.service"},
        {"absolute target, below the root", "/usr/lib/systemd/system/abs.service", units + "real.service"},
        {"relative target", "usr/lib/systemd/system/rel.service", units + "real.service"},
        {"absolute directory link", "lib/systemd/system/abs.service", units + "real.service"},
        {"missing tail kept", "/lib/nothing/here", root + "/usr/lib/nothing/here"},
        {"dangling absolute target", "usr/lib/systemd/system/dangling.service", units + "none.service"},
        {"a relative link climbs out", "usr/lib/systemd/system/escape", std::nullopt},
        {"an absolute target climbs above the root", "usr/lib/systemd/system/absup", std::nullopt},
        {"dot-dot above the root", "../outside", std::nullopt},
        {"the root itself", "", root},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_below(root, c.path), c.expected) << c.what;
    EXPECT_EQ(resolve_below(root + "/", "lib"), root + "/usr/lib");
    EXPECT_THROW(resolve_below(root, "loop/x"), OSError);

    struct stat st;
    EXPECT_TRUE(stat_below(root, "usr/lib/systemd/system/abs.service", st) && S_ISREG(st.st_mode));
    EXPECT_TRUE(stat_below(root, "lib", st) && S_ISDIR(st.st_mode));
    for (const char* gone : {"usr/lib/systemd/system/dangling.service", "usr/lib/systemd/system/escape", "loop"})
        EXPECT_FALSE(stat_below(root, gone, st)) << gone;
}
