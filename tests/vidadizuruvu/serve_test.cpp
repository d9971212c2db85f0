// The fork server's own course over a socket pair: each request's child drained on both streams
// whichever it fills first, its end as the runner reports it, the request's bound, and an asker
// that goes away while its child runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vidadizuruvu/serve_internal.hpp"

namespace {

// More than a pipe holds, so that a server reading one stream to its end first never ends.
constexpr size_t kBig = 1 << 20;

// Runs in the forked child of a threaded process: only writes, signals and _exit. (No SIGSEGV:
// a sanitizer takes that one for its own report.)
int act(const std::vector<std::string>& args) {
    static char block[4096];
    const std::string& what = args.at(0);
    if (what == "both") {
        std::memset(block, 'e', sizeof block);
        for (size_t n = 0; n < kBig; n += sizeof block)
            if (::write(2, block, sizeof block) < 0) return 90;
        std::memset(block, 'o', sizeof block);
        for (size_t n = 0; n < kBig; n += sizeof block)
            if (::write(1, block, sizeof block) < 0) return 91;
        return 3;
    }
    if (what == "killed") ::raise(SIGTERM);
    if (what == "hang")
        for (;;) ::pause();
    return 0;
}

struct Server {
    int ask = -1;
    std::future<int> ended;
    Server() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        ask = fds[0];
        ended = std::async(std::launch::async, [fd = fds[1]] {
            const int status = vidadizuruvu::serve(fd, act);
            ::close(fd);
            return status;
        });
    }
    ~Server() {
        if (ask >= 0) ::close(ask);
        if (ended.valid()) ended.wait();
    }
};

TEST(Serve, RepliesCarryBothStreamsAndTheEndAsTheRunnerReportsIt) {
    struct Case {
        const char* what;
        unsigned timeout;
        int status;
        size_t out, err;
        bool timed_out;
    };
    const Case cases[] = {{"both", 0, 3, kBig, kBig, false},
                          {"killed", 0, -SIGTERM, 0, 0, false},
                          {"hang", 1, -SIGKILL, 0, 0, true},
                          {"none", 30, 0, 0, 0, false}};
    Server server;
    ASSERT_GE(server.ask, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(vidadizuruvu::send_request(server.ask, {{c.what}, {}, c.timeout}));
        const auto reply = vidadizuruvu::read_reply(server.ask);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->out, std::string(c.out, 'o'));
        EXPECT_EQ(reply->err, std::string(c.err, 'e'));
        EXPECT_EQ(reply->timed_out, c.timed_out);
    }
    // One server for every request: its end is the end of the asker's socket.
    ::shutdown(server.ask, SHUT_WR);
    EXPECT_EQ(server.ended.get(), 0);
}

TEST(Serve, AnAskerGoneWhileItsChildRunsEndsChildAndServer) {
    Server server;
    ASSERT_GE(server.ask, 0);
    ASSERT_TRUE(vidadizuruvu::send_request(server.ask, {{"hang"}, {}, 0}));
    ::close(server.ask);
    server.ask = -1;
    // The child never ends by itself: the server returns only once it has killed and reaped it.
    EXPECT_EQ(server.ended.get(), 0);
}

}  // namespace
