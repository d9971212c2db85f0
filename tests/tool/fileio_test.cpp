/*
 * Tests the file helpers against real temporary folders: making directories, listing them,
 * replacing a file through a temporary beside it, and keeping data in an unnamed spill file.
 * Errors are checked by errno value or by full message, so callers may rely on both. Several tests
 * finish by counting the entries of their folder, which shows that no temporary was left. Some
 * change the process-wide umask and put it back, so they must not share a process with tests
 * running at the same time.
 */
#include "tool/base/fileio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/expect_error.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/spillfile.hpp"

TEST(FileIo, MakedirsCreatesEveryMissingLevel) {
    testsupport::TempDir t;
    // The doubled and the trailing slash must not count as levels with an empty name.
    tool::fs::makedirs(t / "a/b//c/");
    EXPECT_TRUE(tool::ospath::isdir(t / "a/b/c"));
    // A second call: exists already.
    try {
        // Without the flag that accepts an existing folder, the last level being there is an
        // error, while existing parents are not.
        tool::fs::makedirs(t / "a/b/c");
        FAIL() << "no error";
    } catch (const tool::OSError& e) {
        EXPECT_EQ(e.err, EEXIST);
    }
    tool::fs::makedirs(t / "a/b/c", 0777, true);
    // The "." level names a folder that exists already, and must not be mistaken for one to
    // create.
    tool::fs::makedirs(t / "a/./d");
    EXPECT_TRUE(tool::ospath::isdir(t / "a/d"));
}

TEST(FileIo, MakedirsErrors) {
    testsupport::TempDir t;
    testsupport::write_file(t / "f", "x");
    // The last two cases pass exist_ok as true: it forgives a directory at the path, but neither a
    // file there nor a file used as a parent.
    struct Case {
        const char* name;
        std::string path;
        bool exist_ok;
        int err;
    } cases[] = {
        {"empty path", "", false, ENOENT},
        {"file in the way", t / "f/sub", true, ENOTDIR},
        {"file at the path", t / "f", true, EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::expect_error<tool::OSError>([&] { tool::fs::makedirs(c.path, 0777, c.exist_ok); },
                                                 [&](const tool::OSError& e) { EXPECT_EQ(e.err, c.err); });
    }
}

// Many threads making one new folder at once, in every form the on-demand folders take: none
// fails, however the making interleaves with the others' tests.
TEST(FileIo, MissingDirMadeByManyThreadsAtOnce) {
    // Each form pairs the options with a path that suits them: a form without parents gets a
    // single level, the others get three.
    const struct {
        const char* name;
        tool::fs::MissingDir how;
        const char* leaf;
    } forms[] = {
        {"with parents", {}, "a/b/c"},
        {"one level", {.parents = false}, "c"},
        {"with parents, any entry counts", {.any_entry = true}, "a/b/c"},
        {"one level, any entry counts", {.parents = false, .any_entry = true}, "c"},
        {"private", {.mode = 0750}, "a/b/c"},
    };
    // One collision is a matter of timing, so each form is tried 20 times, each round on a fresh
    // path: round 3 of the first form makes "3/a/b/c".
    constexpr int kThreads = 16, kRounds = 20;
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        testsupport::TempDir t;
        for (int round = 0; round < kRounds; ++round) {
            const std::string path = t / (std::to_string(round) + "/" + f.leaf);
            // A form that makes one level needs its parent in place before the threads start, or
            // each of them would fail with a missing folder.
            if (!f.how.parents) tool::fs::makedirs(tool::ospath::dirname(path));
            // The latch holds each thread until all 16 have arrived, so that their calls overlap
            // as closely as possible.
            std::latch start(kThreads);
            std::vector<std::string> errors(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    try {
                        tool::fs::make_missing_dir(path, f.how);
                    } catch (const std::exception& e) {
                        // Each thread writes to its own slot, so no lock is needed; the slots are
                        // read only after the joins. An exception that left the thread function
                        // would end the whole process.
                        errors[i] = e.what();
                    }
                });
            for (auto& th : threads) th.join();
            for (const auto& e : errors) EXPECT_EQ(e, "") << "round " << round;
            EXPECT_TRUE(tool::ospath::isdir(path));
        }
    }
}

