#pragma once
// Pieces of the header API comparison shared by its source files and its tests.
#include <clang-c/Index.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "executor/clanglib_internal.hpp"
#include "executor/declnodes.hpp"
#include "executor/shardmap_internal.hpp"
#include "tool/logger.hpp"

namespace collector {
class UnpackDir;
}
namespace collector::magicfile {
class TypeCache;
}
namespace tool {
class JobBudget;
}

namespace executor {
struct ParseMemo;
}

namespace executor::detail {

/// What a header's text begins with, as far as a precompiled prefix may take it over: its guard,
/// the identifiers its #if tests before the last moved include read, and the leading angled
/// includes (as written between < and >) that move into the prefix.
struct HeaderHead {
    std::string guard;
    std::vector<std::string> tests;
    std::vector<std::string> moved;
};
/// The head of a header's bytes; nothing when nothing could move (see hdrdiff_prefix.cpp).
std::optional<HeaderHead> read_head(std::string_view bytes);
/// Bytes of a header read for its head.
constexpr size_t kHeadBytes = 64 * 1024;

/// One header's parse: the header and libclang's argument vector.
struct ParseJob {
    std::string path;
    std::vector<std::string> args;
    std::optional<HeaderHead> head;
};
/// The libclang options of every header parse.
constexpr unsigned kParseOptions = CXTranslationUnit_SkipFunctionBodies;
/// Whether libmagic calls C the bytes of a digest (SHA-256, hexadecimal).
using TypeMemo = std::unordered_map<std::string, bool>;
/// The parses of a package's headers, in list order: every header libmagic calls C, each with the
/// search folders of its own and every earlier parsed header. A header that cannot be prepared
/// leaves its error in `error` and ends the list there. With `seen`, a header whose bytes it
/// holds is typed without libmagic, and every header typed is added. With a `budget`, headers are
/// read on up to `helpers` further threads (without `types` only).
std::vector<ParseJob> parse_jobs(const std::vector<std::string>& headers, collector::magicfile::TypeCache* types,
                                 std::exception_ptr& error, TypeMemo* seen = nullptr, tool::JobBudget* budget = nullptr,
                                 unsigned helpers = 0);

/// Log lines of one parse: written at once, or kept and written later in header order when
/// headers are parsed side by side.
class LogSink {
public:
    explicit LogSink(bool buffered = false);
    /// Debug lines reach the log: their texts are worth making.
    bool wants_debug() const { return wants_debug_; }
    void debug(std::string msg, std::source_location loc = std::source_location::current());
    void warn(std::string msg, std::source_location loc = std::source_location::current());
    void flush();

