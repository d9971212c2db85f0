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
#include <utility>
#include <vector>

#include "tool/fs/fd.hpp"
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
    tool::fs::Fd ask;
    std::future<int> ended;
    Server() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        ask.reset(fds[0]);
        tool::fs::Fd served(fds[1]);
        ended = std::async(std::launch::async, [served = std::move(served)]() mutable {
            const tool::fs::Fd fd = std::move(served);  // closed as serving ends, not with the future
            return vidadizuruvu::serve(fd.get(), act);
        });
    }
    ~Server() {
        ask.reset();  // the server's end, which the wait below needs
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
    ASSERT_TRUE(server.ask);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(vidadizuruvu::send_request(server.ask.get(), {{c.what}, {}, c.timeout}));
        const auto reply = vidadizuruvu::read_reply(server.ask.get());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->out, std::string(c.out, 'o'));
        EXPECT_EQ(reply->err, std::string(c.err, 'e'));
        EXPECT_EQ(reply->timed_out, c.timed_out);
    }
    // One server for every request: its end is the end of the asker's socket.
    ::shutdown(server.ask.get(), SHUT_WR);
    EXPECT_EQ(server.ended.get(), 0);
}

TEST(Serve, AnAskerGoneWhileItsChildRunsEndsChildAndServer) {
    Server server;
    ASSERT_TRUE(server.ask);
    ASSERT_TRUE(vidadizuruvu::send_request(server.ask.get(), {{"hang"}, {}, 0}));
    server.ask.reset();
    // The child never ends by itself: the server returns only once it has killed and reaped it.
    EXPECT_EQ(server.ended.get(), 0);
}

}  // namespace
