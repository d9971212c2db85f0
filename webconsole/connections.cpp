#include "webconsole/connections.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "tool/exception.hpp"
#include "tool/settings.hpp"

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

// Starts `body` on a new thread that never takes SIGCHLD: the serving (main) thread handles it.
std::thread start_without_sigchld(std::function<void()> body) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    try {
        std::thread t(std::move(body));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return t;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
}

int local_port(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return -1;
}

bool has_peer(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}

}  // namespace

ConnectionPool::ConnectionPool(size_t max_workers) : max_workers_(max_workers < 1 ? 1 : max_workers) {}

ConnectionPool::~ConnectionPool() {
    try {
        shutdown();
    } catch (...) {
    }
}

void ConnectionPool::enqueue(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    jobs_.push_back(std::move(fn));
    // Every waiting connection gets a worker of its own while the bound allows.
    if (idle_ < jobs_.size() && threads_.size() < max_workers_) {
        try {
            threads_.push_back(start_without_sigchld([this] { work(); }));
        } catch (const std::system_error&) {
            // No thread to be had now: the connection waits for a running worker.
            if (threads_.empty()) throw;
        }
    }
    lk.unlock();
    cv_.notify_one();
}

void ConnectionPool::work() {
    std::unique_lock lk(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lk, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (jobs_.empty()) return;  // stopping, nothing left
        std::function<void()> fn = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        fn();
        lk.lock();
    }
}

void ConnectionPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
}

size_t ConnectionPool::workers() const {
    std::lock_guard lk(mu_);
    return threads_.size();
}

ConnectionDeadline::ConnectionDeadline(int port, std::chrono::seconds limit) : port_(port), limit_(limit) {
    watch_ = start_without_sigchld([this] {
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
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    const auto now = std::chrono::steady_clock::now();
    std::map<ino_t, std::chrono::steady_clock::time_point> seen;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
        struct stat st {};
        if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (local_port(static_cast<int>(fd)) != port_ || !has_peer(static_cast<int>(fd))) continue;
        auto known = first_seen_.find(st.st_ino);
        auto since = known == first_seen_.end() ? now : known->second;
        seen.emplace(st.st_ino, since);
        if (now - since < limit_) continue;
        // The descriptor may have been closed and reused since the stat: cut only the same socket.
        struct stat again {};
        if (::fstat(static_cast<int>(fd), &again) == 0 && again.st_ino == st.st_ino)
            ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    ::closedir(dir);
    first_seen_.swap(seen);
}

void WebServer::widen_listen_backlog(int backlog) {
    // listen() again on a listening socket only changes its backlog.
    if (::listen(svr_sock_, backlog) != 0) tool::throw_errno();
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