    struct Line {
        tool::LogLevel level;
        std::string msg;
        std::source_location loc;
    };
    /// The lines kept so far (of a buffered sink).
    const std::vector<Line>& lines() const { return lines_; }
    void add(Line line) { add(line.level, std::move(line.msg), line.loc); }

private:
    void add(tool::LogLevel level, std::string msg, std::source_location loc);
    bool buffered_;
    bool wants_debug_;
    std::vector<Line> lines_;
};

/// Strict decoding of a header's bytes in the character set the detector named ("" = UTF-8).
std::string decode_text(const std::string& bytes, const std::string& charset);
/// The name the first include directive of a line names, as written.
std::optional<std::string> find_include(std::string_view line);

void print_diagnostics(CXTranslationUnit tu, LogSink& log);

/// One side's precompiled prefixes: planned for the headers that share their beginning, made one
/// by one (on any thread, while other headers are parsed), and used by the headers whose units
/// then read as their full parses. A header whose prefix is not made yet is parsed in full.
class Prefixes {
public:
    /// Headers that must share a beginning before it is precompiled.
    static constexpr size_t kSharedBy = 3;
    /// Bytes of package headers a prefix must read to be worth its cost: every name the rest of a
    /// parse looks up is looked up in the prefix too.
    static constexpr size_t kLeastBytes = 128 * 1024;
    /// The prefixes of a side's parses; `jobs` must outlive the object.
    static std::unique_ptr<Prefixes> plan(const std::vector<ParseJob>& jobs);
    ~Prefixes();
    /// How many prefixes are planned (the most shared first).
    size_t size() const { return groups_.size(); }
    /// `made` is called with each prefix's number and its unit, on the thread that made it.
    using Made = std::function<void(size_t number, CXTranslationUnit unit)>;
    /// Makes prefix `k` (once; distinct prefixes side by side). One that cannot be made leaves its
    /// headers to full parses.
    void make(size_t k, const Made& made);
    /// The arguments that parse job `job` (of arguments `args`) through its prefix; nothing where
    /// it is parsed in full.
    std::optional<std::vector<std::string>> args_for(size_t job, const std::vector<std::string>& args) const;
    /// Whether the unit of job `job` parsed through its prefix reads as its full parse.
    bool sound(size_t job, CXTranslationUnit tu) const;
    /// The files that job `job`'s prefix read; nothing without one.
    const std::vector<std::string>* files_read(size_t job) const;
    /// Whether `file` is one of the prefixes' own files (which a unit through one reads too).
    bool own(const std::string& file) const;
    /// The number of job `job`'s prefix; nothing without one.
    std::optional<size_t> number_of(size_t job) const;

private:
    struct Prefix;
    static constexpr size_t kNone = static_cast<size_t>(-1);
    explicit Prefixes(const std::vector<ParseJob>& jobs);
    std::unique_ptr<Prefix> build(const ParseJob& job, size_t number, const Made& made);
    const Prefix* of(size_t job) const;
    std::string probe_file(bool diagnostic);
    const std::vector<ParseJob>& jobs_;
    std::unique_ptr<collector::UnpackDir> dir_;
    std::vector<std::vector<size_t>> groups_;
    std::vector<size_t> group_of_;  // a job's group, or kNone
    std::vector<std::unique_ptr<Prefix>> made_;
    std::unique_ptr<std::atomic<bool>[]> ready_;  // made_[k] and its headers' of_job_ are set
    std::vector<const Prefix*> of_job_;
    std::mutex probe_mu_;
    std::string probes_[2];
};
/// How many parses in this process went through a prefix, and how many of those read the
/// prefix's declarations from its summary.
size_t parses_through_prefix();
size_t prefix_summaries_read();
/// How many sides in this process were read a second time, without stand-ins.
size_t sides_read_again();
/// How many functions in this process were walked in full (no later header was known to store
/// them); count_full_walk() counts one.
size_t full_function_walks();
void count_full_walk();

// One entry a parse stores; applied to the tables in header order. A structure or function
// whose value a later header replaces keeps its key's place with no value (monostate).
struct Action {
    enum Kind { kType, kVar, kFunc, kTypedef } kind;
    std::string key;
    std::variant<std::monostate, TypeNode, BaseNodeData, FuncNodeData> value;
    bool rename_candidate = false;  // typedef: its file's name occurs in its base type
};

/// Whether a type's key names an unnamed type: libclang spells one with its place ("struct
/// (unnamed at FILE:LINE:COL)"), which no named type's key holds.
inline bool names_unnamed_type(std::string_view key) {
    return key.find("(unnamed at ") != std::string_view::npos || key.find("(anonymous at ") != std::string_view::npos;
}

// The keys of type and function entries that headers later in the list stored, published as
// their walks end. Most declarations are met again in every header that includes theirs, and
// only the last header's value stays in the tables: an earlier parse stores the key alone (a
// stand-in), only while debug lines are dropped, which the skipped type texts could have written.
// An unnamed type gets none: a type definition renames it, and a header included for several
// values of a macro gives one place (so one key) several names, which the later header need not
// give in the same way. A stand-in still left over at the end has the headers read again without
// stand-ins. Type keys are skipped only where every header name holds a '/', so that no named
// type's key can hold a header's name and be renamed.
// Parsed side by side, a unit would walk in full what a later header still in flight is about to
// store: each unit says what it stores as soon as it is parsed (announce), and walks once every
// later unit has said so, or after a wait bounded by what the walk could save.
class LaterWrites {
public:
    LaterWrites(const std::vector<std::string>& headers, bool enabled, size_t jobs = 0)
        : enabled_(enabled), ended_(jobs, 0), said_(jobs, 0), top_(jobs), said_top_(jobs) {
        for (const auto& h : headers)
            if (h.find('/') == std::string::npos) type_keys_ = false;
        if (enabled_ && jobs > 1) headers_.insert(headers.begin(), headers.end());
    }
    bool replaced(size_t job, Action::Kind kind, const std::string& key) const {
        if (!enabled_) return false;
        if (kind == Action::kType && (!type_keys_ || names_unnamed_type(key))) return false;
        auto at = (kind == Action::kType ? type_ : func_).find(key);
        return at && *at > job;
    }
    void publish(size_t job, const std::vector<Action>& actions) {
        if (!enabled_) return;
        for (const auto& act : actions) {
            if (act.kind != Action::kType && act.kind != Action::kFunc) continue;
            if (act.kind == Action::kType && names_unnamed_type(act.key)) continue;  // never asked for
            // A stand-in's key is already held by a later header.
            if (std::holds_alternative<std::monostate>(act.value)) continue;
            (act.kind == Action::kType ? type_ : func_).update(act.key, [&](size_t& at) { at = std::max(at, job); });
        }
    }

