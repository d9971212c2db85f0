// The parse memo of a package pair: what the parses of the first side leave for the second,
// which takes a header's records where its parse would read the same bytes through the same
// lookups; and the package folder taken out of what the records say.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "executor/clanglib_internal.hpp"
#include "executor/hdrdiff.hpp"
#include "executor/hdrdiff_internal.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"

namespace executor {

using detail::Action;

namespace {

// libclang spells an unnamed type with the full name of its file, that is with the package's
// folder: it is cut out of every text of a record, as it is out of locations.
void cut_text(std::string& text, const std::string& root) {
    if (text.find(root) != std::string::npos) text = tool::py_replace(text, root, "");
}

void cut_record(BaseNodeData& r, const std::string& root) {
    for (std::string* text : {&r.d_type, &r.base_type, &r.is_base, &r.location}) cut_text(*text, root);
}

// A parse's arguments with the package folder taken out of its search folders.
std::vector<std::string> relative_args(const std::vector<std::string>& args, const std::string& root) {
    std::vector<std::string> out = args;
    for (auto& arg : out)
        if (tool::starts_with(arg, "-I" + root)) arg = "-I\x1f" + arg.substr(2 + root.size());
    return out;
}

// Names that make a header's declarations depend on where its files lie or on which other files
// exist: the parse is then made on each side.
constexpr std::string_view kPlaceNames[] = {"__FILE__",
                                            "__BASE_FILE__",
                                            "__FILE_NAME__",
                                            "__TIMESTAMP__",
                                            "__has_include",
                                            "__builtin_FILE",
                                            "__builtin_source_location"};

// Tokens the compiler's predefined macros hold that could be pieces of such a name (the "L" of
// __INT64_C and its kind).
constexpr std::string_view kPredefinedPieces[] = {"L"};

// What a text gives towards naming its place: nothing when it names it outright; else the
// identifiers in it that could be pieces of a name pasted together (a paste joins the spellings
// of tokens, so a pasted name is cut into tokens that stand somewhere in the unit). A run of
// identifier characters is never shorter than the token that holds it, and comments count too,
// so the pieces are a superset of what the compiler could join. A __has_include test written out
// is a lookup like an include's, compared through the names the file looks up (looked_up_names
// refuses a file whose tests it cannot read), in package files as in the compiler's own.
std::optional<std::set<std::string, std::less<>>> place_pieces(const std::string& body) {
    for (const auto word : kPlaceNames)
        if (word != "__has_include" && body.find(word) != std::string::npos) return std::nullopt;
    std::set<std::string, std::less<>> pieces;
    const auto ident = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    for (size_t i = 0; i < body.size();) {
        if (!ident(body[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < body.size() && ident(body[end])) ++end;
        const std::string_view run(body.data() + i, end - i);
        if (run[0] < '0' || run[0] > '9')  // a number cannot begin a name nor stand inside one
            for (const auto word : kPlaceNames)
                if (run.size() < word.size() && word.find(run) != std::string_view::npos) {
                    pieces.emplace(run);
                    break;
                }
        i = end;
    }
    return pieces;
}

// Whether some place name can be joined from two or more of `pieces`.
bool pastes_a_place(const std::set<std::string, std::less<>>& pieces) {
    for (const auto word : kPlaceNames) {
        std::vector<bool> reached(word.size() + 1, false);
        reached[0] = true;
        for (size_t at = 0; at < word.size(); ++at) {
            if (!reached[at]) continue;
            const auto join = [&](std::string_view piece) {
                if (piece.size() < word.size() && word.substr(at, piece.size()) == piece)
                    reached[at + piece.size()] = true;
            };
            for (const auto& piece : pieces) join(piece);
            for (const auto piece : kPredefinedPieces) join(piece);
        }
        if (reached[word.size()]) return true;
    }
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
// the folder and no text that names a file's place or could paste such a name together.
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
    std::unordered_map<std::string, bool> file_same, lookup_same;
    std::unordered_map<std::string, std::optional<std::set<std::string, std::less<>>>> file_pieces;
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
    // place_pieces of the file `path`; nothing too when it cannot be read.
    std::optional<std::set<std::string, std::less<>>> pieces_of(const std::string& path) {
        return cached(file_pieces, path, [&]() -> std::optional<std::set<std::string, std::less<>>> {
            try {
                // A word the compiler reads may be split by line splices in the bytes.
                return place_pieces(detail::splice_lines(tool::read_file(path), true));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        });
    }
    // What the file `path` looks up; nothing when that cannot be known.
    std::optional<std::vector<std::string>> names_of(const std::string& path) {
        return cached(file_names, path, [&] { return detail::looked_up_names(path); });
    }
};

namespace {
std::atomic<size_t> full_walks{0};
}  // namespace

size_t detail::full_function_walks() { return full_walks.load(std::memory_order_relaxed); }
void detail::count_full_walk() { full_walks.fetch_add(1, std::memory_order_relaxed); }

std::shared_ptr<ParseMemo> new_parse_memo() { return std::make_shared<ParseMemo>(); }
size_t headers_taken(const ParseMemo& memo) { return memo.taken.load(); }

namespace detail {

void LaterWrites::announce(size_t job, const clanglib::Api& a, CXTranslationUnit tu) {
    if (!enabled_ || job >= said_.size()) return;
    {
        std::lock_guard lk(mu_);
        if (top_ <= job + 1) return;  // every later job has published already
    }
    // The keys as the walk makes them: an unnamed type (spelled with its place, or named by a
    // type definition) is never published, and a function only when its tokens can be read.
    const auto from = std::chrono::steady_clock::now();
    clanglib::TokenReader reader(tu);
    std::unordered_map<CXFile, bool> in_headers;
    std::vector<std::pair<Action::Kind, std::string>> keys;
    size_t read = 0;  // declarations of the package's headers looked at
    for (CXCursor node : clanglib::children(a.clang_getTranslationUnitCursor(tu))) {
        const CXCursorKind kind = a.clang_getCursorKind(node);
        if (kind != CXCursor_FunctionDecl && kind != CXCursor_StructDecl && kind != CXCursor_EnumDecl) continue;
        const CXFile file = reader.places().place(a.clang_getCursorLocation(node)).file;
        if (!file) continue;
        auto at = in_headers.find(file);
        if (at == in_headers.end())
            at = in_headers.emplace(file, headers_.count(a.text(a.clang_getFileName(file))) > 0).first;
        if (!at->second) continue;
        ++read;
        if (kind != CXCursor_FunctionDecl) {
            const std::string usr = a.text(a.clang_getCursorUSR(node));
            if (usr.find("@SA@") != std::string::npos || usr.find("@EA@") != std::string::npos) continue;
        }
        std::string key = a.text(a.clang_getCursorSpelling(node));
        if (key.empty() || names_unnamed_type(key)) continue;
        const Action::Kind as = kind == CXCursor_FunctionDecl ? Action::kFunc : Action::kType;
        // Most keys of a unit were published by a later unit already.
        if (auto later = (as == Action::kType ? type_ : func_).find(key); later && *later > job) continue;
        if (as == Action::kFunc && !reader.has_tokens(node)) continue;
        keys.emplace_back(as, std::move(key));
    }
    for (const auto& [kind, key] : keys)
        (kind == Action::kType ? type_ : func_).update(key, [&](size_t& at) { at = std::max(at, job); });
    // A later unit still parsing may take long (a header that includes half the package): the
    // wait is kept to about what walking the keys left to this unit costs, reckoned from what
    // reading a declaration here took; none when later units store every key already.
    const auto most = (std::chrono::steady_clock::now() - from) * kWalkPerRead * keys.size() /
                      std::max<size_t>(read, 1);
    std::unique_lock lk(mu_);
    mark_said(job);
    cv_.notify_all();
    if (!keys.empty()) cv_.wait_for(lk, most, [&] { return said_top_ <= job + 1; });
}

void cut_root(Action& act, const std::string& root) {
    cut_text(act.key, root);
    if (auto* node = std::get_if<TypeNode>(&act.value)) {
        if (auto* st = std::get_if<StructNodeData>(node)) {
            for (auto& f : st->fields) cut_record(f, root);
            cut_text(st->location, root);
        } else {
            auto& en = std::get<EnumNodeData>(*node);
            for (auto& [name, mem] : en.mems) {  // member names are identifiers
                cut_text(mem.base_type, root);
                cut_text(mem.location, root);
            }
            cut_text(en.location, root);
        }
    } else if (auto* rec = std::get_if<BaseNodeData>(&act.value)) {
        cut_record(*rec, root);
    } else if (auto* fn = std::get_if<FuncNodeData>(&act.value)) {
        for (auto& arg : fn->args) cut_record(arg, root);
        cut_record(fn->result, root);
        cut_text(fn->dispalyname, root);
        cut_text(fn->location, root);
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
        if (root.empty())
            root = std::move(mine);
        else if (mine != root)
            return "";
    }
    return root;
}

ParseMemo* memo_keep(ParseMemo* memo, size_t jobs, const std::string& root) {
    if (memo->filled) return nullptr;
    memo->filled = true;
    memo->root = root;
    if (root.empty()) return nullptr;
    memo->jobs.resize(jobs);
    return memo;
}

ParseMemo* memo_take(ParseMemo* memo, const std::string& root) {
    if (!memo->filled || memo->root.empty() || root.empty() || root == memo->root) return nullptr;
    memo->other_root = root;
    for (size_t i = 0; i < memo->jobs.size(); ++i)
        if (memo->jobs[i].usable) memo->by_path.emplace(memo->jobs[i].path, i);
    return memo;
}

bool memo_filled(const ParseMemo& memo) { return memo.filled; }

void memo_forget(ParseMemo& memo) {
    memo.filled = false;
    memo.jobs.clear();
}

TypeMemo& memo_types(ParseMemo& memo) { return memo.types_seen; }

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

}  // namespace

// Keeps what the second side needs of one parse of the first side.
void remember(ParseMemo& memo, size_t i, const clanglib::Api& a, CXTranslationUnit tu, const ParseJob& job,
              const ParseOutcome& out, const Prefixes* prefixes) {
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
    std::vector<std::string> read = inclusions(a, tu);
    if (prefixes) {
        std::erase_if(read, [&](const std::string& file) { return prefixes->own(file); });
        if (const auto* more = prefixes->files_read(i)) read.insert(read.end(), more->begin(), more->end());
    }
    std::set<std::string, std::less<>> pieces;  // of a name that might be pasted together
    for (const auto& file : read) {
        std::optional<std::vector<std::string>> looked_up;
        const bool own = tool::starts_with(file, memo.root);
        if (own || tool::starts_with(file, builtin)) {
            auto more = memo.pieces_of(file);
            if (!more) return;
            pieces.insert(more->begin(), more->end());
        }
        if (own) {
            std::string rel = file.substr(memo.root.size());
            if (rel.empty() || rel[0] != '/') return;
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
    if (pastes_a_place(pieces)) return;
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
    std::vector<LogSink::Line> log = std::move(m.log);
    if (searched_args(memo, relative_args(job.args, memo.other_root), memo.other_root, m.names) != m.args) return false;
    for (const auto& rel : m.files)
        if (!memo.same_file(rel)) return false;
    for (const auto& dir : m.dirs)
        for (const auto& name : m.names)
            if (!memo.same_lookup(dir, name)) return false;
    // The records name no package folder (taken out after each walk): they stand as they are.
    // A value left out there must be one that a later header replaces here as well: once the
    // later headers, parsed side by side, have all said what they store.
    bool waited = false;
    for (const auto& act : actions) {
        if (!std::holds_alternative<std::monostate>(act.value) || later.replaced(j, act.kind, act.key)) continue;
        if (waited) return false;
        later.wait_for_later(j);
        waited = true;
        if (!later.replaced(j, act.kind, act.key)) return false;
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

}  // namespace detail

}  // namespace executor
