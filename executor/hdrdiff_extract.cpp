// Declaration extraction: every package header is parsed by libclang as a translation unit of
// its own, and the top-level declarations that lie in the package's headers become records.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "executor/clanglib.hpp"
#include "executor/hdrdiff.hpp"
#include "executor/hdrdiff_internal.hpp"
#include "executor/shardmap.hpp"
#include "tool/exception.hpp"
#include "tool/fileio.hpp"
#include "tool/orderedtasks.hpp"
#include "tool/pytext.hpp"

namespace executor {

namespace {

using clanglib::Api;

/// The file that holds a cursor's location (its expansion place), or nothing.
std::optional<std::string> cursor_file(const Api& a, CXCursor c) {
    CXFile file = nullptr;
    unsigned line = 0, col = 0, off = 0;
    a.clang_getExpansionLocation(a.clang_getCursorLocation(c), &file, &line, &col, &off);
    if (!file) return std::nullopt;
    return a.text(a.clang_getFileName(file));
}

[[noreturn]] void no_file() { throw tool::PyError("'NoneType' object has no attribute 'name'"); }

/// A tag declared without a name but given one by a type definition. libclang 16 spells such a
/// tag by that name; the comparison relies on the older spelling with the place of definition,
/// which lets the type definition rename the record (see the typedef handler).
bool typedef_named_anonymous_tag(const Api& a, CXCursor c) {
    CXCursorKind k = a.clang_getCursorKind(c);
    if (k != CXCursor_StructDecl && k != CXCursor_EnumDecl && k != CXCursor_UnionDecl) return false;
    std::string usr = a.text(a.clang_getCursorUSR(c));
    return usr.find("@SA@") != std::string::npos || usr.find("@EA@") != std::string::npos ||
           usr.find("@UA@") != std::string::npos;
}

std::string decl_spelling(const Api& a, CXCursor c) {
    if (!typedef_named_anonymous_tag(a, c)) return a.text(a.clang_getCursorSpelling(c));
    CXFile file = nullptr;
    unsigned line = 0, col = 0, off = 0;
    a.clang_getExpansionLocation(a.clang_getCursorLocation(c), &file, &line, &col, &off);
    CXCursorKind k = a.clang_getCursorKind(c);
    std::string word = k == CXCursor_StructDecl ? "struct" : k == CXCursor_EnumDecl ? "enum" : "union";
    std::string where = file ? a.text(a.clang_getFileName(file)) : "";
    return word + " (unnamed at " + where + ":" + std::to_string(line) + ":" + std::to_string(col) + ")";
}

std::string typedef_name(const Api& a, CXType t) { return a.text(a.clang_getTypedefName(t)); }

std::pair<std::string, std::string> pointer_base(const Api& a, CXType t) {
    while (t.kind == CXType_Pointer) t = a.clang_getPointeeType(t);
    std::string base = t.kind == CXType_Elaborated ? decl_spelling(a, a.clang_getTypeDeclaration(t))
                                                   : a.text(a.clang_getTypeSpelling(t));
    return {base, typedef_name(a, t).empty() ? "true" : "false"};
}

/// Whether `node` (of type `type`, in `file`) is unnamed: libclang spells such a declaration or
/// its type with its file's name. The type's spelling, when it was needed, is left in
/// `type_spelling`.
bool unnamed_in(const Api& a, CXCursor node, const std::string& file, CXType type,
                std::optional<std::string>& type_spelling) {
    if (a.text(a.clang_getCursorSpelling(node)).find(file) != std::string::npos) return true;
    type_spelling = a.text(a.clang_getTypeSpelling(type));
    return type_spelling->find(file) != std::string::npos;
}

bool unnamed(const Api& a, CXCursor node) {
    auto file = cursor_file(a, node);
    if (!file) no_file();
    std::optional<std::string> type_spelling;
    return unnamed_in(a, node, *file, a.clang_getCursorType(node), type_spelling);
}

// libclang spells a type by recursing through its parts: one nested deeper than any real header
// nests (a hostile header's ten thousand '*') would overflow the stack and end the process, so
// its header fails alone instead. Walked without recursion, the parts bounded too.
constexpr size_t kTypeDepth = 1000;
constexpr size_t kTypeParts = 100000;

void check_type_depth(const Api& a, CXType top) {
    std::vector<std::pair<CXType, size_t>> todo{{top, 0}};
    size_t parts = 0;
    while (!todo.empty()) {
        const auto [t, depth] = todo.back();
        todo.pop_back();
        if (depth > kTypeDepth || ++parts > kTypeParts) throw tool::PyError("maximum recursion depth exceeded");
        switch (t.kind) {
            case CXType_Pointer: case CXType_BlockPointer: case CXType_LValueReference:
            case CXType_RValueReference: case CXType_MemberPointer:
                todo.push_back({a.clang_getPointeeType(t), depth + 1});
                break;
            case CXType_ConstantArray: case CXType_IncompleteArray: case CXType_VariableArray:
            case CXType_DependentSizedArray: case CXType_Vector: case CXType_ExtVector: case CXType_Complex:
                todo.push_back({a.clang_getElementType(t), depth + 1});
                break;
            case CXType_FunctionProto: case CXType_FunctionNoProto: {
                todo.push_back({a.clang_getResultType(t), depth + 1});
                const int n = a.clang_getNumArgTypes(t);
                for (int i = 0; i < n; ++i) todo.push_back({a.clang_getArgType(t, static_cast<unsigned>(i)), depth + 1});
                break;
            }
            case CXType_Elaborated: todo.push_back({a.clang_Type_getNamedType(t), depth + 1}); break;
            case CXType_Attributed: todo.push_back({a.clang_Type_getModifiedType(t), depth + 1}); break;
            case CXType_Unexposed: {  // parentheses among others: their canonical form shows the rest
                const CXType c = a.clang_getCanonicalType(t);
                if (c.kind != CXType_Unexposed && c.kind != CXType_Invalid) todo.push_back({c, depth + 1});
                break;
            }
            default: break;  // a name: spelled without its parts
        }
    }
}

// Why tokens could not be read as a type: the name is not among them, or a list ran short.
enum class TokenFault { none, name_missing, index };

std::optional<TypeResult> tokens_type(const std::vector<std::string>& tokens, const std::string& name,
                                      const std::string& spelling, const std::string& compare_t, TokenFault& fault);

std::string fault_text(TokenFault fault, const std::string& name) {
    return fault == TokenFault::name_missing ? tool::py_repr(name) + " is not in list" : "list index out of range";
}

TypeResult type_compare_impl(const Api& a, const std::vector<std::string>& tokens, const std::string& name,
                             CXType n_type, const std::string& compare_t, detail::LogSink& log,
                             const std::string* known_spelling = nullptr) {
    std::string spelling = known_spelling ? *known_spelling : a.text(a.clang_getTypeSpelling(n_type));
    // Most parameters fail the token path; no exception is made for them.
    TokenFault fault = TokenFault::none;
    if (auto rebuilt = tokens_type(tokens, name, spelling, compare_t, fault)) return *rebuilt;
    if (fault != TokenFault::none && log.wants_debug()) log.debug("tokens parse error: " + fault_text(fault, name));
    TypeResult r;
    r.node_type = spelling;
    if (n_type.kind == CXType_Pointer) {
        std::tie(r.base_type, r.is_base) = pointer_base(a, n_type);
        return r;
    }
    r.base_type = n_type.kind == CXType_Elaborated ? decl_spelling(a, a.clang_getTypeDeclaration(n_type)) : spelling;
    r.is_base = typedef_name(a, n_type).empty() ? "true" : "false";
    return r;
}

/// ^\s*int\s*\*\s*$ on a type spelling.
bool is_plain_int_pointer(const std::string& s) {
    std::string t = tool::py_strip(s);
    if (t.compare(0, 3, "int") != 0 || t.empty() || t.back() != '*') return false;
    return tool::py_strip(t.substr(3, t.size() - 4)).empty();
}

bool all_upper(const std::string& token) {
    bool cased = false;
    for (unsigned char c : token) {
        if (c >= 'a' && c <= 'z') return false;
        if (c >= 'A' && c <= 'Z') cased = true;
    }
    return cased;
}

// One entry a parse stores; applied to the tables in header order. A structure or function
// whose value a later header replaces keeps its key's place with no value (monostate).
struct Action {
    enum Kind { kType, kVar, kFunc, kTypedef } kind;
    std::string key;
    std::variant<std::monostate, TypeNode, BaseNodeData, FuncNodeData> value;
    bool rename_candidate = false;  // typedef: its file's name occurs in its base type
};

// The keys of type and function entries that headers later in the list stored, published as
// their walks end. Most declarations are met again in every header that includes theirs, and
// only the last header's value stays in the tables: an earlier parse stores the key alone (a
// stand-in), only while debug lines are dropped, which the skipped type texts could have written.
// A type definition may rename an unnamed type's stand-in: the later header renames the value
// that replaces it in the same way, or the stand-in is left over at the end and the headers are
// read again without stand-ins. Type keys are skipped only where every header name holds a '/',
// so that no named type's key can hold a header's name and be renamed.
class LaterWrites {
public:
    LaterWrites(const std::vector<std::string>& headers, bool enabled) : enabled_(enabled) {
        for (const auto& h : headers)
            if (h.find('/') == std::string::npos) type_keys_ = false;
    }
    bool replaced(size_t job, Action::Kind kind, const std::string& key) const {
        if (!enabled_) return false;
        if (kind == Action::kType && !type_keys_) return false;
        auto at = (kind == Action::kType ? type_ : func_).find(key);
        return at && *at > job;
    }
    void publish(size_t job, const std::vector<Action>& actions) {
        if (!enabled_) return;
        for (const auto& act : actions) {
            if (act.kind != Action::kType && act.kind != Action::kFunc) continue;
            // A stand-in's key is already held by a later header.
            if (std::holds_alternative<std::monostate>(act.value)) continue;
            (act.kind == Action::kType ? type_ : func_).update(act.key, [&](size_t& at) { at = std::max(at, job); });
        }
    }

private:
    bool enabled_;
    bool type_keys_ = true;  // every header name holds a '/', which no plain type name does
    ShardMap<std::string, size_t> type_, func_;
};

using detail::ParseJob;

// A header is parsed through its side's shared prefix where it has one and the unit then reads
// as its full parse; in full otherwise (`through` tells which).
clanglib::TranslationUnit parse(const clanglib::Index& index, const ParseJob& job, const detail::Prefixes* prefixes,
                                size_t i, bool& through) {
    through = false;
    if (prefixes)
        if (auto args = prefixes->args_for(i, job.args)) {
            try {
                clanglib::TranslationUnit tu(index, job.path, *args, detail::kParseOptions);
                if (prefixes->sound(i, tu.get())) {
                    through = true;
                    return tu;
                }
            } catch (const std::exception&) {
                // libclang gave no unit: the full parse says what it says.
            }
        }
    return clanglib::TranslationUnit(index, job.path, job.args, detail::kParseOptions);
}

struct ParseOutcome {
    std::vector<Action> actions;
    detail::LogSink log{true};
    std::exception_ptr error;
};

// What the declarations of a precompiled prefix give in the walk of a unit on top of it where a
// later header replaces every structure, enumeration and function they name: stand-ins for those
// (their keys listed), and the records of type definitions and variables, which read the same
// whatever the unit adds. Made once from the prefix's own unit; a unit whose walk could read
// them otherwise (an enumeration that warns, a variable whose type the unit may complete, a
// failure) gets none and walks them itself.
struct PrefixSummary {
    std::vector<Action> actions;
    std::vector<std::pair<Action::Kind, std::string>> keys;
    bool usable = true;
};

class TuWalker {
public:
    TuWalker(const Api& a, CXTranslationUnit tu, const std::unordered_set<std::string>& headers,
             const std::string& split_flag, clanglib::TokenCache& cache, clanglib::LineCache& lines, ParseOutcome& out,
             const LaterWrites& later, size_t job, PrefixSummary* summary = nullptr)
        : a_(a),
          tu_(tu),
          headers_(headers),
          split_flag_(split_flag),
          reader_(tu, &cache, &lines),
          out_(out),
          later_(later),
          job_(job),
          summary_(summary) {}

