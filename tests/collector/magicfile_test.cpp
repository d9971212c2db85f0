// libmagic answers for the collectors: links are never followed, and each thread has its own handle.
#include "collector/magicfile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/envvar.hpp"
#include "support/tempdir.hpp"

namespace magicfile = collector::magicfile;
using testsupport::TempDir;
using testsupport::write_file;

namespace {
// The test program itself, a real ELF file (/proc/self/exe is a link).
std::string self_exe() {
    char buf[4096];
    // readlink() adds no terminating zero, so the string is built from the returned length. A
    // failure returns -1 and gives an empty path.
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
    // Just the negative is pinned: an empty file must not pass for text, whatever type it is
    // given.
    EXPECT_NE(magicfile::mime_type(t / "empty.conf"), "text/plain");
    EXPECT_EQ(magicfile::describe(t / "text.conf"), "ASCII text");
    EXPECT_TRUE(magicfile::describe(t / "link").starts_with("symbolic link to text.conf"));
}

TEST(MagicFile, ElfTestMatchesTheFileProgram) {
    TempDir t;
    // Both decoys contain the letters "ELF", the second in its name too, but lack the 0x7f byte in
    // front. A search for the letters in the content or the name would take them for objects.
    write_file(t / "script", "#!/bin/sh\necho ELF \n", 0755);
    write_file(t / "ELF data", "ELF \n");
    EXPECT_TRUE(magicfile::is_elf(self_exe()));
    EXPECT_TRUE(magicfile::describe(self_exe()).starts_with("ELF 64-bit"));
    EXPECT_FALSE(magicfile::is_elf(t / "script"));
    EXPECT_FALSE(magicfile::is_elf(t / "ELF data"));
    // A path that does not exist answers false instead of throwing.
    EXPECT_FALSE(magicfile::is_elf(t / "missing"));
}

TEST(MagicFile, EveryThreadUsesItsOwnHandle) {
    TempDir t;
    write_file(t / "a.txt", "plain words\n");
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    // Odd threads ask about the text file and even ones about the program, so different questions
    // overlap. Each thread writes its own element of a vector that is no longer resized, which
    // needs no lock.
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            std::string r;
            for (int n = 0; n < 200; ++n) r = magicfile::mime_type(i % 2 ? t / "a.txt" : self_exe());
            results[i] = r;
        });
    for (auto& th : threads) th.join();
    // The expected type holds for a test program built as a position-independent executable.
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], i % 2 ? "text/plain" : "application/x-pie-executable") << i;
}

