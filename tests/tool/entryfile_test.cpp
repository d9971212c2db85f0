// One file an index names, read against what the index says of it: from a local file, a body in
// memory and a download decoded while it arrives.
#include "tool/repo/entryfile.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "support/bombs.hpp"
#include "support/compress.hpp"
#include "support/expect_error.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/pytext.hpp"
#include "tool/formats/digest.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/regular.hpp"

namespace {

using testsupport::HttpReply;
using testsupport::HttpServer;
using testsupport::TempDir;
using testsupport::write_file;
using tool::repo::EntryFile;
using tool::repo::Expected;
using tool::repo::Refused;

std::string sha256_of(const std::string& bytes) {
    tool::Hasher h("sha256");
    h.update(bytes);
    return h.hex_digest();
}

const std::string kContent = std::string(5000, 'a') + "the end";

// The index's figures of `compressed` holding kContent, each one changed as a case says.
Expected figures(const std::string& compressed) {
    Expected e;
    e.shown = "http://mirror/repodata/primary.gz";
    e.digest = tool::http::Checksum{"sha256", sha256_of(compressed)};
    e.max_bytes = compressed.size();
    e.open_digest = tool::http::Checksum{"SHA256", tool::ascii_lower(sha256_of(kContent))};
    e.open_size = kContent.size();
    return e;
}

struct Case {
    const char* name;
    void (*change)(Expected&);
    std::optional<Refused::Kind> refused;  // none: read whole
    std::string text;                      // the refusal's text, up to its digests
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"as the index says", [](Expected&) {}, std::nullopt, ""},
        {"upper-case digest text", [](Expected& e) { e.digest->value = tool::ascii_upper(e.digest->value); },
         std::nullopt, ""},
        {"no figures at all",
         [](Expected& e) {
             e.digest.reset();
             e.open_digest.reset();
             e.open_size.reset();
             e.max_bytes = 1 << 20;
         },
         std::nullopt, ""},
        {"unknown digest type", [](Expected& e) { e.digest->type = "crc7"; }, std::nullopt, ""},
        {"one byte fewer allowed", [](Expected& e) { e.max_bytes -= 1; }, Refused::Kind::too_large, "larger than the "},
        {"another digest", [](Expected& e) { e.digest->value = std::string(64, '0'); }, Refused::Kind::checksum,
         "checksum mismatch: sha256 " + std::string(64, '0') + " expected, "},
        {"open size one short", [](Expected& e) { *e.open_size -= 1; }, Refused::Kind::decoded_too_large,
         "decoded larger than the " + std::to_string(kContent.size() - 1) + " bytes expected"},
        {"another open digest", [](Expected& e) { e.open_digest->value = std::string(64, 'f'); },
         Refused::Kind::decoded_checksum, "decoded checksum mismatch: SHA256 " + std::string(64, 'f') + " expected, "},
    };
    return all;
}

void expect_outcome(const Case& c, const std::function<void()>& read, const std::function<std::string()>& decoded) {
    if (!c.refused) {
        EXPECT_NO_THROW(read()) << c.name;
        EXPECT_EQ(decoded(), kContent) << c.name;
        return;
    }
    testsupport::expect_error<Refused>(read, [&](const Refused& e) {
        EXPECT_EQ(e.kind, *c.refused) << c.name;
        EXPECT_TRUE(std::string(e.what()).starts_with(c.text)) << c.name << ": " << e.what();
    });
}

