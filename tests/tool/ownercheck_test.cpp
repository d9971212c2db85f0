// What another user may have put or changed: the files a run replaces in a folder that user can
// write, and the programs a service would run from its working folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/trusteddir.hpp"

using testsupport::kOtherUser;
using testsupport::TempDir;

namespace {

struct stat status_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The other user makes `path` with `mode` (its umask aside) and a little text, as one would
// plant it in a folder they can write.
void plant_as_other_user(const std::string& path, mode_t mode) {
    const int made = testsupport::as_other_user([&] {
        tool::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        if (!fd || ::fchmod(fd.get(), mode) != 0 || ::write(fd.get(), "theirs", 6) != 6) return 1;
        return testsupport::close_succeeds(fd) ? 0 : 1;
    });
    ASSERT_EQ(made, 0) << path;
}

bool other_user_reads(const std::string& path) {
    return testsupport::as_other_user([&] {
               const int fd = ::open(path.c_str(), O_RDONLY);
               return fd >= 0 ? 0 : 1;
           }) == 0;
}

}  // namespace

TEST(FileBesideOwner, AFileOfAnotherUserPassesNothingOn) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to act as a second user";
    TempDir t;
    // A folder of the other user's that root writes into, like an `--output` below /tmp.
    const std::string shared = t / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chown(shared.c_str(), kOtherUser, kOtherUser), 0);
    testsupport::open_to_others(shared);
    const std::string target = shared + "/system_environment_before.json";
    plant_as_other_user(target, 0666);
    ASSERT_EQ(status_of(target).st_uid, kOtherUser);

    tool::fs::write_replacing(target, "root's environment", 0640);
    const struct stat st = status_of(target);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    EXPECT_EQ(st.st_mode & 07777, 0640u & ~tool::fs::process_umask());
    EXPECT_EQ(testsupport::read_file(target), "root's environment");
    EXPECT_FALSE(other_user_reads(target));
}

// Only a file of the running user's own passes on its group and mode, never setuid or setgid.
TEST(FileBesideOwner, WhatAReplacedFileOfOursPassesOn) {
    TempDir t;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        mode_t mode;
        gid_t group;  // the replaced file's group
        mode_t expected_mode;
        gid_t expected_group;
    };
    const Case cases[] = {
        {"a wider mode of ours", 0664, ::getegid(), 0664, ::getegid()},
        {"a narrower mode of ours", 0600, ::getegid(), 0600, ::getegid()},
        {"setuid and setgid dropped", 06755, ::getegid(), 0755, ::getegid()},
        // Root gave its own file to a team's group: that stays.
        {"our file in another group", 0640, root ? kOtherUser : ::getegid(), 0640, root ? kOtherUser : ::getegid()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = t / "f";
        ::unlink(target.c_str());
        testsupport::write_file(target, "old");
        ASSERT_EQ(::chown(target.c_str(), ::geteuid(), c.group), 0);
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        tool::fs::write_replacing(target, "new", 0640);
        const struct stat st = status_of(target);
        EXPECT_EQ(st.st_mode & 07777, c.expected_mode);
        EXPECT_EQ(st.st_gid, c.expected_group);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

TEST(ProgramKeptFromOthers, OwnerAndModeOfTheFolderTheFileAndALinksTarget) {
    if (!testsupport::can_switch_user()) GTEST_SKIP() << "needs root to give files to a second user";
    TempDir t;
    struct Entry {
        std::string path;
        uid_t owner;
        mode_t mode;
    };
    // A folder with a program, each with the owner and mode given.
    auto lay_out = [&](const std::string& name, Entry dir, Entry file) {
        const std::string d = t / name;
        EXPECT_EQ(::mkdir(d.c_str(), 0700), 0);
        EXPECT_EQ(::chown(d.c_str(), dir.owner, dir.owner), 0);
        EXPECT_EQ(::chmod(d.c_str(), dir.mode), 0);
        testsupport::write_file(d + "/tarnixer", "#!/bin/sh\n");
        EXPECT_EQ(::chown((d + "/tarnixer").c_str(), file.owner, file.owner), 0);
        EXPECT_EQ(::chmod((d + "/tarnixer").c_str(), file.mode), 0);
        return d;
    };
    struct Case {
        const char* name;
        uid_t dir_owner;
        mode_t dir_mode;
        uid_t file_owner;
        mode_t file_mode;
        bool kept;
    };
    const Case cases[] = {
        {"root's folder, root's program", 0, 0755, 0, 0755, true},
        {"the other user's folder", kOtherUser, 0755, 0, 0755, false},
        {"the other user's program", 0, 0755, kOtherUser, 0755, false},
        {"a folder the group can write", 0, 0775, 0, 0755, false},
        {"a folder all can write, sticky", 0, 01777, 0, 0755, false},
        {"a program the group can write", 0, 0755, 0, 0775, false},
        {"a program all can write", 0, 0755, 0, 0757, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = lay_out("d" + std::to_string(++n), {"", c.dir_owner, c.dir_mode},
                                      {"", c.file_owner, c.file_mode});
        EXPECT_EQ(tool::fs::program_kept_from_others(d, d + "/tarnixer"), c.kept);
    }

    // A link in a folder of root's is as safe as the file it leads to and that file's folder.
    const std::string here = lay_out("here", {"", 0, 0755}, {"", 0, 0755});
    const std::string good = lay_out("good", {"", 0, 0755}, {"", 0, 0755});
    const std::string theirs = lay_out("theirs", {"", kOtherUser, 0755}, {"", 0, 0755});
    const std::string planted = lay_out("planted", {"", 0, 0755}, {"", kOtherUser, 0755});
    const std::pair<const char*, std::pair<std::string, bool>> links[] = {
        {"to root's program in root's folder", {good + "/tarnixer", true}},
        {"to root's program in the other user's folder", {theirs + "/tarnixer", false}},
        {"to the other user's program", {planted + "/tarnixer", false}},
        {"dangling", {t / "nothing/tarnixer", false}},
    };
    for (const auto& [name, link] : links) {
        SCOPED_TRACE(name);
        ::unlink((here + "/tarnixer").c_str());
        ASSERT_EQ(::symlink(link.first.c_str(), (here + "/tarnixer").c_str()), 0);
        EXPECT_EQ(tool::fs::program_kept_from_others(here, here + "/tarnixer"), link.second);
    }
    EXPECT_FALSE(tool::fs::program_kept_from_others(t / "missing", t / "missing/tarnixer"));
}
