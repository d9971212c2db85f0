#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "executor/clanglib_internal.hpp"
#include "tool/base/fileio.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/process/sharedlib.hpp"

namespace executor::clanglib {

namespace {

std::mutex load_mu;
std::atomic<const Api*> loaded{nullptr};  // every walk asks for it many times per declaration

std::mutex first_parse_mu;
std::atomic<size_t> parsed_units{0};
std::atomic<bool> first_parse_over{false};

constexpr size_t kParseStack = size_t{8} << 20;

// The stack size a new thread gets; 0 when it cannot be known.
size_t default_stack_size() {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return 0;
    size_t size = 0;
    if (::pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
    ::pthread_attr_destroy(&attr);
    return size;
}

// libclang runs every parse on a new thread of 8 MiB unless LIBCLANG_NOTHREADS is set; a new
// thread per header, whose memory the allocator hands out afresh, made parses a fifth slower.
// clang keeps its recursion within stacks of that size (deeper, it moves on to a new one), so the
// calling threads parse only where every new thread gets as much. Set while the program starts,
// before any thread can read the environment, and only added, never replaced.
const bool calling_threads_parse = [] {
    if (default_stack_size() >= kParseStack) ::setenv("LIBCLANG_NOTHREADS", "1", 0);
    return true;
}();

}  // namespace

std::string library_path() { return tool::settings::value("LIBCLANG", LIBCLANG_LIBRARY_PATH); }

std::string builtin_include_dir() { return LIBCLANG_BUILTIN_INCLUDE_DIR; }

const Api& api() {
    if (const Api* bound = loaded.load(std::memory_order_acquire)) return *bound;
    std::lock_guard lk(load_mu);
    if (const Api* bound = loaded.load(std::memory_order_relaxed)) return *bound;
    std::string path = library_path();
    tool::SharedLibrary lib(path);
    if (!lib.loaded()) {
        std::string reason = lib.error().empty() ? "cannot load " + path : lib.error();
        throw tool::PyError(reason + ". To provide a path to libclang set TARNIXER_LIBCLANG.");
    }
    auto* made = new Api;
#define EXECUTOR_CLANG_BIND(name) lib.bind(made->name, #name);
    EXECUTOR_CLANG_FUNCTIONS(EXECUTOR_CLANG_BIND)
#undef EXECUTOR_CLANG_BIND
    if (!lib.missing().empty()) {
        delete made;
        throw tool::PyError(path + ": undefined symbol: " + lib.missing() + " (libclang too old)");
    }
    lib.keep();
    loaded.store(made, std::memory_order_release);  // kept for the life of the process, like the library itself
    return *made;
}

std::string Api::text(CXString s) const {
    const char* c = clang_getCString(s);
    std::string out = c ? c : "";
    clang_disposeString(s);
    return out;
}

Index::Index(bool local_only) {
    index_ = api().clang_createIndex(local_only ? 1 : 0, 0);
    if (!index_) throw tool::PyError("libclang could not create an index");
}

Index::~Index() {
    if (index_) api().clang_disposeIndex(index_);
}

FirstParseGuard::FirstParseGuard() {
    if (!first_parse_over.load(std::memory_order_acquire)) lock_ = std::unique_lock(first_parse_mu);
}

void FirstParseGuard::done() {
    if (!lock_.owns_lock()) return;
    first_parse_over.store(true, std::memory_order_release);
    lock_.unlock();
}

size_t units_parsed() { return parsed_units.load(std::memory_order_relaxed); }

TranslationUnit::TranslationUnit(const Index& index, const std::string& path, const std::vector<std::string>& args,
                                 unsigned options) {
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& a : args) argv.push_back(a.c_str());
    tu_ = api().clang_parseTranslationUnit(index.get(), path.c_str(), argv.data(), static_cast<int>(argv.size()),
                                           nullptr, 0, options);
    parsed_units.fetch_add(1, std::memory_order_relaxed);
    if (!tu_) throw tool::PyError("Error parsing translation unit.");
}

TranslationUnit::~TranslationUnit() {
    if (tu_) api().clang_disposeTranslationUnit(tu_);
}

std::vector<CXCursor> children(CXCursor parent) {
    std::vector<CXCursor> out;
    api().clang_visitChildren(
        parent,
        [](CXCursor c, CXCursor, CXClientData data) {
            static_cast<std::vector<CXCursor>*>(data)->push_back(c);
            return CXChildVisit_Continue;
        },
        &out);
    return out;
}

namespace {

// libclang's source locations carry clang's raw encoding, in which macro locations have the top
// bit set and a file location is its file's start plus the offset.
constexpr unsigned kMacroBit = 1u << 31;

bool is_macro_location(CXSourceLocation loc) { return (loc.int_data & kMacroBit) != 0; }

struct Bound {
    CXFile file = nullptr;
    unsigned offset = 0;
};

Bound expansion_of(const Api& a, CXSourceLocation loc) {
    Bound b;
    unsigned line = 0, col = 0;
    a.clang_getExpansionLocation(loc, &b.file, &line, &col, &b.offset);
    return b;
}

}  // namespace

size_t TokenCache::KeyHash::operator()(const Key& k) const {
    size_t h = 1469598103934665603ULL;
    for (unsigned long long v : {k.file[0], k.file[1], k.file[2], static_cast<unsigned long long>(k.begin),
                                 static_cast<unsigned long long>(k.end), static_cast<unsigned long long>(k.keep)})
        h = (h ^ v) * 1099511628211ULL;
    return h;
}

TokenCache::Tokens TokenCache::find(const Key& key) const { return map_.find(key).value_or(nullptr); }

TokenCache::Tokens TokenCache::put(const Key& key, Tokens tokens) { return map_.emplace(key, std::move(tokens)); }

const FilePlaces::Range* FilePlaces::find(unsigned raw) {
    if (last_ < ranges_.size() && ranges_[last_].start <= raw && raw <= ranges_[last_].end) return &ranges_[last_];
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), raw,
                               [](unsigned r, const Range& range) { return r < range.start; });
    if (it == ranges_.begin()) return nullptr;
    --it;
    if (raw > it->end) return nullptr;
    last_ = static_cast<size_t>(it - ranges_.begin());
    return &*it;
}

