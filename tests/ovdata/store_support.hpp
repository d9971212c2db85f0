#pragma once
// Shared by the store tests: the process's collection Logger, the lines it wrote since a point,
// and plain reads of database files through connections of their own.
#include <string>
#include <utility>
#include <vector>

#include "tool/base/pyjson.hpp"

namespace storetest {

/// Makes the process's collection Logger on first use (level debug) and returns its file.
const std::string& collection_log_file();

/// (level name, message) of the log lines written after construction.
class LogTap {
public:
    LogTap();
    std::vector<std::pair<std::string, std::string>> lines() const;
    /// Messages only.
    std::vector<std::string> messages() const;

private:
    size_t offset_;
};

/// Every row of `sql` on a connection of its own (read-only).
tool::Json rows_of(const std::string& db_path, const std::string& sql);
/// The file's journal mode, followed by " -wal" / " -shm" for each such file beside it: "delete"
/// for a file left as one ordinary SQLite file.
std::string file_state(const std::string& db_path);
/// Runs `sql` on a connection of its own.
void exec_sql(const std::string& db_path, const std::string& sql);

/// Sets the pool size the collection's pool is made with (once per process).
void prepare_pool();

}  // namespace storetest
