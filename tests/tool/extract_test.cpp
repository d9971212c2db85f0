/*
 * Checks how RPM payloads and bare archives are unpacked by looking at the trees they leave on
 * disk. Fixture packages are unpacked by rpm2cpio with cpio and by the extractor, and snapshots of
 * both trees are compared. Hand-made members pass through cpio_archive, rpm_around and crafted_rpm
 * to become small packages whose names, links and modes the test chooses. Further tests cover what
 * stays after a failure, compressed payloads, and the proxy that reports failure as false. Each
 * test works in its own TempDir, and the comparisons need the rpm2cpio and cpio programs.
 */
#include "tool/archive/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "support/compress.hpp"
#include "support/expect_error.hpp"
#include "support/fixtures.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/command.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/pkgquery.hpp"

using namespace tool;
using testsupport::TempDir;
namespace stdfs = std::filesystem;

namespace {

// One entry of an unpacked tree. Two nodes are equal when every field is, so owner and
// modification time, which are not held here, play no part in a comparison.
struct Node {
    char type;  // f d l
    mode_t mode;
    std::string link;                  // symlink target
    std::string content;               // regular file data
    // Names are kept instead of the inode number, because the numbers differ between two
    // separately unpacked trees while the grouping of names does not.
    std::set<std::string> same_inode;  // other names of a hard-linked file
    friend bool operator==(const Node&, const Node&) = default;
};

// gtest prints nodes through this when an expectation fails. Only the size of the content is
// shown, so two nodes can print alike and still differ in their bytes. The stream goes back to
// decimal after the mode, or the sizes would come out in octal.
std::ostream& operator<<(std::ostream& os, const Node& n) {
    os << n.type << " " << std::oct << n.mode << std::dec << " ->" << n.link << " size=" << n.content.size()
       << " links=" << n.same_inode.size();
    return os;
}

// Everything below `root` that a comparison of two unpacked trees needs; the modes of read-only
// directories are read as they are, without following links.
std::map<std::string, Node> snapshot(const std::string& root) {
    std::map<std::string, Node> tree;
    // Names are collected by inode during the walk and handed out afterwards, since a set is
    // complete only when the last entry has been seen. The device number is not part of the key,
    // so the tree has to lie on one filesystem.
    std::map<ino_t, std::set<std::string>> inodes;
    // The iterator's default options do not descend into symlinked directories, so a link that
    // points out of the tree is recorded and not walked.
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        // Lexically: stdfs::relative would resolve the member's own symlinks.
        std::string rel = it->path().string().substr(root.size() + 1);
        // lstat describes a link itself; stat would report its target, and would fail on a
        // dangling link.
        struct stat st;
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
        // The type stays '?' for anything but a directory, symlink or regular file. The mask 07777
        // keeps the setuid, setgid and sticky bits along with the permissions.
        Node n{'?', static_cast<mode_t>(st.st_mode & 07777), "", "", {}};
        if (S_ISDIR(st.st_mode)) {
            n.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            n.type = 'l';
            n.link = stdfs::read_symlink(it->path()).string();
        } else if (S_ISREG(st.st_mode)) {
            n.type = 'f';
            n.content = testsupport::read_file(it->path().string());
            if (st.st_nlink > 1) inodes[st.st_ino].insert(rel);
        }
        tree[rel] = n;
    }
    // Each name receives the whole set, itself included: three names of one file give three nodes
    // whose same_inode has size 3. A file with a single link keeps an empty set.
    for (auto& [ino, names] : inodes)
        for (auto& name : names) tree[name].same_inode = names;
    return tree;
}

