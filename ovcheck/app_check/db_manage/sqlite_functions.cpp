// The custom SQL functions and the row factory of the engine.
#include <sqlite3.h>
#include <string.h>

#include <new>
#include <string_view>

#include "ovcheck/app_check/db_manage/sqlite.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/rpm/rpmquery.hpp"

namespace ovcheck {

namespace {

tool::Json parse_list(const tool::Json& so_list) {
    if (!so_list.is_string())
        throw tool::TypeError("a library list of the database is " + tool::json_kind_text(so_list) + ", not JSON text");
    return tool::json_loads(so_list.get<std::string>());
}

// `part` occurs in `text`: a two-way search, linear in the text whatever the part.
bool occurs(std::string_view text, std::string_view part) {
    return part.empty() || ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

bool occurs_in(const tool::Json& element, const tool::Json& text) {
    if (!element.is_string())
        throw tool::TypeError("'in <string>' requires string as left operand, not " + std::string(element.type_name()));
    if (!text.is_string())
        throw tool::TypeError("argument of type '" + std::string(text.type_name()) + "' is not iterable");
    return occurs(text.get_ref<const std::string&>(), element.get_ref<const std::string&>());
}

bool absent(const tool::Json& v) {
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
           (v.is_string() && v.get_ref<const std::string&>().empty());
}

// "[epoch:]version[-release]": the epoch only when the text before the first ":" is all digits.
tool::VersionTriple split_evr(const std::string& text) {
    tool::VersionTriple t;
    std::string rest = text;
    auto colon = rest.find(':');
    if (colon != std::string::npos && rest.find_first_not_of("0123456789") == colon) {
        t.epoch = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    auto dash = rest.rfind('-');
    if (dash != std::string::npos) {
        t.release = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
    }
    t.version = rest;
    return t;
}

// The comparison RPM makes when a provide meets a versioned require: epoch, version, and the
// release only when the require names one.
int rpm_match_compare(const std::string& provided, const std::string& wanted) {
    tool::VersionTriple p = split_evr(provided);
    tool::VersionTriple w = split_evr(wanted);
    if (!w.release)
        p.release.reset();
    else if (!p.release)
        w.release.reset();
    return tool::version_compare(p, w);
}

bool relation_holds(const tool::Json& flag, const tool::Json& provided, const tool::Json& ver) {
    static const char* tokens[] = {" < ", " > ", " = ", " <= ", " >= "};
    int which = -1;
    if (flag.is_string())
        for (int i = 0; i < 5; ++i)
            if (flag.get_ref<const std::string&>() == tokens[i]) which = i;
    if (which < 0) throw tool::KeyError(tool::py_repr_json(flag));
    if (!provided.is_string() || !ver.is_string()) {
        if (which == 2) return false;
        throw tool::TypeError("a version to compare is " + tool::json_kind_text(provided.is_string() ? ver : provided) +
                              ", not a text");
    }
    int c = rpm_match_compare(provided.get<std::string>(), ver.get<std::string>());
    switch (which) {
        case 0: return c < 0;
        case 1: return c > 0;
        case 2: return c == 0;
        case 3: return c <= 0;
        default: return c >= 0;
    }
}

std::string text_of(const tool::Json& v) {
    if (absent(v)) return "";
    if (!v.is_string()) throw tool::TypeError("a value to join is " + tool::json_kind_text(v) + ", not a text");
    return v.get<std::string>();
}

tool::Json value_of(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: return sqlite3_value_int64(v);
        case SQLITE_FLOAT: return sqlite3_value_double(v);
        case SQLITE_TEXT:
            return std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)), sqlite3_value_bytes(v));
        case SQLITE_BLOB: {
            auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
            return tool::Json::binary(std::vector<std::uint8_t>(p, p + sqlite3_value_bytes(v)));
        }
        default: return nullptr;
    }
}

// A bound of the query that a function met: not a failure of the function, so nothing is logged
// and the engine names the bound.
struct BoundHit {
    int code;
};

// Counts work and looks at the clock every so many bytes of it: a look per element would cost
// more than a short search.
class Pacer {
public:
    explicit Pacer(SqlWatch* watch) : watch_(watch) {}
    void step(size_t bytes) {
        work_ += bytes + 32;
        if (work_ < kPeriod) return;
        work_ = 0;
        if (watch_ && watch_->late()) throw BoundHit{SQLITE_INTERRUPT};
    }

private:
    static constexpr size_t kPeriod = 1 << 18;
    SqlWatch* watch_;
    size_t work_ = 0;
};

