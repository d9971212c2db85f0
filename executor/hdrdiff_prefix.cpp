// Shared precompiled prefixes: headers whose units begin the same way (the forced includes, then
// the same leading #include lines, with the same arguments) are parsed on top of one
// precompiled file of that beginning, made once per side. A header takes it only where its unit
// then reads as its full parse does; elsewhere, and whenever a check after the parse finds a
// difference, the header is parsed in full.
//
// What makes the move sound (each was seen to change records when left out):
// - the prefix is made with the header's own arguments (search folders included);
// - the header cannot be reached from its prefix, or its guard would already be defined there
//   and its declarations would move into the prefix;
// - the header's text before and between the moved includes is only comments, its own guard,
//   #pragma once and #if blocks holding only #error lines, whose tests read no macro the prefix
//   defines; its guard is not even named in what the prefix read;
// - the files the prefix read are the same as when it was made (checked before each use);
// - the forced includes are found in the compiler's folder or nowhere, so that naming them again
//   after the prefix does nothing but fail where they failed: the unit then has the diagnostic
//   state of the full parse (every diagnostic after the first fatal one is dropped);
// - libclang spells _Bool as bool once the compiler's semantic checks gave a diagnostic while
//   stdbool.h's bool macro stood (the last such diagnostic decides), and a macro of the prefix is
//   seen there only once the preprocessor has met its name in the unit. So every header on top
//   of a prefix first reads a file of ours that names bool in a test; where the prefix's unit
//   ended spelling bool, that file also gives such a diagnostic, declaring nothing (the macro
//   then stands as it stood at the prefix's last diagnostic: no file of the prefix defines
//   bool), and the unit must end spelling bool.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <unordered_set>

#include "collector/unpackdir.hpp"
#include "executor/clanglib_internal.hpp"
#include "executor/hdrdiff_internal.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"

namespace executor::detail {

namespace {

std::atomic<size_t> prefixed{0};

bool word_char(unsigned char c) {
    return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c >= 0x80;
}

// The head of a header: a small lexer of the directives the compiler would read first.
class HeadReader {
public:
    explicit HeadReader(std::string_view text) : t_(text) {}
    /// Where the last moved include's line ends.
    size_t end() const { return end_; }

