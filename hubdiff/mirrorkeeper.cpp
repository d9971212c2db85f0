/*
 * Turns a repository URL into an open connection to its primary database. The constructor reads
 * the index, validates its primary_db entry, and then either fills the cache through a private
 * download and a locked move or accepts the database that is already there. The connection is
 * opened last, so a failure on the way leaves none behind. From then on the object is the sole
 * owner of the connection, and close(), the destructor and move assignment all release it by the
 * same path.
 */
#include "hubdiff/mirrorkeeper.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "tool/archive/decompress.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/exception.hpp"
#include "tool/formats/xmlnodes.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/names.hpp"
#include "tool/logger.hpp"
#include "tool/net/http.hpp"
#include "tool/repo/cachefill.hpp"
#include "tool/repo/entryfile.hpp"
#include "tool/repo/repomd.hpp"

namespace hubdiff {

namespace {

const char* const kCode = "1012";

// A new empty file in `dir`, named after `base`, that the download lands in before the lock.
std::string reserve_download(const std::string& dir, const std::string& base) {
    return tool::fs::create_beside(tool::ospath::join(dir, base), "download", 0666).second;
}

// Removes the download file unless it was moved into the cache.
struct DownloadFile {
    // An empty path means there is nothing left to remove. The cache fill clears it once the file
    // has been handed over.
    std::string path;
    ~DownloadFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

PrimaryMetadata get_primary_metadata(const std::vector<pugi::xml_node>& datas) {
    for (const pugi::xml_node& data : datas) {
        // pugixml yields an empty string for a missing attribute, so an element without a type is
        // skipped and strcmp never gets a null pointer.
        if (std::strcmp(data.attribute("type").value(), "primary_db") != 0) continue;
        const tool::repo::Entry e = tool::repo::read_entry(data);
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
    // Any other answer, even another success status such as 204, counts as unavailable.
    return r.response.status == 200;
}

mirrorkeeper::mirrorkeeper(const std::string& repo_url, const std::string& db_dir) {
    const std::string md_url = tool::ospath::join(tool::ospath::join(repo_url, "repodata/"), "repomd.xml");
    tool::http::Options options;
    // Caps how much of the index is held in memory, since the server decides how much it sends.
    options.max_bytes = tool::http::document_bound();
    std::string body;
    tool::http::Response md = tool::http::get(md_url, options, body);
    if (md.status != 200)
        throw tool::BaseCustomException(kCode, "network error: " + tool::http::url_for_display(md_url));

    pugi::xml_document doc;
    tool::repo::load(doc, body, md_url);
    PrimaryMetadata meta = get_primary_metadata(tool::descendants(doc.document_element(), "data"));
    if (!meta.success) throw tool::BaseCustomException(kCode, "read repo metadata error");

    // repomd.xml is outside input: everything it must name is checked before anything is written.
    auto refuse = [] { return tool::BaseCustomException(kCode, "read repo metadata error"); };
    const std::optional<long long> expected = meta.size ? tool::repo::size_number(*meta.size) : std::nullopt;
    // The checksum text and the timestamp are not used further on, but an entry without them is
    // still refused as incomplete.
    if (!meta.location || !meta.check_sum || !meta.time_stamp || !expected) throw refuse();
    const long long open_size = expected.value_or(0);
    const std::string download_url = tool::ospath::join(repo_url, *meta.location);
    if (!tool::http::is_http_url(download_url)) throw refuse();
    // This last URL component becomes a file name inside db_dir, so it must pass the name check
    // before any path is built from it.
    const std::string filename = download_url.substr(download_url.rfind('/') + 1);
    if (!tool::fs::usable_file_name(filename)) throw refuse();
    const size_t dot = filename.rfind('.');
    const std::string stem = dot == std::string::npos ? filename : filename.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : filename.substr(dot);
    const std::optional<tool::Compression> format = tool::metadata_compression(ext);
    if (!format) throw tool::BaseCustomException(kCode, "unsupported database compression: " + filename);

    tool::fs::makedirs(db_dir, 0777, true);
    const std::string local_file = tool::ospath::join(db_dir, filename);
    // Only the last extension is cut off. From "abc-primary.sqlite.bz2" the stem is
    // "abc-primary.sqlite", the download is cached under its full name and the database becomes
    // "abc-primary.sqlite.sqlite", with ".lock" added for the lock file.
    local_db_ = tool::ospath::join(db_dir, stem + ".sqlite");
    const std::string local_db_lock = tool::ospath::join(db_dir, stem + ".sqlite.lock");

    // An existing database of this name is used without a new download, so the cache is refreshed
    // only when the index names a different file.
    if (!tool::ospath::exists(local_db_)) {
        DownloadFile download{reserve_download(db_dir, filename)};
        tool::repo::Expected want;
        want.shown = tool::http::url_for_display(download_url);
        want.digest = meta.digest;
        // A negative size is clamped to 0 first, because the conversion to unsigned would turn it
        // into a huge limit.
        want.max_bytes = tool::repo::served_bound(meta.file_size,
                                                  static_cast<unsigned long long>(std::max(open_size, 0LL)));
        // The open size bounds the database only below what its download may inflate to.
        want.open_size = open_size >= 0 ? std::optional<unsigned long long>(open_size) : std::nullopt;
        tool::repo::EntryFile entry(want);
        long status = 0;
        {
            // Made at the first piece, renamed over the reserved file once the answer is 200.
            tool::fs::FileBeside part(download.path, 0666,
                                      {.tag = "part", .lazy = true, .buffer = tool::http::kMaxPiece});
            status = entry.fetch(download_url, options, part, std::nullopt, nullptr);
            // Without the commit the reserved file stays empty. The status check below then
            // throws, and DownloadFile removes it.
            if (status == 200) part.commit();
        }
        tool::print_line("download status: <Response [" + std::to_string(status) + "]>");
        tool::print_line("local db: " + local_file);
        if (status != 200)
            throw tool::BaseCustomException(kCode, "network error: " + tool::http::url_for_display(download_url));
        // The transfer is already finished here, so the lock is held for moving, decoding and
        // checking but not for the network. The temporary files follow the order of the list:
        // front is the compressed file, back the database.
        tool::repo::CacheFill done = tool::repo::locked_cache_fill(
            local_db_lock, {local_file, local_db_}, [&](const tool::repo::FillFiles& temps) {
                temps.front()->adopt(download.path);
                // Cleared only after adopt() has returned. If adopt() throws, the path is still
                // set and the destructor deletes the download.
                download.path.clear();
                try {
                    entry.decode(*format, temps.front()->temp_path(), *temps.back());
                    // A body its decoder takes is still the index's file only with the index's digest.
                    entry.check_served();
                } catch (const tool::repo::Refused& e) {
                    // Only a refusal of the content is translated to the common error code; other
                    // exceptions pass through unchanged.
                    throw tool::BaseCustomException(kCode, "download file error: " + want.shown + ": " + e.what());
                }
            });
        if (done == tool::repo::CacheFill::busy)
            throw tool::BaseCustomException(kCode, "Another process is already writing to the file. " +
                                                       tool::fs::FileLock::holder_text(local_db_lock));
    } else if (!tool::repo::cache_file_reached(local_db_, open_size)) {
        // A database that was already there may still be incomplete, so it is opened only once it
        // is found to have reached the size the index gives.
        throw tool::BaseCustomException(kCode, "wait db download timeout");
    }
    conn_ = std::make_unique<tool::repo::SqliteConnection>(local_db_);
}

mirrorkeeper::~mirrorkeeper() {
    try {
        close();
    } catch (...) {
        // A close that SQLite refuses while unwinding must not replace the caller's error.
    }
}

mirrorkeeper::mirrorkeeper(mirrorkeeper&&) noexcept = default;
// Releases its own connection before taking the other one. The self check keeps an object from
// closing the very connection it should keep, and a close error is swallowed because an exception
// leaving a noexcept function would end the program.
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

tool::repo::SqliteConnection& mirrorkeeper::conn() {
    // Reached after close() and also on an object that was moved from, as both leave the pointer
    // null.
    if (!conn_) throw tool::sqlite::MisuseError("Cannot operate on a closed database.");
    return *conn_;
}

void mirrorkeeper::close() {
    if (!conn_) return;
    // Ownership moves to a local first, so conn_ is null even if the close below throws. A second
    // close() or the destructor then does nothing instead of trying again.
    std::unique_ptr<tool::repo::SqliteConnection> c = std::move(conn_);
    c->close();
}

}  // namespace hubdiff
