// Payload entries written out, and extraction checked against rpm2cpio's tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "ovdata/pkgreader.hpp"
#include "pkgreader_support.hpp"
#include "support/expect_error.hpp"
#include "tool/archive/safetree.hpp"

using namespace ovdata;
using namespace pkgreadertest;

namespace {

// What a tree holds, by path relative to its root: type letter, permission bits, content.
struct Node {
    // scan_tree sets 'd', 'l', 'f' or 'p'; '?' stays for any other kind, such as a device or a
    // socket.
    char type;
    unsigned mode;
    std::string data;
    // Left out of operator==, since equal files in two trees have different inode numbers. Within
    // one tree it tells whether two names are hard links to one file.
    ino_t ino;
    bool operator==(const Node& o) const { return type == o.type && mode == o.mode && data == o.data; }
};

// Keys are what remains of the path after root, so root must come without a trailing slash: below
// "/tmp/q/ours" the file /tmp/q/ours/usr/a gets the key "/usr/a", the form payload names have too.
std::map<std::string, Node> scan_tree(const std::string& root) {
    std::map<std::string, Node> out;
    namespace fs = std::filesystem;
    // By default the iterator lists a link to a directory without descending into it, so files
    // behind a link are not counted as part of the tree.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string p = it->path().string();
        struct stat st;
        lstat(p.c_str(), &st);
        Node n{'?', static_cast<unsigned>(st.st_mode & 07777), "", st.st_ino};
        if (S_ISDIR(st.st_mode)) {
            n.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            n.type = 'l';
            n.data = fs::read_symlink(p).string();
            // Permission bits of a link mean nothing on Linux, so a constant leaves the target as
            // the thing compared.
            n.mode = 0;
        } else if (S_ISREG(st.st_mode)) {
            n.type = 'f';
            n.data = testsupport::read_file(p);
        } else if (S_ISFIFO(st.st_mode)) {
            n.type = 'p';
        }
        out[p.substr(root.size())] = n;
    }
    return out;
}

}  // namespace
// =============================================================================================
// Payload entries

TEST(FileHolder, WritesAndLinks) {
    TempDir t;
    Pkgreader r(
        write_rpm(t, "p.rpm",
                  gzip(Cpio().add("./f", 0100644, "content").add("./e", 0100644, "").add("./l", 0120777, "f").done())));
    auto f = r.get_file_holder("/f");
    // The old text is longer than the seven new bytes, so a write that did not truncate would
    // leave a tail behind.
    testsupport::write_file(t / "out", "old and longer content");
    f->write_to_out_file(t / "out");
    EXPECT_EQ(testsupport::read_file(t / "out"), "content");
    f->write_to_out_file(t / "out2");
    EXPECT_EQ(testsupport::read_file(t / "out2"), "content") << "a second write gives the same bytes";
    r.get_file_holder("/e")->write_to_out_file(t / "empty");
    EXPECT_EQ(testsupport::read_file(t / "empty"), "");
    EXPECT_THROW(f->write_to_out_file(t / "no/such/dir/x"), tool::OSError);

    auto l = r.get_file_holder("/l");
    FileWrapper& w = l->file_object();
    // The link's content is the one byte "f", so position 1 is its end. link_to must still give
    // the whole target, and must leave the position where the caller had put it.
    w.seek(1);
    EXPECT_EQ(l->link_to(), "f");
    EXPECT_EQ(w.tell(), 1);
    l->create_symbol_link(t / "link");
    EXPECT_EQ(std::filesystem::read_symlink(t / "link"), "f");
    testsupport::expect_error<tool::OSError>([&] { l->create_symbol_link(t / "out"); },
                                             [&](const tool::OSError& e) { EXPECT_EQ(e.err, EEXIST); });
    EXPECT_EQ(testsupport::read_file(t / "out"), "content");
    r.close();
    EXPECT_EQ(l->link_to(), "f");
    EXPECT_EQ(l->name(), "/l");
    EXPECT_EQ(l->package_name(), "p.rpm");
    EXPECT_TRUE(l->is_symbol_link());
}

// =============================================================================================
// Extraction

