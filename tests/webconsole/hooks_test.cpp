// Start-up, the day-key check, static files, report files and the error answers of the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "harness.hpp"
#include "support/expect_error.hpp"
#include "tool/command.hpp"
#include "tool/config/authkey.hpp"

using webtest::Json;
using webtest::Options;
using webtest::Service;

namespace {

// Refusals are compared as whole bodies, spacing included. The 401 stands in the JSON only; the
// HTTP status sent with it is 200.
const char* const kUnauthorized = R"({"code": 401, "msg": "unauthorized", "data": null})";

// The path carries no query of its own, because send() appends one to it.
struct Request {
    const char* method;
    std::string path;
};

// One request of every kind: static, unknown, and each route.
std::vector<Request> every_route() {
    // The key check is proved only for what is listed here, so a new route needs an entry. The
    // names "abc" and "r.html" fill the variable segment of a route.
    return {{"GET", "/"},
            {"GET", "/assets/app.js"},
            {"GET", "/no/such/path"},
            {"POST", "/api/v1/task/create"},
            {"GET", "/api/v1/local/task/search"},
            {"GET", "/api/v1/local/task/abc"},
            {"GET", "/api/v1/task/abc"},
            {"POST", "/api/v1/local/task/update/abc"},
            {"POST", "/api/v1/local/task/delete"},
            {"POST", "/api/v1/local/report/update/abc"},
            {"GET", "/api/v1/files/r.html"}};
}

// The query is either empty or starts with "?", since it is joined to the path as it stands.
httplib::Result send(const Service& s, const Request& r, const std::string& query) {
    std::string target = r.path + query;
    // The method is a C string, so it is wrapped in std::string to compare its characters rather
    // than its address.
    if (std::string(r.method) == "GET") return s.get(target);
    // One body serves all the POST routes: it holds the field that creating a task reads and the
    // list that deleting reads.
    return s.post(target, R"({"taskinfo_url": "http://koji/taskinfo?taskID=1", "task_ids": ["x"]})");
}

}  // namespace

TEST(KeyCheckRoutesTest, WithSecEveryRequestNeedsTodaysKey) {
    Service s({.args = {"-sec"}});
    testsupport::write_file(s.report_dir() + "/r.html", "<p>r</p>");
    // Each entry pairs a label for failure messages with the query to append. The wrong key is 64
    // characters long, and the previous day's key comes from the same function with a time 86400
    // seconds earlier.
    const std::pair<const char*, std::string> refused[] = {
        {"no key", ""},
        {"empty key", "?key="},
        {"wrong key", "?key=" + std::string(64, 'a')},
        {"previous day's key", "?key=" + tool::calc_auth_key(std::time(nullptr) - 86400)},
        {"key in upper case", "?key=" +
                                  [] {
                                      std::string k = tool::calc_auth_key();
                                      // The cast to unsigned char is needed because toupper is
                                      // undefined for negative values other than EOF, and plain
                                      // char may be signed.
                                      for (char& c : k)
                                          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                      return k;
                                  }()},
    };
    // Eleven requests with five refused queries each make 55 refusals. Even the unknown path must
    // give the 401 body rather than a 404, which shows that the key is checked before the path is
    // looked up.
    for (const Request& r : every_route()) {
        for (const auto& [name, query] : refused) {
            auto res = send(s, r, query);
            // A Result without a response is false, and reading through it below would be invalid,
            // so the test stops here.
            ASSERT_TRUE(res) << r.path;
            EXPECT_EQ(res->status, 200) << r.method << " " << r.path << " " << name;
            EXPECT_EQ(res->body, kUnauthorized) << r.method << " " << r.path << " " << name;
        }
        auto res = send(s, r, "?key=" + tool::calc_auth_key());
        ASSERT_TRUE(res);
        // Only the refusal body is ruled out: with the right key these requests rightly end in
        // different answers, such as a 404 for the unknown path.
        EXPECT_NE(res->body, kUnauthorized) << r.method << " " << r.path;
    }
    EXPECT_EQ(s.get("/?key=" + tool::calc_auth_key())->body, "<!doctype html><title>index</title>");
    // The key never reaches the log.
    EXPECT_EQ(s.log().find(tool::calc_auth_key()), std::string::npos);
}

// With the constant that ships in the program the key protects nothing: the service says so
// once, naming the setting; a private value silences it, and so does a service without -sec.
TEST(KeyCheckRoutesTest, TheBuiltInConstantIsNamedOnce) {
    // The whole sentence is matched. If its wording changes in the program and not here, the cases
    // expecting 1 fail, while those expecting 0 would still pass.
    const std::string warning =
        "the day key is made with the built-in AUTH_KEY_CONSTANT, so any local user can compute it: set "
        "TARNIXER_AUTH_KEY_CONSTANT to a private value in the environment of the service and of its checks";
    auto count = [&](const std::string& log) {
        size_t n = 0;
        // The search resumes one character after each hit, so it ends once no further copy
        // follows. A log with two copies gives 2, an empty one 0.
        for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++n;
        return n;
    };
    struct Case {
        const char* name;
        Options options;
        // How many times the warning must stand in the log. Giving the built-in value explicitly
        // still expects 1, so it is the value that counts and not whether the variable is set.
        size_t told;
    } cases[] = {
        {"built-in constant", {.args = {"-sec"}}, 1},
        {"the built-in value given", {.args = {"-sec"}, .env = {{"TARNIXER_AUTH_KEY_CONSTANT", "Ov7rQx2mK9pT"}}}, 1},
        {"a private value", {.args = {"-sec"}, .env = {{"TARNIXER_AUTH_KEY_CONSTANT", "team-private"}}}, 0},
        {"no key check", {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service s(c.options);
        // The log is read only after the serving line is there; counted earlier, a warning still
        // to come would look like none.
        ASSERT_TRUE(Service::wait_for([&] { return s.log().find("webconsole serving on") != std::string::npos; }));
        ASSERT_TRUE(s.get("/"));  // serving: start-up has said all it says
        EXPECT_EQ(count(s.log()), c.told) << s.log();
    }
}

TEST(KeyCheckRoutesTest, WithSecTheInterfaceAddressIsPrintedOnStandardOutput) {
    Service s({.args = {"-sec"}});
    std::string out;
    // Each poll reads the output afresh into `out`, so when the wait succeeds it holds the text in
    // which the newline was found.
    ASSERT_TRUE(Service::wait_for([&] { return (out = s.standard_output()).find('\n') != std::string::npos; })) << out;
    // One line, ending in the address a browser on this host opens.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    const std::string prefix = "http://127.0.0.1:" + std::to_string(s.port());
    size_t at = out.find(prefix);
    // The length computed next relies on a real position; npos would make substr throw.
    ASSERT_NE(at, std::string::npos) << out;
    std::string target = out.substr(at + prefix.size(), out.size() - 1 - at - prefix.size());
    EXPECT_EQ(target, "/?key=" + tool::calc_auth_key());

    // The target cut from the printed line is requested as it is, so the address itself is shown
    // to work.
    auto opened = s.get(target);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 200);
    EXPECT_EQ(opened->body, "<!doctype html><title>index</title>");
    auto yesterday = s.get("/?key=" + tool::calc_auth_key(std::time(nullptr) - 86400));
    ASSERT_TRUE(yesterday);
    EXPECT_EQ(yesterday->status, 200);
    EXPECT_EQ(yesterday->body, kUnauthorized);
    EXPECT_EQ(s.log().find(tool::calc_auth_key()), std::string::npos);

    // Without the key check nothing is printed.
    Service plain;
    // An answered request shows that the service is up, so the empty output checked next is not
    // just a start still under way.
    EXPECT_EQ(plain.get("/")->status, 200);
    EXPECT_EQ(plain.standard_output(), "");
}

TEST(KeyCheckRoutesTest, OtherCommandLinesCheckNoKey) {
    // The list holds one command line, the empty one. Its type is spelled out because a bare pair
    // of braces would give the loop no element type.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}}) {
        Service s({.args = args});
        Json answer = s.get_json("/api/v1/local/task/search");
        EXPECT_EQ(answer["code"], 200) << args.size();
    }
}

TEST(StaticFilesTest, IndexAndAssetsAreServedAndNothingElse) {
    Service s;
    auto index = s.get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
    auto js = s.get("/assets/app.js");
    EXPECT_EQ(js->status, 200);
    EXPECT_EQ(js->body, "console.log('app');\n");
    EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(s.get("/assets/app.css")->get_header_value("Content-Type"), "text/css; charset=utf-8");

    // "%2e%2e" is ".." in percent-encoding, so the parent folder is asked for both plainly and
    // encoded.
    for (const char* path : {"/assets/missing.js", "/assets/subdir", "/assets/link.js", "/assets/..", "/assets/.",
                             "/assets/subdir/x", "/assets/", "/index.html", "/assets/%2e%2e", "/nothing"}) {
        std::string raw = s.raw_get(path);
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 404 Not Found\r\n")) << path;
        EXPECT_EQ(raw.find("{"), std::string::npos) << path;  // the framework's answer, not JSON
    }
}

TEST(ReportFilesTest, OnlyRegularFilesDirectlyInTheReportDirectory) {
    Service s;
    namespace fs = std::filesystem;
    testsupport::write_file(s.report_dir() + "/a-x86_64.html", "<p>report</p>");
    testsupport::write_file(s.report_dir() + "/a-x86_64.json", "{}");
    // The two Chinese characters take three bytes each in UTF-8. That is why the plain filename
    // below starts with six underscores, while filename* carries the same six bytes
    // percent-encoded.
    testsupport::write_file(s.report_dir() + "/报告 1.json", "[1]");
    fs::create_directories(s.report_dir() + "/dir");
    testsupport::write_file(s.root() + "/secret.txt", "secret");
    // The link's target is a regular file that can be read, so a check that followed links would
    // serve it.
    fs::create_symlink(s.root() + "/secret.txt", s.report_dir() + "/link.txt");
    ::mkfifo((s.report_dir() + "/fifo").c_str(), 0644);

    auto html = s.get("/api/v1/files/a-x86_64.html");
    ASSERT_TRUE(html);
    EXPECT_EQ(html->status, 200);
    EXPECT_EQ(html->body, "<p>report</p>");
    EXPECT_EQ(html->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(html->get_header_value("Content-Disposition"),
              "attachment; filename=\"a-x86_64.html\"; filename*=UTF-8''a-x86_64.html");
    EXPECT_EQ(s.get("/api/v1/files/a-x86_64.json")->body, "{}");
    // Read raw: the test client would decode the header value.
    std::string chinese = s.raw_get("/api/v1/files/%E6%8A%A5%E5%91%8A%201.json");
    EXPECT_NE(chinese.find("\r\nContent-Disposition: attachment; filename=\"______ 1.json\"; "
                           "filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.json\r\n"),
              std::string::npos)
        << chinese;
    // The blank line that ends the headers is part of the match, so the body must be exactly
    // "[1]".
    EXPECT_TRUE(chinese.ends_with("\r\n\r\n[1]")) << chinese;

    const char* kNotFound = R"({"code": 602, "msg": "file not found", "data": null})";
    // Opening a FIFO for reading normally blocks until a writer comes, so getting an answer for
    // "fifo" also shows that the service does not wait on it.
    for (const char* name : {"missing.html", "dir", "link.txt", "fifo", ".", "..", "%2e%2e", "%2E"}) {
        std::string raw = s.raw_get(std::string("/api/v1/files/") + name);
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << name;
        // Missing, wrong type and dot names all share one body, so the answer does not tell which
        // of them applied.
        EXPECT_TRUE(raw.ends_with(std::string("\r\n\r\n") + kNotFound)) << name << raw;
    }
    // A name with directory parts never matches the one-segment route.
    for (const char* path : {"/api/v1/files/dir/x", "/api/v1/files/..%2Fsecret.txt"}) {
        auto res = s.get(path);
        ASSERT_TRUE(res);
        // The word is both the outside file's content and part of the second path, so an answer
        // that echoed the path would fail too.
        EXPECT_EQ(res->body.find("secret"), std::string::npos) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
}

TEST(ErrorAnswerTest, RoutesAskedWithTheOtherMethodAre405) {
    Service s;
    // These two read as the details of a task of that name.
    for (const char* path : {"/api/v1/task/create", "/api/v1/local/task/delete"})
        EXPECT_EQ(s.get(path)->body, R"({"code": 601, "msg": "task not exists", "data": null})") << path;
    for (const char* path : {"/api/v1/local/task/update/a", "/api/v1/local/report/update/a"}) {
        auto res = s.get(path);
        EXPECT_EQ(res->status, 405) << path;
        EXPECT_EQ(res->get_header_value("Allow"), "POST") << path;
    }
    for (const char* path : {"/", "/assets/app.js", "/api/v1/local/task/search", "/api/v1/task/a", "/api/v1/files/x"})
        EXPECT_EQ(s.post(path, "{}")->status, 405) << path;
    // The result is a list of rows, so [[0]] is one row with a count of zero: none of the requests
    // above created a task.
    EXPECT_EQ(s.sql("SELECT count(*) FROM task"), webtest::Json::parse("[[0]]"));
}

TEST(ErrorAnswerTest, FaultsAreBare500sAndTheServiceGoesOn) {
    Service s;
    // The page is not a number, which makes the handler fail inside the service.
    auto res = s.get("/api/v1/local/task/search?page=abc");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "Internal Server Error");
    // cpp-httplib can put an exception's text into this header, which would show the client what
    // the bare body leaves out.
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
    EXPECT_NE(s.log().find("Exception on /api/v1/local/task/search [GET]"), std::string::npos);
    // The request log leaves the query out.
    EXPECT_EQ(s.log().find("page=abc"), std::string::npos);
    EXPECT_EQ(s.get_json("/api/v1/local/task/search")["code"], 200);
}

TEST(StartUpTest, AStoreThatIsNotADatabaseStopsTheService) {
    // The Service constructor is expected to throw when the program ends during start, with the
    // program's own error in the message. The last argument is the text for the case that nothing
    // is thrown.
    testsupport::expect_error<std::runtime_error>(
        [&] { Service s({.store = std::string(4096, 'x')}); },
        [&](const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("ended at start: OperationalError: file is not a database"),
                      std::string::npos)
                << e.what();
        },
        "the service started");
}

TEST(StartUpTest, ASecondServiceOnATakenPortEndsWithTheBindsErrorAndTheFirstKeepsEveryRequest) {
    // The first service checks keys and the second is started without "-sec". A request without a
    // key therefore tells them apart: the 401 body can only come from the first.
    Service first({.args = {"-sec"}});
    testsupport::TempDir cwd("second");
    tool::SpawnOptions options;
    options.env = tool::EnvList{{"PATH", "/usr/bin:/bin"},
                                {"TARNIXER_SYSROOT", first.root()},
                                {"TARNIXER_LOCAL_WEB_PORT", std::to_string(first.port())}};
    options.cwd = cwd.path();
    options.timeout = 60;  // far beyond its start; a second service that serves never ends by itself
    tool::ProcessResult second = tool::run_process({WEBCONSOLE_PROGRAM}, options);
    // This comes before the status check, because a run cut off by the timeout has no exit status
    // of its own to judge.
    ASSERT_FALSE(second.timed_out) << "the second service kept running";
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("OSError: [Errno 98] Address already in use: '127.0.0.1:" + std::to_string(first.port()) +
                              "'\n"),
              std::string::npos)
        << second.err;
    // The second service has its own working folder, so a "tasks" entry there could only be its
    // work; failing to bind must come before that is made.
    EXPECT_FALSE(std::filesystem::exists(cwd / "tasks"));
    // Every connection reaches the service that checks the key.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(first.get("/api/v1/local/task/search")->body, kUnauthorized) << i;
}
