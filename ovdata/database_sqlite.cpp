// SqliteDB: one collection database file behind one connection, with the implicit transactions
// and the two failure kinds (misuse, database error) that drive its retry and rollback rules.
#include <sqlite3.h>

#include <functional>
#include <limits>

#include "ovdata/config.hpp"
#include "ovdata/database.hpp"
#include "ovdata/log.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/ospath.hpp"

namespace ovdata {

namespace {

using tool::DatabaseMisuseError;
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

Json column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
            const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
            return Json::binary(std::vector<uint8_t>(p, p + n));
        }
        default: return nullptr;
    }
}

/// An identifier as a quoted SQL name.
std::string quote_name(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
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
    try {
        connect();
    } catch (...) {
        drop_connection();  // no destructor runs for a constructor that fails
        throw;
    }
    _needcommit = false;
}

SqliteDB::~SqliteDB() {
    finish_file();
    drop_connection();
}

sqlite3* SqliteDB::open_connection() const {
    sqlite3* db = nullptr;
    // Opened by the main thread, used by a writer thread afterwards, never by two at once (the
    // store's front serialises every use under its lock): SQLite's own per-call mutex would only
    // add a lock and an unlock to every bind and step of the bulk inserts.
    const int rc = sqlite3_open_v2(_db_path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw tool::DatabaseError(msg);
    }
    sqlite3_busy_timeout(db, 10000);
    // A commit per record must not cost a full sync each: with a write-ahead log a commit is an
    // append, committed rows survive a killed process, and a power loss can cost only the last
    // transactions, never the file. close() turns the file back into a single ordinary one.
    // Savepoints keep what they may have to undo in memory: a few pages per call. The store is
    // written, hardly read: a page cache of 1 MB holds what appends touch (the default 2 MB a
    // connection added a few MB to the collection's peak for a few per cent of speed).
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA cache_size=-1024", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string msg = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        throw tool::DatabaseError(msg);
    }
    return db;
}

