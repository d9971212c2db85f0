#pragma once
// How the service holds its client connections: a worker pool that grows while connections wait,
// so that idle or slow clients cannot take every worker, and a deadline after which a connection
// is cut, so that a client trickling its request cannot keep a worker for ever.
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace webconsole {

/// Runs each connection on an idle worker, or on a new one while fewer than `max_workers` run;
/// past that, connections wait in turn. Workers are started with SIGCHLD blocked.
class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(size_t max_workers);
    ~ConnectionPool() override;

    void enqueue(std::function<void()> fn) override;
    /// Lets queued connections finish, then joins every worker.
    void shutdown() override;

    size_t workers() const;

private:
    void work();

    const size_t max_workers_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

/// Cuts (shuts down both ways) every connection of the server listening on `port` that has been
/// open longer than `limit`. The server library hides its connection sockets, so they are found
/// among the process's open descriptors: sockets whose local port is `port` and that have a peer.
class ConnectionDeadline {
public:
    ConnectionDeadline(int port, std::chrono::seconds limit);
    ~ConnectionDeadline();
    ConnectionDeadline(const ConnectionDeadline&) = delete;
    ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

    /// One pass over the open descriptors (the watch thread runs it every second).
    void sweep();

private:
    const int port_;
    const std::chrono::seconds limit_;
    std::map<ino_t, std::chrono::steady_clock::time_point> first_seen_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread watch_;
};

/// The service's server: the library listens with a backlog of 5, so a burst of connections
/// (a browser opens six at once) would wait a second for the client's SYN retry.
class WebServer : public httplib::Server {
public:
    /// After binding: lets `backlog` connections wait for their accept.
    void widen_listen_backlog(int backlog);
};

/// Time-outs, keep-alive bounds and the worker pool of the service.
void configure_connections(httplib::Server& server);

/// Seconds a connection may stay open: setting WEBCONSOLE_CONNECTION_DEADLINE, default 60.
std::chrono::seconds connection_deadline();

}  // namespace webconsole
