#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"
#include "webconsole/connections_internal.hpp"

namespace webconsole {

namespace {

// A read or write that makes no progress for this long ends its connection.
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 5;
// A kept-alive connection serves this many requests with at most this wait between them, so an
// ordinary client's connection ends long before the deadline.
constexpr size_t kKeepAliveRequests = 5;
constexpr time_t kKeepAliveSeconds = 5;
// Each connection holds one worker until it ends (at the latest at the deadline); this many lets
// slow or idle clients leave room for the others while a flood cannot exhaust the threads.
constexpr size_t kMaxWorkers = 128;
constexpr long kDefaultDeadlineSeconds = 60;

// When the job this worker runs was queued; none outside a pool's workers.
thread_local std::optional<std::chrono::steady_clock::time_point> job_queued;

int wait_ready(int sock, short events, int timeout_ms) {
    pollfd p{sock, events, 0};
    int n;
    do n = ::poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    return n;
}

int timeout_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

ssize_t receive(int sock, void* buf, size_t size, int flags) {
    ssize_t n;
    do n = ::recv(sock, buf, size, flags);
    while (n < 0 && errno == EINTR);
    return n;
}

bool socket_alive(int sock) {
    int ready = wait_ready(sock, POLLIN, 0);
    if (ready == 0) return true;
    if (ready < 0 && errno == EBADF) return false;
    char c;
    return receive(sock, &c, 1, MSG_PEEK) > 0;
}

void ip_and_port(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(sock, sa, &len) : ::getsockname(sock, sa, &len)) != 0) return;
    if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return;
    port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) ip = host;
}

