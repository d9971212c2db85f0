// The one path resolver and the one descriptor: what a hostile tree can do to a walk (links out,
// loops, ".." above the root, folders moved or swapped while it is walked) never leads it out,
// by the kernel's openat2 and by the walk alike.
#include "tool/fs/chase.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/otheruser.hpp"
#include "support/tempdir.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"

namespace {

using namespace tool::fs;
namespace stdfs = std::filesystem;

void link(const std::string& target, const std::string& path) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    stdfs::create_symlink(target, path);
}

// What an opened descriptor is, as the root's entry it should be ("a/b/file"), or "-E..." for a
// failure, so that a table can say both.
std::string what_opened(const Fd& fd, int err, const std::string& root, const std::vector<std::string>& known) {
    if (!fd)
        return std::string("-") + (err == ENOENT    ? "ENOENT"
                                   : err == ELOOP   ? "ELOOP"
                                   : err == EXDEV   ? "EXDEV"
                                   : err == ENOTDIR ? "ENOTDIR"
                                   : err == EAGAIN  ? "EAGAIN"
                                                    : std::strerror(err));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return "unstatable";
    for (const std::string& rel : known) {
        struct stat k {};
        const std::string p = rel.empty() ? root : root + "/" + rel;
        if (::lstat(p.c_str(), &k) == 0 && k.st_dev == st.st_dev && k.st_ino == st.st_ino) return rel;
    }
    return "something outside the known entries";
}

struct Tree {
    testsupport::TempDir dir{"chase"};
    std::string root = dir / "root", host = dir / "host";
    Fd root_fd;
    Tree() {
        testsupport::write_file(root + "/a/b/file", "in");
        testsupport::write_file(host + "/file", "host");
        link("/a/b/file", root + "/abs");
        link("a/b/file", root + "/rel");
        link("a/b", root + "/dirlink");
        link("../../../../a/b/file", root + "/a/b/up");
        link(host, root + "/hostlink");
        link("loopb", root + "/loopa");
        link("loopa", root + "/loopb");
        // l40 reaches the file through 40 links, l41 through 41: the kernel follows 40.
        link("a/b/file", root + "/l1");
        for (int i = 2; i <= 41; ++i) link("l" + std::to_string(i - 1), root + "/l" + std::to_string(i));
        root_fd.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
};

TEST(Chase, PoliciesByTheKernelAndByTheWalk) {
    Tree t;
    ASSERT_TRUE(t.root_fd);
    const std::vector<std::string> known{"", "a", "a/b", "a/b/file", "rel", "dirlink"};
    constexpr int kRead = O_RDONLY | O_CLOEXEC;
    constexpr int kPath = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    struct Row {
        const char* what;
        std::string path;
        unsigned how;
        int flags;
        std::string expected;
    } rows[] = {
        {"a plain path", "a/b/file", 0, kRead, "a/b/file"},
        {"'..' above the root stays at the root", "../../a/b/file", 0, kRead, "a/b/file"},
        {"'..' above the root, beneath", "../a/b/file", chase_beneath, kRead, "-EXDEV"},
        {"an absolute path, beneath", "/a/b/file", chase_beneath, kRead, "-EXDEV"},
        {"an absolute link starts at the root", "abs", 0, kRead, "a/b/file"},
        {"an absolute link, beneath", "abs", chase_beneath, kRead, "-EXDEV"},
        {"a link whose extra '..' ends inside", "a/b/up", 0, kRead, "a/b/file"},
        {"a link to the host's folder is read in the tree", "hostlink/file", 0, kRead, "-ENOENT"},
        {"a link on the way, no links", "dirlink/file", chase_no_symlinks, kRead, "-ELOOP"},
        {"a final link, no links", "rel", chase_no_symlinks, kRead, "-ELOOP"},
        {"a final link not followed, no links", "rel", chase_no_symlinks, kPath, "rel"},
        {"a link on the way", "dirlink/file", 0, kRead, "a/b/file"},
        {"a final link not followed", "rel", 0, kPath, "rel"},
        {"a final link to a folder, a folder asked for", "dirlink", chase_dir, kPath, "a/b"},
        {"a final link to a file, a folder asked for", "rel", chase_dir, kPath, "-ENOTDIR"},
        {"a file with a final '/'", "a/b/file/", 0, kRead, "-ENOTDIR"},
        {"40 links", "l40", 0, kRead, "a/b/file"},
        {"41 links", "l41", 0, kRead, "-ELOOP"},
        {"a loop", "loopa", 0, kRead, "-ELOOP"},
        {"the root", "/", 0, kPath, ""},
        {"a missing component, then '..'", "missing/../a", 0, kRead, "-ENOENT"},
    };
    for (const bool walk : {false, true}) {
        if (!walk && !kernel_chases()) continue;  // the kernel's answers only where it has openat2
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (walk ? " (walk)" : " (openat2)"));
            errno = 0;
            const Fd fd = chase(t.root_fd.get(), r.path, r.flags, r.how | (walk ? chase_force_walk : 0u));
            EXPECT_EQ(what_opened(fd, errno, t.root, known), r.expected) << r.path;
        }
    }
}