    void walk() {
        const std::vector<CXCursor> nodes = clanglib::children(a_.clang_getTranslationUnitCursor(tu_));
        out_.actions.reserve(out_.actions.size() + nodes.size());
        for (CXCursor node : nodes) {
            // Most declarations of a unit lie in files that are not compared: their file is
            // placed before anything else is asked of them.
            const File* file = file_of(node);
            if (!file || !file->header) continue;
            std::string spelling = decl_spelling(a_, node);
            if (spelling.empty()) continue;
            check_depth(a_.clang_getCursorType(node));
            switch (a_.clang_getCursorKind(node)) {
                case CXCursor_FunctionDecl: function(node, spelling); break;
                case CXCursor_VarDecl: variable(node, spelling); break;
                case CXCursor_StructDecl: structure(node, spelling); break;
                case CXCursor_EnumDecl: enumeration(node, spelling); break;
                case CXCursor_TypedefDecl: type_definition(node, spelling); break;
                default: break;  // unions at top level and everything else are not compared
            }
        }
    }

private:
    // A file of the unit as the records name it; a unit meets the same few files for
    // thousands of declarations.
    struct File {
        std::string name;  // as libclang gives it
        bool header;       // one of the package's headers
        std::string cut;   // from the split mark on, as locations show it
    };

