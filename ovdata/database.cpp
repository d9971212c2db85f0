// Table maps, ABI row records, the ABI database manager and the two queue-fed store fronts.
#include "ovdata/database.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <initializer_list>

#include "ovdata/const.hpp"
#include "ovdata/singleton.hpp"
#include "tool/base/ospath.hpp"

namespace ovdata {

using tool::Json;

// ---- Table maps ----------------------------------------------------------------------------------

const TableMap& primary_tables() { return tool::repo::primary::schema::primary_tables(); }

const TableMap& filelists_tables() { return tool::repo::primary::schema::filelists_tables(); }

// Built on the first call and shared from then on; the database manager opens both release files
// with this one map, and the diff file with difference_tables.
const TableMap& release_tables() {
    static const TableMap map = {{"command", COMMAND}, {"so_id", SO_ID}};
    return map;
}

const TableMap& difference_tables() {
    static const TableMap map = {{"so_diff", SO_DIFF}};
    return map;
}

namespace {

// Closes every file, whatever one of them fails with: the first failure goes on after.
void close_all(std::initializer_list<SqliteDB*> dbs) {
    std::exception_ptr first;
    for (SqliteDB* db : dbs) {
        try {
            db->close();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace

// ---- ABI row records -----------------------------------------------------------------------------

namespace {

// Values as Python's str() prints them in the text forms.
std::string shown(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "None"; }
std::string shown(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string shown(bool v) { return v ? "True" : "False"; }

// Keeps an absent value as a JSON null for binding, where shown() would turn it into the text
// "None".
Json or_null(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

/// Multi-row inserts naming every column, each within the bound-value limit, in list order.
template <class Record>
std::optional<SqlInserts> inserts_of(const std::vector<Record>& list, const char* table,
                                     const std::vector<const char*>& columns, int variable_limit) {
    // Nothing rather than an empty list of statements: run_inserts skips it, and the limit of 0
    // that DatabaseManager::write passes for an empty list is never used.
    if (list.empty()) return std::nullopt;
    const size_t width = columns.size();
    // Rows per statement: a limit of 999 with 5 columns gives 199 rows, or 995 bound values. A
    // limit below the width, or one that is zero or negative, still gives one row per statement,
    // so the loop below moves forward.
    const size_t per_statement = std::max<size_t>(1,
                                                  variable_limit > 0 ? static_cast<size_t>(variable_limit) / width : 1);
    std::string head = std::string("insert into ") + table + " (";
    std::string marks = "(";
    for (size_t i = 0; i < width; ++i) {
        head += (i ? ", " : "") + std::string(columns[i]);
        marks += i ? ", ?" : "?";
    }
    head += ") values ";
    marks += ")";
    SqlInserts out;
    // With 199 rows per statement, 450 rows become three statements of 199, 199 and 52 rows.
    for (size_t begin = 0; begin < list.size(); begin += per_statement) {
        const size_t end = std::min(list.size(), begin + per_statement);
        SqlInsert insert;
        insert.sql = head;
        for (size_t i = begin; i < end; ++i) {
            insert.sql += (i > begin ? ", " : "") + marks;
            // Values are bound by position, so each record's values() must yield exactly `width`
            // entries in the order of `columns`.
            for (auto& v : list[i].values()) insert.values.push_back(std::move(v));
        }
        out.push_back(std::move(insert));
    }
    return out;
}

}  // namespace

So::So(std::optional<int64_t> so_id, std::string pkg_name, std::optional<std::string> repo, std::string so_name,
       std::optional<int64_t> real_so_id, std::string path, bool is_link, std::optional<std::string> link_to,
       std::optional<std::string> link_to_path)
    : so_id_(so_id),
      pkg_name_(std::move(pkg_name)),
      repo_(std::move(repo)),
      so_name_(std::move(so_name)),
      real_so_id_(real_so_id),
      path_(std::move(path)),
      is_link_(is_link),
      link_to_(std::move(link_to)),
      link_to_path_(std::move(link_to_path)) {}

// The order is that of the column list in So::format_sql_insert. The third slot, the repo column,
// is written as null whatever repo_ holds; str() is where repo_ is printed.
Json So::values() const { return Json::array({or_null(so_id_), pkg_name_, nullptr, so_name_, or_null(real_so_id_)}); }

std::string So::str() const {
    return "{so_id:" + shown(so_id_) + ", real_so_id:" + shown(real_so_id_) + ", is_link:" + shown(is_link_) +
           ", so_name:" + so_name_ + ", pkg_name:" + pkg_name_ + ", path:" + path_ + ", repo:" + shown(repo_) +
           ", link_to:" + shown(link_to_) + ", link_to_path:" + shown(link_to_path_) + "}";
}

std::optional<SqlInserts> So::format_sql_insert(const std::vector<So>& so_list, int variable_limit) {
    // A column added, dropped or moved here needs the same change in So::values() and in the SO_ID
    // table definition.
    return inserts_of(so_list, "so_id", {"so_id", "pkg_name", "repo", "so_name", "real_so_id"}, variable_limit);
}

Command::Command(int64_t command_id, std::string command, std::string pkg_name)
    : command_id_(command_id), command_(std::move(command)), pkg_name_(std::move(pkg_name)) {}

Json Command::values() const { return Json::array({command_id_, command_, pkg_name_}); }

std::string Command::str() const {
    return "{command_id:" + std::to_string(command_id_) + ",command:" + command_ + ",pkg_name:" + pkg_name_ + "}";
}

std::optional<SqlInserts> Command::format_sql_insert(const std::vector<Command>& cmd_list, int variable_limit) {
    return inserts_of(cmd_list, "command", {"command_id", "command", "pkg_name"}, variable_limit);
}

SoDiff::SoDiff(std::optional<int64_t> so_diff_id, int64_t src_so_id, int64_t target_so_id,
               std::optional<std::string> change_type, std::optional<std::string> file,
               std::optional<std::string> function_name, std::optional<std::string> src_function,
               std::optional<std::string> target_function, std::optional<std::string> change)
    : so_diff_id_(so_diff_id),
      src_so_id_(src_so_id),
      target_so_id_(target_so_id),
      change_type_(std::move(change_type)),
      file_(std::move(file)),
      function_name_(std::move(function_name)),
      src_function_(std::move(src_function)),
      target_function_(std::move(target_function)),
      change_(std::move(change)) {}

// Nine values in the column order of SoDiff::format_sql_insert. change_type goes through or_null,
// while the five optional texts after it go through _none_to_null.
Json SoDiff::values() const {
    return Json::array({or_null(so_diff_id_), src_so_id_, target_so_id_, or_null(change_type_), _none_to_null(file_),
                        _none_to_null(function_name_), _none_to_null(src_function_), _none_to_null(target_function_),
                        _none_to_null(change_)});
}

std::string SoDiff::str() const {
    return "(so_diff_id:" + shown(so_diff_id_) + ",src_so_id:" + std::to_string(src_so_id_) +
           ",target_so_id:" + std::to_string(target_so_id_) + ",change_type:" + shown(change_type_) +
           ",file:" + shown(file_) + ",function_name:" + shown(function_name_) +
           ",src_function:" + shown(src_function_) + ",target_function:" + shown(target_function_) +
           ",change:" + shown(change_) + ")";
}

std::optional<SqlInserts> SoDiff::format_sql_insert(const std::vector<SoDiff>& diff_list, int variable_limit) {
    return inserts_of(diff_list, "so_diff",
                      {"so_diff_id", "src_so_id", "target_so_id", "change_type", "file", "function_name",
                       "src_function", "target_function", "change"},
                      variable_limit);
}

// ---- ABI database manager ------------------------------------------------------------------------

DatabaseManager::DatabaseManager(std::string db1_path, std::string db2_path, std::string db_diff_path)
    : _db1_path(std::move(db1_path)),
      _db2_path(std::move(db2_path)),
      _db_diff_path(std::move(db_diff_path)),
      _db1(_db1_path, release_tables()),
      _db2(_db2_path, release_tables()),
      _db_diff(_db_diff_path, difference_tables()) {
    // Each counter starts from what its own file reports, so the stores must be open by now.
    // Members are initialised in the order the class declares them, so the three paths have to be
    // declared before the stores built from them.
    _id_dict[ROLE::V1 | TAB::CMD] = _db1.get_current_id("command_id", "command");
    _id_dict[ROLE::V1 | TAB::SO] = _db1.get_current_id("so_id", "so_id");
    _id_dict[ROLE::V2 | TAB::CMD] = _db2.get_current_id("command_id", "command");
    _id_dict[ROLE::V2 | TAB::SO] = _db2.get_current_id("so_id", "so_id");
    _id_dict[ROLE::NONE | TAB::SODIFF] = _db_diff.get_current_id("so_diff_id", "so_diff");
}

// Reserves `length` consecutive ids and returns them as a half-open range: with the counter at 10,
// a length of 3 returns {10, 13}, and the next caller starts at 13. Reading and advancing under
// one lock keeps the ranges of concurrent callers apart. Reserved ids are not given back if their
// rows are never written.
std::pair<int64_t, int64_t> DatabaseManager::get_ids(int id_type, int64_t length) {
    std::lock_guard lk(_id_lock);
    // find() rather than operator[], so an unknown id_type raises KeyError and does not quietly
    // start a new counter at 0.
    auto it = _id_dict.find(id_type);
    if (it == _id_dict.end()) throw tool::KeyError(std::to_string(id_type));
    const int64_t begin = it->second;
    it->second = begin + length;
    return {begin, begin + length};
}

namespace {

// Executes the statements without committing; write() commits once the inserts for all three files
// have gone through.
void run_inserts(SqliteDB& db, const std::optional<SqlInserts>& inserts) {
    if (!inserts) return;
    for (const auto& insert : *inserts) db.update(insert.sql, insert.values);
}

}  // namespace

void DatabaseManager::write(const std::vector<So>& so_list_v1, const std::vector<So>& so_list_v2,
                            const std::vector<Command>& cmd_list_v1, const std::vector<Command>& cmd_list_v2,
                            const std::vector<SoDiff>& diff_list) {
    // Three phases: build every statement, run them all, then commit file by file. A failing
    // insert is therefore met before any commit, and the rollbacks below take back the rows
    // already inserted into the other files.
    try {
        // The limit is read only for a list that has rows, so an untouched file stays untouched.
        auto limit = [](SqliteDB& db, bool needed) { return needed ? db.variable_limit() : 0; };
        const auto so1 = So::format_sql_insert(so_list_v1, limit(_db1, !so_list_v1.empty()));
        const auto so2 = So::format_sql_insert(so_list_v2, limit(_db2, !so_list_v2.empty()));
        const auto cmd1 = Command::format_sql_insert(cmd_list_v1, limit(_db1, !cmd_list_v1.empty()));
        const auto cmd2 = Command::format_sql_insert(cmd_list_v2, limit(_db2, !cmd_list_v2.empty()));
        const auto diff = SoDiff::format_sql_insert(diff_list, limit(_db_diff, !diff_list.empty()));
        run_inserts(_db1, so1);
        run_inserts(_db1, cmd1);
        run_inserts(_db2, so2);
        run_inserts(_db2, cmd2);
        run_inserts(_db_diff, diff);
        _db1.commit();
        _db2.commit();
        _db_diff.commit();
    } catch (...) {
        // A failing rollback propagates in place of the first failure.
        _db1.rollback();
        _db2.rollback();
        _db_diff.rollback();
        throw;
    }
}

void DatabaseManager::close() { close_all({&_db1, &_db2, &_db_diff}); }

// ---- Fronts --------------------------------------------------------------------------------------

size_t row_bytes(const Tables& tables) {
    // An estimate of the memory the rows occupy, used as the queue weight of unpacked rows. It
    // need not be exact, but it has to grow with the data, or the queue's byte limit would not
    // hold the builders back.
    size_t n = 0;
    for (const auto& [name, rows] : tables) {
        n += name.size() + sizeof(Rows);
        for (const auto& row : rows) {
            n += sizeof(Row);
            // A row that is no array counts for its own size only, as there are no cells to walk.
            if (!row.is_array()) continue;
            for (const auto& v : row) {
                n += sizeof(tool::Json);
                // Text counts by capacity, the memory it occupies, and not by length. Numbers,
                // booleans and nulls are covered by the sizeof above.
                if (v.is_string())
                    n += v.get_ref<const std::string&>().capacity();
                else if (v.is_binary())
                    n += v.get_binary().size();
            }
        }
    }
    return n;
}

namespace {

template <class T>
const std::vector<T>& or_empty(const std::optional<std::vector<T>>& list) {
    // Static because a reference is returned: a local empty vector would be gone before the caller
    // could read it.
    static const std::vector<T> empty;
    return list ? *list : empty;
}

[[noreturn]] void not_started() { throw tool::PyError("database task is not started"); }

// Puts the mark that ends the writer after every record queued before it.
template <class Record, class Queue>
void send_end(Queue& queue) {
    Record end;
    end.over = true;
    queue.put(std::move(end));
}

// A store that goes while its writer still runs: the writer is ended and waited for, its outcome
// left unread.
template <class Record, class Queue, class Future>
void end_writer_unread(Queue& queue, Future& future) {
    // No future means ready() was never called; a finished one means nobody is left to take the
    // mark, as after close().
    if (!future || future->done()) return;
    send_end<Record>(queue);
    // wait() and not result(): this runs in destructors, where a rethrown failure of the writer
    // would end the process.
    future->wait();
}

}  // namespace

DataBase::DataBase(std::string db1_path, std::string db2_path, std::string db_diff_path)
    : _manager(std::move(db1_path), std::move(db2_path), std::move(db_diff_path)) {}

// The writer task works on this object through `this`, so it has to end here, before the members
// are destroyed.
DataBase::~DataBase() { end_writer_unread<AbiRecord>(_queue, _future); }

void DataBase::ready() {
    if (_future) return;  // a second writer would break the queue order
    _future = thread_pool().submit([this] { return database_task(); });
}

void DataBase::write(std::vector<Command> cmd1, std::vector<So> so1, std::vector<Command> cmd2, std::vector<So> so2,
                     std::vector<SoDiff> abi_diff, std::string source) {
    AbiRecord record;
    // Must be worked out before the moves below empty the lists. A record with nothing in it is
    // queued all the same, and the writer then logs it without touching the files.
    record.exist = !cmd1.empty() || !so1.empty() || !cmd2.empty() || !so2.empty() || !abi_diff.empty();
    if (!cmd1.empty()) record.cmd1 = std::move(cmd1);
    if (!so1.empty()) record.so1 = std::move(so1);
    if (!cmd2.empty()) record.cmd2 = std::move(cmd2);
    if (!so2.empty()) record.so2 = std::move(so2);
    if (!abi_diff.empty()) record.abidiff = std::move(abi_diff);
    if (!source.empty()) record.source = std::move(source);
    _queue.put(std::move(record));
}

// The writer's loop, run on a pool thread from ready() until the end mark. `count` numbers every
// record from 1, `write_num` only the stored ones: for a full, an empty and a full record the log
// says "without saving [2]" and the result is "saved:2". A failing write leaves the loop, and
// close() meets the exception through the future.
std::string DataBase::database_task() {
    tool::Logger& log = database_log();
    int64_t write_num = 0;
    int64_t count = 1;
    for (;;) {
        AbiRecord record = *_queue.take();
        if (record.over) {
            log.info("database work over");
            break;
        }
        if (record.exist) {
            const std::string source = record.source ? *record.source : "None";
            log.debug("database writing [" + std::to_string(write_num) + "]: " + source);
            {
                // Taken anew for each record, so exit_with_stores_settled can get the lock between
                // two records and never in the middle of one.
                std::lock_guard lk(_store_lock);
                _manager.write(or_empty(record.so1), or_empty(record.so2), or_empty(record.cmd1), or_empty(record.cmd2),
                               or_empty(record.abidiff));
            }
            ++write_num;
            log.debug("database written [" + std::to_string(write_num) + "]: " + source);
        } else {
            log.debug("without saving [" + std::to_string(count) + "]");
        }
        ++count;
    }
    return "database task over, saved:" + std::to_string(write_num);
}

namespace {

// Sends the end mark and waits for the writer; the files are closed whether it ended well or
// not, and its failure propagates.
template <class Record, class Queue, class Future, class CloseFiles>
std::string end_writer(Queue& queue, Future& future, CloseFiles close_files) {
    // The mark queues up behind the records already written, so closing stores those first.
    send_end<Record>(queue);
    std::string text;
    try {
        // Blocks until the writer has ended and rethrows what it failed with; the files must not
        // be closed under a running writer.
        text = future->result();
    } catch (...) {
        close_files();
        throw;
    }
    close_files();
    return text;
}

}  // namespace

void DataBase::close_files() {
    // The writer has ended: nothing else uses the files any more.
    std::lock_guard lk(_store_lock);
    _manager.close();
}

// Takes no lock itself: the caller holds the store lock, as exit_with_stores_settled does, so that
// the writer is not in the middle of a record.
void DataBase::settle_files() noexcept {
    _manager.db1().settle();
    _manager.db2().settle();
    _manager.db_diff().settle();
}

// Needs an earlier ready(); without one it raises PyError. _result is set only when the writer
// ended well and the files closed.
void DataBase::close() {
    if (!_future) not_started();
    _result = end_writer<AbiRecord>(_queue, _future, [this] { close_files(); });
    database_log().info("database task is stoped:" + _result);
}

DataBaseForRepoData::DataBaseForRepoData(const std::string& output_dir, const std::string& src_os_name,
                                         const std::string& dst_os_name, const std::string& arch) {
    database_log();
    // For output_dir "/out", source "osA" and arch "x86_64" this is
    // "/out/osA/x86_64/primary/primary.sqlite"; the three paths below follow the same pattern.
    const std::string src_primary_path = tool::ospath::join(output_dir,
                                                            src_os_name + "/" + arch + "/primary/primary.sqlite");
    const std::string dst_primary_path = tool::ospath::join(output_dir,
                                                            dst_os_name + "/" + arch + "/primary/primary.sqlite");
    const std::string src_filelists_path = tool::ospath::join(output_dir,
                                                              src_os_name + "/" + arch + "/filelists/filelists.sqlite");
    const std::string dst_filelists_path = tool::ospath::join(output_dir,
                                                              dst_os_name + "/" + arch + "/filelists/filelists.sqlite");
    _src_primary_db = _create_primary_db(src_primary_path);
    _dst_primary_db = _create_primary_db(dst_primary_path);
    _src_filelists_db = _create_filelists_db(src_filelists_path);
    _dst_filelists_db = _create_filelists_db(dst_filelists_path);
}

DataBaseForRepoData::~DataBaseForRepoData() { end_writer_unread<RepoRecord>(_queue, _future); }

std::unique_ptr<SqliteDB> DataBaseForRepoData::_create_primary_db(const std::string& path) {
    auto db = std::make_unique<SqliteDB>(path, primary_tables());
    // Updates then gather in an open group until commit_group() is called, which leaves the timing
    // of commits to database_task.
    db->set_grouped_commits(true);
    return db;
}

std::unique_ptr<SqliteDB> DataBaseForRepoData::_create_filelists_db(const std::string& path) {
    auto db = std::make_unique<SqliteDB>(path, filelists_tables());
    db->set_grouped_commits(true);
    return db;
}

void DataBaseForRepoData::update(int role, const RepoRows& data) {
    // Any role other than V1 selects the destination pair; V2 is not checked for.
    SqliteDB& primary = role == ROLE::V1 ? *_src_primary_db : *_dst_primary_db;
    SqliteDB& filelists = role == ROLE::V1 ? *_src_filelists_db : *_dst_filelists_db;
    primary.update_many_datas(data.primary);
    filelists.update_many_datas(data.filelists);
}

namespace {

// A table has more() set when write() hung a RowFeed on it, meaning that its rows are still being
// made while the writer stores the first ones.
bool in_pieces(const PackedTables& tables) {
    return std::any_of(tables.begin(), tables.end(), [](const auto& t) { return t.second.more() != nullptr; });
}

}  // namespace

void DataBaseForRepoData::update(int role, const PackedRepoRows& data) {
    SqliteDB& primary = role == ROLE::V1 ? *_src_primary_db : *_dst_primary_db;
    SqliteDB& filelists = role == ROLE::V1 ? *_src_filelists_db : *_dst_filelists_db;
    // Every row is already in hand, so the package can share a group with its neighbours and no
    // early commit is needed.
    if (!in_pieces(data.primary) && !in_pieces(data.filelists)) {
        primary.update_many_packed(data.primary);
        filelists.update_many_packed(data.filelists);
        return;
    }
    // A package in pieces lands whole or not at all: what came before it is committed, and its
    // own rows go again when its builder gives up half way.
    primary.commit_group();
    filelists.commit_group();
    try {
        // primary has to go before filelists. The producer fills the "files" feed to its end
        // before it starts on "filelist", so a writer reading filelists first would wait for a
        // piece while the producer waits for room, and neither would move.
        primary.update_many_packed(data.primary);
        filelists.update_many_packed(data.filelists);
    } catch (const RowsAbandoned&) {
        // Both groups were empty when this package began, so dropping them removes its rows and
        // nothing else.
        primary.drop_group();
        filelists.drop_group();
        throw;
    }
}

void DataBaseForRepoData::ready() {
    if (_future) return;
    // Row builders outrun the one writer many times over: unbounded, the queue would hold the
    // rows of nearly every package at once, far more than the headers they come from.
    _queue.set_limit(kQueuedRowBytes);
    // Back once the writer runs and has logged its first line: a Ctrl+C during the walk then
    // always finds that line before its own last ones.
    auto started = std::make_shared<std::promise<void>>();
    // The promise is shared with the task because ready() may return while the task is still
    // inside set_value; the task's own copy keeps it alive until then.
    std::future<void> running = started->get_future();
    _future = thread_pool().submit([this, started] { return database_task(*started); });
    running.wait();
}

void DataBaseForRepoData::write(int role, PackedRepoRows data, std::string rpm_name) {
    RepoRecord record;
    record.role = role;
    // The weight is the packed size of both table sets plus their names. It has to be summed
    // before `data` is moved into the record.
    for (const auto* tables : {&data.primary, &data.filelists})
        for (const auto& [name, rows] : *tables) record.weight += name.size() + rows.bytes();
    record.packed = std::move(data);
    record.rpm_name = std::move(rpm_name);
    // Copied out because the record is moved from in the same call that passes the weight.
    const size_t weight = record.weight;
    // Counted before the put: the writer may take the record at once and let the same weight go,
    // which must not happen before it was added.
    _hub->hold(weight);
    _queue.put(std::move(record), weight);
}

void DataBaseForRepoData::write(int role, RepoRows data, std::string rpm_name) {
    RepoRecord record;
    record.role = role;
    record.weight = row_bytes(data.primary) + row_bytes(data.filelists);
    record.data = std::move(data);
    record.rpm_name = std::move(rpm_name);
    const size_t weight = record.weight;
    _hub->hold(weight);
    _queue.put(std::move(record), weight);
}

// Queues the rows already in hand like any other package, then stays on the calling thread to make
// the remaining ones piece by piece. It returns when the last piece is handed over or when the
// writer has gone. `rest` is used only on this thread.
void DataBaseForRepoData::write(int role, PackedRepoRows data, std::string rpm_name, FileRows& rest) {
    // The writer takes the pieces in this order: every files row, then every filelist row.
    using Next = PackedRows (FileRows::*)();
    std::vector<std::pair<std::shared_ptr<RowFeed>, Next>> feeds;
    auto follow = [&](PackedTables& tables, const char* table, bool done, Next next) {
        // A table with no rows left gets no feed, so the writer does not wait for pieces that
        // would never come.
        if (done) return;
        auto it = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return t.first == table; });
        if (it == tables.end()) throw std::logic_error(std::string("no table ") + table + " for its pieces");
        auto feed = std::make_shared<RowFeed>(_hub);
        // The feed must hang on the table before the record is queued, as `data` belongs to the
        // writer afterwards.
        it->second.set_more(feed);
        feeds.emplace_back(std::move(feed), next);
    };
    follow(data.primary, "files", rest.files_done(), &FileRows::next_files);
    follow(data.filelists, "filelist", rest.filelist_done(), &FileRows::next_filelist);
    // From here on the writer may be waiting on a feed, so each way out below finishes the feeds,
    // abandons them or has seen that the writer is gone.
    write(role, std::move(data), std::move(rpm_name));
    // Declared outside the try so that the handler knows which feeds are still open.
    size_t at = 0;
    try {
        for (; at < feeds.size(); ++at) {
            auto& [feed, next] = feeds[at];
            for (;;) {
                // A piece is made only when the writer has taken the last one; once the writer
                // has ended nobody takes the rest.
                if (!feed->wait_for_room()) return;
                PackedRows piece = (rest.*next)();
                // An empty piece marks the end of this table's rows and is not passed on; finish()
                // tells the writer instead.
                if (piece.empty()) break;
                feed->put(std::move(piece));
            }
            feed->finish();
        }
    } catch (...) {
        // Starts at the feed that failed: an error in the first gives up both, one in the second
        // leaves the finished first alone. The writer then gets RowsAbandoned from next() and
        // drops the package.
        for (; at < feeds.size(); ++at) feeds[at].first->abandon();
        throw;
    }
}

// The feed has a single slot, and this waits until it is empty. False means the writer has ended,
// even if the slot happens to be free, and the producer should stop.
bool RowFeed::wait_for_room() {
    std::unique_lock lk(hub_->m);
    hub_->cv.wait(lk, [&] { return !piece_ || hub_->writer_gone; });
    return !hub_->writer_gone;
}

// Call only after wait_for_room() returned true, since a piece still in the slot would be
// overwritten.
void RowFeed::put(PackedRows piece) {
    {
        std::lock_guard lk(hub_->m);
        // Measured before the move below, which takes the rows out of `piece`.
        hub_->held += piece.bytes();
        hub_->held_high = std::max(hub_->held_high, hub_->held);
        piece_ = std::move(piece);
    }
    // All feeds wait on the hub's one condition variable, so waking a single thread could pick one
    // whose condition has not changed.
    hub_->cv.notify_all();
}

void RowFeed::finish() {
    {
        std::lock_guard lk(hub_->m);
        // A piece still in the slot is not lost: next() hands it out first and reports the end on
        // the following call.
        finished_ = true;
    }
    hub_->cv.notify_all();
}

void RowFeed::abandon() {
    {
        std::lock_guard lk(hub_->m);
        // Stronger than finish(): next() tests this flag before the slot, so a piece still waiting
        // there is never stored.
        abandoned_ = true;
    }
    hub_->cv.notify_all();
}

// Called by the side that stores the rows. It first releases the bytes of the piece handed out
// before, then waits for a new piece, the end or a give-up. An empty result means that no more
// rows follow.
PackedRows RowFeed::next() {
    PackedRows out;
    {
        std::unique_lock lk(hub_->m);
        // The piece asked for before this one is stored by now.
        hub_->held -= std::min(hub_->held, taken_bytes_);
        taken_bytes_ = 0;
        hub_->cv.wait(lk, [&] { return piece_ || finished_ || abandoned_; });
        if (abandoned_) throw RowsAbandoned("the rows of the package were given up half way");
        if (!piece_) return out;
        out = std::move(*piece_);
        piece_.reset();
        // The bytes stay counted while the caller stores the piece. With pieces of 400 and 200
        // bytes, held can reach 600 while the first is stored and the second waits; the next call
        // takes off 400 and leaves 200.
        taken_bytes_ = out.bytes();
    }
    // The slot is empty now, so a producer in wait_for_room() can make its next piece while this
    // one is being stored.
    hub_->cv.notify_all();
    return out;
}

size_t DataBaseForRepoData::held_high_water() const {
    std::lock_guard lk(_hub->m);
    return _hub->held_high;
}

// The one writer of the four repodata files, from ready() until the end mark or the first failure.
// It stores each record under the store lock and commits in groups rather than per package. Its
// text or its exception reaches close() through the future.
std::string DataBaseForRepoData::database_task(std::promise<void>& started) {
    // However the writer ends, nobody waits for room in its queue any more.
    struct Release {
        tool::HandOverQueue<RepoRecord>& queue;
        detail::PieceHub& hub;
        ~Release() {
            queue.close();
            {
                std::lock_guard lk(hub.m);
                // Set under the hub's lock, so a producer about to wait cannot miss it;
                // wait_for_room() then returns false instead of blocking for good.
                hub.writer_gone = true;
            }
            hub.cv.notify_all();
        }
    } release{_queue, *_hub};
    // ready() waits for this, also when the first line fails.
    struct Started {
        std::promise<void>& started;
        ~Started() { started.set_value(); }
    };
    // The lambda limits the life of `tell`: the promise is set as the lambda ends, before the
    // first record is awaited, whether the line was logged or an exception is leaving.
    tool::Logger& log = [&]() -> tool::Logger& {
        const Started tell{started};
        tool::Logger& l = database_log();
        l.debug("repodata database ready...");
        return l;
    }();
    int64_t count = 0;
    auto group_start = std::chrono::steady_clock::now();
    try {
        for (;;) {
            RepoRecord record = *_queue.take();
            if (record.over) {
                {
                    std::lock_guard lk(_store_lock);
                    // The last group may still be open here, and it has to be committed before
                    // close() closes the files.
                    commit_groups();
                }
                log.info("databaseforrepodata work over");
                return "database task over, saved:" + std::to_string(count);
            }
            log.debug("repodata database updating... " + record.rpm_name);
            {
                std::lock_guard lk(_store_lock);
                if (record.packed)
                    update(record.role, *record.packed);
                else
                    update(record.role, record.data);
                // Rows become visible (and safe from a killed process) within a bounded time,
                // and at once whenever the writer has caught up.
                if (_queue.size() == 0 || std::chrono::steady_clock::now() - group_start > kCommitEvery) {
                    commit_groups();
                    // The clock is looked at only after a record, so a single long package can run
                    // past kCommitEvery before its rows are committed.
                    group_start = std::chrono::steady_clock::now();
                }
            }
            // Only now are the record's rows stored, so its weight counts as held until here and
            // not just until it left the queue.
            _hub->let_go(record.weight);
            log.debug("repodata database updated " + record.rpm_name);
            ++count;
        }
    } catch (...) {
        // The records before the failing one stay committed, as with a commit per table.
        std::lock_guard lk(_store_lock);
        // A second failure here is swallowed so that the rethrow below still carries the one that
        // ended the writer. After RowsAbandoned, update() has already dropped the broken package's
        // rows, and this commit cannot bring them in.
        try {
            commit_groups();
        } catch (...) {
        }
        throw;
    }
}

// Takes no lock: each caller in database_task already holds _store_lock.
void DataBaseForRepoData::commit_groups() {
    for (auto* db : {_src_primary_db.get(), _src_filelists_db.get(), _dst_primary_db.get(), _dst_filelists_db.get()})
        db->commit_group();
}

void DataBaseForRepoData::close_files() {
    std::lock_guard lk(_store_lock);
    close_all({_src_primary_db.get(), _dst_primary_db.get(), _src_filelists_db.get(), _dst_filelists_db.get()});
}

// Like its counterpart in DataBase, it relies on the caller holding the store lock.
void DataBaseForRepoData::settle_files() noexcept {
    for (auto* db : {_src_primary_db.get(), _dst_primary_db.get(), _src_filelists_db.get(), _dst_filelists_db.get()})
        if (db) db->settle();
}

// Raises PyError unless ready() came first. The queued packages are stored before the files close,
// so this can take a while.
void DataBaseForRepoData::close() {
    if (!_future) not_started();
    _result = end_writer<RepoRecord>(_queue, _future, [this] { close_files(); });
    database_log().info("database task is stoped:" + _result);
}

// Ends the process through _exit, which runs no destructors or atexit handlers, so no store waits
// for its writer to work off the queue. That is why the files are settled by hand first; records
// still queued are not stored.
void exit_with_stores_settled(int status) noexcept {
    // The writer holds a store's lock while it stores one record; the lock is never given back.
    if (auto* front = get_singleton<DataBaseForRepoData>()) {
        // Waits until the writer is done with its current record. Keeping the lock stops it from
        // starting another between settle_files() and the exit.
        front->store_lock().lock();
        front->settle_files();
    }
    if (auto* front = get_singleton<DataBase>()) {
        front->store_lock().lock();
        front->settle_files();
    }
    ::_exit(status);
}

}  // namespace ovdata
