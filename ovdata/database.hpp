#pragma once
// The data collection's SQLite store: the schemas of its four kinds of file, the file wrapper
// SqliteDB, the ABI row records and their manager, and the two queue-fed fronts whose one writer
// task each is the only user of their files.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ovdata/sheetrows.hpp"
#include "ovdata/taskgang.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/logger.hpp"
#include "tool/mapping.hpp"
#include "tool/process/workerpool.hpp"
#include "tool/sqlite/connection.hpp"
#include "tool/sqlite/statement.hpp"

namespace ovdata {

// ---- Schemas -------------------------------------------------------------------------------------
// Primary and filelists tables are the repository's own (tool::repo::primary::schema), which the
// readers of tool/primarydb use too.

inline constexpr const char* COMMAND =
    "CREATE TABLE command (command_id INTEGER NOT NULL, command VARCHAR, pkg_name VARCHAR, "
    "PRIMARY KEY (command_id), UNIQUE (command_id))";
inline constexpr const char* SO_ID =
    "CREATE TABLE so_id (so_id INTEGER NOT NULL, pkg_name VARCHAR, repo VARCHAR, so_name VARCHAR, "
    "real_so_id INTEGER, PRIMARY KEY (so_id), UNIQUE (so_id))";
inline constexpr const char* SO_DIFF =
    "CREATE TABLE so_diff (so_diff_id INTEGER NOT NULL, src_so_id INTEGER, target_so_id INTEGER, "
    "change_type VARCHAR, file VARCHAR, function_name VARCHAR, src_function VARCHAR, "
    "target_function VARCHAR, change VARCHAR, PRIMARY KEY (so_diff_id), UNIQUE (so_diff_id))";

/// Table name to CREATE TABLE text, in creation order.
using TableMap = std::vector<std::pair<std::string, std::string>>;

/// The repository's own (tool::repo::primary::schema).
const TableMap& primary_tables();
const TableMap& filelists_tables();
const TableMap& release_tables();
const TableMap& difference_tables();

// ---- SQLite file wrapper -------------------------------------------------------------------------

/// One statement of a bulk insert with the values for its placeholders, in order.
struct SqlInsert {
    std::string sql;
    tool::Json values = tool::Json::array();
};
using SqlInserts = std::vector<SqlInsert>;

/// One database file of the collection and its one connection. Values and rows are tool::Json:
/// null, integer, float, text, binary (BLOB); a row is an array. Failures are
/// tool::sqlite::MisuseError (closed handle, value count, unbindable value, a second statement)
/// or tool::sqlite::Error (whatever SQLite reports). Data-changing statements open a transaction
/// that only commit() or rollback() ends. While open the file keeps a write-ahead log, so commits
/// are cheap yet survive a killed process. Used by one thread at a time, from any thread.
class SqliteDB {
public:
    /// Creates the file's directory, the file and every missing table of `tables`, in order, in
    /// one transaction; a file it made is removed when that fails.
    SqliteDB(std::string db_path, TableMap tables);
    ~SqliteDB();
    SqliteDB(const SqliteDB&) = delete;
    SqliteDB& operator=(const SqliteDB&) = delete;