    const File* file_of(CXCursor c) {
        const CXFile file = reader_.places().place(a_.clang_getCursorLocation(c)).file;
        if (!file) return nullptr;
        auto it = files_.find(file);
        if (it == files_.end()) {
            File f;
            f.name = a_.text(a_.clang_getFileName(file));
            f.header = headers_.count(f.name) > 0;
            size_t at = f.name.rfind(split_flag_);
            f.cut = at != std::string::npos ? f.name.substr(at + split_flag_.size()) : f.name;
            it = files_.emplace(file, std::move(f)).first;
        }
        return &it->second;
    }

    std::string location(CXCursor c) {
        const File* file = file_of(c);
        if (!file) no_file();
        return file->cut + ":" + std::to_string(reader_.places().line(a_.clang_getCursorLocation(c)));
    }

    // As `unnamed`, the file's name taken from the unit's files.
    bool unnamed_here(CXCursor node, CXType type, std::optional<std::string>& type_spelling) {
        const File* file = file_of(node);
        if (!file) no_file();
        return unnamed_in(a_, node, file->name, type, type_spelling);
    }

    TypeResult type_of(const std::vector<std::string>& tokens, const std::string& name, CXType t,
                       const char* compare_t) {
        return type_compare_impl(a_, tokens, name, t, compare_t, out_.log);
    }

    void function(CXCursor node, const std::string& name) {
        if (replaced(Action::kFunc, name)) {
            if (reader_.has_tokens(node)) out_.actions.push_back({Action::kFunc, name, std::monostate{}});
            return;
        }
        auto node_tokens = reader_.tokens(node, false);
        if (node_tokens->empty()) return;
        std::vector<BaseNodeData> arguments;
        bool rebuilt = false;
        int n = a_.clang_Cursor_getNumArguments(node);
        for (int i = 0; i < n; ++i) {
            CXCursor arg = a_.clang_Cursor_getArgument(node, static_cast<unsigned>(i));
            auto r = type_of(*reader_.tokens(arg, false), a_.text(a_.clang_getCursorSpelling(arg)),
                             a_.clang_getCursorType(arg), "arg");
            if (r.is_undefine) rebuilt = true;
            arguments.emplace_back(r.node_type, r.base_type, r.is_base);
        }
        std::string display;
        if (rebuilt) {
            std::vector<std::string> args_type;
            for (const auto& arg : arguments) args_type.push_back(arg.d_type);
            display = name + "(" + tool::py_join(args_type, ", ") + ")";
        } else {
            display = a_.text(a_.clang_getCursorDisplayName(node));
        }
        auto r = type_of(*node_tokens, name, a_.clang_getCursorResultType(node), "ret");
        BaseNodeData result(r.node_type, r.base_type, r.is_base);
        std::string n_d = result.d_type + " " + display;
        out_.actions.push_back({Action::kFunc, name,
                                FuncNodeData(std::move(arguments), std::move(result), n_d, location(node))});
    }

    void variable(CXCursor node, const std::string& name) {
        const CXType type = a_.clang_getCursorType(node);
        // A tentative definition of an array without size is completed by the end of its unit.
        if (summary_ && type.kind == CXType_IncompleteArray && a_.clang_Cursor_getStorageClass(node) != CX_SC_Extern)
            summary_->usable = false;
        std::optional<std::string> type_spelling;
        if (unnamed_here(node, type, type_spelling)) return;
        auto r = type_compare_impl(a_, {}, name, type, "arg", out_.log, type_spelling ? &*type_spelling : nullptr);
        out_.actions.push_back({Action::kVar, name, BaseNodeData(r.node_type, r.base_type, r.is_base, location(node))});
    }