// The walk gives the kernel's answers also where a folder refuses the caller a search: every
// name, "." and ".." included, is looked up in the folder it stands in, so "d/.." with "d" 0644
// fails as openat2 fails. Every path of up to three names from a small tree of folders the caller
// may or may not search, links and loops, each way, for an ordinary user (the thread alone drops
// root, so that nothing else of the test process changes user).
TEST(Chase, TheWalkAnswersAsTheKernelForAnOrdinaryUser) {
    if (!kernel_chases()) GTEST_SKIP() << "the kernel has no openat2 to compare with";
    testsupport::TempDir dir("chasediff");
    const std::string root = dir / "root";
    struct Folder {
        const char* rel;
        mode_t mode;
    };
    // Made in this order, modes set last: "d" lets others read but not search it, "x" search but
    // not read, "n" nothing; "o" is its owner's alone.
    const Folder folders[] = {{"", 0755},  {"a", 0755},   {"a/b", 0755}, {"d", 0644}, {"d/b", 0755},
                              {"x", 0711}, {"x/b", 0700}, {"n", 0000},   {"o", 0700}};
    for (const Folder& f : folders) stdfs::create_directories(root + "/" + f.rel);
    for (const char* file : {"a/a", "a/b/a", "d/a", "x/a", "o/a", "f"}) testsupport::write_file(root + "/" + file, "x");
    ::chmod((root + "/x/a").c_str(), 0600);
    const std::pair<const char*, const char*> links[] = {{"a/l", "../d"},   {"a/m", "/a/a"}, {"l", "a"},
                                                         {"m", "d/a"},      {"k", "x/b"},    {"j", "missing"},
                                                         {"i", "/a/b"},     {"h", ".."},     {"g", "g"},
                                                         {"e", "."},        {"c", "f/"},     {"b", "a/b/../../d/.."},
                                                         {"d/l", "../a/a"}, {"x/l", "b"},    {"n/l", "/"}};
    for (const auto& [at, target] : links) link(target, root + "/" + at);
    for (auto it = std::rbegin(folders); it != std::rend(folders); ++it)
        ::chmod((root + "/" + it->rel).c_str(), it->mode);
    const Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd);

    const std::vector<std::string> names{"a", "b", "d", "x", "n", "o", "f", "l",  "m", "k",
                                         "j", "i", "h", "g", "e", "c", ".", "..", ""};
    std::vector<std::string> paths;
    for (const std::string& one : names) {
        paths.push_back(one);
        for (const std::string& two : names) {
            paths.push_back(one + "/" + two);
            for (const std::string& three : names) paths.push_back(one + "/" + two + "/" + three);
        }
    }
    for (size_t i = 0, n = paths.size(); i < n; i += 7) paths.push_back("/" + paths[i]);  // a few absolute ones
    const int flag_sets[] = {O_PATH | O_CLOEXEC, O_PATH | O_NOFOLLOW | O_CLOEXEC, O_RDONLY | O_CLOEXEC,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, O_RDONLY | O_DIRECTORY | O_CLOEXEC};
    const unsigned hows[] = {0, chase_beneath, chase_no_symlinks, chase_dir, chase_beneath | chase_no_symlinks};

    // "ok dev:ino" or the errno's name: the same text both ways is the same answer.
    const auto answer = [](const Fd& fd, int err) {
        if (!fd) return std::string(strerrorname_np(err) ? strerrorname_np(err) : "unknown errno");
        struct stat st {};
        ::fstat(fd.get(), &st);
        return "ok " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    std::vector<std::string> differ;
    size_t lookups = 0, refused = 0, differing = 0;
    bool dropped = true;
    std::thread([&] {
        if (::geteuid() == 0) {
            // Raw calls: the C library's would change every thread of the process.
            const long id = testsupport::kOtherUser;
            dropped = ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, id, id, id) == 0 &&
                      ::syscall(SYS_setresuid, id, id, id) == 0;
            if (!dropped) return;
        }
        for (const std::string& path : paths)
            for (const int flags : flag_sets)
                for (const unsigned how : hows) {
                    errno = 0;
                    const Fd kernel = chase(root_fd.get(), path, flags, how);
                    const std::string by_kernel = answer(kernel, errno);
                    errno = 0;
                    const Fd walked = chase(root_fd.get(), path, flags, how | chase_force_walk);
                    const std::string by_walk = answer(walked, errno);
                    ++lookups;
                    refused += by_kernel == "EACCES";
                    if (by_kernel == by_walk) continue;
                    if (++differing <= 20)
                        differ.push_back("'" + path + "' flags " + std::to_string(flags) + " how " +
                                         std::to_string(how) + ": openat2 " + by_kernel + ", walk " + by_walk);
                }
    }).join();
    ASSERT_TRUE(dropped) << "could not become uid " << testsupport::kOtherUser;
    EXPECT_EQ(differ, std::vector<std::string>{}) << differing << " of " << lookups << " lookups differ";
    // The tree does refuse searches: the comparison covered them.
    EXPECT_GT(refused, 1000u);
}

