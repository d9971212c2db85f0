// Downloads on the test HTTP server: names from the address or the server, failures, stalls.
#include "ovcheck/utils/download.hpp"

#include <gtest/gtest.h>

#include "ovcheck/utils/exceptions.hpp"
#include "support/envvar.hpp"
#include "support/expect_error.hpp"
#include "support/httpserver.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/fs/dirs.hpp"

using namespace ovcheck;
using testsupport::HttpReply;
using testsupport::HttpServer;
using testsupport::TempDir;

namespace {

HttpReply disposition(const std::string& value, const std::string& body = "payload") {
    return HttpReply{200, {{"Content-Disposition", value}}, body};
}

}  // namespace

TEST(Download, NamesFromTheAddressOrTheServer) {
    HttpServer server;
    server.on("/f/pkg-1.0-1.x86_64.rpm", HttpReply{200, {}, "rpm bytes"});
    server.on("/f/a%20b.rpm", HttpReply{200, {}, "blank"});
    server.on("/f/a:b*c.rpm", HttpReply{200, {}, "odd"});
    server.on("/q/", disposition("attachment; filename=\"x.rpm\""));
    server.on("/up/", disposition("attachment; filename=../../y.rpm"));
    struct Case {
        std::string path, stored, body;
    } cases[] = {
        {"/f/pkg-1.0-1.x86_64.rpm?arch=x86_64", "pkg-1.0-1.x86_64.rpm", "rpm bytes"},
        {"/f/a%20b.rpm", "a b.rpm", "blank"},
        {"/f/a:b*c.rpm", "abc.rpm", "odd"},
        {"/q/", "x.rpm", "payload"},
        {"/up/", "y.rpm", "payload"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir d("ovdl");
        auto stored = Download::download(server.url(c.path), d.path());
        EXPECT_EQ(stored, d / c.stored);
        EXPECT_EQ(tool::read_file(d / c.stored), c.body);
        EXPECT_EQ(tool::fs::list_dir(d.path()).size(), 1u);  // no temporary file left
    }
}

TEST(Download, FailuresLeaveNoFile) {
    testsupport::EnvVar pause("TARNIXER_DOWNLOAD_RETRY_PAUSE_SECONDS", "0.001");  // 5xx and cut bodies repeat
    HttpServer server;
    server.on("/two/", disposition("attachment; filename=a.rpm; filename=b.rpm"));
    server.on("/none/", disposition("attachment"));
    server.on("/dots/", disposition("attachment; filename=\"..\""));
    server.on("/err404.rpm", HttpReply{404, {}, "gone"});
    server.on("/err500.rpm", HttpReply{500, {}, "broken"});
    server.on("/short.rpm", HttpReply{200, {}, "only part", 1000});
    server.on("/nolength.rpm", [](const testsupport::HttpRequest&) {
        HttpReply r{200, {}, "whole body"};
        r.no_length = true;
        return r;
    });
    for (std::string path :
         {"/two/", "/none/", "/dots/", "/err404.rpm", "/err500.rpm", "/short.rpm", "/nolength.rpm"}) {
        SCOPED_TRACE(path);
        TempDir d("ovdl");
        std::string url = server.url(path);
        testsupport::expect_error<DownloadError>([&] { Download::download(url, d.path()); }, "文件" + url + "下载失败");
        EXPECT_TRUE(tool::fs::list_dir(d.path()).empty());
    }
    TempDir d("ovdl");
    std::string url = server.url("/err404.rpm");
    testsupport::expect_error<DownloadError>([&] { Download::download(server.url("/x.rpm"), d / "missing"); },
                                             "文件" + server.url("/x.rpm") + "下载失败");
    EXPECT_FALSE(tool::ospath::lexists(d / "missing"));
    testsupport::expect_error<DownloadError>([&] { Download::request(url); }, "获取" + url + "网络数据失败");
    EXPECT_FALSE(Download::check_avalible(url));
    EXPECT_FALSE(Download::check_avalible(server.url("/err500.rpm")));
}

TEST(Download, ExistingFileOverwrittenAndDocumentsWhole) {
    HttpServer server;
    server.on("/d/data.db", HttpReply{200, {}, "new content"});
    TempDir d("ovdl");
    testsupport::write_file(d / "data.db", "old content that is longer");
    EXPECT_EQ(Download::download(server.url("/d/data.db"), d.path()), d / "data.db");
    EXPECT_EQ(tool::read_file(d / "data.db"), "new content");
    auto r = Download::request(server.url("/d/data.db"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content, "new content");
    EXPECT_EQ(r.header("content-length"), "11");
    EXPECT_TRUE(Download::check_avalible(server.url("/d/data.db")));
}

TEST(Download, TransportFailures) {
    std::string refused = "http://127.0.0.1:" + std::to_string(HttpServer::unused_port()) + "/x.rpm";
    testsupport::expect_error<DownloadError>([&] { Download::request(refused); }, "获取" + refused + "网络数据失败");
    testsupport::expect_error<DownloadError>([&] { Download::check_avalible(refused); },
                                             "检查URL" + refused + "的可用性失败");
    std::string malformed = "http://[::1/broken";
    testsupport::expect_error<DownloadError>([&] { Download::request(malformed); },
                                             "获取" + malformed + "网络数据失败");

    HttpServer https(HttpServer::Scheme::https);
    https.on("/self.rpm", HttpReply{200, {}, "secret"});
    TempDir d("ovdl");
    testsupport::expect_error<DownloadError>([&] { Download::request(https.url("/self.rpm")); },
                                             "获取" + https.url("/self.rpm") + "网络数据失败");
    testsupport::expect_error<DownloadError>([&] { Download::download(https.url("/self.rpm"), d.path()); },
                                             [](const DownloadError&) {});
    EXPECT_TRUE(tool::fs::list_dir(d.path()).empty());
}

TEST(Download, TheTimeOutIsASettingWithTheDefaultOfFiveSeconds) {
    struct Case {
        const char* text;  // nullptr: unset
        long seconds;
    } cases[] = {{nullptr, 5}, {"2", 2}, {"0", 5}, {"1.5", 5}, {"never", 5}, {"999999", 86400}};
    for (const Case& c : cases) {
        testsupport::EnvVar v("TARNIXER_OVCHECK_DOWNLOAD_TIMEOUT", c.text);
        Download d("http://127.0.0.1/x.rpm");
        EXPECT_EQ(d.session.low_speed_time, c.seconds) << (c.text ? c.text : "unset");
        EXPECT_EQ(d.session.connect_timeout, c.seconds) << (c.text ? c.text : "unset");
    }
}

TEST(Download, StalledServerIsGivenUpAndTriedThreeTimes) {
    // The stall outlasts the time-out by far: the download fails only if the client gives up.
    testsupport::EnvVar timeout("TARNIXER_OVCHECK_DOWNLOAD_TIMEOUT", "1");
    testsupport::EnvVar pause("TARNIXER_DOWNLOAD_RETRY_PAUSE_SECONDS", "0.01");
    HttpServer server;
    HttpReply stalled{200, {}, "late"};
    stalled.stall = 120;
    server.on("/stall.rpm", stalled);
    TempDir d("ovdl");
    testsupport::expect_error<DownloadError>([&] { Download::download(server.url("/stall.rpm"), d.path()); },
                                             "文件" + server.url("/stall.rpm") + "下载失败");
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_TRUE(tool::fs::list_dir(d.path()).empty());
}
