/*
 * Checks how archive members are written below a root folder and how paths are looked up there,
 * with links, "..", FIFOs and read-only folders in the way. The first tests write or remove small
 * trees and inspect what is on disk. The next open paths both by fs::chase's own walk and by a
 * direct openat2 call, and Outcomes turns each result into a short text, so the two compare as
 * strings. The last ones exchange a folder during lookups and try the helpers that resolve, stat,
 * walk and open below a root. Each test builds its own temporary folder and shares no state with
 * the others.
 */
#include "tool/archive/safetree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <utility>

#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/regular.hpp"

using namespace tool;
namespace stdfs = std::filesystem;

// A cleaned name is relative and has no empty or "." parts: "a//b/./c" splits into a, "", b, ".",
// c and comes back as "a/b/c". A ".." part refuses the whole name, even in "a/.." which would not
// leave the root, and so does a name with nothing left, such as "./". Three dots are an ordinary
// name.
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

// The folder ro is asked for with mode 0555 before files are put into it, so a folder's mode must
// not hinder later members, yet has to be in place once the tree is finished.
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
        // The hard link shares the first file's inode. The duplicate written next must therefore
        // arrive as a new inode: truncating and rewriting the old one would change what usr/hard
        // reads as well.
        t.make_hardlink("./usr/hard", "./usr/ro/file");
        t.write_file("./usr/ro/file", 0600, "replaced");  // a later duplicate replaces the first
        t.finish();
    }
    struct stat st;
    ASSERT_EQ(::lstat((root + "/usr/ro").c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits beside the permissions, so a
    // leftover special bit would show up in these comparisons.
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    ASSERT_EQ(::lstat((root + "/usr/bin/suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // setuid dropped
    EXPECT_EQ(testsupport::read_file(root + "/usr/ro/file"), "replaced");
    EXPECT_EQ(testsupport::read_file(root + "/usr/hard"), "data");  // linked before the replacement
    // An absolute target is stored as written, not rewritten to lie below the root.
    EXPECT_EQ(stdfs::read_symlink(root + "/usr/lib64"), "/usr/lib");
    EXPECT_EQ(testsupport::read_file(root + "/usr/rel"), "replaced");
    // The tree still holds the 0555 folder, from which an ordinary user cannot unlink entries
    // until its mode is changed, so the removal has to deal with that too.
    tool::fs::remove_tree(root);
    EXPECT_FALSE(ospath::lexists(root));
}

// Links that point outside may be created, since a link is only text. What must fail is a later
// member whose path passes through one, or a name or hard link target that climbs out with "..".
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
    // The target of a hard link is checked like a member's name: a link to an outside file would
    // let a later write reach it through the shared inode.
    EXPECT_THROW(t.make_hardlink("./h", "../outside/victim"), UnsafeEntryError);
    // Writing over a link replaces the link; the file it pointed to stays untouched.
    testsupport::write_file(outside + "/victim", "safe");
    t.write_file("./link", 0644, "new");
    EXPECT_EQ(testsupport::read_file(outside + "/victim"), "safe");
    EXPECT_FALSE(ospath::islink(root + "/link"));
    // A leading "/" stands for the tree's root, so this member lands in root/abs/name.
    t.write_file("/abs/name", 0644, "in");
    EXPECT_EQ(testsupport::read_file(root + "/abs/name"), "in");
    // The one entry is the victim written by the test itself. A passwd or sub that had slipped
    // through ./etc would raise the count.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
    // The argument is a full st_mode: the file type bits decide, not the permissions.
    EXPECT_TRUE(SafeTree::is_special(S_IFCHR | 0644));
    EXPECT_TRUE(SafeTree::is_special(S_IFIFO | 0644));
    EXPECT_FALSE(SafeTree::is_special(S_IFREG | 0644));
}

// The link sits inside a folder of mode 0500, so the removal must make that folder writable and
// still unlink the link itself rather than descend into keep.
TEST(SafeTree, RemoveTreeDoesNotFollowLinks) {
    testsupport::TempDir dir;
    std::string keep = dir / "keep";
    testsupport::write_file(keep + "/precious", "p");
    std::string tree = dir / "tree";
    stdfs::create_directories(tree + "/ro/deep");
    stdfs::create_symlink(keep, tree + "/ro/link");
    ::chmod((tree + "/ro/deep").c_str(), 0500);
    ::chmod((tree + "/ro").c_str(), 0500);
    // With a trailing "/" the system would follow a final link, so this form of the path is tried
    // as well.
    tool::fs::remove_tree(tree + "/");
    EXPECT_FALSE(ospath::lexists(tree));
    EXPECT_EQ(testsupport::read_file(keep + "/precious"), "p");
    tool::fs::remove_tree(dir / "missing");  // no error
}

namespace {

constexpr int kRead = O_RDONLY | O_NONBLOCK | O_CLOEXEC;  // a FIFO opens without a writer
// With this flag a final link fails with ELOOP instead of being followed.
constexpr int kNoFollow = kRead | O_NOFOLLOW;
// O_PATH gives a descriptor that names an entry without opening it for reading. Together with
// O_NOFOLLOW it can name a link itself.
constexpr int kPath = O_PATH | O_CLOEXEC;
constexpr int kPathNoFollow = kPath | O_NOFOLLOW;
constexpr int kDir = kRead | O_DIRECTORY;

/// The kernel's own answer, asked directly.
fs::Fd kernel_open(int root_fd, const std::string& path, int flags, unsigned how) {
    // The zeroed structure matters: openat2 refuses a nonzero mode when nothing is to be created.
    struct open_how h {};
    h.flags = static_cast<unsigned long long>(flags);
    // The two modes differ at the edge of the root: RESOLVE_BENEATH fails with EXDEV on a path or
    // link that would leave it, while RESOLVE_IN_ROOT treats the root as "/" and lets ".." stop
    // there.
    h.resolve = (how & fs::chase_beneath ? RESOLVE_BENEATH : RESOLVE_IN_ROOT) | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: something was renamed somewhere on the system while a ".." was looked up.
    int fd = -1;
    for (int attempt = 0; attempt < 100000; ++attempt) {
        fd = static_cast<int>(::syscall(SYS_openat2, root_fd, path.c_str(), &h, sizeof h));
        // Errors other than EAGAIN are answers to be compared, so they end the loop at once. errno
        // must then stay as the call left it, because resolve_both reads it after the return.
        if (fd >= 0 || errno != EAGAIN) break;
    }
    return fs::Fd(fd);
}

/// What an open gave, as a text a failure shows: "-ENOENT", or the path below the root of the
/// entry it opened ("." for the root, "outside" for anything else).
class Outcomes {
public:
    // The names are recorded once, here, so the tree must be complete before an Outcomes is made:
    // an entry added later would be reported as "outside".
    explicit Outcomes(const std::string& root) : root_(root) {
        // The iterator does not yield its starting folder, so the root is added by hand. The names
        // below cut off root.size() + 1 characters, the root and its slash, which needs a root
        // given without a trailing slash: "/t/root/a/b" becomes "a/b".
        add(root, ".");
        for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it)
            add(it->path().string(), it->path().string().substr(root.size() + 1));
    }
    /// Takes over `fd`; `err` is the errno of the call that gave it.
    std::string of(fs::Fd fd, int err) const {
        // err counts only when there is no descriptor; after a successful open errno may hold an
        // old value.
        if (!fd) return std::string("-") + ::strerrorname_np(err);
        struct stat st;
        const bool known = ::fstat(fd.get(), &st) == 0;
        auto it = names_.find({st.st_dev, st.st_ino});
        return known && it != names_.end() ? it->second : "outside";
    }

private:
    void add(const std::string& path, const std::string& name) {
        struct stat st;
        // lstat records a link under its own inode. Without that, a descriptor opened with O_PATH
        // | O_NOFOLLOW on a link could not be told from one on its target.
        if (::lstat(path.c_str(), &st) == 0) names_[{st.st_dev, st.st_ino}] = name;
    }
    std::string root_;
    // The key is device and inode, so an entry gets the same name whichever path, link or ".." led
    // to it.
    std::map<std::pair<dev_t, ino_t>, std::string> names_;
};

/// The walk's answer and the kernel's (when the kernel has openat2) for one path.
struct BothWays {
    std::string walk, kernel;
};

// Opens one path twice from the same root descriptor. chase_force_walk makes chase use its own
// walk even where openat2 exists; otherwise the kernel might be compared with itself.
BothWays resolve_both(int root_fd, const Outcomes& outcomes, const std::string& path, int flags, unsigned how) {
    BothWays r;
    // errno is read once the open has been made, not in an argument beside it.
    fs::Fd walked = fs::chase(root_fd, path, flags, how | fs::chase_force_walk);
    r.walk = outcomes.of(std::move(walked), errno);
    if (fs::kernel_chases()) {
        fs::Fd opened = kernel_open(root_fd, path, flags, how);
        r.kernel = outcomes.of(std::move(opened), errno);
    } else {
        r.kernel = r.walk;  // nothing to compare with: the rows' own answers still hold
    }
    return r;
}

// The target is stored unchecked, so it may dangle, loop or climb. Missing parent folders of the
// link are made first.
void link(const std::string& target, const std::string& path) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    stdfs::create_symlink(target, path);
}

}  // namespace

// Trees resolved by the descriptor walk and by the kernel's openat2, compared: each row's answer
// (an errno, or the entry opened) is the kernel's. The first rows of each group are where a walk
// over path texts answered otherwise.
TEST(SafeTree, WalkInRootGivesTheKernelsAnswers) {
    testsupport::TempDir dir;
    const std::string root = dir / "root";
    const std::string host = dir / "host";  // the host's folder; the tree ships its own copy too
    testsupport::write_file(root + "/a/b/file", "in");
    testsupport::write_file(root + "/file", "in");
    // host is an absolute path, so appending it to root rebuilds the whole path inside the tree. A
    // link to host then has two possible ends: the tree's copy, which is right, and the real
    // folder, which Outcomes reports as "outside".
    testsupport::write_file(root + host + "/secret", "in");
    testsupport::write_file(host + "/secret", "host");
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
    link("/a/b/file", root + "/abs");
    link("a/b/file", root + "/rel");
    link("rel", root + "/chain2");
    link("/chain2", root + "/chain");
    link("a/b", root + "/dirlink");
    // From a/b two ".." reach the root, and the other two must stay there. In the root this ends
    // at a/b/file; with chase_beneath the same text is refused with EXDEV.
    link("../../../../a/b/file", root + "/a/b/up");
    link("/../../a/b/file", root + "/absup");
    // A link to the root itself, so "c/c/a/b/file" passes through it twice and still ends at
    // a/b/file.
    link(".", root + "/c");
    link("loop", root + "/loop");
    link("loopb", root + "/loopa");
    link("loopa", root + "/loopb");
    link("/missing/x", root + "/dangling");
    link("file", root + "/filelink");
    link("file/", root + "/slashfile");
    link("a/b/", root + "/slashdir");
    link("/fifo", root + "/fifolink");
    link(host, root + "/hostlink");
    // l40 reaches the file through 40 links, l41 through 41: the kernel follows 40.
    link("a/b/file", root + "/l1");
    for (int i = 2; i <= 41; ++i) link("l" + std::to_string(i - 1), root + "/l" + std::to_string(i));
    // Grows by two bytes to PATH_MAX, a limit that includes the terminating zero, so the path is
    // just too long. The tree has no a/a, so a walk that did not check the length first would
    // answer ENOENT instead of ENAMETOOLONG.
    std::string long_path;
    while (long_path.size() < PATH_MAX) long_path += "a/";

    const fs::Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd);
    // Made after the last link, as the recorded names have to cover the finished tree.
    const Outcomes outcomes(root);
    // Outcomes reports names relative to the root, hence the host path without its leading slash.
    const std::string in_tree_host = host.substr(1) + "/secret";
    struct Row {
        const char* what;
        std::string path;
        int flags;
        std::string expected;
        // Zero means the root acts as "/": absolute paths and links start there and ".." stops
        // there. The "beneath" rows set chase_beneath instead.
        unsigned how = 0;
    } rows[] = {
        {"'..' above the root stays at the root", "../../a/b/file", kRead, "a/b/file"},
        {"a link whose extra '..' ends inside", "a/b/up", kRead, "a/b/file"},
        {"an absolute link with '..' above the root", "absup", kRead, "a/b/file"},
        {"O_NOFOLLOW holds for a final link", "c", kNoFollow, "-ELOOP"},
        {"a missing component, then '..'", "/missing/../", kRead, "-ENOENT"},
        {"a missing component, then '..' on the way", "missing/../a", kRead, "-ENOENT"},
        {"'..' through a file", "a/b/file/../", kRead, "-ENOTDIR"},
        {"'..' through a FIFO", "fifo/..", kRead, "-ENOTDIR"},
        {"a final '/' on a file", "file/", kRead, "-ENOTDIR"},
        {"the empty path", "", kRead, "-ENOENT"},
        {"a plain path", "a/b/file", kRead, "a/b/file"},
        {"an absolute path starts at the root", "/a/b/file", kRead, "a/b/file"},
        {"doubled '/' and '.'", "a//./b///file", kRead, "a/b/file"},
        {"an absolute link", "abs", kRead, "a/b/file"},
        {"a relative link", "rel", kRead, "a/b/file"},
        {"chained links", "chain", kRead, "a/b/file"},
        {"a link to a folder on the way", "dirlink/file", kRead, "a/b/file"},
        {"a link named by the host's path leads to the tree's copy", "hostlink/secret", kRead, in_tree_host},
        {"the root", "/", kRead, "."},
        {"'.'", ".", kRead, "."},
        {"'..' at the root", "..", kRead, "."},
        {"down and up again", "a/b/../..", kRead, "."},
        {"'.' at the end", "a/.", kRead, "a"},
        {"a link to '.' on the way", "c/c/a/b/file", kRead, "a/b/file"},
        {"a link that names itself", "loop", kRead, "-ELOOP"},
        {"two links that name each other, on the way", "loopa/x", kRead, "-ELOOP"},
        {"forty links", "l40", kRead, "a/b/file"},
        {"forty-one links", "l41", kRead, "-ELOOP"},
        {"O_NOFOLLOW holds only at the end", "dirlink/file", kNoFollow, "a/b/file"},
        {"O_NOFOLLOW on a file", "file", kNoFollow, "file"},
        {"a final '/' follows a link despite O_NOFOLLOW", "c/", kNoFollow, "."},
        {"O_PATH follows a final link", "abs", kPath, "a/b/file"},
        {"O_PATH | O_NOFOLLOW opens the link itself", "abs", kPathNoFollow, "abs"},
        {"a missing last component", "a/missing", kRead, "-ENOENT"},
        {"a dangling link", "dangling", kRead, "-ENOENT"},
        {"a final '/' on a link to a file", "filelink/", kRead, "-ENOTDIR"},
        {"a link whose text ends in '/', to a file", "slashfile", kRead, "-ENOTDIR"},
        {"a link whose text ends in '/', to a folder", "slashdir", kRead, "a/b"},
        {"a FIFO", "fifo", kRead, "fifo"},
        {"a FIFO through an absolute link", "fifolink", kRead, "fifo"},
        {"O_DIRECTORY on a file", "file", kDir, "-ENOTDIR"},
        {"O_DIRECTORY on a link to a folder", "dirlink", kDir, "a/b"},
        {"a name longer than the system takes", std::string(NAME_MAX + 1, 'n'), kRead, "-ENAMETOOLONG"},
        {"a path longer than the system takes", long_path, kRead, "-ENAMETOOLONG"},
        {"beneath: a relative link", "rel", kRead, "a/b/file", fs::chase_beneath},
        {"beneath: down and up again", "a/..", kRead, ".", fs::chase_beneath},
        {"beneath: an absolute path", "/a", kRead, "-EXDEV", fs::chase_beneath},
        {"beneath: an absolute link", "abs", kRead, "-EXDEV", fs::chase_beneath},
        {"beneath: '..' at the root", "a/../..", kRead, "-EXDEV", fs::chase_beneath},
        {"beneath: a link that climbs out", "a/b/up", kRead, "-EXDEV", fs::chase_beneath},
        {"beneath: a missing component first", "missing/../..", kRead, "-ENOENT", fs::chase_beneath},
        {"beneath: an absolute link not followed", "abs", kPathNoFollow, "abs", fs::chase_beneath},
    };
    for (const Row& r : rows) {
        BothWays got = resolve_both(root_fd.get(), outcomes, r.path, r.flags, r.how);
        // Both answers are held against the row, not against each other, so a failure tells
        // whether the walk or the row's expectation is off.
        EXPECT_EQ(got.walk, r.expected) << r.what;
        EXPECT_EQ(got.kernel, r.expected) << r.what << " (the kernel's answer)";
    }
    // chase gives the same, whichever way it takes.
    auto open_in = [&](const char* path, int flags) {
        fs::Fd fd = fs::chase(root_fd.get(), path, flags, 0);
        return outcomes.of(std::move(fd), errno);
    };
    EXPECT_EQ(open_in("a/b/up", kRead), "a/b/file");
    EXPECT_EQ(open_in("c", kNoFollow), "-ELOOP");
    // chase refuses to create. No x exists in the tree, so a call that let O_CREAT through would
    // answer differently.
    EXPECT_EQ(open_in("x", kRead | O_CREAT), "-EINVAL");
}

