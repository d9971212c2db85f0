/*
 * Runs HTTP requests through libcurl, handing the body piece by piece to a sink, and adds retries
 * and storing to a file on top. Both get and post end in perform, which sets up one handle per
 * request and shares a Transfer with the header, body and progress callbacks. The callbacks cannot
 * throw through libcurl, so they note why they stopped a transfer, and perform turns that note
 * into an exception or a result afterwards. get_to_file writes beside the target and commits only
 * an accepted, complete and matching body. RetryPolicy knows nothing of transfers beyond the
 * error's transient flag and the status.
 */
#include "tool/net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/formats/digest.hpp"
#include "tool/fs/filebeside.hpp"

namespace tool::http {

namespace {

// Accepts only a complete non-negative number: "30s", an empty text and "-1" all give the
// fallback. Zero is let through, and the code using these values takes it as "not set".
long setting_seconds(std::string_view name, long fallback) {
    std::string v = settings::value(name, std::to_string(fallback));
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str() || *end != '\0' || n < 0) return fallback;
    return n;
}

void global_init() {
    static std::once_flag once;
    // Threads may start their first requests together, and global initialisation must not run
    // twice at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the handle and the header list. libcurl does not copy the list given to it, so the list has
// to live until the transfer is over; the destructor frees both on every way out, exceptions
// included.
struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        if (headers) curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

// Broken connections and time-outs; refused connections, name, TLS and URL errors are not.
bool transient(CURLcode rc) {
    switch (rc) {
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return true;
        default: return false;
    }
}

// Sorts errors for the report only; whether to try again is decided by transient(). A refused
// connection and a broken one are both "connect", yet only the broken one is repeated.
TransferError::Kind kind_of(CURLcode rc) {
    using K = TransferError::Kind;
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING: return K::connect;
        case CURLE_OPERATION_TIMEDOUT: return K::timeout;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return K::url;
        case CURLE_TOO_MANY_REDIRECTS: return K::redirect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return K::tls;
        case CURLE_PARTIAL_FILE:
        case CURLE_BAD_CONTENT_ENCODING: return K::transfer;
        default: return K::other;
    }
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one request, reached by the callbacks through their user pointer. The flags tell apart
// aborts that libcurl reports with the same code.
struct Transfer {
    CURL* h = nullptr;
    const Options* options = nullptr;
    const Sink* sink = nullptr;
    Response response;
    bool stopped = false;
    std::exception_ptr sink_error;
    // Idle watch: the byte counts last seen and when they last moved.
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
    bool idle_expired = false;
    // Bytes of the final answer's body so far, and whether they passed max_bytes.
    unsigned long long body_bytes = 0;
    bool too_large = false;
    // Rate watch: the body's byte count when the current window began (none before the body).
    std::optional<unsigned long long> window_bytes;
    std::chrono::steady_clock::time_point window_start;
    bool too_slow = false;
    // The request's deadline in seconds from its start (0: none), and whether it passed.
    long deadline = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool deadline_passed = false;
};

// libcurl calls this regularly, also while no data flows, which is what lets the watches fire on a
// silent connection. A return other than 0 aborts the transfer with CURLE_ABORTED_BY_CALLBACK. The
// deadline is tested first, so it wins when several limits have passed.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    if (t->deadline > 0 && now - t->start >= std::chrono::seconds(t->deadline)) {
        t->deadline_passed = true;
        return 1;
    }
    // Consecutive windows: a trickle is caught at the end of the second window at the latest.
    if (t->options->min_rate > 0 && t->options->min_rate_time > 0 && t->window_bytes &&
        now - t->window_start >= std::chrono::seconds(t->options->min_rate_time)) {
        // At 1000 bytes per second over 30 seconds, a window has to bring 30000 body bytes.
        unsigned long long want = static_cast<unsigned long long>(t->options->min_rate) *
                                  static_cast<unsigned long long>(t->options->min_rate_time);
        if (t->body_bytes - *t->window_bytes < want) {
            t->too_slow = true;
            return 1;
        }
        t->window_bytes = t->body_bytes;
        t->window_start = now;
    }
    if (t->options->idle_timeout <= 0) return 0;
    // Any change counts as progress, in either direction. The start value -1 matches no real
    // count, so the first call begins the idle period.
    if (dlnow + ulnow != t->moved) {
        t->moved = dlnow + ulnow;
        t->last_move = now;
        return 0;
    }
    if (now - t->last_move >= std::chrono::seconds(t->options->idle_timeout)) {
        t->idle_expired = true;
        return 1;
    }
    return 0;
}