    std::optional<HeaderHead> read() {
        HeaderHead head;
        int open_tests = 0;  // #if blocks open (the guard's not counted)
        bool first_directive = true;
        for (;;) {
            skip_blank(true);
            if (at_ >= t_.size() || t_[at_] != '#') break;  // code, or the end: the head ends
            ++at_;
            skip_blank(false);
            const std::string name = word();
            if (name.empty()) {  // the null directive
                if (!line_end()) break;
                continue;
            }
            if (name == "ifndef" && first_directive) {
                const size_t after_name = at_;
                skip_blank(false);
                std::string guard = word();
                if (!guard.empty() && line_end() && next_defines(guard)) {
                    head.guard = std::move(guard);
                    first_directive = false;
                    continue;
                }
                at_ = after_name;  // a test like any other
            }
            first_directive = false;
            if (name == "if" || name == "ifdef" || name == "ifndef" || name == "elif") {
                if (name == "elif" && open_tests == 0) break;
                if (name != "elif") ++open_tests;
                if (!test_words(head.tests)) return std::nullopt;
                continue;
            }
            if (name == "else") {
                if (open_tests == 0 || !line_end()) break;
                continue;
            }
            if (name == "endif") {
                if (open_tests == 0) break;  // the guard's end, or a stray one
                --open_tests;
                if (!line_end()) return std::nullopt;
                continue;
            }
            if (name == "error") {
                // The compiler reads the rest raw, or as tokens where the block is skipped: a
                // comment mark in it could be read either way.
                if (open_tests == 0) break;
                const size_t end = t_.find_first_of("\n\r", at_);
                const std::string_view rest = t_.substr(at_, end == std::string_view::npos ? std::string_view::npos
                                                                                           : end - at_);
                if (rest.find("/*") != std::string_view::npos || rest.find("//") != std::string_view::npos)
                    return std::nullopt;
                at_ = end == std::string_view::npos ? t_.size() : end;
                continue;
            }
            if (name == "pragma" && open_tests == 0) {
                skip_blank(false);
                if (word() != "once" || !line_end()) break;
                continue;
            }
            if (name == "include" && open_tests == 0) {
                skip_blank(false);
                if (at_ >= t_.size() || t_[at_] != '<') break;
                const size_t close = t_.find_first_of(">\n\r", at_ + 1);
                if (close == std::string_view::npos || t_[close] != '>' || close == at_ + 1) break;
                std::string included(t_.substr(at_ + 1, close - at_ - 1));
                at_ = close + 1;
                if (!line_end()) break;
                head.moved.push_back(std::move(included));
                end_ = at_;
                continue;
            }
            break;
        }
        if (head.moved.empty()) return std::nullopt;
        // Only the text before the last moved include moves; what follows stays in the header.
        return head;
    }

private:
    // Blanks and comments; line ends too when `lines`. A comment is a blank even across lines.
    void skip_blank(bool lines) {
        while (at_ < t_.size()) {
            const char c = t_[at_];
            if (c == ' ' || c == '\t' || c == '\f' || c == '\v' || (lines && (c == '\n' || c == '\r'))) {
                ++at_;
            } else if (const size_t end = comment_end(t_, at_); end != std::string_view::npos) {
                at_ = end;
            } else {
                break;
            }
        }
    }
    std::string word() {
        const size_t from = at_;
        while (at_ < t_.size() && word_char(static_cast<unsigned char>(t_[at_]))) ++at_;
        if (from < at_ && t_[from] >= '0' && t_[from] <= '9') return "";  // a number
        return std::string(t_.substr(from, at_ - from));
    }
    // Nothing but blanks up to the line end, which is taken.
    bool line_end() {
        skip_blank(false);
        if (at_ >= t_.size()) return true;
        if (t_[at_] != '\n' && t_[at_] != '\r') return false;
        ++at_;
        return true;
    }
    // The next directive is `#define name`, with nothing after the name; it is taken.
    bool next_defines(const std::string& name) {
        const size_t from = at_;
        skip_blank(true);
        if (at_ < t_.size() && t_[at_] == '#') {
            ++at_;
            skip_blank(false);
            if (word() == "define") {
                skip_blank(false);
                if (word() == name && line_end()) return true;
            }
        }
        at_ = from;
        return false;
    }
    // The identifiers of a test's line, which is taken; false for what cannot be judged.
    bool test_words(std::vector<std::string>& into) {
        for (;;) {
            skip_blank(false);
            if (at_ >= t_.size() || t_[at_] == '\n' || t_[at_] == '\r') {
                if (at_ < t_.size()) ++at_;
                return true;
            }
            const unsigned char c = static_cast<unsigned char>(t_[at_]);
            if (c == '"' || c == '\'' || c == '?') return false;  // literals and trigraphs
            if (word_char(c)) {
                std::string w = word();
                if (w.empty()) {  // a number and its suffix
                    while (at_ < t_.size() && word_char(static_cast<unsigned char>(t_[at_]))) ++at_;
                    continue;
                }
                // __COUNTER__ counts on: read before or after the prefix, it would differ.
                if (w == "__COUNTER__") return false;
                if (w != "defined") into.push_back(std::move(w));
                continue;
            }
            ++at_;
        }
    }

    std::string_view t_;
    size_t at_ = 0;
    size_t end_ = 0;
};

// The text as the compiler's directives see it: each comment one blank (its line ends go with
// it), literals kept whole.
std::string without_comments(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 2;
            out += ' ';
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            i = text.find_first_of("\n\r", i);
            if (i == std::string::npos) i = text.size();
            out += ' ';
        } else if (c == '"' || c == '\'') {
            out += text[i++];
            while (i < text.size() && text[i] != c && text[i] != '\n' && text[i] != '\r') {
                if (text[i] == '\\' && i + 1 < text.size()) out += text[i++];
                out += text[i++];
            }
            if (i < text.size() && text[i] == c) out += text[i++];
        } else {
            out += text[i++];
        }
    }
    return out;
}