namespace {

/// A random tree below `root`: folders, files, FIFOs and links named a, b or c, links to random
/// texts of the same names, "." and ".."; returns a listing for failure messages.
std::string random_tree(std::mt19937& rng, const std::string& root, const std::function<std::string()>& text,
                        int depth = 0) {
    std::string listing;
    for (const char* name : {"a", "b", "c"}) {
        // Kind 5, a folder, can be drawn only at depths 0 and 1. The recursion therefore ends at
        // depth 2, and the deepest entries look like a/b/c.
        const int kind = static_cast<int>(rng() % (depth < 2 ? 6 : 5));
        const std::string path = root + "/" + name;
        switch (kind) {
            case 0: break;  // nothing of that name
            case 1:
                testsupport::write_file(path, "f");
                listing += " " + path + ":file";
                break;
            case 2:
                ::mkfifo(path.c_str(), 0644);
                listing += " " + path + ":fifo";
                break;
            // Two of the numbers stand for a link, so links come up twice as often as each other
            // kind.
            case 3:
            case 4: {
                const std::string target = text();
                ::symlink(target.c_str(), path.c_str());
                listing += " " + path + "->" + target;
                break;
            }
            default:
                // The folder must exist before the recursion fills it.
                stdfs::create_directory(path);
                listing += " " + path + ":dir" + random_tree(rng, path, text, depth + 1);
        }
    }
    return listing;
}

}  // namespace