// The library's socket stream, which its header does not declare: reads through a buffer of 4 KiB
// and waits at most the read or write time-out for the socket to be ready.
class SocketStream final : public httplib::Stream {
public:
    SocketStream(int sock, int read_timeout_ms, int write_timeout_ms)
        : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms), buf_(kBufSize) {}

    bool is_readable() const override { return wait_ready(sock_, POLLIN, read_timeout_ms_) > 0; }
    bool is_writable() const override {
        return wait_ready(sock_, POLLOUT, write_timeout_ms_) > 0 && socket_alive(sock_);
    }

    ssize_t read(char* ptr, size_t size) override {
        size = std::min<size_t>(size, SSIZE_MAX);
        if (off_ < len_) {
            size_t n = std::min(size, len_ - off_);
            std::memcpy(ptr, buf_.data() + off_, n);
            off_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!is_readable()) return -1;
        off_ = len_ = 0;
        if (size >= kBufSize) return receive(sock_, ptr, size, 0);
        ssize_t n = receive(sock_, buf_.data(), kBufSize, 0);
        if (n <= 0) return n;
        if (static_cast<size_t>(n) <= size) {
            std::memcpy(ptr, buf_.data(), static_cast<size_t>(n));
            return n;
        }
        std::memcpy(ptr, buf_.data(), size);
        off_ = size;
        len_ = static_cast<size_t>(n);
        return static_cast<ssize_t>(size);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        size = std::min<size_t>(size, SSIZE_MAX);
        ssize_t n;
        do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { ip_and_port(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { ip_and_port(sock_, false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    static constexpr size_t kBufSize = 4096;
    const int sock_;
    const int read_timeout_ms_;
    const int write_timeout_ms_;
    std::vector<char> buf_;
    size_t off_ = 0;
    size_t len_ = 0;
};

// Waits up to `timeout_sec` for the next request on a kept-alive connection: true once one starts
// (or the peer ends).
bool next_request(int sock, time_t timeout_sec) { return wait_ready(sock, POLLIN, timeout_ms(timeout_sec, 0)) > 0; }

// The socket the library hands over with its connection, ours to close, listed while open.
// However the loop ends it goes off the list before the close: from then on its number may be
// given to the next accept.
class HandedSocket {
public:
    HandedSocket(OpenConnections& list, int sock)
        : fd_(sock), list_(list), id_(list.add(sock, ConnectionPool::current_job_queued())) {}
    ~HandedSocket() {
        list_.remove(id_);
        ::shutdown(fd_.get(), SHUT_RDWR);
    }  // and then fd_ closes
    HandedSocket(const HandedSocket&) = delete;
    HandedSocket& operator=(const HandedSocket&) = delete;

private:
    tool::fs::Fd fd_;
    OpenConnections& list_;
    const OpenConnections::Id id_;
};

}  // namespace

// The serving (main) thread takes SIGCHLD, never a worker.
ConnectionPool::ConnectionPool(size_t max_workers) : workers_(max_workers, {SIGCHLD}) {}

ConnectionPool::~ConnectionPool() {
    try {
        shutdown();
    } catch (...) {
    }
}

void ConnectionPool::enqueue(std::function<void()> fn) {
    const auto queued = std::chrono::steady_clock::now();
    auto job = [fn = std::move(fn), queued] {
        job_queued = queued;
        fn();
        job_queued.reset();
    };
    // A connection accepted after the shutdown is still served to its end, here.
    if (!workers_.submit(job)) job();
}

void ConnectionPool::shutdown() { workers_.shutdown(true); }

size_t ConnectionPool::workers() const { return workers_.workers(); }

std::chrono::steady_clock::time_point ConnectionPool::current_job_queued() {
    return job_queued.value_or(std::chrono::steady_clock::now());
}

OpenConnections::Id OpenConnections::add(int fd, Clock::time_point accepted) {
    std::lock_guard lk(mu_);
    Id id = next_++;
    open_.emplace(id, Entry{fd, accepted});
    return id;
}

void OpenConnections::remove(Id id) {
    std::lock_guard lk(mu_);
    open_.erase(id);
}

std::vector<OpenConnections::Connection> OpenConnections::accepted_before(Clock::time_point time) const {
    std::lock_guard lk(mu_);
    std::vector<Connection> found;
    for (const auto& [id, entry] : open_)
        if (entry.accepted < time) found.push_back({id, entry.fd});
    return found;
}

size_t OpenConnections::cut(const std::vector<Connection>& connections) {
    std::lock_guard lk(mu_);
    size_t cut = 0;
    // Only a connection still listed: its socket is open until it leaves the list, so the number
    // is still its own.
    for (const Connection& c : connections) {
        auto it = open_.find(c.id);
        if (it == open_.end()) continue;
        ::shutdown(it->second.fd, SHUT_RDWR);
        ++cut;
    }
    return cut;
}

size_t OpenConnections::size() const {
    std::lock_guard lk(mu_);
    return open_.size();
}

ConnectionDeadline::ConnectionDeadline(OpenConnections& connections, std::chrono::seconds limit)
    : connections_(connections), limit_(limit) {
    watch_ = tool::start_thread({SIGCHLD}, [this] {
        std::unique_lock lk(mu_);
        while (!stopping_) {
            lk.unlock();
            sweep();
            lk.lock();
            cv_.wait_for(lk, std::chrono::seconds(1), [&] { return stopping_; });
        }
    });
}

ConnectionDeadline::~ConnectionDeadline() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (watch_.joinable()) watch_.join();
}

void ConnectionDeadline::sweep() {
    connections_.cut(connections_.accepted_before(OpenConnections::Clock::now() - limit_));
}

void WebServer::widen_listen_backlog(int backlog) {
    // listen() again on a listening socket only changes its backlog.
    if (::listen(svr_sock_, backlog) != 0) tool::throw_errno();
}

bool WebServer::process_and_close_socket(socket_t sock) {
    const HandedSocket handed(connections_, sock);
    bool ret = false;
    for (size_t count = keep_alive_max_count_;
         svr_sock_ != INVALID_SOCKET && count > 0 && next_request(sock, keep_alive_timeout_sec_); --count) {
        SocketStream stream(sock, timeout_ms(read_timeout_sec_, read_timeout_usec_),
                            timeout_ms(write_timeout_sec_, write_timeout_usec_));
        bool connection_closed = false;
        ret = process_request(stream, count == 1, connection_closed, nullptr);
        if (!ret || connection_closed) break;
    }
    return ret;
}

std::chrono::seconds connection_deadline() {
    std::string text = tool::settings::value("WEBCONSOLE_CONNECTION_DEADLINE", "");
    if (text.empty()) return std::chrono::seconds(kDefaultDeadlineSeconds);
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || n < 1)
        throw tool::ValueError("WEBCONSOLE_CONNECTION_DEADLINE is not a number of seconds: " + text);
    return std::chrono::seconds(n);
}

void configure_connections(httplib::Server& server) {
    server.set_read_timeout(kReadTimeoutSeconds);
    server.set_write_timeout(kWriteTimeoutSeconds);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.new_task_queue = [] { return new ConnectionPool(kMaxWorkers); };
}

}  // namespace webconsole