// What the files a prefix read hold: every identifier-like word (comments included), the macro
// names their directives define or undefine, and the words their tests read.
struct TextWords {
    std::unordered_set<std::string> all, defined, tested;
    bool pushes_macros = false;  // push_macro/pop_macro: the definitions cannot be followed
};

void add_words(std::string_view text, std::unordered_set<std::string>& into) {
    for (size_t i = 0; i < text.size();) {
        if (!word_char(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        const size_t from = i;
        while (i < text.size() && word_char(static_cast<unsigned char>(text[i]))) ++i;
        into.emplace(text.substr(from, i - from));
    }
}

// `text` is without splices.
void read_words(const std::string& text, TextWords& into) {
    add_words(text, into.all);
    if (text.find("push_macro") != std::string::npos || text.find("pop_macro") != std::string::npos)
        into.pushes_macros = true;
    const std::string code = without_comments(text);
    for (size_t at = 0; at < code.size();) {
        size_t end = code.find_first_of("\n\r", at);
        if (end == std::string::npos) end = code.size();
        std::string_view line(code.data() + at, end - at);
        at = end + 1;
        const size_t hash = line.find_first_not_of(" \t\f\v");
        if (hash == std::string_view::npos || line[hash] != '#') continue;
        size_t i = line.find_first_not_of(" \t\f\v", hash + 1);
        if (i == std::string_view::npos) continue;
        size_t j = i;
        while (j < line.size() && word_char(static_cast<unsigned char>(line[j]))) ++j;
        const std::string_view directive = line.substr(i, j - i);
        if (directive == "define" || directive == "undef") {
            i = line.find_first_not_of(" \t\f\v", j);
            if (i == std::string_view::npos) continue;
            j = i;
            while (j < line.size() && word_char(static_cast<unsigned char>(line[j]))) ++j;
            if (j > i) into.defined.emplace(line.substr(i, j - i));
        } else if (directive == "if" || directive == "ifdef" || directive == "ifndef" || directive == "elif") {
            add_words(line.substr(j), into.tested);
        }
    }
}

bool has_clang_attribute_pragma(const std::string& text) {
    for (size_t at = text.find("clang"); at != std::string::npos; at = text.find("clang", at + 1)) {
        size_t i = at + 5;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (text.compare(i, 9, "attribute") == 0) return true;
    }
    return false;
}

struct Stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    long long mtime, ctime;
    bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

bool missing(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::string parent_dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool is_search_folder(const std::string& arg) { return arg.size() > 2 && arg.compare(0, 2, "-I") == 0; }

// The search folders of an argument vector, in order.
std::vector<std::string> search_folders(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& arg : args)
        if (is_search_folder(arg)) out.push_back(arg.substr(2));
    return out;
}

// The forced includes of an argument vector, in order.
std::vector<std::string> forced_includes(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-include") out.push_back(args[++i]);
    return out;
}

// Whether a top-level declaration of the unit lies in one of `files` (the compiler's own aside).
bool declares_in(CXTranslationUnit tu, const std::set<std::string>& files, const std::string& builtin) {
    const clanglib::Api& a = clanglib::api();
    clanglib::FilePlaces places(tu);
    std::map<CXFile, bool> in_files;
    for (CXCursor c : clanglib::children(a.clang_getTranslationUnitCursor(tu))) {
        const CXFile file = places.place(a.clang_getCursorLocation(c)).file;
        if (!file) continue;
        auto [at, fresh] = in_files.try_emplace(file, false);
        if (fresh) {
            const std::string name = a.text(a.clang_getFileName(file));
            at->second = files.count(name) && !tool::starts_with(name, builtin + "/");
        }
        if (at->second) return true;
    }
    return false;
}

bool bool_spelled(const clanglib::Api& a, CXTranslationUnit tu) {
    CXPrintingPolicy policy = a.clang_getCursorPrintingPolicy(a.clang_getTranslationUnitCursor(tu));
    const bool spelled = a.clang_PrintingPolicy_getProperty(policy, CXPrintingPolicy_Bool) != 0;
    a.clang_PrintingPolicy_dispose(policy);
    return spelled;
}

// The diagnostics of a unit: one fatal one is all a sound unit may hold (see the top).
std::optional<std::string> only_fatal(const clanglib::Api& a, CXTranslationUnit tu) {
    if (a.clang_getNumDiagnostics(tu) != 1) return std::nullopt;
    CXDiagnostic d = a.clang_getDiagnostic(tu, 0);
    const bool fatal = a.clang_getDiagnosticSeverity(d) == CXDiagnostic_Fatal;
    std::string text = a.text(a.clang_getDiagnosticSpelling(d));
    a.clang_disposeDiagnostic(d);
    if (!fatal) return std::nullopt;
    return text;
}

}  // namespace

std::optional<HeaderHead> read_head(std::string_view bytes) {
    if (bytes.starts_with("\xef\xbb\xbf")) return std::nullopt;  // the compiler skips it; rare enough
    // The head lies at the start: what follows a cut there stays in the header, read in full.
    const std::string text = splice_lines(bytes.substr(0, kHeadBytes), false);
    HeadReader reader(text);
    auto head = reader.read();
    if (!head) return std::nullopt;
    // Trigraphs are read in this language mode: a "??" anywhere in what moves is refused.
    if (std::string_view(text).substr(0, reader.end()).find("??") != std::string_view::npos) return std::nullopt;
    return head;
}

size_t parses_through_prefix() { return prefixed.load(std::memory_order_relaxed); }

struct Prefixes::Prefix {
    size_t number = 0;
    std::string pch;
    std::string probe;                              // named after the forced includes
    std::string fatal;                              // the one diagnostic of its unit
    bool bool_spelled;                              // libclang spells _Bool as bool at its end
    std::vector<std::string> files;                 // what it read, by name, but its own file
    std::unordered_set<std::string> package_files;  // of those, the package's
    std::vector<std::pair<std::string, Stamp>> stamps;
    std::set<std::pair<dev_t, ino_t>> ids;
    TextWords words;  // of the package files it read
    // Every name its files and forced includes look up; nothing when a file names one through a
    // macro.
    std::optional<std::set<std::string>> names = std::set<std::string>();
};

Prefixes::Prefixes(const std::vector<ParseJob>& jobs)
    : jobs_(jobs), group_of_(jobs.size(), kNone), of_job_(jobs.size(), nullptr) {}
Prefixes::~Prefixes() = default;

std::unique_ptr<Prefixes> Prefixes::plan(const std::vector<ParseJob>& jobs) {
    auto made = std::unique_ptr<Prefixes>(new Prefixes(jobs));
    // The groups: the same moved includes and the same arguments but for search folders added
    // at the end, and a header folder that holds none of the forced includes (they are looked up
    // there first, and beside the prefix's own file when it is made).
    std::map<std::vector<std::string>, std::vector<size_t>> groups;
    std::map<std::string, bool> folder_clear;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const ParseJob& job = jobs[i];
        if (!job.head) continue;
        const std::string dir = parent_dir(job.path);
        auto [clear, fresh] = folder_clear.try_emplace(dir, true);
        if (fresh)
            for (const auto& inc : forced_includes(job.args))
                if (!missing(dir + "/" + inc)) clear->second = false;
        if (!clear->second) continue;
        std::vector<std::string> key;
        for (const auto& arg : job.args)
            if (!is_search_folder(arg)) key.push_back(arg);
        key.push_back(std::string(1, '\0'));
        key.insert(key.end(), job.head->moved.begin(), job.head->moved.end());
        groups[key].push_back(i);
    }
    // A prefix that reads little is not made, nor one that reaches all but a few of its headers
    // (each of those is parsed in full): a first guess from the include lines of what it would
    // read (every name looked up, beside its includer and in the folders).
    std::map<std::string, std::optional<std::pair<size_t, std::vector<std::string>>>> scanned;
    struct Guess {
        size_t bytes = 0;
        std::set<std::pair<dev_t, ino_t>> files;
    };
    // Nothing where it cannot be told: the prefix is made and measured.
    auto guess = [&](const ParseJob& job) -> std::optional<Guess> {
        const std::vector<std::string> folders = search_folders(job.args);
        const std::string builtin_folder = clanglib::builtin_include_dir() + "/";
        std::set<std::string> seen;
        std::vector<std::pair<std::string, std::string>> todo;  // name, includer's folder
        for (const auto& inc : job.head->moved) todo.emplace_back(inc, "");
        Guess out;
        while (!todo.empty()) {
            auto [name, beside] = std::move(todo.back());
            todo.pop_back();
            std::vector<std::string> places;
            if (!beside.empty()) places.push_back(beside);
            places.insert(places.end(), folders.begin(), folders.end());
            for (const auto& folder : places) {
                const std::string path = folder + (folder.ends_with('/') ? "" : "/") + name;
                if (missing(path)) continue;
                if (!seen.insert(path).second || tool::starts_with(path, builtin_folder)) break;
                auto [at, fresh] = scanned.try_emplace(path);
                if (fresh) {
                    try {
                        const std::string body = tool::read_file(path);
                        if (auto names = looked_up_names(path)) at->second.emplace(body.size(), std::move(*names));
                    } catch (const std::exception&) {
                    }
                }
                if (!at->second) return std::nullopt;
                const auto stamp = stamp_of(path);
                if (!stamp) return std::nullopt;
                out.files.insert({stamp->dev, stamp->ino});
                out.bytes += at->second->first;
                for (const auto& next : at->second->second) todo.emplace_back(next, parent_dir(path));
                break;
            }
        }
        return out;
    };
    auto worth_making = [&](const std::vector<size_t>& members) {
        const std::optional<Guess> g = guess(jobs[members.front()]);
        if (!g) return true;
        if (g->bytes < kLeastBytes) return false;
        const size_t takers = std::count_if(members.begin(), members.end(), [&](size_t i) {
            const auto own = stamp_of(jobs[i].path);
            return own && !g->files.count({own->dev, own->ino});
        });
        return takers >= kSharedBy;
    };
    std::vector<const std::vector<size_t>*> shared;
    for (const auto& [key, members] : groups)
        if (members.size() >= kSharedBy && worth_making(members)) shared.push_back(&members);
    // Those with most headers first: they are made while the others are parsed. The numbers
    // name the files, the same in every run.
    std::stable_sort(shared.begin(), shared.end(), [](auto* x, auto* y) { return x->size() > y->size(); });
    if (shared.empty()) return made;
    try {
        made->dir_ = collector::UnpackDir::create(tool::settings::system_path("/tmp"), "hdrdiff_prefix_", "");
    } catch (const std::exception&) {
        return made;  // no room for them: every header is parsed in full
    }
    made->groups_.reserve(shared.size());
    for (const auto* members : shared) made->groups_.push_back(*members);
    made->made_.resize(shared.size());
    made->ready_ = std::make_unique<std::atomic<bool>[]>(shared.size());
    for (size_t k = 0; k < shared.size(); ++k)
        for (size_t i : made->groups_[k]) made->group_of_[i] = k;
    return made;
}

