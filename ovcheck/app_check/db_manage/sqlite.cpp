#include "ovcheck/app_check/db_manage/sqlite.hpp"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "ovcheck/app_check/db_manage/flatstore.hpp"
#include "ovcheck/app_check/db_manage/sqlite_script_internal.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/mapping.hpp"

namespace ovcheck {

namespace {

// A refused VACUUM, reported like an authorizer's refusal.
constexpr int refused_code = SQLITE_AUTH;

// SQLite's allocator, on malloc, so that what it takes on a thread while an engine lives there
// counts against that engine's heap. Registers, sorters and caches take memory that no page
// bound sees. A block counts as what malloc spends on it, its chunk with the chunk's header, so
// that many small blocks count as the resident memory they fill. As SQLite's own allocator does,
// each block keeps its size in the 8 bytes before it; beside it, what was counted for it, so
// that malloc is asked once a block.
thread_local SqlHeap* active_heap = nullptr;

struct BlockHead {
    std::uint32_t size;   // what SQLite asked for
    std::uint32_t spent;  // what was counted
};
static_assert(sizeof(BlockHead) == 8);

constexpr long long chunk_header = sizeof(size_t);

// What glibc will spend on a request of n bytes, at least: its chunk, 16-byte steps of the
// request and the header, 32 bytes at the smallest. What it spent, once it has: the chunk it
// gave, which may be larger (a free chunk is not split for less than the smallest).
long long will_spend(long long n) { return std::max(32LL, (n + chunk_header + 15) & ~15LL); }
long long spent(void* raw) { return static_cast<long long>(malloc_usable_size(raw)) + chunk_header; }

BlockHead* head_of(void* p) { return static_cast<BlockHead*>(p) - 1; }

void* counted_malloc(int n) {
    SqlHeap* heap = active_heap;
    const long long total = static_cast<long long>(n) + sizeof(BlockHead);
    if (heap && heap->used + will_spend(total) > heap->limit) {
        heap->tripped = true;
        return nullptr;
    }
    auto* head = static_cast<BlockHead*>(std::malloc(static_cast<size_t>(total)));
    if (!head) return nullptr;
    *head = {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(spent(head))};
    if (heap) heap->used += head->spent;
    return head + 1;
}

void counted_free(void* p) {
    if (!p) return;
    BlockHead* head = head_of(p);
    if (SqlHeap* heap = active_heap) heap->used -= head->spent;
    std::free(head);
}

// SQLite reallocates only blocks it has, to a size above 0.
void* counted_realloc(void* p, int n) {
    SqlHeap* heap = active_heap;
    const long long total = static_cast<long long>(n) + sizeof(BlockHead);
    const long long old = head_of(p)->spent;
    if (heap && heap->used - old + will_spend(total) > heap->limit) {
        heap->tripped = true;
        return nullptr;
    }
    auto* head = static_cast<BlockHead*>(std::realloc(head_of(p), static_cast<size_t>(total)));
    if (!head) return nullptr;
    *head = {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(spent(head))};
    if (heap) heap->used += head->spent - old;
    return head + 1;
}

int counted_size(void* p) { return p ? static_cast<int>(head_of(p)->size) : 0; }
int counted_roundup(int n) { return (n + 7) & ~7; }
int counted_init(void*) { return SQLITE_OK; }
void counted_shutdown(void*) {}

// Before main, so before anything in the process starts SQLite (after that it takes no allocator).
const bool counting = [] {
    sqlite3_mem_methods m{counted_malloc,  counted_free, counted_realloc,  counted_size,
                          counted_roundup, counted_init, counted_shutdown, nullptr};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &m) == SQLITE_OK;
}();

// The settings that move the bounds, and their defaults.
constexpr const char* seconds_setting = "OVCHECK_SQL_SECONDS";
constexpr const char* mib_setting = "OVCHECK_SQL_MIB";
constexpr const char* length_setting = "OVCHECK_SQL_LENGTH";

// The first keyword of a statement, past all that SQLite's tokenizer passes over before one:
// blanks, comments, empty statements (";") and byte-order marks.
std::string first_word(const char* sql) {
    std::string_view s(sql);
    size_t i = 0;
    while (i < s.size()) {
        if (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ';')
            ++i;
        else if (s.substr(i, 3) == "\xef\xbb\xbf")
            i += 3;
        else if (s.substr(i, 2) == "--") {
            auto e = s.find('\n', i);
            i = e == std::string_view::npos ? s.size() : e + 1;
        } else if (s.substr(i, 2) == "/*") {
            auto e = s.find("*/", i + 2);
            i = e == std::string_view::npos ? s.size() : e + 2;
        } else
            break;
    }
    size_t j = i;
    while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
    return tool::ascii_upper(s.substr(i, j - i));
}

void bind_value(tool::sqlite::Statement& st, int i, const tool::Json& v) {
    try {
        if (v.is_null())
            st.bind_null(i);
        else if (v.is_boolean())
            st.bind(i, static_cast<std::int64_t>(v.get<bool>() ? 1 : 0));
        else if (v.is_number_integer())
            st.bind(i, v.get<std::int64_t>());
        else if (v.is_number_float())
            st.bind(i, v.get<double>());
        else if (v.is_string())
            st.bind(i, std::string_view(v.get_ref<const std::string&>()));
        else if (v.is_binary()) {
            const auto& b = v.get_binary();
            st.bind_blob(i, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        } else {
            throw tool::sqlite::MisuseError("Error binding parameter " + std::to_string(i) + ": type '" +
                                            v.type_name() + "' is not supported");
        }
    } catch (const tool::sqlite::Error& e) {
        throw SqlEngineError(e.code(), e.code_text());
    }
}

void bind_params(tool::sqlite::Statement& st, const tool::Json& params) {
    int n = st.parameter_count();
    if (params.is_array()) {
        if (static_cast<int>(params.size()) != n)
            throw tool::sqlite::MisuseError("Incorrect number of bindings supplied. The current statement uses " +
                                            std::to_string(n) + ", and there are " + std::to_string(params.size()) +
                                            " supplied.");
        for (int i = 1; i <= n; ++i) bind_value(st, i, params[i - 1]);
        return;
    }
    for (int i = 1; i <= n; ++i) {
        const std::optional<std::string> name = st.parameter_name(i);
        if (!name)
            throw tool::sqlite::MisuseError("Binding " + std::to_string(i) +
                                            " has no name, but you supplied a dictionary");
        auto it = params.find(name->substr(1));
        if (it == params.end())
            throw tool::sqlite::MisuseError("You did not supply a value for binding parameter " + *name + ".");
        bind_value(st, i, *it);
    }
}

}  // namespace

SqlEngineError::SqlEngineError(int code, const std::string& message, std::string bound)
    : tool::PyError(message), code(code), bound(std::move(bound)) {}

SqlHeap::SqlHeap(long long limit) : limit(limit), outer(active_heap) {
    if (counting) active_heap = this;
}

SqlHeap::~SqlHeap() {
    if (counting) active_heap = outer;
}

bool SqlEngineError::operational() const {
    switch (code & 0xff) {
        // clang-format off
        case SQLITE_ERROR: case SQLITE_PERM: case SQLITE_ABORT: case SQLITE_BUSY: case SQLITE_LOCKED:
        case SQLITE_READONLY: case SQLITE_INTERRUPT: case SQLITE_IOERR: case SQLITE_FULL: case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL: case SQLITE_EMPTY: case SQLITE_SCHEMA: case SQLITE_AUTH:
            return true;
        default:
            return false;
            // clang-format on
    }
}

const char* SqlEngineError::kind() const noexcept {
    switch (code & 0xff) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH: return "IntegrityError";
        case SQLITE_TOOBIG: return "DataError";
        case SQLITE_INTERNAL:
        case SQLITE_NOTFOUND: return "InternalError";
        case SQLITE_MISUSE:
        case SQLITE_RANGE: return "InterfaceError";
        case SQLITE_NOMEM: return "MemoryError";
        default: return operational() ? "OperationalError" : "DatabaseError";
    }
}

