#include "executor/clanglib.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "tool/exception.hpp"
#include "tool/settings.hpp"

namespace executor::clanglib {

namespace {

std::mutex load_mu;
const Api* loaded = nullptr;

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
    std::lock_guard lk(load_mu);
    if (loaded) return *loaded;
    std::string path = library_path();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        std::string reason = why ? why : "cannot load " + path;
        throw tool::PyError(reason + ". To provide a path to libclang set TARNIXER_LIBCLANG.");
    }
    auto* made = new Api;
    bool complete = true;
    std::string missing;
#define EXECUTOR_CLANG_BIND(name)                                                   \
    made->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));       \
    if (!made->name && complete) {                                                  \
        complete = false;                                                           \
        missing = #name;                                                            \
    }
    EXECUTOR_CLANG_FUNCTIONS(EXECUTOR_CLANG_BIND)
#undef EXECUTOR_CLANG_BIND
    if (!complete) {
        delete made;
        ::dlclose(handle);
        throw tool::PyError(path + ": undefined symbol: " + missing + " (libclang too old)");
    }
    loaded = made;  // kept for the life of the process, like the library itself
    return *loaded;
}

std::string Api::text(CXString s) const {
    const char* c = clang_getCString(s);
    std::string out = c ? c : "";
    clang_disposeString(s);
    return out;
}

Index::Index() {
    index_ = api().clang_createIndex(0, 0);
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

TokenReader::TokenReader(CXTranslationUnit tu, TokenCache* cache) : tu_(tu), cache_(cache) {}

CXSourceLocation TokenReader::file_location(CXFile file, unsigned offset) {
    // Finding a file's place costs a walk over the unit's source entries: once per file.
    auto it = file_starts_.find(file);
    if (it == file_starts_.end()) it = file_starts_.emplace(file, api().clang_getLocationForOffset(tu_, file, 0)).first;
    CXSourceLocation loc = it->second;
    if (loc.int_data == 0) return loc;
    loc.int_data += offset;
    // The encoding is libclang's own: should it ever differ, ask libclang the slow way.
    const Bound check = expansion_of(api(), loc);
    if (check.offset != offset || !check.file || !api().clang_File_isEqual(check.file, file))
        return api().clang_getLocationForOffset(tu_, file, offset);
    return loc;
}

TokenReader::Tokens TokenReader::tokens(CXCursor cursor, bool keep_comments) {
    const Api& a = api();
    CXSourceRange extent = a.clang_getCursorExtent(cursor);
    CXSourceLocation begin = a.clang_getRangeStart(extent), end = a.clang_getRangeEnd(extent);
    const Bound b = expansion_of(a, begin), e = expansion_of(a, end);
    std::optional<TokenCache::Key> key;
    if (cache_ && b.file && e.file && a.clang_File_isEqual(b.file, e.file)) {
        CXFileUniqueID id;
        if (a.clang_getFileUniqueID(b.file, &id) == 0) {
            key = TokenCache::Key{{id.data[0], id.data[1], id.data[2]}, b.offset, e.offset, keep_comments};
            if (auto hit = cache_->find(*key)) return hit;
        }
    }
    // A bound inside a macro is taken at the place where the macro is used: libclang tokenizes
    // between the spelling places of the bounds, and a bound spelled in a macro definition lies
    // in the header that defines the macro, or earlier in the same file.
    if (is_macro_location(begin) && b.file) begin = file_location(b.file, b.offset);
    if (is_macro_location(end) && e.file) end = file_location(e.file, e.offset);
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
