#include "tool/fs/dirs.hpp"
#include "tool/safetree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/tempdir.hpp"
#include "tool/ospath.hpp"

using namespace tool;
namespace stdfs = std::filesystem;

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
    EXPECT_EQ(stdfs::read_symlink(root + "/usr/lib64"), "/usr/lib");
    EXPECT_EQ(testsupport::read_file(root + "/usr/rel"), "replaced");
    tool::fs::remove_tree(root);
    EXPECT_FALSE(ospath::lexists(root));
}

TEST(SafeTree, NeverWritesOutside) {
    testsupport::TempDir dir;
    std::string root = dir / "root";
    std::string outside = dir / "outside";
    stdfs::create_directories(outside);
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
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
    EXPECT_TRUE(SafeTree::is_special(S_IFCHR | 0644));
    EXPECT_TRUE(SafeTree::is_special(S_IFIFO | 0644));
    EXPECT_FALSE(SafeTree::is_special(S_IFREG | 0644));
}

TEST(SafeTree, RemoveTreeDoesNotFollowLinks) {
    testsupport::TempDir dir;
    std::string keep = dir / "keep";
    testsupport::write_file(keep + "/precious", "p");
    std::string tree = dir / "tree";
    stdfs::create_directories(tree + "/ro/deep");
    stdfs::create_symlink(keep, tree + "/ro/link");
    ::chmod((tree + "/ro/deep").c_str(), 0500);
    ::chmod((tree + "/ro").c_str(), 0500);
    tool::fs::remove_tree(tree + "/");
    EXPECT_FALSE(ospath::lexists(tree));
    EXPECT_EQ(testsupport::read_file(keep + "/precious"), "p");
    tool::fs::remove_tree(dir / "missing");  // no error
}

TEST(SafeTree, ResolveBelowReadsTheRootAsTheTreesOwnSlash) {
    testsupport::TempDir dir;
    std::string root = dir / "root";
    testsupport::write_file(root + "/usr/lib/systemd/system/real.service", "x");
    testsupport::write_file(dir / "outside", "host");
    stdfs::create_symlink("/usr/lib/systemd/system/real.service", root + "/usr/lib/systemd/system/abs.service");
    stdfs::create_symlink("real.service", root + "/usr/lib/systemd/system/rel.service");
    stdfs::create_symlink("/usr/lib", root + "/lib");
    stdfs::create_symlink("../../../../../outside", root + "/usr/lib/systemd/system/escape");
    stdfs::create_symlink("/../outside", root + "/usr/lib/systemd/system/absup");
    stdfs::create_symlink("/usr/lib/systemd/system/none.service", root + "/usr/lib/systemd/system/dangling.service");
    stdfs::create_symlink("loop", root + "/loop");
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

// The readers below a root meet a tree with every kind of entry that could lead out of it or
// block: links to folders and files outside, a FIFO, a file where a folder is expected.
TEST(SafeTree, ReadingBelowARootNeverFollowsALink) {
    testsupport::TempDir dir;
    const std::string root = dir / "root";
    const std::string outside = dir / "outside";
    testsupport::write_file(outside + "/secret", "host");
    testsupport::write_file(root + "/a/b/file", "in");
    testsupport::write_file(root + "/a/b/c/deep", "in");
    testsupport::write_file(root + "/a/top", "in");
    stdfs::create_symlink(outside, root + "/a/out");
    stdfs::create_symlink(outside, root + "/l");
    stdfs::create_symlink("../../../outside/secret", root + "/a/b/filelink");
    stdfs::create_symlink("b", root + "/a/inner");  // a link that stays inside is not followed either
    ASSERT_EQ(::mkfifo((root + "/a/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((outside + "/fifo").c_str(), 0644), 0);

    // Every visit as "dir: file file", in the walk's order.
    auto walk = [&](const std::string& rel) {
        std::vector<std::string> seen;
        walk_below(root, rel, [&](const std::string& d, int fd, const std::vector<std::string>& files) {
            std::string line = d + ":";
            for (const std::string& f : files) {
                int file = open_file_at(fd, f);
                line += " " + f + (file >= 0 ? "" : "(unopened)");
                if (file >= 0) ::close(file);
            }
            seen.push_back(line);
        });
        return seen;
    };
    const struct {
        const char* rel;
        std::vector<std::string> visits;
    } walks[] = {
        {"a", {"a: top", "a/b: file", "a/b/c: deep"}},
        {"/a/./b/", {"a/b: file", "a/b/c: deep"}},
        {"", {":", "a: top", "a/b: file", "a/b/c: deep"}},
        {"l", {}},
        {"a/out", {}},
        {"a/inner", {}},
        {"a/top", {}},
        {"a/../a", {}},
        {"missing", {}},
    };
    for (const auto& w : walks) EXPECT_EQ(walk(w.rel), w.visits) << w.rel;

    const struct {
        const char* rel;
        bool opens;      // open_file_below
        bool lstat_ok;   // lstat_below
        bool no_link;    // no_link_below
    } paths[] = {
        {"a/b/file", true, true, true},
        {"/a//b/./file", true, true, true},
        {"a/fifo", false, true, true},
        {"a/b/filelink", false, true, false},
        {"l", false, true, false},
        {"l/secret", false, false, false},
        {"l/fifo", false, false, false},
        {"a/out/secret", false, false, false},
        {"a/inner/file", false, false, false},
        {"a/top/x", false, false, false},
        {"a/missing/x", false, false, true},
        {"a/b", false, true, true},
        {"a/../a/b/file", false, false, false},
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p.rel);
        int fd = open_file_below(root, p.rel);
        EXPECT_EQ(fd >= 0, p.opens);
        if (fd >= 0) {
            char c[2] = {};
            EXPECT_EQ(::read(fd, c, 2), 2);
            EXPECT_EQ(std::string(c, 2), "in");
            ::close(fd);
        }
        struct stat st;
        EXPECT_EQ(lstat_below(root, p.rel, st), p.lstat_ok);
        EXPECT_EQ(no_link_below(root, p.rel), p.no_link);
    }
    struct stat st;
    ASSERT_TRUE(lstat_below(root, "a/b/filelink", st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A path given whole: only a link at its end is refused, as O_NOFOLLOW does.
    EXPECT_LT(open_file_at(AT_FDCWD, root + "/a/fifo"), 0);
    EXPECT_LT(open_file_at(AT_FDCWD, root + "/a/b/filelink"), 0);
    EXPECT_LT(open_file_at(AT_FDCWD, root + "/a"), 0);
    int fd = open_file_at(AT_FDCWD, root + "/a/b/file");
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}
