#include "hubdiff/mirrorkeeper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "tool/cachefill.hpp"
#include "tool/command.hpp"
#include "tool/decompress.hpp"
#include "tool/digest.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/names.hpp"
#include "tool/http.hpp"
#include "tool/logger.hpp"
#include "tool/ospath.hpp"
#include "tool/pytext.hpp"
#include "tool/repomd.hpp"
#include "tool/xmlnodes.hpp"

namespace hubdiff {

namespace {

const char* const kCode = "1012";

bool is_http_url(const std::string& url) {
    auto starts = [&url](std::string_view prefix) {
        if (url.size() <= prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        return true;
    };
    return starts("http://") || starts("https://");
}

// A new empty file in `dir`, named after `base`, that the download lands in before the lock.
std::string reserve_download(const std::string& dir, const std::string& base) {
    auto [fd, path] = tool::fs::create_beside(tool::ospath::join(dir, base), "download", 0666);
    ::close(fd);
    return path;
}

// Removes the download file unless it was moved into the cache.
struct DownloadFile {
    std::string path;
    ~DownloadFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

PrimaryMetadata get_primary_metadata(const std::vector<pugi::xml_node>& datas) {
    for (const pugi::xml_node& data : datas) {
        if (std::strcmp(data.attribute("type").value(), "primary_db") != 0) continue;
        const tool::repomd::Entry e = tool::repomd::read_entry(data);
        PrimaryMetadata m;
        m.success = true;
        m.check_sum = e.checksum.text;
        m.location = e.location;
        m.size = e.open_size.text;
        m.time_stamp = e.timestamp.text;
        m.digest = e.digest();
        m.file_size = e.size_bytes();
        return m;
    }
    return {};
}

bool is_repo_available(const std::string& repo_url) {
    tool::http::Options options;
    // Only the status counts: the body is not read.
    auto r = tool::http::get(repo_url, options, [](const tool::http::Response&, std::string_view) { return false; });
    return r.response.status == 200;
}

mirrorkeeper::mirrorkeeper(const std::string& repo_url, const std::string& db_dir) {
    const std::string md_url = tool::ospath::join(tool::ospath::join(repo_url, "repodata/"), "repomd.xml");
    tool::http::Options options;
    options.max_bytes = tool::http::document_bound();
    std::string body;
    tool::http::Response md = tool::http::get(md_url, options, body);
    if (md.status != 200)
        throw tool::BaseCustomException(kCode, "network error: " + tool::http::url_for_display(md_url));

    pugi::xml_document doc;
    try {
        tool::repomd::load(doc, body);
    } catch (const tool::XmlNotWellFormed& e) {
        const std::string at = e.offset ? " at offset " + std::to_string(*e.offset) : "";
        throw tool::ValueError(std::string("not well-formed XML (") + e.what() + ")" + at + ": " +
                               tool::http::url_for_display(md_url));
    }
    PrimaryMetadata meta = get_primary_metadata(tool::descendants(doc.document_element(), "data"));
    if (!meta.success) throw tool::BaseCustomException(kCode, "read repo metadata error");

    // repomd.xml is outside input: everything it must name is checked before anything is written.
    auto refuse = [] { return tool::BaseCustomException(kCode, "read repo metadata error"); };
    const std::optional<long long> expected = meta.size ? tool::repomd::size_number(*meta.size) : std::nullopt;
    if (!meta.location || !meta.check_sum || !meta.time_stamp || !expected) throw refuse();
    const std::string download_url = tool::ospath::join(repo_url, *meta.location);
    if (!is_http_url(download_url)) throw refuse();
    const std::string filename = download_url.substr(download_url.rfind('/') + 1);
    if (!tool::fs::usable_file_name(filename)) throw refuse();
    const size_t dot = filename.rfind('.');
    const std::string stem = dot == std::string::npos ? filename : filename.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : filename.substr(dot);
    const std::optional<tool::Compression> format = tool::metadata_compression(ext);
    if (!format) throw tool::BaseCustomException(kCode, "unsupported database compression: " + filename);

    tool::fs::makedirs(db_dir, 0777, true);
    const std::string local_file = tool::ospath::join(db_dir, filename);
    local_db_ = tool::ospath::join(db_dir, stem + ".sqlite");
    const std::string local_db_lock = tool::ospath::join(db_dir, stem + ".sqlite.lock");

    if (!tool::ospath::exists(local_db_)) {
        DownloadFile download{reserve_download(db_dir, filename)};
        const std::string shown = tool::http::url_for_display(download_url);
        tool::http::Options file_options = options;
        file_options.max_bytes = meta.file_size ? *meta.file_size
                                                : tool::http::unknown_size_bound(std::max(*expected, 0LL));
        tool::http::Response r;
        tool::http::kDownloadRetries.request(
            [&] { return (r = tool::http::get_to_file(download_url, download.path, file_options)).status; },
            [&shown](const std::string& again) {
                tool::logger().warning("download of " + shown + " tried again: " + again);
            });
        tool::print_line("download status: <Response [" + std::to_string(r.status) + "]>");
        tool::print_line("local db: " + local_file);
        if (r.status != 200)
            throw tool::BaseCustomException(kCode, "network error: " + tool::http::url_for_display(download_url));
        tool::CacheFill done = tool::locked_cache_fill(
            local_db_lock, {local_file, local_db_}, [&](const tool::FillFiles& temps) {
                temps.front()->adopt(download.path);
                download.path.clear();
                const std::string& compressed = temps.front()->temp_path();
                // The open size bounds the database only below what its download may inflate to.
                struct stat st;
                if (::stat(compressed.c_str(), &st) != 0) tool::throw_errno(compressed);
                const unsigned long long bound = tool::repomd::decoded_bound(
                    *expected >= 0 ? std::optional<unsigned long long>(*expected) : std::nullopt,
                    static_cast<unsigned long long>(st.st_size));
                unsigned long long decoded = 0;
                tool::decompress_file(
                    *format, compressed, *temps.back(), tool::XzInput::xz_or_lzma, [&](std::string_view block) {
                        decoded += block.size();
                        if (decoded > bound)
                            throw tool::BaseCustomException(kCode, "download file error: " + shown +
                                                                       ": decoded larger than the " +
                                                                       std::to_string(bound) + " bytes expected");
                    });
                // A body its decoder takes is still the index's file only with the index's digest.
                if (meta.digest && meta.digest->known()) {
                    const std::string want = tool::py_lower(meta.digest->value);
                    const std::string got = tool::file_hex_digest(compressed, meta.digest->type).value_or("");
                    if (got != want)
                        throw tool::BaseCustomException(kCode, "download file error: " + shown +
                                                                   ": checksum mismatch: " + meta.digest->type + " " +
                                                                   want + " expected, " + got + " received");
                }
            });
        if (done == tool::CacheFill::busy)
            throw tool::BaseCustomException(kCode, "Another process is already writing to the file. " +
                                                       tool::fs::FileLock::holder_text(local_db_lock));
    } else if (!tool::cache_file_reached(local_db_, *expected)) {
        throw tool::BaseCustomException(kCode, "wait db download timeout");
    }
    conn_ = std::make_unique<tool::SqliteConnection>(local_db_);
}

mirrorkeeper::~mirrorkeeper() {
    try {
        close();
    } catch (...) {
        // A close that SQLite refuses while unwinding must not replace the caller's error.
    }
}

mirrorkeeper::mirrorkeeper(mirrorkeeper&&) noexcept = default;
mirrorkeeper& mirrorkeeper::operator=(mirrorkeeper&& other) noexcept {
    if (this != &other) {
        try {
            close();
        } catch (...) {
        }
        conn_ = std::move(other.conn_);
        local_db_ = std::move(other.local_db_);
    }
    return *this;
}

tool::SqliteConnection& mirrorkeeper::conn() {
    if (!conn_) throw tool::DatabaseMisuseError("Cannot operate on a closed database.");
    return *conn_;
}

void mirrorkeeper::close() {
    if (!conn_) return;
    std::unique_ptr<tool::SqliteConnection> c = std::move(conn_);
    c->close();
}

}  // namespace hubdiff
