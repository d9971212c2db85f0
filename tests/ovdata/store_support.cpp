/*
 * Gives the store tests two ways to observe results: the log lines written since a chosen point,
 * and the contents of database files. The log side rests on one process-wide Logger, made on first
 * use; a LogTap remembers how long its file was and later parses only what came after. The
 * database side opens a separate connection for each call and closes it before returning or
 * throwing, so no handle outlives a helper. Failures to open, prepare or execute surface as
 * std::runtime_error.
 */
#include "store_support.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <stdexcept>

#include "ovdata/log.hpp"
#include "ovdata/opt.hpp"
#include "ovdata/singleton.hpp"
#include "support/tempdir.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/fs/dirs.hpp"

namespace storetest {

using tool::Json;

// The directory is allocated once and never deleted, so its destructor cannot run at exit while
// the Logger still uses the file. Later calls reach the same Logger, since singleton ignores the
// arguments once an instance exists.
const std::string& collection_log_file() {
    // Lives as long as the process, like the Logger that writes into it.
    static testsupport::TempDir* dir = new testsupport::TempDir("storelog");
    return ovdata::singleton<ovdata::Logger>(dir->path() + "/logs/collection.log", "debug").log_file();
}

namespace {
// A file that cannot be examined counts as empty, so a tap made then starts at offset 0.
size_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}
}  // namespace

// Asking for the path first makes the Logger if needed, so anything logged during its creation and
// already in the file falls before the offset.
LogTap::LogTap() : offset_(file_size(collection_log_file())) {}

// Rereads the file on each call and does not move the offset, so repeated calls return the earlier
// lines again plus any new ones.
std::vector<std::pair<std::string, std::string>> LogTap::lines() const {
    const std::string text = testsupport::read_file(collection_log_file()).substr(offset_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : tool::py_splitlines(text)) {
        // time - LEVEL - file[line:N] - message
        size_t a = line.find(" - ");
        // A missing separator carries npos through to c, so one check covers all three. In "T -
        // INFO - f[line:9] - a - b", a is 1 and b is 8, which gives the level "INFO"; the message
        // is "a - b", since later separators are not split.
        size_t b = a == std::string::npos ? a : line.find(" - ", a + 3);
        size_t c = b == std::string::npos ? b : line.find(" - ", b + 3);
        if (c == std::string::npos) throw std::runtime_error("unexpected log line: " + line);
        out.emplace_back(line.substr(a + 3, b - a - 3), line.substr(c + 3));
    }
    return out;
}

std::vector<std::string> LogTap::messages() const {
    std::vector<std::string> out;
    for (auto& [level, msg] : lines()) out.push_back(msg);
    return out;
}

Json rows_of(const std::string& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must still be closed;
        // closing null does nothing.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + db_path);
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        // The text belongs to the connection, so it is copied before the close.
        std::string msg = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(msg);
    }
    Json rows = Json::array();
    while (sqlite3_step(st) == SQLITE_ROW) {
        Json row = Json::array();
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            switch (sqlite3_column_type(st, i)) {
                case SQLITE_INTEGER: row.push_back(static_cast<int64_t>(sqlite3_column_int64(st, i))); break;
                case SQLITE_FLOAT: row.push_back(sqlite3_column_double(st, i)); break;
                case SQLITE_NULL: row.push_back(nullptr); break;
                case SQLITE_BLOB: {
                    // For a zero-length blob SQLite returns a null pointer and a size of 0, which
                    // makes an empty range and so empty bytes.
                    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
                    row.push_back(Json::binary(std::vector<uint8_t>(p, p + sqlite3_column_bytes(st, i))));
                    break;
                }
                default:
                    // The explicit length keeps text with embedded zero bytes whole.
                    row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                              static_cast<size_t>(sqlite3_column_bytes(st, i))));
            }
        }
        rows.push_back(std::move(row));
    }
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

std::string file_state(const std::string& db_path) {
    std::string state = rows_of(db_path, "PRAGMA journal_mode")[0][0].get<std::string>();
    for (const char* side : {"-wal", "-shm"})
        if (tool::ospath::exists(db_path + side)) state += std::string(" ") + side;
    return state;
}

void exec_sql(const std::string& db_path, const std::string& sql) {
    // SQLite can create a missing database file but not its missing directory.
    tool::fs::makedirs(tool::ospath::dirname(db_path), 0777, true);
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        // The error text is allocated by SQLite and has to be released with sqlite3_free, after
        // the copy is taken.
        sqlite3_free(err);
        sqlite3_close(db);
        throw std::runtime_error(msg);
    }
    sqlite3_close(db);
}

void prepare_pool() {
    // Fills in a size only when none is set, so one chosen earlier stays.
    if (!ovdata::Option::thread_pool_size) ovdata::Option::thread_pool_size = 4;
}

}  // namespace storetest