std::string schema_name(const std::string& script_name) {
    auto slash = script_name.rfind('/');
    return (slash == std::string::npos ? script_name : script_name.substr(slash + 1)) + "ite";
}

template <class Body>
auto SQLite::engine_call(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const tool::sqlite::Error& e) {
        if (!e.code()) throw;
        throw failure(e.code());
    }
}

SQLite::SQLite() {
    // The scripts come from a server: the core's hardening for SQL from outside, and no
    // statement may take more than one query's share.
    start_ = std::chrono::steady_clock::now();
    deadline_ = start_ + std::chrono::seconds(bounds_.seconds_for(0));
    tool::sqlite::OpenOptions how;
    how.access = tool::sqlite::OpenOptions::Access::create;
    how.untrusted = true;
    const int length = static_cast<int>(std::min<unsigned long long>(bounds_.length, INT_MAX));
    how.longest_value = length;
    how.longest_statement = length;
    how.stop = [this] {
        late_ = std::chrono::steady_clock::now() >= deadline_;
        return late_;
    };
    try {
        db_ = tool::sqlite::Connection(":memory:", how);
    } catch (const tool::sqlite::Error& e) {
        throw SqlEngineError(e.code(), e.what());
    }
    conn = db_.handle();
    sqlite3_extended_result_codes(conn, 0);
    sqlite3_db_config(conn, SQLITE_DBCONFIG_DQS_DML, 1, nullptr);
    sqlite3_set_authorizer(conn, authorize, this);
    // Sorters, temporary tables and indexes in memory, under the heap bound, instead of
    // spilling into temporary files that only the deadline would stop.
    own_pragma("PRAGMA temp_store = MEMORY");
    bound_schemas();
    register_engine_functions(conn, this);
    register_bounded_builtins(conn, this);
}

