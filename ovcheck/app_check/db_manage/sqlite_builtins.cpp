// Built-ins of SQLite that one call could keep busy past the query's bounds, replaced by versions
// that give the same results in linear time: instr and replace search naively (text length times
// pattern length), trim with a second argument tests every character of the set at every step,
// and printf's "%.*c" runs its repeat loop to the end even after the text passed the length
// bound. LIKE and GLOB backtrack (text length times pattern length): they keep their own code
// under a shorter pattern bound, and a call starts only before the deadline. json_patch searches
// the target's keys one by one for each key of the patch: it keeps its own code under a size
// bound, and a call starts only before the deadline.
#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ovcheck/app_check/db_manage/sqlite.hpp"
#include "tool/sqlite/statement.hpp"

namespace ovcheck {

namespace {

long long length_bound(sqlite3_context* ctx) {
    return sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
}

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// instr(X, Y) as the built-in answers it: the character (byte, for two blobs) position of the
// first occurrence, 0 when none, 1 for an empty Y, null when either is null.
void instr_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type_h = sqlite3_value_type(argv[0]);
    const int type_n = sqlite3_value_type(argv[1]);
    if (type_h == SQLITE_NULL || type_n == SQLITE_NULL) return;
    long long n_h = sqlite3_value_bytes(argv[0]);
    long long n_n = sqlite3_value_bytes(argv[1]);
    long long result = 1;
    sqlite3_value* c1 = nullptr;
    sqlite3_value* c2 = nullptr;
    if (n_n > 0) {
        const unsigned char* h;
        const unsigned char* n;
        bool text = true;
        if (type_h == SQLITE_BLOB && type_n == SQLITE_BLOB) {
            h = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
            n = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
            text = false;
        } else if (type_h != SQLITE_BLOB && type_n != SQLITE_BLOB) {
            h = sqlite3_value_text(argv[0]);
            n = sqlite3_value_text(argv[1]);
        } else {
            // One blob, one not: both compared as text, on copies.
            c1 = sqlite3_value_dup(argv[0]);
            h = sqlite3_value_text(c1);
            if (!h) goto done;
            n_h = sqlite3_value_bytes(c1);
            c2 = sqlite3_value_dup(argv[1]);
            n = sqlite3_value_text(c2);
            if (!n) goto done;
            n_n = sqlite3_value_bytes(c2);
        }
        if (!n || (n_h && !h)) goto done;
        // The built-in tries the start and then each character start (each byte of a blob).
        long long found = -1;
        if (n_n <= n_h) {
            if (text && continuation(n[0])) {
                // Only the very start can hold a match that begins inside a character.
                if (memcmp(h, n, n_n) == 0) found = 0;
            } else {
                const void* p = memmem(h, n_h, n, n_n);
                if (p) found = static_cast<const unsigned char*>(p) - h;
            }
        }
        if (found < 0) {
            result = 0;
        } else if (!text) {
            result = found + 1;
        } else if (found > 0) {
            result = 2;
            for (long long i = 1; i < found; ++i) result += !continuation(h[i]);
        }
    }
    sqlite3_result_int64(ctx, result);
done:
    sqlite3_value_free(c1);
    sqlite3_value_free(c2);
}

// replace(X, Y, Z) as the built-in answers it, each occurrence of Y found by a two-way search.
void replace_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const unsigned char* str = sqlite3_value_text(argv[0]);
    if (!str) return;
    const long long n_str = sqlite3_value_bytes(argv[0]);
    const unsigned char* pattern = sqlite3_value_text(argv[1]);
    if (!pattern) return;
    if (pattern[0] == 0) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    const long long n_pattern = sqlite3_value_bytes(argv[1]);
    const unsigned char* rep = sqlite3_value_text(argv[2]);
    if (!rep) return;
    const long long n_rep = sqlite3_value_bytes(argv[2]);
    const long long limit = length_bound(ctx);
    long long n_out = n_str + 1;
    if (n_out > limit) {
        sqlite3_result_error_toobig(ctx);
        return;
    }
    long long capacity = n_out;
    auto* out = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(capacity)));
    if (!out) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    long long i = 0, j = 0;
    while (n_pattern <= n_str - i) {
        const void* p = memmem(str + i, static_cast<size_t>(n_str - i), pattern, static_cast<size_t>(n_pattern));
        if (!p) break;
        const long long at = static_cast<const unsigned char*>(p) - str;
        if (n_rep > n_pattern) {
            n_out += n_rep - n_pattern;
            if (n_out - 1 > limit) {
                sqlite3_result_error_toobig(ctx);
                sqlite3_free(out);
                return;
            }
            if (n_out > capacity) {
                capacity = std::min(std::max(n_out, 2 * capacity), limit + 1);
                auto* grown = static_cast<unsigned char*>(sqlite3_realloc64(out,
                                                                            static_cast<sqlite3_uint64>(capacity)));
                if (!grown) {
                    sqlite3_result_error_nomem(ctx);
                    sqlite3_free(out);
                    return;
                }
                out = grown;
            }
        }
        memcpy(out + j, str + i, static_cast<size_t>(at - i));
        j += at - i;
        memcpy(out + j, rep, static_cast<size_t>(n_rep));
        j += n_rep;
        i = at + n_pattern;
    }
    memcpy(out + j, str + i, static_cast<size_t>(n_str - i));
    j += n_str - i;
    out[j] = 0;
    sqlite3_result_text64(ctx, reinterpret_cast<char*>(out), static_cast<sqlite3_uint64>(j), sqlite3_free, SQLITE_UTF8);
}