    /// A new connection in place of the old one (whose uncommitted work is lost), then the
    /// table check.
    void connect();
    /// `handle` gets the first row, or null when there is none.
    template <class Handle>
    auto queryone(const std::string& sql, Handle&& handle) {
        return handle(query(sql, false));
    }
    /// `handle` gets the array of every row.
    template <class Handle>
    auto queryall(const std::string& sql, Handle&& handle) {
        return handle(query(sql, true));
    }
    /// Runs one statement with `args` bound to its placeholders; an empty `sql` does nothing.
    void update(const std::string& sql, const tool::Json& args = tool::Json::array());
    /// Per table, in order: one insert of every row, then a commit. Empty sequences are skipped.
    /// With grouped commits each table's rows are released into one open transaction instead,
    /// which commit_group() commits: a table that fails still loses only its own rows, and the
    /// tables before it are committed before the failure propagates.
    void update_many_datas(const Tables& data);
    /// The same for packed rows.
    void update_many_packed(const PackedTables& data);
    /// Commits per group instead of per table: a commit costs a write of every page it touched,
    /// and consecutive calls touch the same last pages of every table.
    void set_grouped_commits(bool on) { _grouped = on; }
    /// Commits the rows update_many_datas has left in the open group, if any.
    void commit_group();
    /// Drops the open group's rows instead.
    void drop_group() noexcept;
    void commit();
    void rollback();
    /// Drops the connection and what it left uncommitted; the file is left as one ordinary
    /// SQLite file, no write-ahead log beside it. When the disk cannot take the log's pages
    /// (full, failing), Error naming the file: a file made by this object is removed with its
    /// log, an older one keeps its log beside it.
    void close();
    /// What close() does to the file, the connection kept: what is uncommitted is dropped, the
    /// log is folded into the file and the file goes back to the rollback journal. For a
    /// process about to end without closing; never fails.
    void settle() noexcept;
    /// max(column) + 1 of the table, or 1 when that is null or 0.
    int64_t get_current_id(const std::string& id_field_name, const std::string& table);

    /// The connection's limit on bound values per statement.
    int variable_limit();
    /// Lowers (or raises) that limit on the current connection.
    void set_variable_limit(int limit);

    const std::string& db_path() const { return _db_path; }
    const TableMap& tables() const { return _tables; }
    bool needcommit() const { return _needcommit; }
    /// The open connection, or null after close().
    sqlite3* connection() const { return _conn.handle(); }

private:
    tool::Json query(const std::string& sql, bool all);
    tool::Json query_once(const std::string& sql, bool all);
    void execute(const std::string& sql, const tool::Json& args);
    /// Prepared statement for `sql`, reset, from the connection's cache; null for a text of
    /// blanks and comments.
    tool::sqlite::Statement* prepare(const std::string& sql);
    void bind_row(tool::sqlite::Statement& stmt, const tool::Json& values);
    template <class TablesOf>
    void update_many(const TablesOf& data);
    /// One prepared insert run for every row of `rows` (not empty) into `table`.
    void insert_rows(const std::string& table, const Rows& rows);
    /// The same, then every piece that follows them.
    void insert_rows(const std::string& table, const PackedRows& rows);
    void insert_piece(const std::string& table, const PackedRows& rows);
    /// The insert of `count` rows of `width` values, each bound by `bind_next`.
    void insert_bound(const std::string& table, int64_t width, size_t count,
                      const std::function<void(tool::sqlite::Statement&)>& bind_next);
    void step_row(tool::sqlite::Statement& stmt);
    void begin_if_data_change(const std::string& sql);
    void exec_plain(const char* sql);
    void drop_connection();
    /// Ends what is open (end_transaction) and leaves the file in rollback-journal mode; never
    /// fails. SQLite's message when the disk kept the log from being folded into the file (the
    /// file then needs its log), else "".
    std::string finish_file() noexcept;
    /// Removes the file and what SQLite keeps beside it.
    void remove_files() noexcept;
    /// Ends the open transaction: an open group is committed, anything else rolled back.
    void end_transaction() noexcept;
    [[noreturn]] void fail() const;
    tool::sqlite::Connection open_connection() const;

    std::string _db_path;
    TableMap _tables;
    tool::sqlite::Connection _conn;
    bool _needcommit = false;
    bool _grouped = false;
    bool _group_open = false;  // the open transaction holds only whole tables of update_many_datas
    bool _made = false;        // the file did not exist before this object
    std::unordered_map<std::string, std::unique_ptr<tool::sqlite::Statement>> _stmts;
};

/// Null for an absent or empty text, else the text.
tool::Json _none_to_null(const std::optional<std::string>& field);

// ---- ABI row records -----------------------------------------------------------------------------

/// One shared object of one release; a row of so_id. path, is_link, link_to and link_to_path
/// serve the work items only.
class So {
public:
    So(std::optional<int64_t> so_id, std::string pkg_name, std::optional<std::string> repo, std::string so_name,
       std::optional<int64_t> real_so_id, std::string path, bool is_link, std::optional<std::string> link_to,
       std::optional<std::string> link_to_path);