SQLite::~SQLite() = default;

SqlBounds SqlBounds::from_settings() {
    // A setting that is not a whole number from 1 up leaves the bound computed.
    auto given = [](const char* name, unsigned long long most) {
        return tool::settings::whole_given(name, most, "the bound computed from the script's size");
    };
    // The longest statement of a release's primary script has a few hundred bytes; one text of
    // a package (a description, a changelog entry) stays far under the length bound.
    return {given(seconds_setting, 86400), given(mib_setting, 1 << 20),
            tool::settings::whole(length_setting, 1 << 20, 1000000000)};
}

unsigned long long SqlBounds::seconds_for(std::uint64_t text_bytes) const {
    if (seconds) return *seconds;
    auto computed = static_cast<unsigned long long>(kSecondsPerMib * static_cast<double>(text_bytes) / (1 << 20));
    return std::max(kSecondsFloor, computed);
}

unsigned long long SqlBounds::mib_for(std::uint64_t text_bytes) const {
    if (mib) return *mib;
    return std::max(kMibFloor, kMibPerMib * ((text_bytes + (1 << 20) - 1) >> 20));
}

void SQLite::grow(std::uint64_t bytes) {
    text_bytes_ += bytes;
    if (!bounds_.seconds) deadline_ = start_ + std::chrono::seconds(bounds_.seconds_for(text_bytes_));
    if (!bounds_.mib) {
        heap_.limit = static_cast<long long>(bounds_.mib_for(text_bytes_) << 20);
        // The page bounds follow in steps, not at every piece of text.
        if (heap_.limit >= paged_ + (64LL << 20)) bound_schemas();
    }
}