// Gets one header line at a time, not null-terminated. It has to return the full length even for
// lines it ignores, as anything else makes libcurl fail the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();  // a new answer: a redirect, 100 Continue, or the final one
        return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    // Split at the first colon only, so "ETag: a:b" keeps "a:b" as its value.
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), py_strip(line.substr(colon + 1)));
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (len == 0) return 0;
    long status = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
    // The body of an answer that is about to be followed is no part of the result.
    if (t->options->follow_redirects && is_redirect(status) && t->response.header("Location")) return len;
    // Set before the sink runs, because sinks such as the one in get_to_file decide by the status.
    t->response.status = status;
    // The rate window opens with the first body piece, so connecting and waiting for the answer do
    // not count as slowness.
    if (!t->window_bytes) {
        t->window_bytes = 0;
        t->window_start = std::chrono::steady_clock::now();
    }
    // Compares with the room left instead of adding, so nothing can overflow. With a limit of 10
    // and 8 bytes received, a piece of 2 fits and one of 3 is refused before the sink sees it.
    if (t->options->max_bytes && len > *t->options->max_bytes - std::min(t->body_bytes, *t->options->max_bytes)) {
        t->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->body_bytes += len;
    try {
        if (!(*t->sink)(t->response, std::string_view(data, len))) {
            // A sink returning false is a wanted end, not a failure: perform reports it as a
            // stopped result.
            t->stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        // An exception must not unwind through libcurl's C code, so it is kept here and thrown
        // again by perform.
        t->sink_error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

}  // namespace

long Options::default_connect_timeout() { return setting_seconds("HTTP_CONNECT_TIMEOUT", 30); }
long Options::default_low_speed_time() { return setting_seconds("HTTP_LOW_SPEED_TIME", 60); }
long Options::default_min_rate() { return setting_seconds("HTTP_MIN_RATE", 1000); }
long Options::default_min_rate_time() { return setting_seconds("HTTP_MIN_RATE_SECONDS", 30); }
// Six hours, 21600 seconds, for a whole request; deadline_for shortens this where the size is
// known.
long Options::default_deadline() { return setting_seconds("HTTP_DEADLINE_SECONDS", 6 * 3600); }

// Shortens the deadline to what a transfer at the minimum rate could need. With a bound of 1000000
// bytes, 1000 bytes per second, a connect time-out of 30, a low-speed time of 60 and a rate window
// of 30, the body gets 1000 seconds and the slack is 2 * 90 + 2 * 30 = 240, so 1240 in all. The
// result never exceeds the configured deadline.
long deadline_for(const Options& options, std::optional<unsigned long long> bound) {
    if (options.deadline <= 0) return 0;
    const bool waits_bounded = options.low_speed_limit > 0 && options.low_speed_time > 0;
    // Without a size, a minimum rate or a bounded wait, there is nothing to derive a shorter time
    // from.
    if (!bound || options.min_rate <= 0 || !waits_bounded) return options.deadline;
    // The client's own connect time-out where none is set.
    const unsigned long long connect = options.connect_timeout > 0 ? options.connect_timeout : 300;
    const unsigned long long rate = options.min_rate;
    const unsigned long long slack = 2 * (connect + options.low_speed_time) +
                                     2 * static_cast<unsigned long long>(std::max(options.min_rate_time, 0L));
    const unsigned long long most = options.deadline;
    // Rounded up: 1001 bytes at 1000 per second count as 2 seconds.
    const unsigned long long body = *bound / rate + (*bound % rate != 0);
    // The first test guards the subtraction in the second, and the sum is formed only once it is
    // known to fit.
    if (body >= most || slack >= most - body) return options.deadline;
    return static_cast<long>(slack + body);
}

// Names match without regard to case, and the first match wins. Only the last answer's headers are
// here, since on_header clears the list at each status line.
std::optional<std::string> Response::header(std::string_view name) const {
    std::string want = ascii_lower(name);
    for (auto& [k, v] : headers)
        if (ascii_lower(k) == want) return v;
    return std::nullopt;
}

namespace {

Result perform(const std::string& url, const Options& options, const Sink& sink,
               std::optional<std::string_view> post_body) {
    global_init();
    Easy easy;
    if (!easy.h) throw TransferError(TransferError::Kind::other, "cannot create an HTTP client handle");
    CURL* h = easy.h;
    Transfer t;
    t.h = h;
    t.options = &options;
    t.sink = &sink;
    t.deadline = deadline_for(options, options.max_bytes);
    // libcurl writes into this buffer during the transfer, so it has to outlive curl_easy_perform.
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Holds redirects to the same two schemes, so an answer cannot lead the client to another
    // protocol.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    if (options.head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    // libcurl then unpacks the body before on_body gets it, so max_bytes and the minimum rate
    // count decoded bytes.
    if (options.decode_content) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (options.connect_timeout > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout);
    // This watch is libcurl's own and ends in CURLE_OPERATION_TIMEDOUT, which transient() counts
    // as worth repeating.
    if (options.low_speed_time > 0 && options.low_speed_limit > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.low_speed_time);
    }
    if (t.deadline > 0 || options.idle_timeout > 0 || (options.min_rate > 0 && options.min_rate_time > 0)) {
        // The progress callback is called only with this option at 0.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }
    // Seconds to milliseconds: 2.5 becomes 2500.
    if (options.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(*options.timeout * 1000));
    if (const bool* on = std::get_if<bool>(&options.verify)) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, *on ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, *on ? 2L : 0L);
    } else {
        // A string names a file of CA certificates to check against; peer and host checks stay on.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_CAINFO, std::get<std::string>(options.verify).c_str());
    }
    if (post_body) {
        // The size is given because the body need not end in a null byte. The data is not copied
        // either, so the caller's buffer must stay valid until the request ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
        // The body goes at once: no waiting for a "100 Continue" that small servers never send.
        easy.headers = curl_slist_append(easy.headers, "Expect:");
    }
    for (auto& [k, v] : options.headers) {
        std::string line = k + ": " + v;
        easy.headers = curl_slist_append(easy.headers, line.c_str());
    }
    if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    CURLcode rc = curl_easy_perform(h);
    // Comes before the tests of rc: the sink's own exception would otherwise appear as a plain
    // write error.
    if (t.sink_error) std::rethrow_exception(t.sink_error);
    auto failed = [&url](TransferError::Kind kind, const std::string& text, bool again) {
        TransferError e(kind, text, again);
        e.url = url_for_display(url);
        return e;
    };
    // Not tried again: a repeat would only wait as long once more.
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.deadline_passed)
        throw failed(TransferError::Kind::timeout,
                     "Operation timed out: not complete within its deadline of " + std::to_string(t.deadline) +
                         " seconds",
                     false);
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.too_slow)
        throw failed(TransferError::Kind::timeout,
                     "Operation too slow: less than " + std::to_string(options.min_rate) +
                         " bytes/sec transferred the last " + std::to_string(options.min_rate_time) + " seconds",
                     true);
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.idle_expired)
        throw failed(TransferError::Kind::timeout,
                     "timed out: no progress for " + std::to_string(options.idle_timeout) + " seconds", true);
    if (rc == CURLE_WRITE_ERROR && t.too_large)
        throw failed(TransferError::Kind::too_large,
                     "the answer is larger than the " + std::to_string(*options.max_bytes) + " bytes expected", false);
    // A write error caused by the sink's wish to stop counts as success. For the rest, libcurl's
    // detailed text is preferred to the general one for the code.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        throw failed(kind_of(rc), text, transient(rc));
    }
    // Read again here because on_body never ran for an answer without a body, such as one to a
    // HEAD request.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
    char* final_url = nullptr;
    // The string belongs to the handle, so it is copied before Easy releases it.
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) t.response.url = final_url;
    return Result{std::move(t.response), t.stopped};
}

}  // namespace

