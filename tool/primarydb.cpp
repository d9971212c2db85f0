/*
 * Reads RPM repository metadata kept in SQLite files. SqliteConnection prepares a statement for
 * each query() and returns the rows as optional text, nullopt standing for NULL; PrimaryDb opens
 * read-only and keeps its lookup statements prepared between calls. The functions in primary build
 * the SQL on top of these, and the last two return only its text. Connections are opened without
 * SQLite's own mutex, so two threads must not use one at the same time.
 */
#include "tool/primarydb.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

#include "tool/pyrepr.hpp"
#include "tool/rpmquery.hpp"

namespace tool {

namespace {

// SQLite keeps only the message of the connection's latest failure, so call this before anything
// else uses db. A null db means the open gave no handle.
[[noreturn]] void db_error(sqlite3* db) {
    throw DatabaseError(db ? sqlite3_errmsg(db) : "unable to open database file");
}

// True with a row ready to read, false at the end; any other result, a busy database included,
// throws.
bool step(sqlite3* db, sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_error(db);
}

void bind_text(sqlite3* db, sqlite3_stmt* st, const std::string& text) {
    if (sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        db_error(db);
}

std::optional<std::string> column_text(sqlite3_stmt* st, int col) {
    // The order matters: sqlite3_column_text may convert the value, so the type is asked before it
    // and the byte count after it. Using the count keeps embedded zero bytes.
    if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
    const unsigned char* t = sqlite3_column_text(st, col);
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

Statement prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) db_error(db);
    // The owner finalizes the statement also when a later bind or step throws.
    return Statement(raw, sqlite3_finalize);
}

// At most `limit` rows (0: all) of a prepared statement, every column as text.
std::vector<primary::Row> collect(sqlite3* db, sqlite3_stmt* st, size_t limit) {
    std::vector<primary::Row> rows;
    // The limit is tested before stepping, so limit 2 steps twice and does not compute a third
    // row.
    while ((limit == 0 || rows.size() < limit) && step(db, st)) {
        primary::Row row;
        for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) row.push_back(column_text(st, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The rows of a statement whose one parameter is a package's pkgKey.
std::vector<primary::Row> rows_of_package(sqlite3* db, const std::string& sql, std::int64_t pkg_key) {
    if (!db) throw DatabaseError("Cannot operate on a closed database.");
    Statement st = prepare(db, sql);
    if (sqlite3_bind_int64(st.get(), 1, pkg_key) != SQLITE_OK) db_error(db);
    return collect(db, st.get(), 0);
}

// Indexed by PrimaryDb::Statement, so the order must match the enumerators; the static_assert in
// statement() checks only the count.
const char* const kLookupSql[] = {
    "SELECT pkgKey FROM provides WHERE name = ?",
    "SELECT pkgKey, epoch, version, release FROM provides WHERE name = ?",
    "SELECT location_href FROM packages WHERE pkgKey = ?",
    "SELECT pkgKey FROM files WHERE name = ?",
};

// ", size_package" when the packages table has that column (older or hand-made databases may
// lack it).
std::string size_column(SqliteConnection& db) {
    // table_info gives one row per column, with the column's name in second place.
    for (const auto& r : db.query("PRAGMA table_info(packages)"))
        if (r.size() > 1 && r[1] && *r[1] == "size_package") return ", size_package";
    return "";
}

std::optional<std::string> value_text(sqlite3_value* v) {
    if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
    const unsigned char* t = sqlite3_value_text(v);
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_value_bytes(v)));
}

// evr_cmp(epoch, version, release, vr): the row's version against `vr` ([E:]V[-R]) as RPM orders
// them, -1, 0 or 1; a row without version sorts below every range, as its empty text did.
void evr_cmp(sqlite3_context* ctx, int, sqlite3_value** argv) {
    std::optional<std::string> version = value_text(argv[1]);
    std::string vr = value_text(argv[3]).value_or("");
    // With -1 such a row matches <, <= and !=, but not =, >= or >.
    if (!version || version->empty()) {
        sqlite3_result_int(ctx, -1);
        return;
    }
    VersionTriple row{value_text(argv[0]), version, value_text(argv[2])};
    VersionTriple want;
    std::string rest = vr;
    // 1:2.0-3 gives epoch 1, then release 3 after the last dash, and version 2.0 is what remains.
    // Without a colon or dash that part stays unset.
    if (size_t colon = rest.find(':'); colon != std::string::npos) {
        want.epoch = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    if (size_t dash = rest.rfind('-'); dash != std::string::npos) {
        want.release = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
    }
    want.version = rest;
    // A release counts only when both sides have one: row 2.0-3 against 2.0 is compared on epoch
    // and version alone.
    if (!row.release || row.release->empty() || !want.release || want.release->empty()) {
        row.release.reset();
        want.release.reset();
    }
    sqlite3_result_int(ctx, version_compare(row, want));
}

bool is_operator(const std::string& op) {
    return op == "<" || op == "<=" || op == "=" || op == "!=" || op == ">=" || op == ">";
}

// The columns of provides the data-file checks compare: "[epoch:]version[-release]".
constexpr const char* kProvidedEvr =
    "CASE WHEN ifnull(provides.epoch,\"\") THEN provides.epoch||\":\" ELSE \"\" END||"
    "ifnull(provides.version,\"\")||"
    "CASE WHEN ifnull(provides.release,\"\")<>\"\" THEN \"-\"||provides.release ELSE \"\" END";

}  // namespace

// ---------------------------------------------------------------- connections

SqliteConnection::SqliteConnection(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc == SQLITE_OK) {
        // Defensive mode refuses SQL that can corrupt the file, and the untrusted schema keeps
        // views and triggers from calling functions not marked innocuous.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        return;
    }
    std::string msg = db_ ? sqlite3_errmsg(db_) : "unable to open database file";
    // A failed open usually still yields a handle, and the destructor does not run when a
    // constructor throws, so it is closed here. The message was copied first because it belongs to
    // the handle.
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseError(msg);
}

SqliteConnection::~SqliteConnection() { sqlite3_close_v2(db_); }

void SqliteConnection::close() {
    if (!db_) return;
    // sqlite3_close refuses while a statement is unfinalized; db_ then stays set and the
    // connection remains open.
    if (sqlite3_close(db_) != SQLITE_OK) db_error(db_);
    db_ = nullptr;
}

std::vector<SqliteConnection::Row> SqliteConnection::query(const std::string& sql,
                                                           const std::vector<std::string>& params, size_t limit) {
    if (!db_) throw DatabaseError("Cannot operate on a closed database.");
    Statement st = prepare(db_, sql);
    // SQLite counts parameters from 1. A surplus value ends in DatabaseError, while a parameter
    // left without a value is NULL.
    for (size_t i = 0; i < params.size(); ++i)
        if (sqlite3_bind_text(st.get(), static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                              SQLITE_TRANSIENT) != SQLITE_OK)
            db_error(db_);
    return collect(db_, st.get(), limit);
}

PrimaryDb::PrimaryDb(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "unable to open database file";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError(msg);
    }
}

PrimaryDb::~PrimaryDb() {
    // Statements go first, since sqlite3_close fails while one is open; finalizing a null slot
    // does nothing.
    for (auto* st : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
}

void PrimaryDb::ValueFree::operator()(sqlite3_value* v) const { sqlite3_value_free(v); }

sqlite3_stmt* PrimaryDb::statement(Statement which) {
    static_assert(std::size(kLookupSql) == statement_count);
    sqlite3_stmt*& st = stmts_[which];
    if (!st) {
        if (sqlite3_prepare_v3(db_, kLookupSql[which], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
            st = nullptr;
            db_error(db_);
        }
    } else {
        // Resetting before reuse also covers a run cut short by an exception: SQLite refuses to
        // bind to a statement still under way.
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
    return st;
}

// All keys of one statement, fetched before any package row is read.
std::vector<PrimaryDb::Key> PrimaryDb::keys(Statement which, const std::string& name) {
    sqlite3_stmt* st = statement(which);
    bind_text(db_, st, name);
    // A column value lives only until the next step, so each key is duplicated; Key owns the copy
    // and frees it through ValueFree.
    std::vector<Key> out;
    while (step(db_, st)) out.emplace_back(sqlite3_value_dup(sqlite3_column_value(st, 0)));
    sqlite3_reset(st);
    return out;
}

std::vector<PrimaryDb::Key> PrimaryDb::provider_keys(const std::string& name) { return keys(provider_keys_sql, name); }

std::vector<PrimaryDb::Key> PrimaryDb::file_keys(const std::string& name) { return keys(file_keys_sql, name); }

// One entry per matching provides row: a package providing the name in two versions appears twice,
// with equal keys.
std::vector<PrimaryDb::ProviderVersion> PrimaryDb::provider_versions(const std::string& name) {
    sqlite3_stmt* st = statement(provider_versions_sql);
    bind_text(db_, st, name);
    std::vector<ProviderVersion> rows;
    while (step(db_, st))
        rows.push_back({Key(sqlite3_value_dup(sqlite3_column_value(st, 0))), column_text(st, 1), column_text(st, 2),
                        column_text(st, 3)});
    sqlite3_reset(st);
    return rows;
}

std::optional<std::string> PrimaryDb::package_location(const sqlite3_value* key) {
    sqlite3_stmt* st = statement(package_location_sql);
    // Binding the value itself rather than its text keeps the type the key had in the database.
    if (sqlite3_bind_value(st, 1, key) != SQLITE_OK) db_error(db_);
    std::optional<std::string> href;
    // Only the first row is read. A missing package and a NULL location both give nullopt.
    if (step(db_, st)) href = column_text(st, 0);
    // The statement may still stand on a row here; the reset ends the read, so its lock is not
    // held until the next lookup.
    sqlite3_reset(st);
    return href;
}

// ---------------------------------------------------------------- queries

namespace primary {

// Ten columns in this order, with size_package as the eleventh where the table has it.
std::vector<Row> package_rows(SqliteConnection& db) {
    return db.query("SELECT pkgKey, name, arch, version, release, epoch, rpm_sourcerpm, location_href, pkgId, "
                    "checksum_type" +
                    size_column(db) + " FROM packages");
}

std::vector<Row> packages_of_source(SqliteConnection& db, const std::string& source_rpm, size_t limit) {
    return db.query("SELECT location_href, pkgId, checksum_type" + size_column(db) +
                        " FROM packages WHERE rpm_sourcerpm = ?",
                    {source_rpm}, limit);
}

// The name comes first, so the columns shared with packages_of_source() sit one place further
// right.
std::vector<Row> named_packages_of_source(SqliteConnection& db, const std::string& source_rpm) {
    return db.query("SELECT name, location_href, pkgId, checksum_type" + size_column(db) +
                        " FROM packages WHERE rpm_sourcerpm = ?",
                    {source_rpm});
}

// The table is checked before the handle, so an unknown name throws ValueError even when db is
// null.
std::vector<Row> dependency_rows(sqlite3* db, const std::string& table, std::int64_t pkg_key) {
    // The table name goes into the query text, so only the fixed names are accepted.
    if (std::find(std::begin(kDependencyTables), std::end(kDependencyTables), table) == std::end(kDependencyTables))
        throw ValueError("unknown dependency table: " + py_repr(table));
    return rows_of_package(db, "SELECT name, flags, epoch, version, release FROM " + table + " WHERE pkgKey = ?",
                           pkg_key);
}

std::vector<Row> file_rows(sqlite3* db, std::int64_t pkg_key) {
    return rows_of_package(db, "SELECT name, type FROM files WHERE pkgKey = ?", pkg_key);
}

HolderLookup::HolderLookup(const std::string& table, const std::string& name, const std::string& op,
                           const std::string& vr)
    : versioned_(!vr.empty() && !op.empty()) {
    // The table and the operator become statement text: only the fixed sets may.
    if (table != "provides" && table != "requires") throw ValueError("unknown dependency table: " + py_repr(table));
    if (versioned_ && !is_operator(op)) throw ValueError("unknown dependency operator: " + py_repr(op));
    // Builds name-epoch:version-release.arch, with 0: for a NULL epoch. A NULL release leaves a
    // lone dash in the versioned form only: foo-0:1.2-.noarch against foo-0:1.2.noarch.
    const std::string nevr = std::string(
                                 "SELECT name || '-' || COALESCE(epoch || ':', '0:') || COALESCE(version, '') || ") +
                             (versioned_ ? "COALESCE('-' || release, '-')" : "COALESCE('-' || release, '')") +
                             " || '.' || COALESCE(arch, '') AS nevr FROM packages WHERE pkgKey IN ";
    if (versioned_) {
        // With op >= the test reads tool_evr_cmp(...) >= 0, so the sign of one function serves all
        // the operators. params_ follows the order of the question marks.
        sql_ = nevr + "(SELECT pkgKey FROM " + table + " WHERE name = ? AND tool_evr_cmp(epoch, version, release, ?) " +
               op + " 0)";
        params_ = {name, vr};
    } else {
        // Without a version the name may also be a file path, hence bound twice; UNION drops a key
        // found both ways.
        sql_ = nevr + "(SELECT pkgKey FROM " + table + " WHERE name = ? UNION SELECT pkgKey FROM files WHERE name = ?)";
        params_ = {name, name};
    }
}

std::vector<std::string> HolderLookup::run(SqliteConnection& db) const {
    if (versioned_) {
        // An SQL function belongs to the connection, not to the file, so it must be registered
        // before the query is prepared; a repeated run just replaces it.
        int rc = sqlite3_create_function(db.handle(), "tool_evr_cmp", 4,
                                         SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, evr_cmp,
                                         nullptr, nullptr);
        if (rc != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(db.handle()));
    }
    std::vector<std::string> out;
    // In SQL, || with a NULL operand gives NULL, so a package without a name comes out as an empty
    // string.
    for (const auto& row : db.query(sql_, params_)) out.push_back(row.empty() ? "" : row[0].value_or(""));
    return out;
}

std::vector<Row> include_file_lists(SqliteConnection& filelists) {
    // One pass over the folders below /usr/include (indexed by createrepo); the file lists know
    // packages by checksum only.
    return filelists.query("SELECT packages.pkgId, filelist.filenames FROM filelist JOIN packages USING (pkgKey) "
                           "WHERE filelist.dirname >= '/usr/include/' AND filelist.dirname < '/usr/include0' "
                           "OR filelist.dirname = '/usr/include'");
}

std::vector<Row> boot_file_lists(SqliteConnection& filelists) {
    // Equality, not a range: a folder such as /boot/efi is left out.
    return filelists.query("SELECT packages.pkgId, filelist.filenames FROM filelist JOIN packages USING (pkgKey) "
                           "WHERE filelist.dirname = '/boot'");
}

const std::string& library_providers_sql() {
    // GET_SO_NAME and INCLUDE are not SQLite built-ins, so the connection that runs this must have
    // them registered. Bound by position, :so_list is parameter 1 and :arch is 2, as a repeated
    // name keeps its first number.
    static const std::string sql = "SELECT DISTINCT packages.location_href AS pkg_name,                 "
                                   "GET_SO_NAME(provides.name,:so_list) AS so_name,                 "
                                   "1 AS result,                 "
                                   "null AS pkg_type                 "
                                   "FROM packages INNER JOIN provides                 "
                                   "ON provides.pkgKey = packages.pkgKey                 "
                                   "WHERE packages.arch IN ('noarch',:arch)                 "
                                   "AND INCLUDE(provides.name, :so_list)";
    return sql;
}

const std::string& capability_providers_sql() {
    // GET_PROV_REQ and CHECK_PROV_REQ must be registered on the connection too. Both get the same
    // version text from kProvidedEvr, so the filter and the reported name judge the same value;
    // :req_sql_search_list is a single parameter used twice.
    static const std::string sql =
        std::string("SELECT DISTINCT\n"
                    "    location_href AS rpm_name ,\n"
                    "    GET_PROV_REQ(provides.name,") +
        kProvidedEvr +
        ",:req_sql_search_list) AS require_name,\n"
        "    provides.name||\n"
        "    CASE WHEN ifnull(provides.flags,\"\")==\"EQ\" THEN \" = \" ELSE ifnull(provides.flags,\"\") END||\n"
        "    ifnull(provides.version,\"\")||ifnull(provides.release,\"\")\n"
        "    AS dep_provide_name,\n"
        "    1 AS result\n"
        "    FROM packages\n"
        "    INNER JOIN provides ON provides.pkgKey=packages.pkgKey\n"
        "    WHERE CHECK_PROV_REQ(provides.name,\n" +
        kProvidedEvr +
        ",\n"
        "    :req_sql_search_list)";
    return sql;
}

}  // namespace primary

}  // namespace tool
