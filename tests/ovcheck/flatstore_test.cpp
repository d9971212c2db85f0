// The release-pair data file: layout, replacement in place, damaged headers, modes.
#include "ovcheck/app_check/db_manage/flatstore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/bombs.hpp"
#include "support/childrun.hpp"
#include "support/filemode.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"

using testsupport::mode_of;

using ovcheck::Flatstore;
using testsupport::TempDir;

namespace {

// Checks a key-value store held in one file: an eight-byte header with the index's offset and
// length, compressed value blocks, and a compressed JSON index that maps a key to offset, length
// and type. Tests fill the file through the store or build it byte by byte, then compare raw
// bytes, answers or errors. Constructing a store sets mode 0400, so a test that writes calls
// writable between construction and the first set.
std::string bytes_of(const std::string& path) { return tool::read_file(path); }

// Most significant byte first, as the header stores its numbers: 4000 is 0x0FA0 and gives 00 00 0F
// A0.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Runs `f` as root with write permission on the file as its owner, which root has anyway.
void writable(const std::string& path) { ::chmod(path.c_str(), 0600); }

}  // namespace

TEST(Flatstore, ConstructionCreatesEmptyHeaderAndSetsMode) {
    TempDir d("fs");
    Flatstore s(d / "new.db");
    EXPECT_EQ(bytes_of(d / "new.db"), std::string(8, '\0'));
    EXPECT_EQ(mode_of(d / "new.db"), 0400u);

    testsupport::write_file(d / "old.db", "abc", 0644);
    // An existing file keeps its content, even one too short to hold a header; just its mode
    // changes, from 0644 to 0400.
    Flatstore o(d / "old.db");
    EXPECT_EQ(bytes_of(d / "old.db"), "abc");
    EXPECT_EQ(mode_of(d / "old.db"), 0400u);

    EXPECT_THROW(Flatstore(d / "missing/dir.db"), tool::OSError);
}

TEST(Flatstore, OneKeyStoreIsByteExact) {
    TempDir d("fs");
    std::string p = d / "one.db";
    Flatstore s(p);
    writable(p);
    s.set("k", "SELECT 1;");
    // The first block goes right behind the header, at offset 8, and the index follows it, so the
    // header has to name 8 plus the block's length.
    std::string block = ovcheck::zlib_compress("SELECT 1;");
    std::string index = ovcheck::zlib_compress("{\"k\": [8, " + std::to_string(block.size()) + ", \"str\"]}");
    EXPECT_EQ(bytes_of(p), be32(8 + block.size()) + be32(index.size()) + block + index);
    EXPECT_EQ(s.get("k"), "SELECT 1;");
    EXPECT_EQ(s.header().dump(), "{\"k\":[8," + std::to_string(block.size()) + ",\"str\"]}");
}

TEST(Flatstore, EmptyStoreAnswersNothingSilently) {
    TempDir d("fs");
    Flatstore s(d / "e.db");
    // An unreadable index prints an error, so silence shows that a zeroed header is taken as a
    // valid empty store.
    testing::internal::CaptureStdout();
    EXPECT_EQ(s.get("x"), std::nullopt);
    EXPECT_TRUE(s.keys().empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Flatstore, GrowthReplacementAndClear) {
    TempDir d("fs");
    std::string p = d / "g.db";
    Flatstore s(p);
    writable(p);
    s.set("a", std::string(200, 'x') + "tail");
    // The next set appends its block here and leaves the old index in place, so this size becomes
    // the offset of b.
    auto first_size = bytes_of(p).size();
    s.set("b", "second");
    auto h = s.header();
    EXPECT_EQ(h["b"][0].get<std::uint64_t>(), first_size);  // after the first index block
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), s.keys());

    // Shorter block: written over the old one, the file grows by the index only.
    auto before = bytes_of(p).size();
    auto old = s.header()["a"];
    s.set("a", "x");
    auto now = s.header()["a"];
    EXPECT_EQ(now[0], old[0]);
    EXPECT_EQ(now[1].get<std::uint64_t>(), ovcheck::zlib_compress("x").size());
    EXPECT_EQ(bytes_of(p).size(), before + ovcheck::zlib_compress(tool::json_dumps(s.header())).size());
    EXPECT_EQ(s.get("a"), "x");

    // Longer block than recorded: appended at the end.
    std::string big;
    // These varied digits compress to more than the length now recorded for a, which is that of
    // "x" and not of the first value, so the old place is too small.
    for (int i = 0; i < 500; ++i) big += std::to_string(i * 7919);
    auto end = bytes_of(p).size();
    s.set("a", big);
    EXPECT_EQ(s.header()["a"][0].get<std::uint64_t>(), end);
    EXPECT_EQ(s.get("a"), big);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), s.keys());  // replacing does not move a key

    s.set_bytes("raw", "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(s.header()["raw"][2], "bytes");
    EXPECT_EQ(s.get("raw"), "\xc3\xa9t\xc3\xa9");

    s.clear();
    EXPECT_EQ(bytes_of(p), std::string(8, '\0'));
    s.set("c", "v");
    EXPECT_EQ(s.header()["c"][0], 8);
}

TEST(Flatstore, NonAsciiKeyIsEscapedAndFound) {
    TempDir d("fs");
    std::string p = d / "u.db";
    Flatstore s(p);
    writable(p);
    s.set("caf\xc3\xa9/\xf0\x9f\x98\x80", "v");
    std::string raw = bytes_of(p);
    auto h = s.header();
    auto idx = h.begin().value();
    std::string index_text = ovcheck::zlib_decompress(raw.substr(8 + idx[1].get<size_t>()));
    // Keys are stored as ASCII: a character above U+FFFF becomes a surrogate pair, so U+1F600 is
    // written as d83d and de00.
    EXPECT_EQ(index_text,
              "{\"caf\\u00e9/\\ud83d\\ude00\": [8, " + std::to_string(idx[1].get<size_t>()) + ", \"str\"]}");
    EXPECT_EQ(s.get("caf\xc3\xa9/\xf0\x9f\x98\x80"), "v");
}