// Produces the reference tree. A failed ASSERT leaves just this helper, not the calling test,
// which then goes on with an incomplete reference and fails in its comparison too.
void unpack_with_cpio(const std::string& rpm, const std::string& dest) {
    auto payload = run_process({"rpm2cpio", rpm});
    ASSERT_EQ(payload.status, 0) << payload.err;
    stdfs::create_directories(dest);
    SpawnOptions opts;
    // The names in the payload are relative, so cpio has to run inside the destination, which is
    // why the folder is made first.
    opts.cwd = dest;
    opts.input = payload.out;
    // The flags mean: extract, make leading directories as needed, keep modification times.
    auto r = run_process({"cpio", "-idm", "--quiet"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
}

// A member of a crafted payload.
struct Member {
    std::string name;
    mode_t mode;  // with the file type bits
    std::string data = "";
    std::string link = "";      // symlink target
    std::string hardlink = "";  // tar only: the name this one links to
    int ino = 0;                // cpio: members sharing an inode number (and nlink 2) are hard links
};

// A newc cpio archive, as RPM payloads are (or a tar archive when `tar`).
std::string cpio_archive(const std::vector<Member>& members, bool tar = false) {
    // The archive is built in memory in the order of the members. That order matters to the tests,
    // where a symlink has to come before the member that passes through it.
    struct archive* a = archive_write_new();
    if (tar)
        archive_write_set_format_pax_restricted(a);
    else
        archive_write_set_format_cpio_newc(a);
    // libarchive writes into this buffer and cannot enlarge it, so the room is reckoned
    // beforehand: data and names, 512 bytes a member for headers and padding, and 1 MiB to spare
    // for the end of the archive.
    size_t room = 1 << 20;
    for (const auto& m : members) room += m.data.size() + m.name.size() + 512;
    std::string out(room, '\0');
    size_t used = 0;
    archive_write_open_memory(a, out.data(), out.size(), &used);
    // Automatic inode numbers start at 100, clear of the small ones that members choose for
    // themselves, such as 7. A clash would make unrelated members look like hard links.
    int ino = 100;
    for (const auto& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_mode(e, m.mode);
        archive_entry_set_ino(e, m.ino ? m.ino : ino++);
        // A cpio reader looks for hard links among entries whose link count is above 1, so a
        // member with a chosen inode number claims two links and the others claim one.
        archive_entry_set_nlink(e, m.ino ? 2 : 1);
        archive_entry_set_mtime(e, 1600000000, 0);
        if (!m.link.empty()) archive_entry_set_symlink(e, m.link.c_str());
        if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
        // Device 1,3 is the null device on Linux.
        if (S_ISCHR(m.mode)) archive_entry_set_rdev(e, makedev(1, 3));
        // The header carries the size, so it has to be set before the header is written; the data
        // that follows is held to it.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        archive_write_header(a, e);
        if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    // Closing writes the end-of-archive record and so still adds to `used`. The string can be cut
    // to length only after that.
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

// The smallest RPM libarchive and rpm2cpio accept around a payload: a lead and two empty headers.
std::string rpm_around(const std::string& payload) {
    std::string lead(96, '\0');
    const unsigned char magic[] = {0xed, 0xab, 0xee, 0xdb, 3, 0, 0, 0};
    std::copy(magic, magic + 8, lead.begin());
    lead[79] = 5;  // signature type: header-style
    // A header is 8 bytes of magic, version and reserved space, then two 32-bit counts: index
    // entries and data bytes. With both at zero it is 16 bytes long, so the payload starts at 96 +
    // 16 + 16 = 128. The signature header ends at 112, a multiple of 8, and needs no padding.
    std::string header = {'\x8e', '\xad', '\xe8', '\x01', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return lead + header + header + payload;
}

// The payload goes in uncompressed. The file name is fixed, so a second call with the same
// directory writes to the same path.
std::string crafted_rpm(const TempDir& dir, const std::vector<Member>& members) {
    std::string path = dir / "crafted.rpm";
    testsupport::write_file(path, rpm_around(cpio_archive(members)));
    return path;
}

// The directory beside the destination holds only its victim file, unchanged and unlinked.
bool outside_untouched(const std::string& outside) {
    size_t n = 0;
    for (auto& e : stdfs::directory_iterator(outside)) {
        (void)e;
        ++n;
    }
    struct stat st;
    // The entry count catches a file added or removed, the link count catches a hard link made to
    // the victim from elsewhere, and the content catches a write through a link. The order
    // matters: `st` is filled only once lstat has succeeded.
    return n == 1 && ::lstat((outside + "/victim").c_str(), &st) == 0 && st.st_nlink == 1 &&
           testsupport::read_file(outside + "/victim") == "orig";
}

}  // namespace

TEST(Extract, SameTreeAsRpm2cpioAndCpio) {
    std::vector<std::string> rpms = testsupport::fixture_rpms("pkgmeta");
    for (auto& r : testsupport::fixture_rpms("base")) rpms.push_back(r);
    // An empty or shrunken fixture list would let the loop below pass without comparing much.
    ASSERT_GE(rpms.size(), 5u);
    for (const auto& rpm : rpms) {
        SCOPED_TRACE(rpm);
        TempDir dir;
        unpack_with_cpio(rpm, dir / "cpio");
        extract_rpm_payload(rpm, dir / "ours");
        auto expected = snapshot(dir / "cpio");
        auto got = snapshot(dir / "ours");
        // This loop finds entries that are missing or different, and the one after it finds extra
        // ones; neither would notice the other's case.
        for (auto& [name, node] : expected) {
            // find leaves `got` as it is. Indexing would insert the missing name and hide the gap
            // behind a blank node.
            auto it = got.find(name);
            if (it == got.end()) {
                ADD_FAILURE() << "missing " << name;
                continue;
            }
            EXPECT_EQ(it->second, node) << name;
        }
        for (auto& [name, node] : got) EXPECT_TRUE(expected.contains(name)) << "extra " << name;
    }
}

TEST(Extract, PlainPackageHoldsEveryKindOfMember) {
    // Guards the equivalence test against a fixture that lost its interesting members.
    TempDir dir;
    extract_rpm_payload(testsupport::fixture_rpm("pm-plain-5.1.8-6.ov10.x86_64.rpm", "pkgmeta"), dir.path());
    auto tree = snapshot(dir.path());
    // Indexing a name that is absent gives a blank node, so a lost member shows up as a failed
    // comparison and not as a crash. The absolute target has to come out as stored, without the
    // destination put in front.
    EXPECT_EQ(tree["usr/share/pm-plain/abs-link"].link, "/etc/passwd");
    EXPECT_EQ(tree["usr/share/pm-plain/private.txt"].mode, 0600u);
    EXPECT_EQ(tree["usr/share/pm-plain/ro"].mode, 0555u);
    // The set counts the file's own name, so 3 means two other names.
    EXPECT_EQ(tree["usr/share/pm-plain/nested/hard3"].same_inode.size(), 3u);
    EXPECT_EQ(tree["usr/share/pm-plain/hard1"].content, "linked\n");
    EXPECT_EQ(tree["usr/share/pm-plain/nested/deeper/big.txt"].content.size(), 300000u);
}

TEST(Extract, CraftedPayloadsStayInsideTheDestination) {
    // `succeeds` tells whether the unpack as a whole goes through. With `tar` set the members
    // become a tar archive, which stores a hard link as a name, so that a link target can be
    // chosen freely.
    struct Case {
        const char* what;
        std::vector<Member> members;
        bool succeeds;
        bool tar = false;
    };
    const mode_t reg = S_IFREG | 0644, dir_mode = S_IFDIR | 0755, lnk = S_IFLNK | 0777;
    // "@OUT@" stands for the absolute path of a directory beside the destination.
    std::vector<Case> cases = {
        {"absolute name lands below the root", {{"/escape.txt", reg, "x"}}, true},
        {"dot-dot name", {{"../escape.txt", reg, "x"}}, false},
        {"dot-dot inside a name", {{"./a/../../escape.txt", reg, "x"}}, false},
        {"file below a symlink to outside", {{"link", lnk, "", "@OUT@"}, {"link/escape.txt", reg, "x"}}, false},
        {"file below a relative symlink", {{"link", lnk, "", "../out"}, {"link/escape.txt", reg, "x"}}, false},
        {"directory below a symlink",
         {{"link", lnk, "", "@OUT@"}, {"link/sub", dir_mode}, {"link/sub/escape.txt", reg, "x"}},
         false},
        {"symlink replaced by a file keeps the target",
         {{"link", lnk, "", "@OUT@/escape.txt"}, {"link", reg, "x"}},
         true},
        {"symlink over the victim's name",
         {{"link", lnk, "", "@OUT@"}, {"link/victim", lnk, "", "/etc/passwd"}},
         false},
        {"hard link through a symlink",
         {{"f", reg, "", "", "", 7}, {"link", lnk, "", "@OUT@"}, {"link/escape.txt", reg, "data", "", "", 7}},
         false},
        {"tar: hard link to a name outside", {{"escape.txt", reg, "", "", "../out/victim"}}, false, true},
        {"tar: hard link to an absolute name", {{"escape.txt", reg, "", "", "@OUT@/victim"}}, false, true},
        {"tar: hard link below a symlink",
         {{"link", lnk, "", "@OUT@"}, {"x", reg, "", "", "link/victim"}},
         false,
         true},
    };
    // The loop variable is not const because the placeholder is replaced inside the case itself.
    // Destination and `out` are siblings, so the relative target "../out" of a link at the top of
    // the destination leads to `out`.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string out = dir / "out";
        stdfs::create_directories(out);
        testsupport::write_file(out + "/victim", "orig");
        for (auto& m : c.members) {
            for (std::string* s : {&m.link, &m.hardlink}) {
                auto at = s->find("@OUT@");
                // 5 is the length of the placeholder, and the rest of the text stays:
                // "@OUT@/victim" becomes the path of `out` followed by "/victim". This has to
                // happen before the archive is built.
                if (at != std::string::npos) s->replace(at, 5, out);
            }
        }
        std::string rpm = dir / "crafted.tar";
        if (c.tar)
            testsupport::write_file(rpm, cpio_archive(c.members, true));
        else
            rpm = crafted_rpm(dir, c.members);
        std::string dest = dir / "dest";
        bool ok = true;
        // Only ExtractError counts as a refusal. Any other exception leaves the loop and fails the
        // test.
        try {
            if (c.tar)
                extract_archive(rpm, dest);
            else
                extract_rpm_payload(rpm, dest);
        } catch (const ExtractError& e) {
            ok = false;
            // The message has to name the archive that could not be unpacked.
            EXPECT_NE(std::string(e.what()).find(rpm), std::string::npos) << e.what();
        }
        EXPECT_EQ(ok, c.succeeds);
        EXPECT_TRUE(outside_untouched(out));
        // This is where "../escape.txt" leads from the destination, and "./a/../../escape.txt"
        // too: one level down, then two up.
        EXPECT_FALSE(stdfs::exists(dir / "escape.txt"));
        // A failed unpack into a new directory leaves nothing behind.
        if (!ok) {
            // symlink_status does not follow links, so even a dangling link left at the
            // destination would count as existing.
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dest)));
        }
    }
}