void Prefixes::make(size_t k, const Made& on_made) {
    const std::vector<size_t>& members = groups_[k];
    try {
        made_[k] = build(jobs_[members.front()], k, on_made);
    } catch (const std::exception&) {
        made_[k] = nullptr;  // parsed in full
    }
    if (const Prefix* prefix = made_[k].get()) {
        std::map<std::string, bool> absent;  // folder '\0' name -> nothing there
        auto nothing_at = [&](const std::string& dir, const std::string& name) {
            auto [at, fresh] = absent.try_emplace(dir + '\0' + name, false);
            if (fresh) at->second = missing(dir + "/" + name);
            return at->second;
        };
        const std::vector<std::string> made_with = search_folders(jobs_[members.front()].args);
        for (size_t i : members) {
            const ParseJob& job = jobs_[i];
            // Search folders added since the prefix was made hold nothing its files look up, so
            // that every lookup of the prefix meets what it met.
            const std::vector<std::string> folders = search_folders(job.args);
            if (folders.size() < made_with.size() || !std::equal(made_with.begin(), made_with.end(), folders.begin()))
                continue;
            if (folders.size() > made_with.size() && !prefix->names) continue;
            bool same_lookups = true;
            for (size_t f = made_with.size(); f < folders.size() && same_lookups; ++f)
                for (const auto& name : *prefix->names)
                    if (!nothing_at(folders[f], name)) {
                        same_lookups = false;
                        break;
                    }
            if (!same_lookups) continue;
            const auto own = stamp_of(job.path);
            if (!own || prefix->ids.count({own->dev, own->ino})) continue;
            if (!job.head->guard.empty() && prefix->words.all.count(job.head->guard)) continue;
            if (std::any_of(job.head->tests.begin(), job.head->tests.end(),
                            [&](const std::string& w) { return prefix->words.defined.count(w) > 0; }))
                continue;
            of_job_[i] = prefix;
        }
    }
    ready_[k].store(true, std::memory_order_release);
}

