#pragma once
// The worker as a server: started once with "--serve", it reads requests from the socket on its
// standard input and forks a child per request, so that libabigail is loaded and bound once while
// a crash still ends only the comparison that caused it. The child runs with the request's
// arguments and environment, its standard output and error captured; the answer is what a run of
// the worker program with those arguments would have given.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vidadizuruvu {

struct Request {
    std::vector<std::string> args;  // the worker's arguments, without the program name
    std::vector<std::string> env;   // "NAME=value" entries: the child's whole environment
    unsigned timeout_seconds = 0;   // the child is killed after this long; 0: no bound
};

struct Reply {
    int status = 0;  // exit status, or -signal
    std::string out, err;
    bool timed_out = false;  // killed at the request's bound
};

/// Sends one request; false when the server is gone.
bool send_request(int fd, const Request& request);
/// Reads one reply; nothing when the server ended before giving it whole.
std::optional<Reply> read_reply(int fd);

/// Serves requests from `fd` until it reaches its end (the asking process is gone): each one is
/// run by `run` in a forked child, which returns the child's exit status. Returns the server's.
/// The server never outlives the asking process, nor a child the server: an end of `fd` while a
/// child runs kills the child and ends the server, and a child dies with its server.
int serve(int fd, const std::function<int(const std::vector<std::string>& args)>& run);

}  // namespace vidadizuruvu