    void structure(CXCursor node, const std::string& name) {
        if (replaced(Action::kType, name)) {
            out_.actions.push_back({Action::kType, name, std::monostate{}});
            return;
        }
        CXType st = a_.clang_getCursorType(node);
        std::vector<FieldNodeData> mem;
        for (CXCursor field : clanglib::children(node)) {
            const CXType ft = a_.clang_getCursorType(field);
            check_depth(ft);
            std::optional<std::string> ft_spelling;
            if (unnamed_here(field, ft, ft_spelling)) continue;
            if (a_.clang_getCursorKind(field) != CXCursor_FieldDecl) continue;
            std::string f_name = a_.text(a_.clang_getCursorSpelling(field));
            auto r = type_compare_impl(a_, *reader_.tokens(field, true), f_name, ft, "arg", out_.log,
                                       ft_spelling ? &*ft_spelling : nullptr);
            long long f_offset = a_.clang_Type_getOffsetOf(st, f_name.c_str());
            long long f_size = a_.clang_Type_getSizeOf(ft);
            mem.emplace_back(f_name, f_offset, f_size, r.node_type, r.base_type, r.is_base, location(field));
        }
        long long n_size = a_.clang_Type_getSizeOf(st);
        long long n_align = a_.clang_Type_getAlignOf(st);
        out_.actions.push_back(
            {Action::kType, name, TypeNode(StructNodeData(std::move(mem), n_size, n_align, location(node), "struct"))});
    }

    EnumValue enum_value(CXCursor c) const {
        if (a_.clang_getCursorKind(c) != CXCursor_EnumConstantDecl) throw tool::PyError("");
        CXType t = a_.clang_getCursorType(c);
        if (t.kind == CXType_Enum) t = a_.clang_getEnumDeclIntegerType(a_.clang_getTypeDeclaration(t));
        switch (t.kind) {
            case CXType_Char_U: case CXType_UChar: case CXType_Char16: case CXType_Char32: case CXType_UShort:
            case CXType_UInt: case CXType_ULong: case CXType_ULongLong: case CXType_UInt128:
                return static_cast<EnumValue>(a_.clang_getEnumConstantDeclUnsignedValue(c));
            default:
                return static_cast<EnumValue>(a_.clang_getEnumConstantDeclValue(c));
        }
    }

    void enumeration(CXCursor node, const std::string& name) {
        // Only a child that is no enumeration constant costs a warning line: an enumeration
        // without one may be left to the later header.
        if (replaced(Action::kType, name)) {
            bool constants_only = true;
            a_.clang_visitChildren(
                node,
                [](CXCursor c, CXCursor, CXClientData all) {
                    if (clanglib::api().clang_getCursorKind(c) == CXCursor_EnumConstantDecl)
                        return CXChildVisit_Continue;
                    *static_cast<bool*>(all) = false;
                    return CXChildVisit_Break;
                },
                &constants_only);
            if (constants_only) {
                out_.actions.push_back({Action::kType, name, std::monostate{}});
                return;
            }
        }
        if (summary_) summary_->usable = false;  // a warning, or a value a later header does not replace
        OrderedMap<MemNodeData> mem;
        long long n_size = a_.clang_Type_getSizeOf(a_.clang_getCursorType(node));
        std::string n_location = location(node);
        for (CXCursor field : clanglib::children(node)) {
            std::string f_name = a_.text(a_.clang_getCursorSpelling(field));
            try {
                std::string spelling = a_.text(a_.clang_getTypeSpelling(a_.clang_getCursorType(field)));
                EnumValue value = enum_value(field);
                mem.set(f_name, MemNodeData(spelling, value, location(field)));
            } catch (const std::exception& e) {
                out_.log.warn("node " + name + " mem " + f_name + " parser error: " + e.what());
            }
        }
        out_.actions.push_back({Action::kType, name, TypeNode(EnumNodeData(std::move(mem), n_size, n_location, "enum"))});
    }

    void type_definition(CXCursor node, const std::string& name) {
        check_depth(a_.clang_getTypedefDeclUnderlyingType(node));
        auto r = type_of({}, name, a_.clang_getTypedefDeclUnderlyingType(node), "arg");
        const File* file = file_of(node);
        if (!file) no_file();
        Action act{Action::kTypedef, name, BaseNodeData("", r.base_type, r.is_base, location(node))};
        act.rename_candidate = r.base_type.find(file->name) != std::string::npos;
        out_.actions.push_back(std::move(act));
    }

    // A type met again in the unit (the same function signature, say) was measured already.
    void check_depth(CXType type) {
        if (depth_checked_.insert(type.data[0]).second) check_type_depth(a_, type);
    }

    // Whether a later header stores `key`: as far as a summary goes, every later header does.
    bool replaced(Action::Kind kind, const std::string& key) {
        if (!summary_) return later_.replaced(job_, kind, key);
        summary_->keys.emplace_back(kind, key);
        return true;
    }