// The character set of trim(X, Y) as the built-in reads it: Y up to its first NUL byte, split
// into characters (a lead byte from 0xC0 takes every continuation byte after it, so a character
// may be of any length), each compared byte for byte; at each step the first character of the
// set that matches is the one removed.
class CharSet {
public:
    explicit CharSet(const unsigned char* z) {
        std::fill(std::begin(single_), std::end(single_), npos);
        for (; *z; ++count_) {
            const unsigned char* start = z;
            if (*z++ >= 0xc0)
                while (continuation(*z)) ++z;
            const auto len = static_cast<size_t>(z - start);
            if (len == 1)
                single_[*start] = std::min(single_[*start], count_);
            else
                multi_.push_back({std::string_view(reinterpret_cast<const char*>(start), len), count_});
        }
        // Sorted by bytes, each text once with its first place in the set.
        std::stable_sort(multi_.begin(), multi_.end(), [](const Entry& a, const Entry& b) { return a.text < b.text; });
        multi_.erase(std::unique(multi_.begin(), multi_.end(),
                                 [](const Entry& a, const Entry& b) { return a.text == b.text; }),
                     multi_.end());
        for (const auto& e : multi_) longest_ = std::max(longest_, e.text.size());
    }
    /// How many characters the set holds: the built-in takes 12 bytes for each.
    size_t count() const { return count_; }
    // The entry removed at the front of s[0, n): its length, 0 for none.
    size_t front(const unsigned char* s, size_t n) const {
        size_t best = single_[s[0]], best_len = best == npos ? 0 : 1;
        if (s[0] < 0xc0 || multi_.empty()) return best_len;
        // The entries that begin with s[0, d), narrowed a byte at a time; a text of exactly d
        // bytes sorts first among them.
        auto lo = multi_.begin(), hi = multi_.end();
        const size_t most = std::min(n, longest_);
        for (size_t d = 0; d < most && lo != hi; ++d) {
            if (lo->text.size() == d) ++lo;
            // As the sort compares: bytes without sign.
            const unsigned char c = s[d];
            auto at = [d](const Entry& e) { return static_cast<unsigned char>(e.text[d]); };
            lo = std::lower_bound(lo, hi, c, [&](const Entry& e, unsigned char v) { return at(e) < v; });
            hi = std::upper_bound(lo, hi, c, [&](unsigned char v, const Entry& e) { return v < at(e); });
            if (lo != hi && lo->text.size() == d + 1 && lo->index < best) best = lo->index, best_len = d + 1;
        }
        return best_len;
    }
    // The same at the back of s[0, n); `tail` is where the run of continuation bytes that ends
    // at n begins: a longer character can only be the one whose lead byte is just before it.
    size_t back(const unsigned char* s, size_t n, size_t tail) const {
        size_t best = single_[s[n - 1]], best_len = best == npos ? 0 : 1;
        const size_t len = n - tail + 1;
        if (tail > 0 && s[tail - 1] >= 0xc0 && len >= 2 && len <= longest_) {
            std::string_view want(reinterpret_cast<const char*>(s + tail - 1), len);
            auto it = std::lower_bound(multi_.begin(), multi_.end(), want,
                                       [](const Entry& e, std::string_view v) { return e.text < v; });
            if (it != multi_.end() && it->text == want && it->index < best) best = it->index, best_len = len;
        }
        return best_len;
    }

private:
    struct Entry {
        std::string_view text;
        size_t index;
    };
    static constexpr size_t npos = SIZE_MAX;
    size_t single_[256];
    std::vector<Entry> multi_;
    size_t longest_ = 0;
    size_t count_ = 0;
};

