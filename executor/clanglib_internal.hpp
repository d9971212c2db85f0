#pragma once
// libclang through its C API, loaded once per process from the library CMake found (the setting
// TARNIXER_LIBCLANG names another file). A failed load is retried by the next caller, so every
// parse after a failure fails the same way until the library can be loaded. Parses run on the
// calling thread where new threads get stacks of 8 MiB (LIBCLANG_NOTHREADS, set on loading).
#include <clang-c/Index.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "executor/shardmap_internal.hpp"

namespace executor::clanglib {

// clang-format off
#define EXECUTOR_CLANG_FUNCTIONS(X)                                                                         \
    X(clang_createIndex) X(clang_disposeIndex) X(clang_parseTranslationUnit) X(clang_disposeTranslationUnit) \
    X(clang_getNumDiagnostics) X(clang_getDiagnostic) X(clang_getDiagnosticSpelling) X(clang_disposeDiagnostic) \
    X(clang_getTranslationUnitCursor) X(clang_visitChildren) X(clang_getCursorSpelling) X(clang_getCursorKind) \
    X(clang_getCursorLocation) X(clang_getExpansionLocation) X(clang_getFileName) X(clang_getCString)          \
    X(clang_disposeString) X(clang_getCursorExtent) X(clang_tokenize) X(clang_getTokenKind)                    \
    X(clang_getTokenSpelling) X(clang_disposeTokens) X(clang_getCursorType) X(clang_getTypeSpelling)           \
    X(clang_getPointeeType) X(clang_getTypeDeclaration) X(clang_getTypedefName) X(clang_getCursorResultType)   \
    X(clang_Cursor_getNumArguments) X(clang_Cursor_getArgument) X(clang_getCursorDisplayName)                 \
    X(clang_Type_getSizeOf) X(clang_Type_getAlignOf) X(clang_Type_getOffsetOf)                                 \
    X(clang_getEnumConstantDeclValue) X(clang_getEnumConstantDeclUnsignedValue) X(clang_getEnumDeclIntegerType) \
    X(clang_getTypedefDeclUnderlyingType) X(clang_getCursorUSR) X(clang_getRangeStart) X(clang_getRangeEnd)      \
    X(clang_getRange) X(clang_getLocationForOffset) X(clang_File_isEqual)   \
    X(clang_getFileUniqueID) X(clang_getInclusions) X(clang_getDiagnosticSeverity)                           \
    X(clang_getElementType) X(clang_getResultType) X(clang_getNumArgTypes) X(clang_getArgType)                 \
    X(clang_Type_getNamedType) X(clang_Type_getModifiedType) X(clang_getCanonicalType) X(clang_getFileContents) \
    X(clang_saveTranslationUnit) X(clang_getCursorPrintingPolicy) X(clang_PrintingPolicy_getProperty)        \
    X(clang_PrintingPolicy_dispose) X(clang_Cursor_getStorageClass)
// clang-format on

struct Api {
#define EXECUTOR_CLANG_POINTER(name) decltype(&::name) name = nullptr;
    EXECUTOR_CLANG_FUNCTIONS(EXECUTOR_CLANG_POINTER)
#undef EXECUTOR_CLANG_POINTER