int SQLite::authorize(void* engine, int action, const char* a1, const char* a2, const char*, const char*) {
    auto* self = static_cast<SQLite*>(engine);
    // No script needs a virtual table: the modules and the built-in ones (statistics of pages
    // and statements, tokenizers, full-text vocabularies, the pragmas as tables) stay shut;
    // json_each and json_tree are table functions the length bound covers.
    if (action == SQLITE_CREATE_VTABLE || action == SQLITE_DROP_VTABLE) return SQLITE_DENY;
    // Names compared as SQLite compares them (ASCII letters without case).
    if (action == SQLITE_FUNCTION) return a2 && sqlite3_stricmp(a2, "fts3_tokenizer") == 0 ? SQLITE_DENY : SQLITE_OK;
    if (action == SQLITE_READ && a1 &&
        (sqlite3_strnicmp(a1, "pragma_", 7) == 0 || sqlite3_stricmp(a1, "dbstat") == 0 ||
         sqlite3_stricmp(a1, "sqlite_stmt") == 0))
        return SQLITE_DENY;
    if (action == SQLITE_ATTACH) {
        if (!a1 || std::string_view(a1) != ":memory:") return SQLITE_DENY;
        self->attached_ = true;
        return SQLITE_OK;
    }
    if (action == SQLITE_PRAGMA) {
        if (self->own_pragma_) return SQLITE_OK;
        std::string name = a1 ? tool::ascii_lower(a1) : "";
        return (name == "synchronous" || name == "foreign_keys") ? SQLITE_OK : SQLITE_DENY;
    }
    return SQLITE_OK;
}

bool SQLite::late() {
    late_ = late_ || std::chrono::steady_clock::now() >= deadline_;
    return late_;
}

bool SQLite::hold(long long bytes) {
    if (heap_.used + bytes > heap_.limit) {
        heap_.tripped = true;
        return false;
    }
    heap_.used += bytes;
    return true;
}

void SQLite::release(long long bytes) { heap_.used -= bytes; }

long long SQLite::own_pragma(const std::string& sql) {
    own_pragma_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{own_pragma_};
    return engine_call([&] {
        tool::sqlite::Statement s(db_, sql);
        return s.step() ? static_cast<long long>(s.column_int64(0)) : 0LL;
    });
}

void SQLite::bound_schemas() {
    attached_ = false;
    paged_ = heap_.limit;
    std::vector<std::string> schemas;
    for (int i = 0; const char* name = sqlite3_db_name(conn, i); ++i) schemas.emplace_back(name);
    for (const auto& name : schemas) {
        std::string schema = tool::sqlite::quoted_name(name);
        long long pages = heap_.limit / std::max(1LL, own_pragma("PRAGMA " + schema + ".page_size"));
        own_pragma("PRAGMA " + schema + ".max_page_count = " + std::to_string(std::max(1LL, pages)));
    }
}

std::string SQLite::named(Bound bound) const {
    switch (bound) {
        case Bound::time:
            return "time limit of " + std::to_string(bounds_.seconds_for(text_bytes_)) + " s, TARNIXER_" +
                   seconds_setting;
        case Bound::size: return "size limit of " + std::to_string(heap_.limit >> 20) + " MiB, TARNIXER_" + mib_setting;
        case Bound::length: break;
    }
    return "length limit of " + std::to_string(bounds_.length) + " bytes, TARNIXER_" + length_setting;
}

SqlEngineError SQLite::failure(int rc) const {
    std::string message = sqlite3_errmsg(conn);
    switch (rc & 0xff) {
        case SQLITE_INTERRUPT:
            if (late_) return {rc, message, named(Bound::time)};
            break;
        // Only the page bound fills an in-memory database.
        case SQLITE_FULL: return {rc, message, named(Bound::size)};
        case SQLITE_TOOBIG: return {rc, message, named(Bound::length)};
        case SQLITE_NOMEM: return {rc, message, heap_.tripped ? named(Bound::size) : "memory of the process"};
    }
    return {rc, message};
}