// trim, ltrim and rtrim with a set of characters (flags 1: front, 2: back).
template <int flags>
void trim_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    const unsigned char* in = sqlite3_value_text(argv[0]);
    if (!in) return;
    size_t n = static_cast<unsigned>(sqlite3_value_bytes(argv[0]));
    const unsigned char* set_text = sqlite3_value_text(argv[1]);
    if (!set_text) return;
    CharSet set(set_text);
    if (set.count() > 0) {
        // The built-in's table of the set: a pointer and a length per character.
        if (static_cast<long long>(set.count()) * 12 > length_bound(ctx)) return sqlite3_result_error_toobig(ctx);
        if (flags & 1) {
            while (n > 0) {
                size_t len = set.front(in, n);
                if (len == 0) break;
                in += len;
                n -= len;
            }
        }
        if (flags & 2) {
            size_t tail = n;
            while (n > 0) {
                if (tail >= n) {
                    tail = n;
                    while (tail > 0 && continuation(in[tail - 1])) --tail;
                }
                size_t len = set.back(in, n, tail);
                if (len == 0) break;
                n -= len;
            }
        }
    }
    sqlite3_result_text64(ctx, reinterpret_cast<const char*>(in), n, SQLITE_TRANSIENT, SQLITE_UTF8);
}

// A built-in answered by its own code, from a private connection where it is still the built-in:
// the value, the type and the failure are the built-in's, under the engine's limits.
struct Builtin {
    SqlWatch* watch;
    const char* name;
    tool::sqlite::Connection conn;
    std::unordered_map<int, std::unique_ptr<tool::sqlite::Statement>> by_count;
    ~Builtin() { by_count.clear(); }
};

// The built-in's failure as the built-in reports it.
void answer_failure(sqlite3_context* ctx, const tool::sqlite::Error& e) {
    switch (e.code() & 0xff) {
        case SQLITE_TOOBIG: sqlite3_result_error_toobig(ctx); break;
        case SQLITE_NOMEM: sqlite3_result_error_nomem(ctx); break;
        default: sqlite3_result_error(ctx, e.what(), -1);
    }
}

void answer_with_builtin(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* p = static_cast<Builtin*>(sqlite3_user_data(ctx));
    sqlite3* engine = sqlite3_context_db_handle(ctx);
    if (!p->conn.is_open()) {
        tool::sqlite::OpenOptions how;
        how.access = tool::sqlite::OpenOptions::Access::create;
        how.untrusted = true;
        try {
            p->conn = tool::sqlite::Connection(":memory:", how);
        } catch (const tool::sqlite::Error&) {
            sqlite3_result_error_nomem(ctx);
            return;
        }
    }
    for (int limit : {SQLITE_LIMIT_LENGTH, SQLITE_LIMIT_LIKE_PATTERN_LENGTH})
        p->conn.limit(limit, sqlite3_limit(engine, limit, -1));
    std::unique_ptr<tool::sqlite::Statement>& st = p->by_count[argc];
    if (!st) {
        std::string sql = std::string("SELECT ") + p->name + "(";
        for (int i = 1; i <= argc; ++i) sql += (i > 1 ? ",?" : "?") + std::to_string(i);
        sql += ")";
        try {
            st = std::make_unique<tool::sqlite::Statement>(p->conn, sql);
        } catch (const tool::sqlite::Error& e) {
            if ((e.code() & 0xff) == SQLITE_NOMEM)
                sqlite3_result_error_nomem(ctx);
            else
                sqlite3_result_error(ctx, e.what(), -1);
            return;
        }
    }
    try {
        for (int i = 0; i < argc; ++i) {
            // Texts and blobs are lent for the call, not copied.
            switch (sqlite3_value_type(argv[i])) {
                case SQLITE_TEXT: {
                    const unsigned char* t = sqlite3_value_text(argv[i]);
                    if (!t) throw tool::sqlite::Error("out of memory", SQLITE_NOMEM);
                    st->bind_borrowed(i + 1, std::string_view(reinterpret_cast<const char*>(t),
                                                              static_cast<size_t>(sqlite3_value_bytes(argv[i]))));
                    break;
                }
                case SQLITE_BLOB: {
                    const void* b = sqlite3_value_blob(argv[i]);
                    const int n = sqlite3_value_bytes(argv[i]);
                    if (!b && n != 0) throw tool::sqlite::Error("out of memory", SQLITE_NOMEM);
                    st->bind_blob_borrowed(i + 1, std::string_view(b ? static_cast<const char*>(b) : "",
                                                                   static_cast<size_t>(n)));
                    break;
                }
                default: st->bind_value(i + 1, argv[i]);
            }
        }
    } catch (const tool::sqlite::Error& e) {
        st->reset();
        if ((e.code() & 0xff) == SQLITE_TOOBIG)
            sqlite3_result_error_toobig(ctx);
        else
            sqlite3_result_error_nomem(ctx);
        return;
    }
    try {
        if (st->step()) sqlite3_result_value(ctx, st->column_value(0));
    } catch (const tool::sqlite::Error& e) {
        answer_failure(ctx, e);
    }
    st->reset();
}