// Memory counted against the query while it lives.
class Held {
public:
    explicit Held(SqlWatch* watch) : watch_(watch) {}
    ~Held() {
        if (watch_) watch_->release(bytes_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void add(long long bytes) {
        if (!watch_) return;
        if (!watch_->hold(bytes)) throw BoundHit{SQLITE_NOMEM};
        bytes_ += bytes;
    }

private:
    SqlWatch* watch_;
    long long bytes_ = 0;
};

// What a parsed value takes on the heap, roughly as the allocator hands it out: value nodes,
// string and vector capacities, a little per block.
long long json_heap_bytes(const tool::Json& root) {
    constexpr long long block = 16;
    long long total = 0;
    std::vector<const tool::Json*> todo{&root};
    while (!todo.empty()) {
        const tool::Json* v = todo.back();
        todo.pop_back();
        switch (v->type()) {
            case tool::Json::value_t::string:
                total += sizeof(std::string) + block +
                         static_cast<long long>(v->get_ref<const std::string&>().capacity()) + 1;
                break;
            case tool::Json::value_t::binary:
                total += sizeof(tool::Json::binary_t) + block + static_cast<long long>(v->get_binary().capacity());
                break;
            case tool::Json::value_t::array: {
                const auto& a = v->get_ref<const tool::Json::array_t&>();
                total += sizeof(tool::Json::array_t) + 2 * block +
                         static_cast<long long>(a.capacity() * sizeof(tool::Json));
                for (const auto& e : a) todo.push_back(&e);
                break;
            }
            case tool::Json::value_t::object: {
                const auto& o = v->get_ref<const tool::Json::object_t&>();
                // Entries, their keys, and the hash index of a larger object.
                total += sizeof(tool::Json::object_t) + 2 * block;
                for (const auto& [key, value] : o) {
                    total += 2 * static_cast<long long>(sizeof(std::pair<std::string, tool::Json>)) + block +
                             static_cast<long long>(key.capacity());
                    todo.push_back(&value);
                }
                break;
            }
            default: break;
        }
    }
    return total;
}

// A name list as INCLUDE and GET_SO_NAME read it: the element texts in one buffer and, when an
// element is not a text, where it is (the search fails there) and its type.
struct NameList {
    std::string buffer;
    std::vector<std::pair<size_t, size_t>> names;  // offset and length in `buffer`
    size_t bad = std::string::npos;
    std::string bad_type;

    std::string_view name(size_t i) const { return std::string_view(buffer).substr(names[i].first, names[i].second); }
    size_t size() const { return bad == std::string::npos ? names.size() : bad + 1; }
    long long heap_bytes() const {
        return static_cast<long long>(sizeof(NameList) + buffer.capacity() + names.capacity() * sizeof(names[0]) +
                                      bad_type.capacity() + 64);
    }
};

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The common shape, an array of texts without escapes, read straight into the buffer; anything
// else is left to json_loads so that values and failures stay its own.
bool read_plain_names(std::string_view text, NameList& out) {
    size_t i = 0, n = text.size();
    auto skip = [&] {
        while (i < n && json_blank(text[i])) ++i;
    };
    skip();
    if (i >= n || text[i] != '[') return false;
    ++i;
    skip();
    if (i < n && text[i] == ']') {
        ++i;
    } else {
        for (;;) {
            if (i >= n || text[i] != '"') return false;
            size_t begin = ++i;
            bool wide = false;
            for (; i < n; ++i) {
                auto c = static_cast<unsigned char>(text[i]);
                if (c == '"') break;
                if (c == '\\' || c < 0x20) return false;
                wide |= c >= 0x80;
            }
            if (i >= n) return false;
            std::string_view name = text.substr(begin, i - begin);
            if (wide && !tool::is_valid_utf8(name)) return false;
            out.names.emplace_back(out.buffer.size(), name.size());
            out.buffer.append(name);
            ++i;
            skip();
            if (i < n && text[i] == ']') {
                ++i;
                break;
            }
            if (i >= n || text[i] != ',') return false;
            ++i;
            skip();
        }
    }
    skip();
    return i == n;
}

NameList parse_names(sqlite3_value* arg, SqlWatch* watch) {
    NameList out;
    if (sqlite3_value_type(arg) != SQLITE_TEXT) parse_list(value_of(arg));  // fails as json.loads would
    std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(arg)), sqlite3_value_bytes(arg));
    if (read_plain_names(text, out)) return out;
    out = NameList();
    tool::Json parsed = parse_list(std::string(text));
    // The parsed value lives only while it is copied out; it still counts meanwhile.
    Held transient(watch);
    transient.add(json_heap_bytes(parsed));
    // Iterated as the list itself would be: an object by its values, another value as itself.
    for (const auto& e : parsed) {
        if (!e.is_string()) {
            out.bad = out.names.size();
            out.bad_type = e.type_name();
            break;
        }
        const auto& s = e.get_ref<const std::string&>();
        out.names.emplace_back(out.buffer.size(), s.size());
        out.buffer.append(s);
    }
    out.buffer.shrink_to_fit();
    out.names.shrink_to_fit();
    return out;
}

