// Declaration extraction: every package header is parsed by libclang as a translation unit of
// its own, and the top-level declarations that lie in the package's headers become records.
// (The parse memo of a pair is in hdrdiff_memo.cpp, the shared prefixes in hdrdiff_prefix.cpp.)
#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "executor/clanglib_internal.hpp"
#include "executor/hdrdiff.hpp"
#include "executor/hdrdiff_internal.hpp"
#include "executor/shardmap_internal.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/process/orderedtasks.hpp"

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

[[noreturn]] void no_file() { throw tool::PyError("a declaration outside every file of the header: no file to name"); }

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

/// Whether `node` (in `file`) is unnamed: libclang spells such a declaration or its type with its
/// file's name. `type_text()` spells the node's type; where it was needed, `type_spelling` points
/// to what it gave.
template <class TypeText>
bool unnamed_in(const Api& a, CXCursor node, const std::string& file, TypeText type_text,
                const std::string*& type_spelling) {
    if (a.text(a.clang_getCursorSpelling(node)).find(file) != std::string::npos) return true;
    type_spelling = &type_text();
    return type_spelling->find(file) != std::string::npos;
}

bool unnamed(const Api& a, CXCursor node) {
    auto file = cursor_file(a, node);
    if (!file) no_file();
    std::string text;
    const std::string* type_spelling = nullptr;
    return unnamed_in(
        a, node, *file,
        [&]() -> const std::string& { return text = a.text(a.clang_getTypeSpelling(a.clang_getCursorType(node))); },
        type_spelling);
}

// libclang spells a type by recursing through its parts: one nested deeper than any real header
// nests (a hostile header's ten thousand '*') would overflow the stack and end the process, so
// its header fails alone instead. Walked without recursion, the parts bounded too.
constexpr size_t kTypeDepth = 1000;
constexpr size_t kTypeParts = 100000;

