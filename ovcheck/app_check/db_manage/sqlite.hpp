#pragma once
// The SQL engine of the database-mode checks: one private in-memory SQLite database per query,
// built from scripts of the release-pair data file, with the checks' own SQL functions. The
// scripts come from a downloaded file, so they run confined and bounded (see `SQLite`).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovcheck/app_check/db_manage/flatstore.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/exception.hpp"
#include "tool/sqlite/connection.hpp"
#include "tool/sqlite/statement.hpp"

struct sqlite3;
struct sqlite3_context;

namespace ovcheck {

/// A failure the engine reports, with its result code; `operational()` for the codes that the
/// engine's callers turn into warnings or SQLException. `bound` names the bound of one query
/// that the failure hit (see `SQLite`), empty for any other failure: such a failure always
/// ends the query.
class SqlEngineError : public tool::PyError {
public:
    SqlEngineError(int code, const std::string& message, std::string bound = "");
    const char* kind() const noexcept override;
    bool operational() const;
    int code;
    std::string bound;
};

/// The custom SQL functions and the row factory; they need no engine object except
/// `check_prov_req`, registered bound to the engine.
class SQLiteFunction {
public:
    /// INCLUDE(item, so_list): 1 when an element of the JSON name list occurs in `item`.
    static std::int64_t include(const tool::Json& item, const tool::Json& so_list);
    /// GET_SO_NAME(so_name, so_list): the first element, in list order, occurring in `so_name`.
    static tool::Json get_so_name(const tool::Json& so_name, const tool::Json& so_list);
    /// GET_PROV_REQ(name, "[epoch:]version[-release]", search list): the JSON array text of the
    /// satisfied entries' first three elements run together, or "".
    static std::string get_prov_req(const tool::Json& item_1, const tool::Json& item_3, const tool::Json& so_list);
    std::int64_t check_prov_req(const tool::Json& item_1, const tool::Json& item_3, const tool::Json& so_list) const;
    /// One result row: column name -> value in column order; a repeated name keeps its first
    /// place and the later value.
    static tool::Json dict_factory(const tool::sqlite::Statement& cursor);
};

/// What one engine (one query) may take. Time and memory follow what the query loads: above a
/// floor, so much per MiB of script text, raised as the text arrives; a hostile script of a few
/// hundred bytes meets the floors, a whole release's primary script stays far inside. A given
/// setting (TARNIXER_OVCHECK_SQL_SECONDS, TARNIXER_OVCHECK_SQL_MIB) replaces the computed bound;
/// TARNIXER_OVCHECK_SQL_LENGTH moves the length bound.
struct SqlBounds {
    static constexpr unsigned long long kSecondsFloor = 60;
    static constexpr unsigned long long kMibFloor = 400;
    /// Per MiB of script text: a release's primary script loads at well under 0.1 s and takes
    /// 0.8 MiB of SQLite memory per MiB; this leaves five times that, on a machine three times
    /// slower too.
    static constexpr double kSecondsPerMib = 0.5;
    static constexpr unsigned long long kMibPerMib = 4;

    /// Given by a setting, or computed.
    std::optional<unsigned long long> seconds, mib;
    /// One text, blob or row, and one statement's text, in bytes.
    unsigned long long length;

    /// Wall time from the engine's construction to the end of its query.
    unsigned long long seconds_for(std::uint64_t text_bytes) const;
    /// The memory that SQLite takes for the engine on its thread, with the rows of its query;
    /// also the page bound of each of its databases.
    unsigned long long mib_for(std::uint64_t text_bytes) const;
    static SqlBounds from_settings();
};

/// The SQLite memory of one engine: what SQLite allocates on the engine's thread while the
/// engine lives there. Other SQLite users of the process are counted by none.
struct SqlHeap {
    explicit SqlHeap(long long limit);
    ~SqlHeap();
    SqlHeap(const SqlHeap&) = delete;
    SqlHeap& operator=(const SqlHeap&) = delete;
    long long limit;
    long long used = 0;
    bool tripped = false;
    SqlHeap* outer;  // the thread's heap before this one
};

/// What the engine's own SQL functions and its bounded built-ins answer to while a statement
/// runs on the engine's thread: one call may not run past the query's deadline nor hold more
/// memory than its bound leaves.
class SqlWatch {
public:
    virtual ~SqlWatch() = default;
    /// True once the query's time is up; the function then fails with SQLITE_INTERRUPT
    /// (`sqlite3_result_error_code`) and the engine names its time bound.
    virtual bool late() = 0;
    /// Counts `bytes` more against the query's memory. False when that passes the bound: the
    /// function then fails with `sqlite3_result_error_nomem` and the engine names its size bound.
    virtual bool hold(long long bytes) = 0;
    /// Gives back what `hold` counted.
    virtual void release(long long bytes) = 0;
};

/// The watch of the engine whose function or built-in replacement is running: every one is
/// registered with it as its user data.
SqlWatch* watch_of(sqlite3_context* ctx);

/// Registers INCLUDE, GET_SO_NAME, GET_PROV_REQ and CHECK_PROV_REQ on `conn`, answering to the
/// engine's `watch`.
void register_engine_functions(sqlite3* conn, SqlWatch* watch);

/// Registers, on `conn`, replacements for the built-ins whose one call could run past the
/// deadline or grow past the length bound before SQLite checks it; each answers as the built-in
/// does within the bounds. A call past the length bound (SQLITE_LIMIT_LENGTH of `conn`) fails
/// with `sqlite3_result_error_toobig`.
void register_bounded_builtins(sqlite3* conn, SqlWatch* watch);

class SQLite : public SQLiteFunction, public SqlWatch {
public:
    /// A private ":memory:" database with the four functions registered, in defensive mode,
    /// extensions and fts3_tokenizer's pointer form off, and an authorizer that admits ATTACH
    /// only of ":memory:", PRAGMA only `synchronous` and `foreign_keys`, no virtual table
    /// (created, or built in but json_each/json_tree) and no fts3_tokenizer(). Bounded by `SqlBounds::from_settings()`:
    /// a statement that passes a bound fails with a `SqlEngineError` naming it.
    SQLite();
    ~SQLite();
    SQLite(const SQLite&) = delete;
    SQLite& operator=(const SQLite&) = delete;

