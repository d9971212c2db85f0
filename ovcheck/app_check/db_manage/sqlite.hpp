#pragma once
// The SQL engine of the database-mode checks: one private in-memory SQLite database per query,
// built from scripts of the release-pair data file, with the checks' own SQL functions. The
// scripts come from a downloaded file, so they run confined (see `SQLite`).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/exception.hpp"
#include "tool/pyjson.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ovcheck {

/// A failure the engine reports, with its result code; `operational()` for the codes that the
/// engine's callers turn into warnings or SQLException.
class SqlEngineError : public tool::PyError {
public:
    SqlEngineError(int code, const std::string& message);
    const char* kind() const noexcept override;
    bool operational() const;
    int code;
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
    static tool::Json dict_factory(sqlite3_stmt* cursor);
};

class SQLite : public SQLiteFunction {
public:
    /// A private ":memory:" database with the four functions registered, in defensive mode,
    /// extensions off, and an authorizer that admits ATTACH only of ":memory:" and PRAGMA only
    /// `synchronous` and `foreign_keys`.
    SQLite();
    ~SQLite();
    SQLite(const SQLite&) = delete;
    SQLite& operator=(const SQLite&) = delete;

    /// Attaches an in-memory database named after the script and runs the script (without its
    /// CREATE INDEX / CREATE TRIGGER lines) statement by statement; the first operational
    /// failure is logged as a warning and ends the script.
    void loadscript(const std::string& fdata, const std::string& db_path);

    /// Runs `sql` with `params` (a JSON array for "?" or an object for ":name") over the scripts
    /// `dn_name_list` of the data file at conf().db_path and returns the rows. Operational
    /// failures and missing scripts are logged and raised as SQLException.
    static std::vector<tool::Json> execute(const std::vector<std::string>& dn_name_list, const std::string& sql,
                                           const tool::Json& params = tool::Json::object());

    /// All rows of one statement on this engine; failures as SqlEngineError.
    std::vector<tool::Json> query(const std::string& sql, const tool::Json& params = tool::Json::object());

    sqlite3* conn = nullptr;

private:
    void run_script(const std::string& text);
};

/// The schema name of a script: its last path component followed by "ite".
std::string schema_name(const std::string& script_name);

}  // namespace ovcheck
