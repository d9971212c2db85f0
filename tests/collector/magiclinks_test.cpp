// libmagic and the links of an unpacked package: given a link's path, libmagic would stat what
// it leads to on the host, and answer "broken symbolic link" or not after what the host has
// there. A link is answered without looking at its target; regular files keep libmagic's answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "collector/magicfile.hpp"
#include "support/tempdir.hpp"

namespace magicfile = collector::magicfile;
using testsupport::TempDir;
using testsupport::write_file;

TEST(MagicLinks, ALinkIsAnsweredAloneWhateverTheHostHasAtItsTarget) {
    TempDir t;
    // The host side: an archive, a FIFO and a missing file, all outside the package.
    write_file(t / "host/lib/libhost.a", "!<arch>\n");
    ASSERT_EQ(::mkfifo((t / "host/fifo").c_str(), 0600), 0);
    const std::string build_id = t / "pkg/usr/lib/.build-id/ab";
    write_file(build_id + "/keep", "");
    struct Case {
        const char* name;
        std::string target;
        std::string shown;  // as libmagic writes the target
    };
    const Case cases[] = {
        {"absolute, to a host archive", t / "host/lib/libhost.a", t / "host/lib/libhost.a"},
        {"absolute, to nothing on the host", t / "host/lib/missing.a", t / "host/lib/missing.a"},
        {"absolute, to a host FIFO", t / "host/fifo", t / "host/fifo"},
        {"climbing out of the package", "../../../../../host/lib/libhost.a", "../../../../../host/lib/libhost.a"},
        {"inside the package, dangling", "../../nothing", "../../nothing"},
        {"bytes libmagic does not print", "t\xc3\xa9\tx", "t\\303\\251\\011x"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = build_id + "/link" + std::to_string(++n);
        ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
        const uint64_t before = magicfile::questions_asked();
        EXPECT_EQ(magicfile::mime_type(link), "inode/symlink");
        const magicfile::MimeAnswer answer = magicfile::mime_answer(link);
        EXPECT_EQ(answer.type, "inode/symlink");
        EXPECT_EQ(answer.encoding, "binary");
        EXPECT_EQ(magicfile::describe(link), "symbolic link to " + c.shown);
        magicfile::TypeCache cache;
        EXPECT_EQ(cache.mime_type(link), "inode/symlink");
        EXPECT_FALSE(cache.is_elf(link));
        EXPECT_EQ(magicfile::questions_asked(), before) << "libmagic got the link";
    }
}

// The entries libmagic answers from their status keep those answers (an empty file is
// "inode/x-empty", as by its path), and the ones it reads keep theirs through the descriptor.
TEST(MagicLinks, RegularFilesAndOtherEntriesKeepLibmagicsAnswers) {
    TempDir t;
    write_file(t / "empty", "");
    write_file(t / "text.conf", "key = value\n");
    write_file(t / "setuid", "#!/bin/sh\necho hi\n", 04755);
    ASSERT_EQ(::chmod((t / "setuid").c_str(), 04755), 0);
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* mime;
        const char* encoding;
        const char* description_start;
    };
    const Case cases[] = {
        {t / "empty", "inode/x-empty", "binary", "empty"},
        {t / "text.conf", "text/plain", "us-ascii", "ASCII text"},
        {t / "setuid", "text/x-shellscript", "us-ascii", "setuid POSIX shell script"},
        {t / "fifo", "inode/fifo", "binary", "fifo (named pipe)"},
        {t.path(), "inode/directory", "binary", "directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const uint64_t before = magicfile::questions_asked();
        EXPECT_EQ(magicfile::mime_type(c.path), c.mime);
        const magicfile::MimeAnswer answer = magicfile::mime_answer(c.path);
        EXPECT_EQ(answer.type, c.mime);
        EXPECT_EQ(answer.encoding, c.encoding);
        EXPECT_TRUE(magicfile::describe(c.path).starts_with(c.description_start)) << magicfile::describe(c.path);
        EXPECT_EQ(magicfile::questions_asked() - before, 3u);
    }
}
