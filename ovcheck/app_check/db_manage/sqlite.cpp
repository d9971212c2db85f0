#include "ovcheck/app_check/db_manage/sqlite.hpp"

#include <sqlite3.h>

#include "ovcheck/app_check/db_manage/flatstore.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/mapping.hpp"
#include "tool/pytext.hpp"

namespace ovcheck {

namespace sqlfuncs {
void include(sqlite3_context*, int, sqlite3_value**);
void get_so_name(sqlite3_context*, int, sqlite3_value**);
void get_prov_req(sqlite3_context*, int, sqlite3_value**);
void check_prov_req(sqlite3_context*, int, sqlite3_value**);
}  // namespace sqlfuncs

namespace {

// A refused VACUUM, reported like an authorizer's refusal.
constexpr int refused_code = SQLITE_AUTH;

int authorize(void*, int action, const char* a1, const char*, const char*, const char*) {
    if (action == SQLITE_ATTACH) return (a1 && std::string_view(a1) == ":memory:") ? SQLITE_OK : SQLITE_DENY;
    if (action == SQLITE_PRAGMA) {
        std::string name = a1 ? tool::py_lower(a1) : "";
        return (name == "synchronous" || name == "foreign_keys") ? SQLITE_OK : SQLITE_DENY;
    }
    return SQLITE_OK;
}

// The first keyword of a statement, past blanks and comments.
std::string first_word(const char* sql) {
    std::string_view s(sql);
    size_t i = 0;
    while (i < s.size()) {
        if (std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        else if (s.substr(i, 2) == "--") { auto e = s.find('\n', i); i = e == std::string_view::npos ? s.size() : e + 1; }
        else if (s.substr(i, 2) == "/*") { auto e = s.find("*/", i + 2); i = e == std::string_view::npos ? s.size() : e + 2; }
        else break;
    }
    size_t j = i;
    while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
    return tool::py_upper(s.substr(i, j - i));
}

void bind_value(sqlite3_stmt* st, int i, const tool::Json& v) {
    int rc;
    if (v.is_null()) rc = sqlite3_bind_null(st, i);
    else if (v.is_boolean()) rc = sqlite3_bind_int64(st, i, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer()) rc = sqlite3_bind_int64(st, i, v.get<std::int64_t>());
    else if (v.is_number_float()) rc = sqlite3_bind_double(st, i, v.get<double>());
    else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (v.is_binary()) {
        const auto& b = v.get_binary();
        rc = sqlite3_bind_blob64(st, i, b.data(), b.size(), SQLITE_TRANSIENT);
    } else {
        throw tool::DatabaseMisuseError("Error binding parameter " + std::to_string(i) + ": type '" + v.type_name() +
                                        "' is not supported");
    }
    if (rc != SQLITE_OK) throw SqlEngineError(rc, sqlite3_errstr(rc));
}

void bind_params(sqlite3_stmt* st, const tool::Json& params) {
    int n = sqlite3_bind_parameter_count(st);
    if (params.is_array()) {
        if (static_cast<int>(params.size()) != n)
            throw tool::DatabaseMisuseError("Incorrect number of bindings supplied. The current statement uses " +
                                            std::to_string(n) + ", and there are " + std::to_string(params.size()) +
                                            " supplied.");
        for (int i = 1; i <= n; ++i) bind_value(st, i, params[i - 1]);
        return;
    }
    for (int i = 1; i <= n; ++i) {
        const char* name = sqlite3_bind_parameter_name(st, i);
        if (!name) throw tool::DatabaseMisuseError("Binding " + std::to_string(i) + " has no name, but you supplied a dictionary");
        auto it = params.find(std::string(name + 1));
        if (it == params.end())
            throw tool::DatabaseMisuseError(std::string("You did not supply a value for binding parameter ") + name + ".");
        bind_value(st, i, *it);
    }
}

struct Stmt {
    sqlite3_stmt* st = nullptr;
    ~Stmt() { sqlite3_finalize(st); }
};

}  // namespace

SqlEngineError::SqlEngineError(int code, const std::string& message) : tool::PyError(message), code(code) {}

bool SqlEngineError::operational() const {
    switch (code & 0xff) {
        case SQLITE_ERROR: case SQLITE_PERM: case SQLITE_ABORT: case SQLITE_BUSY: case SQLITE_LOCKED:
        case SQLITE_READONLY: case SQLITE_INTERRUPT: case SQLITE_IOERR: case SQLITE_FULL: case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL: case SQLITE_EMPTY: case SQLITE_SCHEMA: case SQLITE_AUTH:
            return true;
        default:
            return false;
    }
}

const char* SqlEngineError::kind() const noexcept {
    switch (code & 0xff) {
        case SQLITE_CONSTRAINT: case SQLITE_MISMATCH: return "IntegrityError";
        case SQLITE_TOOBIG: return "DataError";
        case SQLITE_INTERNAL: case SQLITE_NOTFOUND: return "InternalError";
        case SQLITE_MISUSE: case SQLITE_RANGE: return "InterfaceError";
        case SQLITE_NOMEM: return "MemoryError";
        default: return operational() ? "OperationalError" : "DatabaseError";
    }
}

std::string schema_name(const std::string& script_name) {
    auto slash = script_name.rfind('/');
    return (slash == std::string::npos ? script_name : script_name.substr(slash + 1)) + "ite";
}

SQLite::SQLite() {
    int rc = sqlite3_open_v2(":memory:", &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
        sqlite3_close(conn);
        conn = nullptr;
        throw SqlEngineError(rc, msg);
    }
    sqlite3_extended_result_codes(conn, 0);
    sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(conn, SQLITE_DBCONFIG_DQS_DML, 1, nullptr);
    sqlite3_db_config(conn, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_set_authorizer(conn, authorize, nullptr);
    struct { const char* name; int n; void (*fn)(sqlite3_context*, int, sqlite3_value**); void* data; } fns[] = {
        {"INCLUDE", 2, sqlfuncs::include, nullptr},
        {"GET_SO_NAME", 2, sqlfuncs::get_so_name, nullptr},
        {"GET_PROV_REQ", 3, sqlfuncs::get_prov_req, nullptr},
        {"CHECK_PROV_REQ", 3, sqlfuncs::check_prov_req, static_cast<SQLiteFunction*>(this)},
    };
    for (auto& f : fns) sqlite3_create_function_v2(conn, f.name, f.n, SQLITE_UTF8, f.data, f.fn, nullptr, nullptr, nullptr);
}

SQLite::~SQLite() { sqlite3_close_v2(conn); }

std::vector<tool::Json> SQLite::query(const std::string& sql, const tool::Json& params) {
    Stmt s;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn, sql.c_str(), static_cast<int>(sql.size()), &s.st, &tail);
    if (rc != SQLITE_OK) throw SqlEngineError(rc, sqlite3_errmsg(conn));
    if (!s.st) return {};
    if (tail && first_word(tail) != "")
        throw tool::DatabaseMisuseError("You can only execute one statement at a time.");
    if (first_word(sql.c_str()) == "VACUUM") throw SqlEngineError(refused_code, "not authorized");
    bind_params(s.st, params);
    std::vector<tool::Json> rows;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) rows.push_back(dict_factory(s.st));
    if (rc != SQLITE_DONE) throw SqlEngineError(rc, sqlite3_errmsg(conn));
    return rows;
}

void SQLite::run_script(const std::string& text) {
    if (text.find('\0') != std::string::npos) throw tool::ValueError("the script holds a null character");
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
        Stmt s;
        const char* tail = nullptr;
        // Whole NUL-terminated text: with a length SQLite copies the rest of the script per statement.
        int rc = sqlite3_prepare_v2(conn, p, -1, &s.st, &tail);
        if (rc != SQLITE_OK) throw SqlEngineError(rc, sqlite3_errmsg(conn));
        if (!s.st) break;
        // VACUUM INTO writes a file and no authorizer action covers it.
        if (first_word(sqlite3_sql(s.st)) == "VACUUM") throw SqlEngineError(refused_code, "not authorized");
        while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) throw SqlEngineError(rc, sqlite3_errmsg(conn));
        p = tail;
    }
}

