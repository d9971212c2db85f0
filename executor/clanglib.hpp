#pragma once
// libclang through its C API, loaded once per process from the library CMake found (the setting
// TARNIXER_LIBCLANG names another file). A failed load is retried by the next caller, so every
// parse after a failure fails the same way until the library can be loaded. Parses run on the
// calling thread where new threads get stacks of 8 MiB (LIBCLANG_NOTHREADS, set on loading).
#include <clang-c/Index.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "executor/shardmap.hpp"

namespace executor::clanglib {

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
    X(clang_Type_getNamedType) X(clang_Type_getModifiedType) X(clang_getCanonicalType)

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

/// An index for the calling thread's parses; released with the object.
class Index {
public:
    Index();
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
    explicit TokenReader(CXTranslationUnit tu, TokenCache* cache = nullptr);
    /// The spellings of the tokens of a cursor's extent as written in the parsed file, in source
    /// order; comments optionally dropped. An extent that starts or ends inside a macro expansion
    /// is taken from the place of the expansion, so `EXPORT int f(void);` gives tokens that begin
    /// with EXPORT.
    Tokens tokens(CXCursor cursor, bool keep_comments);

private:
    CXSourceLocation file_location(CXFile file, unsigned offset);
    CXTranslationUnit tu_;
    TokenCache* cache_;
    std::unordered_map<CXFile, CXSourceLocation> file_starts_;
};

/// TokenReader(tu).tokens(cursor, keep_comments), without a cache.
std::vector<std::string> tokens(CXTranslationUnit tu, CXCursor cursor, bool keep_comments);

}  // namespace executor::clanglib
