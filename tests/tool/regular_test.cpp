// Reading a file that outside input names, in a tree another user may change while it is read:
// only a regular file is ever opened and read, through the one descriptor opened, so a FIFO never
// blocks, a device is never opened and a link exchanged for the file never leads elsewhere.
#include "tool/fs/regular.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fifounblock.hpp"
#include "support/tempdir.hpp"
#include "tool/archive/decompress.hpp"
#include "tool/archive/extract.hpp"
#include "tool/exception.hpp"
#include "tool/formats/digest.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/repo/entryfile.hpp"
#include "tool/rpm/rpmheader.hpp"

namespace {

using namespace tool::fs;
namespace stdfs = std::filesystem;

std::string errno_name(int err) {
    const char* name = strerrorname_np(err);
    return name ? name : std::to_string(err);
}

// What was read through the descriptor, or the errno's name.
std::string outcome(const Fd& fd, int err) {
    if (!fd) return "-" + errno_name(err);
    char buf[64] = {};
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    return n < 0 ? "unreadable" : std::string(buf, static_cast<size_t>(n));
}

// A tree of every kind of entry a reader can meet where it expects a file.
struct Kinds {
    testsupport::TempDir dir{"regular"};
    std::string root = dir / "root", secret = dir / "private/secret";
    bool device = false, planted = false;
    Kinds() {
        testsupport::write_file(root + "/plain", "bytes");
        testsupport::write_file(root + "/sub/file", "below");
        testsupport::write_file(secret, "secret", 0600);
        ::chmod((dir / "private").c_str(), 0700);
        ::mkfifo((root + "/fifo").c_str(), 0644);
        stdfs::create_symlink("plain", root + "/link");
        stdfs::create_symlink(secret, root + "/out");
        // Another user's link to the private file (when this run may give it away).
        stdfs::create_symlink(secret, root + "/planted");
        planted = ::lchown((root + "/planted").c_str(), 65534, 65534) == 0;
        stdfs::create_symlink("missing", root + "/dangling");
        stdfs::create_symlink("sub", root + "/sublink");
        stdfs::create_directory(root + "/dir");
        {
            const Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::string sock = root + "/sock";
            if (sock.size() < sizeof addr.sun_path) {
                std::strcpy(addr.sun_path, sock.c_str());
                ::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            }
        }
        // The null device: opening it does nothing, and nothing must open it anyway.
        device = ::mknod((root + "/dev").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    }
};

TEST(OpenRegular, OnlyARegularFileIsOpened) {
    Kinds t;
    const Fd root_fd(::open(t.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd);
    struct Row {
        const char* name;
        // open_regular, with links followed where their owners match, with links followed,
        // open_regular_below
        std::string refused, matched, followed, below;
    } rows[] = {
        // clang-format off
        {"plain",        "bytes",    "bytes",    "bytes",    "bytes"},
        {"sub/file",     "below",    "below",    "below",    "below"},
        {"sublink/file", "below",    "below",    "below",    "below"},  // a link on the way is the folder's
        {"fifo",         "-EINVAL",  "-EINVAL",  "-EINVAL",  "-EINVAL"},
        {"sock",         "-EINVAL",  "-EINVAL",  "-EINVAL",  "-EINVAL"},
        {"dev",          "-EINVAL",  "-EINVAL",  "-EINVAL",  "-EINVAL"},
        {"dir",          "-EISDIR",  "-EISDIR",  "-EISDIR",  "-EISDIR"},
        {"link",         "-ELOOP",   "bytes",    "bytes",    "-ELOOP"},
        {"out",          "-ELOOP",   "secret",   "secret",   "-ELOOP"},  // the caller's own link
        {"planted",      "-ELOOP",   "-EACCES",  "secret",   "-ELOOP"},
        {"dangling",     "-ELOOP",   "-ENOENT",  "-ENOENT",  "-ELOOP"},
        {"missing",      "-ENOENT",  "-ENOENT",  "-ENOENT",  "-ENOENT"},
        {"plain/",       "-ENOTDIR", "-ENOTDIR", "-ENOTDIR", "-ENOTDIR"},
        {"sub/../plain", "bytes",    "bytes",    "bytes",    "bytes"},
        // clang-format on
    };
    for (const Row& r : rows) {
        if ((std::string(r.name) == "dev" && !t.device) || (std::string(r.name) == "planted" && !t.planted)) continue;
        SCOPED_TRACE(r.name);
        const std::string path = t.root + "/" + r.name;
        errno = 0;
        Fd fd = open_regular(path);
        EXPECT_EQ(outcome(fd, errno), r.refused);
        errno = 0;
        fd = open_regular(path, FinalLink::owner_matched);
        EXPECT_EQ(outcome(fd, errno), r.matched);
        errno = 0;
        fd = open_regular(path, FinalLink::followed);
        EXPECT_EQ(outcome(fd, errno), r.followed);
        errno = 0;
        fd = open_regular_below(root_fd.get(), r.name, 0);
        EXPECT_EQ(outcome(fd, errno), r.below);
    }
    // Below a root, the root is where the walk stops.
    const auto below = [&](const char* path, unsigned how) {
        errno = 0;
        const Fd fd = open_regular_below(root_fd.get(), path, how);
        return outcome(fd, errno);
    };
    EXPECT_EQ(below("/plain", chase_beneath), "-EXDEV");
    EXPECT_EQ(below("../../plain", 0), "bytes");

    // The error names the path in the system's words.
    try {
        must_open_regular(t.root + "/fifo");
        ADD_FAILURE() << "a FIFO opened";
    } catch (const tool::OSError& e) {
        EXPECT_EQ(std::string(e.what()), "[Errno 22] Invalid argument: '" + t.root + "/fifo'");
    }
    EXPECT_EQ(read_regular(t.root + "/plain"), "bytes");

    // A link's text, read once.
    EXPECT_EQ(read_link(t.root + "/out"), t.secret);
    std::string text;
    EXPECT_EQ(read_link_at(root_fd.get(), "plain", text), EINVAL);
    EXPECT_EQ(read_link_at(root_fd.get(), "dangling", text), 0);
    EXPECT_EQ(text, "missing");
    EXPECT_THROW(read_link(t.root + "/plain"), tool::OSError);
}

// Each reader of outside input given a FIFO, a link and a folder where a file should be: its own
// error naming the path, never a wait and never the link's target.
TEST(OpenRegular, ReadersRefuseWhatIsNoRegularFile) {
    Kinds t;
    testsupport::FifoUnblocker unblock({t.root + "/fifo"});
    const std::string out = t.dir / "out";
    using Reader = std::function<void(const std::string&)>;
    const std::pair<const char*, Reader> readers[] = {
        {"extract_rpm_payload", [&](const std::string& p) { tool::extract_rpm_payload(p, out); }},
        {"extract_archive", [&](const std::string& p) { tool::extract_archive(p, out); }},
        {"read_rpm_header", [](const std::string& p) { tool::read_rpm_header(p, 0); }},
        {"decompress_file",
         [&](const std::string& p) { tool::decompress_file(tool::Compression::gzip, p, out + ".db"); }},
        {"EntryFile::copy",
         [](const std::string& p) {
             tool::repo::EntryFile entry(tool::repo::Expected{});
             entry.copy(p, nullptr);
         }},
    };
    for (const auto& [what, read] : readers) {
        for (const char* name : {"fifo", "planted", "dir"}) {
            if (std::string(name) == "planted" && !t.planted) continue;
            SCOPED_TRACE(std::string(what) + " of " + name);
            const std::string path = t.root + "/" + name;
            std::string error;
            try {
                read(path);
            } catch (const std::exception& e) {
                error = e.what();
            }
            EXPECT_NE(error.find(path), std::string::npos) << error;
            EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        }
    }
    EXPECT_FALSE(tool::file_hex_digest(t.root + "/fifo", "sha256"));
    EXPECT_FALSE(tool::file_hex_digest(t.root + "/planted", "sha256"));
}

// Another user exchanging the file for a FIFO or for a link to a private file, as fast as it can:
// every open reads the file or fails, never waits, never reads the private file.
TEST(OpenRegular, AnExchangedEntryNeverRedirectsOrBlocks) {
    Kinds t;
    const std::string file = t.root + "/elf", swap = t.root + "/swap";
    testsupport::write_file(file, "app");
    testsupport::write_file(swap, "");
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0)
        GTEST_SKIP() << "no RENAME_EXCHANGE here: " << std::strerror(errno);
    ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    testsupport::FifoUnblocker unblock({file, swap});
    for (const bool as_fifo : {true, false}) {
        SCOPED_TRACE(as_fifo ? "FIFO" : "link");
        stdfs::remove(swap);
        if (as_fifo)
            ASSERT_EQ(::mkfifo(swap.c_str(), 0644), 0);
        else
            stdfs::create_symlink(t.secret, swap);
        std::atomic<bool> done{false};
        std::atomic<int> exchanges{0};
        std::thread swapper([&] {
            while (!done)
                if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
        });
        int read_file = 0;
        std::vector<std::string> wrong;
        for (int i = 0; i < 100; ++i) {
            // Each try races an exchange (waited for a bounded while).
            const int before = exchanges;
            for (int spin = 0; spin < 100000 && exchanges == before; ++spin) std::this_thread::yield();
            errno = 0;
            const Fd fd = open_regular(file);
            const std::string got = outcome(fd, errno);
            if (got == "app")
                ++read_file;
            else if (got != "-EINVAL" && got != "-ELOOP" && got != "-EAGAIN" && got != "-ENOENT")
                wrong.push_back(got);
        }
        done = true;
        swapper.join();
        EXPECT_EQ(wrong, std::vector<std::string>{});
        EXPECT_GT(exchanges.load(), 0);
        (void)read_file;  // how often the file was caught in place depends on the scheduler
        // The entries are put back for the next round.
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
}

}  // namespace