    /// A libclang text as a std::string; the libclang text is released.
    std::string text(CXString s) const;
};

/// The bound library; throws tool::PyError with the loader's message when it cannot be loaded.
const Api& api();

/// The library file that api() loads.
std::string library_path();

/// The directory of the compiler's built-in headers (stddef.h and friends).
std::string builtin_include_dir();

/// An index for the calling thread's parses; released with the object. With `local_only`, a
/// unit parsed through a precompiled file enumerates only its own declarations.
class Index {
public:
    explicit Index(bool local_only = false);
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    CXIndex get() const { return index_; }

private:
    CXIndex index_ = nullptr;
};

/// libclang fills some process-wide state lazily on its first parse, and parsers started
/// together would race on it: every parse holds one of these, which waits for the process's
/// first parse to end (done() or the end of the object).
class FirstParseGuard {
public:
    FirstParseGuard();
    ~FirstParseGuard() { done(); }
    FirstParseGuard(const FirstParseGuard&) = delete;
    FirstParseGuard& operator=(const FirstParseGuard&) = delete;
    void done();

private:
    std::unique_lock<std::mutex> lock_;
};

/// How many units TranslationUnit parsed in this process so far.
size_t units_parsed();

/// A parsed header, released with the object.
class TranslationUnit {
public:
    TranslationUnit(const Index& index, const std::string& path, const std::vector<std::string>& args,
                    unsigned options);
    ~TranslationUnit();
    TranslationUnit(TranslationUnit&& other) noexcept : tu_(other.tu_) { other.tu_ = nullptr; }
    TranslationUnit(const TranslationUnit&) = delete;
    TranslationUnit& operator=(const TranslationUnit&) = delete;
    CXTranslationUnit get() const { return tu_; }

private:
    CXTranslationUnit tu_ = nullptr;
};

/// The direct children of a cursor, in libclang's order.
std::vector<CXCursor> children(CXCursor parent);

/// Where the lines of files start, shared by the parse threads of one comparison: a file's lines
/// depend only on its bytes, and most files are met by many units.
class LineCache {
public:
    using Starts = std::shared_ptr<const std::vector<unsigned>>;
    struct Key {
        unsigned long long file[3];  // device, inode, modification time
        size_t size;
        bool operator==(const Key&) const = default;
    };
    Starts find(const Key& key) const { return map_.find(key).value_or(nullptr); }
    /// Stores `starts` unless another thread was first; returns what is stored.
    Starts put(const Key& key, Starts starts) { return map_.emplace(key, std::move(starts)); }

private:
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    ShardMap<Key, Starts, KeyHash> map_;
};

/// The expansion places (file and offset) of a unit's locations, as clang_getExpansionLocation
/// gives them, at a lower price: each entry of a file into the unit takes one range of libclang's
/// location encoding, so a file location inside a range met before is placed without asking
/// libclang. A range is kept only once libclang has confirmed both of its ends.
class FilePlaces {
public:
    explicit FilePlaces(CXTranslationUnit tu, LineCache* lines = nullptr) : tu_(tu), lines_(lines) {}
    struct Place {
        CXFile file = nullptr;  // none: the location lies in no file
        unsigned offset = 0;
        unsigned entry = 0;  // which entry of the file into the unit; 0 when not known
    };
    Place place(CXSourceLocation loc);
    /// The line of the location's expansion place, as libclang counts it.
    unsigned line(CXSourceLocation loc);

private:
    struct Range {
        unsigned start, end;  // the entry's first and last location, inclusive
        CXFile file;
    };
    const Range* find(unsigned raw);
    std::optional<size_t> file_size(CXFile file);
    LineCache::Starts line_starts(CXFile file, CXSourceLocation loc, unsigned offset);
    CXTranslationUnit tu_;
    LineCache* lines_;
    std::vector<Range> ranges_;  // by start; they never overlap
    size_t last_ = 0;
    // Where each line of a file starts; none where libclang is asked instead.
    std::unordered_map<CXFile, LineCache::Starts> line_starts_;
    std::unordered_map<CXFile, std::optional<size_t>> sizes_;
};

/// Tokens of extents already read, shared by the parse threads of one comparison: the tokens of
/// an extent depend only on the file's text and the offsets, so every parse that includes a
/// header reuses those of the header's declarations.
class TokenCache {
public:
    using Tokens = std::shared_ptr<const std::vector<std::string>>;
    struct Key {
        unsigned long long file[3];  // device, inode, modification time
        unsigned begin, end;
        bool keep;
        bool operator==(const Key&) const = default;
    };
    Tokens find(const Key& key) const;
    /// Stores `tokens` unless another thread was first; returns what is stored.
    Tokens put(const Key& key, Tokens tokens);

private:
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    ShardMap<Key, Tokens, KeyHash> map_;
};

/// Reads the tokens of cursors of one parsed header, through a comparison's cache when given.
class TokenReader {
public:
    using Tokens = TokenCache::Tokens;
    /// With `own_entries`, the unit read no precompiled file: every entry of it is its own.
    explicit TokenReader(CXTranslationUnit tu, TokenCache* cache = nullptr, LineCache* lines = nullptr,
                         bool own_entries = false);
    /// The spellings of the tokens of a cursor's extent as written in the parsed file, in source
    /// order; comments optionally dropped. An extent that starts or ends inside a macro expansion
    /// is taken from the place of the expansion, so `EXPORT int f(void);` gives tokens that begin
    /// with EXPORT.
    Tokens tokens(CXCursor cursor, bool keep_comments);
    /// Whether tokens(cursor, false) would give any token.
    bool has_tokens(CXCursor cursor);
    /// The places of the unit's locations, shared with the reader's caller.
    FilePlaces& places() { return places_; }

private:
    CXSourceLocation file_location(CXFile file, unsigned offset, const FilePlaces::Place& other, CXSourceLocation like);
    // Where libclang places offset 0 of a file: its first entry. `other` is a place of the same
    // extent, `like` a location of the unit.
    CXSourceLocation file_start(CXFile file, const FilePlaces::Place& other, CXSourceLocation like);
    // The entry (as FilePlaces names it) where libclang places an offset of the file.
    unsigned first_entry(CXFile file, const FilePlaces::Place& other, CXSourceLocation like);
    // How many entries of the unit hold the file.
    unsigned entry_count(CXFile file);
    // A cursor's extent and the entries libclang tokenizes its bounds in (0 where not known).
    struct Bounds {
        CXSourceLocation begin, end;
        FilePlaces::Place b, e;
        unsigned from = 0, to = 0;
    };
    Bounds bounds(CXCursor cursor);
    std::optional<TokenCache::Key> key_of(CXFile file, unsigned begin, unsigned end, bool keep_comments);
    CXTranslationUnit tu_;
    TokenCache* cache_;
    FilePlaces places_;
    std::unordered_map<CXFile, CXSourceLocation> file_starts_;
    std::unordered_map<CXFile, std::optional<CXFileUniqueID>> file_ids_;
    bool own_entries_;
    std::optional<std::unordered_map<CXFile, unsigned>> entry_counts_;
};

/// TokenReader(tu).tokens(cursor, keep_comments), without a cache.
std::vector<std::string> tokens(CXTranslationUnit tu, CXCursor cursor, bool keep_comments);

}  // namespace executor::clanglib
