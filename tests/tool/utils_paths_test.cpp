// Path texts, moves across file systems and RPM's version comparison.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/movetree.hpp"
#include "tool/base/pathtext.hpp"
#include "tool/exception.hpp"
#include "tool/rpm/rpmquery.hpp"

using namespace tool;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace stdfs = std::filesystem;

TEST(PathIsRemote, Cases) {
    struct Case {
        const char* text;
        bool remote;
    } cases[] = {
        {"https://example.org/a.rpm", true},
        {"HTTPS://example.org/a.rpm", true},
        {"hTtP://h", true},
        {"ftp://mirror/pub", true},
        {"http://x", true},
        {"http:// ", true},
        {"ftps://example.org/a", false},
        {"file:///tmp/a", false},
        {"https:/example.org", false},
        {" https://example.org", false},
        {"/home/u/https://example.org", false},
        {"https://", false},
        {"https://\nx", false},
        {"", false},
        {"/var/tmp/pkgs", false},
    };
    for (auto& c : cases) EXPECT_EQ(path_is_remote(c.text), c.remote) << c.text;
}

// The result is worked out from the text: ".." stays because dropping it could name another place
// when the part before it is a symbolic link. Two leading slashes are kept, as POSIX gives them a
// meaning of their own, but three fall to one.
TEST(GetAbsPath, NormalFormWithDotDotKept) {
    TempDir dir;
    // The relative rows are expected under the directory the test runs in, so nothing before the
    // loop may change it.
    std::string cwd = stdfs::current_path().string();
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/a/b", "/a/b"},
        {"/a//b/./c/", "/a/b/c"},
        {"/a/../b", "/a/../b"},
        {"//a/b", "//a/b"},
        {"///a", "/a"},
        {"/", "/"},
        {"a/b", cwd + "/a/b"},
        {"../x", cwd + "/../x"},
        {"a//b/./c/", cwd + "/a/b/c"},
        {".", cwd},
        {"", cwd},
    };
    for (auto& c : cases) EXPECT_EQ(get_abs_path(c.in), c.out) << c.in;
}

// The entries of src move, not src itself, which must remain as an empty directory. A name with a
// leading dot counts as an entry like the others.
TEST(RemoveFile, MovesEveryEntryAndKeepsTheSource) {
    TempDir dir;
    std::string src = dir / "src", dst = dir / "dst";
    write_file(src + "/f", "file");
    write_file(src + "/.hidden", "h");
    write_file(src + "/d/inner", "in");
    // The target has to exist beforehand, since remove_file reports a missing one with code 1002.
    stdfs::create_directories(dst);
    remove_file(src, dst);
    EXPECT_TRUE(stdfs::is_directory(src));
    EXPECT_TRUE(stdfs::is_empty(src));
    EXPECT_EQ(read_file(dst + "/f"), "file");
    EXPECT_EQ(read_file(dst + "/.hidden"), "h");
    EXPECT_EQ(read_file(dst + "/d/inner"), "in");
}

TEST(RemoveFile, ExistingTargetsAreJoinedOrReplaced) {
    TempDir dir;
    std::string src = dir / "src", dst = dir / "dst";
    write_file(src + "/d/inner", "in");
    write_file(src + "/f", "new");
    write_file(dst + "/d/other", "o");
    write_file(dst + "/f", "old");
    remove_file(src, dst);
    // An existing directory receives the entry inside it; an existing file is replaced.
    EXPECT_EQ(read_file(dst + "/d/d/inner"), "in");
    // The older neighbour survives, so the target's directory was entered and not swapped for the
    // source's.
    EXPECT_EQ(read_file(dst + "/d/other"), "o");
    EXPECT_EQ(read_file(dst + "/f"), "new");
}

// The exception type tells the cases apart: a source that cannot be listed gives an OSError, while
// a move that fails gives a BaseCustomException whose message carries the cause after a fixed
// prefix.
TEST(RemoveFile, Failures) {
    TempDir dir;
    // A missing source directory is the system's error, not code 1002.
    testsupport::expect_error<OSError>([&] { remove_file(dir / "missing", dir.path()); },
                                       [&](const OSError& e) {
                                           EXPECT_EQ(e.err, ENOENT);
                                           EXPECT_EQ(std::string(e.what()),
                                                     "[Errno 2] No such file or directory: '" + dir / "missing" + "'");
                                       });
    // The second level already holds the name: the move fails with 1002.
    std::string src = dir / "src", dst = dir / "dst";
    // Here src/d meets the directory dst/d and is therefore aimed at dst/d/d. That name is taken
    // as well, and the move neither merges the two nor looks a level deeper.
    write_file(src + "/d/x", "1");
    write_file(dst + "/d/d/y", "2");
    testsupport::expect_error<BaseCustomException>([&] { remove_file(src, dst); },
                                                   [&](const BaseCustomException& e) {
                                                       EXPECT_EQ(e.code, ErrorCode("1002"));
                                                       EXPECT_EQ(e.message, "文件操作异常, Destination path '" + dst +
                                                                                "/d/d' already exists");
                                                   });
    // The refused move must not have touched the source. The next step uses src again, with d
    // still in it to be moved.
    EXPECT_EQ(read_file(src + "/d/x"), "1");
    // A target directory that does not exist.
    testsupport::expect_error<BaseCustomException>(
        [&] { remove_file(src, dir / "nowhere"); },
        [&](const BaseCustomException& e) {
            EXPECT_EQ(e.code, ErrorCode("1002"));
            // Only the start is compared, so the path named after the system's text is left open.
            EXPECT_TRUE(e.message.starts_with("文件操作异常, [Errno 2] No such file or directory")) << e.message;
        });
}