    const Api& a_;
    CXTranslationUnit tu_;
    const std::unordered_set<std::string>& headers_;
    const std::string& split_flag_;
    clanglib::TokenReader reader_;
    ParseOutcome& out_;
    const LaterWrites& later_;
    size_t job_;
    PrefixSummary* summary_;
    std::unordered_map<CXFile, File> files_;
    std::unordered_set<const void*> depth_checked_;
};

// Keys that hold the stand-in of a value a later header replaces: none is left at the end.
struct Pending {
    std::unordered_set<std::string> type, func;
};

void apply(DeclTables& t, Action& act, Pending& pending) {
    const bool stand_in = std::holds_alternative<std::monostate>(act.value);
    switch (act.kind) {
        case Action::kType:
            if (stand_in) {
                t.type_define.set(act.key, TypeNode(StructNodeData({}, 0, 0, "")));
                pending.type.insert(act.key);
            } else {
                t.type_define.set(act.key, std::get<TypeNode>(std::move(act.value)));
                pending.type.erase(act.key);
            }
            break;
        case Action::kVar: t.var_define.set(act.key, std::get<BaseNodeData>(std::move(act.value))); break;
        case Action::kFunc:
            if (stand_in) {
                t.func_define.set(act.key, FuncNodeData({}, BaseNodeData(), "", ""));
                pending.func.insert(act.key);
            } else {
                t.func_define.set(act.key, std::get<FuncNodeData>(std::move(act.value)));
                pending.func.erase(act.key);
            }
            break;
        case Action::kTypedef: {
            auto rec = std::get<BaseNodeData>(std::move(act.value));
            // An unnamed structure or enumeration defined by this very type definition takes its name.
            if (act.rename_candidate) {
                if (const TypeNode* unnamed_node = t.type_define.find(rec.base_type)) {
                    TypeNode moved = *unnamed_node;
                    t.type_define.set(act.key, std::move(moved));
                    t.type_define.erase(rec.base_type);
                    if (pending.type.erase(rec.base_type)) pending.type.insert(act.key);
                    else pending.type.erase(act.key);
                    break;
                }
            }
            t.typedef_define.set(act.key, std::move(rec));
            break;
        }
    }
}

}  // namespace

namespace {

std::optional<TypeResult> tokens_type(const std::vector<std::string>& tokens, const std::string& name,
                                      const std::string& spelling, const std::string& compare_t, TokenFault& fault) {
    if (tokens.empty() || tokens.front() == "extern") return std::nullopt;
    auto last = std::find(tokens.rbegin(), tokens.rend(), name);
    if (last == tokens.rend()) {
        fault = TokenFault::name_missing;
        return std::nullopt;
    }
    std::vector<std::string> head(tokens.begin(), last.base() - 1);
    if (tool::py_join(head, " ") == spelling || !is_plain_int_pointer(spelling)) return std::nullopt;
    if (head.empty()) {
        fault = TokenFault::index;
        return std::nullopt;
    }
    if (head.back() == "int" || std::find(head.begin(), head.end(), ";") != head.end()) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& tok : head) {
        if (compare_t == "ret" && all_upper(tok)) continue;
        if (tok == "*") {
            if (kept.empty()) {
                fault = TokenFault::index;
                return std::nullopt;
            }
            if (kept.back() == "*") {
                kept.back() = "**";
                continue;
            }
        }
        kept.push_back(tok);
    }
    TypeResult r;
    r.is_undefine = 1;
    r.node_type = tool::py_join(kept, " ");
    std::string base = tool::py_replace(r.node_type, "*", "");
    base = tool::py_replace(base, "enum", "");
    base = tool::py_replace(base, "struct", "");
    r.base_type = tool::py_strip(base);
    r.is_base = "false";
    return r;
}


// ---------------------------------------------------------------- the memo of the first side

// libclang spells an unnamed type with the full name of its file, that is with the package's
// folder: it is cut out of every text of a record, as it is out of locations.
void cut_root(std::string& text, const std::string& root) {
    if (text.find(root) != std::string::npos) text = tool::py_replace(text, root, "");
}

void cut_root(BaseNodeData& r, const std::string& root) {
    for (std::string* text : {&r.d_type, &r.base_type, &r.is_base, &r.location}) cut_root(*text, root);
}

void cut_root(Action& act, const std::string& root) {
    cut_root(act.key, root);
    if (auto* node = std::get_if<TypeNode>(&act.value)) {
        if (auto* st = std::get_if<StructNodeData>(node)) {
            for (auto& f : st->fields) cut_root(f, root);
            cut_root(st->location, root);
        } else {
            auto& en = std::get<EnumNodeData>(*node);
            for (auto& [name, mem] : en.mems) {  // member names are identifiers
                cut_root(mem.base_type, root);
                cut_root(mem.location, root);
            }
            cut_root(en.location, root);
        }
    } else if (auto* rec = std::get_if<BaseNodeData>(&act.value)) {
        cut_root(*rec, root);
    } else if (auto* fn = std::get_if<FuncNodeData>(&act.value)) {
        for (auto& arg : fn->args) cut_root(arg, root);
        cut_root(fn->result, root);
        cut_root(fn->dispalyname, root);
        cut_root(fn->location, root);
    }
}

// The package folder of a side: what every header path holds up to its last split mark; empty
// when the headers do not share one.
std::string side_root(const std::vector<std::string>& headers, const std::string& split_flag) {
    std::string root;
    for (const auto& h : headers) {
        const size_t at = h.rfind(split_flag);
        if (at == std::string::npos || split_flag.empty()) return "";
        std::string mine = h.substr(0, at + split_flag.size());
        if (root.empty()) root = std::move(mine);
        else if (mine != root) return "";
    }
    return root;
}

// A parse's arguments with the package folder taken out of its search folders.
std::vector<std::string> relative_args(const std::vector<std::string>& args, const std::string& root) {
    std::vector<std::string> out = args;
    for (auto& arg : out)
        if (tool::starts_with(arg, "-I" + root)) arg = "-I\x1f" + arg.substr(2 + root.size());
    return out;
}

// Texts that make a header's declarations depend on where its files lie or on which other files
// exist: the parse is then made on each side.
bool names_its_place(const std::string& body) {
    for (const char* word : {"__FILE__", "__BASE_FILE__", "__FILE_NAME__", "__TIMESTAMP__", "__has_include"})
        if (body.find(word) != std::string::npos) return true;
    return false;
}

// What a lookup of `rel` (a path below the package folder `root`, as "/usr/include/a.h") meets,
// component by component as the system resolves it: 'm' nothing, 'f' a file, 'd' a folder, 'o'
// something else; nothing when that cannot stand for the other package's answer: a link, a file
// with a second name (the compiler takes both names as one file) or a path that leaves the folder.
std::optional<char> lookup_kind(const std::string& root, const std::string& rel) {
    std::string at = root;
    std::vector<size_t> ends;  // where `at` stood before each component taken
    size_t from = 0;
    while (from <= rel.size()) {
        size_t slash = rel.find('/', from);
        if (slash == std::string::npos) slash = rel.size();
        const std::string part = rel.substr(from, slash - from);
        const bool last = slash == rel.size();
        from = slash + 1;
        if (part.empty() || part == ".") {
            if (last) return 'd';
            continue;
        }
        if (part == "..") {
            if (ends.empty()) return std::nullopt;
            at.resize(ends.back());
            ends.pop_back();
            if (last) return 'd';
            continue;
        }
        ends.push_back(at.size());
        at += "/" + part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return 'm';
            return std::nullopt;
        }
        if (S_ISLNK(st.st_mode)) return std::nullopt;
        if (!last) {
            if (!S_ISDIR(st.st_mode)) return 'm';
            continue;
        }
        if (S_ISREG(st.st_mode)) return st.st_nlink == 1 ? std::optional<char>('f') : std::nullopt;
        return S_ISDIR(st.st_mode) ? 'd' : 'o';
    }
    return 'd';
}

}  // namespace