TEST(Extract, DevicesAreSkippedAndSetuidBitsDropped) {
    TempDir dir;
    std::string rpm = crafted_rpm(dir, {{"dev", S_IFDIR | 0755},
                                        {"dev/null2", S_IFCHR | 0666},
                                        {"dev/fifo", S_IFIFO | 0644},
                                        {"bin/su", S_IFREG | 04755, "#!/bin/sh\n"},
                                        {"bin/sg", S_IFREG | 02755, "#!/bin/sh\n"},
                                        {"tmp", S_IFDIR | 01777}});
    auto summary = extract_rpm_payload(rpm, dir / "dest");
    // The character device and the fifo are the two skipped members. Skipping is no failure: the
    // members after them are still unpacked.
    EXPECT_EQ(summary.skipped, 2u);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "dest/dev/null2")));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "dest/dev/fifo")));
    struct stat st;
    ASSERT_EQ(::stat((dir / "dest/bin/su").c_str(), &st), 0);
    // The setuid bit goes and the permissions stay: 04755 becomes 0755. The setgid file below goes
    // from 02755 to 0755 in the same way.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((dir / "dest/bin/sg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((dir / "dest/tmp").c_str(), &st), 0);
    // The sticky bit on a directory is kept.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST(Extract, FailureRemovesOnlyWhatItCreated) {
    TempDir dir;
    std::string dest = dir / "dest";
    testsupport::write_file(dest + "/usr/keep.txt", "mine");
    // The refused member comes last, so that the two before it are already handled when the
    // failure arrives and there is something to take back.
    std::string rpm = crafted_rpm(dir, {{"usr/new/a.txt", S_IFREG | 0644, "a"},
                                        {"top.txt", S_IFREG | 0644, "t"},
                                        {"../escape", S_IFREG | 0644, "x"}});
    EXPECT_THROW(extract_rpm_payload(rpm, dest), ExtractError);
    EXPECT_EQ(testsupport::read_file(dest + "/usr/keep.txt"), "mine");
    // "usr" was there before and stays with its file, while "usr/new" was made by this unpack and
    // has to go.
    EXPECT_FALSE(stdfs::exists(dest + "/usr/new"));
    EXPECT_FALSE(stdfs::exists(dest + "/top.txt"));

    // Missing parents of a new destination go as well.
    std::string deep = dir / "a/b/c";
    EXPECT_THROW(extract_rpm_payload(rpm, deep), ExtractError);
    EXPECT_FALSE(stdfs::exists(dir / "a"));
}