void SqliteDB::finish_file() noexcept {
    if (!_conn) return;
    // What is uncommitted goes as closing would drop it; then the log is folded into the file and
    // removed, so readers that may only read (a copied or downloaded file) see every row. Another
    // connection on the file makes the switch fail at once; the last one to close folds the log.
    end_transaction();
    sqlite3_busy_timeout(_conn, 0);
    sqlite3_exec(_conn, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
}

void SqliteDB::end_transaction() noexcept {
    // An open group holds whole tables only, each already as good as committed; anything else
    // uncommitted goes, as closing would drop it.
    if (_conn && !sqlite3_get_autocommit(_conn))
        sqlite3_exec(_conn, _group_open ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    _group_open = false;
}

void SqliteDB::drop_connection() {
    for (auto& [sql, stmt] : _stmts) sqlite3_finalize(stmt);
    _stmts.clear();
    if (_conn) sqlite3_close_v2(_conn);
    _conn = nullptr;
}

void SqliteDB::connect() {
    const std::string dir = tool::ospath::dirname(_db_path);
    if (!dir.empty()) tool::fs::make_missing_dir(dir);
    sqlite3* fresh = open_connection();
    end_transaction();
    drop_connection();
    _conn = fresh;
    for (const auto& [name, create] : _tables) {
        std::string escaped;
        for (char c : name) escaped += c == '\'' ? std::string("''") : std::string(1, c);
        Json row = queryone("select * from sqlite_master where type='table' and name='" + escaped + "'",
                            [](Json r) { return r; });
        if (row.is_null()) {
            update(create);
            commit();
        }
    }
}

void SqliteDB::fail() const { throw tool::DatabaseError(sqlite3_errmsg(_conn)); }

void SqliteDB::exec_plain(const char* sql) {
    if (!_conn) closed();
    if (sqlite3_exec(_conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

sqlite3_stmt* SqliteDB::prepare(const std::string& sql) {
    if (!_conn) closed();
    if (auto it = _stmts.find(sql); it != _stmts.end()) {
        sqlite3_reset(it->second);
        sqlite3_clear_bindings(it->second);
        return it->second;
    }
    if (sql.find('\0') != std::string::npos) throw DatabaseMisuseError("the query contains a null character");
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(_conn, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) fail();
    const size_t used = static_cast<size_t>(tail - sql.data());
    if (skip_blank_and_comments(sql.data(), sql.size(), used) < sql.size()) {
        sqlite3_finalize(stmt);
        throw DatabaseMisuseError("You can only execute one statement at a time.");
    }
    if (!stmt) return nullptr;  // blanks or comments only: nothing to run
    if (_stmts.size() >= kStatementCacheSize) {
        for (auto& [text, old] : _stmts) sqlite3_finalize(old);
        _stmts.clear();
    }
    _stmts.emplace(sql, stmt);
    return stmt;
}

namespace {

void check_width(sqlite3_stmt* stmt, int64_t width) {
    // A row that is no sequence cannot be bound at all.
    if (width < 0) throw DatabaseMisuseError("parameters are of unsupported type");
    const int wanted = sqlite3_bind_parameter_count(stmt);
    // SQLite binds NULL to a placeholder left out; a short or long row is the caller's mistake.
    if (width != wanted)
        throw DatabaseMisuseError("Incorrect number of bindings supplied. The current statement uses " +
                                  std::to_string(wanted) + ", and there are " + std::to_string(width) + " supplied.");
}

/// Binds one value; the bytes of a text or blob must live until the statement is stepped.
void bind_value(sqlite3_stmt* stmt, int i, const RowValue& v) {
    int rc = SQLITE_OK;
    switch (v.kind) {
        case RowValue::null: rc = sqlite3_bind_null(stmt, i); break;
        case RowValue::boolean:
        case RowValue::integer: rc = sqlite3_bind_int64(stmt, i, v.integer_value); break;
        case RowValue::unsigned_integer:
            if (v.unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                throw DatabaseMisuseError("Error binding parameter " + std::to_string(i) +
                                          ": integer too large for SQLite INTEGER");
            rc = sqlite3_bind_int64(stmt, i, static_cast<sqlite3_int64>(v.unsigned_value));
            break;
        case RowValue::real: rc = sqlite3_bind_double(stmt, i, v.real_value); break;
        case RowValue::text:
            rc = sqlite3_bind_text64(stmt, i, v.text_value.data(), v.text_value.size(), SQLITE_STATIC, SQLITE_UTF8);
            break;
        case RowValue::blob:
            rc = v.text_value.empty()
                     ? sqlite3_bind_zeroblob(stmt, i, 0)
                     : sqlite3_bind_blob64(stmt, i, v.text_value.data(), v.text_value.size(), SQLITE_STATIC);
            break;
        case RowValue::other:
            throw DatabaseMisuseError("Error binding parameter " + std::to_string(i) + ": type '" +
                                      std::string(v.text_value) + "' is not supported");
    }
    if (rc != SQLITE_OK)
        throw DatabaseMisuseError("Error binding parameter " + std::to_string(i) + ": " + sqlite3_errstr(rc));
}

}  // namespace

void SqliteDB::bind_row(sqlite3_stmt* stmt, const Json& values) {
    check_width(stmt, values.is_array() ? static_cast<int64_t>(values.size()) : -1);
    for (size_t i = 0; i < values.size(); ++i) bind_value(stmt, static_cast<int>(i + 1), row_value(values[i]));
}

void SqliteDB::begin_if_data_change(const std::string& sql) {
    if (sqlite3_get_autocommit(_conn) && is_data_change(sql)) exec_plain("BEGIN");
}

Json SqliteDB::query_once(const std::string& sql, bool all) {
    sqlite3_stmt* stmt = prepare(sql);
    Json rows = Json::array();
    if (!stmt) return all ? rows : Json(nullptr);
    bind_row(stmt, Json::array());
    begin_if_data_change(sql);
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            std::string msg = sqlite3_errmsg(_conn);
            sqlite3_reset(stmt);
            throw tool::DatabaseError(msg);
        }
        Json row = Json::array();
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) row.push_back(column_value(stmt, i));
        rows.push_back(std::move(row));
        if (!all) break;
    }
    sqlite3_reset(stmt);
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
    sqlite3_stmt* stmt = prepare(sql);
    if (!stmt) return;
    bind_row(stmt, args);
    begin_if_data_change(sql);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        std::string msg = sqlite3_errmsg(_conn);
        sqlite3_reset(stmt);
        throw tool::DatabaseError(msg);
    }
    sqlite3_reset(stmt);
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
            if (!_conn) closed();
            for (const auto& [table, rows] : data) {
                if (no_rows(rows)) continue;
                insert_rows(table, rows);
                if (!sqlite3_get_autocommit(_conn)) exec_plain("COMMIT");
            }
        } catch (const DatabaseMisuseError&) {
            if (!_conn) closed();
            if (!sqlite3_get_autocommit(_conn)) exec_plain("ROLLBACK");
            throw;
        }
        return;
    }
    if (!_conn) closed();
    bool opened = false;
    auto redo_from = data.begin();  // the tables a failure undoes and stores again
    for (auto table = data.begin(); table != data.end(); ++table) {
        if (no_rows(table->second)) continue;
        if (!opened) {
            if (sqlite3_get_autocommit(_conn)) exec_plain("BEGIN");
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
            bool undone = sqlite3_exec(_conn, "ROLLBACK TO call_rows", nullptr, nullptr, nullptr) == SQLITE_OK &&
                          sqlite3_exec(_conn, "RELEASE call_rows", nullptr, nullptr, nullptr) == SQLITE_OK;
            try {
                for (auto before = redo_from; undone && before != table; ++before)
                    if (!no_rows(before->second)) insert_rows(before->first, before->second);
            } catch (...) {
                undone = false;
            }
            if (!sqlite3_get_autocommit(_conn))
                sqlite3_exec(_conn, undone ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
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
    return "insert into " + quote_name(table) + " values (" + marks + ")";
}

}  // namespace

void SqliteDB::step_row(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        std::string msg = sqlite3_errmsg(_conn);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        throw tool::DatabaseError(msg);
    }
}

void SqliteDB::insert_rows(const std::string& table, const Rows& rows) {
    size_t next = 0;
    insert_bound(table, rows.front().is_array() ? static_cast<int64_t>(rows.front().size()) : 0, rows.size(),
                 [&](sqlite3_stmt* stmt) { bind_row(stmt, rows[next++]); });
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
    insert_bound(table, std::max<int64_t>(PackedRows::Reader(rows).row(), 0), rows.size(), [&](sqlite3_stmt* stmt) {
        const int64_t width = r.row();
        check_width(stmt, width);
        for (int64_t i = 0; i < width; ++i) bind_value(stmt, static_cast<int>(i + 1), r.value());
    });
}

void SqliteDB::insert_bound(const std::string& table, int64_t width, size_t count,
                            const std::function<void(sqlite3_stmt*)>& bind_next) {
    const std::string sql = insert_statement(table, width);
    sqlite3_stmt* stmt = prepare(sql);
    begin_if_data_change(sql);
    try {
        for (size_t i = 0; i < count; ++i) {
            sqlite3_reset(stmt);
            bind_next(stmt);
            step_row(stmt);
        }
    } catch (...) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);  // bound bytes belong to the rows
        throw;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

void SqliteDB::commit_group() {
    if (!_group_open) return;
    if (!_conn) closed();
    _group_open = false;
    if (!sqlite3_get_autocommit(_conn)) exec_plain("COMMIT");
}

void SqliteDB::drop_group() noexcept {
    _group_open = false;
    if (_conn && !sqlite3_get_autocommit(_conn)) sqlite3_exec(_conn, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteDB::commit() {
    commit_group();
    if (!_needcommit) return;
    if (!_conn) closed();
    if (!sqlite3_get_autocommit(_conn)) exec_plain("COMMIT");
    _needcommit = false;
}

void SqliteDB::rollback() {
    if (!_needcommit) return;
    _needcommit = false;
    if (!_conn) closed();
    if (!sqlite3_get_autocommit(_conn)) exec_plain("ROLLBACK");
}

void SqliteDB::close() {
    finish_file();
    drop_connection();
}

void SqliteDB::settle() noexcept {
    if (!_conn) return;
    // A statement left unreset keeps a read transaction that would hold the checkpoint back.
    for (auto& [sql, stmt] : _stmts) sqlite3_reset(stmt);
    end_transaction();
    sqlite3_exec(_conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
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
        throw tool::TypeError("int() argument must be a string, a bytes-like object or a real number");
    return n == 0 ? 1 : n + 1;
}

int SqliteDB::variable_limit() {
    // A closed file is opened again, as the next update would do.
    if (!_conn && !_needcommit) connect();
    if (!_conn) closed();
    return sqlite3_limit(_conn, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}

void SqliteDB::set_variable_limit(int limit) {
    if (!_conn) closed();
    sqlite3_limit(_conn, SQLITE_LIMIT_VARIABLE_NUMBER, limit);
}

}  // namespace ovdata
