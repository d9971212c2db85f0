/*
 * Stores tasks and reports in an SQLite file through sessions that open their connection at first
 * use. Statements go through Session::prepare(), which starts a transaction of the kind the
 * statement needs; a writing one first takes a mutex shared by the whole process. Objects given to
 * add() wait in memory until flush() or commit() inserts them. A session keeps its transaction,
 * and the writer mutex if it took it, until commit(), rollback(), close() or dispose(), so work
 * has to end in one of these or other writers time out.
 */
#include "local_web/db.hpp"

#include <sqlite3.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "tool/base/pyitem.hpp"

namespace local_web::db {

namespace {

// Column lists in declaration order; the SQL below and serialize() follow them.
const std::vector<std::string> kTaskColumns = {"id",        "name",        "type",      "koji_task_url", "compare_pkg",
                                               "arch",      "state",       "clear_pkg", "created_at",    "updated_at",
                                               "fail_code", "fail_reason", "tag",       "orig_repo",     "target_repo"};
// The id must stay first: the insert statements skip index 0 to leave it out.
const std::vector<std::string> kReportColumns = {"id",
                                                 "task_id",
                                                 "arch",
                                                 "json_report",
                                                 "html_report",
                                                 "created_at",
                                                 "compatible_result_code",
                                                 "compatible_result_message",
                                                 "tag"};

// The type words and layout existing store files were made with.
constexpr const char* kTaskTable = "CREATE TABLE IF NOT EXISTS task (\n"
                                   "\tid VARCHAR NOT NULL, \n"
                                   "\tname VARCHAR NOT NULL, \n"
                                   "\ttype VARCHAR, \n"
                                   "\tkoji_task_url TEXT NOT NULL, \n"
                                   "\tcompare_pkg TEXT, \n"
                                   "\tarch VARCHAR, \n"
                                   "\tstate VARCHAR NOT NULL, \n"
                                   "\tclear_pkg BOOLEAN, \n"
                                   "\tcreated_at TIMESTAMP NOT NULL, \n"
                                   "\tupdated_at TIMESTAMP NOT NULL, \n"
                                   "\tfail_code VARCHAR, \n"
                                   "\tfail_reason TEXT, \n"
                                   "\ttag TEXT, \n"
                                   "\torig_repo TEXT, \n"
                                   "\ttarget_repo TEXT, \n"
                                   "\tPRIMARY KEY (id)\n"
                                   ")";
// An INTEGER primary key is SQLite's own row id, so an insert that names no id gets one assigned.
constexpr const char* kReportTable = "CREATE TABLE IF NOT EXISTS report (\n"
                                     "\tid INTEGER NOT NULL, \n"
                                     "\ttask_id VARCHAR, \n"
                                     "\tarch VARCHAR NOT NULL, \n"
                                     "\tjson_report TEXT, \n"
                                     "\thtml_report TEXT, \n"
                                     "\tcreated_at TIMESTAMP NOT NULL, \n"
                                     "\tcompatible_result_code VARCHAR, \n"
                                     "\tcompatible_result_message TEXT, \n"
                                     "\ttag TEXT, \n"
                                     "\tPRIMARY KEY (id)\n"
                                     ")";

// Guards the creation and replacement of `the_engine`, not the use of the engine afterwards.
std::mutex engine_mu;

// Only this process opens the store: its writers queue here, woken in turn, instead of each
// polling SQLite's file lock, where under load a writer can miss its turn past any time-out.
std::timed_mutex writer_mu;
std::unique_ptr<Engine> the_engine;

// One session for each thread that asks; when the thread ends, its destruction rolls back whatever
// was not committed.
thread_local std::unique_ptr<Session> thread_session;

// Builds an insert with one placeholder per column from index `first` on. For the report columns
// and first = 1 it names task_id to tag and has eight marks. Names go into the text unquoted, so
// they must be fixed identifiers, not input.
std::string insert_sql(const char* table, const std::vector<std::string>& cols, size_t first) {
    std::string names, marks;
    for (size_t i = first; i < cols.size(); ++i) {
        if (i > first) {
            names += ", ";
            marks += ", ";
        }
        names += cols[i];
        marks += "?";
    }
    return std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks + ")";
}

}  // namespace

// The pointers pair with kTaskColumns by position alone. A new column has to go to the same place
// in both, in the table and in task_from_row(), or values land under the wrong names.
Json Task::serialize() const {
    Json out = Json::object();
    const Json* values[] = {&id,        &name,        &type,      &koji_task_url, &compare_pkg,
                            &arch,      &state,       &clear_pkg, &created_at,    &updated_at,
                            &fail_code, &fail_reason, &tag,       &orig_repo,     &target_repo};
    for (size_t i = 0; i < kTaskColumns.size(); ++i) out[kTaskColumns[i]] = *values[i];
    return out;
}

// Pairs by position with kReportColumns, under the same rule as Task::serialize().
Json Report::serialize() const {
    Json out = Json::object();
    const Json* values[] = {&id,
                            &task_id,
                            &arch,
                            &json_report,
                            &html_report,
                            &created_at,
                            &compatible_result_code,
                            &compatible_result_message,
                            &tag};
    for (size_t i = 0; i < kReportColumns.size(); ++i) out[kReportColumns[i]] = *values[i];
    return out;
}

const std::vector<std::string>& task_columns() { return kTaskColumns; }
const std::vector<std::string>& report_columns() { return kReportColumns; }

// Gives local time, so the text depends on the time zone of the process. The microseconds are
// padded to six digits, 42 becoming ".000042", which keeps texts of equal width and lets them sort
// by time as long as the zone offset stays the same.
std::string timestamp_text(long long seconds, long micros) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros);
    return buf;
}