TEST(Flatstore, UnreadableIndexPrintsAndCountsAsEmpty) {
    struct Case {
        const char* name;
        std::string content;
    };
    std::string block = ovcheck::zlib_compress("{}");
    // The first case claims an index at offset 4000 in a file of 18 bytes. The third inflates
    // correctly but fails as JSON, and the last ends inside the header.
    std::vector<Case> cases = {
        {"header beyond the end", be32(4000) + be32(10) + "0123456789"},
        {"damaged index stream", be32(8) + be32(4) + "abcd"},
        {"index not JSON", be32(8) + be32(ovcheck::zlib_compress("nope").size()) + ovcheck::zlib_compress("nope")},
        {"shorter than a header", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d("fs");
        testsupport::write_file(d / "bad.db", c.content);
        auto s = Flatstore::open_readonly(d / "bad.db");
        testing::internal::CaptureStdout();
        EXPECT_EQ(s.get("k"), std::nullopt);
        EXPECT_TRUE(s.keys().empty());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
        // One line comes from get and one from keys, so the index is read anew for each call.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    }
}

TEST(Flatstore, DamagedEntriesReachTheCaller) {
    TempDir d("fs");
    std::string p = d / "x.db";
    // The index itself is readable here and the entries are wrong: k claims 999 bytes from offset
    // 8, past the end, and j gives its offset as a string. Such damage throws, whereas a damaged
    // index counts as empty.
    std::string index = ovcheck::zlib_compress("{\"k\": [8, 999, \"str\"], \"j\": [\"8\", 1, \"str\"]}");
    testsupport::write_file(p, be32(8) + be32(index.size()) + index);
    auto s = Flatstore::open_readonly(p);
    EXPECT_THROW(s.get("k"), tool::ValueError);  // block outside the file
    EXPECT_THROW(s.get("j"), tool::ValueError);  // offset not an integer
}

TEST(Flatstore, InflationBombsAreRefusedWithLittleMemory) {
    TempDir d("fs");
    // 100 MiB behind about 100 KB, once as a value block and once as the index block.
    std::string bomb = testsupport::deflated_fill(100 << 20, 15);
    // This index is sound and points to the bomb, so the first file meets the size limit in get,
    // the second while its index is read. Inflated, the data is 104857600 bytes, above the
    // 67108864 in the message.
    std::string index = ovcheck::zlib_compress("{\"k\": [8, " + std::to_string(bomb.size()) + ", \"str\"]}");
    testsupport::write_file(d / "value.db", be32(8 + bomb.size()) + be32(index.size()) + bomb + index);
    testsupport::write_file(d / "index.db", be32(8) + be32(bomb.size()) + bomb);
    // Runs in a child process so that its peak memory can be checked afterwards; exit code 0
    // stands for a true result.
    auto run = testsupport::run_in_child([&] {
        auto value = Flatstore::open_readonly(d / "value.db");
        try {
            value.get("k");
            return false;
        } catch (const tool::ValueError& e) {
            if (std::string(e.what()) != "Error while decompressing data: more than 67108864 bytes") return false;
        }
        testing::internal::CaptureStdout();
        bool empty = Flatstore::open_readonly(d / "index.db").keys().empty();
        std::string out = testing::internal::GetCapturedStdout();
        return empty && out == "error: Error while decompressing data: more than 67108864 bytes\n";
    });
    EXPECT_TRUE(run.exited && run.code == 0) << run.code << " signal " << run.signal;
    EXPECT_LT(run.peak_rss_kib, testsupport::kGibInKib);
}

TEST(Flatstore, StoreRefusesFileWithoutHeader) {
    TempDir d("fs");
    std::string p = d / "short.db";
    testsupport::write_file(p, "abc");
    Flatstore s(p);
    writable(p);
    testing::internal::CaptureStdout();
    // The constructor accepted the short file, so the refusal comes at the first write, and before
    // anything is changed: the three bytes are intact afterwards.
    EXPECT_THROW(s.set("k", "v"), tool::ValueError);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bytes_of(p), "abc");
}

TEST(Flatstore, ReadOnlyOpenNeverCreatesOrChangesMode) {
    TempDir d("fs");
    // Opening a missing file succeeds; the error comes with the first read, as an exception and
    // not as an empty answer.
    auto s = Flatstore::open_readonly(d / "none.db");
    EXPECT_THROW(s.get("k"), tool::OSError);
    EXPECT_FALSE(tool::ospath::exists(d / "none.db"));
}

// The data file belongs to the user running the checker and is 0400; that user must be able to
// look scripts up without any write permission.
TEST(Flatstore, UnprivilegedOwnerCanLookUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    TempDir d("fs");
    ::chmod(d.path().c_str(), 0755);
    std::string p = d / "user.db";
    {
        Flatstore s(p);
        writable(p);
        s.set("k", "v");
    }
    Flatstore again(p);  // back to 0400
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    pid_t pid = ::fork();
    // The user switch cannot be undone, so it happens in the child. The group is changed first,
    // since after setuid the right to do so is gone. _exit ends the child without running the
    // test's cleanup; 3 means failed setup, 2 an exception and 1 a wrong answer.
    if (pid == 0) {
        // Entered as root: the test root above may be closed to other users.
        if (::chdir(d.path().c_str()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        try {
            auto s = Flatstore::open_readonly("user.db");
            ::_exit(s.get("k") == std::optional<std::string>("v") && s.keys().size() == 1 ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status to read, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
