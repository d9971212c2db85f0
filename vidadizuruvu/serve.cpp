#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "tool/command.hpp"
#include "tool/fs/fd.hpp"
#include "vidadizuruvu/serve_internal.hpp"

extern char** environ;

namespace vidadizuruvu {

namespace {

// Every field is a 32-bit length (or count) followed by its bytes; both ends are this library.
constexpr uint32_t kMaxCount = 1 << 16;
constexpr uint32_t kMaxText = 1u << 30;

bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        // No SIGPIPE when the other end is gone: the caller sees false and decides.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool recv_all(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void put_u32(std::string& buf, uint32_t v) { buf.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_text(std::string& buf, const std::string& s) {
    put_u32(buf, static_cast<uint32_t>(s.size()));
    buf += s;
}

bool get_u32(int fd, uint32_t& v) { return recv_all(fd, reinterpret_cast<char*>(&v), sizeof v); }
bool get_text(int fd, std::string& s) {
    uint32_t n = 0;
    if (!get_u32(fd, n) || n > kMaxText) return false;
    s.resize(n);
    return recv_all(fd, s.data(), n);
}
bool get_list(int fd, std::vector<std::string>& list) {
    uint32_t n = 0;
    if (!get_u32(fd, n) || n > kMaxCount) return false;
    list.resize(n);
    for (std::string& s : list)
        if (!get_text(fd, s)) return false;
    return true;
}

std::optional<Request> read_request(int fd) {
    Request r;
    if (!get_list(fd, r.args) || !get_list(fd, r.env) || !get_u32(fd, r.timeout_seconds)) return std::nullopt;
    return r;
}

bool send_reply(int fd, const Reply& reply) {
    std::string buf;
    put_u32(buf, static_cast<uint32_t>(reply.status));
    put_text(buf, reply.out);
    put_text(buf, reply.err);
    put_u32(buf, reply.timed_out ? 1 : 0);
    return send_all(fd, buf.data(), buf.size());
}

/// Whether the asking end of `fd` is gone. While a child runs the asker sends nothing, so
/// anything to read there is its end.
bool asker_gone(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

/// Both of the child's streams read to their end while watching the asker's end `ask_fd` and the
/// bound (`timeout_seconds`, 0 for none).
tool::Drained drain(int out_fd, int err_fd, int ask_fd, unsigned timeout_seconds, Reply& reply) {
    tool::DrainOptions options;
    if (timeout_seconds > 0)
        options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    options.watch_fd = ask_fd;
    // Bytes of a next request are left for later.
    options.stop = [ask_fd] { return asker_gone(ask_fd); };
    try {
        return tool::drain_child_output({{out_fd, &reply.out}, {err_fd, &reply.err}}, options);
    } catch (const std::exception&) {
        // No poll to be had: the child's end is waited for without it.
        return tool::Drained::done;
    }
}

/// Runs one request in a child of its own; a child that cannot be started is a failed run.
/// Nothing when the asker on `ask_fd` went away meanwhile (the child is gone too).
std::optional<Reply> run_child(int ask_fd, const Request& request,
                               const std::function<int(const std::vector<std::string>&)>& run) {
    Reply reply;
    tool::fs::Fd out_r, out_w, err_r, err_w;
    if (!tool::fs::open_pipe(out_r, out_w) || !tool::fs::open_pipe(err_r, err_w)) {
        reply.status = 127;
        reply.err = std::string("cannot make a pipe: ") + std::strerror(errno) + "\n";
        return reply;
    }
    const pid_t server = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A server killed outright (its caller's interrupt kills the whole group, but not always)
        // takes the comparison with it.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != server) ::_exit(127);
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out_w.get(), 1) < 0 || ::dup2(err_w.get(), 2) < 0) ::_exit(127);
        ::close_range(3, ~0U, 0);
        std::vector<char*> envp;
        for (const std::string& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        environ = envp.data();
        int code = 3;
        try {
            code = run(request.args);
        } catch (...) {
        }
        ::_exit(code);
    }
    out_w.reset();
    err_w.reset();
    if (pid < 0) {
        reply.status = 127;
        reply.err = std::string("cannot fork: ") + std::strerror(errno) + "\n";
    } else {
        const tool::Drained how = drain(out_r.get(), err_r.get(), ask_fd, request.timeout_seconds, reply);
        if (how != tool::Drained::done) ::kill(pid, SIGKILL);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        reply.status = tool::decode_wait_status(st);
        reply.timed_out = how == tool::Drained::timed_out;
        if (how == tool::Drained::stopped) return std::nullopt;
    }
    return reply;
}

}  // namespace

bool send_request(int fd, const Request& request) {
    std::string buf;
    for (const auto* list : {&request.args, &request.env}) {
        put_u32(buf, static_cast<uint32_t>(list->size()));
        for (const std::string& s : *list) put_text(buf, s);
    }
    put_u32(buf, request.timeout_seconds);
    return send_all(fd, buf.data(), buf.size());
}

std::optional<Reply> read_reply(int fd) {
    Reply r;
    uint32_t status = 0;
    uint32_t timed_out = 0;
    if (!get_u32(fd, status) || !get_text(fd, r.out) || !get_text(fd, r.err) || !get_u32(fd, timed_out))
        return std::nullopt;
    r.status = static_cast<int32_t>(status);
    r.timed_out = timed_out != 0;
    return r;
}

int serve(int fd, const std::function<int(const std::vector<std::string>& args)>& run) {
    for (;;) {
        std::optional<Request> request = read_request(fd);
        if (!request) return 0;
        std::optional<Reply> reply = run_child(fd, *request, run);
        if (!reply || !send_reply(fd, *reply)) return 0;
    }
}

}  // namespace vidadizuruvu
