#include "mirrorcompare/mirrorfetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <set>

#include <pugixml.hpp>

#include "tool/archive/decompress.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/formats/digest.hpp"
#include "tool/formats/xmlnodes.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/names.hpp"
#include "tool/fs/regular.hpp"
#include "tool/logger.hpp"
#include "tool/net/http.hpp"
#include "tool/pkgquery.hpp"
#include "tool/repo/cachefill.hpp"
#include "tool/repo/entryfile.hpp"
#include "tool/repo/primarydb.hpp"
#include "tool/repo/repomd.hpp"

namespace mirrorcompare {

namespace {

using tool::BaseCustomException;

constexpr const char* kCode = "1012";

tool::http::Options request_options(const tool::ConfValue& verify, bool follow) {
    tool::http::Options o;
    o.verify = verify;
    o.follow_redirects = follow;
    o.decode_content = true;
    return o;
}

// One "data" entry of an index; a missing element, or an empty checksum, timestamp or size, fails.
RepoMetaData read_data(const tool::repo::Entry& e, const std::string& source, unsigned long long largest) {
    if (auto lack = e.lack())
        throw BaseCustomException(kCode, "data entry " + tool::py_repr(e.type) + " of " + source +
                                             (lack->empty ? " has an empty element " : " has no element ") +
                                             tool::py_repr(lack->element));
    RepoMetaData m(e.type, *e.checksum.text, e.location.value_or(""), *e.timestamp.text, *e.size.text);
    m.digest = e.digest();
    m.open_digest = e.open_digest();
    m.open_size = e.open_size_bytes();
    m.largest_declared = largest;
    return m;
}

bool starts_with_http(const std::string& s) { return s.rfind("http", 0) == 0; }

// The package checksum of a primary row whose columns `at` and `at` + 1 are pkgId and
// checksum_type; an empty one is kept so that the download warns that it goes unchecked.
std::optional<tool::http::Checksum> checksum_of(const std::vector<std::optional<std::string>>& row, size_t at) {
    if (row.size() < at + 2) return std::nullopt;
    return tool::http::Checksum{row[at + 1].value_or(""), row[at].value_or("")};
}

// The package size in column `at` of a row, 0 when absent or not a positive number.
std::uint64_t size_of(const std::vector<std::optional<std::string>>& row, size_t at) {
    std::optional<long long> n = row.size() > at && row[at] ? tool::py_int(*row[at]) : std::nullopt;
    return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// In ISO mode the work folder may be the repository's own metadata folder: its compressed file
// is then the source itself and is neither copied onto itself nor removed by clean().
bool is_own_source(const std::string& download_url, const std::string& local_file) {
    return !starts_with_http(download_url) && same_file(download_url, local_file);
}

[[noreturn]] void download_failed(const std::string& shown, const std::string& text) {
    throw BaseCustomException(kCode, "download file error: " + shown + ": " + text);
}

// True when the file has the digest `want`, or when its type cannot be judged.
bool file_matches(const std::string& path, const tool::http::Checksum& want) {
    return !want.known() || tool::file_hex_digest(path, want.type) == tool::ascii_lower(want.value);
}

bool fd_matches(int fd, const tool::http::Checksum& want) {
    return !want.known() || tool::fd_hex_digest(fd, want.type) == tool::ascii_lower(want.value);
}

// A whole document, bounded, tried again on a broken connection, a time-out or a 5xx answer;
// the last attempt's outcome stands.
std::pair<long, std::string> fetch_document(const std::string& url, tool::http::Options options,
                                            unsigned long long max_bytes = tool::http::document_bound()) {
    options.max_bytes = max_bytes;
    const std::string shown = tool::http::url_for_display(url);
    std::string body;
    long status = tool::http::kDownloadRetries.request([&] { return tool::http::get(url, options, body).status; },
                                                       [&shown](const std::string& again) {
                                                           tool::logger().warning("download of " + shown +
                                                                                  " tried again: " + again);
                                                       });
    return {status, std::move(body)};
}

// What the index says of the file of entry `d` at `url`.
tool::repo::Expected expected_of(const RepoMetaData& d, const std::string& url) {
    tool::repo::Expected expected;
    expected.shown = tool::http::url_for_display(url);
    expected.digest = d.digest;
    // The index's size of the compressed file bounds its download; without one, the largest
    // size it declares does.
    std::optional<long long> announced = tool::repo::size_number(d.size);
    expected.max_bytes = tool::repo::served_bound(announced && *announced >= 0
                                                      ? std::optional<unsigned long long>(*announced)
                                                      : std::nullopt,
                                                  d.largest_declared);
    // The database stops at the size the index gives for it, and never beyond what real metadata
    // inflates to, whatever the index gives.
    expected.open_digest = d.open_digest;
    expected.open_size = d.open_size;
    return expected;
}

void warn_if_unchecked(const tool::repo::Expected& expected) {
    if (tool::repo::unchecked(expected))
        tool::logger().warning("metadata taken unchecked, unknown checksum type " +
                               tool::py_repr(expected.digest->type) + ": " + expected.shown);
}

// The decompressor's refusal in the words of the format's own tools.
[[noreturn]] void decompress_failed(const tool::DecompressFailure& f, const std::string& file) {
    throw tool::ValueError(tool::repo::decompress_failure_text(f) + ": " + file);
}

// One GET into `file`, the body decoded into `db` while it arrives. The outcome is that of
// downloading first and decoding after: a failed transfer wins over whatever the decoder met, then a wrong checksum,
// then another status than 200, and a refused input fails only then. The status is logged once the transfer has ended.
void download_and_decompress(const std::string& url, const tool::http::Options& options, tool::fs::FileBeside& file,
                             std::optional<tool::Compression> format, tool::fs::FileBeside& db,
                             const std::string& shown_file, tool::repo::EntryFile& entry) {
    const long status = entry.fetch(url, options, file, format, &db,
                                    [](long got) { tool::logger().info("download status: " + std::to_string(got)); });
    const std::string& shown = entry.expected().shown;
    if (status != 200) throw MetadataFetchError(shown, "answered with status " + std::to_string(status));
    entry.check_served();
    try {
        entry.check_decoded();
    } catch (const tool::DecompressFailure& f) {
        throw MetadataFetchError(shown, tool::repo::decompress_failure_text(f) + ": " + shown_file);
    }
}
}  // namespace

RepoDataManager::RepoDataManager(std::string repo_url_arg, const std::string& arch, std::string work_dir_arg,
                                 bool iso_arg, const std::string& debug_repo)
    : verify_ssl(tool::get_from_conf_with_default_value("tarnixer", "verifySSL", true)),
      repo_url(std::move(repo_url_arg)),
      repo_arch_url(iso_arg ? repo_url : tool::ospath::join(repo_url, arch)),
      mirrorset_url(tool::ospath::join(repo_arch_url, "repodata")),
      mirrorset_md_url(tool::ospath::join(mirrorset_url, REPOMD_STR)),
      work_dir(std::move(work_dir_arg)),
      iso(iso_arg) {
    init_meta_data();
    try {
        init_comps_data();
    } catch (const std::exception& e) {
        tool::logger().error(std::string("read comps error, ") + e.what());
    }
    init_db_connections();
    if (!iso) {
        debug_repo_arch_url = !debug_repo.empty() ? debug_repo : tool::ospath::join(repo_url, arch, "debug");
        debug_mirrorset_url = tool::ospath::join(debug_repo_arch_url, "repodata");
        debug_mirrorset_md_url = tool::ospath::join(debug_mirrorset_url, REPOMD_STR);
        if (init_debug_meta_data()) init_debug_db_connections();
    }
}

RepoDataManager::~RepoDataManager() = default;

std::string RepoDataManager::location_url(const std::string& base, const std::string& location) const {
    size_t start = location.find_first_not_of('/');
    std::string rel = start == std::string::npos ? std::string() : location.substr(start);
    std::string joined = tool::ospath::join(base, rel);
    // Metadata names files of its own repository only: ".." may not lead above it.
    std::string nb = tool::ospath::normpath(base), nj = tool::ospath::normpath(joined);
    bool inside = nb == "." ? nj != ".." && nj.rfind("../", 0) != 0 && !tool::ospath::isabs(nj)
                            : nj == nb || nj.rfind(nb == "/" ? nb : nb + "/", 0) == 0;
    if (!inside) throw BaseCustomException(kCode, "location outside the repository: " + location);
    return joined;
}

void RepoDataManager::init_meta_data() {
    tool::logger().info("repo md url : " + tool::http::url_for_display(mirrorset_md_url));
    auto [status, content] = read_content(mirrorset_md_url);
    if (status != 200)
        throw BaseCustomException(kCode, "network error: " + tool::http::url_for_display(mirrorset_md_url));
    pugi::xml_document doc;
    tool::repo::load(doc, content, mirrorset_md_url);
    const std::vector<tool::repo::Entry> entries = tool::repo::entries(doc.document_element());
    const unsigned long long largest = tool::repo::largest_declared(entries);
    for (const tool::repo::Entry& e : entries) {
        RepoMetaData m = read_data(e, mirrorset_md_url, largest);
        std::string key = m.type;
        mirrormetas.set(key, std::move(m));
    }
}

tool::fs::Fd RepoDataManager::open_local(const std::string& path) {
    const std::string& base = repo_arch_url;
    // A debug repository given apart is no folder of this one: its path is read as given.
    if (path.compare(0, base.size(), base) != 0) return tool::fs::must_open_regular(path);
    if (!local_root_) {
        local_root_ = tool::fs::Fd(::open(base.empty() ? "." : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!local_root_) throw tool::OSError(errno, path);
    }
    const size_t start = path.find_first_not_of('/', base.size());
    tool::fs::Fd fd = tool::fs::open_regular_below(local_root_.get(),
                                                   start == std::string::npos ? std::string_view()
                                                                              : std::string_view(path).substr(start),
                                                   tool::fs::chase_beneath);
    if (!fd) throw tool::OSError(errno, path);
    return fd;
}

std::pair<long, std::string> RepoDataManager::read_content(const std::string& uri) {
    if (iso) return {200, tool::read_fd(open_local(uri), uri)};
    return fetch_document(uri, request_options(verify_ssl, true));
}

bool RepoDataManager::is_repo_available(const std::string& url) {
    // The body is of no interest: the transfer stops at its first piece.
    auto r = tool::http::get(url, request_options(verify_ssl, true),
                             [](const tool::http::Response&, std::string_view) { return false; });
    return r.response.status == 200;
}

bool RepoDataManager::is_remote_file_exists(const std::string& url) {
    tool::http::Options o = request_options(verify_ssl, false);
    o.head = true;
    std::string body;
    return tool::http::get(url, o, body).status == 200;
}

void RepoDataManager::clean() {
    for (auto& [type, c] : connections) c->close();
    for (auto& [type, c] : debug_connections) c->close();
    // A database goes only when no other manager holds its lock: taken without waiting, the
    // exclusive lock says nobody else reads it. A file already gone counts as removed.
    std::set<std::string> in_use;
    for (auto& [db, lock] : db_locks)
        if (!lock->relock(tool::fs::FileLock::Mode::exclusive, 0)) in_use.insert(db);
    auto remove = [&in_use](const std::string& path) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) tool::throw_errno(path);
    };
    for (size_t i = 0; i < local_files.size(); ++i)
        if (i >= local_file_dbs_.size() || !in_use.count(local_file_dbs_[i])) remove(local_files[i]);
    for (const auto& f : local_dbs)
        if (!in_use.count(f)) remove(f);
    interrupt_guards.clear();
    db_locks.clear();
}

void RepoDataManager::open_databases(const tool::OrderedMap<RepoMetaData>& metas, const std::vector<std::string>& types,
                                     const std::string& base_url, const std::string& suffix,
                                     tool::OrderedMap<std::unique_ptr<tool::repo::SqliteConnection>>& target) {
    if (!tool::ospath::exists(work_dir)) tool::fs::makedirs(work_dir, 0777, true);
    for (const auto& [type, d] : metas) {
        if (std::find(types.begin(), types.end(), type) == types.end()) continue;
        std::string download_url = location_url(base_url, d.location);
        std::string file_name = tool::ospath::basename(download_url);
        if (!tool::fs::usable_file_name(file_name))
            throw BaseCustomException(kCode, "no usable file name in the location: " + d.location);
        auto [stem, ext] = tool::ospath::splitext(file_name);
        std::string local_file = tool::ospath::join(work_dir, file_name);
        std::string local_db = tool::ospath::join(work_dir, stem + suffix);
        std::string local_db_lock = tool::ospath::join(work_dir, stem + suffix + ".lock");
        bool own_source = is_own_source(download_url, local_file);
        init_db_file(ext, d, local_db, local_db_lock, local_file, download_url);
        // An interrupt removes the files as clean() would: only when no other run holds them.
        std::function<bool()> unshared;
        for (const auto& [db, lock] : db_locks)
            if (db == local_db) unshared = [lock = lock] { return lock->try_exclusive(); };
        if (!own_source)
            interrupt_guards.push_back(std::make_unique<tool::interrupt::RemoveOnInterrupt>(local_file, unshared));
        interrupt_guards.push_back(std::make_unique<tool::interrupt::RemoveOnInterrupt>(local_db, unshared));
        target.set(type, std::make_unique<tool::repo::SqliteConnection>(local_db));
        if (!own_source) {
            local_files.push_back(local_file);
            local_file_dbs_.push_back(local_db);
        }
        local_dbs.push_back(local_db);
    }
}

void RepoDataManager::init_db_connections() {
    open_databases(mirrormetas, {"primary_db", "filelists_db", "other_db"}, repo_arch_url, ".sqlite", connections);
}

void RepoDataManager::init_db_file(const std::string& ext, const RepoMetaData& d, const std::string& local_db,
                                   const std::string& local_db_lock, const std::string& local_file,
                                   const std::string& download_url) {
    std::optional<tool::Compression> format = tool::metadata_compression(ext);
    auto busy = [&local_db_lock] {
        return BaseCustomException(kCode, "Another process is already writing to the file. " +
                                              tool::fs::FileLock::holder_text(local_db_lock));
    };
    const bool own_source = is_own_source(download_url, local_file);
    const tool::repo::Expected expected = expected_of(d, download_url);
    // A database in place is the one the index names only when its decoded digest (or, without
    // one, its compressed file's) matches now: a cache from an older run or index is fetched again.
    auto matches_index = [&]() {
        if (d.open_digest && d.open_digest->known()) return file_matches(local_db, *d.open_digest);
        if (d.digest && d.digest->known()) {
            if (!own_source) return file_matches(local_file, *d.digest);
            try {
                return fd_matches(open_local(download_url).get(), *d.digest);
            } catch (const tool::OSError&) {
                return false;
            }
        }
        return true;
    };
    // Held shared from before the presence test until clean(): no other manager's clean()
    // removes a database this one still reads.
    // Two entries of one location share one lock: a second one would refuse clean()'s relock.
    for (const auto& [db, held] : db_locks)
        if (db == local_db) return;
    auto lock = std::make_shared<tool::fs::FileLock>(local_db_lock, tool::settings::cache_wait_seconds(),
                                                     tool::fs::FileLock::Mode::shared);
    if (!lock->locked()) {
        // A fill elsewhere kept it the whole wait: said as a writer that waited for it says it.
        if (!tool::ospath::exists(local_db)) tool::logger().info("local db: " + local_file);
        throw busy();
    }
    bool logged = false;
    // A clean() elsewhere can take the lock between the fill and the shared lock: the database
    // is then looked for again, a few times at most.
    for (int round = 0; round < 3; ++round) {
        if (tool::ospath::exists(local_db)) {
            std::optional<long long> expected_size = tool::repo::size_number(d.size);
            if (!expected_size)
                throw tool::ValueError("the size the index gives is not a whole number: " + tool::py_repr(d.size));
            // A database that does not match the index never becomes the one it names by waiting
            // (fills put theirs in place whole, and the shared lock held keeps them out): the size
            // rule is for one that matches or that the index gives no digest to judge.
            if (matches_index()) {
                if (!tool::repo::cache_file_reached(local_db, *expected_size))
                    throw BaseCustomException(kCode, "wait db download timeout");
                db_locks.emplace_back(local_db, std::move(lock));
                return;
            }
            // Replaced only when no other run reads it.
            tool::logger().warning("cached database differs from the index, fetched again: " + local_db);
            if (!lock->relock(tool::fs::FileLock::Mode::exclusive, tool::settings::cache_wait_seconds())) throw busy();
            if (tool::ospath::exists(local_db) && !matches_index()) {
                if (::unlink(local_db.c_str()) != 0 && errno != ENOENT) tool::throw_errno(local_db);
                if (!own_source && ::unlink(local_file.c_str()) != 0 && errno != ENOENT) tool::throw_errno(local_file);
            }
            // Another run's database put in place meanwhile is judged again under the shared lock.
            if (tool::ospath::exists(local_db) &&
                !lock->relock(tool::fs::FileLock::Mode::shared, tool::settings::cache_wait_seconds()))
                throw busy();
            continue;
        }
        if (!logged) tool::logger().info("local db: " + local_file);
        logged = true;
        std::vector<std::string> files;
        if (!own_source) files.push_back(local_file);
        files.push_back(local_db);
        auto no_decompressor = [&] {
            return tool::ValueError("no decompressor for the extension " + tool::py_repr(ext) + ": " +
                                    tool::http::url_for_display(download_url));
        };
        tool::repo::CacheFill done = tool::repo::locked_cache_fill(
            *lock, files, [&](const tool::repo::FillFiles& temps) {
                tool::repo::EntryFile entry(expected);
                warn_if_unchecked(expected);
                try {
                    if (!own_source && starts_with_http(download_url)) {
                        download_and_decompress(download_url, request_options(verify_ssl, true), *temps.front(), format,
                                                *temps.back(), local_file, entry);
                        if (!format) throw no_decompressor();
                        return;
                    }
                    // The repository's own file is read through one descriptor, opened below it;
                    // one that is its own cache is checked as it is decoded.
                    const tool::fs::Fd source = open_local(download_url);
                    if (own_source && format) {
                        try {
                            entry.copy_and_decode(*format, source.get(), download_url, *temps.back());
                        } catch (const tool::DecompressFailure& f) {
                            decompress_failed(f, local_file);
                        }
                        return;
                    }
                    entry.copy(source.get(), download_url, own_source ? nullptr : temps.front().get());
                    entry.check_served();
                    if (!format) throw no_decompressor();
                    try {
                        entry.decode(*format, temps.front()->temp_path(), *temps.back());
                    } catch (const tool::DecompressFailure& f) {
                        decompress_failed(f, local_file);
                    }
                } catch (const tool::repo::Refused& e) {
                    download_failed(expected.shown, e.what());
                }
            });
        if (done == tool::repo::CacheFill::busy) throw busy();
        // What this call has just written and checked is used as it is: the size rule and the
        // index are for a database found in place (another run's fill among them).
        if (done == tool::repo::CacheFill::filled && tool::ospath::exists(local_db)) {
            db_locks.emplace_back(local_db, std::move(lock));
            return;
        }
    }
    throw busy();
}

void RepoDataManager::init_comps_data() {
    const RepoMetaData* group = mirrormetas.find("group");
    if (!group) return;
    std::string url = location_url(repo_arch_url, group->location);
    // Checked against the index as the databases are: its size bounds the download, its digest
    // judges the bytes.
    // Held whole in memory: never beyond the bound of a document.
    tool::repo::Expected expected = expected_of(*group, url);
    expected.max_bytes = std::min(expected.max_bytes, tool::http::document_bound());
    tool::repo::EntryFile entry(expected);
    auto [status, body] = iso ? read_content(url)
                              : fetch_document(url, request_options(verify_ssl, true), expected.max_bytes);
    if (status != 200) throw BaseCustomException(kCode, "network error: " + tool::http::url_for_display(url));
    warn_if_unchecked(entry.expected());
    try {
        entry.take(body);
        entry.check_served();
    } catch (const tool::repo::Refused& e) {
        download_failed(entry.expected().shown, e.what());
    }
    pugi::xml_document doc;
    tool::repo::load(doc, body, url);
    for (pugi::xml_node g : tool::descendants(doc.document_element(), "group")) {
        auto text = [&g](const char* name) -> std::optional<std::string> {
            pugi::xml_node e = tool::first_descendant(g, name);
            return e ? tool::first_child_value(e) : std::nullopt;
        };
        std::string id = text("id").value_or("");
        std::optional<std::string> name = text("name");
        if (!name) {
            tool::logger().error("comps group without name skipped, id: " + tool::py_repr(id));
            continue;
        }
        CompsGroup cg(id, *name, text("description").value_or(""), text("default").value_or(""),
                      text("uservisible").value_or(""));
        for (pugi::xml_node req : tool::descendants(g, "packagereq")) {
            std::optional<std::string> pkg = tool::first_child_value(req);
            if (!pkg) {
                tool::logger().error("packagereq without package name skipped in comps group " + tool::py_repr(*name));
                continue;
            }
            cg.add_request(PackageReq(req.attribute("type").value(), *pkg));
        }
        comps_groups.set(*name, std::move(cg));
    }
}

bool RepoDataManager::init_debug_meta_data() {
    tool::logger().info("debug repo md url: " + tool::http::url_for_display(debug_mirrorset_md_url));
    auto [status, body] = fetch_document(debug_mirrorset_md_url, request_options(verify_ssl, true));
    if (status != 200) return false;
    pugi::xml_document doc;
    tool::repo::load(doc, body, debug_mirrorset_md_url);
    const std::vector<tool::repo::Entry> entries = tool::repo::entries(doc.document_element());
    const unsigned long long largest = tool::repo::largest_declared(entries);
    for (const tool::repo::Entry& e : entries) {
        if (e.type != "primary_db") continue;
        RepoMetaData m = read_data(e, debug_mirrorset_md_url, largest);
        std::string key = m.type;
        debug_mirrormetas.set(key, std::move(m));
    }
    return true;
}

void RepoDataManager::init_debug_db_connections() {
    open_databases(debug_mirrormetas, {"primary_db"}, debug_repo_arch_url, ".debug.sqlite", debug_connections);
}

std::unique_ptr<collector::DebugRpm> RepoDataManager::query_symbolpkg_by_src_name(const std::string& src_rpm_name) {
    auto* conn = debug_connections.find("primary_db");
    if (!conn) return nullptr;
    auto rows = tool::repo::primary::packages_of_source(**conn, src_rpm_name, 1);
    if (rows.empty() || rows.front().empty() || !rows.front().front()) return nullptr;
    std::string url = location_url(debug_repo_arch_url, *rows.front().front());
    auto debug = std::make_unique<collector::DebugRpm>(url, work_dir);
    debug->checksum = checksum_of(rows.front(), 1);
    debug->package_size = size_of(rows.front(), 3);
    return debug;
}

std::unique_ptr<collector::DebugRpm> RepoDataManager::query_symbolpkg_for_binary(const std::string& name,
                                                                                 const std::string& src_rpm_name) {
    auto* conn = debug_connections.find("primary_db");
    if (!conn) return nullptr;
    struct DebugRow {
        std::string name, location;
        std::optional<tool::http::Checksum> checksum;
        std::uint64_t size = 0;
    };
    std::vector<DebugRow> rows;
    for (const auto& r : tool::repo::primary::named_packages_of_source(**conn, src_rpm_name))
        if (r.size() >= 4 && r[1]) rows.push_back({r[0].value_or(""), *r[1], checksum_of(r, 2), size_of(r, 4)});
    std::unique_ptr<collector::DebugRpm> first = query_symbolpkg_by_src_name(src_rpm_name);
    if (rows.size() <= 1 || !first) return first;

    std::vector<std::string> names;
    for (const DebugRow& r : rows) names.push_back(r.name);
    const collector::DebugChoice choice = collector::choose_debug_packages(name, src_rpm_name, names);
    std::unique_ptr<collector::DebugRpm> debug = std::move(first);
    if (choice.own) {
        const DebugRow& chosen = rows[*choice.own];
        debug = std::make_unique<collector::DebugRpm>(location_url(debug_repo_arch_url, chosen.location), work_dir);
        debug->checksum = chosen.checksum;
        debug->package_size = chosen.size;
    }

    std::vector<std::optional<std::string>> urls;
    for (const DebugRow& r : rows) {
        try {
            urls.push_back(location_url(debug_repo_arch_url, r.location));
        } catch (const BaseCustomException& e) {
            // A companion is only a candidate: a refused location loses that candidate alone.
            tool::logger().warning(std::string("debug package skipped: ") + e.what());
            urls.emplace_back();
        }
    }
    for (size_t i : choice.companions) {
        if (!urls[i] || *urls[i] == debug->uri()) continue;
        if (rows[i].checksum) debug->companion_checksums[*urls[i]] = *rows[i].checksum;
        debug->companions.push_back(*urls[i]);
    }
    return debug;
}

}  // namespace mirrorcompare