// The first side's parses, kept for the second side. A header is parsed once for both when its
// parse would read the same bytes through the same lookups: the same header below the package's
// folder with the same arguments but for that folder (and for search folders that hold nothing it
// looks up), every package file it read byte-identical on both sides, every name a file it read
// looks up meeting the same in every folder the lookup may search, no lookup that failed out of
// the folder and no text that names a file's place.
struct ParseMemo {
    struct Job {
        std::string path;               // below the root
        std::vector<std::string> args;  // relative_args, without the folders searched in vain
        bool usable = false;
        std::vector<std::string> files;  // package files the parse read, below the root
        std::vector<std::string> dirs;   // package folders its lookups may search, below the root
        std::vector<std::string> names;  // what the files it read look up
        std::vector<Action> actions;
        std::vector<detail::LogSink::Line> log;
    };
    bool filled = false;
    std::string root;
    std::vector<Job> jobs;
    detail::TypeMemo types_seen;                      // both sides' headers, typed by their bytes
    std::unordered_map<std::string, size_t> by_path;  // a usable job's path -> its place in jobs

    // Answers about the two packages' files, shared by the parse threads.
    std::mutex mu;
    std::unordered_map<std::string, bool> file_same, lookup_same, file_marked;
    std::unordered_map<std::string, std::optional<std::vector<std::string>>> file_names;
    std::unordered_map<std::string, std::optional<char>> kinds;
    std::string other_root;
    std::atomic<size_t> taken{0};

    template <class Map, class Compute>
    typename Map::mapped_type cached(Map& map, const std::string& key, Compute compute) {
        {
            std::lock_guard lk(mu);
            auto it = map.find(key);
            if (it != map.end()) return it->second;
        }
        auto value = compute();
        std::lock_guard lk(mu);
        return map.emplace(key, std::move(value)).first->second;
    }
    bool same_file(const std::string& rel) {
        return cached(file_same, rel, [&] {
            try {
                return tool::read_file(root + rel) == tool::read_file(other_root + rel);
            } catch (const std::exception&) {
                return false;
            }
        });
    }
    // What a lookup of `rel` below `top` (either root) meets: the same few names are looked up
    // in the same folders by most of a package's headers.
    std::optional<char> kind(const std::string& top, const std::string& rel) {
        return cached(kinds, top + '\0' + rel, [&] { return lookup_kind(top, rel); });
    }
    // `name` looked up in the folder `dir` (both below the roots).
    bool same_lookup(const std::string& dir, const std::string& name) {
        return cached(lookup_same, dir + '\0' + name, [&] {
            const std::string rel = dir + "/" + name;
            const auto mine = kind(root, rel);
            return mine && mine == kind(other_root, rel);
        });
    }
    bool marked(const std::string& rel) {
        return cached(file_marked, rel, [&] {
            try {
                return names_its_place(tool::read_file(root + rel));
            } catch (const std::exception&) {
                return true;
            }
        });
    }
    // What the file `path` looks up; nothing when that cannot be known.
    std::optional<std::vector<std::string>> names_of(const std::string& path) {
        return cached(file_names, path, [&] { return detail::looked_up_names(path); });
    }
};

std::shared_ptr<ParseMemo> new_parse_memo() { return std::make_shared<ParseMemo>(); }
size_t headers_taken(const ParseMemo& memo) { return memo.taken.load(); }

namespace {

// The folder of a path below a root ("/usr/include" of "/usr/include/a.h").
std::string parent_of(const std::string& rel) {
    const size_t at = rel.rfind('/');
    return at == std::string::npos ? "" : rel.substr(0, at);
}

// A parse's arguments without the search folders below `root` where every name it looks up
// finds nothing: such a folder could as well be missing.
std::vector<std::string> searched_args(ParseMemo& memo, const std::vector<std::string>& args, const std::string& root,
                                       const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& arg : args) {
        if (tool::starts_with(arg, "-I\x1f")) {
            const std::string dir = arg.substr(3);
            if (std::all_of(names.begin(), names.end(),
                            [&](const std::string& name) { return memo.kind(root, dir + "/" + name) == 'm'; }))
                continue;
        }
        out.push_back(arg);
    }
    return out;
}