// What is at the path already is left alone; what is not a folder where one is made fails as
// os.makedirs and os.mkdir fail. A dangling link is what another run's file made between the
// test and the making looks like: missing to os.path.exists, there to mkdir.
TEST(FileIo, MissingDirLeavesWhatIsThereAndFailsOnAnythingButAFolder) {
    testsupport::TempDir t;
    testsupport::write_file(t / "file", "keep");
    ASSERT_EQ(::symlink((t / "nowhere").c_str(), (t / "dangling").c_str()), 0);
    // By default an existing path is accepted if following links leads to something, which is why
    // a plain file passes and a dangling link does not. With any_entry set, the link itself is
    // enough.
    const struct {
        const char* name;
        std::string path;
        tool::fs::MissingDir how;
        std::string error;  // empty: no error
    } cases[] = {
        {"a file", t / "file", {}, ""},
        {"a file, any entry counts", t / "file", {.parents = false, .any_entry = true}, ""},
        {"a dangling link", t / "dangling", {}, "[Errno 17] File exists: '" + t / "dangling" + "'"},
        {"a dangling link, one level",
         t / "dangling",
         {.parents = false},
         "[Errno 17] File exists: '" + t / "dangling" + "'"},
        {"a dangling link, any entry counts", t / "dangling", {.any_entry = true}, ""},
        {"a file in the way", t / "file/sub", {}, "[Errno 20] Not a directory: '" + t / "file/sub" + "'"},
        {"no parent, one level",
         t / "none/sub",
         {.parents = false},
         "[Errno 2] No such file or directory: '" + t / "none/sub" + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        try {
            tool::fs::make_missing_dir(c.path, c.how);
        } catch (const tool::OSError& e) {
            error = e.what();
        }
        // Comparing the text covers both directions: an error where none is expected, and silence
        // where one is.
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(testsupport::read_file(t / "file"), "keep");
    // Making a folder at a dangling link must not create the link's target.
    EXPECT_FALSE(tool::ospath::lexists(t / "nowhere"));
    // With parents switched off, the missing parent is reported and not made on the side.
    EXPECT_FALSE(tool::ospath::lexists(t / "none"));
}

// The listing of an open folder leaves the descriptor to its owner and starts at the top each
// time; the listing by path fails as opening the path does.
TEST(FileIo, ListingByDescriptorAndByPath) {
    testsupport::TempDir t;
    tool::fs::makedirs(t / "d/sub");
    testsupport::write_file(t / "d/f", "x");
    const tool::fs::Fd fd(::open((t / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Reading a directory moves the position held by the open descriptor. Without a return to the
    // top, the second round would find nothing.
    for (int round = 0; round < 2; ++round) {
        std::vector<tool::fs::DirEntry> entries;
        ASSERT_TRUE(tool::fs::list_dir_at(fd.get(), entries)) << "round " << round;
        std::set<std::string> names;
        for (const auto& e : entries) names.insert(e.name);
        // A set is compared because the order of a listing is not fixed. It also shows that "."
        // and ".." are left out.
        EXPECT_EQ(names, (std::set<std::string>{"f", "sub"})) << "round " << round;
    }
    // fcntl gives -1 on a closed descriptor; on an open one it gives the close-on-exec flag set
    // when it was opened.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC) << "the descriptor stays open";

    const tool::fs::Fd file_fd(::open((t / "d/f").c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<tool::fs::DirEntry> none;
    // errno is cleared so that the value checked below has to come from this call.
    errno = 0;
    EXPECT_FALSE(tool::fs::list_dir_at(file_fd.get(), none));
    EXPECT_EQ(errno, ENOTDIR);

    ::mkfifo((t / "fifo").c_str(), 0600);
    for (const std::string& path : {t / "missing", t / "d/f", t / "fifo"}) {
        SCOPED_TRACE(path);
        testsupport::expect_error<tool::OSError>(
            [&] { tool::fs::list_dir(path); },
            [&](const tool::OSError& e) {
                // The path is opened again here to learn which errno the system gives, ENOENT for
                // the missing path and ENOTDIR for the file and the fifo. O_NONBLOCK guards
                // against waiting for a writer on the fifo.
                const int opened = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
                EXPECT_EQ(opened, -1);
                EXPECT_EQ(e.err, errno);
                EXPECT_EQ(std::string(e.what()), tool::OSError(errno, path).what());
            });
    }
}

namespace {

// Gives 0 for a path that cannot be read, which matches none of the modes expected below. Links
// are followed.
unsigned mode_at(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Counts hidden entries as well, so a leftover temporary with a leading dot would show.
size_t entry_count(const std::string& dir) { return tool::fs::list_dir(dir).size(); }

}  // namespace

TEST(FileBeside, WholeUnderItsNameOrNotAtAll) {
    testsupport::TempDir t;
    // With this mask a request for 0666 gives 0666 & ~027 = 0640. The mask belongs to the whole
    // process and is put back after the check.
    const mode_t old_mask = ::umask(027);
    {
        tool::fs::FileBeside file(t / "new.json", 0666);
        file.write("{}");
        EXPECT_FALSE(tool::ospath::lexists(t / "new.json")) << "not visible before the commit";
        // A temporary in the target's own folder lies on the same filesystem, which a rename
        // requires.
        EXPECT_EQ(tool::ospath::dirname(file.temp_path()), t.path());
        file.commit();
    }
    EXPECT_EQ(testsupport::read_file(t / "new.json"), "{}");
    EXPECT_EQ(mode_at(t / "new.json"), 0640u) << "the mode less the umask";
    ::umask(old_mask);

    // A file it replaces passes on its mode.
    testsupport::write_file(t / "old.json", "old", 0604);
    {
        // The mode asked for here is 0640, but the file being replaced has 0604, and that is what
        // the result has to carry.
        tool::fs::FileBeside file(t / "old.json", 0640);
        file.write("new");
        file.commit();
    }
    EXPECT_EQ(testsupport::read_file(t / "old.json"), "new");
    EXPECT_EQ(mode_at(t / "old.json"), 0604u);
    // Another user's file passes on nothing: the replacement stays ours, with the mode asked.
    if (::geteuid() == 0) {
        // Changing the owner takes root, so this part runs for root alone.
        ASSERT_EQ(::chown((t / "old.json").c_str(), 65534, 65534), 0);
        tool::fs::FileBeside file(t / "old.json", 0640);
        file.write("new");
        file.commit();
        struct stat st;
        ASSERT_EQ(::stat((t / "old.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, ::getegid());
        // The earlier 0604 is not carried over; the result is the requested 0640 less the current
        // umask.
        EXPECT_EQ(st.st_mode & 07777, 0640u & ~tool::fs::process_umask());
    }

    // Dropped without a commit: nothing of it stays, the earlier file is untouched.
    {
        tool::fs::FileBeside file(t / "old.json", 0640);
        file.write("half");
    }
    EXPECT_EQ(testsupport::read_file(t / "old.json"), "new");
    // The two entries are new.json and old.json, so the temporaries of all the writers above are
    // gone.
    EXPECT_EQ(entry_count(t.path()), 2u);
}

TEST(FileBeside, ANewNameIsNeverTakenFromAnother) {
    testsupport::TempDir t;
    testsupport::write_file(t / "taken", "theirs");
    tool::fs::FileBeside file(t / "x", 0640);
    file.write("mine");
    // A refused name leaves the written data in place, and the same object can go on to try
    // another name, as the next call does.
    EXPECT_FALSE(file.commit_new(t / "taken"));
    EXPECT_EQ(testsupport::read_file(t / "taken"), "theirs");
    EXPECT_TRUE(file.commit_new(t / "free"));
    EXPECT_EQ(testsupport::read_file(t / "free"), "mine");
    // Only "taken" and "free" exist: the name given to the constructor, "x", was not created, and
    // no temporary is left although the object is still alive.
    EXPECT_EQ(entry_count(t.path()), 2u);
}

TEST(FileBeside, LazyAndBufferedAsADownloadWritesIt) {
    testsupport::TempDir t;
    {
        // Dropped before any write: not even a temporary was made.
        tool::fs::FileBeside file(t / "refused", 0666, {.tag = "part", .lazy = true, .buffer = 4});
    }
    EXPECT_EQ(entry_count(t.path()), 0u);
    {
        // With lazy set and nothing written, the commit still has to produce the file, empty as it
        // is.
        tool::fs::FileBeside file(t / "empty", 0666, {.tag = "part", .lazy = true});
        file.commit();
    }
    EXPECT_EQ(testsupport::read_file(t / "empty"), "");
    {
        // Pieces smaller and larger than the buffer all arrive, in order.
        tool::fs::FileBeside file(t / "body", 0666, {.tag = "part", .lazy = true, .buffer = 4});
        // With a buffer of 4, "ab" and "c" fit together, the 7 bytes of "defghij" exceed the
        // buffer by themselves, the empty piece adds nothing, and "k" is left for the commit to
        // bring out.
        for (const char* piece : {"ab", "c", "defghij", "", "k"}) file.write(piece);
        // rfind with position 0 tests for a prefix. The temporary is a hidden file named after its
        // target and the tag.
        EXPECT_EQ(tool::ospath::basename(file.temp_path()).rfind(".body.part-", 0), 0u);
        file.commit();
    }
    EXPECT_EQ(testsupport::read_file(t / "body"), "abcdefghijk");
    EXPECT_EQ(entry_count(t.path()), 2u);
}

TEST(FileBeside, WriteReplacingHonoursTheUmask) {
    testsupport::TempDir t;
    const mode_t old_mask = ::umask(077);
    // The mode asked for is cut by the mask: 0640 & ~077 = 0600.
    tool::fs::write_replacing(t / "report.html", "<html/>", 0640);
    ::umask(old_mask);
    EXPECT_EQ(testsupport::read_file(t / "report.html"), "<html/>");
    EXPECT_EQ(mode_at(t / "report.html"), 0600u);
    EXPECT_EQ(entry_count(t.path()), 1u);
}

TEST(SpillFile, PiecesReadBackWhereTheyWereWritten) {
    testsupport::TempDir t;
    tool::fs::SpillFile spill(t.path());
    // append returns the offset at which the piece starts, which a caller needs for reading it
    // back. An empty piece returns the current end.
    EXPECT_EQ(spill.append("first"), 0u);
    EXPECT_EQ(spill.append(std::string(100000, 'b')), 5u);
    EXPECT_EQ(spill.append(""), 100005u);
    // Overwriting inside the data turns "first" into "fIRSt" and does not move the end, as the
    // size checked below shows.
    spill.write_at(1, "IRS");
    EXPECT_EQ(spill.read(0, 5), "fIRSt");
    EXPECT_EQ(spill.read(5, 100000), std::string(100000, 'b'));
    EXPECT_EQ(spill.size(), 100005u);
    // Past what was written is no data of the file's.
    for (auto [at, size] : {std::pair<uint64_t, size_t>{100000, 6}, {200000, 0}, {~uint64_t{0}, 2}}) {
        try {
            // With 100005 bytes written, 100000 + 6 goes one byte too far, and even an empty read
            // at 200000 is refused. The last pair would wrap round to 1 if offset and size were
            // simply added, so the bound has to hold without that sum.
            spill.read(at, size);
            ADD_FAILURE() << at << "+" << size;
        } catch (const tool::OSError& e) {
            EXPECT_EQ(e.err, EIO);
        }
    }
    // Unnamed: the folder shows nothing, and nothing is left when it goes.
    EXPECT_TRUE(std::filesystem::is_empty(t.path()));

    // A full disk fails the write and leaves the end where it was.
    tool::fs::SpillFile full(tool::fs::Fd(::open("/dev/full", O_RDWR | O_CLOEXEC)), "/dev/full");
    try {
        // On Linux /dev/full answers each write with ENOSPC. The error has to come from append
        // itself and not at some later point.
        full.append("x");
        FAIL() << "a write to a full disk was taken";
    } catch (const tool::OSError& e) {
        EXPECT_EQ(e.err, ENOSPC);
    }
    EXPECT_EQ(full.size(), 0u);
    // A spill file needs an existing folder, and the error names the one that was missing.
    testsupport::expect_error_containing<tool::OSError>([&] { tool::fs::SpillFile made(t / "missing"); },
                                                        t / "missing");
}
