// download_file and the HTTP client against the test server on 127.0.0.1.
#include "tool/net/download.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "support/envvar.hpp"
#include "support/expect_error.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/config/conf.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"
#include "tool/net/http.hpp"

using namespace tool;
using testsupport::HttpReply;
using testsupport::HttpServer;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
namespace stdfs = std::filesystem;

namespace {

class Download : public ::testing::Test {
protected:
    // Repeats are counted, not waited for.
    testsupport::EnvVar pause_{"TARNIXER_DOWNLOAD_RETRY_PAUSE_SECONDS", "0.001"};
    void TearDown() override { ::unlink(settings::conf_file().c_str()); }
    void set_verify(const std::string& value) {
        write_file(settings::conf_file(), "[tarnixer]\nverifySSL = " + value + "\n");
    }
    // Entries of the directory other than `keep`: no temporary file may stay behind.
    static std::vector<std::string> others(const std::string& dir, const std::string& keep) {
        std::vector<std::string> out;
        for (auto& e : stdfs::directory_iterator(dir))
            if (e.path().filename() != keep) out.push_back(e.path().filename().string());
        return out;
    }
    // The message of the download error, or "" when none was raised.
    static std::string error_of(const std::string& url, const std::string& path) {
        try {
            download_file(url, path);
        } catch (const BaseCustomException& e) {
            return e.message;
        }
        return "";
    }
};

std::string random_bytes(size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

}  // namespace

TEST_F(Download, StoresTheBodyOfA200) {
    HttpServer server;
    std::string big = random_bytes(3 * (1 << 20) + 5);
    server.on("/a.rpm", HttpReply{200, {}, "payload"});
    server.on("/empty", HttpReply{200, {}, ""});
    server.on("/big", HttpReply{200, {}, big});
    TempDir dir;
    download_file(server.url("/a.rpm"), dir / "a.rpm");
    EXPECT_EQ(read_file(dir / "a.rpm"), "payload");
    // An existing file is replaced.
    download_file(server.url("/big"), dir / "a.rpm");
    EXPECT_TRUE(read_file(dir / "a.rpm") == big);
    download_file(server.url("/empty"), dir / "empty");
    EXPECT_TRUE(stdfs::exists(dir / "empty"));
    EXPECT_EQ(stdfs::file_size(dir / "empty"), 0u);
    // A new file gets the usual mode (0666 less the umask), not the temporary file's 0600.
    mode_t mask = ::umask(022);
    download_file(server.url("/a.rpm"), dir / "mode");
    ::umask(mask);
    EXPECT_EQ(stdfs::status(dir / "mode").permissions(), stdfs::perms(0644));
    ::unlink((dir / "mode").c_str());
    EXPECT_EQ(others(dir.path(), "a.rpm"), std::vector<std::string>{"empty"});
    EXPECT_EQ(server.requests().at(0).method, "GET");
}

TEST_F(Download, AnotherStatusIsAnErrorNamingTheUrl) {
    HttpServer server;
    server.on("/gone", HttpReply{404, {}, std::string(3 << 20, 'x')});
    TempDir dir;
    EXPECT_EQ(error_of(server.url("/gone"), dir / "new"),
              "download file error: " + server.url("/gone") + ": answered with status 404");
    EXPECT_FALSE(stdfs::exists(dir / "new"));
    write_file(dir / "old", "older content");
    EXPECT_EQ(error_of(server.url("/missing"), dir / "old"),
              "download file error: " + server.url("/missing") + ": answered with status 404");
    EXPECT_EQ(read_file(dir / "old"), "older content");
    EXPECT_TRUE(others(dir.path(), "old").empty());
    EXPECT_EQ(server.requests().size(), 2u) << "a 4xx answer is not asked again";

    // A user name and password never reach the message.
    const std::string port = std::to_string(server.port());
    std::string msg = error_of("http://fetcher:s3cret@127.0.0.1:" + port + "/gone?x=1", dir / "new");
    EXPECT_EQ(msg, "download file error: http://127.0.0.1:" + port + "/gone?x=1: answered with status 404");
}

TEST_F(Download, BrokenConnectionsTimeOutsAnd5xxAreTriedThreeTimes) {
    struct Case {
        const char* name;
        std::vector<HttpReply> replies;  // the answers in turn; the last one repeats
        bool stored;
        size_t requests;
        std::string error;  // the end of the message when not stored
    };
    const std::string body = random_bytes(200000);
    const HttpReply ok{200, {}, body};
    const HttpReply cut{200, {}, body.substr(0, 60000), body.size()};
    HttpReply stalled{200, {}, body};
    stalled.stall = 30;
    const std::vector<Case> cases = {
        {"a cut transfer, then whole", {cut, ok}, true, 2, ""},
        {"503 twice, then whole", {HttpReply{503, {}, "busy"}, HttpReply{503, {}, "busy"}, ok}, true, 3, ""},
        {"a time-out, then whole", {stalled, ok}, true, 2, ""},
        {"500 every time", {HttpReply{500, {}, "broken"}}, false, 3, ": answered with status 500"},
        {"cut every time", {cut}, false, 3, " bytes remaining to read"},
    };
    ::setenv("TARNIXER_HTTP_LOW_SPEED_TIME", "1", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        std::atomic<size_t> asked{0};
        server.on("/p.rpm", [&](const testsupport::HttpRequest&) {
            size_t n = asked++;
            return c.replies[std::min(n, c.replies.size() - 1)];
        });
        TempDir dir;
        std::string msg = error_of(server.url("/p.rpm"), dir / "p.rpm");
        EXPECT_EQ(asked.load(), c.requests);
        if (c.stored) {
            EXPECT_EQ(msg, "");
            EXPECT_TRUE(read_file(dir / "p.rpm") == body) << "from the first byte";
        } else {
            EXPECT_TRUE(msg.starts_with("download file error: " + server.url("/p.rpm") + ": ")) << msg;
            EXPECT_TRUE(msg.ends_with(c.error)) << msg;
            EXPECT_FALSE(stdfs::exists(dir / "p.rpm"));
        }
        EXPECT_TRUE(others(dir.path(), "p.rpm").empty());
    }
    ::unsetenv("TARNIXER_HTTP_LOW_SPEED_TIME");

    // A refused connection is not tried again.
    HttpServer server;
    TempDir dir;
    std::string refused = "http://127.0.0.1:" + std::to_string(HttpServer::unused_port()) + "/x";
    size_t from = read_file(log_path()).size();
    EXPECT_TRUE(error_of(refused, dir / "x").starts_with("download file error: " + refused + ": "));
    EXPECT_EQ(read_file(log_path()).find("tried again", from), std::string::npos);
}

TEST(RetryPolicy, ThePauseOfDownloadsIsASettingWithTheDefaultOfOneSecond) {
    struct Case {
        const char* text;  // nullptr: unset
        double pause;
    } cases[] = {{nullptr, 1.0}, {"0.25", 0.25}, {"3", 3.0}, {"0", 1.0}, {"-2", 1.0}, {"soon", 1.0}, {"", 1.0}};
    for (const Case& c : cases) {
        testsupport::EnvVar v("TARNIXER_DOWNLOAD_RETRY_PAUSE_SECONDS", c.text);
        EXPECT_EQ(http::kDownloadRetries.pause(), c.pause) << (c.text ? c.text : "unset");
    }
    EXPECT_EQ((http::RetryPolicy{2, 0.5}.pause()), 0.5) << "a policy without a setting keeps its own";
}

TEST_F(Download, TheBytesAreCheckedAgainstTheChecksum) {
    HttpServer server;
    server.on("/a.rpm", HttpReply{200, {}, "payload"});
    TempDir dir;
    struct Case {
        const char* name;
        http::Checksum checksum;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"sha256", {"sha256", "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5"}, true},
        {"upper-case digits", {"sha256", "239F59ED55E737C77147CF55AD0C1B030B6D7EE748A7426952F9B852D5A935E5"}, true},
        {"sha, which is sha1", {"sha", "f07e5a815613c5abeddc4b682247a4c42d8a95df"}, true},
        {"md5", {"md5", "321c3cf486ed509164edec1e1981fec8"}, true},
        {"a type of its own: unchecked", {"crc32", "00000000"}, true},
        {"another sha256", {"sha256", std::string(64, '0')}, false},
        {"a digest of another length", {"sha512", "239f59ed55e737c77147cf55ad0c1b03"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "a.rpm";
        ::unlink(path.c_str());
        size_t asked = server.requests().size();
        std::string msg;
        try {
            download_file(server.url("/a.rpm"), path, c.checksum);
        } catch (const BaseCustomException& e) {
            msg = e.message;
            EXPECT_EQ(e.code.text(), "1012");
        }
        EXPECT_EQ(stdfs::exists(path), c.stored) << msg;
        if (c.stored) {
            EXPECT_EQ(msg, "");
            EXPECT_EQ(read_file(path), "payload");
        } else {
            EXPECT_TRUE(msg.starts_with("download file error: " + server.url("/a.rpm") + ": checksum mismatch")) << msg;
        }
        EXPECT_EQ(server.requests().size(), asked + 1) << "a mismatch is not fetched again";
        EXPECT_TRUE(others(dir.path(), "a.rpm").empty());
    }
    EXPECT_NE(
        read_file(log_path()).find("package taken unchecked, unknown checksum type 'crc32': " + server.url("/a.rpm")),
        std::string::npos);
}

TEST_F(Download, AnEmptyChecksumIsTakenWithAWarningAndSizesBoundTheBody) {
    HttpServer server;
    server.on("/a.rpm", HttpReply{200, {}, "payload"});
    TempDir dir;
    const std::string path = dir / "a.rpm";
    download_file(server.url("/a.rpm"), path, http::Checksum{"sha256", ""});
    EXPECT_EQ(read_file(path), "payload");
    EXPECT_NE(
        read_file(log_path()).find("package taken unchecked, empty checksum of type 'sha256': " + server.url("/a.rpm")),
        std::string::npos);

    // The size metadata gives bounds the body; without one, the setting's bound does.
    struct Case {
        const char* name;
        std::optional<unsigned long long> size;
        const char* unknown_max;  // TARNIXER_DOWNLOAD_UNKNOWN_SIZE_MAX, nullptr: unset
        bool stored;
    };
    const Case cases[] = {
        {"the exact size", 7, nullptr, true},
        {"one byte less", 6, nullptr, false},
        {"no size, the default bound", std::nullopt, nullptr, true},
        {"no size, a bound below the body", std::nullopt, "5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        if (c.unknown_max) ::setenv("TARNIXER_DOWNLOAD_UNKNOWN_SIZE_MAX", c.unknown_max, 1);
        std::string msg;
        try {
            download_file(server.url("/a.rpm"), path, std::nullopt, c.size);
        } catch (const BaseCustomException& e) {
            msg = e.message;
        }
        ::unsetenv("TARNIXER_DOWNLOAD_UNKNOWN_SIZE_MAX");
        EXPECT_EQ(stdfs::exists(path), c.stored) << msg;
        if (!c.stored) {
            EXPECT_TRUE(msg.starts_with("download file error: " + server.url("/a.rpm") +
                                        ": the answer is larger than the "))
                << msg;
        }
        EXPECT_TRUE(others(dir.path(), "a.rpm").empty());
    }
}

TEST_F(Download, RedirectsAreFollowedOnlyToHttp) {
    HttpServer server;
    server.on("/old", HttpReply{302, {{"Location", "/new"}}, "redirect body"});
    server.on("/new", HttpReply{200, {}, "moved here"});
    server.on("/to-file", HttpReply{302, {{"Location", "file:///etc/passwd"}}, ""});
    TempDir dir;
    download_file(server.url("/old"), dir / "f");
    EXPECT_EQ(read_file(dir / "f"), "moved here");
    std::string msg = error_of(server.url("/to-file"), dir / "g");
    EXPECT_TRUE(msg.starts_with("download file error: ")) << msg;
    EXPECT_FALSE(stdfs::exists(dir / "g"));
    // Only http and https are fetched at all.
    msg = error_of("file:///etc/hostname", dir / "h");
    EXPECT_TRUE(msg.starts_with("download file error: ")) << msg;
    EXPECT_FALSE(stdfs::exists(dir / "h"));
}

TEST_F(Download, TransportFailuresRaiseAndLeaveNoPartialFile) {
    HttpServer server;
    server.on("/cut", HttpReply{200, {}, std::string(300000, 'c'), 2000000});
    TempDir dir;
    write_file(dir / "pkg.rpm", "older");
    std::string msg = error_of(server.url("/cut"), dir / "pkg.rpm");
    EXPECT_TRUE(msg.starts_with("download file error: ")) << msg;
    EXPECT_NE(msg.find("transfer closed"), std::string::npos) << msg;
    EXPECT_EQ(read_file(dir / "pkg.rpm"), "older");
    EXPECT_TRUE(others(dir.path(), "pkg.rpm").empty());

    std::string refused = "http://127.0.0.1:" + std::to_string(HttpServer::unused_port()) + "/x";
    msg = error_of(refused, dir / "r");
    EXPECT_TRUE(msg.starts_with("download file error: ")) << msg;
    EXPECT_NE(msg.find("onnect"), std::string::npos) << msg;  // the client's own text
    EXPECT_FALSE(stdfs::exists(dir / "r"));

    // The target directory does not exist: the file error names the target.
    server.on("/ok", HttpReply{200, {}, "x"});
    msg = error_of(server.url("/ok"), dir / "no/such/f");
    EXPECT_EQ(msg, "download file error: " + server.url("/ok") + ": [Errno 2] No such file or directory: '" +
                       dir / "no/such/f" + "'");
}

TEST_F(Download, StalledTransferIsAbortedByTheLowSpeedLimit) {
    HttpServer server;
    HttpReply slow{200, {}, "late"};
    slow.stall = 20;
    server.on("/slow", slow);
    ::setenv("TARNIXER_HTTP_LOW_SPEED_TIME", "1", 1);
    TempDir dir;
    std::string msg = error_of(server.url("/slow"), dir / "f");
    ::unsetenv("TARNIXER_HTTP_LOW_SPEED_TIME");
    EXPECT_TRUE(msg.starts_with("download file error: ")) << msg;
    EXPECT_FALSE(stdfs::exists(dir / "f"));
}

// A mirror that keeps dripping above the minimum rate, with no length, ends by the deadline
// (not tried again); one below the minimum rate ends by the rate watch, tried again, as before.
TEST_F(Download, ADripAboveTheMinimumRateEndsByTheDeadline) {
    struct Case {
        const char* name;
        size_t piece;  // bytes every tenth of a second
        const char* deadline;
        size_t requests;
        std::string error;
    };
    const Case cases[] = {
        {"1,100 B/s for ever", 110, "2", 1, "Operation timed out: not complete within its deadline of 2 seconds"},
        {"600 B/s", 60, "60", 3, "Operation too slow: less than 1000 bytes/sec transferred the last 1 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::EnvVar deadline("TARNIXER_HTTP_DEADLINE_SECONDS", c.deadline);
        // The rate window is one second for the slow case and left at 30 for the drip.
        testsupport::EnvVar window("TARNIXER_HTTP_MIN_RATE_SECONDS", c.requests > 1 ? "1" : nullptr);
        HttpServer server;
        std::atomic<size_t> asked{0};
        server.on("/repomd.xml", [&](const testsupport::HttpRequest&) {
            ++asked;
            HttpReply r;
            r.no_length = true;
            r.piece_pause = 0.1;
            r.stream = [&c](std::string& piece) {
                piece.assign(c.piece, ' ');
                return true;
            };
            return r;
        });
        TempDir dir;
        EXPECT_EQ(error_of(server.url("/repomd.xml"), dir / "repomd.xml"),
                  "download file error: " + server.url("/repomd.xml") + ": " + c.error);
        EXPECT_EQ(asked.load(), c.requests);
        EXPECT_TRUE(others(dir.path(), "").empty());
    }
}

// The deadline is what the minimum rate promises for the bound, with room for connecting and
// the rate windows, never past the setting; with nothing that promises an end, the setting.
TEST(HttpClient, TheDeadlineIsSizedFromTheBoundAndCappedByTheSetting) {
    http::Options o;
    o.connect_timeout = 30;
    o.low_speed_time = 60;
    o.min_rate = 1000;
    o.min_rate_time = 30;
    o.deadline = 21600;
    EXPECT_EQ(http::deadline_for(o, 4096), 240 + 5);
    EXPECT_EQ(http::deadline_for(o, 256ULL << 20), 21600) << "a document bound does not wait days";
    EXPECT_EQ(http::deadline_for(o, std::nullopt), 21600);
    EXPECT_EQ(http::deadline_for(o, ~0ULL), 21600);
    http::Options no_rate = o;
    no_rate.min_rate = 0;
    EXPECT_EQ(http::deadline_for(no_rate, 4096), 21600);
    http::Options no_abort = o;
    no_abort.low_speed_time = 0;
    EXPECT_EQ(http::deadline_for(no_abort, 4096), 21600) << "nothing bounds the wait for an answer";
    http::Options off = o;
    off.deadline = 0;
    EXPECT_EQ(http::deadline_for(off, 4096), 0);
    EXPECT_EQ(http::Options{}.deadline, 21600) << "the default: six hours";
}

TEST_F(Download, CertificateCheckFollowsVerifySSL) {
    HttpServer server(HttpServer::Scheme::https);
    server.on("/a", HttpReply{200, {}, "secret"});
    TempDir dir;
    // No configuration file: verified against the system's authorities, which do not know it.
    std::string msg = error_of(server.url("/a"), dir / "a");
    EXPECT_TRUE(msg.starts_with("download file error: ")) << msg;
    EXPECT_FALSE(stdfs::exists(dir / "a"));

    set_verify("False");
    download_file(server.url("/a"), dir / "a");
    EXPECT_EQ(read_file(dir / "a"), "secret");

    // Lower-case false is no truth value: it is taken as a CA file, which does not exist.
    set_verify("false");
    msg = error_of(server.url("/a"), dir / "b");
    EXPECT_TRUE(msg.starts_with("download file error: ")) << msg;
    EXPECT_FALSE(stdfs::exists(dir / "b"));

    // A CA file that holds the server's certificate.
    set_verify(server.certificate_file());
    download_file(server.url("/a"), dir / "c");
    EXPECT_EQ(read_file(dir / "c"), "secret");
}

TEST(HttpClient, PiecesAreBoundedAndHeadersKept) {
    HttpServer server;
    std::string big = random_bytes(5 << 20);
    server.on("/big", HttpReply{200, {{"X-Thing", "v1"}}, big});
    std::string got;
    size_t largest = 0;
    http::Result r = http::get(server.url("/big"), {}, [&](const http::Response&, std::string_view piece) {
        largest = std::max(largest, piece.size());
        got.append(piece);
        return true;
    });
    EXPECT_EQ(r.response.status, 200);
    EXPECT_EQ(r.response.header("x-thing"), std::optional<std::string>("v1"));
    EXPECT_FALSE(r.stopped);
    EXPECT_TRUE(got == big);
    EXPECT_GT(largest, 0u);
    EXPECT_LE(largest, http::kMaxPiece);

    std::string body;
    http::Options head;
    head.head = true;
    EXPECT_EQ(http::get(server.url("/missing"), head, body).status, 404);
    EXPECT_EQ(body, "");
    testsupport::expect_error<http::TransferError>(
        [&] { http::get("http://127.0.0.1:" + std::to_string(HttpServer::unused_port()), {}, body); },
        [&](const http::TransferError& e) { EXPECT_EQ(e.kind, http::TransferError::Kind::connect); });
}

TEST(HttpClient, PostSendsTheWholeBodyAtOnceAndReturnsTheAnswer) {
    HttpServer server;
    server.on("/api", [](const testsupport::HttpRequest& req) {
        return HttpReply{201, {}, "got " + std::to_string(req.body.size())};
    });
    server.on("/moved", HttpReply{302, {{"Location", "/api"}}, ""});
    http::Options options;
    options.headers = {{"Content-type", "application/json"}};
    options.timeout = 5.0;  // a server waiting for "100 Continue" would stall the request
    std::string big(300000, 'x');
    std::string answer;
    auto r = http::post(server.url("/api?key=k"), big, options, answer);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(answer, "got 300000");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api?key=k");
    EXPECT_TRUE(reqs[0].body == big);

    options.follow_redirects = false;
    EXPECT_EQ(http::post(server.url("/moved"), "{}", options, answer).status, 302);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_THROW(http::post("http://127.0.0.1:" + std::to_string(HttpServer::unused_port()), "{}", options, answer),
                 http::TransferError);
}