TEST(EntryFile, LocalFileCopiedThenDecoded) {
    TempDir t;
    const std::string compressed = testsupport::gzip(kContent);
    write_file(t / "primary.gz", compressed);
    for (const Case& c : cases()) {
        Expected e = figures(compressed);
        c.change(e);
        EXPECT_EQ(tool::repo::unchecked(e), e.digest && e.digest->type == "crc7") << c.name;
        const std::string db = t / "primary.sqlite";
        expect_outcome(
            c,
            [&] {
                EntryFile entry(e);
                tool::fs::FileBeside copy(t / "copy.gz", 0644);
                EXPECT_EQ(entry.copy(t / "primary.gz", &copy), compressed.size());
                entry.check_served();
                tool::fs::FileBeside out(db, 0644);
                entry.decode(tool::Compression::gzip, copy.temp_path(), out);
                out.commit();
            },
            [&] { return testsupport::read_file(db); });
    }
}

// A repository's file that is its own cache, read once: the outcome of copying then decoding it,
// a wrong checksum said before the decoder's refusal of a damaged stream.
TEST(EntryFile, LocalFileCheckedAsItIsDecoded) {
    TempDir t;
    const std::string compressed = testsupport::gzip(kContent);
    write_file(t / "primary.gz", compressed);
    const std::string db = t / "primary.sqlite";
    auto read_once = [&](const Expected& e, const std::string& file) {
        EntryFile entry(e);
        const tool::fs::Fd in = tool::fs::must_open_regular(file);
        tool::fs::FileBeside out(db, 0644);
        entry.copy_and_decode(tool::Compression::gzip, in.get(), file, out);
        out.commit();
    };
    for (const Case& c : cases()) {
        Expected e = figures(compressed);
        c.change(e);
        expect_outcome(
            c, [&] { read_once(e, t / "primary.gz"); }, [&] { return testsupport::read_file(db); });
    }
    std::string damaged = compressed;
    damaged[damaged.size() / 2] ^= 0x55;
    write_file(t / "damaged.gz", damaged);
    Expected e = figures(compressed);
    testsupport::expect_error<Refused>([&] { read_once(e, t / "damaged.gz"); },
                                       [](const Refused& r) { EXPECT_EQ(r.kind, Refused::Kind::checksum); });
    e.digest = tool::http::Checksum{"sha256", sha256_of(damaged)};
    EXPECT_THROW(read_once(e, t / "damaged.gz"), tool::DecompressFailure);
}

TEST(EntryFile, BodyInMemoryDecoded) {
    const std::string compressed = testsupport::zstd(kContent);
    for (const Case& c : cases()) {
        Expected e = figures(compressed);
        c.change(e);
        std::string got;
        expect_outcome(
            c,
            [&] {
                EntryFile entry(e);
                entry.take(compressed);
                entry.check_served();
                got = entry.decode(tool::Compression::zstd, compressed);
            },
            [&] { return got; });
    }
}

// The streamed read gives the verdicts of downloading first and decoding after.
TEST(EntryFile, DownloadDecodedWhileItArrives) {
    TempDir t;
    const std::string compressed = testsupport::xz(kContent);
    HttpServer server;
    server.on("/primary.xz", HttpReply{200, {}, compressed});
    for (const Case& c : cases()) {
        Expected e = figures(compressed);
        c.change(e);
        const std::string db = t / "primary.sqlite";
        auto read = [&] {
            EntryFile entry(e);
            tool::fs::FileBeside file(t / "primary.xz", 0644), out(db, 0644);
            EXPECT_EQ(entry.fetch(server.url("/primary.xz"), {}, file, tool::Compression::xz, &out), 200);
            entry.check_served();
            entry.check_decoded();
            file.commit();
            out.commit();
        };
        // The transfer's own bound ends a longer body.
        if (c.refused == Refused::Kind::too_large)
            testsupport::expect_error<tool::http::TransferError>(read, [](const tool::http::TransferError& err) {
                EXPECT_TRUE(std::string(err.what()).find("the answer is larger than the ") != std::string::npos)
                    << err.what();
            });
        else
            expect_outcome(c, read, [&] { return testsupport::read_file(db); });
    }
}