    /// Attaches an in-memory database named after the script and runs the script (without its
    /// CREATE INDEX / CREATE TRIGGER lines) statement by statement; the first operational
    /// failure is logged as a warning and ends the script, unless it hit a bound.
    void loadscript(const std::string& fdata, const std::string& db_path);
    /// The same for a script read as it inflates from the data file: no whole copy is held. A
    /// failure of the stored block or its text wins over what the statements did, as when the
    /// script is read whole first: the stream is read to its end before anything is reported.
    void loadscript(ValueStream& fdata, const std::string& db_path);

    /// Runs `sql` with `params` (a JSON array for "?" or an object for ":name") over the scripts
    /// `dn_name_list` of the data file at conf().db_path and returns the rows. Operational
    /// failures, missing scripts, every hit bound and a script that cannot be read (a damaged
    /// block, text that is no UTF-8, a NUL; both named with the data file and the script) are
    /// logged and raised as SQLException.
    static std::vector<tool::Json> execute(const std::vector<std::string>& dn_name_list, const std::string& sql,
                                           const tool::Json& params = tool::Json::object());

    /// All rows of one statement on this engine; failures as SqlEngineError.
    std::vector<tool::Json> query(const std::string& sql, const tool::Json& params = tool::Json::object());

    /// The engine's connection (the handle of `db_`).
    sqlite3* conn = nullptr;

    bool late() override;
    bool hold(long long bytes) override;
    void release(long long bytes) override;

private:
    enum class Bound { time, size, length };
    void load(const std::string& db_path, const std::function<std::string_view()>& next,
              const std::function<void()>& drain);
    /// Runs the statements of the NUL-terminated text `sql`, one after another.
    void run_statements(const char* sql);
    /// `bytes` more script text has arrived: computed bounds grow with it.
    void grow(std::uint64_t bytes);
    /// The failure for result code `rc` of the last call on `conn`, naming the bound it hit.
    SqlEngineError failure(int rc) const;
    /// The text that names a bound in a failure: the limit and its setting.
    std::string named(Bound bound) const;
    /// Puts the page bound on every schema (the main, temp and attached ones).
    void bound_schemas();
    /// Runs one PRAGMA of the engine's own (past the authorizer); its first value, or 0.
    long long own_pragma(const std::string& sql);
    static int authorize(void* engine, int action, const char* a1, const char* a2, const char*, const char*);

    /// Runs `body`; a failure of the core as the engine's failure for its result code.
    template <class Body>
    auto engine_call(Body&& body) -> decltype(body());

    SqlBounds bounds_ = SqlBounds::from_settings();
    std::uint64_t text_bytes_ = 0;  // script text loaded so far
    // Active from before the connection opens until after it closes.
    SqlHeap heap_{static_cast<long long>(bounds_.mib_for(0) << 20)};
    tool::sqlite::Connection db_;
    long long paged_ = 0;  // the memory bound that the page bounds were last set from
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point deadline_;
    bool late_ = false;      // the progress handler stopped a statement at the deadline
    bool attached_ = false;  // an ATTACH was prepared: its schema still needs the page bound
    bool own_pragma_ = false;
};

/// The schema name of a script: its last path component followed by "ite".
std::string schema_name(const std::string& script_name);

}  // namespace ovcheck