// A differential test of the walk against the kernel over small random trees: seeded, so a
// failure names the tree that shows it.
TEST(SafeTree, RandomTreesResolveAsTheKernelDoes) {
    if (!fs::kernel_chases()) GTEST_SKIP() << "this kernel has no openat2 to compare with";
    testsupport::TempDir dir;
    constexpr int kTrees = 2000;
    constexpr int kPathsPerTree = 10;
    const int flag_choices[] = {kRead, kNoFollow, kPath, kPathNoFollow, kDir};
    int opened = 0;
    for (int seed = 0; seed < kTrees; ++seed) {
        // Each tree has a generator of its own, so a seed from a failure message can be run alone.
        // The draws use the raw numbers with %, as the standard fixes the output of mt19937 but
        // not that of its distributions.
        std::mt19937 rng(static_cast<unsigned>(seed));
        auto text = [&rng] {
            // The empty part yields doubled or trailing slashes: "a", "", ".." after a leading "/"
            // give "/a//..".
            static const char* const parts[] = {"a", "b", "c", ".", "..", ""};
            std::string t = rng() % 4 == 0 ? "/" : "";
            const int n = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < n; ++i) t += std::string(i ? "/" : "") + parts[rng() % 6];
            if (rng() % 6 == 0) t += "/";
            // The text is empty when the single part drawn is "" and no slash is added. Linux
            // refuses an empty link target, so "a" is used; the empty path gets its own draw
            // below.
            return t.empty() ? std::string("a") : t;
        };
        const std::string root = dir / ("t" + std::to_string(seed));
        stdfs::create_directory(root);
        const std::string listing = random_tree(rng, root, text);
        fs::Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_fd);
        const Outcomes outcomes(root);
        for (int i = 0; i < kPathsPerTree; ++i) {
            const std::string path = rng() % 20 == 0 ? std::string() : text();
            const int flags = flag_choices[rng() % 5];
            const unsigned how = rng() % 4 == 0 ? fs::chase_beneath : 0u;
            BothWays got = resolve_both(root_fd.get(), outcomes, path, flags, how);
            // Stops at the first difference, with the seed, path, flags and listing needed to
            // repeat it.
            ASSERT_EQ(got.walk, got.kernel) << "seed " << seed << ", path '" << path << "', flags " << flags
                                            << (how == fs::chase_beneath ? ", beneath" : "") << ", tree:" << listing;
            // A leading "-" marks an errno; the tree's names begin with a, b, c or ".", and
            // "outside" has none either.
            opened += !got.walk.starts_with("-");
        }
        root_fd.reset();
        // Removed in each round, so the trees do not pile up on disk.
        tool::fs::remove_tree(root);
    }
    EXPECT_GT(opened, kTrees);  // the trees are not all ones where nothing opens
}