std::string now_text() {
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    // Both parts come from one clock reading; two readings could pair the old second with the new
    // fraction.
    return timestamp_text(tv.tv_sec, static_cast<long>(tv.tv_usec));
}

tool::sqlite::Connection Engine::connect() const {
    tool::sqlite::OpenOptions how;
    how.access = tool::sqlite::OpenOptions::Access::create;
    how.serialized = true;
    how.file_mode = 0600;
    how.busy_timeout_ms = busy_timeout_ms_;
    how.noun = "store";
    how.remedy = "start the service in a folder of your own, or make that folder writable by its owner only";
    return tool::sqlite::Connection(path_, how);
}

Engine& engine() {
    std::lock_guard lk(engine_mu);
    if (!the_engine) the_engine = std::make_unique<Engine>("./local_checker.db");
    return *the_engine;
}

// The former engine is destroyed here, so references that engine() gave out before must no longer
// be used.
void set_engine_path(const std::string& path) {
    std::lock_guard lk(engine_mu);
    the_engine = std::make_unique<Engine>(path);
}

Statement::Statement(tool::sqlite::Connection& db, const std::string& sql) : st_(db, sql) {}

// Binds one value by its JSON type; `index` counts from 1, as in SQLite. Arrays and objects have
// no column form and throw.
Statement& Statement::bind(int index, const Json& value) {
    if (value.is_null()) {
        st_.bind_null(index);
    } else if (value.is_boolean()) {
        st_.bind(index, static_cast<std::int64_t>(value.get<bool>() ? 1 : 0));
    } else if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // SQLite integers are signed 64-bit: 9223372036854775808 would turn negative in the cast,
        // so it is refused. The unsigned test has to come before the integer test, which is true
        // for unsigned values as well.
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            throw DatabaseError("Python int too large to convert to SQLite INTEGER");
        st_.bind(index, static_cast<std::int64_t>(u));
    } else if (value.is_number_integer()) {
        st_.bind(index, value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        st_.bind(index, value.get<double>());
    } else if (value.is_string()) {
        st_.bind(index, std::string_view(value.get_ref<const std::string&>()));
    } else {
        throw DatabaseError("Error binding parameter " + std::to_string(index) + ": type '" +
                            tool::py_type_name(value) + "' is not supported");
    }
    return *this;
}

bool Statement::step() { return st_.step(); }

int Statement::column_count() const { return st_.column_count(); }

bool Statement::writes() const { return !st_.readonly(); }

Json Statement::column(int i) const {
    switch (st_.column_type(i)) {
        case SQLITE_NULL: return nullptr;
        case SQLITE_INTEGER: return st_.column_int64(i);
        case SQLITE_FLOAT: return st_.column_double(i);
        default: return st_.column_text(i).value_or("");
    }
}