// `todo` is scratch space, left empty.
void check_type_depth(const Api& a, CXType top, std::vector<std::pair<CXType, size_t>>& todo) {
    todo.assign(1, {top, 0});
    size_t parts = 0;
    while (!todo.empty()) {
        const auto [t, depth] = todo.back();
        todo.pop_back();
        if (depth > kTypeDepth || ++parts > kTypeParts) {
            todo.clear();
            throw tool::PyError("maximum recursion depth exceeded");
        }
        switch (t.kind) {
            case CXType_Pointer:
            case CXType_BlockPointer:
            case CXType_LValueReference:
            case CXType_RValueReference:
            case CXType_MemberPointer: todo.push_back({a.clang_getPointeeType(t), depth + 1}); break;
            case CXType_ConstantArray:
            case CXType_IncompleteArray:
            case CXType_VariableArray:
            case CXType_DependentSizedArray:
            case CXType_Vector:
            case CXType_ExtVector:
            case CXType_Complex: todo.push_back({a.clang_getElementType(t), depth + 1}); break;
            case CXType_FunctionProto:
            case CXType_FunctionNoProto: {
                todo.push_back({a.clang_getResultType(t), depth + 1});
                const int n = a.clang_getNumArgTypes(t);
                for (int i = 0; i < n; ++i)
                    todo.push_back({a.clang_getArgType(t, static_cast<unsigned>(i)), depth + 1});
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

/// The base type and is_base of a type read without its tokens. `spelling` is the type's own text,
/// or none when it is not known: it is then made only where it is the base.
void base_of(const Api& a, CXType t, const std::string* spelling, TypeResult& r) {
    if (t.kind == CXType_Pointer) {
        std::tie(r.base_type, r.is_base) = pointer_base(a, t);
        return;
    }
    if (t.kind == CXType_Elaborated)
        r.base_type = decl_spelling(a, a.clang_getTypeDeclaration(t));
    else
        r.base_type = spelling ? *spelling : a.text(a.clang_getTypeSpelling(t));
    r.is_base = typedef_name(a, t).empty() ? "true" : "false";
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
    base_of(a, n_type, &spelling, r);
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

using detail::Action;
using detail::LaterWrites;
using detail::ParseOutcome;

std::atomic<size_t> summaries_read{0};
std::atomic<size_t> read_again{0};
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

// What the declarations of a precompiled prefix give in the walk of a unit on top of it where a
// later header replaces every structure, enumeration and function they name: stand-ins for those
// (their keys listed), and the records of type definitions, variables and unnamed types, which
// read the same whatever the unit adds. Made once from the prefix's own unit; a unit whose walk
// could read them otherwise (an enumeration that warns, a variable whose type the unit may
// complete, a failure) gets none and walks them itself.
struct PrefixSummary {
    std::vector<Action> actions;
    std::vector<std::pair<Action::Kind, std::string>> keys;
    bool usable = true;
};

class TuWalker {
public:
    TuWalker(const Api& a, CXTranslationUnit tu, const std::unordered_set<std::string>& headers,
             const std::string& split_flag, clanglib::TokenCache& cache, clanglib::LineCache& lines, ParseOutcome& out,
             const LaterWrites& later, size_t job, bool own_entries, PrefixSummary* summary = nullptr)
        : a_(a),
          tu_(tu),
          headers_(headers),
          split_flag_(split_flag),
          reader_(tu, &cache, &lines, own_entries),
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
    bool unnamed_here(CXCursor node, CXType type, const std::string*& type_spelling) {
        const File* file = file_of(node);
        if (!file) no_file();
        return unnamed_in(
            a_, node, file->name, [&]() -> const std::string& { return type_text(type); }, type_spelling);
    }

    // A type's text, made once per type of the unit: libclang spells one type one way. (A type
    // is its kind and the unit's own pointer.)
    const std::string& type_text(CXType t) {
        auto it = type_texts_.find({t.kind, t.data[0]});
        if (it == type_texts_.end())
            it = type_texts_.emplace(std::pair{t.kind, t.data[0]}, a_.text(a_.clang_getTypeSpelling(t))).first;
        return it->second;
    }

    TypeResult type_of(const std::vector<std::string>& tokens, const std::string& name, CXType t,
                       const char* compare_t) {
        return type_compare_impl(a_, tokens, name, t, compare_t, out_.log, &type_text(t));
    }

    void function(CXCursor node, const std::string& name) {
        if (replaced(Action::kFunc, name)) {
            if (reader_.has_tokens(node)) out_.actions.push_back({Action::kFunc, name, std::monostate{}});
            return;
        }
        detail::count_full_walk();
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
        const std::string* type_spelling = nullptr;
        if (unnamed_here(node, type, type_spelling)) return;
        auto r = type_compare_impl(a_, {}, name, type, "arg", out_.log, type_spelling);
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
            const std::string* ft_spelling = nullptr;
            if (unnamed_here(field, ft, ft_spelling)) continue;
            if (a_.clang_getCursorKind(field) != CXCursor_FieldDecl) continue;
            std::string f_name = a_.text(a_.clang_getCursorSpelling(field));
            auto r = type_compare_impl(a_, *reader_.tokens(field, true), f_name, ft, "arg", out_.log, ft_spelling);
            long long f_offset = a_.clang_Type_getOffsetOf(st, f_name.c_str());
            long long f_size = a_.clang_Type_getSizeOf(ft);
            mem.emplace_back(f_name, f_offset, f_size, r.node_type, r.base_type, r.is_base, location(field));
        }
        long long n_size = a_.clang_Type_getSizeOf(st);
        long long n_align = a_.clang_Type_getAlignOf(st);
        out_.actions.push_back({Action::kType, name,
                                TypeNode(StructNodeData(std::move(mem), n_size, n_align, location(node), "struct"))});
    }

    // The value of enumeration constant `c` of type `t`.
    EnumValue enum_value(CXCursor c, CXType t) const {
        if (a_.clang_getCursorKind(c) != CXCursor_EnumConstantDecl) throw tool::PyError("");
        if (t.kind == CXType_Enum) t = a_.clang_getEnumDeclIntegerType(a_.clang_getTypeDeclaration(t));
        switch (t.kind) {
            case CXType_Char_U:
            case CXType_UChar:
            case CXType_Char16:
            case CXType_Char32:
            case CXType_UShort:
            case CXType_UInt:
            case CXType_ULong:
            case CXType_ULongLong:
            case CXType_UInt128: return static_cast<EnumValue>(a_.clang_getEnumConstantDeclUnsignedValue(c));
            default: return static_cast<EnumValue>(a_.clang_getEnumConstantDeclValue(c));
        }
    }

    void enumeration(CXCursor node, const std::string& name) {
        // Only a child that is no enumeration constant costs a warning line: an enumeration
        // without one may be left to the later header, or read in a summary (an unnamed one).
        const bool stand_in = replaced(Action::kType, name);
        if (stand_in || summary_) {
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
            if (stand_in && constants_only) {
                out_.actions.push_back({Action::kType, name, std::monostate{}});
                return;
            }
            if (summary_ && !constants_only) summary_->usable = false;  // a warning line
        }
        OrderedMap<MemNodeData> mem;
        long long n_size = a_.clang_Type_getSizeOf(a_.clang_getCursorType(node));
        std::string n_location = location(node);
        for (CXCursor field : clanglib::children(node)) {
            std::string f_name = a_.text(a_.clang_getCursorSpelling(field));
            try {
                const CXType type = a_.clang_getCursorType(field);
                const std::string& spelling = type_text(type);
                EnumValue value = enum_value(field, type);
                mem.set(f_name, MemNodeData(spelling, value, location(field)));
            } catch (const std::exception& e) {
                out_.log.warn("node " + name + " mem " + f_name + " parser error: " + e.what());
            }
        }
        out_.actions.push_back({Action::kType, name,
                                TypeNode(EnumNodeData(std::move(mem), n_size, n_location, "enum"))});
    }

    void type_definition(CXCursor node, const std::string& name) {
        const CXType underlying = a_.clang_getTypedefDeclUnderlyingType(node);
        check_depth(underlying);
        // A type definition keeps no type text of its own (what type_compare_impl gives without
        // tokens, but for that text).
        TypeResult r;
        base_of(a_, underlying, nullptr, r);
        const File* file = file_of(node);
        if (!file) no_file();
        Action act{Action::kTypedef, name, BaseNodeData("", r.base_type, r.is_base, location(node))};
        act.rename_candidate = r.base_type.find(file->name) != std::string::npos;
        out_.actions.push_back(std::move(act));
    }

    // A type met again in the unit (the same function signature, say) was measured already.
    void check_depth(CXType type) {
        if (depth_checked_.insert(type.data[0]).second) check_type_depth(a_, type, depth_todo_);
    }

    // Whether a later header stores `key`: as far as a summary goes, every later header does
    // (but for an unnamed type, which keeps no stand-in).
    bool replaced(Action::Kind kind, const std::string& key) {
        if (!summary_) return later_.replaced(job_, kind, key);
        if (kind == Action::kType && detail::names_unnamed_type(key)) return false;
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
    std::vector<std::pair<CXType, size_t>> depth_todo_;
    struct TypeKey {
        size_t operator()(const std::pair<CXTypeKind, void*>& k) const {
            return std::hash<void*>()(k.second) ^ static_cast<size_t>(k.first);
        }
    };
    std::unordered_map<std::pair<CXTypeKind, void*>, std::string, TypeKey> type_texts_;
};

// Keys that hold the stand-in of a value a later header replaces: none is left at the end.
struct Pending {
    std::unordered_set<std::string> type, func;
};

// A stand-in only holds its key's place: a key already placed keeps the value it has until the
// later header's replaces it (no type definition renames a key that can have a stand-in).
void apply(DeclTables& t, Action& act, Pending& pending) {
    const bool stand_in = std::holds_alternative<std::monostate>(act.value);
    switch (act.kind) {
        case Action::kType:
            if (stand_in) {
                if (!t.type_define.contains(act.key))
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
                if (!t.func_define.contains(act.key))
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
                    if (pending.type.erase(rec.base_type))
                        pending.type.insert(act.key);
                    else
                        pending.type.erase(act.key);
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

    const unsigned most_helpers = std::max(1u, ex.parse_jobs) - 1;
    std::exception_ptr prepare_error;
    const std::vector<ParseJob> jobs = detail::parse_jobs(headers, types, prepare_error,
                                                          memo && ex.reuse_parse_work ? &detail::memo_types(*memo)
                                                                                      : nullptr,
                                                          ex.parse_budget, most_helpers);
    std::unordered_set<std::string> header_set(headers.begin(), headers.end());

    clanglib::TokenCache tokens;
    clanglib::LineCache lines;
    const bool reuse = ex.reuse_parse_work && tool::logger().level() > tool::LogLevel::debug;
    LaterWrites later(headers, reuse && stand_ins, jobs.size());
    std::vector<ParseOutcome> outcomes(jobs.size());
    // The first side fills the memo, the second takes from it; debug lines, which name each
    // side's own files, are written only where every header is parsed.
    ParseMemo* keep = nullptr;
    ParseMemo* take = nullptr;
    // libclang spells an unnamed type with the full name of its file: the package's folder is
    // taken out, as from locations, so that the same type reads the same in both packages.
    const std::string root = detail::side_root(headers, split_flag);
    if (memo && reuse) {
        if (!detail::memo_filled(*memo))
            keep = detail::memo_keep(memo, jobs.size(), root);
        else
            take = detail::memo_take(memo, root);
    }
    // A failed header does not stop the others: the first failure in list order is the one that
    // counts, and the headers are taken last first.
    // Prefixes are shared only where the parse work is reused (they leave each header's unit
    // without the diagnostics of its prefix).
    std::unique_ptr<detail::Prefixes> prefixes;
    std::mutex summaries_mu;
    std::map<size_t, PrefixSummary> summaries;
    auto summarize = [&](size_t number, CXTranslationUnit prefix_unit) {
        PrefixSummary summary;
        ParseOutcome out;
        try {
            TuWalker(a, prefix_unit, header_set, split_flag, tokens, lines, out, later, 0, false, &summary).walk();
            summary.actions = std::move(out.actions);
        } catch (const std::exception&) {
            summary.usable = false;  // each unit on top of it fails, or not, by itself
        }
        std::lock_guard lk(summaries_mu);
        summaries.emplace(number, std::move(summary));
    };
    if (reuse && !jobs.empty()) prefixes = detail::Prefixes::plan(jobs);
    const size_t builds = prefixes ? prefixes->size() : 0;
    // The prefix's summary where every key it names is stored by a later header.
    auto replayed = [&](size_t i) -> const PrefixSummary* {
        const std::optional<size_t> number = prefixes ? prefixes->number_of(i) : std::nullopt;
        if (!number) return nullptr;
        const PrefixSummary* summary = nullptr;
        {
            std::lock_guard lk(summaries_mu);
            auto at = summaries.find(*number);
            if (at == summaries.end() || !at->second.usable) return nullptr;
            summary = &at->second;  // a map's values stay where they are
        }
        for (const auto& [kind, key] : summary->keys)
            if (!later.replaced(i, kind, key)) return nullptr;
        return summary;
    };
    std::vector<std::optional<clanglib::Index>> indexes(most_helpers + 1);  // one per worker
    std::vector<std::optional<clanglib::Index>> local_indexes(most_helpers + 1);
    auto run_job = [&](size_t i) {
        const unsigned worker = tool::OrderedTasks::worker();
        struct Ended {
            LaterWrites& later;
            size_t job;
            ~Ended() { later.ended(job); }
        } ended{later, i};
        try {
            if (take && detail::take_remembered(*take, i, jobs[i], later, outcomes[i])) {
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
            later.announce(i, a, tu.get());
            if (summary && through) {
                outcomes[i].actions = summary->actions;
                summaries_read.fetch_add(1, std::memory_order_relaxed);
            }
            TuWalker(a, tu.get(), header_set, split_flag, tokens, lines, outcomes[i], later, i, !through).walk();
            later.publish(i, outcomes[i].actions);
            if (!root.empty())
                for (auto& act : outcomes[i].actions) detail::cut_root(act, root);
            if (keep) detail::remember(*keep, i, a, tu.get(), jobs[i], outcomes[i], through ? prefixes.get() : nullptr);
        } catch (...) {
            outcomes[i].error = std::current_exception();
        }
    };
    if (jobs.empty()) {
        clanglib::Index probe;  // the index is made even without a header to parse
    } else {
        // The prefixes first, made while the other headers are parsed; then the headers, the last
        // first: the later a header, the more of what earlier headers store it replaces.
        std::vector<size_t> order(builds + jobs.size());
        for (size_t k = 0; k < builds; ++k) order[k] = k;
        for (size_t k = 0; k < jobs.size(); ++k) order[builds + k] = builds + jobs.size() - 1 - k;
        // The calling thread parses; further parse threads run on cores free in the budget.
        tool::OrderedTasks parses(*ex.parse_budget, most_helpers, order.size());
        parses.map(order.size(), order, [&](size_t t) {
            if (t < builds)
                prefixes->make(t, summarize);
            else
                run_job(t - builds);
        });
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

size_t detail::prefix_summaries_read() { return summaries_read.load(std::memory_order_relaxed); }
size_t detail::sides_read_again() { return read_again.load(std::memory_order_relaxed); }

DeclTables ApiCompareExecutor::extract_symbols(const std::vector<std::string>& headers,
                                               collector::magicfile::TypeCache* types, ParseMemo* memo) const {
    const bool first_side = memo && !detail::memo_filled(*memo);
    if (auto tables = extract_side(*this, headers, types, memo, true)) return std::move(*tables);
    // A stand-in was renamed otherwise than the value that replaced it: read without them.
    if (first_side) detail::memo_forget(*memo);
    read_again.fetch_add(1, std::memory_order_relaxed);
    return std::move(*extract_side(*this, headers, types, memo, false));
}

}  // namespace executor