    bool is_link() const { return is_link_; }
    const std::optional<std::string>& link_to() const { return link_to_; }
    const std::optional<std::string>& link_to_path() const { return link_to_path_; }
    const std::optional<int64_t>& so_id() const { return so_id_; }
    void set_so_id(std::optional<int64_t> v) { so_id_ = v; }
    const std::string& so_name() const { return so_name_; }
    const std::optional<int64_t>& real_so_id() const { return real_so_id_; }
    void set_real_so_id(std::optional<int64_t> v) { real_so_id_ = v; }
    const std::string& path() const { return path_; }

    /// so_id, pkg_name, repo (always null), so_name, real_so_id.
    tool::Json values() const;
    std::string str() const;
    /// Null for an empty list, else inserts of at most `variable_limit` values each.
    static std::optional<SqlInserts> format_sql_insert(const std::vector<So>& so_list, int variable_limit);

private:
    std::optional<int64_t> so_id_;
    std::string pkg_name_;
    std::optional<std::string> repo_;
    std::string so_name_;
    std::optional<int64_t> real_so_id_;
    std::string path_;
    bool is_link_;
    std::optional<std::string> link_to_;
    std::optional<std::string> link_to_path_;
};

/// One command file of one release; a row of command.
class Command {
public:
    Command(int64_t command_id, std::string command, std::string pkg_name);

    int64_t command_id() const { return command_id_; }
    void set_command_id(int64_t v) { command_id_ = v; }

    tool::Json values() const;
    std::string str() const;
    static std::optional<SqlInserts> format_sql_insert(const std::vector<Command>& cmd_list, int variable_limit);

private:
    int64_t command_id_;
    std::string command_;
    std::string pkg_name_;
};

/// One ABI difference between a source and a target shared object; a row of so_diff.
class SoDiff {
public:
    SoDiff(std::optional<int64_t> so_diff_id, int64_t src_so_id, int64_t target_so_id,
           std::optional<std::string> change_type, std::optional<std::string> file,
           std::optional<std::string> function_name, std::optional<std::string> src_function,
           std::optional<std::string> target_function, std::optional<std::string> change);

    const std::optional<int64_t>& so_diff_id() const { return so_diff_id_; }
    void set_so_diff_id(std::optional<int64_t> v) { so_diff_id_ = v; }

    /// Empty or absent texts of the last five columns become null.
    tool::Json values() const;
    std::string str() const;
    static std::optional<SqlInserts> format_sql_insert(const std::vector<SoDiff>& diff_list, int variable_limit);

private:
    std::optional<int64_t> so_diff_id_;
    int64_t src_so_id_;
    int64_t target_so_id_;
    std::optional<std::string> change_type_;
    std::optional<std::string> file_;
    std::optional<std::string> function_name_;
    std::optional<std::string> src_function_;
    std::optional<std::string> target_function_;
    std::optional<std::string> change_;
};

// ---- ABI database manager ------------------------------------------------------------------------

/// The two release files and the difference file of a release pair, and the five id counters.
class DatabaseManager {
public:
    /// Opens (making what is missing) the source and target release files and the difference
    /// file, and starts each id counter at its table's highest id + 1 (1 for none).
    DatabaseManager(std::string db1_path, std::string db2_path, std::string db_diff_path);

    /// Reserves `length` ids of counter `id_type` (ROLE | TAB): (begin, begin + length).
    /// tool::KeyError for another key.
    std::pair<int64_t, int64_t> get_ids(int id_type, int64_t length);
    /// One source package's rows, committed file by file; on any failure all three files are
    /// rolled back (source release, target release, difference file) and the failure propagates.
    void write(const std::vector<So>& so_list_v1 = {}, const std::vector<So>& so_list_v2 = {},
               const std::vector<Command>& cmd_list_v1 = {}, const std::vector<Command>& cmd_list_v2 = {},
               const std::vector<SoDiff>& diff_list = {});
    /// Closes the three files (SqliteDB::close).
    void close();

