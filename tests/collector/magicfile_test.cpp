// libmagic answers for the collectors: links are never followed, and each thread has its own handle.
#include "collector/magicfile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.hpp"

namespace magicfile = collector::magicfile;
using testsupport::TempDir;
using testsupport::write_file;

namespace {
// The test program itself, a real ELF file (/proc/self/exe is a link).
std::string self_exe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
}  // namespace

TEST(MagicFile, TypesWithoutFollowingLinks) {
    TempDir t;
    write_file(t / "text.conf", "key = value\n");
    write_file(t / "empty.conf", "");
    write_file(t / "hdr.h", "#include <stdio.h>\nstruct s { int a; };\nint f(struct s *p);\n");
    ASSERT_EQ(::symlink("text.conf", (t / "link").c_str()), 0);
    EXPECT_EQ(magicfile::mime_type(t / "text.conf"), "text/plain");
    EXPECT_EQ(magicfile::mime_type(t / "hdr.h"), "text/x-c");
    EXPECT_EQ(magicfile::mime_type(t / "link"), "inode/symlink");
    EXPECT_NE(magicfile::mime_type(t / "empty.conf"), "text/plain");
    EXPECT_EQ(magicfile::describe(t / "text.conf"), "ASCII text");
    EXPECT_TRUE(magicfile::describe(t / "link").starts_with("symbolic link to text.conf"));
}

TEST(MagicFile, ElfTestMatchesTheFileProgram) {
    TempDir t;
    write_file(t / "script", "#!/bin/sh\necho ELF \n", 0755);
    write_file(t / "ELF data", "ELF \n");
    EXPECT_TRUE(magicfile::is_elf(self_exe()));
    EXPECT_TRUE(magicfile::describe(self_exe()).starts_with("ELF 64-bit"));
    EXPECT_FALSE(magicfile::is_elf(t / "script"));
    EXPECT_FALSE(magicfile::is_elf(t / "ELF data"));
    EXPECT_FALSE(magicfile::is_elf(t / "missing"));
}

TEST(MagicFile, EveryThreadUsesItsOwnHandle) {
    TempDir t;
    write_file(t / "a.txt", "plain words\n");
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            std::string r;
            for (int n = 0; n < 200; ++n) r = magicfile::mime_type(i % 2 ? t / "a.txt" : self_exe());
            results[i] = r;
        });
    for (auto& th : threads) th.join();
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], i % 2 ? "text/plain" : "application/x-pie-executable") << i;
}

TEST(MagicFileCache, EachQuestionIsPutOncePerPathUntilCleared) {
    TempDir t;
    write_file(t / "hdr.h", "#include <stdio.h>\nstruct s { int a; };\nint f(struct s *p);\n");
    const std::string elf = self_exe();
    magicfile::TypeCache cache;
    const uint64_t before = magicfile::questions_asked();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(cache.mime_type(t / "hdr.h"), magicfile::mime_type(t / "hdr.h"));
        EXPECT_EQ(cache.describe(elf), magicfile::describe(elf));
        EXPECT_TRUE(cache.is_elf(elf));
        EXPECT_EQ(cache.mime_type(elf), magicfile::mime_type(elf));
    }
    // Three distinct questions answered from the cache, plus the nine direct ones beside them.
    EXPECT_EQ(magicfile::questions_asked() - before, 3u + 9u);
    cache.clear();
    const uint64_t cleared = magicfile::questions_asked();
    cache.mime_type(t / "hdr.h");
    EXPECT_EQ(magicfile::questions_asked() - cleared, 1u);
}