// A package folder exchanged again and again with a link to the host's copy of it, while paths
// through it are opened: every step is taken on a descriptor, so the walk reaches the package's
// file or nothing, never the host's.
TEST(SafeTree, FolderSwappedForALinkToTheHostNeverLeadsThere) {
    testsupport::TempDir dir;
    const std::string root = dir / "root";
    const std::string host = dir / "host";
    const std::string debug = root + "/usr/lib/debug";
    testsupport::write_file(debug + "/.build-id/ab/cdef.debug", "package");
    // Both files have the same path below the exchanged name, so the opened path would exist
    // whichever folder a careless lookup reached.
    testsupport::write_file(host + "/ids/ab/cdef.debug", "host");
    // After an exchange .build-id is this link. Its absolute target is read from the tree's root,
    // where no such folder exists, so the open fails and the loop goes on.
    link(host + "/ids", debug + "/swap");
    // The files are known by device and inode, taken before the swapping starts: an exchange moves
    // names and leaves inodes alone.
    struct stat package_file, host_file;
    ASSERT_EQ(::stat((debug + "/.build-id/ab/cdef.debug").c_str(), &package_file), 0);
    ASSERT_EQ(::stat((host + "/ids/ab/cdef.debug").c_str(), &host_file), 0);

    std::atomic<bool> stop{false}, swap_failed{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            // The exchange is atomic, so .build-id is at each moment either the folder or the
            // link, never missing.
            if (::renameat2(AT_FDCWD, (debug + "/.build-id").c_str(), AT_FDCWD, (debug + "/swap").c_str(),
                            RENAME_EXCHANGE) != 0) {
                swap_failed = true;
                return;
            }
            ++swaps;
        }
    });
    const fs::Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    long opens = 0, package = 0, host_opens = 0;
    // Until both sides have had their share; no bound in time.
    while (root_fd && !swap_failed.load() && (opens < 20000 || swaps.load() < 2000)) {
        ++opens;
        const fs::Fd fd = fs::chase(root_fd.get(), "/usr/lib/debug/.build-id/ab/cdef.debug", kRead,
                                    fs::chase_force_walk);
        if (!fd) continue;
        struct stat st;
        if (::fstat(fd.get(), &st) == 0) {
            if (st.st_ino == host_file.st_ino && st.st_dev == host_file.st_dev) ++host_opens;
            if (st.st_ino == package_file.st_ino && st.st_dev == package_file.st_dev) ++package;
        }
    }
    // The thread is joined before the first ASSERT below: a failed ASSERT returns from the test,
    // and destroying a thread still joinable ends the program.
    stop = true;
    swapper.join();
    ASSERT_FALSE(swap_failed.load()) << std::strerror(errno);
    ASSERT_TRUE(root_fd);
    EXPECT_EQ(host_opens, 0) << "of " << opens << " opens";
    // Shows that the path was really reached; if each open had failed, the zero above would prove
    // nothing.
    EXPECT_GT(package, 0);
}

