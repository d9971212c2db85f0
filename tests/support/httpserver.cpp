/*
 * Serves HTTP/1.1 on a free loopback port, plain or over TLS, from threads inside the test
 * process. One thread accepts connections and starts a worker for each; the worker reads one
 * request, records it, finds a handler, writes the reply and closes. A single mutex guards the
 * routes, folders, recorded requests, worker list and stop flag, while handlers run outside it and
 * may run at the same time. Teardown sets the flag, wakes the waits and joins the accept thread
 * before the workers.
 */
#include "support/httpserver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/tempdir.hpp"
#include "tool/fs/fd.hpp"

namespace testsupport {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test HTTP server: " + what); }

// One file of a served folder; `rel` is the request path below the folder's prefix.
HttpReply folder_reply(const std::string& dir, const std::string& rel) {
    size_t start = 0;
    // Checks each segment between slashes, the last one included: "a/../b" stops at its second
    // segment with a 404. Empty segments pass.
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string seg = rel.substr(start, end - start);
        if (seg == "." || seg == "..") return HttpReply{404, {}, "not found"};
        start = end + 1;
    }
    std::string path = dir + "/" + rel;
    const tool::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return HttpReply{404, {}, "not found"};
    HttpReply reply;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) {
            // A directory reads as an error.
            if (n < 0) return HttpReply{404, {}, "not found"};
            break;
        }
        reply.body.append(buf, static_cast<size_t>(n));
    }
    return reply;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        // Other codes get a placeholder phrase; clients go by the number.
        default: return "Status";
    }
}

// A self-signed certificate for 127.0.0.1, written as PEM; the key stays in memory.
struct Identity {
    // Both start as null, which the free functions accept, so the destructor also works after
    // make_identity throws halfway.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Passes the certificate as both issuer and subject. The "hash" key identifier is computed from
// the subject's public key, so that key must be set before this is called.
void add_ext(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("certificate extension");
    // Adds a copy, so the extension built here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

void make_identity(Identity& id) {
    id.key = EVP_EC_gen("prime256v1");
    if (!id.key) fail("key generation");
    id.cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), static_cast<long>(::getpid()));
    // Valid from an hour ago, which tolerates a small clock difference, until 86400 seconds (one
    // day) from now.
    X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), 86400);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME* name = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, as a self-signed certificate needs. With CA:TRUE a
    // client can load this one certificate as its trust anchor.
    X509_set_issuer_name(id.cert, name);
    add_ext(id.cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(id.cert, NID_subject_key_identifier, "hash");
    // Clients that connect by address match it against this entry, not against the common name.
    add_ext(id.cert, NID_subject_alt_name, "IP:127.0.0.1");
    // Signing comes last because the signature covers every field and extension set above.
    if (!X509_sign(id.cert, id.key, EVP_sha256())) fail("certificate signing");
}

}  // namespace

// State shared by the accept thread, the workers and the test's own threads. The constructor sets
// the sockets, port, scheme and TLS context before the accept thread starts, so they are read
// without the lock; the routes, folders, seen, workers and stopping members need mu.
struct HttpServer::Impl {
    Scheme scheme;
    tool::fs::Fd listen_fd;
    tool::fs::Fd wake_read, wake_write;  // a write ends the accept loop
    int port = 0;
    TempDir dir{"httpd"};
    std::string cert_file;
    Identity identity;
    SSL_CTX* ctx = nullptr;

    mutable std::mutex mu;
    // The delays in replies wait on this instead of sleeping, so the destructor can cut them
    // short.
    std::condition_variable stop_cv;
    bool stopping = false;
    std::map<std::string, HttpHandler> routes;
    std::map<std::string, std::string> folders;  // prefix -> directory
    std::vector<HttpRequest> seen;
    // Finished threads stay in the list until the destructor joins them.
    std::vector<std::thread> workers;
    std::thread acceptor;

    // One connection: plain socket or TLS over it.
    struct Conn {
        tool::fs::Fd fd;
        SSL* ssl = nullptr;
        // The TLS close goes out before the socket closes with the member.
        ~Conn() {
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
        }
        // Folds end of stream and errors into -1, so callers need only test for a positive count.
        long read(char* buf, size_t n) {
            if (ssl) {
                int r = SSL_read(ssl, buf, static_cast<int>(n));
                return r > 0 ? r : -1;
            }
            ssize_t r = ::recv(fd.get(), buf, n, 0);
            return r > 0 ? r : -1;
        }
        // Sends at most 64 KiB at a time and moves on by what was accepted: 150000 bytes go out as
        // 65536, 65536 and 18928 when no write is short. Returns false once the peer is gone.
        bool write_all(const std::string& data) {
            size_t off = 0;
            while (off < data.size()) {
                size_t chunk = std::min<size_t>(data.size() - off, 1 << 16);
                long w;
                if (ssl)
                    w = SSL_write(ssl, data.data() + off, static_cast<int>(chunk));
                else
                    w = ::send(fd.get(), data.data() + off, chunk, MSG_NOSIGNAL);
                if (w <= 0) return false;
                off += static_cast<size_t>(w);
            }
            return true;
        }
    };

