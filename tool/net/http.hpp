#pragma once
// HTTP and HTTPS GET and POST for every module that fetches or posts something: http and https only (redirects
// too), certificate checks as configured, a connect time-out, a low-speed abort and an overall
// deadline sized from the request's bound, bodies streamed in bounded pieces. Thread-safe: every call uses its own
// client handle.
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tool::http {

/// Certificate check: true (the system's authorities), false (accept any certificate) or the
/// path of a file of trusted authorities. The same shape as the configuration's "verifySSL".
using Verify = std::variant<bool, std::string>;

struct Options {
    Verify verify = true;
    bool follow_redirects = true;
    bool head = false;            // HEAD instead of GET
    bool decode_content = false;  // accept any content encoding and undo it
    /// Seconds to wait for a connection; 0 leaves the client's own default.
    long connect_timeout = default_connect_timeout();
    /// A transfer slower than `low_speed_limit` bytes per second for `low_speed_time` seconds
    /// is aborted; 0 switches the abort off.
    long low_speed_limit = 1;
    long low_speed_time = default_low_speed_time();
    /// Seconds without a byte sent or received (connecting, sending, waiting for the answer
    /// or reading it) after which the transfer ends as a time-out; 0 switches it off. Unlike
    /// the low-speed abort, which averages over a window, this is "no progress at all".
    long idle_timeout = 0;
    /// Whole-request limit in seconds; nothing means none.
    std::optional<double> timeout;
    /// The most bytes the final answer's body may have: one byte more ends the transfer with
    /// TransferError (Kind::too_large) before it reaches the sink. Nothing: no bound.
    std::optional<unsigned long long> max_bytes;
    /// Once the body has begun, fewer than `min_rate` bytes in `min_rate_time` seconds end the
    /// transfer as a time-out that may be tried again (a trickling server); 0 switches it off.
    long min_rate = default_min_rate();
    long min_rate_time = default_min_rate_time();
    /// The longest any request may take, in seconds, whatever its bound; the request's own
    /// deadline (deadline_for) is at most this. 0 switches the deadline off.
    long deadline = default_deadline();
    std::vector<std::pair<std::string, std::string>> headers;  // extra request headers

    /// TARNIXER_HTTP_CONNECT_TIMEOUT, default 30 seconds.
    static long default_connect_timeout();
    /// TARNIXER_HTTP_LOW_SPEED_TIME, default 60 seconds.
    static long default_low_speed_time();
    /// TARNIXER_HTTP_MIN_RATE, default 1000 bytes a second.
    static long default_min_rate();
    /// TARNIXER_HTTP_MIN_RATE_SECONDS, default 30 seconds.
    static long default_min_rate_time();
    /// TARNIXER_HTTP_DEADLINE_SECONDS, default 21600 (six hours: a 300 MB file at 14 kB/s).
    static long default_deadline();
};

/// The seconds a request of `options` whose body holds at most `bound` bytes may take in all,
/// from its start to its last byte: what the minimum rate promises for the bound (`bound` /
/// `min_rate`, rounded up), plus the slack of two connections with their wait for an answer
/// (2 x (connect_timeout + low_speed_time)) and of the rate watch's two windows (2 x
/// `min_rate_time`), but never more than `options.deadline`. Without a bound, a minimum rate
/// or a low-speed abort nothing promises an end: `options.deadline` then. 0: no deadline.
/// A request past its deadline ends in TransferError (Kind::timeout), not to be tried again.
long deadline_for(const Options& options, std::optional<unsigned long long> bound);

struct Response {
    long status = 0;  // of the final answer, after redirects
    std::string url;  // the final URL
    /// Header lines of the final answer, names as sent, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    /// The first header named `name`, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

/// A transfer that did not complete: no connection, a time-out, an unusable or refused URL,
/// a TLS failure, a transfer that broke off, or a refused redirect. what() is the client's text.
class TransferError : public std::runtime_error {
public:
    enum class Kind { connect, timeout, url, redirect, tls, transfer, too_large, other };
    TransferError(Kind kind, const std::string& text, bool transient = false)
        : std::runtime_error(text), kind(kind), transient(transient) {}
    Kind kind;
    /// A connection that broke off or a time-out: the same request may well succeed again.
    bool transient;
    /// The request's URL as messages show it (url_for_display).
    std::string url;
};

/// How often a request is tried and how far apart: every download that is repeated on a
/// broken connection, a time-out or a 5xx answer goes by it.
struct RetryPolicy {
    int attempts = 3;
    double pause_seconds = 1.0;
    /// A setting (TARNIXER_<NAME>, seconds) that replaces `pause_seconds` where it is given.
    std::string_view pause_setting = {};

    /// The pause before a repeat, read anew at each.
    double pause() const;

    /// An answer status that another try may cure (5xx).
    static bool transient_status(long status) { return status >= 500 && status <= 599; }
    /// Calls `attempt` until it returns nothing (done) or the attempts are used up. A returned
    /// text is why a repeat may help: `before_repeat` gets it before the pause. Returns the
    /// reason of the last attempt when every one failed; what `attempt` throws passes on.
    std::optional<std::string> run(const std::function<std::optional<std::string>()>& attempt,
                                   const std::function<void(const std::string& reason)>& before_repeat) const;
    /// One request by the policy: `attempt` makes it and returns the final status. A transient
    /// TransferError or a 5xx status is tried again (`before_repeat` told why); the last
    /// attempt's status is returned, or its transient TransferError passes on.
    long request(const std::function<long()>& attempt,
                 const std::function<void(const std::string& reason)>& before_repeat) const;
};

/// The policy of downloads: a pause of TARNIXER_DOWNLOAD_RETRY_PAUSE_SECONDS (default 1).
inline constexpr RetryPolicy kDownloadRetries{.pause_setting = "DOWNLOAD_RETRY_PAUSE_SECONDS"};

/// The bound on a download whose size nobody gives: four times the largest size the repository
/// declares for its files (`largest_declared`), and at least the setting
/// TARNIXER_DOWNLOAD_UNKNOWN_SIZE_MAX (bytes, default 4 GiB).
unsigned long long unknown_size_bound(unsigned long long largest_declared);

/// The bound on a document held whole in memory whose size nobody gives (an index, an XML-RPC
/// answer): the setting TARNIXER_HTTP_DOCUMENT_MAX (bytes, default 256 MiB).
unsigned long long document_bound();

/// The digest the stored bytes must have: its type as repository metadata names it and its
/// hexadecimal text (letter case does not matter).
struct Checksum {
    std::string type;
    std::string value;
    /// True for "sha256", "sha512", "sha384", "sha224", "sha1" (also "sha") and "md5".
    bool known() const;
};

/// The body did not have the expected checksum; what() gives both digests.
class ChecksumError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Receives the body piece by piece; a piece is never empty and never larger than kMaxPiece.
/// Returning false stops the transfer: get() then returns normally with `stopped` set.
using Sink = std::function<bool(const Response& head, std::string_view piece)>;

inline constexpr std::size_t kMaxPiece = 1 << 20;  // 1 MiB

struct Result {
    Response response;
    bool stopped = false;  // the sink asked to stop
};

/// One request; the body of the final answer goes to `sink` (bodies of redirects never do).
/// Throws TransferError; an error thrown by `sink` passes through unchanged.
Result get(const std::string& url, const Options& options, const Sink& sink);

/// One request with the whole body held in memory (for small documents only).
Response get(const std::string& url, const Options& options, std::string& body);

/// One POST of `body` as it stands (the caller names its type in options.headers); the whole
/// answer body lands in `answer`. Throws TransferError like get().
Response post(const std::string& url, std::string_view body, const Options& options, std::string& answer);

/// Stores the body at `file_path` when the final status satisfies `accept` (default: 200): the
/// body is written to a new file beside it and renamed into place only when complete, so a
/// failed transfer leaves no partial file and an existing file untouched. Returns the response
/// whether or not it was stored; file errors throw tool::OSError naming `file_path`. With a
/// `checksum` (of a known type) the body is hashed as it arrives and stored only when it
/// matches; otherwise ChecksumError, and nothing is stored.
Response get_to_file(const std::string& url, const std::string& file_path, const Options& options,
                     const std::function<bool(long status)>& accept = {}, const Checksum* checksum = nullptr);

/// Whether `url` begins with "http://" or "https://" (any letter case) and goes on after it: the
/// only URLs a request of ours takes.
bool is_http_url(std::string_view url);

/// `url` without a user name or password in its authority (up to its last '@'; the authority
/// ends at the first '/', '?', '#' or blank), for messages; every URL of a text that holds several
/// (a comma-separated list, URLs among words) loses them, scheme-less "//" ones too.
std::string url_for_display(std::string_view url);

}  // namespace tool::http

namespace tool::http {

/// `ref_text` resolved against the absolute URL `base_text` as RFC 3986 (section 5.2) prescribes:
/// a reference with a scheme is used as it is; a relative path replaces the last segment of the
/// base path (appended after a trailing "/"); "." and ".." segments are removed.
std::string resolve_url(std::string_view base_text, std::string_view ref_text);

}  // namespace tool::http
