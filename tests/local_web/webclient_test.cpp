// The progress client against a stand-in local web service on 127.0.0.1.
#include "local_web/webclient.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "support/expect_error.hpp"
#include "support/httpserver.hpp"
#include "tool/config/authkey.hpp"
#include "tool/exception.hpp"
#include "tool/net/http.hpp"

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using tool::Json;

namespace {

// The environment of one check process: the service's port, in_local and task_id.
struct Env {
    // Must be created before the client, which takes the port into its host when constructed. A
    // null in_local or task_id removes that variable, whereas an empty string sets it to an empty
    // value.
    explicit Env(int port, const char* in_local = "true", const char* task_id = "17") {
        setenv("TARNIXER_LOCAL_WEB_PORT", std::to_string(port).c_str(), 1);
        set("in_local", in_local);
        set("task_id", task_id);
    }
    // Removes the variables without restoring earlier values, so a test that follows starts with
    // none of them set.
    ~Env() {
        unsetenv("TARNIXER_LOCAL_WEB_PORT");
        unsetenv("in_local");
        unsetenv("task_id");
    }
    // Keeps null apart from "": the tests rely on an empty in_local still counting as set.
    static void set(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

// What one call wrote: standard output (body lines) and standard error (the log's console).
struct Written {
    std::string out, err;
};
// Runs the call with both streams captured. If it throws, the text is dropped and the exception
// passed on, so a test that needs the output of a failing call has to capture for itself.
template <class F>
Written capture(F call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        call();
    } catch (...) {
        // GoogleTest allows one capture per stream at a time, so both must be ended before
        // rethrowing or the next capture would abort the run.
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        throw;
    }
    return {testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

// The 200 here is the HTTP status; the code the client judges by stands in the body.
HttpReply json_reply(const std::string& body) { return HttpReply{200, {{"Content-Type", "application/json"}}, body}; }

// HTTP header names ignore case, so the comparison does too. The first match wins, and a missing
// header gives an empty string.
std::string header(const HttpRequest& r, const std::string& name) {
    for (auto& [k, v] : r.headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
}

}  // namespace

TEST(LocalHttpClt, OneInstanceForTheProcess) {
    EXPECT_EQ(&local_web::local_http_clt, &local_web::singleton<local_web::LocalHttpClt>());
    EXPECT_EQ(&local_web::singleton<local_web::LocalHttpClt>(), &local_web::singleton<local_web::LocalHttpClt>());
    // The port variable must be unset when this shared instance is constructed, because its host
    // is fixed from then on.
    EXPECT_EQ(local_web::local_http_clt.host, "http://127.0.0.1:5000");
}

TEST(LocalHttpClt, WithoutInLocalNothingIsSentPrintedOrLogged) {
    HttpServer server;
    server.on("/api/v1/local/task/update/17", json_reply(R"({"code": 200, "msg": "success"})"));
    // The port, the route and the task id are all usable, which leaves the missing in_local as the
    // one reason for update_task to stay silent.
    Env env(server.port(), nullptr);
    local_web::LocalHttpClt client;
    auto w = capture([&] {
        client.update_task("running");
        client.update_report("x86_64", "a.json", "a.html", 0, "ok", "q20");
    });
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, "");
    EXPECT_TRUE(server.requests().empty());
}

TEST(LocalHttpClt, EmptyInLocalPostsTheStateWithTheDayKey) {
    HttpServer server;
    server.on("/api/v1/local/task/update/17", json_reply(R"({"code": 200, "msg": "success", "data": null})"));
    // in_local is set but empty: its presence switches posting on, not its value.
    Env env(server.port(), "");
    local_web::LocalHttpClt client;
    auto w = capture([&] {
        client.update_task("running");
        // Without arguments all three fields are still sent, as empty strings.
        client.update_task();
        client.update_task("fail", "5000", "boom");
    });
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The key is calculated again and not written out, since a fixed text would stop matching when
    // the day changes.
    EXPECT_EQ(reqs[0].target, "/api/v1/local/task/update/17?key=" + tool::calc_auth_key());
    EXPECT_EQ(header(reqs[0], "Content-type"), "application/json");
    // Bodies are compared as text and not as parsed JSON, which pins the order of the keys and the
    // spaces after colons and commas.
    EXPECT_EQ(reqs[0].body, R"({"state": "running", "fail_code": "", "fail_reason": ""})");
    EXPECT_EQ(reqs[1].body, R"({"state": "", "fail_code": "", "fail_reason": ""})");
    EXPECT_EQ(reqs[2].body, R"({"state": "fail", "fail_code": "5000", "fail_reason": "boom"})");
    // Every posted body is echoed to standard output on a line of its own, in the order of the
    // calls.
    EXPECT_EQ(w.out, reqs[0].body + "\n" + reqs[1].body + "\n" + reqs[2].body + "\n");
    EXPECT_NE(w.err.find(" - update task: success, task_id 17\n"), std::string::npos) << w.err;
}

TEST(LocalHttpClt, ReportRowKeepsKeyOrderAndEscapesText) {
    HttpServer server;
    server.on("/api/v1/local/report/update/9", json_reply(R"({"code": 200, "msg": "success"})"));
    Env env(server.port(), "true", "9");
    local_web::LocalHttpClt client;
    auto w = capture([&] { client.update_report("aarch64", "r.json", "r.html", 1, "不兼容", "q20-sp3"); });
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::string body = R"({"arch": "aarch64", "json_file_name": "r.json", "html_file_name": "r.html", )"
                       R"("compatible_result_code": 1, "compatible_result_message": "\u4e0d\u517c\u5bb9", )"
                       R"("tag": "q20-sp3"})";
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(w.out, body + "\n");
    EXPECT_NE(w.err.find(" - update report: success, task_id 9\n"), std::string::npos) << w.err;
}

// The code is compared by numeric value: 200.0 counts as 200, while the text "200", null and true
// do not. A refusal is logged and not thrown.
TEST(LocalHttpClt, AnswersOtherThanTheNumber200AreLoggedAsErrors) {
    struct Case {
        const char* name;
        std::string answer;
        bool success;
    } cases[] = {
        {"number", R"({"code": 200, "msg": "success"})", true},
        {"float", R"({"code": 200.0})", true},
        {"unauthorized", R"({"code": 401, "msg": "unauthorized", "data": null})", false},
        {"text 200", R"({"code": "200", "msg": "success"})", false},
        {"null", R"({"code": null})", false},
        {"true", R"({"code": true})", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        server.on("/api/v1/local/task/update/17", json_reply(c.answer));
        server.on("/api/v1/local/report/update/17", json_reply(c.answer));
        Env env(server.port());
        local_web::LocalHttpClt client;
        auto w = capture([&] {
            client.update_task("success");
            client.update_report("x86_64", "a.json", "a.html", 0, "ok", "");
        });
        // Success and refusal share the "update task: " prefix and differ in what follows, so the
        // whole success phrase is searched for.
        bool task_ok = w.err.find("update task: success, task_id 17") != std::string::npos;
        bool report_ok = w.err.find("update report: success, task_id 17") != std::string::npos;
        EXPECT_EQ(task_ok, c.success) << w.err;
        EXPECT_EQ(report_ok, c.success) << w.err;
        if (!c.success) {
            // After a refusal the log shows the answer itself, recognisable by its opening brace.
            EXPECT_NE(w.err.find(" - update task: {"), std::string::npos) << w.err;
            EXPECT_NE(w.err.find(" - update report: {"), std::string::npos) << w.err;
        }
        // One request per call, even for refusals: an answer with the wrong code is still an
        // answer and is not tried again, although "success" is a state that is retried on
        // transport errors.
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

TEST(LocalHttpClt, FailuresReachTheCaller) {
    HttpServer server;
    // The routes give an object without a code, a list where an object is needed, a page that is
    // not JSON, and a byte that cannot occur in UTF-8. The error types expected below follow in
    // the same order.
    server.on("/api/v1/local/task/update/1", json_reply("{}"));
    server.on("/api/v1/local/task/update/2", json_reply("[200]"));
    server.on("/api/v1/local/task/update/3", HttpReply{500, {}, "<html>Internal Server Error</html>"});
    server.on("/api/v1/local/task/update/4", json_reply("{\"code\": \"\xff\"}"));
    // Decoded as UTF-8 first, so a byte order mark is text, and UTF-16 no UTF-8.
    server.on("/api/v1/local/task/update/5", json_reply("\xEF\xBB\xBF{\"code\": 200, \"msg\": \"success\"}"));
    server.on("/api/v1/local/task/update/6", json_reply("\xFF\xFE"));
    const std::string body = R"({"state": "running", "fail_code": "", "fail_reason": ""})"
                             "\n";
    struct Case {
        const char* task;
        // EXPECT_THROW needs its exception type at compile time, so each row brings a function
        // that makes the check and is handed the call to run.
        std::function<void(const std::function<void()>&)> expect_throw;
    } cases[] = {
        {"1", [](auto f) { EXPECT_THROW(f(), tool::KeyError); }},
        {"2", [](auto f) { EXPECT_THROW(f(), tool::TypeError); }},
        {"3", [](auto f) { EXPECT_THROW(f(), tool::ValueError); }},
        {"4", [](auto f) { EXPECT_THROW(f(), tool::UnicodeDecodeError); }},
        {"5",
         [](auto f) {
             testsupport::expect_error<tool::ValueError>(
                 [&] { f(); }, "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)", "read");
         }},
        {"6", [](auto f) { EXPECT_THROW(f(), tool::UnicodeDecodeError); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.task);
        Env env(server.port(), "true", c.task);
        local_web::LocalHttpClt client;
        // Captured around the check and not with capture(), which would lose the text when the
        // call throws.
        testing::internal::CaptureStdout();
        c.expect_throw([&] { client.update_task("running"); });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), body);  // printed before the answer is read
    }
}

TEST(LocalHttpClt, NoServiceOrNoTaskIdSendsAndPrintsNothing) {
    {
        // Nothing listens on this port, so the post fails in transport. The body is printed only
        // once an answer has arrived, hence the empty output.
        Env env(HttpServer::unused_port());
        local_web::LocalHttpClt client;
        testing::internal::CaptureStdout();
        EXPECT_THROW(client.update_task("running"), tool::http::TransferError);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    HttpServer server;
    server.on("/api/v1/local/task/update/", json_reply(R"({"code": 200})"));
    // in_local is set, so the client does try to post, and the missing task_id surfaces as a
    // KeyError before anything is sent.
    Env env(server.port(), "", nullptr);
    local_web::LocalHttpClt client;
    testing::internal::CaptureStdout();
    EXPECT_THROW(client.update_report("x86_64", "a", "b", 0, "", ""), tool::KeyError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(server.requests().empty());
}

// Covers which posts are repeated: the final states "success" and "fail" and the report rows get
// up to three attempts, "running" only one.
TEST(LocalHttpClt, FinalStatesAndReportRowsAreTriedThreeTimesOnTransportErrors) {
    // Each route's first answers break off (a service going down); then it answers.
    HttpServer server;
    auto flaky = [](int broken) {
        // The counter is shared through a pointer because the handler may be copied when it is
        // stored, and all copies have to count the same calls.
        auto calls = std::make_shared<int>(0);
        return [calls, broken](const HttpRequest&) {
            HttpReply reply = json_reply(R"({"code": 200, "msg": "success"})");
            // Announcing 1000 bytes and sending fewer makes the client see a broken transfer. With
            // broken at 2, calls 0 and 1 break off and call 2 is complete.
            if ((*calls)++ < broken) reply.announced_length = 1000;
            return reply;
        };
    };
    // "s2" succeeds on its third and last attempt, while "s3" uses up all three and throws. "run"
    // would succeed on a second attempt, so its exception after one request shows that there was
    // none.
    struct Case {
        const char* task;
        int broken;  // answers that break off before the good one
        std::function<void(const local_web::LocalHttpClt&)> post;
        size_t requests;
        bool posted;
    } cases[] = {
        {"s2", 2, [](auto& c) { c.update_task("success"); }, 3, true},
        {"f2", 2, [](auto& c) { c.update_task("fail", "5000", "x"); }, 3, true},
        {"r2", 2, [](auto& c) { c.update_report("x86_64", "a.json", "a.html", "0", "m", "None"); }, 3, true},
        {"s3", 3, [](auto& c) { c.update_task("success"); }, 3, false},
        {"run", 1, [](auto& c) { c.update_task("running"); }, 1, false},
    };
    for (auto& c : cases) {
        // Each case has its own task id and each route its own counter, so no case uses up the
        // broken answers of another.
        server.on(std::string("/api/v1/local/task/update/") + c.task, flaky(c.broken));
        server.on(std::string("/api/v1/local/report/update/") + c.task, flaky(c.broken));
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.task);
        Env env(server.port(), "true", c.task);
        local_web::LocalHttpClt client;
        // The server and its list of requests are shared by all cases, so only the growth since
        // this point belongs to the current one.
        size_t before = server.requests().size();
        Written w;
        if (c.posted) {
            w = capture([&] { c.post(client); });
        } else {
            // The error of the last attempt reaches the caller; capture() ends its captures and
            // passes it on.
            EXPECT_THROW(capture([&] { c.post(client); }), tool::http::TransferError);
        }
        EXPECT_EQ(server.requests().size() - before, c.requests);
        // The body is printed once, for the post that was answered.
        EXPECT_EQ(std::count(w.out.begin(), w.out.end(), '\n'), c.posted ? 1 : 0) << w.out;
    }
}

TEST(LocalHttpClt, AnInterruptedRunPostsItsFailWithTheSignal) {
    HttpServer server;
    server.on("/api/v1/local/task/update/17", json_reply(R"({"code": 200, "msg": "success"})"));
    {
        Env env(server.port());
        local_web::LocalHttpClt client;
        // The signal number is passed in by the caller and ends up only in the fail_reason text;
        // the fail_code is 5000.
        capture([&] { client.update_task_interrupted(15); });
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].body,
                  R"({"state": "fail", "fail_code": "5000", "fail_reason": "the check was interrupted by signal 15"})");
    }
    // A service that does not answer holds the ending process about two seconds, never throws.
    HttpServer mute;
    // The stall is far longer than the client is willing to wait, so the post ends without an
    // answer.
    mute.on("/api/v1/local/task/update/17", HttpReply{.stall_before = 30});
    Env env(mute.port());
    local_web::LocalHttpClt client;
    // capture() rethrows, so an exception escaping from the call would fail the test here.
    Written w = capture([&] { client.update_task_interrupted(2); });
    EXPECT_NE(w.err.find("update task: fail not posted: "), std::string::npos) << w.err;
}

TEST(LocalHttpClt, PortSettingMustBeAPortNumber) {
    // Anything but a whole number from 1 to 65535 falls back to port 5000. 65536 is one too many,
    // and "80/evil" or "5000?x=" starts with a valid number but would alter the address if it were
    // pasted in.
    for (const char* bad : {"", "0", "65536", "80/evil", "5000?x=", "-1"}) {
        setenv("TARNIXER_LOCAL_WEB_PORT", bad, 1);
        // A new client is built each time because the port is read during construction.
        EXPECT_EQ(local_web::LocalHttpClt().host, "http://127.0.0.1:5000") << bad;
    }
    setenv("TARNIXER_LOCAL_WEB_PORT", "5123", 1);
    EXPECT_EQ(local_web::LocalHttpClt().host, "http://127.0.0.1:5123");
    // There is no Env in this test to clean up, so the variable is removed by hand before other
    // tests build clients.
    unsetenv("TARNIXER_LOCAL_WEB_PORT");
}