    // Handles one connection from handshake to close. Returning early drops the client without a
    // reply, or with a partial one; Conn's destructor then cleans up.
    void serve(tool::fs::Fd fd) {
        Conn c{std::move(fd)};
        if (ctx) {
            c.ssl = SSL_new(ctx);
            SSL_set_fd(c.ssl, c.fd.get());
            if (SSL_accept(c.ssl) <= 0) {
                ERR_clear_error();
                SSL_free(c.ssl);
                // Cleared so that Conn's destructor neither shuts down a session that was never
                // established nor frees it twice.
                c.ssl = nullptr;
                return;  // e.g. the client refused the certificate
            }
        }
        std::string head;
        char buf[4096];
        // A read can bring the start of the body along with the head; that part is picked up again
        // below.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            long n = c.read(buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
        }
        HttpRequest req;
        size_t eol = head.find("\r\n");
        std::string line = head.substr(0, eol);
        // The target lies between the first and the last space, so "GET /a b HTTP/1.1" gives "/a
        // b". A line with fewer than two spaces ends the connection.
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return;
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = eol + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == pos || e == std::string::npos) break;
            std::string h = head.substr(pos, e - pos);
            size_t colon = h.find(':');
            if (colon != std::string::npos) {
                // Skips the spaces after the colon: "Host: x" is stored as "Host" and "x". A
                // header without a value gets an empty string.
                size_t v = h.find_first_not_of(' ', colon + 1);
                req.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
            }
            pos = e + 2;
        }
        // The body announced by Content-Length (POST requests).
        size_t body_start = head.find("\r\n\r\n") + 4;
        size_t want = 0;
        // Header names compare without regard to case. Without this header want stays 0 and no
        // more is read; if it is repeated, the last one counts.
        for (auto& [k, v] : req.headers)
            if (strcasecmp(k.c_str(), "Content-Length") == 0) want = std::strtoul(v.c_str(), nullptr, 10);
        req.body = head.substr(body_start);
        while (req.body.size() < want) {
            long n = c.read(buf, sizeof buf);
            if (n <= 0) return;
            req.body.append(buf, static_cast<size_t>(n));
        }
        // Copied out under the lock and called after its release, so a handler may itself call
        // on() or requests(), which take the same mutex.
        HttpHandler handler;
        {
            std::lock_guard lk(mu);
            // Recorded before the reply is made, so a client that has its answer finds its request
            // in requests(). A request cut off in its body is not recorded.
            seen.push_back(req);
            // The query is left out of the lookup: "/a?x=1" finds the route "/a", while the
            // recorded target keeps it. An exact route wins over a folder.
            auto it = routes.find(req.target.substr(0, req.target.find('?')));
            if (it != routes.end()) {
                handler = it->second;
            } else {
                std::string path = req.target.substr(0, req.target.find('?'));
                // std::map orders prefixes so that a longer one sorts after its own prefix.
                for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
                    // Matches only at the start of the path. With "/repo/" and "/repo/debug/"
                    // registered, "/repo/debug/x" reaches the longer prefix first and leaves "x"
                    // as the relative path.
                    if (path.rfind(f->first, 0) != 0) continue;
                    handler = [rel = path.substr(f->first.size()), dir = f->second](const HttpRequest&) {
                        return folder_reply(dir, rel);
                    };
                    break;
                }
            }
        }
        HttpReply reply;
        if (handler)
            reply = handler(req);
        else
            reply = HttpReply{404, {}, "not found"};
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        // A streamed body has no size known beforehand, so it goes out chunked. With no_length
        // neither header is sent, and only the close marks the end of the body.
        const bool chunked = reply.stream && !reply.no_length;
        if (chunked)
            out += "Transfer-Encoding: chunked\r\n";
        else if (!reply.no_length)
            out += "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n";
        out += "Connection: close\r\n";
        for (auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "\r\n";
        // This delay holds back the whole reply; the one after the head has been sent holds back
        // only the body. Both end at once when the server stops.
        if (reply.stall_before > 0) {
            std::unique_lock lk(mu);
            stop_cv.wait_for(lk, std::chrono::duration<double>(reply.stall_before), [this] { return stopping; });
            if (stopping) return;
        }
        if (!c.write_all(out)) return;
        if (reply.stall > 0) {
            std::unique_lock lk(mu);
            stop_cv.wait_for(lk, std::chrono::duration<double>(reply.stall), [this] { return stopping; });
            if (stopping) return;
        }
        if (reply.stream && req.method != "HEAD") {
            char size[32];
            // The piece is emptied before each call. When the stream returns false the loop ends,
            // and anything it put in the piece by then is not sent.
            for (std::string piece; (piece.clear(), reply.stream(piece));) {
                // An empty piece sent as a chunk would have size 0, which marks the end of a
                // chunked body.
                if (piece.empty()) continue;
                // Chunk sizes are hexadecimal: a piece of 26 bytes is preceded by "1a".
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                if (!c.write_all(chunked ? size + piece + "\r\n" : piece)) return;
                if (reply.piece_pause > 0) {
                    std::unique_lock lk(mu);
                    stop_cv.wait_for(lk, std::chrono::duration<double>(reply.piece_pause), [this] { return stopping; });
                }
                {
                    // Looked at after every piece sent, so even an endless stream ends when the
                    // server is torn down.
                    std::lock_guard lk(mu);
                    if (stopping) return;
                }
            }
            if (chunked) c.write_all("0\r\n\r\n");
            return;
        }
        // A HEAD request gets the same headers, the length included, but no body.
        if (req.method != "HEAD") c.write_all(reply.body);
        if (reply.announced_length) {
            // Break the transfer off without a TLS close: the peer sees the stream end early.
            if (c.ssl) {
                SSL_free(c.ssl);
                // Keeps Conn's destructor from sending the TLS close after all, or freeing the
                // session again.
                c.ssl = nullptr;
            }
            ::shutdown(c.fd.get(), SHUT_RDWR);
        }
    }

    void accept_loop() {
        for (;;) {
            // Waits without a timeout; the second descriptor is the wake pipe, whose byte from the
            // destructor ends the loop.
            pollfd p[2] = {{listen_fd.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            tool::fs::Fd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd) continue;
            std::lock_guard lk(mu);
            // Tested under the lock that the destructor sets it with, so no worker starts once
            // stopping is seen.
            if (stopping) return;
            workers.emplace_back([this, fd = std::move(fd)]() mutable {
                try {
                    // An exception leaving a thread function would terminate the test process;
                    // here a throwing handler only costs its connection.
                    serve(std::move(fd));
                } catch (...) {
                }
            });
        }
    }
};