Result get(const std::string& url, const Options& options, const Sink& sink) {
    return perform(url, options, sink, std::nullopt);
}

// The answer is collected in memory, limited only by options.max_bytes. If the transfer fails
// midway, the pieces received so far remain in it.
Response post(const std::string& url, std::string_view body, const Options& options, std::string& answer) {
    answer.clear();
    return perform(
               url, options,
               [&answer](const Response&, std::string_view piece) {
                   answer.append(piece);
                   return true;
               },
               body)
        .response;
}

Response get(const std::string& url, const Options& options, std::string& body) {
    body.clear();
    return get(url, options,
               [&body](const Response&, std::string_view piece) {
                   body.append(piece);
                   return true;
               })
        .response;
}

bool Checksum::known() const { return Hasher::known(type); }

// Four times the largest declared size, but at least the configured floor: with a floor of 4 GiB,
// 3 GiB declared gives 12 GiB and nothing declared gives 4 GiB. Capping the size before
// multiplying keeps the product from overflowing.
unsigned long long unknown_size_bound(unsigned long long largest_declared) {
    constexpr unsigned long long kFloor = 4ULL << 30, kMost = 1ULL << 50;
    unsigned long long floor = settings::whole("DOWNLOAD_UNKNOWN_SIZE_MAX", kFloor, kMost);
    return std::max(floor, std::min(largest_declared, kMost) * 4);
}