std::vector<tool::Json> SQLite::query(const std::string& sql, const tool::Json& params) {
    std::optional<tool::sqlite::Statement> s;
    engine_call([&] { s.emplace(db_, sql); });
    if (s->empty()) return {};
    if (first_word(std::string(s->tail()).c_str()) != "")
        throw tool::sqlite::MisuseError("You can only execute one statement at a time.");
    if (first_word(sql.c_str()) == "VACUUM") throw SqlEngineError(refused_code, "not authorized");
    // The length bound is for what the data file brings: the caller's own values fit, whatever
    // their size (the names an application imports, say).
    size_t longest = 0;
    for (const auto& v : params) {
        if (v.is_string())
            longest = std::max(longest, v.get_ref<const std::string&>().size());
        else if (v.is_binary())
            longest = std::max(longest, v.get_binary().size());
    }
    if (longest > static_cast<size_t>(db_.limit(SQLITE_LIMIT_LENGTH)))
        db_.limit(SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<size_t>(longest, INT_MAX)));
    bind_params(*s, params);
    std::vector<tool::Json> rows;
    // The rows are held too: a join over hostile tables may yield far more than the tables hold.
    unsigned long long held = 0;
    auto step = [&] {
        try {
            return s->step();
        } catch (const tool::sqlite::Error& e) {
            SqlEngineError failed = failure(e.code());
            if (attached_) bound_schemas();
            throw failed;
        }
    };
    while (step()) {
        rows.push_back(dict_factory(*s));
        for (const auto& [name, value] : rows.back().items()) {
            held += 64 + name.size();
            if (value.is_string())
                held += value.get_ref<const std::string&>().size();
            else if (value.is_binary())
                held += value.get_binary().size();
        }
        if (static_cast<long long>(held) + heap_.used > heap_.limit)
            throw SqlEngineError(SQLITE_FULL, "the rows are too big", named(Bound::size));
    }
    if (attached_) bound_schemas();
    return rows;
}

void SQLite::run_statements(const char* sql) {
    for (const char* p = sql; *p;) {
        // NUL-terminated: the rest of the text is not copied per statement.
        std::optional<tool::sqlite::Statement> s;
        engine_call([&] { s.emplace(db_, p); });
        if (s->empty()) break;
        // VACUUM INTO writes a file and no authorizer action covers it.
        if (first_word(sqlite3_sql(s->handle())) == "VACUUM") throw SqlEngineError(refused_code, "not authorized");
        try {
            while (s->step()) {
            }
        } catch (const tool::sqlite::Error& e) {
            SqlEngineError failed = failure(e.code());
            if (attached_) bound_schemas();
            throw failed;
        }
        if (attached_) bound_schemas();
        p = s->rest();
    }
}