// The hooks see each entry where it lies in the root's own view, links resolved, and a folder
// the policy makes is reported as made.
TEST(Chase, HooksSeeTheResolvedPlacesAndWhatWasMade) {
    Tree t;
    std::vector<std::string> entries, folders;
    ChaseHooks hooks;
    hooks.on_entry = [&](const ChaseVisit& v) { entries.push_back(v.path()); };
    hooks.on_folder = [&](const ChaseVisit& v) { folders.push_back(v.path() + (v.made ? " made" : "")); };
    hooks.on_missing = [&](int dir_fd, const ChaseStep& step, bool) {
        return ::mkdirat(dir_fd, step.name.c_str(), 0700) == 0 ? ChaseMissing::made : ChaseMissing::absent;
    };
    ChaseResult r = chase_walk(t.root_fd.get(), "dirlink/new/x", O_PATH | O_CLOEXEC, chase_dir, hooks);
    ASSERT_EQ(r.error, 0) << std::strerror(r.error);
    EXPECT_EQ(entries, (std::vector<std::string>{"/dirlink", "/a", "/a/b", "/a/b/new", "/a/b/new/x"}));
    EXPECT_EQ(folders, (std::vector<std::string>{"/", "/a", "/a/b", "/a/b/new made", "/a/b/new/x made"}));
    EXPECT_EQ(r.names, (std::vector<std::string>{"a", "b", "new", "x"}));
    EXPECT_TRUE(stdfs::is_directory(t.root + "/a/b/new/x"));

    // Nothing made: the walk stops at the first missing component and says what was left.
    hooks.on_missing = [](int, const ChaseStep&, bool) { return ChaseMissing::absent; };
    r = chase_walk(t.root_fd.get(), "a/gone/y/z", O_PATH | O_CLOEXEC, 0, hooks);
    EXPECT_EQ(r.error, ENOENT);
    EXPECT_EQ(r.stopped.name, "gone");
    EXPECT_EQ(r.stopped.shown, "a/gone");
    ASSERT_EQ(r.rest.size(), 2u);
    EXPECT_EQ(r.rest[0].name, "y");
    EXPECT_FALSE(stdfs::exists(t.root + "/a/gone"));

    // A hook's refusal ends the walk before the folder is entered.
    hooks.on_folder = [](const ChaseVisit& v) {
        if (v.path() == "/a/b") throw tool::ValueError("refused " + v.path());
    };
    EXPECT_THROW(chase_walk(t.root_fd.get(), "rel", O_RDONLY | O_CLOEXEC, 0, hooks), tool::ValueError);
}

