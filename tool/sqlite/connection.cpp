#include "tool/sqlite/connection.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "tool/base/ospath.hpp"
#include "tool/base/pyrepr.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/trusteddir.hpp"
#include "tool/sqlite/statement.hpp"

namespace tool::sqlite {

namespace {

// A single legitimate statement over a release's databases (a few full scans and index
// lookups) needs well under one step per byte of the file; sixteen per byte and a fixed floor
// cover a machine several times slower. A row takes at least a few bytes of the file, and the
// joins the readers run never yield more rows than their largest table has.
constexpr std::uint64_t kStepFloorKilo = 64 * 1024;
constexpr std::uint64_t kStepsPerByte = 16;
constexpr std::uint64_t kRowFloor = 4096;
constexpr int kTickSteps = 1000;
// The readers take each value of a file a few times at most (the package rows once, a package's
// files and relations once for each comparison it is in), and nothing a real file holds reads
// larger than it is stored, but for numbers read as text: sixteen times the file, above a floor
// that a small repository never nears.
constexpr std::uint64_t kReadFloor = 64u << 20;
constexpr std::uint64_t kReadPerByte = 16;
// The longest DEFAULT text a real schema has is a few bytes ("FALSE").
constexpr size_t kLongestDefault = 256;

int on_progress(void* arg) {
    auto* st = static_cast<Connection::State*>(arg);
    if (++st->ticks > st->stop_at) return 1;
    return st->stop && st->stop() ? 1 : 0;
}

// The file as a URI that opens it immutable: SQLite then takes no lock and makes no journal,
// -wal or -shm beside it (a cached copy is put in place whole and never written).
std::string immutable_uri(const std::string& path) {
    std::string uri = path.starts_with('/') ? "file://" : "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static const char hex[] = "0123456789ABCDEF";
            uri += '%';
            uri += hex[static_cast<unsigned char>(c) >> 4];
            uri += hex[static_cast<unsigned char>(c) & 15];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

void harden(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
}

[[noreturn]] void refuse(const OpenOptions& how, const std::string& path, const std::string& why) {
    throw Error("refusing the " + how.noun + " " + py_repr(path) + ": " + why);
}

// The database's own folder: entries in it only its owner (root or the running user) can add.
void check_folder(const std::string& path, const OpenOptions& how) {
    std::string folder = ospath::dirname(path);
    if (folder.empty()) folder = ".";
    if (fs::check_dir_path(folder) != fs::DirReached::folder) return;  // SQLite reports what is missing
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return;
    if (fs::private_dir(st)) return;
    refuse(how, path,
           "its folder " + py_repr(ospath::abspath(folder)) + " is one other users can add files to; " + how.remedy);
}

// The side files SQLite opens by name beside the database.
void check_side_files(const std::string& path, const OpenOptions& how) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string side = path + suffix;
        struct stat st {};
        if (::lstat(side.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode)) refuse(how, path, py_repr(side) + " beside it is not a regular file");
        if (!fs::trusted_owner(st.st_uid))
            refuse(how, path,
                   py_repr(side) + " beside it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    }
}

// Judges what SQLite will open, without following a link or waiting on a FIFO; a missing file
// is made (when asked) so that SQLite never creates it on its own. Returns the file's size.
// The file is looked at through an O_PATH descriptor, which never opens it: closing a descriptor
// that did would drop every POSIX lock this process holds on the file, those of the other
// connections of the process too, and a reader elsewhere would then take their live journal for a
// hot one and roll it back under them.
std::uint64_t check_file(const std::string& path, const OpenOptions& how) {
    const bool writes = how.access != OpenOptions::Access::read_only;
    fs::Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT && how.access == OpenOptions::Access::create) {
        // A file this call makes holds no lock yet.
        const mode_t mode = how.file_mode.value_or(0644);
        fs::Fd made(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
        if (made && how.file_mode) ::fchmod(made.get(), *how.file_mode);
        made.reset();
        fd.reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) return 0;  // SQLite gives its own message for a file it cannot open
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return 0;
    if (S_ISLNK(st.st_mode)) throw Error("refusing to open the " + how.noun + " through the link " + py_repr(path));
    if (!S_ISREG(st.st_mode)) refuse(how, path, "it is not a regular file");
    if (writes ? !fs::owned_by_running_user(st) : !fs::trusted_owner(st.st_uid))
        refuse(how, path, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    if (writes && how.file_mode && (st.st_mode & 07777) != *how.file_mode) fs::chmod_fd(fd.get(), *how.file_mode);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Bounds bounds_for(std::uint64_t file_bytes) {
    return {kStepFloorKilo + file_bytes * kStepsPerByte / kTickSteps, kRowFloor + file_bytes / 4,
            kReadFloor + file_bytes * kReadPerByte};
}

std::string quoted_name(std::string_view name) {
    std::string q = "\"";
    for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

Connection::Connection() : state_(std::make_unique<State>()) {}

Connection::Connection(const std::string& path, const OpenOptions& how) : Connection() {
    state_->path = path;
    const bool memory = path == ":memory:";
    std::uint64_t bytes = 0;
    if (!memory) {
        if (how.private_folder) check_folder(path, how);
        bytes = check_file(path, how);
        if (how.private_folder) check_side_files(path, how);
    }
    int flags = how.access == OpenOptions::Access::read_only    ? SQLITE_OPEN_READONLY
                : how.access == OpenOptions::Access::read_write ? SQLITE_OPEN_READWRITE
                                                                : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    flags |= (how.serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX) | SQLITE_OPEN_NOFOLLOW;
    const bool immutable = how.outside && !memory && how.access == OpenOptions::Access::read_only;
    if (immutable) flags |= SQLITE_OPEN_URI;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(immutable ? immutable_uri(path).c_str() : path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "unable to open database file";
        sqlite3_close(db);
        throw Error(msg);
    }
    state_->db = db;
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    if (how.outside || how.untrusted) harden(db);
    std::optional<int> longest_value = how.longest_value;
    if (how.outside) {
        state_->bounded = true;
        state_->bounds = bounds_for(bytes);
        // No value longer than the file could hold, whatever a statement makes of it.
        const std::uint64_t longest = bytes + (1u << 20);
        if (!longest_value && longest < static_cast<std::uint64_t>(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1)))
            longest_value = static_cast<int>(longest);
    }
    if (longest_value) sqlite3_limit(db, SQLITE_LIMIT_LENGTH, *longest_value);
    if (how.longest_statement) sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, *how.longest_statement);
    state_->stop = how.stop;
    if (how.outside || how.stop) sqlite3_progress_handler(db, kTickSteps, on_progress, state_.get());
    if (how.busy_timeout_ms > 0) sqlite3_busy_timeout(db, how.busy_timeout_ms);
}

Connection::~Connection() {
    if (state_) sqlite3_close_v2(state_->db);
}

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (state_) sqlite3_close_v2(state_->db);
        state_ = std::move(other.state_);
    }
    return *this;
}

sqlite3* Connection::handle() const { return state_ ? state_->db : nullptr; }

const std::string& Connection::path() const {
    static const std::string none;
    return state_ ? state_->path : none;
}

void Connection::close() {
    if (!is_open()) return;
    if (sqlite3_close(state_->db) != SQLITE_OK) fail();
    state_->db = nullptr;
}

std::string Connection::State::message(int rc) const {
    std::string text = sqlite3_errmsg(db);
    const int kind = rc & 0xff;
    if ((kind == SQLITE_FULL || kind == SQLITE_IOERR) && path != ":memory:" && !path.empty())
        text += ": " + py_repr(path);
    return text;
}

void Connection::fail() const {
    if (!is_open()) throw Error("out of memory", SQLITE_NOMEM);
    const int rc = sqlite3_errcode(state_->db);
    throw Error(state_->message(rc), rc);
}

void Connection::exec(const std::string& sql) {
    if (!is_open()) throw Error("Cannot operate on a closed database.");
    if (sqlite3_exec(state_->db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

bool Connection::try_exec(const char* sql) noexcept {
    return is_open() && sqlite3_exec(state_->db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void Connection::set_busy_timeout(int ms) {
    if (is_open()) sqlite3_busy_timeout(state_->db, ms);
}

int Connection::limit(int id, int value) { return is_open() ? sqlite3_limit(state_->db, id, value) : -1; }

std::int64_t Connection::changes() const { return is_open() ? sqlite3_changes64(state_->db) : 0; }

std::int64_t Connection::last_insert_rowid() const { return is_open() ? sqlite3_last_insert_rowid(state_->db) : 0; }

bool Connection::in_transaction() const { return is_open() && !sqlite3_get_autocommit(state_->db); }

void Connection::require_tables(std::initializer_list<std::string_view> tables) {
    if (!state_ || !state_->bounded) return;
    for (std::string_view name : tables) {
        if (state_->checked_tables.count(name)) continue;
        const std::string table = py_repr(std::string(name));
        auto refuse_table = [&](const std::string& why) {
            throw Error("refusing the database " + py_repr(path()) + ": " + why);
        };
        // The kind SQLite gives the table once it has read the schema, whatever the statement's text.
        std::optional<std::string> kind;
        {
            Statement st(*this,
                         "SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = ?1 COLLATE NOCASE");
            st.bind(1, name);
            if (st.step()) kind = st.column_text(0).value_or("");
        }
        if (!kind) {
            state_->checked_tables.insert(std::string(name));
            continue;
        }
        if (*kind == "view") refuse_table(table + " is a view, not a table");
        if (*kind != "table" && *kind != "shadow") refuse_table(table + " is a " + *kind + " table");
        // A column read is one stored in the row: none computed as it is read, no long default
        // that every row lacking the column would read.
        std::vector<std::string> columns;
        {
            Statement st(*this, "SELECT name, dflt_value, hidden FROM pragma_table_xinfo(?1, 'main')");
            st.bind(1, name);
            while (st.step()) {
                const std::string column = py_repr(st.column_text(0).value_or(""));
                const std::int64_t hidden = st.column_int64(2);
                if (hidden == 2 || hidden == 3) refuse_table("the column " + column + " of " + table + " is generated");
                if (hidden != 0) refuse_table("the column " + column + " of " + table + " is hidden");
                const size_t default_bytes = st.column_text(1).value_or("").size();
                if (default_bytes > kLongestDefault)
                    refuse_table("the column " + column + " of " + table + " has a default of " +
                                 std::to_string(default_bytes) + " bytes");
                columns.push_back(st.column_text(0).value_or(""));
            }
        }
        // Which triggers an insertion or an update sets off, SQLite tells by the programs it
        // makes for them, whatever the triggers' text; a trigger it cannot make one for is
        // refused as well.
        std::string update = "EXPLAIN UPDATE main." + quoted_name(name) + " SET ";
        for (size_t i = 0; i < columns.size(); ++i)
            update += (i ? ", " : "") + quoted_name(columns[i]) + " = " + quoted_name(columns[i]);
        std::vector<std::string> changes = {"EXPLAIN INSERT INTO main." + quoted_name(name) + " DEFAULT VALUES"};
        if (!columns.empty()) changes.push_back(update);
        for (const std::string& sql : changes) {
            bool fires = false;
            try {
                Statement st(*this, sql);
                while (!fires && st.step()) fires = st.column_text(1) == "Program";
            } catch (const Error&) {
                fires = true;
            }
            if (fires) refuse_table("the table " + table + " has a trigger");
        }
        state_->checked_tables.insert(std::string(name));
    }
}

Transaction::Transaction(Connection& db, bool write) : db_(db) { db_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); }

Transaction::~Transaction() {
    try {
        rollback();
    } catch (...) {
    }
}

void Transaction::commit() {
    if (!open_) return;
    db_.exec("COMMIT");
    open_ = false;
}

void Transaction::rollback() {
    if (!open_) return;
    open_ = false;
    // A failed statement may already have ended the transaction.
    if (db_.in_transaction()) db_.exec("ROLLBACK");
}

}  // namespace tool::sqlite