TEST(Extract, HandMadeCases) {
    TempDir t;
    Cpio c;
    // The file type sits in the high mode bits: 0100000 is a regular file, here with setuid 04000,
    // 0120000 a link, 010000 a FIFO and 020000 a character device.
    c.add("./usr/bin/ls", 0104755, "ELF")
        .add("./usr/lib64/libz.so", 0120777, "libz.so.1")
        .add("./run/fifo", 010644, "")
        .add("./dev/null", 020666, "");
    Pkgreader r(write_rpm(t, "p.rpm", gzip(c.done())));
    std::filesystem::create_directories(t / "x");

    // An empty list of names asks for nothing, unlike the call without a list further down, which
    // takes the whole payload.
    EXPECT_TRUE(r.extract(t / "x", std::vector<std::string>{}).empty());
    // Names match in the "/usr/bin/ls" form alone. Other spellings and unknown names are passed
    // over without an error.
    EXPECT_TRUE(r.extract(t / "x", std::vector<std::string>{"/nope", "usr/bin/ls", "./usr/bin/ls"}).empty());
    EXPECT_TRUE(std::filesystem::is_empty(t / "x"));

    // A relative destination with a trailing slash must still give absolute, normalised paths in
    // the result.
    std::string rel = tool::ospath::relpath(t / "x", tool::ospath::abspath("."));
    auto out = r.extract(rel + "/");
    EXPECT_EQ(out, (std::vector<std::string>{t / "x/usr/bin/ls", t / "x/usr/lib64/libz.so"}));
    struct stat st;
    ASSERT_EQ(stat((t / "x/usr/bin/ls").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "no setuid bit";
    EXPECT_EQ(testsupport::read_file(t / "x/usr/bin/ls"), "ELF");
    EXPECT_EQ(std::filesystem::read_symlink(t / "x/usr/lib64/libz.so"), "libz.so.1");
    EXPECT_FALSE(tool::ospath::lexists(t / "x/run/fifo")) << "no FIFOs";
    EXPECT_FALSE(tool::ospath::lexists(t / "x/dev/null")) << "no devices";
    EXPECT_FALSE(tool::ospath::lexists(t / "x/run")) << "no parents for skipped entries";
    // A directory made here gets 0777 less the process umask, so the comparison holds under
    // whatever umask the tests run with.
    std::filesystem::create_directory(t / "probe");
    struct stat probe;
    ASSERT_EQ(stat((t / "probe").c_str(), &probe), 0);
    ASSERT_EQ(stat((t / "x/usr/bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, probe.st_mode & 07777) << "the default directory mode";

    // A link already standing at the path stays as it is and is not reported.
    auto again = r.extract(t / "x", std::vector<std::string>{"/usr/lib64/libz.so", "/usr/bin/ls"});
    EXPECT_EQ(again, std::vector<std::string>{t / "x/usr/bin/ls"});

    testsupport::expect_error<FileNotFoundError>([&] { r.extract(t / "missing"); }, t / "missing is not a directory");
    testsupport::expect_error<FileNotFoundError>([&] { r.extract(t / "x/usr/bin/ls"); },
                                                 t / "x/usr/bin/ls is not a directory");
}

TEST(Extract, RefusesToLeaveTheDestination) {
    TempDir t;
    std::filesystem::create_directories(t / "x");
    {
        Pkgreader r(write_rpm(t, "up.rpm",
                              gzip(Cpio().add("./ok", 0100644, "fine").add("./../x2/f", 0100644, "bad").done())));
        // The message names the parent directory that falls outside, not the file: "./../x2/f"
        // resolves to x2 beside the destination.
        testsupport::expect_error<tool::ValueError>([&] { r.extract(t / "x"); }, "错误路径: " + t / "x2");
        EXPECT_FALSE(tool::ospath::lexists(t / "x2"));
        EXPECT_FALSE(tool::ospath::lexists(t / "x/ok")) << "a failed extract removes what it wrote";
        testsupport::expect_error<tool::ValueError>([&] { r.make_parent_dirs(t / "x", "/../x2/f"); },
                                                    "错误路径: " + t / "x2");
        // An entry directly in the destination needs no parent, which is told by nullopt;
        // otherwise the deepest directory comes back.
        EXPECT_EQ(r.make_parent_dirs(t / "x", "f"), std::nullopt);
        EXPECT_EQ(r.make_parent_dirs(t / "x", "/a/b/f"), t / "x/a/b");
        EXPECT_TRUE(tool::ospath::isdir(t / "x/a/b"));
        std::filesystem::remove_all(t / "x/a");
    }
    {
        // A link to / followed by an entry below it: nothing is written through the link.
        Pkgreader r(write_rpm(t, "ln.rpm",
                              gzip(Cpio().add("./a", 0120777, "/").add("./a/etc/f", 0100644, "bad").done())));
        testsupport::expect_error<tool::ValueError>([&] { r.extract(t / "x"); }, "错误路径: " + t / "x/a/etc");
        EXPECT_FALSE(tool::ospath::lexists(t / "x/a"));
        // A link pointing out of the destination may be made when asked for alone. What is refused
        // is writing an entry below it.
        auto only_link = r.extract(t / "x", std::vector<std::string>{"/a"});
        EXPECT_EQ(only_link, std::vector<std::string>{t / "x/a"});
        std::filesystem::remove(t / "x/a");
    }
    {
        // A link inside the destination is not written through either.
        Pkgreader r(write_rpm(t, "in.rpm", gzip(Cpio().add("./d", 0120777, ".").add("./d/f", 0100644, "x").done())));
        EXPECT_THROW(r.extract(t / "x"), tool::ValueError);
        EXPECT_FALSE(tool::ospath::lexists(t / "x/f"));
        EXPECT_FALSE(tool::ospath::lexists(t / "x/d"));
    }
    // Destination /tmp/x holds /tmp/x/usr but not /tmp/x2: components are compared, not text.
    {
        Pkgreader r(write_rpm(t, "sib.rpm", gzip(Cpio().add("./../x2/g", 0100644, "bad").done())));
        // With x2 present, the refusal cannot come from a directory that merely does not exist.
        std::filesystem::create_directories(t / "x2");
        EXPECT_THROW(r.extract(t / "x"), tool::ValueError);
        EXPECT_FALSE(tool::ospath::lexists(t / "x2/g"));
    }
}

TEST(Extract, FileInTheWayOfADirectory) {
    TempDir t;
    Pkgreader r(write_rpm(t, "p.rpm", gzip(Cpio().add("./d/f", 0100644, "x").add("./d/sub/g", 0100644, "y").done())));
    std::filesystem::create_directories(t / "x");
    testsupport::write_file(t / "x/d", "a plain file");
    // The error depends on where the plain file x/d stands. For /d/f it is the directory to be
    // made, so EEXIST; for /d/sub/g it lies above the directory to be made, so ENOTDIR. The path
    // is that of the directory being made.
    struct {
        std::function<void()> call;
        int err;
        std::string path;
    } cases[] = {
        {[&] { r.make_parent_dirs(t / "x", "/d/f"); }, EEXIST, t / "x/d"},
        {[&] { r.make_parent_dirs(t / "x", "/d/sub/g"); }, ENOTDIR, t / "x/d/sub"},
        {[&] { r.extract(t / "x"); }, EEXIST, t / "x/d"},
        {[&] { r.extract(t / "x", std::vector<std::string>{"/d/sub/g"}); }, ENOTDIR, t / "x/d/sub"},
    };
    for (auto& c : cases) {
        testsupport::expect_error<tool::OSError>([&] { c.call(); },
                                                 [&](const tool::OSError& e) {
                                                     EXPECT_EQ(e.err, c.err) << e.what();
                                                     EXPECT_EQ(e.path, c.path) << e.what();
                                                 },
                                                 c.path);
    }
    EXPECT_EQ(testsupport::read_file(t / "x/d"), "a plain file");
}

TEST(Extract, SameTreeAsRpm2cpio) {
    for (const char* name : {"pkgr-gzip", "pkgr-xz", "pkgr-zstd"}) {
        SCOPED_TRACE(name);
        TempDir t;
        std::string rpm = pkg(name);
        std::filesystem::create_directories(t / "ours");
        std::filesystem::create_directories(t / "cpio");
        Pkgreader r(rpm);
        auto written = r.extract(t / "ours");
        std::string archive = run_out({"rpm2cpio", rpm});
        tool::SpawnOptions opt;
        opt.input = archive;
        // cpio unpacks into its working directory, so the reference tree lands beside ours and not
        // in the directory of the test run.
        opt.cwd = t / "cpio";
        auto res = tool::run_process({"cpio", "-idm", "--quiet", "--no-absolute-filenames"}, opt);
        ASSERT_EQ(res.status, 0) << res.err;

        auto ours = scan_tree(t / "ours"), theirs = scan_tree(t / "cpio");
        for (auto& [p, n] : theirs) {
            if (n.type == 'p') {
                EXPECT_EQ(ours.count(p), 0u) << p << ": FIFOs are not made";
                continue;
            }
            if (n.type == 'd') continue;  // directory entries: checked below as parents
            // Presence is asserted before ours[p] is used, because operator[] would insert an
            // empty node for an absent path and go on.
            ASSERT_EQ(ours.count(p), 1u) << p;
            Node want = n;
            // cpio restores setuid and setgid while extract drops them, so 04755 is compared as
            // 0755. The sticky bit 01000 is outside the mask and must agree.
            want.mode &= ~06000u;
            EXPECT_EQ(ours[p], want) << p << " " << ours[p].type << std::oct << ours[p].mode << " vs " << want.mode;
        }
        // The reverse direction catches paths that extract made up. Directories are compared by
        // type alone, since their modes may differ between the two tools.
        for (auto& [p, n] : ours) {
            ASSERT_EQ(theirs.count(p), 1u) << p << " is not in the archive";
            EXPECT_EQ(theirs[p].type, n.type) << p;
        }
        // Every listed non-special entry was reported, in archive order.
        std::vector<std::string> want;
        for (auto& h : r.file_holders())
            if (!tool::SafeTree::is_special(static_cast<mode_t>(h->mode()))) want.push_back(t / "ours" + h->name());
        EXPECT_EQ(written, want);
        EXPECT_EQ(ours["/usr/bin/pkgr-suid"].mode, 0755u);
        EXPECT_EQ(ours["/usr/bin/pkgr-sgid"].mode, 0755u);
        EXPECT_EQ(ours["/usr/share/pkgr/hard-b"].data, "shared data\n");
        // One inode for both names shows that hard links were made as links, not as separate
        // copies with equal content.
        EXPECT_EQ(ours["/usr/share/pkgr/hard-a"].ino, ours["/usr/share/pkgr/hard-c"].ino);
        EXPECT_EQ(ours["/usr/share/pkgr/dir-link"].data, "sub/deeper");
    }
}

TEST(Extract, HeaderFileNamesAsPaths) {
    TempDir t;
    std::filesystem::create_directories(t / "x");
    Pkgreader r(pkg("pkgr-xz"));
    // The header's file names, rebuilt from its directory table (raw values: byte strings).
    Json bn = r.get("basenames"), dn = r.get("dirnames"), di = r.get("dirindexes");
    std::vector<std::string> names, want;
    for (size_t i = 0; i < bn.size(); ++i) {
        auto& b = bn[i].get_binary();
        // Entry i of dirindexes picks the directory of base name i. The directory text ends in a
        // slash, so "/usr/bin/" and "pkgr-suid" simply join.
        auto& d = dn[di[i].get<size_t>()].get_binary();
        names.push_back(std::string(d.begin(), d.end()) + std::string(b.begin(), b.end()));
        // Names without a holder and special entries are not expected back, though they stay in
        // the request.
        auto h = r.get_file_holder(names.back());
        if (h && !tool::SafeTree::is_special(static_cast<mode_t>(h->mode()))) want.push_back(t / "x" + names.back());
    }
    // Keeps the comparison from passing on two empty or nearly empty lists.
    ASSERT_GT(want.size(), 10u);
    names.push_back("/not/in/package");
    EXPECT_EQ(r.extract(t / "x", names), want);
    EXPECT_EQ(testsupport::read_file(t / "x/usr/share/pkgr/hard-b"), "shared data\n");
    EXPECT_EQ(testsupport::read_file(t / "x/usr/share/pkgr/hard-a"), "shared data\n");
}