Session::~Session() {
    // An exception leaving a destructor would end the program, so a failed clean-up is dropped.
    try {
        dispose();
    } catch (...) {
    }
}

tool::sqlite::Connection& Session::connection() {
    // Also reopens the store after dispose() has put an unopened connection in place.
    if (!db_.is_open()) db_ = engine_.connect();
    return db_;
}

void Session::begin(bool write) {
    // A transaction keeps the kind its first statement chose.
    if (in_transaction_) return;
    if (write) {
        // The mutex comes before the file lock, and each wait has its own time-out. It is not
        // recursive: a thread must end its write in one session before it starts one in another.
        if (!writer_mu.try_lock_for(std::chrono::milliseconds(engine_.busy_timeout_ms())))
            throw DatabaseError("database is locked");
        holds_writer_ = true;
    }
    // IMMEDIATE takes the file's write lock now (waiting through the busy time-out), so the
    // transaction never has to upgrade a read lock while another writer waits for it.
    try {
        connection().exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    } catch (...) {
        // The transaction flag is not set yet, so a later rollback() would return early and leave
        // the mutex locked.
        release_writer();
        throw;
    }
    in_transaction_ = true;
}

void Session::release_writer() {
    // Does nothing for a transaction that began as a read. A mutex must be unlocked by the thread
    // that locked it, so a writing session has to end on the thread where it began.
    if (!holds_writer_) return;
    holds_writer_ = false;
    writer_mu.unlock();
}

// Only a copy is queued: later changes to the caller's object are not stored, and statements run
// before flush() don't see the row.
void Session::add(const Task& task) { new_tasks_.push_back(task); }
void Session::add(const Report& report) { new_reports_.push_back(report); }

std::unique_ptr<Statement> Session::prepare(const std::string& sql) {
    // The statement is compiled before the transaction starts, because only then can it tell
    // whether it writes. A plain SELECT starts a transaction as well, so readers must also commit
    // or roll back.
    auto st = std::make_unique<Statement>(connection(), sql);
    begin(st->writes());
    return st;
}

int Session::execute(const std::string& sql, const std::vector<Json>& values) {
    auto st = prepare(sql);
    for (size_t i = 0; i < values.size(); ++i) st->bind(static_cast<int>(i) + 1, values[i]);
    // Runs the statement to its end and discards any rows; to read rows, use prepare() and step
    // through them.
    while (st->step()) {
    }
    // The count has meaning after INSERT, UPDATE or DELETE; other statements leave SQLite's
    // earlier count standing.
    return static_cast<int>(db_.changes());
}

void Session::flush() {
    if (new_tasks_.empty() && new_reports_.empty()) return;
    static const std::string task_sql = insert_sql("task", kTaskColumns, 0);
    static const std::string report_sql = insert_sql("report", kReportColumns, 1);
    for (const Task& t : new_tasks_) {
        Json row = t.serialize();
        std::vector<Json> values;
        // Values are bound in iteration order, so Json must keep keys in the order serialize()
        // added them; sorted keys would fill the wrong columns.
        for (auto& [k, v] : row.items()) values.push_back(v);
        execute(task_sql, values);
    }
    for (Report& r : new_reports_) {
        Json row = r.serialize();
        std::vector<Json> values;
        bool first = true;
        for (auto& [k, v] : row.items()) {
            // Skips the id, which the statement built with first = 1 does not name.
            if (first) {
                first = false;
                continue;
            }
            values.push_back(v);
        }
        execute(report_sql, values);
        r.id = db_.last_insert_rowid();
    }
    // Reached only when every insert worked. After a throw the queues are still full though some
    // rows may already be in the transaction, so the caller must roll back before flushing again.
    new_tasks_.clear();
    new_reports_.clear();
}

void Session::commit() {
    flush();
    if (!in_transaction_) return;
    // If this throws, the transaction flag and the mutex stay as they are, and rollback() can
    // still undo the work and let the next writer in.
    db_.exec("COMMIT");
    in_transaction_ = false;
    release_writer();
}