    SqliteDB& db1() { return _db1; }
    SqliteDB& db2() { return _db2; }
    SqliteDB& db_diff() { return _db_diff; }

private:
    std::string _db1_path, _db2_path, _db_diff_path;
    std::mutex _id_lock;
    SqliteDB _db1, _db2, _db_diff;
    std::unordered_map<int, int64_t> _id_dict;
};

// ---- Queue-fed fronts ----------------------------------------------------------------------------

/// One source package's records for the ABI store; `over` set marks the end record, whatever
/// its value.
struct AbiRecord {
    std::optional<bool> over;
    bool exist = false;
    std::optional<std::vector<Command>> cmd1;
    std::optional<std::vector<So>> so1;
    std::optional<std::vector<Command>> cmd2;
    std::optional<std::vector<So>> so2;
    std::optional<std::vector<SoDiff>> abidiff;
    std::optional<std::string> source;
};

/// The ABI store of the task "abi". The collection builds it through singleton<DataBase>(...).
class DataBase {
public:
    /// Opens the three files as DatabaseManager does; no writer runs before ready().
    DataBase(std::string db1_path, std::string db2_path, std::string db_diff_path);
    /// Ends a writer still running first (the collection's instance lives until the process ends).
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    std::pair<int64_t, int64_t> get_ids(int id_type, int64_t length) { return _manager.get_ids(id_type, length); }
    /// Submits the writer task to thread_pool(); a second call does nothing.
    void ready();
    /// Queues one source package's records; never waits.
    void write(std::vector<Command> cmd1, std::vector<So> so1, std::vector<Command> cmd2, std::vector<So> so2,
               std::vector<SoDiff> abi_diff, std::string source);
    /// Queues the end record and waits for the writer: logs its closing text, or raises its
    /// failure. Either way the files are closed then. Safe on any path after ready(), also after
    /// a failure of the caller's own.
    void close();
    /// Puts a record as it is.
    void put(AbiRecord record) { _queue.put(std::move(record)); }

    const std::string& result() const { return _result; }
    DatabaseManager& manager() { return _manager; }
    /// Held by the writer while it stores one record; whoever ends the process takes it first,
    /// so that a record lands in all its files or none.
    std::mutex& store_lock() { return _store_lock; }
    /// settle() on each of its files; the caller holds store_lock().
    void settle_files() noexcept;

private:
    std::string database_task();
    void close_files();

    DatabaseManager _manager;
    tool::HandOverQueue<AbiRecord> _queue;
    std::optional<Future<std::string>> _future;
    std::string _result;
    std::mutex _store_lock;
};

/// The rows of one RPM header: primary and filelists tables as the row builders give them.
struct RepoRows {
    Tables primary;
    Tables filelists;
};

/// About the bytes `tables` hold in memory: what a queued record weighs.
size_t row_bytes(const Tables& tables);

/// The weight of rows the repodata writer's queue takes before the row builders wait.
inline constexpr size_t kQueuedRowBytes = size_t{2} << 20;
/// The longest the repodata writer keeps stored rows uncommitted while more are queued.
inline constexpr std::chrono::milliseconds kCommitEvery{50};

/// The same rows packed: what the work items queue.
struct PackedRepoRows {
    PackedTables primary;
    PackedTables filelists;
};

/// The writer's error when the builder of a package whose rows come in pieces gave up half way:
/// none of the package may land.
class RowsAbandoned : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

/// What the pieces of every package on its way to the store share: one lock and one signal,
/// whether the writer still takes pieces, and the bytes of rows handed over and not yet stored.
struct PieceHub {
    std::mutex m;
    std::condition_variable cv;
    bool writer_gone = false;
    size_t held = 0;
    size_t held_high = 0;

    void hold(size_t bytes) {
        std::lock_guard lk(m);
        held += bytes;
        held_high = std::max(held_high, held);
    }
    void let_go(size_t bytes) {
        std::lock_guard lk(m);
        held -= std::min(held, bytes);
    }
};

}  // namespace detail