// Whether the conversions of `format` (read as printf reads it in SQL) ask for more than `limit`
// bytes of output in all: each gives at least its width, and its precision where that makes
// output; the "*" values come from the arguments after the format. Added up over the call, as
// the built-in's repeat loop goes on to the end of each conversion after the text has passed
// the bound: many conversions each under it would take minutes.
bool too_wide(const unsigned char* f, int argc, sqlite3_value** argv, long long limit) {
    int next = 1;
    long long total = 0;
    auto int_arg = [&]() -> long long { return next < argc ? sqlite3_value_int64(argv[next++]) : 0; };
    for (;;) {
        while (*f && *f != '%') ++f;
        if (!*f) return false;
        unsigned c = *++f;
        if (c == 0) return false;
        long long width = 0, precision = -1;
        bool done = false;
        do {
            switch (c) {
                case '-':
                case '+':
                case ' ':
                case '#':
                case '!':
                case '0':
                case ',': break;
                case 'l':
                    c = *++f;
                    if (c == 'l') c = *++f;
                    done = true;
                    break;
                // clang-format off
                case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
                    // clang-format on
                    unsigned wx = c - '0';
                    while ((c = *++f) >= '0' && c <= '9') wx = wx * 10 + c - '0';
                    width = wx & 0x7fffffff;
                    if (c != '.' && c != 'l')
                        done = true;
                    else
                        --f;
                    break;
                }
                case '*': {
                    int w = static_cast<int>(int_arg());
                    if (w < 0) w = w >= -2147483647 ? -w : 0;
                    width = w;
                    if ((c = f[1]) != '.' && c != 'l') {
                        c = *++f;
                        done = true;
                    }
                    break;
                }
                case '.': {
                    c = *++f;
                    if (c == '*') {
                        int p = static_cast<int>(int_arg());
                        if (p < 0) p = p >= -2147483647 ? -p : -1;
                        precision = p;
                        c = *++f;
                    } else {
                        unsigned px = 0;
                        while (c >= '0' && c <= '9') {
                            px = px * 10 + c - '0';
                            c = *++f;
                        }
                        precision = px & 0x7fffffff;
                    }
                    if (c == 'l')
                        --f;
                    else
                        done = true;
                    break;
                }
                default: done = true; break;
            }
        } while (!done && (c = *++f) != 0);
        if (c == 'n') {
            ++f;
            continue;
        }
        // Any other conversion ends the formatting.
        if (c == 0 || !strchr("%diuxXoprfeEgGcszqQw", static_cast<int>(c))) return false;
        // A width pads the text out to it; a precision makes output only for a character or a
        // number, elsewhere it cuts.
        const bool made = strchr("diuxXoprfeEgGc", static_cast<int>(c)) != nullptr;
        total += std::max(width, made ? precision : 0);
        if (total > limit) return true;
        if (c != '%') ++next;
        ++f;
    }
}