void SQLite::loadscript(const std::string& fdata, const std::string& db_path) {
    std::string db_name = schema_name(db_path);
    query("ATTACH DATABASE ':memory:' AS ?", tool::Json::array({db_name}));
    query("PRAGMA synchronous = OFF");
    std::string joined;
    bool first = true;
    for (const auto& line : tool::py_splitlines(fdata)) {
        if (line.starts_with("CREATE INDEX") || line.starts_with("CREATE TRIGGER")) continue;
        if (!first) joined += '\n';
        joined += line;
        first = false;
    }
    try {
        run_script(joined);
    } catch (const SqlEngineError& e) {
        if (!e.operational()) throw;
        logger().warning(std::string("SQLite error:") + e.what());
    }
}

std::vector<tool::Json> SQLite::execute(const std::vector<std::string>& dn_name_list, const std::string& sql,
                                        const tool::Json& params) {
    auto fail = [](const std::string& why) -> SQLException {
        std::string text = "database operate error:" + why;
        logger().error(text);
        return SQLException(text);
    };
    try {
        SQLite engine;
        // Read-only: a missing file is not created and its mode is left alone.
        Flatstore store = Flatstore::open_readonly(conf().db_path());
        for (const auto& name : dn_name_list) {
            std::optional<std::string> script;
            try {
                script = store.get(name);
            } catch (const tool::OSError& e) {
                throw fail(e.what());
            }
            if (!script) throw fail("no script " + tool::py_repr(std::string_view(name)) + " in the data file");
            engine.loadscript(*script, name);
        }
        return engine.query(sql, params);
    } catch (const SqlEngineError& e) {
        if (!e.operational()) throw;
        throw fail(e.what());
    }
}

}  // namespace ovcheck