// Keeps what the second side needs of one parse of the first side.
void remember(ParseMemo& memo, size_t i, const clanglib::Api& a, CXTranslationUnit tu, const ParseJob& job,
              const ParseOutcome& out, const detail::Prefixes* prefixes) {
    ParseMemo::Job& m = memo.jobs[i];
    m.path = job.path.substr(memo.root.size());
    m.args = relative_args(job.args, memo.root);
    std::set<std::string> names;
    for (size_t k = 0; k < m.args.size(); ++k) {
        if (tool::starts_with(m.args[k], "-I\x1f")) m.dirs.push_back(m.args[k].substr(3));
        if (m.args[k] == "-include" && k + 1 < m.args.size()) names.insert(m.args[k + 1]);  // looked up too
    }
    m.dirs.push_back(parent_of(m.path));
    // A name not found in the folders compared below is not found there either; one that
    // climbs out of them or is absolute might be.
    const unsigned n = a.clang_getNumDiagnostics(tu);
    for (unsigned k = 0; k < n; ++k) {
        CXDiagnostic d = a.clang_getDiagnostic(tu, k);
        const bool fatal = a.clang_getDiagnosticSeverity(d) >= CXDiagnostic_Fatal;
        const std::string text = fatal ? a.text(a.clang_getDiagnosticSpelling(d)) : "";
        a.clang_disposeDiagnostic(d);
        if (text.find("file not found") == std::string::npos) continue;
        const size_t open = text.find('\''), close = text.find('\'', open + 1);
        if (open == std::string::npos || close == std::string::npos) return;
        const std::string name = text.substr(open + 1, close - open - 1);
        if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return;
    }
    const std::string builtin = clanglib::builtin_include_dir() + "/";
    // A unit parsed through a prefix lists only its own files: the prefix's are read too.
    std::vector<std::string> read = detail::inclusions(a, tu);
    if (prefixes) {
        std::erase_if(read, [&](const std::string& file) { return prefixes->own(file); });
        if (const auto* more = prefixes->files_read(i)) read.insert(read.end(), more->begin(), more->end());
    }
    for (const auto& file : read) {
        std::optional<std::vector<std::string>> looked_up;
        if (tool::starts_with(file, memo.root)) {
            std::string rel = file.substr(memo.root.size());
            if (rel.empty() || rel[0] != '/' || memo.marked(rel)) return;
            m.dirs.push_back(parent_of(rel));  // quoted names are looked up beside their includer
            looked_up = memo.names_of(file);
            m.files.push_back(std::move(rel));
        } else if (tool::starts_with(file, builtin)) {  // the compiler's own, the same for both
            looked_up = memo.names_of(file);
        } else {
            return;  // a file of this side's making, or of the system's, that is not compared
        }
        if (!looked_up) return;
        names.insert(looked_up->begin(), looked_up->end());
    }
    std::sort(m.dirs.begin(), m.dirs.end());
    m.dirs.erase(std::unique(m.dirs.begin(), m.dirs.end()), m.dirs.end());
    m.names.assign(names.begin(), names.end());
    m.args = searched_args(memo, m.args, memo.root, m.names);
    m.actions = out.actions;
    m.log = out.log.lines();
    m.usable = true;
}

// The first side's records of the header of job `j` for the second side, when its parse would
// give them.
bool take_remembered(ParseMemo& memo, size_t j, const ParseJob& job, const LaterWrites& later, ParseOutcome& out) {
    auto at = memo.by_path.find(job.path.substr(memo.other_root.size()));
    if (at == memo.by_path.end()) return false;
    // Each header is asked once: its records leave the memo, so that no more than one side's
    // are held twice.
    ParseMemo::Job& m = memo.jobs[at->second];
    if (!m.usable) return false;
    m.usable = false;
    std::vector<Action> actions = std::move(m.actions);
    std::vector<detail::LogSink::Line> log = std::move(m.log);
    if (searched_args(memo, relative_args(job.args, memo.other_root), memo.other_root, m.names) != m.args) return false;
    for (const auto& rel : m.files)
        if (!memo.same_file(rel)) return false;
    for (const auto& dir : m.dirs)
        for (const auto& name : m.names)
            if (!memo.same_lookup(dir, name)) return false;
    // The records name no package folder (taken out after each walk): they stand as they are.
    for (const auto& act : actions) {
        // A value left out there must be one that a later header replaces here as well.
        if (std::holds_alternative<std::monostate>(act.value) && !later.replaced(j, act.kind, act.key)) return false;
    }
    // Log lines name the files of their own side.
    for (auto& line : log) {
        if (line.msg.find(memo.other_root) != std::string::npos) return false;
        line.msg = tool::py_replace(line.msg, memo.root, memo.other_root);
    }
    out.actions = std::move(actions);
    for (auto& line : log) out.log.add(std::move(line));
    ++memo.taken;
    return true;
}

}  // namespace

std::optional<TypeResult> ApiCompareExecutor::type_from_tokens(const std::vector<std::string>& tokens,
                                                               const std::string& name, const std::string& spelling,
                                                               const std::string& compare_t) {
    TokenFault fault = TokenFault::none;
    auto r = tokens_type(tokens, name, spelling, compare_t, fault);
    if (fault == TokenFault::name_missing) throw tool::ValueError(fault_text(fault, name));
    if (fault == TokenFault::index) throw tool::PyError(fault_text(fault, name));
    return r;
}

TypeResult ApiCompareExecutor::type_compare(const std::vector<std::string>& tokens, const std::string& name,
                                            CXType n_type, const std::string& compare_t) const {
    detail::LogSink log;
    return type_compare_impl(clanglib::api(), tokens, name, n_type, compare_t, log);
}

std::pair<std::string, std::string> ApiCompareExecutor::parse_pointer_type(CXType pointee_type) const {
    return pointer_base(clanglib::api(), pointee_type);
}

bool ApiCompareExecutor::is_unnamed(CXCursor node) const { return unnamed(clanglib::api(), node); }

std::pair<std::string, std::string> ApiCompareExecutor::_typedef_match(std::string t, const std::string& lable) const {
    const OrderedMap<BaseNodeData>& table = typedef_data.at(lable);
    std::unordered_set<std::string> visited;
    while (const BaseNodeData* rec = table.find(t)) {
        // A chain that comes back to a name already followed ends there, unresolved.
        if (!visited.insert(t).second) break;
        t = rec->base_type;
        if (rec->is_base == "true") return {t, "true"};
    }
    return {t, "false"};
}