    /// Job `job` has published what it stores, or failed.
    void ended(size_t job) {
        std::lock_guard lk(mu_);
        if (job >= ended_.size()) return;
        ended_[job] = 1;
        while (top_ > 0 && ended_[top_ - 1]) --top_;
        mark_said(job);
        cv_.notify_all();
    }
    /// Waits until every job after `job` has ended. Jobs start last first, so those were all
    /// started before it and none waits on a job not started.
    void wait_for_later(size_t job) const {
        if (!enabled_) return;
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return top_ <= job + 1; });
    }
    /// Publishes the keys that the walk of job `job`'s unit `tu` will store (as the walk finds
    /// them: the structures, enumerations and functions of the package's headers, named), then
    /// waits until every job after it has done so or ended, at most about as long as walking the
    /// keys no later job stores yet would take. Nothing while no job after it is running (always
    /// at one job).
    void announce(size_t job, const clanglib::Api& a, CXTranslationUnit tu);
    /// Walking a function in full costs about twenty times what reading its key does (counted
    /// in instructions on libxml2's headers).
    static constexpr int kWalkPerRead = 20;

private:
    bool enabled_;
    bool type_keys_ = true;  // every header name holds a '/', which no plain type name does
    ShardMap<std::string, size_t> type_, func_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    void mark_said(size_t job) {
        said_[job] = 1;
        while (said_top_ > 0 && said_[said_top_ - 1]) --said_top_;
    }
    std::vector<char> ended_;
    std::vector<char> said_;                   // announced or ended
    size_t top_;                               // every job from here on has ended
    size_t said_top_;                          // every job from here on has announced or ended
    std::unordered_set<std::string> headers_;  // the package's headers, while jobs run side by side
};

/// What the parse and walk of one header give: its entries, its log lines (kept for header
/// order) and its failure.
struct ParseOutcome {
    std::vector<Action> actions;
    LogSink log{true};
    std::exception_ptr error;
};

// The parse memo of a pair (hdrdiff_memo.cpp).

/// The package folder of a side: what every header path holds up to its last split mark; empty
/// when the headers do not share one.
std::string side_root(const std::vector<std::string>& headers, const std::string& split_flag);
/// Takes the package folder `root` out of every text of an entry.
void cut_root(Action& act, const std::string& root);
/// The memo to fill for the first side of a pair (`jobs` parses below `root`); nothing when this
/// is not the first side or there is no package folder.
ParseMemo* memo_keep(ParseMemo* memo, size_t jobs, const std::string& root);
/// The memo to take from for the second side below `root`; nothing when it cannot serve.
ParseMemo* memo_take(ParseMemo* memo, const std::string& root);
bool memo_filled(const ParseMemo& memo);
/// Forgets the first side's parses, so that the side can be read again.
void memo_forget(ParseMemo& memo);
/// Both sides' headers, typed by their bytes.
TypeMemo& memo_types(ParseMemo& memo);
/// Keeps what the second side needs of parse `i` of the first side (`prefixes`: the side's, when
/// the unit was parsed through one).
void remember(ParseMemo& memo, size_t i, const clanglib::Api& a, CXTranslationUnit tu, const ParseJob& job,
              const ParseOutcome& out, const Prefixes* prefixes);
/// The first side's records of the header of job `j` for the second side, when its parse would
/// give them.
bool take_remembered(ParseMemo& memo, size_t j, const ParseJob& job, const LaterWrites& later, ParseOutcome& out);

/// Every name the file's include directives and __has_include tests could look up, sorted and
/// once each; nothing when it cannot be read or its lookups cannot all be told from its text.
std::optional<std::vector<std::string>> looked_up_names(const std::string& file);
/// looked_up_names of a file's bytes.
std::optional<std::vector<std::string>> include_lookups(std::string_view bytes);
/// The text with its line splices taken out (a backslash, blanks, one line end) as the compiler
/// reads it before anything else; its trigraphs first replaced when `trigraphs`.
std::string splice_lines(std::string_view bytes, bool trigraphs);

/// Where the comment that begins at `at` of `t` ends (past "*/", or at the line end of a "//"
/// comment; the end of `t` when it is not closed); npos when no comment begins there.
size_t comment_end(std::string_view t, size_t at);

/// The names of every file a parse read, in libclang's order.
std::vector<std::string> inclusions(const clanglib::Api& a, CXTranslationUnit tu);

/// Removes every occurrence of `word` (plain text, also inside longer words).
std::string remove_all(std::string text, std::string_view word);
/// Removes every whole word "const" (any letter case), every "[]" and every "[0]".
std::string filter_underlying(const std::string& text);

}  // namespace executor::detail