// The text of a path resolved inside a tree, and stat() of what it names: the same walk, so
// the same answers as fs::chase; a missing tail is kept as written.
TEST(SafeTree, ResolveBelowReadsTheRootAsTheTreesOwnSlash) {
    testsupport::TempDir dir;
    const std::string root = dir / "root";
    testsupport::write_file(root + "/usr/lib/systemd/system/real.service", "x");
    testsupport::write_file(dir / "outside", "host");
    link("/usr/lib/systemd/system/real.service", root + "/usr/lib/systemd/system/abs.service");
    link("real.service", root + "/usr/lib/systemd/system/rel.service");
    link("/usr/lib", root + "/lib");
    // The link lies four folders below the root, so the fifth ".." has nowhere to go and the text
    // ends at root/outside. The file named outside beside the root must not be found.
    link("../../../../../outside", root + "/usr/lib/systemd/system/escape");
    link("/usr/lib/systemd/system/none.service", root + "/usr/lib/systemd/system/dangling.service");
    link("loop", root + "/loop");
    const std::string units = root + "/usr/lib/systemd/system/";
    const struct {
        const char* what;
        std::string path;
        // The full path as text, root included. In "/lib/nothing/../here" lib resolves to usr/lib,
        // and the missing "nothing" is cancelled by the ".." after it, which leaves usr/lib/here;
        // fs::chase answers ENOENT for such a path.
        std::string expected;
    } cases[] = {
        {"plain", "/usr/lib/systemd/system/real.service", units + "real.service"},
        {"relative to the root", "usr/lib/systemd/system/real.service", units + "real.service"},
        {"absolute target, below the root", "/usr/lib/systemd/system/abs.service", units + "real.service"},
        {"relative target", "usr/lib/systemd/system/rel.service", units + "real.service"},
        {"absolute directory link", "lib/systemd/system/abs.service", units + "real.service"},
        {"missing tail kept", "/lib/nothing/../here", root + "/usr/lib/here"},
        {"dangling absolute target", "usr/lib/systemd/system/dangling.service", units + "none.service"},
        {"a relative link climbs to the root and no further", "usr/lib/systemd/system/escape", root + "/outside"},
        {"dot-dot above the root", "../outside", root + "/outside"},
        {"the root itself", "", root},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_below(root, c.path), c.expected) << c.what;
    EXPECT_EQ(resolve_below(root + "/", "lib"), root + "/usr/lib");
    // A loop has no resolved text to return, so it is an error, unlike a missing tail.
    EXPECT_THROW(resolve_below(root, "loop/x"), OSError);

    struct stat st;
    EXPECT_TRUE(stat_below(root, "usr/lib/systemd/system/abs.service", st) && S_ISREG(st.st_mode));
    EXPECT_TRUE(stat_below(root, "lib", st) && S_ISDIR(st.st_mode));
    // lib is an absolute link, which chase_beneath refuses, although the same link resolves when
    // the root acts as "/".
    EXPECT_FALSE(stat_below(root, "lib", st, fs::chase_beneath));
    for (const char* gone : {"usr/lib/systemd/system/dangling.service", "usr/lib/systemd/system/escape", "loop"})
        EXPECT_FALSE(stat_below(root, gone, st)) << gone;
}

