// The forced includes of every header parse, precompiled once per process and set of parse
// options: most of a small header's parse is otherwise the same compiler headers again.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "collector/unpackdir.hpp"
#include "executor/clanglib.hpp"
#include "executor/hdrdiff_internal.hpp"
#include "tool/fileio.hpp"
#include "tool/ospath.hpp"
#include "tool/pyregex.hpp"
#include "tool/settings.hpp"

namespace executor::detail {

namespace {

std::unique_ptr<ForcedPch> build(const std::vector<std::string>& options, const std::string& dir, size_t number) {
    const clanglib::Api& a = clanglib::api();
    // The forced includes in front that the compiler's folder holds go into the file; the rest
    // stay forced includes of every parse, looked up there as before.
    const std::string builtin = clanglib::builtin_include_dir();
    std::vector<std::string> args;
    std::set<std::string> names;
    bool in_front = true;
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i] == "-include" && i + 1 < options.size()) {
            const std::string& inc = options[++i];
            // A precompiled `bool` macro does not make libclang spell _Bool as bool, as the
            // same macro read from its header does: stdbool.h and what follows stay parsed.
            in_front = in_front && inc != "stdbool.h" && tool::ospath::lexists(builtin + "/" + inc);
            if (!in_front) continue;
            names.insert(inc);
            args.push_back("-include");
            args.push_back(inc);
            continue;
        }
        args.push_back(options[i]);
    }
    if (names.empty()) return nullptr;
    const std::string main_file = dir + "/forced-" + std::to_string(number) + ".h";
    const std::string pch_file = dir + "/forced-" + std::to_string(number) + ".pch";
    std::ofstream(main_file).flush();
    clanglib::Index index;
    clanglib::FirstParseGuard guard;
    clanglib::TranslationUnit tu(index, main_file, args,
                                 CXTranslationUnit_SkipFunctionBodies | CXTranslationUnit_Incomplete |
                                     CXTranslationUnit_ForSerialization);
    guard.done();
    // A forced include that warns or fails is parsed as before, where its diagnostics are seen.
    if (a.clang_getNumDiagnostics(tu.get()) != 0) return nullptr;
    auto made = std::make_unique<ForcedPch>();
    for (auto& file : inclusions(a, tu.get()))
        if (file != main_file) made->files.insert(file);
    std::vector<std::string> files(made->files.begin(), made->files.end());
    if (!looked_up_names(files, names)) return nullptr;
    if (a.clang_saveTranslationUnit(tu.get(), pch_file.c_str(), 0) != CXSaveError_None) return nullptr;
    made->path = pch_file;
    made->names.assign(names.begin(), names.end());
    return made;
}

}  // namespace

bool looked_up_names(const std::vector<std::string>& files, std::set<std::string>& names) {
    static const tool::PyRegex directive(R"(^\s*#\s*include(_next)?\b\s*(.?))", false);
    static const tool::PyRegex name(
        R"(__has_include(_next)?\s*\(\s*[<"]([^>"]*)[>"]|#\s*include(_next)?\s*[<"]([^>"]*)[>"])", false);
    for (const auto& file : files) {
        std::string body;
        try {
            body = tool::read_file(file);
        } catch (const std::exception&) {
            return false;
        }
        std::istringstream lines(body);
        for (std::string line; std::getline(lines, line);) {
            const auto m = directive.search(line);
            if (m && (*m)[2] != "<" && (*m)[2] != "\"") return false;
        }
        // An unset group reads as empty: the other alternative's name is then the one found.
        for (const auto& g : name.finditer(body)) names.insert(!g[2].empty() ? g[2] : g[4]);
    }
    return true;
}

const ForcedPch* forced_pch(const std::vector<std::string>& options) {
    static std::mutex mu;
    static std::unique_ptr<collector::UnpackDir> dir;
    static std::map<std::vector<std::string>, std::unique_ptr<ForcedPch>> made;
    std::lock_guard lk(mu);
    auto it = made.find(options);
    if (it != made.end()) return it->second.get();
    std::unique_ptr<ForcedPch> pch;
    try {
        if (!dir) dir = collector::UnpackDir::create(tool::settings::system_path("/tmp"), "hdrdiff_pch_", "");
        pch = build(options, dir->path(), made.size());
    } catch (const std::exception&) {
        pch = nullptr;  // parsed as before
    }
    return made.emplace(options, std::move(pch)).first->second.get();
}

bool ForcedPch::shadowed_by(const std::string& dir) const {
    for (const auto& name : names)
        if (tool::ospath::lexists(dir + "/" + name)) return true;
    return false;
}

std::vector<std::string> inclusions(const clanglib::Api& a, CXTranslationUnit tu) {
    std::vector<std::string> files;
    a.clang_getInclusions(
        tu,
        [](CXFile file, CXSourceLocation*, unsigned, CXClientData data) {
            static_cast<std::vector<std::string>*>(data)->push_back(clanglib::api().text(clanglib::api().clang_getFileName(file)));
        },
        &files);
    return files;
}

}  // namespace executor::detail