/// One table's rows of one package after its first piece, from the row builder to the writer a
/// piece at a time: the builder makes a piece only when the writer has taken the last one.
class RowFeed : public RowPieces {
public:
    explicit RowFeed(std::shared_ptr<detail::PieceHub> hub) : hub_(std::move(hub)) {}
    /// Waits until the writer has taken the last piece; false when it never will (it has ended).
    bool wait_for_room();
    void put(PackedRows piece);
    /// Every row has been given.
    void finish();
    /// The builder failed: the writer drops the package.
    void abandon();
    /// The writer's side: the next piece, an empty one at the end; RowsAbandoned when the
    /// builder gave up.
    PackedRows next() override;

private:
    std::shared_ptr<detail::PieceHub> hub_;
    std::optional<PackedRows> piece_;
    size_t taken_bytes_ = 0;  // the piece the writer stores
    bool finished_ = false;
    bool abandoned_ = false;
};

struct RepoRecord {
    std::optional<bool> over;
    int role = 0;
    RepoRows data;
    std::optional<PackedRepoRows> packed;  // stored instead of `data` when set
    std::string rpm_name;
    size_t weight = 0;  // what it weighs in the queue
};

/// The repodata store of the task "repodata": primary and filelists files of both releases.
/// The collection builds it through singleton<DataBaseForRepoData>(...).
class DataBaseForRepoData {
public:
    /// Opens (making what is missing) OUTPUT/OS/ARCH/primary/primary.sqlite and
    /// OUTPUT/OS/ARCH/filelists/filelists.sqlite of each release; no writer runs before ready().
    DataBaseForRepoData(const std::string& output_dir, const std::string& src_os_name, const std::string& dst_os_name,
                        const std::string& arch);
    ~DataBaseForRepoData();
    DataBaseForRepoData(const DataBaseForRepoData&) = delete;
    DataBaseForRepoData& operator=(const DataBaseForRepoData&) = delete;

    static std::unique_ptr<SqliteDB> _create_primary_db(const std::string& path);
    static std::unique_ptr<SqliteDB> _create_filelists_db(const std::string& path);

    /// Stores one header's rows in the files of `role` (ROLE::V1 the source, anything else the
    /// target).
    void update(int role, const RepoRows& data);
    void update(int role, const PackedRepoRows& data);
    /// Submits the writer task to thread_pool(); a second call does nothing.
    void ready();
    void write(int role, RepoRows data, std::string rpm_name);
    void write(int role, PackedRepoRows data, std::string rpm_name);
    /// The same for a package whose file rows `rest` goes on making: the record is queued with
    /// their first pieces, then the rest follows a piece at a time while the writer stores it.
    /// A package stored in pieces lands in both its files or in neither.
    void write(int role, PackedRepoRows data, std::string rpm_name, FileRows& rest);
    /// As DataBase::close(): waits for the writer, then closes the four files.
    void close();
    void put(RepoRecord record) { _queue.put(std::move(record)); }

    const std::string& result() const { return _result; }
    std::mutex& store_lock() { return _store_lock; }
    /// settle() on each of its files; the caller holds store_lock().
    void settle_files() noexcept;
    /// The most bytes of rows that were ever handed to the writer and not yet stored: queued
    /// records and pieces.
    size_t held_high_water() const;

private:
    std::string database_task(std::promise<void>& started);
    void close_files();
    void commit_groups();

    std::unique_ptr<SqliteDB> _src_primary_db, _dst_primary_db, _src_filelists_db, _dst_filelists_db;
    tool::HandOverQueue<RepoRecord> _queue;
    std::shared_ptr<detail::PieceHub> _hub = std::make_shared<detail::PieceHub>();
    std::optional<Future<std::string>> _future;
    std::string _result;
    std::mutex _store_lock;
};

/// The store's log object (the collection's Logger), looked up on first use.
tool::Logger& database_log();

/// Ends the process at once with `status`, without closing anything, after every store that
/// exists has had its files settled under its lock: a record being stored lands in all its
/// files or in none, and each database file alone holds every committed row.
[[noreturn]] void exit_with_stores_settled(int status) noexcept;

}  // namespace ovdata