// The readers below a root meet a tree with every kind of entry that could lead out of it or
// block: links to folders and files outside, a FIFO, a file where a folder is expected.
TEST(SafeTree, ReadingBelowARootNeverFollowsALink) {
    testsupport::TempDir dir;
    const std::string root = dir / "root";
    const std::string outside = dir / "outside";
    // The contents tell the sides apart: "host" outside, "in" within the tree.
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
        // The visitor gets the folder's path relative to the root, an open descriptor for it and
        // its file names. Opening the names through that descriptor avoids walking the path again.
        walk_below(root, rel, [&](const std::string& d, int fd, const std::vector<std::string>& files) {
            std::string line = d + ":";
            for (const std::string& f : files) {
                const fs::Fd file = fs::open_regular_at(fd, f);
                line += " " + f + (file ? "" : "(unopened)");
            }
            seen.push_back(line);
        });
        return seen;
    };
    const struct {
        const char* rel;
        // A folder comes before those inside it, and links and the FIFO are not listed. The root's
        // own visit is ":", with an empty name and no files. A start that is missing, is a file,
        // passes a link or contains ".." gives no visits and no error.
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
        bool opens;     // open_file_below
        bool lstat_ok;  // lstat_below
        // True means that the way met no link, not that the entry exists: a/missing/x is true. A
        // file used as a folder, as in a/top/x, and a ".." part give false.
        bool no_link;   // no_link_below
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
        const fs::Fd fd = open_file_below(root, p.rel);
        EXPECT_EQ(fd.valid(), p.opens);
        if (fd) {
            char c[2] = {};
            EXPECT_EQ(::read(fd.get(), c, 2), 2);
            // Two bytes are enough: the outside file would give "ho". The buffer has no room for a
            // terminating zero, so the length is passed.
            EXPECT_EQ(std::string(c, 2), "in");
        }
        struct stat st;
        EXPECT_EQ(lstat_below(root, p.rel, st), p.lstat_ok);
        EXPECT_EQ(no_link_below(root, p.rel), p.no_link);
    }
    struct stat st;
    // lstat_below accepts a link as the last part and describes the link itself; a link earlier on
    // the way makes it fail, as in l/secret.
    ASSERT_TRUE(lstat_below(root, "a/b/filelink", st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A path given whole: only a link at its end is refused, as O_NOFOLLOW does.
    EXPECT_FALSE(fs::open_regular(root + "/a/fifo"));
    EXPECT_FALSE(fs::open_regular(root + "/a/b/filelink"));
    EXPECT_FALSE(fs::open_regular(root + "/a"));
    EXPECT_TRUE(fs::open_regular(root + "/a/b/file"));
}