TEST(EntryFile, DownloadFailuresInTheirOrder) {
    TempDir t;
    HttpServer server;
    const std::string compressed = testsupport::gzip(kContent);
    server.on("/missing.gz", HttpReply{404, {}, "gone"});
    server.on("/garbage.gz", HttpReply{200, {}, "not gzip at all"});
    const std::string bomb_body = testsupport::deflated_fill(tool::kInflateFloor + 1, 31);
    server.on("/bomb.gz", HttpReply{200, {}, bomb_body});
    std::atomic<int> calls = 0;
    // The first answer breaks off halfway: the second attempt starts the file and the database
    // from their first byte.
    server.on("/broken.gz", [&](const testsupport::HttpRequest&) {
        if (calls++ == 0) return HttpReply{200, {}, compressed.substr(0, compressed.size() / 2), compressed.size()};
        return HttpReply{200, {}, compressed};
    });
    auto read = [&](const std::string& path, Expected e, long* status = nullptr) {
        EntryFile entry(e);
        tool::fs::FileBeside file(t / "f.gz", 0644), out(t / "f.sqlite", 0644);
        const long got = entry.fetch(server.url(path), {}, file, tool::Compression::gzip, &out);
        if (status) *status = got;
        entry.check_served();
        entry.check_decoded();
        file.commit();
        out.commit();
    };
    Expected loose = figures(compressed);
    loose.digest.reset();
    loose.open_digest.reset();
    loose.open_size.reset();
    loose.max_bytes = 1 << 24;

    // Another status: its body is neither stored nor decoded.
    long status = 0;
    EXPECT_NO_THROW(read("/missing.gz", loose, &status));
    EXPECT_EQ(status, 404);
    EXPECT_EQ(testsupport::read_file(t / "f.gz"), "");
    EXPECT_EQ(testsupport::read_file(t / "f.sqlite"), "");

    testsupport::expect_error<tool::DecompressFailure>([&] { read("/garbage.gz", loose); },
                                                       [](const tool::DecompressFailure& f) {
                                                           EXPECT_EQ(tool::repo::decompress_failure_text(f),
                                                                     "Not a gzipped file (b'no')");
                                                       });
    // A wrong digest is said before what the decoder met.
    Expected wrong = loose;
    wrong.digest = tool::http::Checksum{"sha256", std::string(64, '1')};
    testsupport::expect_error<Refused>([&] { read("/garbage.gz", wrong); },
                                       [](const Refused& e) { EXPECT_EQ(e.kind, Refused::Kind::checksum); });
    // Past what real metadata inflates to, whatever the open size claims.
    Expected bomb = loose;
    bomb.open_size = 1ull << 40;
    testsupport::expect_error<Refused>([&] { read("/bomb.gz", bomb); },
                                       [&](const Refused& e) {
                                           EXPECT_EQ(e.kind, Refused::Kind::decoded_too_large);
                                           EXPECT_EQ(e.bound, tool::kInflateFloor);
                                       });

    EXPECT_NO_THROW(read("/broken.gz", figures(compressed)));
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(testsupport::read_file(t / "f.gz"), compressed);
    EXPECT_EQ(testsupport::read_file(t / "f.sqlite"), kContent);
}

TEST(EntryFile, DecompressFailureTexts) {
    using F = tool::DecompressFailure;
    using R = F::Reason;
    const std::vector<std::pair<F, std::string>> texts = {
        {F(tool::Compression::xz, R::truncated, 0, "x"),
         "Compressed file ended before the end-of-stream marker was reached"},
        {F(tool::Compression::gzip, R::not_format, 0, "\x01z"), "Not a gzipped file (b'\\x01z')"},
        {F(tool::Compression::bzip2, R::corrupt, 0, "bad"), "Invalid data stream"},
        {F(tool::Compression::xz, R::corrupt, 9, "Compressed data is corrupt"), "Compressed data is corrupt"},
    };
    for (const auto& [f, want] : texts) EXPECT_EQ(tool::repo::decompress_failure_text(f), want);
}

}  // namespace
