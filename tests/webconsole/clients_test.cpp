// Clients that would stop the service for everyone else: deep JSON bodies, connections that send
// a byte now and then, and many writers at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "support/openfds.hpp"
#include "tool/fs/fd.hpp"

using webtest::Json;
using webtest::Service;

namespace {

const char* const kCreate = "/api/v1/task/create";

bool alive(const Service& s) {
    int status = 0;
    return ::waitpid(s.pid(), &status, WNOHANG) == 0;
}

// Connections that send the start of a request one byte at a time, one byte per connection
// every `pause`, until stopped; each stays a slow client the whole time.
class Tricklers {
public:
    Tricklers(int port, int count, std::chrono::milliseconds pause) {
        for (int i = 0; i < count; ++i) {
            tool::fs::Fd fd = webtest::connect_loopback(port);
            if (fd) fds_.push_back(std::move(fd));
        }
        thread_ = std::thread([this, pause] {
            const std::string request = "GET /api/v1/local/task/search HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
            std::unique_lock lock(mu_);
            while (!stop_) {
                char c = sent_ < request.size() ? request[sent_] : 'x';
                for (const auto& fd : fds_) (void)::send(fd.get(), &c, 1, MSG_NOSIGNAL);
                ++sent_;
                // The pace of a slow client, not a wait for anything: a stop ends it at once.
                cv_.wait_for(lock, pause, [this] { return stop_; });
            }
        });
    }
    ~Tricklers() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    /// The connections' descriptors, still theirs.
    std::vector<int> fds() const {
        std::vector<int> numbers;
        for (const auto& fd : fds_) numbers.push_back(fd.get());
        return numbers;
    }
    /// The bytes each connection has been sent so far.
    size_t sent() {
        std::lock_guard lock(mu_);
        return sent_;
    }

private:
    std::vector<tool::fs::Fd> fds_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    size_t sent_ = 0;
    std::thread thread_;
};

// The local port of the connected socket `fd`.
int local_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    return ntohs(address.sin_port);
}

}  // namespace

TEST(HostileClientsTest, DeepJsonBodiesGetTheParseErrorAnswerAndTheServiceStaysUp) {
    Service s;
    struct Case {
        const char* route;
        size_t depth;
    };
    const Case cases[] = {{kCreate, 50000},
                          {kCreate, 100000},
                          {"/api/v1/local/report/update/t1", 50000},
                          {"/api/v1/local/report/update/t1", 100000},
                          {"/api/v1/local/task/update/t1", 50000},
                          {"/api/v1/local/task/update/t1", 100000},
                          {"/api/v1/local/task/delete", 50000},
                          {"/api/v1/local/task/delete", 100000}};
    for (const Case& c : cases) {
        for (bool objects : {false, true}) {
            std::string open, close;
            for (size_t i = 0; i < c.depth; ++i) {
                open += objects ? "{\"a\":" : "[";
                close += objects ? "}" : "]";
            }
            // The deep value sits in every field some route copies or writes out.
            const std::string deep = open + "1" + close;
            const std::string body = R"({"taskinfo_url": "http://koji/taskinfo?taskID=1", "compare_pkg": )" + deep +
                                     R"(, "task_ids": [)" + deep + R"(], "state": )" + deep +
                                     R"(, "fail_code": "1", "fail_reason": "r", "arch": )" + deep +
                                     R"(, "compatible_result_code": "0", "compatible_result_message": "m"})";
            auto res = s.post(c.route, body);
            ASSERT_TRUE(res) << c.route << " " << c.depth << " objects " << objects;
            EXPECT_EQ(res->status, 400) << c.route << " " << c.depth << " objects " << objects;
            ASSERT_TRUE(alive(s)) << c.route << " " << c.depth;
            EXPECT_EQ(s.get_json("/api/v1/local/task/search")["code"], 200) << c.route;
        }
    }
    // Ordinary bodies read exactly as before.
    Json created = s.post_json(kCreate, Json{{"taskinfo_url", "http://koji/taskinfo?taskID=7"}, {"arch", "x86_64"}});
    ASSERT_EQ(created["code"], 200) << created;
    EXPECT_EQ(s.sql("SELECT koji_task_url, arch FROM task WHERE id = '" + created["data"]["id"].get<std::string>() +
                    "'"),
              Json::parse(R"([["http://koji/taskinfo?taskID=7", "x86_64"]])"));
}

TEST(HostileClientsTest, TricklingConnectionsLeaveRoomForOrdinaryRequests) {
    Service s;
    Tricklers slow(s.port(), 32, std::chrono::milliseconds(1000));
    ASSERT_EQ(slow.fds().size(), 32u);
    std::set<int> tricklers;
    for (int fd : slow.fds()) tricklers.insert(local_port(fd));
    // Every slow connection accepted by the service (seen held by it once: on a loaded machine
    // the service may already have cut a starved one again) and sent the start of its request.
    // Told by the ports, not by a count of the service's sockets, which holds others too.
    std::set<int> accepted;
    ASSERT_TRUE(Service::wait_for(
        [&] {
            for (int peer : testsupport::tcp_peers_held(s.pid(), s.port()))
                if (tricklers.count(peer)) accepted.insert(peer);
            return slow.sent() >= 1 && accepted.size() == tricklers.size();
        },
        30))
        << accepted.size() << " accepted";
    httplib::Client c("127.0.0.1", s.port());
    c.set_connection_timeout(2);
    c.set_read_timeout(2);
    c.set_write_timeout(2);
    for (int i = 0; i < 3; ++i) {
        auto res = c.Get("/api/v1/local/task/search");
        ASSERT_TRUE(res) << "request " << i << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
    }
}

TEST(HostileClientsTest, AConnectionStillOpenAtTheDeadlineIsCut) {
    Service s({.env = {{"TARNIXER_WEBCONSOLE_CONNECTION_DEADLINE", "2"}}});
    Tricklers slow(s.port(), 2, std::chrono::milliseconds(500));
    ASSERT_EQ(slow.fds().size(), 2u);
    // The service ends both connections (the peer sees the end of the stream) while they still send.
    for (int fd : slow.fds()) {
        bool ended = Service::wait_for(
            [&] {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) return false;
                char buf[256];
                return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
            },
            30);
        EXPECT_TRUE(ended);
    }
    EXPECT_EQ(s.get_json("/api/v1/local/task/search")["code"], 200);
}

TEST(HostileClientsTest, ConcurrentCreationsAndDeletionsAllSucceed) {
    Service s;
    constexpr int kThreads = 8;
    constexpr int kRounds = 6;
    std::vector<std::vector<Json>> answers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                std::string url = "http://koji/taskinfo?taskID=" + std::to_string(t * 100 + r);
                auto created = s.post(kCreate, tool::json_dumps(Json{{"taskinfo_url", url}}));
                Json answer = created && created->status == 200 ? tool::json_loads(created->body)
                                                                : Json("no answer to create");
                answers[t].push_back(answer);
                if (!answer.is_object() || answer["code"] != 200) continue;
                auto deleted = s.post("/api/v1/local/task/delete",
                                      tool::json_dumps(Json{{"task_ids", {answer["data"]["id"]}}}));
                answers[t].push_back(deleted && deleted->status == 200 ? tool::json_loads(deleted->body)
                                                                       : Json("no answer to delete"));
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(answers[t].size(), 2u * kRounds) << "thread " << t;
        for (const Json& a : answers[t]) EXPECT_TRUE(a.is_object() && a["code"] == 200) << "thread " << t << ": " << a;
    }
    EXPECT_EQ(s.sql("SELECT count(*) FROM task"), Json::parse("[[0]]"));
}
