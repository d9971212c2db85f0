#include "tool/mapping.hpp"

#include <sqlite3.h>

#include <memory>
#include <optional>

namespace tool {

namespace {

[[noreturn]] void db_error(sqlite3* db) {
    throw DatabaseError(db ? sqlite3_errmsg(db) : "unable to open database file");
}

const char* const kSql[PrimaryDb::statement_count] = {
    "SELECT pkgKey FROM provides WHERE name = ?",
    "SELECT pkgKey, epoch, version, release FROM provides WHERE name = ?",
    "SELECT location_href FROM packages WHERE pkgKey = ?",
    "SELECT pkgKey FROM files WHERE name = ?",
};

struct ValueFree {
    void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
};
using Value = std::unique_ptr<sqlite3_value, ValueFree>;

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
    if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
    const unsigned char* t = sqlite3_column_text(st, col);
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

// All pkgKey values of one statement, fetched before any package row is read.
std::vector<Value> keys_of(PrimaryDb& db, PrimaryDb::Statement which, const std::string& name) {
    sqlite3_stmt* st = db.statement(which);
    bind_text(db.handle(), st, name);
    std::vector<Value> keys;
    while (step(db.handle(), st)) keys.emplace_back(sqlite3_value_dup(sqlite3_column_value(st, 0)));
    sqlite3_reset(st);
    return keys;
}

// The package file name of the package `key`, when there is such a package.
std::optional<std::string> package_file(PrimaryDb& db, sqlite3_value* key) {
    sqlite3_stmt* st = db.statement(PrimaryDb::package_location);
    if (sqlite3_bind_value(st, 1, key) != SQLITE_OK) db_error(db.handle());
    std::optional<std::string> href;
    bool found = step(db.handle(), st);
    if (found) href = column_text(st, 0);
    sqlite3_reset(st);
    // A package without a location cannot be named; it counts as missing.
    if (!href) return std::nullopt;
    auto slash = href->rfind('/');
    return slash == std::string::npos ? *href : href->substr(slash + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1, 0, 1 for p <, ==, > r in the token order.
int compare_tokens(const std::string& p, const std::string& r) {
    bool pd = !p.empty() && is_digit(p[0]);
    bool rd = !r.empty() && is_digit(r[0]);
    if (pd && rd) {
        size_t pi = p.find_first_not_of('0'), ri = r.find_first_not_of('0');
        std::string_view pv = pi == std::string::npos ? "" : std::string_view(p).substr(pi);
        std::string_view rv = ri == std::string::npos ? "" : std::string_view(r).substr(ri);
        if (pv.size() != rv.size()) return pv.size() < rv.size() ? -1 : 1;
        int c = pv.compare(rv);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (pd) return 1;
    if (rd) return -1;
    int c = std::string_view(p).compare(r);  // byte order is code-point order in UTF-8
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool apply(const std::string& symbol, int order) {
    if (symbol == ">=") return order >= 0;
    if (symbol == ">") return order > 0;
    if (symbol == "<=") return order <= 0;
    if (symbol == "<") return order < 0;
    if (symbol == "=") return order == 0;
    return false;
}

}  // namespace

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
    for (auto* st : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
}

sqlite3_stmt* PrimaryDb::statement(Statement which) {
    sqlite3_stmt*& st = stmts_[which];
    if (!st) {
        if (sqlite3_prepare_v3(db_, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
            st = nullptr;
            db_error(db_);
        }
    } else {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
    return st;
}

SqliteConnection::SqliteConnection(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        return;
    }
    std::string msg = db_ ? sqlite3_errmsg(db_) : "unable to open database file";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseError(msg);
}

SqliteConnection::~SqliteConnection() { sqlite3_close_v2(db_); }

void SqliteConnection::close() {
    if (!db_) return;
    if (sqlite3_close(db_) != SQLITE_OK) db_error(db_);
    db_ = nullptr;
}

std::vector<SqliteConnection::Row> SqliteConnection::query(const std::string& sql,
                                                           const std::vector<std::string>& params, size_t limit) {
    if (!db_) throw DatabaseError("Cannot operate on a closed database.");
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) db_error(db_);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
    for (size_t i = 0; i < params.size(); ++i)
        if (sqlite3_bind_text(raw, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                              SQLITE_TRANSIENT) != SQLITE_OK)
            db_error(db_);
    std::vector<Row> rows;
    while ((limit == 0 || rows.size() < limit) && step(db_, raw)) {
        Row row;
        for (int c = 0, n = sqlite3_column_count(raw); c < n; ++c) row.push_back(column_text(raw, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> SQLiteMapping::get_provides_rpm(const std::string& name, const std::string& symbol,
                                                         const std::string& version, PrimaryDb& primary) {
    if (!symbol.empty()) return get_provides_rpm_with_symbol(name, symbol, version, primary);
    return get_provides_rpm_no_symbol(name, primary);
}

std::vector<std::string> SQLiteMapping::get_provides_rpm_no_symbol(const std::string& name, PrimaryDb& primary) {
    std::vector<std::string> result;
    for (auto& key : keys_of(primary, PrimaryDb::provider_keys, name))
        if (auto file = package_file(primary, key.get())) result.push_back(std::move(*file));
    if (result.empty() && name.starts_with("/")) {
        for (auto& key : keys_of(primary, PrimaryDb::file_keys, name))
            if (auto file = package_file(primary, key.get())) result.push_back(std::move(*file));
    }
    return result;
}

std::vector<std::string> SQLiteMapping::get_provides_rpm_with_symbol(const std::string& name, const std::string& symbol,
                                                                     const std::string& version, PrimaryDb& primary) {
    struct Row {
        Value key;
        std::optional<std::string> epoch, version, release;
    };
    std::vector<Row> rows;
    {
        sqlite3_stmt* st = primary.statement(PrimaryDb::provider_versions);
        bind_text(primary.handle(), st, name);
        while (step(primary.handle(), st))
            rows.push_back({Value(sqlite3_value_dup(sqlite3_column_value(st, 0))), column_text(st, 1),
                            column_text(st, 2), column_text(st, 3)});
        sqlite3_reset(st);
    }
    struct Qualifying {
        std::string file;
        VersionMap version;
    };
    std::vector<Qualifying> pkg_lists;
    for (auto& row : rows) {
        if (auto file = package_file(primary, row.key.get())) {
            auto split = [](const std::optional<std::string>& v) { return _split_version(v ? &*v : nullptr); };
            pkg_lists.push_back({std::move(*file), {split(row.epoch), split(row.version), split(row.release)}});
        }
    }
    std::vector<std::string> result;
    if (pkg_lists.size() == 1) {
        // A single provider is taken whatever its version: the deliberate rule of this lookup.
        result.push_back(pkg_lists.front().file);
        return result;
    }
    VersionMap required = _parse_version(version);
    for (auto& q : pkg_lists)
        if (_compare_version(q.version, symbol, required)) result.push_back(q.file);
    return result;
}

bool SQLiteMapping::_compare_version(const VersionMap& target_version, const std::string& symbol,
                                     const VersionMap& src_version) {
    bool is_satisfying = false;
    using Part = std::vector<std::string> VersionMap::*;
    for (Part part : {&VersionMap::epoch, &VersionMap::version, &VersionMap::release}) {
        const auto& p = target_version.*part;
        const auto& r = src_version.*part;
        size_t common = std::min(p.size(), r.size());
        for (size_t i = 0; i < common; ++i) {
            auto [is_equal, satisfying] = _compare_single_version(p[i], symbol, r[i]);
            is_satisfying = satisfying;
            if (!is_equal) return is_satisfying;
        }
        if (p.size() != r.size()) {
            if (p.size() > r.size()) return symbol == ">=" || symbol == ">";
            return symbol == "<=" || symbol == "<";
        }
    }
    return is_satisfying;
}

std::pair<bool, bool> SQLiteMapping::_compare_single_version(const std::string& target_version,
                                                             const std::string& symbol,
                                                             const std::string& src_version) {
    int order = compare_tokens(target_version, src_version);
    return {order == 0, apply(symbol, order)};
}

SQLiteMapping::VersionMap SQLiteMapping::_parse_version(const std::string& spec_version) {
    VersionMap map;
    std::string rest = spec_version;
    // Only the first two pieces around ":" and "-" count.
    auto first_two = [](const std::string& text, char sep) {
        size_t a = text.find(sep);
        size_t b = text.find(sep, a + 1);
        return std::pair{text.substr(0, a), text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1)};
    };
    if (rest.find(':') != std::string::npos) {
        auto [epoch, remaining] = first_two(rest, ':');
        map.epoch = _split_version(epoch);
        rest = remaining;
    }
    if (rest.find('-') != std::string::npos) {
        auto [remaining, release] = first_two(rest, '-');
        map.release = _split_version(release);
        rest = remaining;
    }
    map.version = _split_version(rest);
    return map;
}

std::vector<std::string> SQLiteMapping::_split_version(const std::string* version) {
    std::vector<std::string> tokens;
    if (!version) return tokens;
    const std::string& v = *version;
    size_t i = 0;
    while (i < v.size()) {
        char c = v[i];
        if (c == '_' || c == '.' || c == '+' || c == '-') {
            ++i;
            continue;
        }
        bool digit = is_digit(c);
        size_t j = i;
        while (j < v.size() && v[j] != '_' && v[j] != '.' && v[j] != '+' && v[j] != '-' && is_digit(v[j]) == digit) ++j;
        tokens.push_back(v.substr(i, j - i));
        i = j;
    }
    return tokens;
}

}  // namespace tool
