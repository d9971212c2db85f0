#pragma once
// A repository's SQLite metadata as createrepo writes it (tool::repo::primary::schema), and every
// statement run against it. Each query is one named function here: the callers keep their
// connections (one per thread) and never write SQL of their own for these files.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tool/exception.hpp"
#include "tool/sqlite/connection.hpp"
#include "tool/sqlite/statement.hpp"

struct sqlite3;
struct sqlite3_value;

namespace tool::repo {

/// An owning connection to a repository's database file (or a file the caller makes, when
/// `writable`). A repository's file is read-only, in defensive mode with no trust in its schema,
/// each statement bounded on the file's size (tool/sqlite). One connection per thread.
class SqliteConnection {
public:
    /// sqlite::Error when the file cannot be opened or is refused.
    explicit SqliteConnection(const std::string& path, bool writable = false);

    sqlite3* handle() const { return db_.handle(); }
    sqlite::Connection& connection() { return db_; }
    bool is_open() const { return db_.is_open(); }
    /// The file as it was named.
    const std::string& path() const { return db_.path(); }
    /// Closing a closed connection does nothing; sqlite::Error when SQLite refuses.
    void close() { db_.close(); }

    /// One row: every column as text, NULL as nothing.
    using Row = std::vector<std::optional<std::string>>;
    /// Runs one statement with `params` bound as texts in order and returns at most `limit` rows
    /// (0: all) in the order the database gives them. sqlite::Error on failure.
    std::vector<Row> query(const std::string& sql, const std::vector<std::string>& params = {}, size_t limit = 0);

private:
    sqlite::Connection db_;
};

/// An open primary database, read-only, for the capability lookups: their statements are
/// prepared once per connection, on first use. One connection per thread.
class PrimaryDb {
public:
    /// Opens `path` read-only as a repository's file; sqlite::Error when it cannot be opened, or
    /// when its provides, files or packages is not a plain table.
    explicit PrimaryDb(const std::string& path);
    ~PrimaryDb();
    PrimaryDb(const PrimaryDb&) = delete;
    PrimaryDb& operator=(const PrimaryDb&) = delete;

    sqlite3* handle() const { return db_.handle(); }

    struct ValueFree {
        void operator()(sqlite3_value* v) const;
    };
    /// A pkgKey as the database stores it (its type kept, so that it finds the same rows).
    using Key = std::unique_ptr<sqlite3_value, ValueFree>;
    struct ProviderVersion {
        Key key;
        std::optional<std::string> epoch, version, release;
    };

    /// The pkgKey of every provides row named `name`, in the database's order.
    std::vector<Key> provider_keys(const std::string& name);
    /// The same with each row's epoch, version and release.
    std::vector<ProviderVersion> provider_versions(const std::string& name);
    /// The pkgKey of every files row named `name`, in the database's order.
    std::vector<Key> file_keys(const std::string& name);
    /// The location_href of the package `key`; nothing when there is no such package or it has none.
    std::optional<std::string> package_location(const sqlite3_value* key);

private:
    enum Statement { provider_keys_sql, provider_versions_sql, package_location_sql, file_keys_sql, statement_count };
    /// The prepared statement, reset and with its bindings cleared.
    sqlite::Statement& statement(Statement which);
    std::vector<Key> keys(Statement which, const std::string& name);

    sqlite::Connection db_;
    std::optional<sqlite::Statement> stmts_[statement_count];
};

namespace primary {

/// The tables createrepo_c writes, column for column, as name and CREATE TABLE text in the order
/// it makes them. The collection writes them (ovdata/database) and the readers below read them.
namespace schema {

using Tables = std::vector<std::pair<std::string, std::string>>;
/// db_info, packages, files, then the relations requires, provides, conflicts, obsoletes,
/// suggests, enhances, recommends and supplements.
const Tables& primary_tables();
/// filelist, db_info and packages (pkgKey and pkgId only).
const Tables& filelists_tables();

}  // namespace schema

using Row = SqliteConnection::Row;

/// Every package: pkgKey, name, arch, version, release, epoch, rpm_sourcerpm, location_href,
/// pkgId, checksum_type and, when the table has that column (older or hand-made databases may
/// lack it), size_package; in the database's order.
std::vector<Row> package_rows(SqliteConnection& db);

/// The packages built from the source package `source_rpm`: location_href, pkgId, checksum_type
/// and, when the table has it, size_package; at most `limit` rows (0: all).
std::vector<Row> packages_of_source(SqliteConnection& db, const std::string& source_rpm, size_t limit = 0);
/// The same with the package name first: name, location_href, pkgId, checksum_type[, size_package].
std::vector<Row> named_packages_of_source(SqliteConnection& db, const std::string& source_rpm);

/// The relation tables that dependency_rows reads.
inline const char* const kDependencyTables[] = {"requires", "provides", "conflicts", "obsoletes"};
/// name, flags, epoch, version, release of the rows of `table` (one of kDependencyTables) for
/// the package `pkg_key`, in the database's order. ValueError for any other table;
/// sqlite::Error("Cannot operate on a closed database.") on a closed connection, SQLite's
/// message on any failure.
std::vector<Row> dependency_rows(SqliteConnection& db, const std::string& table, std::int64_t pkg_key);
/// name and type of every files row of the package `pkg_key`, in the database's order; failures
/// as dependency_rows.
std::vector<Row> file_rows(SqliteConnection& db, std::int64_t pkg_key);

/// The packages whose `table` ("provides" or "requires") holds the capability `name`, each as
/// name-epoch:version-release.arch (epoch 0 when absent). With an operator (<, <=, =, !=, >=, >)
/// and a version ("[E:]V[-R]"), only the rows whose version stands in that relation to it as
/// RPM orders them (a row without version below every version; releases compared only when
/// both sides have one); without, also the packages holding a file of that name. Built first,
/// run on any connection after; ValueError for a table or operator outside those sets.
class HolderLookup {
public:
    HolderLookup(const std::string& table, const std::string& name, const std::string& op, const std::string& vr);
    std::vector<std::string> run(SqliteConnection& db) const;

private:
    bool versioned_;
    std::string sql_;
    std::vector<std::string> params_;
};

/// pkgId and filenames of the file lists database's folders at or below /usr/include.
std::vector<Row> include_file_lists(SqliteConnection& filelists);
/// pkgId and filenames of its /boot folder.
std::vector<Row> boot_file_lists(SqliteConnection& filelists);

/// The statements the data-file checks run over the primary tables their scripts load, with the
/// functions their engine registers (INCLUDE, GET_SO_NAME, GET_PROV_REQ, CHECK_PROV_REQ).
/// Libraries: pkg_name, so_name, result, pkg_type of the packages of the architectures noarch
/// and :arch whose provides name a library of the JSON list :so_list, and the marker that
/// provides name ends in ("(64bit)" or empty: the ELF class of the providing file).
const std::string& library_providers_sql();
/// Capabilities: rpm_name, require_name, dep_provide_name, result of the provides rows that
/// satisfy an entry of the JSON list :req_sql_search_list.
const std::string& capability_providers_sql();

}  // namespace primary

}  // namespace tool::repo
