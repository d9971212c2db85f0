#include "executor/clanglib.hpp"

#include <dlfcn.h>

#include <mutex>

#include "tool/exception.hpp"
#include "tool/settings.hpp"

namespace executor::clanglib {

namespace {

std::mutex load_mu;
const Api* loaded = nullptr;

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

TranslationUnit::TranslationUnit(const Index& index, const std::string& path, const std::vector<std::string>& args,
                                 unsigned options) {
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& a : args) argv.push_back(a.c_str());
    tu_ = api().clang_parseTranslationUnit(index.get(), path.c_str(), argv.data(), static_cast<int>(argv.size()),
                                           nullptr, 0, options);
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

/// A location as the place of its expansion in the parsed file: a location inside a macro becomes
/// the place where the macro is used; a location in a file stays where it is. libclang tokenizes
/// between the spelling places of the bounds, and a bound spelled in a macro definition lies in
/// the header that defines the macro, or earlier in the same file.
CXSourceLocation as_written(const Api& a, CXTranslationUnit tu, CXSourceLocation loc) {
    CXFile file = nullptr;
    unsigned line = 0, col = 0, offset = 0;
    a.clang_getExpansionLocation(loc, &file, &line, &col, &offset);
    if (!file) return loc;
    return a.clang_getLocationForOffset(tu, file, offset);
}

}  // namespace

std::vector<std::string> tokens(CXTranslationUnit tu, CXCursor cursor, bool keep_comments) {
    const Api& a = api();
    CXSourceRange extent = a.clang_getCursorExtent(cursor);
    CXSourceRange written = a.clang_getRange(as_written(a, tu, a.clang_getRangeStart(extent)),
                                             as_written(a, tu, a.clang_getRangeEnd(extent)));
    CXToken* toks = nullptr;
    unsigned n = 0;
    a.clang_tokenize(tu, written, &toks, &n);
    std::vector<std::string> out;
    out.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        if (!keep_comments && a.clang_getTokenKind(toks[i]) == CXToken_Comment) continue;
        out.push_back(a.text(a.clang_getTokenSpelling(tu, toks[i])));
    }
    if (toks) a.clang_disposeTokens(tu, toks, n);
    return out;
}

}  // namespace executor::clanglib