void SQLite::load(const std::string& db_path, const std::function<std::string_view()>& next,
                  const std::function<void()>& drain) {
    std::string db_name = schema_name(db_path);
    try {
        query("ATTACH DATABASE ':memory:' AS ?", tool::Json::array({db_name}));
        query("PRAGMA synchronous = OFF");
    } catch (...) {
        // A damaged block is what reading it whole would have reported first.
        drain();
        throw;
    }
    // The kept text not yet run: whole statements are run as soon as they are complete, so it
    // holds one statement, or a few on one line.
    std::string pending;
    StatementEnds ends;
    // Past the statement length bound a statement fails the same whatever follows it; so a
    // statement that never ends is run (and fails) once that much of it is here.
    const size_t sql_limit = static_cast<size_t>(db_.limit(SQLITE_LIMIT_SQL_LENGTH));
    const size_t step = std::max<size_t>(sql_limit, 1 << 20);
    size_t flush_at = step;
    bool running = true;
    bool nul = false;
    std::exception_ptr stopped;  // what ended the script's statements
    auto guarded = [&](auto&& body) {
        try {
            body();
        } catch (...) {
            stopped = std::current_exception();
            running = false;
            pending.clear();
            pending.shrink_to_fit();
        }
    };
    // Runs the first `n` bytes of `pending`: whole statements.
    auto run_front = [&](size_t n) {
        char kept = pending[n];
        pending[n] = '\0';
        guarded([&] { run_statements(pending.c_str()); });
        if (!running) return;
        pending[n] = kept;
        pending.erase(0, n);
        ends.drop_front(n);
    };
    auto flush = [&] {
        if (size_t n = ends.last_end(); n > 0) run_front(n);
        if (running && pending.size() > sql_limit) {
            guarded([&] { engine_call([&] { tool::sqlite::Statement s(db_, pending.c_str()); }); });
        }
        // A statement that SQLite takes although it has not ended here waits for more text; its
        // next look comes once the text has doubled, so looks cost linear time.
        flush_at = pending.size() + std::max(step, pending.size());
    };
    ScriptLines lines(
        [&](std::string_view text) {
            if (nul) return;
            if (std::memchr(text.data(), '\0', text.size())) {
                nul = true;
                running = false;
                return;
            }
            if (!running) return;
            pending.append(text);
            ends.feed(text);
            if (pending.size() >= flush_at) flush();
        },
        [&] {
            if (running && ends.complete()) run_front(pending.size());
        });
    // The whole text goes through the lines even after the statements have stopped: a NUL or a
    // damaged block further on is what the script fails with.
    for (std::string_view piece; !(piece = next()).empty();) {
        grow(piece.size());
        lines.feed(piece);
    }
    lines.finish();
    if (nul) throw tool::ValueError("the script holds a null character");
    if (running) guarded([&] { run_statements(pending.c_str()); });
    if (!stopped) return;
    try {
        std::rethrow_exception(stopped);
    } catch (const SqlEngineError& e) {
        // A bound that is hit fails the query: the tables loaded so far would answer it wrongly.
        if (!e.operational() || !e.bound.empty()) throw;
        logger().warning(std::string("SQLite error:") + e.what());
    }
}

void SQLite::loadscript(const std::string& fdata, const std::string& db_path) {
    bool given = false;
    load(
        db_path,
        [&]() -> std::string_view {
            if (given) return {};
            given = true;
            return fdata;
        },
        [] {});
}

void SQLite::loadscript(ValueStream& fdata, const std::string& db_path) {
    load(
        db_path, [&] { return fdata.next(); }, [&] { fdata.drain(); });
}

std::vector<tool::Json> SQLite::execute(const std::vector<std::string>& dn_name_list, const std::string& sql,
                                        const tool::Json& params) {
    auto fail = [](const std::string& why, bool bound_hit = false) -> SQLException {
        std::string text = "database operate error:" + why;
        logger().error(text);
        return SQLException(text, bound_hit);
    };
    std::string where = "the engine";
    try {
        SQLite engine;
        // Read-only: a missing file is not created and its mode is left alone.
        Flatstore store = Flatstore::open_readonly(conf().db_path());
        for (const auto& name : dn_name_list) {
            where = "script " + tool::py_repr(std::string_view(name));
            try {
                std::unique_ptr<ValueStream> script = store.stream(name);
                if (!script) throw fail("no script " + tool::py_repr(std::string_view(name)) + " in the data file");
                engine.loadscript(*script, name);
            } catch (const tool::OSError& e) {
                throw fail(e.what());
            } catch (const tool::ValueError& e) {
                // A damaged block, text that is no UTF-8, a NUL: the data file cannot be read.
                throw fail("data file " + tool::py_repr(std::string_view(conf().db_path())) + ", " + where + ": " +
                           e.what());
            }
        }
        where = "the query";
        return engine.query(sql, params);
    } catch (const SqlEngineError& e) {
        if (!e.bound.empty())
            throw fail("data file " + tool::py_repr(std::string_view(conf().db_path())) + ", " + where + ": " +
                           e.what() + " (" + e.bound + ")",
                       true);
        if (!e.operational()) throw;
        throw fail(e.what());
    }
}

}  // namespace ovcheck