// Drops the queued objects even when no transaction is open. A database error from ROLLBACK is
// swallowed so that the mutex is still released.
void Session::rollback() {
    new_tasks_.clear();
    new_reports_.clear();
    if (!in_transaction_) return;
    in_transaction_ = false;
    // A failed statement may already have ended the transaction; nothing is left to undo then.
    if (db_.in_transaction()) {
        try {
            db_.exec("ROLLBACK");
        } catch (const DatabaseError&) {
        }
    }
    release_writer();
}

// Keeps the connection open for the next use, whereas dispose() gives it up too. Uncommitted work
// is lost in both.
void Session::close() { rollback(); }

void Session::dispose() {
    rollback();
    db_ = tool::sqlite::Connection();
}

// Inserts the report unless an equal one is stored, and returns whether a row was added. The
// creation time takes no part in the comparison, so the same report made later counts as a
// duplicate. The caller still has to commit.
bool insert_report_once(Session& session, const Report& report) {
    static const std::string sql = [] {
        std::string names, marks, same;
        for (size_t i = 1; i < kReportColumns.size(); ++i) {
            names += (i > 1 ? ", " : "") + kReportColumns[i];
            marks += i > 1 ? ", ?" : "?";
            // IS also matches NULL with NULL; with "=" a report holding a null field would never
            // equal its stored copy and would be inserted again.
            if (kReportColumns[i] != "created_at") same += (same.empty() ? "" : " AND ") + kReportColumns[i] + " IS ?";
        }
        // One writing statement: the check and the insert share the write lock.
        return "INSERT INTO report (" + names + ") SELECT " + marks + " WHERE NOT EXISTS (SELECT 1 FROM report WHERE " +
               same + ")";
    }();
    Json row = report.serialize();
    std::vector<Json> values, same;
    for (size_t i = 1; i < kReportColumns.size(); ++i) {
        values.push_back(row[kReportColumns[i]]);
        if (kReportColumns[i] != "created_at") same.push_back(row[kReportColumns[i]]);
    }
    // The placeholders are numbered through the whole statement: 1 to 8 are the inserted values, 9
    // to 15 the compared ones without created_at.
    values.insert(values.end(), same.begin(), same.end());
    return session.execute(sql, values) > 0;
}

// A thread's existing session is kept even after set_engine_path(); the thread has to call
// remove() before it gets one on the new engine.
Session& db_session() {
    if (!thread_session) thread_session = std::make_unique<Session>(engine());
    return *thread_session;
}

// Ends only the calling thread's session, rolling back uncommitted work; the next db_session()
// makes a new one.
void remove() { thread_session.reset(); }

void init_schema() {
    // Both tables are made in one transaction on a session of its own, so if the second fails the
    // destructor undoes the first. Existing tables are left as they are: a column added to the
    // text above does not reach an old store.
    Session s(engine());
    s.execute(kTaskTable);
    s.execute(kReportTable);
    s.commit();
}

// Columns are read by position, so the query must select all fifteen in the order of
// task_columns().
Task task_from_row(const Statement& st) {
    Task t;
    Json* values[] = {&t.id,        &t.name,        &t.type,      &t.koji_task_url, &t.compare_pkg,
                      &t.arch,      &t.state,       &t.clear_pkg, &t.created_at,    &t.updated_at,
                      &t.fail_code, &t.fail_reason, &t.tag,       &t.orig_repo,     &t.target_repo};
    for (int i = 0; i < 15; ++i) *values[i] = st.column(i);
    // BOOLEAN is stored as 0/1 and read back as a truth value.
    if (t.clear_pkg.is_number_integer()) t.clear_pkg = t.clear_pkg.get<std::int64_t>() != 0;
    return t;
}

// Needs the nine columns in the order of report_columns(), again matched by position.
Report report_from_row(const Statement& st) {
    Report r;
    Json* values[] = {&r.id,
                      &r.task_id,
                      &r.arch,
                      &r.json_report,
                      &r.html_report,
                      &r.created_at,
                      &r.compatible_result_code,
                      &r.compatible_result_message,
                      &r.tag};
    for (int i = 0; i < 9; ++i) *values[i] = st.column(i);
    return r;
}

}  // namespace local_web::db
