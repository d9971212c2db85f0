#pragma once
// One SQLite connection and the one policy every database file is opened under. A file the
// programs keep by name lives in a folder only its owner can add entries to (a sticky shared
// folder like /tmp is not enough: another user could plant the file or a hot journal beside it
// first); it is opened without following a link or blocking on a FIFO and looked at before
// SQLite opens it. A file from outside (a repository's database) is read only, as an immutable
// file (no lock, no side file made beside it), in defensive mode with no trust in its schema;
// each statement on it is bounded, and so is all that the connection reads from it. SQL from
// outside (a data file's scripts) runs under the same hardening on a private database.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tool/sqlite/error_internal.hpp"

struct sqlite3;

namespace tool::sqlite {

/// How far one statement on an outside database may run (virtual machine steps, counted in
/// thousands, and rows), and how much the connection may read from it in all (the bytes of every
/// value its statements hand out, and a few more for each value). Sized on the file, so a
/// release's largest database (a few hundred MB) keeps a wide margin on a slow machine while a
/// small hostile file ends at once.
struct Bounds {
    std::uint64_t kilo_steps = 0;
    std::uint64_t rows = 0;
    std::uint64_t read_bytes = 0;
};
/// The bounds of an outside database of `file_bytes`.
Bounds bounds_for(std::uint64_t file_bytes);

/// `name` as an SQL identifier in double quotes, a quote in it doubled.
std::string quoted_name(std::string_view name);

/// How Connection opens a file; the defaults are a read-only file kept by name.
struct OpenOptions {
    /// create makes a missing file; read_only opens it for reading alone.
    enum class Access { read_only, read_write, create };
    Access access = Access::read_only;
    /// A file from outside: read-only and immutable, `untrusted`, bounded statements and reads,
    /// tables checked by require_tables. Only read-only.
    bool outside = false;
    /// SQL or a schema from outside runs on the connection: defensive mode, no trust in the
    /// schema, no two-argument fts3_tokenizer() (it takes a pointer). Extensions are off on
    /// every connection.
    bool untrusted = false;
    /// The longest value and the longest statement text (SQLITE_LIMIT_LENGTH, _SQL_LENGTH); for
    /// an outside file the value bound is computed from its size unless given.
    std::optional<int> longest_value, longest_statement;
    /// Asked every thousand steps of a statement: true stops it (SQLITE_INTERRUPT).
    std::function<bool()> stop;
    /// The folder rule for a file kept by name; false only for a file named by the user.
    bool private_folder = true;
    /// SQLite's own lock around the handle, for a connection threads use in turn.
    bool serialized = false;
    /// The mode a created file gets (less nothing); an existing one of the running user is set
    /// to it too. Unset: a created file is 0644 less the umask, as SQLite makes it.
    std::optional<mode_t> file_mode;
    /// How long a statement waits for another connection's lock before Error ("database is
    /// locked"); 0 fails at once.
    int busy_timeout_ms = 0;
    /// What the refusals call the file, and what they tell the user to do about a shared folder.
    std::string noun = "database";
    std::string remedy = "keep it in a folder of your own, or make that folder writable by its owner only";
};

/// One handle, owned, closed when it goes; used by one thread at a time unless serialized.
class Connection {
public:
    /// A closed connection.
    Connection();
    /// Error naming the file when the policy refuses it, SQLite's message when SQLite cannot
    /// open it. ":memory:" opens a private in-memory database without any file checks.
    Connection(const std::string& path, const OpenOptions& how);
    /// Closes the handle, unlike close() without a report: a statement still open keeps it until
    /// that one is finalized.
    ~Connection();
    /// A moved-from connection is closed (and has no state()).
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;

    /// SQLite's handle, for the statements; null when closed.
    sqlite3* handle() const;
    /// Whether a handle is held (not closed, not moved from).
    bool is_open() const { return handle() != nullptr; }
    /// The path it was opened with, kept after close() ("" for one never opened).
    const std::string& path() const;
    /// Closing a closed connection does nothing; Error when SQLite refuses.
    void close();

    /// Error with SQLite's last message on this connection.
    [[noreturn]] void fail() const;
    /// Runs statement text that yields no rows needed (BEGIN, COMMIT, schema).
    void exec(const std::string& sql);
    /// The same where a failure changes nothing for the caller (undoing, tidying up): whether
    /// it went through.
    bool try_exec(const char* sql) noexcept;
    /// As OpenOptions::busy_timeout_ms, from now on.
    void set_busy_timeout(int ms);
    /// SQLite's run-time limit `id` (SQLITE_LIMIT_*), set to `value` unless negative; the old value.
    int limit(int id, int value = -1);
    /// Rows the last INSERT, UPDATE or DELETE changed.
    std::int64_t changes() const;
    /// The rowid of the last INSERT on this connection (0 before any).
    std::int64_t last_insert_rowid() const;
    /// Whether a transaction is open (no autocommit).
    bool in_transaction() const;

    /// For an outside database: Error naming the table when one of `tables` that the file has is
    /// not an ordinary table (a view, a virtual table, as SQLite itself reports its kind) or has
    /// a trigger that an insertion or an update would set off (createrepo's "removals" on
    /// packages fires on deletions only, which a reader never makes); Error naming the column
    /// when a column of it is generated (computed as it is read) or has a default longer than a
    /// real schema writes (rows that lack the column read it). A table the file lacks is left to
    /// the statement that uses it. Each name is looked at once per connection.
    void require_tables(std::initializer_list<std::string_view> tables);

    /// What the connection's statements share: the handle and, on an outside database, the
    /// bounds, the progress callbacks so far (one per thousand steps) and what was read.
    struct State {
        sqlite3* db = nullptr;
        std::string path;
        bool bounded = false;
        Bounds bounds;
        std::uint64_t ticks = 0;
        std::uint64_t stop_at = UINT64_MAX;  ///< where the running statement ends
        std::uint64_t read_bytes = 0;
        std::function<bool()> stop;
        std::set<std::string, std::less<>> checked_tables;
        /// SQLite's last message; for a failure of the disk under a file (full, an I/O error)
        /// with the file's name, since SQLite's own text does not say which file.
        std::string message(int rc) const;
    };
    /// Shared with the statements made on it and kept across close(); null once moved from.
    State* state() const { return state_.get(); }

private:
    std::unique_ptr<State> state_;
};

/// BEGIN (IMMEDIATE when `write`: the write lock is taken now, waiting through the busy
/// time-out) … COMMIT; rolled back when it goes uncommitted.
class Transaction {
public:
    /// Error when BEGIN fails (the lock not had within the busy time-out).
    Transaction(Connection& db, bool write);
    /// Rolls back what was not committed; never throws.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    /// Error when COMMIT fails; the transaction stays open for the destructor to undo.
    void commit();
    /// Ends the transaction, nothing of it kept; Error when ROLLBACK fails. Twice does nothing.
    void rollback();

private:
    Connection& db_;
    bool open_ = true;
};

}  // namespace tool::sqlite
