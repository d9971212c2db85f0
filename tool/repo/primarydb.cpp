/*
 * Reads the SQLite databases of a repository: which packages provide a name, hold a file or come
 * from a source package. PrimaryDb keeps one connection, prepares each fixed lookup on first use
 * and copies the results out before returning. The functions in primary run one-off queries over a
 * SqliteConnection and return rows of optional text, asking first for the tables they need.
 * HolderLookup turns a dependency into a query in its constructor and executes it on the
 * connection given to run(). The schema functions and the last two give only SQL text for others
 * to execute.
 */
#include "tool/repo/primarydb.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

#include "tool/base/pyrepr.hpp"
#include "tool/rpm/rpmquery.hpp"

namespace tool::repo {

namespace {

// At most `limit` rows (0: all) of a prepared statement, every column as text.
std::vector<primary::Row> collect(sqlite::Statement& st, size_t limit) {
    std::vector<primary::Row> rows;
    while ((limit == 0 || rows.size() < limit) && st.step()) {
        primary::Row row;
        for (int c = 0, n = st.column_count(); c < n; ++c) row.push_back(st.column_text(c));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The rows of a statement whose one parameter is a package's pkgKey.
std::vector<primary::Row> rows_of_package(SqliteConnection& db, std::string_view table, const std::string& sql,
                                          std::int64_t pkg_key) {
    if (!db.is_open()) throw sqlite::Error("Cannot operate on a closed database.");
    db.connection().require_tables({table});
    sqlite::Statement st(db.connection(), sql);
    st.bind(1, pkg_key);
    return collect(st, 0);
}

// statement() indexes this by the Statement enumerators, so the order must follow theirs; the
// static_assert there compares the count only.
const char* const kLookupSql[] = {
    "SELECT pkgKey FROM provides WHERE name = ?",
    "SELECT pkgKey, epoch, version, release FROM provides WHERE name = ?",
    "SELECT location_href FROM packages WHERE pkgKey = ?",
    "SELECT pkgKey FROM files WHERE name = ?",
};

// ", size_package" when the packages table has that column (older or hand-made databases may
// lack it).
std::string size_column(SqliteConnection& db) {
    // Each row of table_info holds a column's name in its second field. As the size is added after
    // the fixed columns, a row's length tells whether it is there: package_rows() gives 10 or 11
    // columns.
    for (const auto& r : db.query("PRAGMA table_info(packages)"))
        if (r.size() > 1 && r[1] && *r[1] == "size_package") return ", size_package";
    return "";
}

std::optional<std::string> value_text(sqlite3_value* v) {
    if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
    // Text is asked for before the byte count, because the call may convert the value and the
    // count must be that of the converted text. Using the count keeps embedded zero bytes.
    const unsigned char* t = sqlite3_value_text(v);
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_value_bytes(v)));
}

// evr_cmp(epoch, version, release, vr): the row's version against `vr` ([E:]V[-R]) as RPM orders
// them, -1, 0 or 1; a row without version sorts below every range, as its empty text did.
void evr_cmp(sqlite3_context* ctx, int, sqlite3_value** argv) {
    std::optional<std::string> version = value_text(argv[1]);
    std::string vr = value_text(argv[3]).value_or("");
    // In the query the result stands left of the operator and 0, so such a row satisfies <, <= and
    // != and fails the other three.
    if (!version || version->empty()) {
        sqlite3_result_int(ctx, -1);
        return;
    }
    VersionTriple row{value_text(argv[0]), version, value_text(argv[2])};
    VersionTriple want;
    std::string rest = vr;
    // The first colon ends the epoch and the last dash starts the release: 1:2.0-rc1-3 gives epoch
    // 1, version 2.0-rc1 and release 3. An epoch or release that is missing stays unset.
    if (size_t colon = rest.find(':'); colon != std::string::npos) {
        want.epoch = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    if (size_t dash = rest.rfind('-'); dash != std::string::npos) {
        want.release = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
    }
    want.version = rest;
    // A release counts only when both sides have one: with equal epochs, a wanted 2.0 matches a
    // row of 2.0-5, and a wanted 2.0-5 matches a row of 2.0 without release.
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

namespace {

sqlite::OpenOptions repository_file(bool writable) {
    sqlite::OpenOptions how;
    if (writable)
        how.access = sqlite::OpenOptions::Access::create;
    else
        how.outside = true;
    return how;
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path, bool writable) : db_(path, repository_file(writable)) {}

std::vector<SqliteConnection::Row> SqliteConnection::query(const std::string& sql,
                                                           const std::vector<std::string>& params, size_t limit) {
    if (!db_.is_open()) throw sqlite::Error("Cannot operate on a closed database.");
    sqlite::Statement st(db_, sql);
    for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    return collect(st, limit);
}

PrimaryDb::PrimaryDb(const std::string& path) : db_(path, repository_file(false)) {
    // These are the tables the fixed lookups read, so they are asked for at opening and not in
    // each lookup.
    db_.require_tables({"packages", "provides", "files"});
}

PrimaryDb::~PrimaryDb() {
    // The statements go before the connection.
    for (auto& st : stmts_) st.reset();
}

void PrimaryDb::ValueFree::operator()(sqlite3_value* v) const { sqlite3_value_free(v); }

sqlite::Statement& PrimaryDb::statement(Statement which) {
    static_assert(std::size(kLookupSql) == statement_count);
    // A statement already made is reset before reuse, since SQLite refuses to bind parameters on
    // one that has been stepped and not reset. One statement serves one lookup at a time, so a
    // caller must finish with it before asking for it again.
    std::optional<sqlite::Statement>& st = stmts_[which];
    if (!st)
        st.emplace(db_, kLookupSql[which], true);
    else
        st->reset();
    return *st;
}

// All keys of one statement, fetched before any package row is read.
std::vector<PrimaryDb::Key> PrimaryDb::keys(Statement which, const std::string& name) {
    sqlite::Statement& st = statement(which);
    st.bind(1, name);
    // A column's value is valid only until the next step or reset, so each key is duplicated. It
    // stays an SQLite value, which keeps the type it was stored with.
    std::vector<Key> out;
    while (st.step()) out.emplace_back(sqlite3_value_dup(st.column_value(0)));
    st.reset();
    return out;
}

std::vector<PrimaryDb::Key> PrimaryDb::provider_keys(const std::string& name) { return keys(provider_keys_sql, name); }

std::vector<PrimaryDb::Key> PrimaryDb::file_keys(const std::string& name) { return keys(file_keys_sql, name); }

std::vector<PrimaryDb::ProviderVersion> PrimaryDb::provider_versions(const std::string& name) {
    sqlite::Statement& st = statement(provider_versions_sql);
    st.bind(1, name);
    std::vector<ProviderVersion> rows;
    while (st.step())
        rows.push_back({Key(sqlite3_value_dup(st.column_value(0))), st.column_text(1), st.column_text(2),
                        st.column_text(3)});
    st.reset();
    return rows;
}

std::optional<std::string> PrimaryDb::package_location(const sqlite3_value* key) {
    sqlite::Statement& st = statement(package_location_sql);
    st.bind_value(1, key);
    std::optional<std::string> href;
    if (st.step()) href = st.column_text(0);
    // Only one row was fetched, so without this reset the statement would stay active and hold its
    // read transaction open.
    st.reset();
    return href;
}

// ---------------------------------------------------------------- queries

namespace primary {

namespace schema {

namespace {

// A relation table: the capability a row names, with its version, for the package pkgKey.
std::pair<std::string, std::string> relation(const std::string& name, const std::string& more = "") {
    // The extra column text has to start with a comma, as it is put straight after pkgKey INTEGER;
    // requires adds its pre column this way.
    return {name, "CREATE TABLE " + name +
                      " (name TEXT, flags TEXT, epoch TEXT, version TEXT, release TEXT, pkgKey INTEGER" + more + ")"};
}

const std::pair<std::string, std::string> kDbInfo = {"db_info",
                                                     "CREATE TABLE db_info (dbversion INTEGER, checksum TEXT)"};

}  // namespace

const Tables& primary_tables() {
    static const Tables tables = {
        kDbInfo,
        {"packages",
         "CREATE TABLE packages (pkgKey INTEGER PRIMARY KEY, pkgId TEXT, name TEXT, arch TEXT, version TEXT, "
         "epoch TEXT, release TEXT, summary TEXT, description TEXT, url TEXT, time_file INTEGER, "
         "time_build INTEGER, rpm_license TEXT, rpm_vendor TEXT, rpm_group TEXT, rpm_buildhost TEXT, "
         "rpm_sourcerpm TEXT, rpm_header_start INTEGER, rpm_header_end INTEGER, rpm_packager TEXT, "
         "size_package INTEGER, size_installed INTEGER, size_archive INTEGER, location_href TEXT, "
         "location_base TEXT, checksum_type TEXT)"},
        {"files", "CREATE TABLE files (name TEXT, type TEXT, pkgKey INTEGER)"},
        relation("requires", ", pre BOOLEAN DEFAULT FALSE"),
        relation("provides"),
        relation("conflicts"),
        relation("obsoletes"),
        relation("suggests"),
        relation("enhances"),
        relation("recommends"),
        relation("supplements"),
    };
    return tables;
}

const Tables& filelists_tables() {
    static const Tables tables = {
        {"filelist", "CREATE TABLE filelist (pkgKey INTEGER, dirname TEXT, filenames TEXT, filetypes TEXT)"},
        kDbInfo,
        {"packages", "CREATE TABLE packages (pkgKey INTEGER PRIMARY KEY,pkgId TEXT)"},
    };
    return tables;
}

}  // namespace schema

std::vector<Row> package_rows(SqliteConnection& db) {
    db.connection().require_tables({"packages"});
    return db.query("SELECT pkgKey, name, arch, version, release, epoch, rpm_sourcerpm, location_href, pkgId, "
                    "checksum_type" +
                    size_column(db) + " FROM packages");
}

std::vector<Row> packages_of_source(SqliteConnection& db, const std::string& source_rpm, size_t limit) {
    db.connection().require_tables({"packages"});
    return db.query("SELECT location_href, pkgId, checksum_type" + size_column(db) +
                        " FROM packages WHERE rpm_sourcerpm = ?",
                    {source_rpm}, limit);
}

std::vector<Row> named_packages_of_source(SqliteConnection& db, const std::string& source_rpm) {
    db.connection().require_tables({"packages"});
    return db.query("SELECT name, location_href, pkgId, checksum_type" + size_column(db) +
                        " FROM packages WHERE rpm_sourcerpm = ?",
                    {source_rpm});
}

std::vector<Row> dependency_rows(SqliteConnection& db, const std::string& table, std::int64_t pkg_key) {
    // The table name goes into the query text, so only the fixed names are accepted.
    if (std::find(std::begin(kDependencyTables), std::end(kDependencyTables), table) == std::end(kDependencyTables))
        throw ValueError("unknown dependency table: " + py_repr(table));
    return rows_of_package(db, table, "SELECT name, flags, epoch, version, release FROM " + table + " WHERE pkgKey = ?",
                           pkg_key);
}

std::vector<Row> file_rows(SqliteConnection& db, std::int64_t pkg_key) {
    return rows_of_package(db, "files", "SELECT name, type FROM files WHERE pkgKey = ?", pkg_key);
}

HolderLookup::HolderLookup(const std::string& table, const std::string& name, const std::string& op,
                           const std::string& vr)
    : versioned_(!vr.empty() && !op.empty()) {
    // The table and the operator become statement text: only the fixed sets may.
    if (table != "provides" && table != "requires") throw ValueError("unknown dependency table: " + py_repr(table));
    // An operator without a version, or a version without an operator, makes an unversioned
    // lookup, and the operator is then neither checked nor used.
    if (versioned_ && !is_operator(op)) throw ValueError("unknown dependency operator: " + py_repr(op));
    // Gives name-epoch:version-release.arch, with a missing epoch written as 0: bash, NULL, 5.1, 2
    // and x86_64 become bash-0:5.1-2.x86_64. A missing release leaves a bare dash in the versioned
    // form and nothing in the other.
    const std::string nevr = std::string(
                                 "SELECT name || '-' || COALESCE(epoch || ':', '0:') || COALESCE(version, '') || ") +
                             (versioned_ ? "COALESCE('-' || release, '-')" : "COALESCE('-' || release, '')") +
                             " || '.' || COALESCE(arch, '') AS nevr FROM packages WHERE pkgKey IN ";
    if (versioned_) {
        // With >= the condition reads tool_evr_cmp(epoch, version, release, ?) >= 0, true for the
        // results 0 and 1. The parameters follow the order of the question marks: the name, then
        // the version.
        sql_ = nevr + "(SELECT pkgKey FROM " + table + " WHERE name = ? AND tool_evr_cmp(epoch, version, release, ?) " +
               op + " 0)";
        params_ = {name, vr};
    } else {
        // The name is looked up both as a capability and as a file path, hence bound twice; a
        // package that matches in both still comes out once, as IN tests only membership.
        sql_ = nevr + "(SELECT pkgKey FROM " + table + " WHERE name = ? UNION SELECT pkgKey FROM files WHERE name = ?)";
        params_ = {name, name};
    }
}

std::vector<std::string> HolderLookup::run(SqliteConnection& db) const {
    db.connection().require_tables({"packages", "provides", "requires", "files"});
    if (versioned_) {
        // The function belongs to the connection and must be there before the statement is
        // prepared, as SQLite resolves function names then. Registering it again on a later run
        // replaces the earlier one.
        int rc = sqlite3_create_function(db.handle(), "tool_evr_cmp", 4,
                                         SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, evr_cmp,
                                         nullptr, nullptr);
        if (rc != SQLITE_OK) throw sqlite::Error(sqlite3_errmsg(db.handle()));
    }
    std::vector<std::string> out;
    for (const auto& row : db.query(sql_, params_)) out.push_back(row.empty() ? "" : row[0].value_or(""));
    return out;
}

// The character after / is 0, so the range covers the paths that start with /usr/include/:
// /usr/include/sys is in, /usr/include-extra and /usr/include0 are out. The OR adds the folder
// itself, which the range leaves out.
std::vector<Row> include_file_lists(SqliteConnection& filelists) {
    filelists.connection().require_tables({"packages", "filelist"});
    // One pass over the folders below /usr/include (indexed by createrepo); the file lists know
    // packages by checksum only.
    return filelists.query("SELECT packages.pkgId, filelist.filenames FROM filelist JOIN packages USING (pkgKey) "
                           "WHERE filelist.dirname >= '/usr/include/' AND filelist.dirname < '/usr/include0' "
                           "OR filelist.dirname = '/usr/include'");
}

// The folder is matched exactly, so files in folders below it, such as /boot/grub2, are not
// listed.
std::vector<Row> boot_file_lists(SqliteConnection& filelists) {
    filelists.connection().require_tables({"packages", "filelist"});
    return filelists.query("SELECT packages.pkgId, filelist.filenames FROM filelist JOIN packages USING (pkgKey) "
                           "WHERE filelist.dirname = '/boot'");
}

// The text calls GET_SO_NAME and INCLUDE, which SQLite does not have, so they must be registered
// on the connection before it is prepared, and :so_list and :arch bound before it runs. The last
// seven characters give the marker: libz.so.1()(64bit) yields (64bit), libz.so.1 an empty text.
// Packages of arch noarch are taken whatever :arch is.
const std::string& library_providers_sql() {
    static const std::string sql =
        "SELECT DISTINCT packages.location_href AS pkg_name,                 "
        "GET_SO_NAME(provides.name,:so_list) AS so_name,                 "
        "1 AS result,                 "
        "null AS pkg_type,                 "
        "CASE WHEN substr(provides.name,-7)='(64bit)' THEN '(64bit)' ELSE '' END AS marker                 "
        "FROM packages INNER JOIN provides                 "
        "ON provides.pkgKey = packages.pkgKey                 "
        "WHERE packages.arch IN ('noarch',:arch)                 "
        "AND INCLUDE(provides.name, :so_list)";
    return sql;
}

// GET_PROV_REQ and CHECK_PROV_REQ have to be registered on the connection in the same way. Both
// receive the version as one text: epoch 1, version 2.0 and release 3 give 1:2.0-3, while an epoch
// of 0 or NULL counts as false and gives 2.0-3.
const std::string& capability_providers_sql() {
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

}  // namespace tool::repo