FilePlaces::Place FilePlaces::place(CXSourceLocation loc) {
    const Api& a = api();
    const unsigned raw = loc.int_data;
    if (raw != 0 && !is_macro_location(loc)) {
        if (const Range* r = find(raw)) return {r->file, raw - r->start, r->start + 1};
    }
    Place p;
    a.clang_getExpansionLocation(loc, &p.file, nullptr, nullptr, &p.offset);
    if (!p.file || raw == 0 || is_macro_location(loc) || p.offset > raw) return p;
    // A file location: its entry starts `offset` before it and holds the whole file. (libclang's
    // own answer for a file's size walks every entry of the unit, and through a precompiled
    // file loads them all: the file is asked instead, and libclang confirms the ends.)
    const std::optional<size_t> known = file_size(p.file);
    const unsigned start = raw - p.offset;
    if (!known || *known >= kMacroBit - start) return p;
    const size_t size = *known;
    const Range range{start, static_cast<unsigned>(start + size), p.file};
    for (const unsigned at : {range.start, range.end}) {
        CXSourceLocation end = loc;
        end.int_data = at;
        CXFile file = nullptr;
        unsigned offset = 0;
        a.clang_getExpansionLocation(end, &file, nullptr, nullptr, &offset);
        if (!file || !a.clang_File_isEqual(file, p.file) || offset != at - range.start) return p;
    }
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), range.start,
                               [](unsigned r, const Range& other) { return r < other.start; });
    if (it != ranges_.begin() && std::prev(it)->end >= range.start) return p;  // cannot be: keep asking
    if (it != ranges_.end() && it->start <= range.end) return p;
    it = ranges_.insert(it, range);
    last_ = static_cast<size_t>(it - ranges_.begin());
    p.entry = range.start + 1;
    return p;
}

size_t LineCache::KeyHash::operator()(const Key& k) const {
    size_t h = 1469598103934665603ULL;
    for (unsigned long long v : {k.file[0], k.file[1], k.file[2], static_cast<unsigned long long>(k.size)})
        h = (h ^ v) * 1099511628211ULL;
    return h;
}

