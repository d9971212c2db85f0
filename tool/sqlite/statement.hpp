#pragma once
// One prepared statement on a tool::sqlite::Connection: values bound by position (from 1),
// rows stepped, columns read. On an outside database each run (from the first step after a
// reset) keeps to the connection's bounds, and every value read counts against what the
// connection may read in all; past them it ends in Error naming the statement.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tool/sqlite/connection.hpp"

struct sqlite3_stmt;
struct sqlite3_value;

namespace tool::sqlite {

/// Finalized when it goes; used on its connection's thread.
class Statement {
public:
    /// Error with SQLite's message when the text does not prepare. `persistent`: kept long and
    /// run often. The unprepared rest of the text, if any, is `tail()`.
    Statement(Connection& db, std::string_view sql, bool persistent = false);
    /// The first statement of a NUL-terminated text, which SQLite then reads in place (a text of
    /// a known length it copies whole, for each statement of a long script).
    Statement(Connection& db, const char* sql);
    /// Finalizes the statement: a connection closed before it goes with its last statement.
    ~Statement();
    /// A moved-from statement is empty.
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    /// Error with SQLite's message when a value cannot be bound.
    Statement& bind(int index, std::string_view text);
    /// An integer; Error as bind(text).
    Statement& bind(int index, std::int64_t value);
    /// A float; Error as bind(text).
    Statement& bind(int index, double value);
    /// An empty `bytes` binds an empty blob, not NULL.
    Statement& bind_blob(int index, std::string_view bytes);
    /// The same without a copy: the bytes must stay until the statement is reset or stepped
    /// through (bulk inserts of rows the caller holds).
    Statement& bind_borrowed(int index, std::string_view text);
    /// bind_blob without a copy, with bind_borrowed's rule.
    Statement& bind_blob_borrowed(int index, std::string_view bytes);
    /// NULL; Error as bind(text).
    Statement& bind_null(int index);
    /// A value of another statement's row (copied), as it is, type included.
    Statement& bind_value(int index, const sqlite3_value* value);

    /// Next row; false when done. Error with SQLite's message on failure.
    bool step();
    /// Ready to run again, with no values bound.
    void reset();

    /// The columns a row has (0 for a statement that yields none).
    int column_count() const;
    /// SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int i) const;
    /// The column as text, NULL as nothing.
    std::optional<std::string> column_text(int i) const;
    /// The column as SQLite converts it (NULL as 0).
    std::int64_t column_int64(int i) const;
    /// The column as SQLite converts it to a float (NULL as 0.0).
    double column_double(int i) const;
    /// Valid until the next step or reset.
    sqlite3_value* column_value(int i) const;
    /// The column's name as the statement gives it ("" when there is none).
    std::string column_name(int i) const;

    /// The highest placeholder index.
    int parameter_count() const;
    /// The name of placeholder `index` with its mark (":name"), or nothing for a "?".
    std::optional<std::string> parameter_name(int index) const;
    /// Whether running it leaves the database as it was (an empty statement does).
    bool readonly() const;
    /// The text after the first statement (blank or a comment when the text held one
    /// statement), inside the caller's text.
    std::string_view tail() const {
        return rest_size_ ? std::string_view(rest_, *rest_size_) : std::string_view(rest_);
    }
    /// Where that text starts.
    const char* rest() const { return rest_; }
    /// SQLite's handle; null when empty.
    sqlite3_stmt* handle() const { return stmt_; }
    /// No statement (an empty or comment-only text).
    bool empty() const { return stmt_ == nullptr; }

private:
    void check_bind(int rc);
    /// Counts column `i` of the row against the connection's read bound.
    void count_read(int i) const;

    Connection::State* db_;
    sqlite3_stmt* stmt_ = nullptr;
    const char* rest_ = "";
    std::optional<size_t> rest_size_;
    bool running_ = false;
    std::uint64_t start_ = 0;
    std::uint64_t rows_ = 0;
};

}  // namespace tool::sqlite