// Ignores SIGPIPE for the whole process, because SSL_write cannot be given MSG_NOSIGNAL as send
// is. The setting stays after the server is gone.
HttpServer::HttpServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
    ::signal(SIGPIPE, SIG_IGN);
    Impl& s = *impl_;
    s.scheme = scheme;
    if (scheme == Scheme::https) {
        make_identity(s.identity);
        s.cert_file = s.dir / "server.pem";
        FILE* f = std::fopen(s.cert_file.c_str(), "w");
        if (!f) fail("cannot write " + s.cert_file);
        PEM_write_X509(f, s.identity.cert);
        std::fclose(f);
        s.ctx = SSL_CTX_new(TLS_server_method());
        if (!s.ctx || SSL_CTX_use_certificate(s.ctx, s.identity.cert) != 1 ||
            SSL_CTX_use_PrivateKey(s.ctx, s.identity.key) != 1)
            fail("TLS set-up");
    }
    s.listen_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.listen_fd) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname reads back which.
    addr.sin_port = 0;
    if (::bind(s.listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.listen_fd.get(), 64) != 0)
        fail("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(s.listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin_port);
    if (!tool::fs::open_pipe(s.wake_read, s.wake_write)) fail("pipe");
    // Started last, when all it reads is set and nothing after it can throw. The reference stays
    // valid because Impl lives on the heap.
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

// The order matters: flag, wake-ups, accept thread, workers, and only then the descriptors and TLS
// context those threads use.
HttpServer::~HttpServer() {
    Impl& s = *impl_;
    {
        std::lock_guard lk(s.mu);
        // Set under the mutex so that a worker about to wait cannot miss the notification.
        s.stopping = true;
    }
    s.stop_cv.notify_all();
    char x = 1;
    (void)!::write(s.wake_write.get(), &x, 1);
    // Once this thread has ended, nothing adds to the worker list.
    s.acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(s.mu);
        // The threads are joined without the lock, since a worker may need it to finish.
        workers.swap(s.workers);
    }
    for (auto& w : workers) w.join();
    s.listen_fd.reset();
    s.wake_read.reset();
    s.wake_write.reset();
    if (s.ctx) SSL_CTX_free(s.ctx);
}

void HttpServer::on(const std::string& path, HttpHandler handler) {
    std::lock_guard lk(impl_->mu);
    // A second call for the same path replaces the handler, also while the server is running.
    impl_->routes[path] = std::move(handler);
}

void HttpServer::on(const std::string& path, HttpReply reply) {
    // The handler keeps its own copy of the reply and returns a fresh one for each request.
    on(path, [reply](const HttpRequest&) { return reply; });
}

void HttpServer::on_folder(const std::string& prefix, const std::string& dir) {
    std::lock_guard lk(impl_->mu);
    // The prefix is compared as plain text: "/repo" would also match "/repository/x", while
    // "/repo/" would not.
    impl_->folders[prefix] = dir;
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(const std::string& path) const {
    return std::string(impl_->scheme == Scheme::https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// Empty for a plain HTTP server, as only the https set-up assigns it.
const std::string& HttpServer::certificate_file() const { return impl_->cert_file; }

std::vector<HttpRequest> HttpServer::requests() const {
    // Returns a copy made under the lock, so later requests do not change what the caller holds.
    std::lock_guard lk(impl_->mu);
    return impl_->seen;
}

int HttpServer::unused_port() {
    // Bind a port and close it again without listening: connections to it are refused.
    const tool::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace testsupport