std::optional<size_t> FilePlaces::file_size(CXFile file) {
    auto it = sizes_.find(file);
    if (it != sizes_.end()) return it->second;
    std::optional<size_t> size;
    struct stat st {};
    if (::stat(api().text(api().clang_getFileName(file)).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        size = static_cast<size_t>(st.st_size);
    return sizes_.emplace(file, size).first->second;
}

LineCache::Starts FilePlaces::line_starts(CXFile file, CXSourceLocation loc, unsigned offset) {
    const Api& a = api();
    const std::string name = a.text(a.clang_getFileName(file));
    std::optional<LineCache::Key> key;
    CXFileUniqueID id;
    const std::optional<size_t> size = file_size(file);
    if (!size) return nullptr;
    if (lines_ && a.clang_getFileUniqueID(file, &id) == 0) {
        key = LineCache::Key{{id.data[0], id.data[1], id.data[2]}, *size};
        if (auto hit = lines_->find(*key)) return hit;
    }
    std::string text;
    try {
        text = tool::read_file(name);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (text.size() != *size) return nullptr;
    // Lines end as the compiler ends them: at a line feed, a carriage return, or both.
    auto starts = std::make_shared<std::vector<unsigned>>(1, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        if (text[i] == '\n' || text[i] == '\r') starts->push_back(static_cast<unsigned>(i + 1));
    }
    // Should the count ever differ from libclang's, libclang answers for the file.
    unsigned asked = 0;
    a.clang_getExpansionLocation(loc, nullptr, &asked, nullptr, nullptr);
    if (asked != static_cast<unsigned>(std::upper_bound(starts->begin(), starts->end(), offset) - starts->begin()))
        return nullptr;
    return key ? lines_->put(*key, std::move(starts)) : std::move(starts);
}

unsigned FilePlaces::line(CXSourceLocation loc) {
    const Place p = place(loc);
    LineCache::Starts starts;
    if (p.file) {
        auto it = line_starts_.find(p.file);
        if (it == line_starts_.end()) it = line_starts_.emplace(p.file, line_starts(p.file, loc, p.offset)).first;
        starts = it->second;
    }
    if (!starts) {
        unsigned line = 0;
        api().clang_getExpansionLocation(loc, nullptr, &line, nullptr, nullptr);
        return line;
    }
    return static_cast<unsigned>(std::upper_bound(starts->begin(), starts->end(), p.offset) - starts->begin());
}

TokenReader::TokenReader(CXTranslationUnit tu, TokenCache* cache, LineCache* lines, bool own_entries)
    : tu_(tu), cache_(cache), places_(tu, lines), own_entries_(own_entries) {}

unsigned TokenReader::entry_count(CXFile file) {
    if (!entry_counts_) {
        // One walk over the unit's entries, which lists every entry of its own.
        entry_counts_.emplace();
        api().clang_getInclusions(
            tu_,
            [](CXFile included, CXSourceLocation*, unsigned, CXClientData counts) {
                ++(*static_cast<std::unordered_map<CXFile, unsigned>*>(counts))[included];
            },
            &*entry_counts_);
    }
    auto it = entry_counts_->find(file);
    return it == entry_counts_->end() ? 0 : it->second;
}

CXSourceLocation TokenReader::file_start(CXFile file, const FilePlaces::Place& other, CXSourceLocation like) {
    // libclang finds a file's place by a walk over the unit's source entries, and then maps the
    // macro arguments of the whole file: once per file, and not at all for a file of one entry
    // whose start a place of the same extent showed already. (It is the file's first entry,
    // which a file entered twice makes no other; the first of the unit's own, when a precompiled
    // file holds it too.)
    auto it = file_starts_.find(file);
    if (it != file_starts_.end()) return it->second;
    CXSourceLocation start;
    if (own_entries_ && other.entry && other.file == file && entry_count(file) == 1) {
        start = like;
        start.int_data = other.entry - 1;
    } else {
        start = api().clang_getLocationForOffset(tu_, file, 0);
    }
    return file_starts_.emplace(file, start).first->second;
}

CXSourceLocation TokenReader::file_location(CXFile file, unsigned offset, const FilePlaces::Place& other,
                                            CXSourceLocation like) {
    CXSourceLocation loc = file_start(file, other, like);
    if (loc.int_data == 0) return loc;
    loc.int_data += offset;
    // The encoding is libclang's own: should it ever differ, ask libclang the slow way.
    const Bound check = expansion_of(api(), loc);
    if (check.offset != offset || !check.file || !api().clang_File_isEqual(check.file, file))
        return api().clang_getLocationForOffset(tu_, file, offset);
    return loc;
}

std::optional<TokenCache::Key> TokenReader::key_of(CXFile file, unsigned begin, unsigned end, bool keep_comments) {
    auto it = file_ids_.find(file);
    if (it == file_ids_.end()) {
        CXFileUniqueID id;
        it = file_ids_.emplace(file, api().clang_getFileUniqueID(file, &id) == 0 ? std::optional(id) : std::nullopt)
                 .first;
    }
    if (!it->second) return std::nullopt;
    const CXFileUniqueID& id = *it->second;
    return TokenCache::Key{{id.data[0], id.data[1], id.data[2]}, begin, end, keep_comments};
}

unsigned TokenReader::first_entry(CXFile file, const FilePlaces::Place& other, CXSourceLocation like) {
    const CXSourceLocation start = file_start(file, other, like);
    return start.int_data == 0 || is_macro_location(start) ? 0 : start.int_data + 1;
}

TokenReader::Bounds TokenReader::bounds(CXCursor cursor) {
    const Api& a = api();
    Bounds out;
    const CXSourceRange extent = a.clang_getCursorExtent(cursor);
    out.begin = a.clang_getRangeStart(extent);
    out.end = a.clang_getRangeEnd(extent);
    out.b = places_.place(out.begin);
    out.e = places_.place(out.end);
    // A bound inside a macro is taken in the first entry of its file (see tokens()).
    out.from = is_macro_location(out.begin) ? (out.b.file ? first_entry(out.b.file, out.e, out.end) : 0) : out.b.entry;
    out.to = is_macro_location(out.end) ? (out.e.file ? first_entry(out.e.file, out.b, out.begin) : 0) : out.e.entry;
    return out;
}

bool TokenReader::has_tokens(CXCursor cursor) {
    // libclang lexes from a declaration's first token, never a comment, when both bounds lie in
    // one entry of a file, and nothing when they lie in two.
    const Bounds at = bounds(cursor);
    if (at.from && at.to) return at.from == at.to;
    return !tokens(cursor, false)->empty();
}

TokenReader::Tokens TokenReader::tokens(CXCursor cursor, bool keep_comments) {
    const Api& a = api();
    const Bounds at = bounds(cursor);
    // libclang does not tokenize across two entries (a file entered twice makes two).
    static const Tokens none = std::make_shared<const std::vector<std::string>>();
    if (at.from && at.to && at.from != at.to) return none;
    CXSourceLocation begin = at.begin, end = at.end;
    const FilePlaces::Place &b = at.b, &e = at.e;
    // Within one entry the tokens are those of the file's bytes between the offsets, whatever the
    // unit: those are shared.
    std::optional<TokenCache::Key> key;
    if (cache_ && at.from && at.from == at.to) {
        key = key_of(b.file, b.offset, e.offset, keep_comments);
        if (key)
            if (auto hit = cache_->find(*key)) return hit;
    }
    // A bound inside a macro is taken at the place where the macro is used: libclang tokenizes
    // between the spelling places of the bounds, and a bound spelled in a macro definition lies
    // in the header that defines the macro, or earlier in the same file.
    if (is_macro_location(begin) && b.file) begin = file_location(b.file, b.offset, e, at.end);
    if (is_macro_location(end) && e.file) end = file_location(e.file, e.offset, b, at.begin);
    CXToken* toks = nullptr;
    unsigned n = 0;
    a.clang_tokenize(tu_, a.clang_getRange(begin, end), &toks, &n);
    auto out = std::make_shared<std::vector<std::string>>();
    out->reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        if (!keep_comments && a.clang_getTokenKind(toks[i]) == CXToken_Comment) continue;
        out->push_back(a.text(a.clang_getTokenSpelling(tu_, toks[i])));
    }
    if (toks) a.clang_disposeTokens(tu_, toks, n);
    if (key) return cache_->put(*key, std::move(out));
    return out;
}

std::vector<std::string> tokens(CXTranslationUnit tu, CXCursor cursor, bool keep_comments) {
    return *TokenReader(tu).tokens(cursor, keep_comments);
}

}  // namespace executor::clanglib
