#pragma once
// The task and report store of the local web service: one SQLite file, "./local_checker.db" in
// the service's working directory, reached through one session per request thread. The store
// holds every task of every user of the service: it is the running user's alone (0600), in a
// folder no one else can add files to (tool::sqlite's opening policy). Values are
// JSON values so that a row keeps what a request sent (text, number, null), as SQLite stores it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tool/base/pyjson.hpp"
#include "tool/mapping.hpp"
#include "tool/sqlite/connection.hpp"
#include "tool/sqlite/statement.hpp"

namespace local_web::db {

using DatabaseError = tool::sqlite::Error;
using tool::Json;

/// A row of table `task`; every column is null until written.
struct Task {
    Json id, name, type, koji_task_url, compare_pkg, arch, state, clear_pkg, created_at, updated_at, fail_code,
        fail_reason, tag, orig_repo, target_repo;
    /// The 15 columns under their names, in declaration order.
    Json serialize() const;
};

/// A row of table `report`; `id` is given by the store when the row is inserted.
struct Report {
    Json id, task_id, arch, json_report, html_report, created_at, compatible_result_code, compatible_result_message,
        tag;
    /// The 9 columns under their names, in declaration order.
    Json serialize() const;
};

/// The column names of each table, in declaration order.
const std::vector<std::string>& task_columns();
const std::vector<std::string>& report_columns();

/// The local date and time now as the store keeps it: "YYYY-MM-DD HH:MM:SS.ffffff".
std::string now_text();
/// The same form for the time `seconds` + `micros` (local time).
std::string timestamp_text(long long seconds, long micros);

/// How long a writer waits behind the others before its request fails: far above the time a
/// long queue of writers takes, and inside the 60 seconds the progress client waits for answers.
constexpr int kBusyTimeoutMs = 30000;

/// Where connections go: the store file and how long a connection waits on a locked file.
class Engine {
public:
    explicit Engine(std::string path, int busy_timeout_ms = kBusyTimeoutMs)
        : path_(std::move(path)), busy_timeout_ms_(busy_timeout_ms) {}
    /// A new connection; DatabaseError naming the file when it cannot be opened, is a link, no
    /// regular file, another user's, or lies in a folder others can add files to (a shared sticky
    /// one too); tool::fs::UnsafeFolder when a folder on the way is one another user could
    /// change. Usable from any thread.
    tool::sqlite::Connection connect() const;
    const std::string& path() const { return path_; }
    int busy_timeout_ms() const { return busy_timeout_ms_; }

private:
    std::string path_;
    int busy_timeout_ms_;
};

/// The process's connection factory, "./local_checker.db" unless a test moved it.
Engine& engine();
void set_engine_path(const std::string& path);

/// One prepared statement with JSON values bound by position.
class Statement {
public:
    Statement(tool::sqlite::Connection& db, const std::string& sql);
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    /// Binds `value` at position `index` (from 1): text, integer, real, truth value as 0/1, null.
    /// A list or an object cannot be stored and raises DatabaseError.
    Statement& bind(int index, const Json& value);
    /// Next row; false when done. Errors raise DatabaseError with SQLite's message.
    bool step();
    /// Column `i` of the current row as JSON (text, integer, real or null).
    Json column(int i) const;
    int column_count() const;
    /// Whether the statement may change the store.
    bool writes() const;

private:
    tool::sqlite::Statement st_;
};

/// One unit of work on one connection: a transaction begun at first use, new rows held until
/// the commit writes them. A transaction whose first statement writes takes the store's write
/// lock at its start, after the writers before it, waiting up to the engine's busy time-out;
/// a reading one takes no lock.
class Session {
public:
    explicit Session(const Engine& engine) : engine_(engine) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// The row is inserted when the session commits.
    void add(const Task& task);
    void add(const Report& report);

    /// A statement on this session's connection, inside its transaction.
    std::unique_ptr<Statement> prepare(const std::string& sql);
    /// Runs `sql` with `values` bound in order, stepping through every row; the changed row count.
    int execute(const std::string& sql, const std::vector<Json>& values = {});

    /// Writes pending rows and commits. An error leaves the transaction open for rollback.
    void commit();
    /// Drops pending rows and undoes the open transaction.
    void rollback();
    /// Ends the unit of work (undoing what was not committed); the connection stays for reuse.
    void close();
    /// Closes the connection too.
    void dispose();

private:
    tool::sqlite::Connection& connection();
    void begin(bool write);
    void release_writer();
    void flush();

    Engine engine_;
    tool::sqlite::Connection db_;
    bool in_transaction_ = false;
    bool holds_writer_ = false;
    std::vector<Task> new_tasks_;
    std::vector<Report> new_reports_;
};

/// Inserts `report` now unless its task has a row with the same values (the creation time
/// aside) already; whether a row was added.
bool insert_report_once(Session& session, const Report& report);

/// The calling thread's session, made at its first use.
Session& db_session();
/// Closes the calling thread's session and forgets it; the next use starts afresh.
void remove();

/// Creates each table the store file does not have yet; existing tables stay as they are.
void init_schema();

/// Rows of table `task` / `report` read from a statement whose columns are the table's own.
Task task_from_row(const Statement& st);
Report report_from_row(const Statement& st);

}  // namespace local_web::db