// A parsed list argument with the memory it is counted for, given back when SQLite drops it.
template <typename T>
struct KeptList {
    T value;
    SqlWatch* watch;
    long long bytes;
    ~KeptList() {
        if (watch) watch->release(bytes);
    }
};

// The list argument parsed once per statement: SQLite keeps it beside a bound parameter or a
// constant, and drops it after the call for an argument that changes from row to row.
template <typename T, typename Parse, typename Size>
const T& list_arg(sqlite3_context* ctx, sqlite3_value** argv, int i, Parse&& parse, Size&& size) {
    if (auto* cached = static_cast<KeptList<T>*>(sqlite3_get_auxdata(ctx, i))) return cached->value;
    SqlWatch* watch = watch_of(ctx);
    auto* kept = new KeptList<T>{parse(argv[i], watch), watch, 0};
    long long bytes = size(kept->value);
    if (watch && !watch->hold(bytes)) {
        delete kept;
        throw BoundHit{SQLITE_NOMEM};
    }
    kept->bytes = bytes;
    sqlite3_set_auxdata(ctx, i, kept, [](void* p) { delete static_cast<KeptList<T>*>(p); });
    // Not kept only when SQLite is out of memory: it has dropped the list already.
    if (sqlite3_get_auxdata(ctx, i) != kept) throw BoundHit{SQLITE_NOMEM};
    return kept->value;
}

const NameList& name_list_arg(sqlite3_context* ctx, sqlite3_value** argv, int i) {
    return list_arg<NameList>(ctx, argv, i, parse_names, [](const NameList& l) { return l.heap_bytes(); });
}

const tool::Json& json_list_arg(sqlite3_context* ctx, sqlite3_value** argv, int i) {
    return list_arg<tool::Json>(
        ctx, argv, i, [](sqlite3_value* v, SqlWatch*) { return parse_list(value_of(v)); },
        [](const tool::Json& j) { return static_cast<long long>(sizeof(tool::Json)) + json_heap_bytes(j); });
}

// The name list searched in `item` in list order: the index of the first element that occurs,
// or npos. Every element is tested as the list's own loop would test it, so an element that
// cannot be tested fails the call even after a match; a search has no other effect, so the
// elements before that one need no search.
size_t first_occurring(sqlite3_value* item, const NameList& list, SqlWatch* watch) {
    const size_t n = list.size();
    if (n == 0) return std::string::npos;
    if (list.bad == 0 || sqlite3_value_type(item) != SQLITE_TEXT) {
        if (list.bad == 0) throw tool::TypeError("'in <string>' requires string as left operand, not " + list.bad_type);
        throw tool::TypeError("argument of type '" + std::string(value_of(item).type_name()) + "' is not iterable");
    }
    if (list.bad != std::string::npos)
        throw tool::TypeError("'in <string>' requires string as left operand, not " + list.bad_type);
    const std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(item)),
                                static_cast<size_t>(sqlite3_value_bytes(item)));
    Pacer pacer(watch);
    for (size_t i = 0; i < n; ++i) {
        std::string_view name = list.name(i);
        if (occurs(text, name)) return i;
        pacer.step(text.size() + name.size());
    }
    return std::string::npos;
}

// get_prov_req over a parsed search list, looking at the clock and counting what it collects
// when a watch is given.
std::string prov_req(const tool::Json& item_1, const tool::Json& item_3, const tool::Json& so_list, SqlWatch* watch) {
    tool::Json found = tool::Json::array();
    Pacer pacer(watch);
    Held held(watch);
    for (const auto& entry : so_list) {
        pacer.step(entry.is_array() ? 64 * entry.size() : 64);
        if (!entry.is_array() || entry.size() != 4)
            throw tool::ValueError("search entry " + tool::py_repr_json(entry) + " does not hold 4 values");
        const tool::Json& req_name = entry[0];
        const tool::Json& flag = entry[1];
        const tool::Json& ver = entry[2];
        bool ok = false;
        if (!item_1.is_null() && req_name == item_1) {
            ok = absent(flag) || relation_holds(flag, item_3, ver);
        } else if (entry[3].is_boolean() && entry[3].get<bool>() && req_name.is_string() && item_1.is_string()) {
            const std::string& path = req_name.get_ref<const std::string&>();
            auto slash = path.rfind('/');
            ok = (slash == std::string::npos ? path : path.substr(slash + 1)) == item_1.get_ref<const std::string&>();
        }
        if (ok) {
            found.push_back(text_of(req_name) + text_of(flag) + text_of(ver));
            const auto& s = found.back().get_ref<const std::string&>();
            held.add(static_cast<long long>(sizeof(tool::Json) + sizeof(std::string) + s.capacity()) + 32);
            pacer.step(s.size());
        }
    }
    return found.empty() ? std::string() : tool::json_dumps(found);
}

