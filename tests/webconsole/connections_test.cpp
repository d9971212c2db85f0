// The service's server in this process: which sockets the connection deadline may cut.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "harness.hpp"
#include "tool/fs/fd.hpp"
#include "webconsole/connections_internal.hpp"

using webconsole::OpenConnections;
using webtest::Service;

namespace {

// The service's server with its connection settings, answering "/" on a loopback port.
class LocalServer {
public:
    LocalServer() {
        webconsole::configure_connections(server_);
        server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the loop runs would not end it
        if (!Service::wait_for([&] { return server_.is_running(); }, 30)) throw std::runtime_error("not listening");
    }
    ~LocalServer() {
        server_.stop();
        thread_.join();
    }
    OpenConnections& open() { return server_.open_connections(); }

    // Connects a socket made beforehand, so that making it took no number the server frees meanwhile.
    void connect(int fd) const {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect");
    }

private:
    webconsole::WebServer server_;
    int port_ = -1;
    std::thread thread_;
};

tool::fs::Fd new_socket() { return tool::fs::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// True once the peer has ended the connection.
bool ended(int fd) {
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

// The status line of the answer to "GET /" on `fd`, empty when the connection ends without one.
std::string status_line(int fd) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
    std::string answer;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
}

}  // namespace

TEST(ConnectionDeadlineTest, TheCutReachesTheTimedConnectionAndNoOtherGivenItsNumber) {
    LocalServer s;
    OpenConnections& open = s.open();
    const auto later = OpenConnections::Clock::now() + std::chrono::hours(1);
    auto listed = [&](size_t n) { return Service::wait_for([&] { return open.size() == n; }, 30); };

    // A timed connection still open is cut: its peer sees the end of the stream.
    tool::fs::Fd timed = new_socket();
    s.connect(timed.get());
    ASSERT_TRUE(listed(1));
    EXPECT_EQ(open.cut(open.accepted_before(later)), 1u);
    EXPECT_TRUE(ended(timed.get()));
    timed.reset();
    ASSERT_TRUE(listed(0));

    // Between the watch's look and its cut the timed connection ends and a fresh one is given its
    // descriptor number: the cut leaves the fresh one alone. The number is free for the accept that
    // starts after the close (a waiting accept has taken its number already, hence the filler), which
    // a few tries make sure of.
    bool reused = false;
    for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
        timed = new_socket();
        tool::fs::Fd filler = new_socket(), fresh = new_socket();
        s.connect(timed.get());
        ASSERT_TRUE(listed(1));
        const auto due = open.accepted_before(later);  // the look
        ASSERT_EQ(due.size(), 1u);
        ::shutdown(timed.get(), SHUT_WR);  // the server ends it and closes its socket
        ASSERT_TRUE(ended(timed.get()));
        ASSERT_TRUE(listed(0));
        s.connect(filler.get());
        ASSERT_TRUE(listed(1));
        s.connect(fresh.get());
        ASSERT_TRUE(listed(2));
        for (const auto& c : open.accepted_before(later)) reused = reused || c.fd == due[0].fd;
        EXPECT_EQ(open.cut(due), 0u);  // the cut
        EXPECT_EQ(status_line(fresh.get()), "HTTP/1.1 200 OK") << "attempt " << attempt;
        EXPECT_EQ(status_line(filler.get()), "HTTP/1.1 200 OK") << "attempt " << attempt;
        for (tool::fs::Fd* fd : {&timed, &filler, &fresh}) fd->reset();
        ASSERT_TRUE(listed(0));
    }
    EXPECT_TRUE(reused) << "no fresh connection was given the timed one's number";
}
