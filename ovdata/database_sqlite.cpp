// SqliteDB: one collection database file behind one connection, with the implicit transactions
// and the two failure kinds (misuse, database error) that drive its retry and rollback rules.
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "ovdata/config.hpp"
#include "ovdata/database.hpp"
#include "ovdata/log.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pyrepr.hpp"
#include "tool/fs/dirs.hpp"

namespace ovdata {

namespace {

using DatabaseMisuseError = tool::sqlite::MisuseError;
using tool::Json;

// Enough for every table of a file and the ABI inserts of full width; more only when widths vary.
constexpr size_t kStatementCacheSize = 64;

[[noreturn]] void closed() { throw DatabaseMisuseError("Cannot operate on a closed database."); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

/// Index of the first character that is neither blank nor inside a comment.
size_t skip_blank_and_comments(const char* text, size_t size, size_t i = 0) {
    while (i < size) {
        if (is_space(text[i])) {
            ++i;
        } else if (text[i] == '-' && i + 1 < size && text[i + 1] == '-') {
            while (i < size && text[i] != '\n') ++i;
        } else if (text[i] == '/' && i + 1 < size && text[i + 1] == '*') {
            size_t end = std::string_view(text, size).find("*/", i + 2);
            i = end == std::string_view::npos ? size : end + 2;
        } else {
            break;
        }
    }
    return i;
}

/// Statements that open a transaction first: INSERT, UPDATE, DELETE, REPLACE.
bool is_data_change(const std::string& sql) {
    size_t i = skip_blank_and_comments(sql.data(), sql.size());
    std::string word;
    while (i < sql.size() && ((sql[i] >= 'a' && sql[i] <= 'z') || (sql[i] >= 'A' && sql[i] <= 'Z')))
        word += static_cast<char>(sql[i] >= 'A' && sql[i] <= 'Z' ? sql[i] - 'A' + 'a' : sql[i]), ++i;
    return word == "insert" || word == "update" || word == "delete" || word == "replace";
}

Json column_value(const tool::sqlite::Statement& stmt, int i) {
    switch (stmt.column_type(i)) {
        case SQLITE_INTEGER: return static_cast<int64_t>(stmt.column_int64(i));
        case SQLITE_FLOAT: return stmt.column_double(i);
        case SQLITE_TEXT: return stmt.column_text(i).value_or("");
        case SQLITE_BLOB: {
            const std::string bytes = stmt.column_text(i).value_or("");
            return Json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
        default: return nullptr;
    }
}

}  // namespace

tool::Logger& database_log() {
    // A failed look-up is tried again on the next use, as an unfinished static is.
    static tool::Logger& log = collection_log();
    return log;
}

Json _none_to_null(const std::optional<std::string>& field) {
    if (!field || field->empty()) return nullptr;
    return *field;
}

SqliteDB::SqliteDB(std::string db_path, TableMap tables) : _db_path(std::move(db_path)), _tables(std::move(tables)) {
    database_log();
    _made = !tool::ospath::lexists(_db_path);
    try {
        connect();
    } catch (...) {
        drop_connection();  // no destructor runs for a constructor that fails
        if (_made) remove_files();
        throw;
    }
    _needcommit = false;
}

SqliteDB::~SqliteDB() {
    const std::string unfolded = finish_file();
    drop_connection();
    if (!unfolded.empty() && _made) remove_files();
}

void SqliteDB::remove_files() noexcept {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((_db_path + suffix).c_str());
}

tool::sqlite::Connection SqliteDB::open_connection() const {
    // Opened by the main thread, used by a writer thread afterwards, never by two at once (the
    // store's front serialises every use under its lock): SQLite's own per-call mutex would only
    // add a lock and an unlock to every bind and step of the bulk inserts.
    tool::sqlite::OpenOptions how;
    how.access = tool::sqlite::OpenOptions::Access::create;
    how.busy_timeout_ms = 10000;
    tool::sqlite::Connection db(_db_path, how);
    // A commit per record must not cost a full sync each: with a write-ahead log a commit is an
    // append, committed rows survive a killed process, and a power loss can cost only the last
    // transactions, never the file. close() turns the file back into a single ordinary one.
    // Savepoints keep what they may have to undo in memory: a few pages per call. The store is
    // written, hardly read: a page cache of 1 MB holds what appends touch (the default 2 MB a
    // connection added a few MB to the collection's peak for a few per cent of speed).
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=NORMAL");
    db.exec("PRAGMA temp_store=MEMORY");
    db.exec("PRAGMA cache_size=-1024");
    return db;
}

std::string SqliteDB::finish_file() noexcept {
    if (!_conn.is_open()) return "";
    // What is uncommitted goes as closing would drop it; then the log is folded into the file and
    // removed, so readers that may only read (a copied or downloaded file) see every row. Another
    // connection on the file makes the switch fail at once; the last one to close folds the log.
    end_transaction();
    _conn.set_busy_timeout(0);
    if (_conn.try_exec("PRAGMA journal_mode=DELETE")) return "";
    // A busy file is folded by the connection that closes last; a disk that cannot take the
    // folded pages (full, failing) leaves the file whole only with its log beside it.
    const int rc = sqlite3_errcode(_conn.handle()) & 0xff;
    if (rc != SQLITE_FULL && rc != SQLITE_IOERR) return "";
    try {
        return sqlite3_errmsg(_conn.handle());
    } catch (...) {
        return "out of memory";
    }
}

void SqliteDB::end_transaction() noexcept {
    // An open group holds whole tables only, each already as good as committed; anything else
    // uncommitted goes, as closing would drop it.
    if (_conn.in_transaction()) _conn.try_exec(_group_open ? "COMMIT" : "ROLLBACK");
    _group_open = false;
}

void SqliteDB::drop_connection() {
    _stmts.clear();
    _conn = tool::sqlite::Connection();
}

void SqliteDB::connect() {
    const std::string dir = tool::ospath::dirname(_db_path);
    if (!dir.empty()) tool::fs::make_missing_dir(dir);
    tool::sqlite::Connection fresh = open_connection();
    end_transaction();
    drop_connection();
    _conn = std::move(fresh);
    std::vector<const std::string*> missing;
    for (const auto& [name, create] : _tables) {
        std::string escaped;
        for (char c : name) escaped += c == '\'' ? std::string("''") : std::string(1, c);
        Json row = queryone("select * from sqlite_master where type='table' and name='" + escaped + "'",
                            [](Json r) { return r; });
        if (row.is_null()) missing.push_back(&create);
    }
    if (missing.empty()) return;
    // All in one transaction: a file that cannot take every table (a full disk) gets none.
    exec_plain("BEGIN");
    for (const std::string* create : missing) update(*create);
    commit();
}

void SqliteDB::fail() const { _conn.fail(); }

void SqliteDB::exec_plain(const char* sql) {
    if (!_conn.is_open()) closed();
    _conn.exec(sql);
}

tool::sqlite::Statement* SqliteDB::prepare(const std::string& sql) {
    if (!_conn.is_open()) closed();
    if (auto it = _stmts.find(sql); it != _stmts.end()) {
        it->second->reset();
        return it->second.get();
    }
    if (sql.find('\0') != std::string::npos) throw DatabaseMisuseError("the query contains a null character");
    auto stmt = std::make_unique<tool::sqlite::Statement>(_conn, sql);
    if (skip_blank_and_comments(stmt->tail().data(), stmt->tail().size()) < stmt->tail().size())
        throw DatabaseMisuseError("You can only execute one statement at a time.");
    if (stmt->empty()) return nullptr;  // blanks or comments only: nothing to run
    if (_stmts.size() >= kStatementCacheSize) _stmts.clear();
    return _stmts.emplace(sql, std::move(stmt)).first->second.get();
}

namespace {

void check_width(const tool::sqlite::Statement& stmt, int64_t width) {
    // A row that is no sequence cannot be bound at all.
    if (width < 0) throw DatabaseMisuseError("parameters are of unsupported type");
    const int wanted = stmt.parameter_count();
    // SQLite binds NULL to a placeholder left out; a short or long row is the caller's mistake.
    if (width != wanted)
        throw DatabaseMisuseError("Incorrect number of bindings supplied. The current statement uses " +
                                  std::to_string(wanted) + ", and there are " + std::to_string(width) + " supplied.");
}

/// Binds one value; the bytes of a text or blob must live until the statement is stepped.
void bind_value(tool::sqlite::Statement& stmt, int i, const RowValue& v) try {
    switch (v.kind) {
        case RowValue::null: stmt.bind_null(i); break;
        case RowValue::boolean:
        case RowValue::integer: stmt.bind(i, static_cast<std::int64_t>(v.integer_value)); break;
        case RowValue::unsigned_integer:
            if (v.unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                throw DatabaseMisuseError("Error binding parameter " + std::to_string(i) +
                                          ": integer too large for SQLite INTEGER");
            stmt.bind(i, static_cast<std::int64_t>(v.unsigned_value));
            break;
        case RowValue::real: stmt.bind(i, v.real_value); break;
        case RowValue::text: stmt.bind_borrowed(i, v.text_value); break;
        case RowValue::blob: stmt.bind_blob_borrowed(i, v.text_value); break;
        case RowValue::other:
            throw DatabaseMisuseError("Error binding parameter " + std::to_string(i) + ": type '" +
                                      std::string(v.text_value) + "' is not supported");
    }
} catch (const tool::sqlite::Error& e) {
    throw DatabaseMisuseError("Error binding parameter " + std::to_string(i) + ": " + e.code_text());
}

}  // namespace

void SqliteDB::bind_row(tool::sqlite::Statement& stmt, const Json& values) {
    check_width(stmt, values.is_array() ? static_cast<int64_t>(values.size()) : -1);
    for (size_t i = 0; i < values.size(); ++i) bind_value(stmt, static_cast<int>(i + 1), row_value(values[i]));
}

void SqliteDB::begin_if_data_change(const std::string& sql) {
    if (!_conn.in_transaction() && is_data_change(sql)) exec_plain("BEGIN");
}

Json SqliteDB::query_once(const std::string& sql, bool all) {
    tool::sqlite::Statement* stmt = prepare(sql);
    Json rows = Json::array();
    if (!stmt) return all ? rows : Json(nullptr);
    bind_row(*stmt, Json::array());
    begin_if_data_change(sql);
    try {
        while (stmt->step()) {
            Json row = Json::array();
            for (int i = 0; i < stmt->column_count(); ++i) row.push_back(column_value(*stmt, i));
            rows.push_back(std::move(row));
            if (!all) break;
        }
    } catch (...) {
        stmt->reset();
        throw;
    }
    stmt->reset();
    if (all) return rows;
    return rows.empty() ? Json(nullptr) : rows[0];
}

Json SqliteDB::query(const std::string& sql, bool all) {
    try {
        return query_once(sql, all);
    } catch (const DatabaseMisuseError&) {
        // A reconnect would silently drop what update() left uncommitted.
        if (_needcommit) throw;
        connect();
        return query_once(sql, all);
    }
}

void SqliteDB::execute(const std::string& sql, const Json& args) {
    tool::sqlite::Statement* stmt = prepare(sql);
    if (!stmt) return;
    bind_row(*stmt, args);
    begin_if_data_change(sql);
    try {
        while (stmt->step()) {
        }
    } catch (...) {
        stmt->reset();
        throw;
    }
    stmt->reset();
}

void SqliteDB::update(const std::string& sql, const Json& args) {
    if (sql.empty()) return;
    commit_group();  // a later rollback() must not take whole tables with it
    database_log().debug("UPDATE SQL: " + sql);
    try {
        execute(sql, args);
        _needcommit = true;
    } catch (const DatabaseMisuseError&) {
        // Retrying on a new connection would drop the uncommitted statements and let a later
        // commit report success; the caller rolls back instead.
        if (_needcommit) throw;
        connect();
        execute(sql, args);
        _needcommit = true;
    }
}

void SqliteDB::update_many_datas(const Tables& data) { update_many(data); }

void SqliteDB::update_many_packed(const PackedTables& data) { update_many(data); }

namespace {

bool no_rows(const Rows& rows) { return rows.empty(); }
bool no_rows(const PackedRows& rows) { return rows.empty() && !rows.more(); }
bool in_pieces(const Rows&) { return false; }
bool in_pieces(const PackedRows& rows) { return rows.more() != nullptr; }

}  // namespace

template <class TablesOf>
void SqliteDB::update_many(const TablesOf& data) {
    if (!_grouped) {
        try {
            if (!_conn.is_open()) closed();
            for (const auto& [table, rows] : data) {
                if (no_rows(rows)) continue;
                insert_rows(table, rows);
                if (_conn.in_transaction()) exec_plain("COMMIT");
            }
        } catch (const DatabaseMisuseError&) {
            if (!_conn.is_open()) closed();
            if (_conn.in_transaction()) exec_plain("ROLLBACK");
            throw;
        }
        return;
    }
    if (!_conn.is_open()) closed();
    bool opened = false;
    auto redo_from = data.begin();  // the tables a failure undoes and stores again
    for (auto table = data.begin(); table != data.end(); ++table) {
        if (no_rows(table->second)) continue;
        if (!opened) {
            if (!_conn.in_transaction()) exec_plain("BEGIN");
            _group_open = true;
            exec_plain("SAVEPOINT call_rows");
            opened = true;
        }
        try {
            insert_rows(table->first, table->second);
        } catch (const RowsAbandoned&) {
            throw;  // the caller drops the whole package
        } catch (...) {
            // Undo the call, put back the tables before the failing one and commit: the failing
            // table loses its rows, the tables before it and the earlier calls stay, as with a
            // commit per table. A failure on the way leaves the first one to propagate.
            _group_open = false;
            bool undone = _conn.try_exec("ROLLBACK TO call_rows") && _conn.try_exec("RELEASE call_rows");
            try {
                for (auto before = redo_from; undone && before != table; ++before)
                    if (!no_rows(before->second)) insert_rows(before->first, before->second);
            } catch (...) {
                undone = false;
            }
            if (_conn.in_transaction()) _conn.try_exec(undone ? "COMMIT" : "ROLLBACK");
            throw;
        }
        if (in_pieces(table->second)) {
            // Its pieces are gone once stored: a later failure keeps them rather than storing
            // them again.
            exec_plain("RELEASE call_rows");
            exec_plain("SAVEPOINT call_rows");
            redo_from = std::next(table);
        }
    }
    if (opened) exec_plain("RELEASE call_rows");
}

namespace {

std::string insert_statement(const std::string& table, int64_t width) {
    std::string marks;
    for (int64_t i = 0; i < width; ++i) marks += i ? ",?" : "?";
    return "insert into " + tool::sqlite::quoted_name(table) + " values (" + marks + ")";
}

}  // namespace

void SqliteDB::step_row(tool::sqlite::Statement& stmt) {
    try {
        while (stmt.step()) {
        }
    } catch (...) {
        stmt.reset();  // bound bytes belong to the rows
        throw;
    }
}

void SqliteDB::insert_rows(const std::string& table, const Rows& rows) {
    size_t next = 0;
    insert_bound(table, rows.front().is_array() ? static_cast<int64_t>(rows.front().size()) : 0, rows.size(),
                 [&](tool::sqlite::Statement& stmt) { bind_row(stmt, rows[next++]); });
}

void SqliteDB::insert_rows(const std::string& table, const PackedRows& rows) {
    if (!rows.empty()) insert_piece(table, rows);
    if (RowPieces* more = rows.more())
        for (;;) {
            // Each piece is freed before the next one is asked for.
            const PackedRows piece = more->next();
            if (piece.empty()) break;
            insert_piece(table, piece);
        }
}

void SqliteDB::insert_piece(const std::string& table, const PackedRows& rows) {
    PackedRows::Reader r(rows);
    insert_bound(table, std::max<int64_t>(PackedRows::Reader(rows).row(), 0), rows.size(),
                 [&](tool::sqlite::Statement& stmt) {
                     const int64_t width = r.row();
                     check_width(stmt, width);
                     for (int64_t i = 0; i < width; ++i) bind_value(stmt, static_cast<int>(i + 1), r.value());
                 });
}

void SqliteDB::insert_bound(const std::string& table, int64_t width, size_t count,
                            const std::function<void(tool::sqlite::Statement&)>& bind_next) {
    const std::string sql = insert_statement(table, width);
    tool::sqlite::Statement* stmt = prepare(sql);
    begin_if_data_change(sql);
    try {
        for (size_t i = 0; i < count; ++i) {
            stmt->reset();
            bind_next(*stmt);
            step_row(*stmt);
        }
    } catch (...) {
        stmt->reset();  // bound bytes belong to the rows
        throw;
    }
    stmt->reset();
}

void SqliteDB::commit_group() {
    if (!_group_open) return;
    if (!_conn.is_open()) closed();
    _group_open = false;
    if (_conn.in_transaction()) exec_plain("COMMIT");
}

void SqliteDB::drop_group() noexcept {
    _group_open = false;
    if (_conn.in_transaction()) _conn.try_exec("ROLLBACK");
}

void SqliteDB::commit() {
    commit_group();
    if (!_needcommit) return;
    if (!_conn.is_open()) closed();
    if (_conn.in_transaction()) exec_plain("COMMIT");
    _needcommit = false;
}

void SqliteDB::rollback() {
    if (!_needcommit) return;
    _needcommit = false;
    if (!_conn.is_open()) closed();
    if (_conn.in_transaction()) exec_plain("ROLLBACK");
}

void SqliteDB::close() {
    const std::string unfolded = finish_file();
    drop_connection();
    if (unfolded.empty()) return;
    // The file is not whole by itself: one this run made goes, one it added to keeps its log.
    if (_made) remove_files();
    throw tool::sqlite::Error("could not complete the database " + tool::py_repr(_db_path) + ": " + unfolded +
                              (_made ? ", the file is removed"
                                     : ", its last rows stay in " + tool::py_repr(_db_path + "-wal") + " beside it"));
}

void SqliteDB::settle() noexcept {
    if (!_conn.is_open()) return;
    // A statement left unreset keeps a read transaction that would hold the checkpoint back.
    for (auto& [sql, stmt] : _stmts) stmt->reset();
    end_transaction();
    _conn.try_exec("PRAGMA wal_checkpoint(TRUNCATE)");
    finish_file();
    _needcommit = false;
}

int64_t SqliteDB::get_current_id(const std::string& id_field_name, const std::string& table) {
    Json v = queryone("select max(" + id_field_name + ") from " + table,
                      [](const Json& row) { return row.is_array() && !row.empty() ? row[0] : Json(nullptr); });
    if (v.is_null()) return 1;
    int64_t n = 0;
    if (v.is_number_integer())
        n = v.get<int64_t>();
    else if (v.is_number_float())
        n = static_cast<int64_t>(v.get<double>());
    else if (v.is_string())
        n = parse_py_int(v.get<std::string>());
    else
        throw tool::TypeError("the largest " + id_field_name + " of " + table + " is " + tool::json_kind_text(v) +
                              ", not a number");
    return n == 0 ? 1 : n + 1;
}

int SqliteDB::variable_limit() {
    // A closed file is opened again, as the next update would do.
    if (!_conn.is_open() && !_needcommit) connect();
    if (!_conn.is_open()) closed();
    return _conn.limit(SQLITE_LIMIT_VARIABLE_NUMBER);
}

void SqliteDB::set_variable_limit(int limit) {
    if (!_conn.is_open()) closed();
    _conn.limit(SQLITE_LIMIT_VARIABLE_NUMBER, limit);
}

}  // namespace ovdata