std::unique_ptr<Prefixes::Prefix> Prefixes::build(const ParseJob& job, size_t number, const Made& on_made) {
    const clanglib::Api& a = clanglib::api();
    const std::string builtin = clanglib::builtin_include_dir();
    const std::vector<std::string> forced = forced_includes(job.args);
    // Found in the compiler's folder, which is searched first, or nowhere.
    if (job.args.empty() || job.args[0] != "-I" + builtin + "/") return nullptr;
    for (const auto& inc : forced) {
        if (!missing(builtin + "/" + inc)) continue;
        for (const auto& arg : job.args)
            if (tool::starts_with(arg, "-I") && !missing(arg.substr(2) + "/" + inc)) return nullptr;
    }
    std::string text;
    std::vector<std::string> args;
    for (const auto& inc : forced) text += "#include \"" + inc + "\"\n";  // as the compiler words -include
    for (const auto& inc : job.head->moved) text += "#include <" + inc + ">\n";
    for (size_t i = 0; i < job.args.size(); ++i) {
        if (job.args[i] == "-include") {
            ++i;
            continue;
        }
        args.push_back(job.args[i]);
    }
    const std::string base = dir_->path() + "/prefix-" + std::to_string(number);
    const std::string file = base + ".h";
    {
        std::ofstream out(file);
        out << text;
        if (!out.flush()) return nullptr;
    }
    clanglib::Index index;
    clanglib::FirstParseGuard guard;
    clanglib::TranslationUnit tu(index, file, args,
                                 kParseOptions | CXTranslationUnit_Incomplete | CXTranslationUnit_ForSerialization);
    guard.done();
    auto prefix = std::make_unique<Prefix>();
    auto fatal = only_fatal(a, tu.get());
    if (!fatal) return nullptr;
    prefix->fatal = std::move(*fatal);
    prefix->bool_spelled = bool_spelled(a, tu.get());
    TextWords builtin_words;
    size_t package_bytes = 0;
    std::set<std::string> entered, twice;
    for (auto& name : inclusions(a, tu.get())) {
        if (name == file) continue;
        if (!entered.insert(name).second) {
            twice.insert(name);
            continue;
        }
        auto stamp = stamp_of(name);
        if (!stamp) return nullptr;
        const std::string body = splice_lines(tool::read_file(name), false);
        if (tool::starts_with(name, builtin + "/")) {
            read_words(body, builtin_words);
        } else {
            package_bytes += body.size();
            prefix->package_files.insert(name);
            if (has_clang_attribute_pragma(body)) return nullptr;  // its state does not carry over
            read_words(body, prefix->words);
        }
        if (prefix->names) {
            if (auto looked_up = looked_up_names(name))
                prefix->names->insert(looked_up->begin(), looked_up->end());
            else
                prefix->names.reset();
        }
        prefix->ids.insert({stamp->dev, stamp->ino});
        prefix->stamps.emplace_back(name, *stamp);
        prefix->files.push_back(std::move(name));
    }
    if (prefix->names) prefix->names->insert(forced.begin(), forced.end());
    // Names that read differently from the prefix (the main file's name, the time of the parse).
    for (const char* w : {"__BASE_FILE__", "__DATE__", "__TIME__"})
        if (prefix->words.all.count(w)) return nullptr;
    // A forced include named again must read as it did, so nothing it tests may change.
    if (prefix->words.pushes_macros) return nullptr;
    // A package file entered twice (included again while it is open) is placed in its first entry
    // by a full parse, and in whichever the precompiled file lists first on top of it: only one
    // that declares nothing may be.
    if (!twice.empty() && declares_in(tu.get(), twice, builtin)) return nullptr;
    if (prefix->bool_spelled && prefix->words.defined.count("bool")) return nullptr;
    prefix->probe = probe_file(prefix->bool_spelled);
    if (prefix->probe.empty()) return nullptr;
    for (const auto& w : builtin_words.tested)
        if (prefix->words.defined.count(w)) return nullptr;
    // A small prefix costs more than it saves: every later name is looked up in it too.
    if (package_bytes < kLeastBytes) return nullptr;
    const std::string pch = base + ".pch";
    if (a.clang_saveTranslationUnit(tu.get(), pch.c_str(), CXSaveTranslationUnit_None) != CXSaveError_None)
        return nullptr;
    prefix->pch = pch;
    prefix->number = number;
    if (on_made) on_made(number, tu.get());
    return prefix;
}

