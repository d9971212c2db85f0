/*
 * Prepares one SQL statement, binds values to it, steps it and hands out its columns, turning
 * SQLite's failures into Error. The usual path is construct, bind, step until false, then reset
 * before binding again. The limits live in the Connection::State that a connection's statements
 * share: step() measures ticks and rows for a single run, while count_read() adds to a byte total
 * that nothing here sets back.
 */
#include "tool/sqlite/statement.hpp"

#include <sqlite3.h>

#include <utility>

#include "tool/base/pyrepr.hpp"

namespace tool::sqlite {

Statement::Statement(Connection& db, std::string_view sql, bool persistent) : db_(db.state()) {
    if (!db.is_open()) throw Error("Cannot operate on a closed database.");
    const char* rest = nullptr;
    const unsigned flags = persistent ? SQLITE_PREPARE_PERSISTENT : 0;
    if (sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()), flags, &stmt_, &rest) != SQLITE_OK) {
        stmt_ = nullptr;
        db.fail();
    }
    // For "SELECT 1; SELECT 2" rest points 9 characters in and the size is 9, so tail() is "
    // SELECT 2". The size is kept because this text need not end in a NUL.
    rest_ = rest ? rest : sql.data() + sql.size();
    rest_size_ = static_cast<size_t>(sql.data() + sql.size() - rest_);
}

Statement::Statement(Connection& db, const char* sql) : db_(db.state()) {
    if (!db.is_open()) throw Error("Cannot operate on a closed database.");
    const char* rest = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, &rest) != SQLITE_OK) {
        stmt_ = nullptr;
        db.fail();
    }
    // rest_size_ stays unset, so tail() measures up to the NUL only when it is asked for.
    rest_ = rest ? rest : "";
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The handle is taken out of `other`, or both destructors would finalize it; finalizing the null
// left behind does nothing. rest_ still points into the caller's text.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      rest_(other.rest_),
      rest_size_(other.rest_size_),
      running_(other.running_),
      start_(other.start_),
      rows_(other.rows_) {}

// An index outside the placeholders ends here, as does binding to a statement that was stepped and
// not reset.
void Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_->db), rc);
}

Statement& Statement::bind(int index, std::string_view text) {
    check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    // A null data pointer would bind NULL, so an empty blob is bound as a zeroblob of length 0.
    check_bind(bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                             : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_borrowed(int index, std::string_view text) {
    check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_blob_borrowed(int index, std::string_view bytes) {
    check_bind(bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                             : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC));
    return *this;
}

Statement& Statement::bind_null(int index) {
    check_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind_value(int index, const sqlite3_value* value) {
    check_bind(sqlite3_bind_value(stmt_, index, value));
    return *this;
}

bool Statement::step() {
    if (!stmt_) return false;
    if (db_->bounded) {
        if (!running_) {
            running_ = true;
            // The bound is relative to the tick count at the run's first step: with ticks at 1200
            // and kilo_steps 500, every step of this run stops at 1700.
            start_ = db_->ticks;
            rows_ = 0;
        }
        db_->stop_at = start_ + db_->bounds.kilo_steps;
    }
    const int rc = sqlite3_step(stmt_);
    // Must be worked out before stop_at goes back to no limit, which keeps this run's bound from
    // reaching other work on the connection.
    const bool past_bound = db_->bounded && db_->ticks > db_->stop_at;
    db_->stop_at = UINT64_MAX;
    if (rc == SQLITE_ROW) {
        if (db_->bounded && ++rows_ > db_->bounds.rows)
            throw Error("the database " + py_repr(db_->path) +
                        " yields more rows than it can hold for: " + sqlite3_sql(stmt_));
        return true;
    }
    running_ = false;
    if (rc == SQLITE_DONE) return false;
    // An interrupt that came before the bound was passed is reported with SQLite's message below.
    if (rc == SQLITE_INTERRUPT && past_bound)
        throw Error("the database " + py_repr(db_->path) +
                    " runs past the bound of a statement: " + sqlite3_sql(stmt_));
    throw Error(db_->message(rc), rc);
}

void Statement::reset() {
    running_ = false;
    // The result is ignored because it only repeats the failure of the last step, which step() has
    // already thrown.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Statement::count_read(int i) const {
    if (!db_->bounded) return;
    const int type = sqlite3_column_type(stmt_, i);
    // Each value handed out costs a holder, a text or blob its bytes as well.
    std::uint64_t bytes = 16;
    // A 100-byte text costs 116, an integer 16. The size is asked only for text and blobs, since
    // asking it of a number would convert the number to text.
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(stmt_, i));
    db_->read_bytes += bytes;
    if (db_->read_bytes > db_->bounds.read_bytes)
        throw Error("the database " + py_repr(db_->path) +
                    " yields more data than it can hold for: " + sqlite3_sql(stmt_));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

std::optional<std::string> Statement::column_text(int i) const {
    // Counted before the read, because SQLite leaves the column's type undefined once a conversion
    // has taken place.
    count_read(i);
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    // The size is asked after the text, so it is that of the converted value; using it keeps NUL
    // bytes inside the text.
    return std::string(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::int64_t Statement::column_int64(int i) const {
    count_read(i);
    return sqlite3_column_int64(stmt_, i);
}

double Statement::column_double(int i) const {
    count_read(i);
    return sqlite3_column_double(stmt_, i);
}

sqlite3_value* Statement::column_value(int i) const {
    count_read(i);
    return sqlite3_column_value(stmt_, i);
}

std::string Statement::column_name(int i) const {
    const char* n = sqlite3_column_name(stmt_, i);
    return n ? n : "";
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::optional<std::string> Statement::parameter_name(int index) const {
    const char* name = sqlite3_bind_parameter_name(stmt_, index);
    if (!name) return std::nullopt;
    return std::string(name);
}

bool Statement::readonly() const { return !stmt_ || sqlite3_stmt_readonly(stmt_); }

}  // namespace tool::sqlite
