// The custom SQL functions and the row factory of the engine.
#include <sqlite3.h>

#include "ovcheck/app_check/db_manage/sqlite.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/utils.hpp"

namespace ovcheck {

namespace {

tool::Json parse_list(const tool::Json& so_list) {
    if (!so_list.is_string()) throw tool::TypeError("the JSON object must be str, not " + std::string(so_list.type_name()));
    return tool::json_loads(so_list.get<std::string>());
}

bool occurs_in(const tool::Json& element, const tool::Json& text) {
    if (!element.is_string()) throw tool::TypeError("'in <string>' requires string as left operand, not " + std::string(element.type_name()));
    if (!text.is_string()) throw tool::TypeError("argument of type '" + std::string(text.type_name()) + "' is not iterable");
    return text.get_ref<const std::string&>().find(element.get_ref<const std::string&>()) != std::string::npos;
}

bool absent(const tool::Json& v) {
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_string() && v.get_ref<const std::string&>().empty());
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
    if (!w.release) p.release.reset();
    else if (!p.release) w.release.reset();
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
        throw tool::TypeError(std::string("comparison not supported between instances of '") +
                              provided.type_name() + "' and '" + ver.type_name() + "'");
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
    if (!v.is_string()) throw tool::TypeError(std::string("sequence item: expected str instance, ") + v.type_name() + " found");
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

// The list argument parsed once per statement: SQLite keeps it beside a bound parameter.
const tool::Json& list_arg(sqlite3_context* ctx, sqlite3_value** argv, int i) {
    if (auto* cached = static_cast<tool::Json*>(sqlite3_get_auxdata(ctx, i))) return *cached;
    auto* parsed = new tool::Json(parse_list(value_of(argv[i])));
    sqlite3_set_auxdata(ctx, i, parsed, [](void* p) { delete static_cast<tool::Json*>(p); });
    if (auto* kept = static_cast<tool::Json*>(sqlite3_get_auxdata(ctx, i))) return *kept;
    // Not kept (an expression, not a constant): this row's copy lives until the call returns.
    thread_local tool::Json scratch;
    scratch = parse_list(value_of(argv[i]));
    return scratch;
}

template <typename F>
void guarded(sqlite3_context* ctx, const char* message, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        std::string text = std::string(message) + e.what();
        logger().error(text);
        sqlite3_result_error(ctx, text.c_str(), -1);
    }
}

void result_json(sqlite3_context* ctx, const tool::Json& v) {
    if (v.is_null()) sqlite3_result_null(ctx);
    else sqlite3_result_text(ctx, v.get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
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

std::string SQLiteFunction::get_prov_req(const tool::Json& item_1, const tool::Json& item_3, const tool::Json& so_list) {
    tool::Json found = tool::Json::array();
    for (const auto& entry : so_list) {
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
        if (ok) found.push_back(text_of(req_name) + text_of(flag) + text_of(ver));
    }
    return found.empty() ? std::string() : tool::json_dumps(found);
}

std::int64_t SQLiteFunction::check_prov_req(const tool::Json& item_1, const tool::Json& item_3,
                                            const tool::Json& so_list) const {
    return get_prov_req(item_1, item_3, so_list).empty() ? 0 : 1;
}

tool::Json SQLiteFunction::dict_factory(sqlite3_stmt* cursor) {
    tool::Json row = tool::Json::object();
    int n = sqlite3_column_count(cursor);
    for (int i = 0; i < n; ++i) row[sqlite3_column_name(cursor, i)] = value_of(sqlite3_column_value(cursor, i));
    return row;
}

namespace sqlfuncs {

void include(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, "function include execute error:", [&] {
        sqlite3_result_int64(ctx, SQLiteFunction::include(value_of(argv[0]), list_arg(ctx, argv, 1)));
    });
}

void get_so_name(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, "function get_so_name execute error:", [&] {
        result_json(ctx, SQLiteFunction::get_so_name(value_of(argv[0]), list_arg(ctx, argv, 1)));
    });
}

void get_prov_req(sqlite3_context* ctx, int, sqlite3_value** argv) {
    guarded(ctx, "function prov_req_in execute error:", [&] {
        std::string r = SQLiteFunction::get_prov_req(value_of(argv[0]), value_of(argv[1]), list_arg(ctx, argv, 2));
        sqlite3_result_text(ctx, r.c_str(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
    });
}

void check_prov_req(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* self = static_cast<const SQLiteFunction*>(sqlite3_user_data(ctx));
    guarded(ctx, "function prov_req_in execute error:", [&] {
        sqlite3_result_int64(ctx, self->check_prov_req(value_of(argv[0]), value_of(argv[1]), list_arg(ctx, argv, 2)));
    });
}

}  // namespace sqlfuncs

void register_engine_functions(sqlite3* conn, SQLiteFunction* self, SqlWatch*) {
    struct { const char* name; int n; void (*fn)(sqlite3_context*, int, sqlite3_value**); void* data; } fns[] = {
        {"INCLUDE", 2, sqlfuncs::include, nullptr},
        {"GET_SO_NAME", 2, sqlfuncs::get_so_name, nullptr},
        {"GET_PROV_REQ", 3, sqlfuncs::get_prov_req, nullptr},
        {"CHECK_PROV_REQ", 3, sqlfuncs::check_prov_req, self},
    };
    for (auto& f : fns) sqlite3_create_function_v2(conn, f.name, f.n, SQLITE_UTF8, f.data, f.fn, nullptr, nullptr, nullptr);
}

}  // namespace ovcheck