template <typename F>
void guarded(sqlite3_context* ctx, const char* message, F&& body) {
    try {
        body();
    } catch (const BoundHit& hit) {
        if (hit.code == SQLITE_NOMEM)
            sqlite3_result_error_nomem(ctx);
        else if (hit.code == SQLITE_TOOBIG)
            sqlite3_result_error_toobig(ctx);
        else
            sqlite3_result_error_code(ctx, hit.code);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    } catch (const std::exception& e) {
        std::string text = std::string(message) + e.what();
        logger().error(text);
        sqlite3_result_error(ctx, text.c_str(), -1);
    }
}

}  // namespace

std::int64_t SQLiteFunction::include(const tool::Json& item, const tool::Json& so_list) {
    bool any = false;
    for (const auto& e : so_list) any = occurs_in(e, item) || any;
    return any ? 1 : 0;
}

tool::Json SQLiteFunction::get_so_name(const tool::Json& so_name, const tool::Json& so_list) {
    tool::Json first = nullptr;
    for (const auto& e : so_list)
        if (occurs_in(e, so_name) && first.is_null()) first = e;
    return first;
}

std::string SQLiteFunction::get_prov_req(const tool::Json& item_1, const tool::Json& item_3,
                                         const tool::Json& so_list) {
    return prov_req(item_1, item_3, so_list, nullptr);
}

std::int64_t SQLiteFunction::check_prov_req(const tool::Json& item_1, const tool::Json& item_3,
                                            const tool::Json& so_list) const {
    return get_prov_req(item_1, item_3, so_list).empty() ? 0 : 1;
}

tool::Json SQLiteFunction::dict_factory(const tool::sqlite::Statement& cursor) {
    tool::Json row = tool::Json::object();
    for (int i = 0, n = cursor.column_count(); i < n; ++i)
        row[cursor.column_name(i)] = value_of(cursor.column_value(i));
    return row;
}

namespace sqlfuncs {

void include(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, "function include execute error:", [&] {
        const NameList& list = name_list_arg(ctx, argv, 1);
        sqlite3_result_int64(ctx, first_occurring(argv[0], list, watch_of(ctx)) == std::string::npos ? 0 : 1);
    });
}

void get_so_name(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, "function get_so_name execute error:", [&] {
        const NameList& list = name_list_arg(ctx, argv, 1);
        size_t i = first_occurring(argv[0], list, watch_of(ctx));
        if (i == std::string::npos) {
            sqlite3_result_null(ctx);
        } else {
            std::string_view name = list.name(i);
            sqlite3_result_text64(ctx, name.data(), name.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    });
}

void get_prov_req(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, "function prov_req_in execute error:", [&] {
        const tool::Json& list = json_list_arg(ctx, argv, 2);
        std::string r = prov_req(value_of(argv[0]), value_of(argv[1]), list, watch_of(ctx));
        sqlite3_result_text64(ctx, r.data(), r.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    });
}

void check_prov_req(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, "function prov_req_in execute error:", [&] {
        const tool::Json& list = json_list_arg(ctx, argv, 2);
        sqlite3_result_int64(ctx, prov_req(value_of(argv[0]), value_of(argv[1]), list, watch_of(ctx)).empty() ? 0 : 1);
    });
}

}  // namespace sqlfuncs

SqlWatch* watch_of(sqlite3_context* ctx) { return static_cast<SqlWatch*>(sqlite3_user_data(ctx)); }

void register_engine_functions(sqlite3* conn, SqlWatch* watch) {
    struct {
        const char* name;
        int n;
        void (*fn)(sqlite3_context*, int, sqlite3_value**);
    } fns[] = {
        {"INCLUDE", 2, sqlfuncs::include},
        {"GET_SO_NAME", 2, sqlfuncs::get_so_name},
        {"GET_PROV_REQ", 3, sqlfuncs::get_prov_req},
        {"CHECK_PROV_REQ", 3, sqlfuncs::check_prov_req},
    };
    for (auto& f : fns)
        sqlite3_create_function_v2(conn, f.name, f.n, SQLITE_UTF8, watch, f.fn, nullptr, nullptr, nullptr);
}

}  // namespace ovcheck