TEST(MagicFileCache, EachQuestionIsPutOncePerPathUntilCleared) {
    TempDir t;
    write_file(t / "hdr.h", "#include <stdio.h>\nstruct s { int a; };\nint f(struct s *p);\n");
    const std::string elf = self_exe();
    magicfile::TypeCache cache;
    // The counter runs on through the whole process, so only differences are compared.
    const uint64_t before = magicfile::questions_asked();
    // The direct calls ask 3 questions a round, 9 in all. The cache asks for the header's type and
    // the program's type and description once each; is_elf() after describe() adds none.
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

namespace {

// An ELF header alone (64-bit, x86-64, ET_DYN, no program headers): with no PIE flag to read,
// libmagic names it by its x bits.
std::string bare_shared_object() {
    // The literal is split because a hex escape takes all hex digits that follow: "\x7fELF" would
    // read the E as part of the number.
    std::string h = "\x7f"
                    "ELF";
    // Class, byte order and version, then nine zeros, fill the identification up to 16 bytes: 4 +
    // 3 + 9.
    h += std::string("\x02\x01\x01", 3) + std::string(9, '\0');
    // Appends the lowest byte first, as the little-endian header requires: put(62, 2) gives 3e 00.
    // The fields below bring the header to 64 bytes, the size it states for itself.
    auto put = [&h](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(3, 2), put(62, 2), put(1, 4), put(0, 8), put(0, 8), put(0, 8), put(0, 4);
    put(64, 2), put(56, 2), put(0, 2), put(64, 2), put(0, 2), put(0, 2);
    return h;
}

}  // namespace

TEST(MagicFileShared, AlikeBytesAreTypedOnceButModesAndRunsApart) {
    TempDir t;
    const std::string header = "#include <stdio.h>\nstruct s { int a; };\nint f(struct s *p);\n";
    write_file(t / "a.h", header);
    write_file(t / "copy of a.txt", header);  // the name plays no part
    write_file(t / "lib.so", bare_shared_object(), 0644);
    write_file(t / "exe.so", bare_shared_object(), 0755);
    write_file(t / "notes", "plain words\n");
    write_file(t / "empty", "");
    ASSERT_EQ(::symlink("a.h", (t / "link").c_str()), 0);
    const std::vector<std::string> paths{t / "a.h",   t / "copy of a.txt", t / "lib.so", t / "exe.so",
                                         t / "notes", t / "empty",         t / "link"};
    std::vector<std::string> alone;
    // Taken before any sharing starts, so these are libmagic's own answers to hold the shared ones
    // against.
    for (const auto& p : paths) alone.push_back(magicfile::mime_type(p) + " | " + magicfile::describe(p));
    // Entries 2 and 3 are lib.so and exe.so: the same bytes with modes 0644 and 0755.
    ASSERT_NE(alone[2], alone[3]) << "the mode no longer decides the answer: the test shows nothing";
    {
        magicfile::SharedAnswers shared;
        ASSERT_TRUE(shared.active());
        EXPECT_FALSE(magicfile::SharedAnswers().active()) << "a nested one takes over";
        const uint64_t before = magicfile::questions_asked();
        // Two rounds over seven paths with two questions make 28 calls, of which 8 + 4 = 12 may
        // reach libmagic.
        for (int round = 0; round < 2; ++round)
            for (size_t i = 0; i < paths.size(); ++i)
                EXPECT_EQ(magicfile::mime_type(paths[i]) + " | " + magicfile::describe(paths[i]), alone[i]) << paths[i];
        // Per question: the header once for both names, the object once per mode, the notes once,
        // and the empty file (typed by its status, not kept) every time; the link never.
        EXPECT_EQ(magicfile::questions_asked() - before, 2u * (1 + 2 + 1) + 2u * 2);
    }
    // The block's end has destroyed the shared answers, so a file typed before must cost a
    // question again.
    const uint64_t after = magicfile::questions_asked();
    magicfile::mime_type(t / "a.h");
    EXPECT_EQ(magicfile::questions_asked() - after, 1u) << "answers outlived their run";
    testsupport::EnvVar off("TARNIXER_MAGIC_BY_CONTENT", "0");
    EXPECT_FALSE(magicfile::SharedAnswers().active());
}

TEST(MagicFileShared, ThreadsShareAnswersAsTheyType) {
    TempDir t;
    for (int i = 0; i < 4; ++i) write_file(t / ("same" + std::to_string(i) + ".h"), "struct s { int a; };\n");
    write_file(t / "words", "plain words\n");
    // The expected answers are fetched before sharing begins, so they cannot come from the answers
    // under test.
    const std::string expect_h = magicfile::mime_type(t / "same0.h"), expect_w = magicfile::mime_type(t / "words");
    magicfile::SharedAnswers shared;
    // Whole ints, not vector<bool>: that one packs its elements into bits, and threads writing
    // neighbouring ones would race.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < wrong.size(); ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 100; ++n) {
                // Adds 1 for each wrong answer. The four names take turns by n % 4 but have equal
                // bytes, so the threads meet on the same shared answer under different paths.
                wrong[i] += magicfile::mime_type(t / ("same" + std::to_string(n % 4) + ".h")) != expect_h;
                wrong[i] += magicfile::mime_type(t / "words") != expect_w;
            }
        });
    for (auto& th : threads) th.join();
    for (size_t i = 0; i < wrong.size(); ++i) EXPECT_EQ(wrong[i], 0) << i;
}