// Another user's change between two steps: the walk goes on in what it holds, never through the
// name that now points elsewhere, and a ".." out of a folder moved away is refused.
TEST(Chase, FoldersMovedOrSwappedWhileWalked) {
    Tree t;
    const std::string outside = t.dir / "outside";
    testsupport::write_file(outside + "/b/file", "host");
    testsupport::write_file(outside + "/x", "host");

    // "a" becomes a link to the host's folder right after the walk looked at it.
    ChaseHooks swap;
    swap.on_entry = [&](const ChaseVisit& v) {
        if (v.path() != "/a") return;
        stdfs::rename(t.root + "/a", t.root + "/a.old");
        stdfs::create_symlink(outside, t.root + "/a");
    };
    ChaseResult r = chase_walk(t.root_fd.get(), "a/b/file", O_RDONLY | O_CLOEXEC, 0, swap);
    ASSERT_EQ(r.error, 0) << std::strerror(r.error);
    char buf[8] = {};
    ASSERT_EQ(::pread(r.fd.get(), buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "in");

    // "a/b" moves out of the tree while the walk stands in it: its ".." is no longer "a".
    stdfs::remove(t.root + "/a");
    stdfs::rename(t.root + "/a.old", t.root + "/a");
    stdfs::remove_all(outside + "/b");
    ChaseHooks move;
    move.on_folder = [&](const ChaseVisit& v) {
        if (v.path() == "/a/b") stdfs::rename(t.root + "/a/b", outside + "/b");
    };
    r = chase_walk(t.root_fd.get(), "a/b/../../x", O_RDONLY | O_CLOEXEC, 0, move);
    EXPECT_EQ(r.error, EAGAIN);
    EXPECT_FALSE(r.fd);
}

// The string form: realpath(3)'s answers when strict, os.path.realpath's when missing names are
// kept (the expected texts are what Python gives for the same tree).
TEST(Chase, RealPathAsRealpathAndAsOsPath) {
    testsupport::TempDir dir("realpath");
    char buf[PATH_MAX];
    ASSERT_TRUE(::realpath(dir.path().c_str(), buf));
    const std::string t = buf;
    testsupport::write_file(t + "/b/f", "x");
    testsupport::write_file(t + "/file", "x");
    link("b", t + "/l");
    link(t + "/b", t + "/abs");
    link("file", t + "/flink");
    link("nothere", t + "/dangling");
    link("loopb", t + "/loopa");
    link("loopa", t + "/loopb");
    const struct {
        const char* path;
        const char* kept;
    } rows[] = {
        {"l", "/b"},        {"l/f", "/b/f"},  {"l/..", ""},        {"l/../l/f", "/b/f"},     {"abs/f", "/b/f"},
        {"b/./f", "/b/f"},  {"x/y", "/x/y"},  {"x/../l", "/b"},    {"dangling", "/nothere"}, {"flink/x", "/file/x"},
        {"file/", "/file"}, {"b/f/", "/b/f"}, {"loopa", "/loopa"}, {"loopa/x", "/loopa/x"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        const std::string path = t + "/" + r.path;
        EXPECT_EQ(real_path(path, RealPath::lenient), t + r.kept);
        errno = 0;
        const char* libc = ::realpath(path.c_str(), buf);
        const int libc_errno = errno;
        errno = 0;
        const auto strict = real_path(path, RealPath::strict);
        if (libc) {
            EXPECT_EQ(strict, std::string(libc));
        } else {
            EXPECT_FALSE(strict);
            EXPECT_EQ(errno, libc_errno) << std::strerror(libc_errno);
        }
    }
    EXPECT_EQ(real_path("/", RealPath::strict), "/");
    EXPECT_EQ(real_path("//..//", RealPath::lenient), "/");
    EXPECT_FALSE(real_path("", RealPath::strict));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(::getcwd(buf, sizeof buf));
    EXPECT_EQ(real_path("", RealPath::lenient), std::string(buf));
    EXPECT_EQ(real_path(".", RealPath::strict), std::string(buf));
}

TEST(Fd, MovesNeverCloseTwiceAndCloseReports) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[1]);
    const int raw = pipe_fds[0];
    Fd keep;
    {
        Fd a(raw);
        Fd b(std::move(a));
        Fd c;
        c = std::move(b);
        Fd& same = c;
        c = std::move(same);  // a self-move keeps it
        EXPECT_EQ(c.get(), raw);
        // What was moved from holds nothing.
        EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move)
        EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move)
        c.reset();
        // The number is free again: what takes it next must survive the moved-from holders.
        keep.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(keep.get(), raw);
    }
    EXPECT_NE(::fcntl(keep.get(), F_GETFD), -1) << "closed by a holder it had been moved from";
    keep.reset();
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

    Fd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int given = released.release();
    EXPECT_FALSE(released);
    EXPECT_NE(::fcntl(given, F_GETFD), -1);
    ::close(given);

    // A descriptor someone else closed: close says so; reset keeps the errno being reported.
    Fd stale(given);
    EXPECT_THROW(stale.close("stale"), tool::OSError);
    EXPECT_FALSE(stale);
    Fd quiet(given);
    errno = ENOSPC;
    quiet.reset();
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