namespace {

// The declaration tables of one side; nothing when a stand-in was never replaced (only with
// `stand_ins`).
std::optional<DeclTables> extract_side(const ApiCompareExecutor& ex, const std::vector<std::string>& headers,
                                       collector::magicfile::TypeCache* types, ParseMemo* memo, bool stand_ins) {
    DeclTables tables;
    const Api& a = clanglib::api();
    const std::string& split_flag = ex.split_flag;

    std::exception_ptr prepare_error;
    const std::vector<ParseJob> jobs = detail::parse_jobs(headers, types, prepare_error,
                                                          memo && ex.reuse_parse_work ? &memo->types_seen : nullptr);
    std::unordered_set<std::string> header_set(headers.begin(), headers.end());

    clanglib::TokenCache tokens;
    clanglib::LineCache lines;
    const bool reuse = ex.reuse_parse_work && tool::logger().level() > tool::LogLevel::debug;
    LaterWrites later(headers, reuse && stand_ins);
    std::vector<ParseOutcome> outcomes(jobs.size());
    // The first side fills the memo, the second takes from it; debug lines, which name each
    // side's own files, are written only where every header is parsed.
    ParseMemo* keep = nullptr;
    ParseMemo* take = nullptr;
    // libclang spells an unnamed type with the full name of its file: the package's folder is
    // taken out, as from locations, so that the same type reads the same in both packages.
    const std::string root = side_root(headers, split_flag);
    if (memo && reuse) {
        if (!memo->filled) {
            memo->filled = true;
            memo->root = root;
            if (!root.empty()) {
                memo->jobs.resize(jobs.size());
                keep = memo;
            }
        } else if (!memo->root.empty() && !root.empty() && root != memo->root) {
            memo->other_root = root;
            for (size_t i = 0; i < memo->jobs.size(); ++i)
                if (memo->jobs[i].usable) memo->by_path.emplace(memo->jobs[i].path, i);
            take = memo;
        }
    }
    // A failed header does not stop the others: the first failure in list order is the one that
    // counts, and the headers are taken last first.
    const unsigned most_helpers = std::max(1u, ex.parse_jobs) - 1;
    // Prefixes are shared only where the parse work is reused (they leave each header's unit
    // without the diagnostics of its prefix).
    std::unique_ptr<detail::Prefixes> prefixes;
    std::mutex summaries_mu;
    std::map<size_t, PrefixSummary> summaries;
    auto summarize = [&](size_t number, CXTranslationUnit prefix_unit) {
        PrefixSummary summary;
        ParseOutcome out;
        try {
            TuWalker(a, prefix_unit, header_set, split_flag, tokens, lines, out, later, 0, &summary).walk();
            summary.actions = std::move(out.actions);
        } catch (const std::exception&) {
            summary.usable = false;  // each unit on top of it fails, or not, by itself
        }
        std::lock_guard lk(summaries_mu);
        summaries.emplace(number, std::move(summary));
    };
    if (reuse && !jobs.empty()) prefixes = detail::Prefixes::make(jobs, *ex.parse_budget, most_helpers, summarize);
    // The prefix's summary where every key it names is stored by a later header.
    auto replayed = [&](size_t i) -> const PrefixSummary* {
        const std::optional<size_t> number = prefixes ? prefixes->number_of(i) : std::nullopt;
        if (!number) return nullptr;
        auto at = summaries.find(*number);
        if (at == summaries.end() || !at->second.usable) return nullptr;
        for (const auto& [kind, key] : at->second.keys)
            if (!later.replaced(i, kind, key)) return nullptr;
        return &at->second;
    };
    std::vector<std::optional<clanglib::Index>> indexes(most_helpers + 1);  // one per worker
    std::vector<std::optional<clanglib::Index>> local_indexes(most_helpers + 1);
    auto run_job = [&](size_t i) {
        const unsigned worker = tool::OrderedTasks::worker();
        try {
            if (take && take_remembered(*take, i, jobs[i], later, outcomes[i])) {
                later.publish(i, outcomes[i].actions);
                return;
            }
            // A unit whose prefix's declarations are replayed enumerates only its own.
            const PrefixSummary* summary = replayed(i);
            std::optional<clanglib::Index>& index = (summary ? local_indexes : indexes)[worker];
            if (!index) index.emplace(summary != nullptr);
            clanglib::FirstParseGuard guard;
            bool through = false;
            clanglib::TranslationUnit tu = parse(*index, jobs[i], prefixes.get(), i, through);
            guard.done();
            detail::print_diagnostics(tu.get(), outcomes[i].log);
            if (summary && through) outcomes[i].actions = summary->actions;
            TuWalker(a, tu.get(), header_set, split_flag, tokens, lines, outcomes[i], later, i).walk();
            later.publish(i, outcomes[i].actions);
            if (!root.empty())
                for (auto& act : outcomes[i].actions) cut_root(act, root);
            if (keep) remember(*keep, i, a, tu.get(), jobs[i], outcomes[i], through ? prefixes.get() : nullptr);
        } catch (...) {
            outcomes[i].error = std::current_exception();
        }
    };
    if (jobs.empty()) {
        clanglib::Index probe;  // the index is made even without a header to parse
    } else {
        // The later a header, the more of what earlier headers store it replaces: the last first.
        std::vector<size_t> order(jobs.size());
        for (size_t k = 0; k < jobs.size(); ++k) order[k] = jobs.size() - 1 - k;
        // The calling thread parses; further parse threads run on cores free in the budget.
        tool::OrderedTasks parses(*ex.parse_budget, most_helpers, jobs.size());
        parses.map(jobs.size(), order, run_job);
    }

    // The first failure in list order ends the call, after the log lines up to its header.
    Pending pending;
    size_t failed = outcomes.size();
    for (size_t i = 0; i < outcomes.size() && failed == outcomes.size(); ++i) {
        if (outcomes[i].error)
            failed = i;
        else
            for (auto& act : outcomes[i].actions) apply(tables, act, pending);
    }
    if (failed == outcomes.size() && (!pending.type.empty() || !pending.func.empty())) {
        if (stand_ins) return std::nullopt;
        throw std::logic_error("declaration extraction: a skipped value was never stored");
    }
    for (size_t i = 0; i < outcomes.size() && i <= failed; ++i) outcomes[i].log.flush();
    if (failed < outcomes.size()) std::rethrow_exception(outcomes[failed].error);
    if (prepare_error) std::rethrow_exception(prepare_error);
    return tables;
}

}  // namespace

DeclTables ApiCompareExecutor::extract_symbols(const std::vector<std::string>& headers,
                                               collector::magicfile::TypeCache* types, ParseMemo* memo) const {
    const bool first_side = memo && !memo->filled;
    if (auto tables = extract_side(*this, headers, types, memo, true)) return std::move(*tables);
    // A stand-in was renamed otherwise than the value that replaced it: read without them.
    if (first_side) {
        memo->filled = false;
        memo->jobs.clear();
    }
    return std::move(*extract_side(*this, headers, types, memo, false));
}

}  // namespace executor