std::string Prefixes::probe_file(bool diagnostic) {
    std::lock_guard lk(probe_mu_);
    std::string& made = probes_[diagnostic];
    if (!made.empty()) return made;
    const std::string file = dir_->path() + (diagnostic ? "/probe-diagnostic.h" : "/probe.h");
    std::ofstream out(file);
    out << "#ifdef bool\n#endif\n";
    // A failed static assertion: a diagnostic of the semantic checks that declares nothing.
    if (diagnostic) out << "_Static_assert(0, \"\");\n";
    if (out.flush()) made = file;
    return made;
}

std::optional<size_t> Prefixes::number_of(size_t job) const {
    const Prefix* prefix = of(job);
    if (!prefix) return std::nullopt;
    return prefix->number;
}

bool Prefixes::own(const std::string& file) const { return dir_ && tool::starts_with(file, dir_->path() + "/"); }

const Prefixes::Prefix* Prefixes::of(size_t job) const {
    if (job >= group_of_.size() || group_of_[job] == kNone) return nullptr;
    if (!ready_[group_of_[job]].load(std::memory_order_acquire)) return nullptr;
    return of_job_[job];
}

std::optional<std::vector<std::string>> Prefixes::args_for(size_t job, const std::vector<std::string>& args) const {
    const Prefix* prefix = of(job);
    if (!prefix) return std::nullopt;
    for (const auto& [name, stamp] : prefix->stamps)
        if (stamp_of(name) != stamp) return std::nullopt;
    std::vector<std::string> out = args;
    out.insert(out.begin() + 1, {"-include-pch", prefix->pch});
    // After the forced includes, whose first failure drops the probe's diagnostic as it drops
    // every later one.
    auto last_forced = std::find(out.rbegin(), out.rend(), "-include").base() + 1;
    out.insert(last_forced, {"-include", prefix->probe});
    return out;
}

bool Prefixes::sound(size_t job, CXTranslationUnit tu) const {
    const clanglib::Api& a = clanglib::api();
    const Prefix* prefix = of(job);
    if (!prefix) return false;
    const auto fatal = only_fatal(a, tu);
    if (!fatal || *fatal != prefix->fatal) return false;
    if (prefix->bool_spelled && !bool_spelled(a, tu)) return false;
    // A package file of the prefix entered again by the header (one without a guard) comes first
    // in the unit, where a full parse has the prefix's entry first.
    const std::string builtin = clanglib::builtin_include_dir() + "/";
    for (const auto& name : inclusions(a, tu))
        if (!tool::starts_with(name, builtin) && prefix->package_files.count(name)) return false;
    prefixed.fetch_add(1, std::memory_order_relaxed);
    return true;
}

const std::vector<std::string>* Prefixes::files_read(size_t job) const {
    const Prefix* prefix = of(job);
    return prefix ? &prefix->files : nullptr;
}

}  // namespace executor::detail
