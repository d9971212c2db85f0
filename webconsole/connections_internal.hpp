#pragma once
// How the service holds its client connections: a worker pool that grows while connections wait,
// so that idle or slow clients cannot take every worker, and a deadline after which a connection
// is cut, so that a client trickling its request cannot keep a worker for ever.
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tool/process/workerpool.hpp"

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

    /// When the job the calling thread runs was queued (for a connection: just after its accept);
    /// now on a thread that runs no job of a pool.
    static std::chrono::steady_clock::time_point current_job_queued();

private:
    tool::WorkerPool workers_;
};

/// The connections a server is serving, each with the time it was accepted. A connection leaves
/// the list before its socket is closed, so a cut never reaches a descriptor number that a newer
/// connection has been given since.
class OpenConnections {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;
    struct Connection {
        Id id;
        int fd;
    };

    Id add(int fd, Clock::time_point accepted);
    void remove(Id id);
    /// The connections accepted before `time`.
    std::vector<Connection> accepted_before(Clock::time_point time) const;
    /// Shuts down (both ways) those of `connections` still open: the peer sees the end of the
    /// stream and the serving worker's next read or write fails. Returns how many were cut.
    size_t cut(const std::vector<Connection>& connections);
    size_t size() const;

private:
    struct Entry {
        int fd;
        Clock::time_point accepted;
    };
    mutable std::mutex mu_;
    std::map<Id, Entry> open_;
    Id next_ = 0;
};

/// Cuts every connection in `connections` that has been open longer than `limit`.
class ConnectionDeadline {
public:
    ConnectionDeadline(OpenConnections& connections, std::chrono::seconds limit);
    ~ConnectionDeadline();
    ConnectionDeadline(const ConnectionDeadline&) = delete;
    ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

    /// One pass over the open connections (the watch thread runs it every second).
    void sweep();

private:
    OpenConnections& connections_;
    const std::chrono::seconds limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread watch_;
};

/// The service's server: the library listens with a backlog of 5, so a burst of connections
/// (a browser opens six at once) would wait a second for the client's SYN retry; and the library
/// hides the sockets it serves, so this server lists them for the deadline.
class WebServer : public httplib::Server {
public:
    /// After binding: lets `backlog` connections wait for their accept.
    void widen_listen_backlog(int backlog);
    OpenConnections& open_connections() { return connections_; }

private:
    // The library's connection loop (its own is out of reach), the socket listed while it is open.
    bool process_and_close_socket(socket_t sock) override;

    OpenConnections connections_;
};

/// Time-outs, keep-alive bounds and the worker pool of the service.
void configure_connections(httplib::Server& server);

/// Seconds a connection may stay open: setting WEBCONSOLE_CONNECTION_DEADLINE, default 60.
std::chrono::seconds connection_deadline();

}  // namespace webconsole
