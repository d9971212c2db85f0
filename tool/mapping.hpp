#pragma once
// Which packages of a repository provide a capability, from the repository's primary SQLite
// database, with the lookup's own token-wise version comparison.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tool/exception.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tool {

/// A database failure (missing table, damaged file); what() is SQLite's message.
class DatabaseError : public PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "OperationalError"; }
};

/// A call that does not fit the connection or the statement: a closed handle, a value count
/// other than the placeholder count, a value that cannot be bound, a second statement in the text.
class DatabaseMisuseError : public PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "ProgrammingError"; }
};

/// An open primary database (createrepo layout). The lookup statements are prepared once per
/// connection, on first use. One connection per thread.
class PrimaryDb {
public:
    /// Opens `path` read-only; DatabaseError when it cannot be opened.
    explicit PrimaryDb(const std::string& path);
    ~PrimaryDb();
    PrimaryDb(const PrimaryDb&) = delete;
    PrimaryDb& operator=(const PrimaryDb&) = delete;

    sqlite3* handle() const { return db_; }

    enum Statement { provider_keys, provider_versions, package_location, file_keys, statement_count };
    /// The prepared statement, reset and with its bindings cleared.
    sqlite3_stmt* statement(Statement which);

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmts_[statement_count] = {};
};

/// An owning connection to a database file, opened read-write as SQLite opens by default (the
/// file created when missing). The files come from repositories, so the connection runs in
/// defensive mode and trusts no function or view of the schema. One connection per thread.
class SqliteConnection {
public:
    /// DatabaseError when the file cannot be opened.
    explicit SqliteConnection(const std::string& path);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    sqlite3* handle() const { return db_; }
    bool is_open() const { return db_ != nullptr; }
    /// Closing a closed connection does nothing; DatabaseError when SQLite refuses.
    void close();

    /// One row: every column as text, NULL as nothing.
    using Row = std::vector<std::optional<std::string>>;
    /// Runs one statement with `params` bound as texts in order and returns at most `limit` rows
    /// (0: all) in the order the database gives them. DatabaseError on failure.
    std::vector<Row> query(const std::string& sql, const std::vector<std::string>& params = {}, size_t limit = 0);

private:
    sqlite3* db_ = nullptr;
};

class SQLiteMapping {
public:
    /// Epoch, version and release of one version, each as its token list.
    struct VersionMap {
        std::vector<std::string> epoch, version, release;
        friend bool operator==(const VersionMap&, const VersionMap&) = default;
    };

    /// Package file names providing `name`; constrained by `symbol` and `version` when `symbol`
    /// is not empty. Repeats and the database's row order are kept.
    std::vector<std::string> get_provides_rpm(const std::string& name, const std::string& symbol,
                                              const std::string& version, PrimaryDb& primary);
    /// Every provider of `name`; a path-like name nobody provides is looked up among the files.
    std::vector<std::string> get_provides_rpm_no_symbol(const std::string& name, PrimaryDb& primary);
    /// Providers satisfying `symbol version`; a single provider is returned without comparing.
    std::vector<std::string> get_provides_rpm_with_symbol(const std::string& name, const std::string& symbol,
                                                          const std::string& version, PrimaryDb& primary);

    /// True when the provided version satisfies `provided symbol required`.
    static bool _compare_version(const VersionMap& target_version, const std::string& symbol,
                                 const VersionMap& src_version);
    /// (equal, satisfying) for one provided token against one required token.
    static std::pair<bool, bool> _compare_single_version(const std::string& target_version, const std::string& symbol,
                                                         const std::string& src_version);
    /// "epoch:version-release", epoch and release optional.
    static VersionMap _parse_version(const std::string& spec_version);
    /// Digit and non-digit runs of the pieces between "_", ".", "+" and "-"; nothing for NULL.
    static std::vector<std::string> _split_version(const std::string* version);
    static std::vector<std::string> _split_version(const std::string& version) { return _split_version(&version); }
};

}  // namespace tool
