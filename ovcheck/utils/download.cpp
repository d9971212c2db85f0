/*
 * Fetches URLs over HTTP into memory or into a directory, or only asks whether one answers. Each
 * of these calls builds its own Download, whose session carries the limits for that call. download
 * streams the body into a part file, names it from the URL or the response headers, and commits it
 * only when the byte count matches Content-Length. Both fetches run through retried, so an attempt
 * must not build on what the one before left.
 */
#include "ovcheck/utils/download.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>

#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/names.hpp"

namespace ovcheck {

namespace {

std::string unquote(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape counts only with two hex digits behind it: "%41" is 4 * 16 + 1 = 65, an "A",
        // while "%4" or "%zz" stays as written.
        if (s[i] == '%' && i + 2 < s.size() && tool::hex_digit(s[i + 1]) >= 0 && tool::hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(tool::hex_digit(s[i + 1]) * 16 + tool::hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string strip_chars(const std::string& s, const std::string& chars) {
    size_t b = s.find_first_not_of(chars);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

}  // namespace

long Download::default_timeout() {
    // A day at most: past that nobody waits for a stalled mirror.
    return static_cast<long>(tool::settings::whole("OVCHECK_DOWNLOAD_TIMEOUT", 5, 86400));
}

Download::Download(std::string url_, long timeout) : url(std::move(url_)) {
    session.verify = true;
    session.follow_redirects = true;
    // The timeout limits connecting and stalling, not the whole transfer, so a long download may
    // go on while data keeps arriving.
    session.connect_timeout = timeout;
    session.low_speed_limit = 1;
    session.low_speed_time = timeout;
}

namespace {

// One request by the download policy, the repeats in this checker's log.
long retried(const std::string& url, const std::function<long()>& attempt) {
    return tool::http::kDownloadRetries.request(attempt, [&url](const std::string& again) {
        logger().warning("download of " + tool::http::url_for_display(url) + " tried again: " + again);
    });
}

}  // namespace

Download::Response Download::request(const std::string& url, std::optional<unsigned long long> max_bytes) {
    Download d(url);
    d.session.max_bytes = max_bytes ? *max_bytes : tool::http::document_bound();
    Response r;
    try {
        retried(url, [&] {
            // The cast assigns only the base part of the response, so the body that get put into
            // r.content stays.
            static_cast<tool::http::Response&>(r) = tool::http::get(url, d.session, r.content);
            return r.status;
        });
    } catch (const tool::http::TransferError&) {
        throw DownloadError("获取" + tool::http::url_for_display(url) + "网络数据失败");
    }
    if (r.status >= 400) throw DownloadError("获取" + tool::http::url_for_display(url) + "网络数据失败");
    return r;
}

bool Download::check_avalible(const std::string& url) {
    Download d(url);
    d.session.head = true;
    try {
        std::string body;
        auto r = tool::http::get(url, d.session, body);
        // One HEAD request without repeats: an error status gives false, while a request that
        // fails throws.
        return r.status < 400;
    } catch (const std::exception&) {
        throw DownloadError("检查URL" + tool::http::url_for_display(url) + "的可用性失败");
    }
}

std::optional<std::string> Download::download(const std::string& url, const std::string& down_path,
                                              std::optional<unsigned long long> max_bytes) {
    Download d(url);
    d.session.max_bytes = max_bytes ? *max_bytes : tool::http::unknown_size_bound(0);
    try {
        std::optional<tool::fs::FileBeside> part;
        std::string fpath;
        unsigned long long down_size = 0;
        // Runs at the first piece of the body, not earlier, since the name may depend on the
        // response headers.
        auto start = [&](const tool::http::Response& head) {
            std::string fname = d.detect_filename(down_path, head);
            if (!tool::fs::usable_file_name(fname))
                throw DownloadError("文件" + tool::http::url_for_display(url) + "下载失败");
            fpath = tool::ospath::join(down_path, fname);
            part.emplace(fpath, 0666, tool::fs::FileBeside::Options{.tag = "part"});
        };
        tool::http::Result result;
        retried(url, [&] {
            // Each attempt starts a new file: what a broken one wrote goes with it.
            part.reset();
            // Without this a retry would count too much: 300 bytes of a broken attempt and a full
            // 1000 would give 1300 against a Content-Length of 1000.
            down_size = 0;
            result = tool::http::get(url, d.session, [&](const tool::http::Response& head, std::string_view piece) {
                // The body of an error reply must not reach the disk, so it is refused before a
                // file is started.
                if (head.status >= 400) return false;
                if (!part) start(head);
                down_size += piece.size();
                part->write(piece);
                return true;
            });
            return result.response.status;
        });
        if (result.response.status >= 400) throw DownloadError("文件" + tool::http::url_for_display(url) + "下载失败");
        // The callback started no file in this case, and commit below needs one.
        if (!part) start(result.response);  // an empty body
        // A wrong size gives no value instead of an exception, and the part file stays
        // uncommitted.
        if (!check_file(result.response, down_size)) return std::nullopt;
        part->commit();
        return fpath;
    } catch (const DownloadError&) {
        // Keeps a DownloadError as it is; the handler below turns other exceptions, such as the
        // ValueError from check_file, into one.
        throw;
    } catch (const std::exception&) {
        throw DownloadError("文件" + tool::http::url_for_display(url) + "下载失败");
    }
}

std::string Download::detect_filename(const std::string& path, const tool::http::Response& header) const {
    // The header is read only when the URL yields no name, as with one ending in "/".
    if (auto name = filename_from_url(); name && !name->empty()) return *name;
    if (auto name = filename_from_header(header); name && !name->empty()) return *name;
    return path;
}

std::optional<std::string> Download::filename_from_url() const {
    // Decoding comes first, so "%2F" also separates: "dir%2Fa.rpm?x=1" gives "a.rpm".
    std::string decoded = unquote(url);
    std::string last = decoded.substr(decoded.rfind('/') == std::string::npos ? 0 : decoded.rfind('/') + 1);
    if (last.empty()) return std::nullopt;
    if (size_t q = last.find('?'); q != std::string::npos) last.resize(q);
    return sanitize_filename(last);
}

std::optional<std::string> Download::filename_from_header(const tool::http::Response& header) const {
    auto cd = header.header("Content-Disposition");
    if (!cd || cd->empty()) return std::nullopt;
    auto pieces = tool::py_split(*cd, ";");
    std::vector<std::string> kept;
    // Piece 0 is the disposition type. From attachment; filename="d/a.rpm" the steps below drop
    // the quotes and the folder, leaving a.rpm. Two filename pieces give no name, and none at all
    // is an error.
    for (size_t i = 1; i < pieces.size(); ++i)
        if (tool::py_strip(pieces[i]).starts_with("filename=")) kept.push_back(pieces[i]);
    if (kept.size() > 1) return std::nullopt;
    if (kept.empty()) throw tool::ValueError("no filename in Content-Disposition");
    const std::string& piece = kept[0];
    size_t eq = piece.find('=');
    size_t next = piece.find('=', eq + 1);
    std::string value = piece.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
    value = strip_chars(value, " \t\"");
    std::string name = value.substr(value.rfind('/') == std::string::npos ? 0 : value.rfind('/') + 1);
    if (name.empty()) return std::nullopt;
    return name;
}

std::string Download::sanitize_filename(const std::string& fname) {
    std::string out;
    for (char c : fname)
        if (std::string_view("\\/*?:\"<>|").find(c) == std::string_view::npos) out += c;
    return out;
}

bool Download::check_file(const tool::http::Response& header, unsigned long long down_size) {
    auto length = header.header("Content-Length");
    if (!length) throw tool::ValueError("no Content-Length");
    std::string v = tool::py_strip(*length);
    // strtoull would accept a sign or stop at a stray letter, so only digits pass.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
        throw tool::ValueError("the Content-Length header is not a number: '" + *length + "'");
    // A number too large for the type becomes its maximum, which no real download size reaches.
    return std::strtoull(v.c_str(), nullptr, 10) == down_size;
}

}  // namespace ovcheck