// A rename cannot cross file systems, so here the entries have to be copied and then deleted. That
// makes links, modes and times things that could get lost on the way.
TEST(RemoveFile, AcrossFileSystemsCopiesTreesLinksModesAndTimes) {
    // /dev/shm is a separate memory file system on most hosts.
    struct statfs a, b;
    TempDir dir;
    // Equal ids would mean a single file system, where a plain rename could pass the test without
    // any copying. The ids are compared as bytes because fsid_t has no equality operator.
    if (::statfs(dir.path().c_str(), &a) != 0 || ::statfs("/dev/shm", &b) != 0 ||
        std::memcmp(&a.f_fsid, &b.f_fsid, sizeof a.f_fsid) == 0 || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system to move across";
    // mkdtemp overwrites the six X in place, so this has to be a writable string, and afterwards
    // it holds the real directory name.
    std::string other = "/dev/shm/tarnixer-move-XXXXXX";
    ASSERT_NE(::mkdtemp(other.data()), nullptr);
    std::string src = dir / "src";
    write_file(src + "/tree/run.sh", "#!/bin/sh\n", 0750);
    // The link's text is relative. Reading back exactly "run.sh" shows that the link was copied as
    // a link, neither followed nor rewritten.
    stdfs::create_symlink("run.sh", src + "/tree/link");
    write_file(src + "/plain", "p", 0600);
    // This is 1000000 seconds after the epoch, in January 1970, so a copy stamped with the current
    // time cannot match. It is set after the write, which would itself renew the time.
    struct timespec ts[2] = {{1000000, 0}, {1000000, 0}};
    ::utimensat(AT_FDCWD, (src + "/plain").c_str(), ts, 0);
    // An older file of the same name is in the way, so the copying path has to replace it just as
    // a rename would.
    write_file(other + "/plain", "old");
    remove_file(src, other);
    EXPECT_TRUE(stdfs::is_empty(src));
    EXPECT_EQ(read_file(other + "/tree/run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(stdfs::read_symlink(other + "/tree/link").string(), "run.sh");
    struct stat st;
    ASSERT_EQ(::stat((other + "/tree/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((other + "/plain").c_str(), &st), 0);
    EXPECT_EQ(read_file(other + "/plain"), "p");
    EXPECT_EQ(st.st_mtime, 1000000);
    // This directory lies outside dir and has to be removed by hand.
    stdfs::remove_all(other);
}

TEST(VersionCompare, LabelComparison) {
    struct Case {
        VersionTriple a, b;
        int want;
    } cases[] = {
        {{"", "1.0", "1"}, {"", "1.0", "1"}, 0},
        {{"", "1.10", "1"}, {"", "1.9", "1"}, 1},
        {{"", "1.0", "2.ov1"}, {"", "1.0", "10.ov1"}, -1},
        {{"1", "1.0", "1"}, {"", "9.0", "1"}, 1},            // the epoch decides first
        {{"", "1.0", "1"}, {"0", "1.0", "1"}, 0},            // an empty epoch is 0
        {{std::nullopt, "1.0", "1"}, {"0", "1.0", "1"}, 0},  // so is an absent one
        {{"10", "1", "1"}, {"9", "1", "1"}, 1},              // numerically
        {{"", "1.0~rc1", "1"}, {"", "1.0", "1"}, -1},
        {{"", "1.0", std::nullopt}, {"", "1.0", "1"}, -1},
        {{"", "1.0a", "1"}, {"", "1.0", "1"}, 1},
    };
    for (auto& c : cases) {
        EXPECT_EQ(version_compare(c.a, c.b), c.want)
            << c.a.version.value_or("None") << " vs " << c.b.version.value_or("None");
        // Swapping the sides must flip the sign, so each row also covers its mirror image; for
        // equal labels the negated 0 is still 0.
        EXPECT_EQ(version_compare(c.b, c.a), -c.want);
    }
}