// printf and format: refused when the widths, and the precisions that make output, of one call
// add up past the length bound; otherwise the built-in's own answer.
void printf_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc >= 1) {
        const unsigned char* format = sqlite3_value_text(argv[0]);
        if (format && too_wide(format, argc, argv, length_bound(ctx))) {
            sqlite3_result_error_toobig(ctx);
            return;
        }
    }
    answer_with_builtin(ctx, argc, argv);
}

// No clock is looked at between calls that follow one another in one expression: a built-in
// whose one call may take a good share of a second starts only before the deadline, or hundreds
// of calls run past it.
bool started_late(sqlite3_context* ctx) {
    if (!static_cast<Builtin*>(sqlite3_user_data(ctx))->watch->late()) return false;
    sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
    return true;
}

// LIKE and GLOB: the built-in's answer, each call only before the deadline; one call is kept
// short by the pattern bound.
void pattern_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (!started_late(ctx)) answer_with_builtin(ctx, argc, argv);
}

// The size of a JSON argument that may be an object (a text or blob whose first byte past JSON's
// blanks is "{"), 0 for any other.
long long object_bytes(sqlite3_value* v) {
    const int type = sqlite3_value_type(v);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) return 0;
    const auto* p = static_cast<const unsigned char*>(type == SQLITE_BLOB ? sqlite3_value_blob(v)
                                                                          : sqlite3_value_text(v));
    const long long n = sqlite3_value_bytes(v);
    if (!p) return 0;
    long long i = 0;
    while (i < n && p[i] && strchr(" \t\n\r", p[i])) ++i;
    return i < n && p[i] == '{' ? n : 0;
}

// One json_patch call of patch P on target T takes time P x (T + P) when both are objects: for
// each key of the patch the built-in searches the target's keys one by one, and each key it adds
// walks the whole patch again. At this many times the length bound (two objects of 32 KB with
// one-letter keys) one call takes half a second; at twice the size, four times that.
constexpr long long patch_cost_per_length = 2048;

// json_patch: the built-in's answer, each call only before the deadline, refused with the
// length bound past the size at which one call takes about a second. A target or a patch that is
// no object merges in linear time, at any size.
void patch_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (started_late(ctx)) return;
    const long long target = object_bytes(argv[0]);
    const long long patch = target ? object_bytes(argv[1]) : 0;
    if (patch && patch * (target + patch) > patch_cost_per_length * length_bound(ctx))
        return sqlite3_result_error_toobig(ctx);
    answer_with_builtin(ctx, argc, argv);
}

}  // namespace

void register_bounded_builtins(sqlite3* conn, SqlWatch* watch) {
    // As the built-ins: usable in views and CHECK constraints under the untrusted schema.
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    sqlite3_create_function_v2(conn, "instr", 2, flags, watch, instr_fn, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(conn, "replace", 3, flags, watch, replace_fn, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(conn, "ltrim", 2, flags, watch, trim_fn<1>, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(conn, "rtrim", 2, flags, watch, trim_fn<2>, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(conn, "trim", 2, flags, watch, trim_fn<3>, nullptr, nullptr, nullptr);
    auto drop = [](void* p) { delete static_cast<Builtin*>(p); };
    for (const char* name : {"printf", "format"})
        sqlite3_create_function_v2(conn, name, -1, flags, new Builtin{watch, "printf"}, printf_fn, nullptr, nullptr,
                                   drop);
    for (int n : {2, 3})
        sqlite3_create_function_v2(conn, "like", n, flags, new Builtin{watch, "like"}, pattern_fn, nullptr, nullptr,
                                   drop);
    sqlite3_create_function_v2(conn, "glob", 2, flags, new Builtin{watch, "glob"}, pattern_fn, nullptr, nullptr, drop);
    // As this SQLite's own: not innocuous, so refused in views and triggers under the untrusted schema.
    sqlite3_create_function_v2(conn, "json_patch", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                               new Builtin{watch, "json_patch"}, patch_fn, nullptr, nullptr, drop);
    // LIKE and GLOB cost the text's length times the pattern's: keep one call well inside a second
    // at the length bound.
    const long long length = std::max(1, sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, -1));
    sqlite3_limit(conn, SQLITE_LIMIT_LIKE_PATTERN_LENGTH,
                  static_cast<int>(std::clamp((1LL << 27) / length, 32LL, 50000LL)));
}

}  // namespace ovcheck
