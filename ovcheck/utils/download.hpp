#pragma once
// HTTP and HTTPS access of the application checker: whole documents, files streamed into a
// directory under the name the address or the server gives, and availability tests. Every
// failure is a DownloadError naming the address.
#include <optional>
#include <string>

#include "tool/net/http.hpp"

namespace ovcheck {

class Download {
public:
    /// A successful answer with its whole body.
    struct Response : tool::http::Response {
        std::string content;
    };

    /// `timeout`: seconds to connect, and seconds without any data before a transfer is given up.
    explicit Download(std::string url_, long timeout = default_timeout());
    /// TARNIXER_OVCHECK_DOWNLOAD_TIMEOUT, default 5 seconds.
    static long default_timeout();

    /// GET `url` whole, at most `max_bytes` of it (nothing: tool::http::document_bound()); an
    /// unsuccessful status, a transfer failure or a longer body is DownloadError. A broken
    /// connection, a time-out or a 5xx answer is tried again as package downloads are.
    static Response request(const std::string& url, std::optional<unsigned long long> max_bytes = std::nullopt);
    /// HEAD `url`: whether the answer is successful.
    static bool check_avalible(const std::string& url);
    /// Streams `url` into the directory `down_path` and returns the stored path, or nothing when
    /// the length check fails. The body goes to a temporary file beside the target that is
    /// renamed into place only when complete with the declared length, else removed. A body
    /// longer than `max_bytes` (nothing: tool::http::unknown_size_bound(0)) is DownloadError;
    /// retried as request() is.
    static std::optional<std::string> download(const std::string& url, const std::string& down_path,
                                               std::optional<unsigned long long> max_bytes = std::nullopt);

    /// The file name the URL's last piece gives, else the Content-Disposition's, else `path`.
    std::string detect_filename(const std::string& path, const tool::http::Response& header) const;
    /// The URL's last piece, percent-decoded, without its query and sanitised; nothing when empty.
    std::optional<std::string> filename_from_url() const;
    /// Throws tool::ValueError when Content-Disposition names no "filename=" piece at all.
    std::optional<std::string> filename_from_header(const tool::http::Response& header) const;
    /// `fname` without the characters \ / * ? : " < > |.
    static std::string sanitize_filename(const std::string& fname);
    /// Throws tool::ValueError when Content-Length is missing or not a number.
    static bool check_file(const tool::http::Response& header, unsigned long long down_size);

    std::string url;
    tool::http::Options session;
};

}  // namespace ovcheck