TEST(Extract, NonRpmInputsFail) {
    TempDir dir;
    testsupport::write_file(dir / "text.rpm", "not a package\n");
    // A text file and a missing file both have to end in ExtractError, so a caller needs to handle
    // just one type.
    EXPECT_THROW(extract_rpm_payload(dir / "text.rpm", dir / "d1"), ExtractError);
    EXPECT_THROW(extract_rpm_payload(dir / "missing.rpm", dir / "d2"), ExtractError);
    // A bare cpio archive is no RPM package.
    testsupport::write_file(dir / "bare.cpio", cpio_archive({{"a", S_IFREG | 0644, "a"}}));
    // The same bytes are refused here and accepted by extract_archive below: the difference lies
    // in whether the RPM framing is demanded.
    EXPECT_THROW(extract_rpm_payload(dir / "bare.cpio", dir / "d3"), ExtractError);
    EXPECT_FALSE(stdfs::exists(dir / "d1"));
    EXPECT_FALSE(stdfs::exists(dir / "d3"));
    // ...but the general unpacker takes it.
    extract_archive(dir / "bare.cpio", dir / "d4");
    EXPECT_EQ(testsupport::read_file(dir / "d4/a"), "a");
}

TEST(Extract, RpmProxyUnpacksThroughTheExtractor) {
    TempDir dir;
    std::string rpm = testsupport::fixture_rpm("pm-epoch-1.0-1.noarch.rpm", "pkgmeta");
    EXPECT_TRUE(RPMProxy::perform_rpm_cpio(rpm, dir / "ok"));
    EXPECT_EQ(testsupport::read_file(dir / "ok/etc/pm-epoch/epoch.conf"), "a = 1\n");
    // A missing package, or a link to one, is false without a log line.
    stdfs::create_symlink(dir / "missing.rpm", dir / "dangling.rpm");
    // Both silent cases share one capture, so the empty text below speaks for the two calls
    // together.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(RPMProxy::perform_rpm_cpio(dir / "missing.rpm", dir / "missing"));
    EXPECT_FALSE(RPMProxy::perform_rpm_cpio(dir / "dangling.rpm", dir / "missing"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(stdfs::exists(dir / "missing"));
    // A file that is no package is a failed unpack, not a success, and is logged.
    testsupport::write_file(dir / "junk.rpm", "junk");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(RPMProxy::perform_rpm_cpio(dir / "junk.rpm", dir / "junk"));
    std::string logged = testing::internal::GetCapturedStderr();
    // The path stands between " - " and " cpio error " in the logged line; whatever comes before
    // and after is left open.
    EXPECT_NE(logged.find(" - " + dir / "junk.rpm" + " cpio error "), std::string::npos) << logged;
    // A well-formed package with a refused member is reported by the return value as well, and no
    // exception reaches the caller.
    std::string crafted = crafted_rpm(dir, {{"../escape", S_IFREG | 0644, "x"}});
    EXPECT_FALSE(RPMProxy::perform_rpm_cpio(crafted, dir / "crafted"));
    EXPECT_FALSE(stdfs::exists(dir / "escape"));
}

namespace {

std::string gzip_bytes(const std::string& data) { return testsupport::gzip(data, 1); }

}  // namespace

// Decoding runs ahead of writing on a thread of its own, by a bounded amount: a payload larger
// than that bound comes out whole, and every failure is the one a single thread meets first.
TEST(Extract, DecodingAheadOfWriting) {
    TempDir dir;
    std::vector<Member> members;
    // 48 members of 1 MiB each. Letters repeat after 26, so f0 and f26 are both filled with 'a',
    // and the number at the front tells them apart if their data were mixed up.
    for (int i = 0; i < 48; ++i) {
        std::string data(1 << 20, static_cast<char>('a' + i % 26));
        // For i = 0 the new text is 16 characters long and the size stays 1 MiB; for i = 10 it is
        // 17, and the member grows by one byte. The comparison uses m.data, so both are fine.
        data.replace(0, 16, "member " + std::to_string(i) + "        ");
        members.push_back({"usr/share/big/f" + std::to_string(i), S_IFREG | 0644, data});
    }
    members.push_back({"usr/share/big/link", S_IFLNK | 0777, "", "f0"});
    const std::string payload = gzip_bytes(cpio_archive(members));
    testsupport::write_file(dir / "big.rpm", rpm_around(payload));
    extract_rpm_payload(dir / "big.rpm", dir / "out");
    auto tree = snapshot(dir / "out");
    for (const auto& m : members)
        if (S_ISREG(m.mode)) {
            EXPECT_EQ(tree[m.name].content, m.data) << m.name;
        }
    EXPECT_EQ(tree["usr/share/big/link"].link, "f0");

    // The payload breaks off in the middle: the reading side's failure, after what was written.
    testsupport::write_file(dir / "cut.rpm", rpm_around(payload.substr(0, payload.size() / 2)));
    // The message has to start with the package path and ": "; the + 2 takes in those two
    // characters. What the decoder says after them is left open.
    testsupport::expect_error<ExtractError>([&] { extract_rpm_payload(dir / "cut.rpm", dir / "cut"); },
                                            [&](const ExtractError& e) {
                                                EXPECT_EQ(std::string(e.what()).substr(0, (dir / "cut.rpm").size() + 2),
                                                          dir / "cut.rpm" + ": ");
                                            });
    EXPECT_FALSE(stdfs::exists(dir / "cut"));

    // The writing side fails early while the reading side is far ahead: it stops, and only what
    // this unpack made goes again.
    stdfs::create_directories(dir / "busy/usr/share/big/f1/x");
    testsupport::write_file(dir / "busy/keep", "mine");
    EXPECT_THROW(extract_rpm_payload(dir / "big.rpm", dir / "busy"), ExtractError);
    EXPECT_EQ(testsupport::read_file(dir / "busy/keep"), "mine");
    EXPECT_TRUE(stdfs::exists(dir / "busy/usr/share/big/f1/x"));
    // f0 was written by the failed unpack and is taken back, while the directory at f1 and the
    // file "keep" were there before and stay.
    EXPECT_FALSE(stdfs::exists(dir / "busy/usr/share/big/f0"));
}

using testsupport::xz_bytes;

// Whole xz streams are decoded by liblzma's threads; the failures read as libarchive's, which
// decodes every other xz payload as before.
TEST(Extract, XzPayloads) {
    TempDir dir;
    std::vector<Member> members;
    for (int i = 0; i < 12; ++i) {
        std::string data;
        // The shortest of the twelve texts, multiples of 3 up to 119997, has 242960 bytes.
        // Together they exceed 2.9 million, more than eleven times the 256 KiB block size used
        // below.
        for (int k = 0; k < 40000; ++k) data += std::to_string(k * (i + 3)) + ",";
        members.push_back({"usr/share/x/f" + std::to_string(i), S_IFREG | 0640, data});
    }
    members.push_back({"usr/share/x/l", S_IFLNK | 0777, "", "f1"});
    const std::string archive = cpio_archive(members);
    const std::string blocks = xz_bytes(archive, 256 * 1024), one = xz_bytes(archive, 0);
    std::string corrupt = blocks;
    // An exclusive or with a nonzero value is sure to change the byte, and the middle of the
    // stream lies well away from its header and index.
    corrupt[corrupt.size() / 2] ^= 0x55;
    // The xz format allows zero padding after a stream in multiples of four bytes, so eight zeros
    // are valid. The garbage is eight bytes long as well, so its content is at fault and not its
    // length.
    struct Case {
        const char* what;
        std::string payload;
        std::string error;  // "" when the unpack succeeds
    } cases[] = {
        {"several blocks", blocks, ""},
        {"one block", one, ""},
        {"several blocks, then zero padding", blocks + std::string(8, '\0'), ""},
        {"corrupt block", corrupt, "Lzma library error: Corrupted input data"},
        {"cut short", blocks.substr(0, blocks.size() / 2), "Lzma library error:  No progress is possible"},
        {"garbage after the stream", blocks + "garbage!", "Lzma library error:  No progress is possible"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rpm = dir / "x.rpm", out = dir / "out";
        testsupport::write_file(rpm, rpm_around(c.payload));
        try {
            extract_rpm_payload(rpm, out);
            // Reached only when the unpack went through. A case that should have failed is caught
            // here by its non-empty error text.
            EXPECT_EQ(c.error, "");
            auto tree = snapshot(out);
            for (const auto& m : members) {
                if (S_ISREG(m.mode)) {
                    EXPECT_EQ(tree[m.name].content, m.data) << m.name;
                }
                if (S_ISREG(m.mode)) {
                    EXPECT_EQ(tree[m.name].mode, 0640u) << m.name;
                }
            }
            EXPECT_EQ(tree["usr/share/x/l"].link, "f1");
        } catch (const ExtractError& e) {
            // The whole message is compared. A case that should have succeeded fails here, since
            // its expected text ends right after the colon and space.
            EXPECT_EQ(e.what(), rpm + ": " + c.error);
            EXPECT_FALSE(stdfs::exists(out));
        }
        // The cases share one destination, which has to be gone before the next one so that a
        // failure can be seen to leave nothing. After a failed case it is already missing when
        // this runs.
        tool::fs::remove_tree(out);
    }
}

// The fixture packages carry gzip payloads: the same packages with their payload recompressed as
// xz of several blocks (liblzma's threads) and of one block give rpm2cpio | cpio's tree.
TEST(Extract, XzPayloadsOfTheFixturesGiveTheSameTree) {
    for (const auto& rpm : testsupport::fixture_rpms("pkgmeta")) {
        SCOPED_TRACE(rpm);
        TempDir dir;
        unpack_with_cpio(rpm, dir / "cpio");
        const auto expected = snapshot(dir / "cpio");
        auto cpio = run_process({"rpm2cpio", rpm});
        ASSERT_EQ(cpio.status, 0);
        const std::string whole = testsupport::read_file(rpm);
        // The payload follows the lead, the signature header (padded to 8 bytes) and the main header.
        auto header_end = [&](size_t at) {
            // Header counts are big-endian. Widening each byte to size_t before the shift keeps a
            // high top byte from running into the sign bit of an int.
            auto be32 = [&](size_t i) {
                const auto* u = reinterpret_cast<const unsigned char*>(whole.data() + i);
                return (size_t{u[0]} << 24) | (size_t{u[1]} << 16) | (size_t{u[2]} << 8) | u[3];
            };
            // The fixed part takes 16 bytes, with the entry count at offset 8 and the data size at
            // offset 12. Each index entry adds another 16 bytes, and the data follows the index.
            return at + 16 + 16 * be32(at + 8) + be32(at + 12);
        };
        // Adding 7 and dividing rounds up to a multiple of 8: 112 stays 112, 113 becomes 120. The
        // main header is not padded, so its end is the start of the payload.
        const size_t start = header_end((header_end(96) + 7) / 8 * 8);
        ASSERT_LT(start, whole.size());
        for (uint64_t block : {uint64_t{4096}, uint64_t{0}}) {
            const std::string path = dir / ("xz-" + std::to_string(block) + ".rpm");
            // Lead and headers are copied unchanged and still belong to the earlier payload, so
            // the compression has to be told from the payload bytes.
            testsupport::write_file(path, whole.substr(0, start) + xz_bytes(cpio.out, block));
            extract_rpm_payload(path, dir / ("ours-" + std::to_string(block)));
            EXPECT_EQ(snapshot(dir / ("ours-" + std::to_string(block))), expected) << block;
        }
    }
}