// Fits an attempt that returns a status or throws to run(), which knows only a reason to repeat.
// After the last attempt, a lasting transfer error is thrown as it was caught, while a lasting bad
// status is returned for the caller to judge.
long RetryPolicy::request(const std::function<long()>& attempt,
                          const std::function<void(const std::string&)>& before_repeat) const {
    long status = 0;
    std::exception_ptr broken;
    run(
        [&]() -> std::optional<std::string> {
            // Cleared for each attempt, or an earlier error would be thrown even after a later
            // success.
            broken = nullptr;
            try {
                status = attempt();
            } catch (const TransferError& e) {
                // Leaves run() at once, without further attempts.
                if (!e.transient) throw;
                broken = std::current_exception();
                return std::string(e.what());
            }
            if (transient_status(status)) return "answered with status " + std::to_string(status);
            return std::nullopt;
        },
        before_repeat);
    if (broken) std::rethrow_exception(broken);
    return status;
}

unsigned long long document_bound() { return settings::whole("HTTP_DOCUMENT_MAX", 256ULL << 20, 1ULL << 50); }

// Looked up before each repeat, so a named setting takes precedence over the fixed number of
// seconds.
double RetryPolicy::pause() const {
    return pause_setting.empty() ? pause_seconds : settings::seconds(pause_setting, pause_seconds);
}

// Returns nothing on success and the last reason otherwise. With attempts at 3 there are at most
// two pauses, none after the final try; the first attempt is made whatever the number is.
std::optional<std::string> RetryPolicy::run(const std::function<std::optional<std::string>()>& attempt,
                                            const std::function<void(const std::string&)>& before_repeat) const {
    for (int n = 1;; ++n) {
        std::optional<std::string> again = attempt();
        if (!again || n >= attempts) return again;
        if (before_repeat) before_repeat(*again);
        std::this_thread::sleep_for(std::chrono::duration<double>(pause()));
    }
}

// Streams the body to a part file and a hasher together, so it need not fit in memory or be read
// twice. A status not accepted is returned, not thrown, and the caller has to check it.
Response get_to_file(const std::string& url, const std::string& file_path, const Options& options,
                     const std::function<bool(long)>& accept, const Checksum* checksum) {
    auto ok = [&accept](long status) { return accept ? accept(status) : status == 200; };
    // Made at the first piece stored, so a refused answer leaves nothing behind.
    fs::FileBeside part(file_path, 0666, {.tag = "part", .lazy = true, .buffer = kMaxPiece});
    std::optional<Hasher> hasher;
    if (checksum && checksum->known()) hasher.emplace(checksum->type);
    Result r = get(url, options, [&](const Response& head, std::string_view piece) {
        // Stops the transfer without an error, so the status still reaches the caller.
        if (!ok(head.status)) return false;  // not stored: no need to read the rest
        part.write(piece);
        if (hasher) hasher->update(piece);
        return true;
    });
    if (!ok(r.response.status)) return r.response;
    if (hasher) {
        std::string got = hasher->hex_digest();
        // Thrown before the commit, so a body that does not match never takes the place of
        // file_path. The expected value may be in capitals, hence the lowering.
        if (got != ascii_lower(checksum->value))
            throw ChecksumError("checksum mismatch: " + checksum->type + " " + ascii_lower(checksum->value) +
                                " expected, " + got + " received");
    }
    part.commit();
    return r.response;
}

}  // namespace tool::http
