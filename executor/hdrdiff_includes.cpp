// The file names a header's text makes the compiler look up, read as the compiler reads
// directives (in the C99 mode of the parses: trigraphs and digraphs on). Where the lookups cannot
// be told from the text alone (a name made by macros, a lookup written inside a macro's body, a
// line read one way where it is compiled and another where it is skipped) the whole file is
// refused: its users are then parsed in full, which is always right.
#include <set>

#include "executor/hdrdiff_internal.hpp"

namespace executor::detail {

namespace {

bool line_end_char(char c) { return c == '\n' || c == '\r'; }

// Blanks the compiler skips inside a line. Bytes past ASCII count too: where the compiler takes
// one into a name instead, reading it as a blank only finds more directives than there are.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || static_cast<unsigned char>(c) >= 0x80; }

bool ident_start(char c) { return c == '_' || c == '$' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// The length of a line splice's tail after its backslash (blanks, then one line end, where CR LF
// and LF CR are one); 0 when none.
size_t escaped_newline_size(std::string_view t, size_t at) {
    size_t size = 0;
    while (at + size < t.size()) {
        const char c = t[at + size];
        if (c != ' ' && c != '\t' && c != '\f' && c != '\v' && !line_end_char(c)) return 0;
        ++size;
        if (!line_end_char(c)) continue;
        if (at + size < t.size() && line_end_char(t[at + size]) && t[at + size] != c) ++size;
        return size;
    }
    return 0;
}

char trigraph(char c) {
    switch (c) {
        // clang-format off
        case '=': return '#';  case '/': return '\\'; case '\'': return '^';
        case '(': return '[';  case ')': return ']';  case '!': return '|';
        case '<': return '{';  case '>': return '}';  case '-': return '~';
        default: return 0;
            // clang-format on
    }
}

// A name a paste could build __has_include (or its _next form) from. Of two pieces one holds
// four of its letters or more; "include" and the pieces of "_next" are let through as everyday
// names, their partner being such a longer piece. Pastes of three short pieces are not followed.
constexpr std::string_view kHasIncludeNext = "__has_include_next";

bool has_include_piece(std::string_view word) {
    return word.size() >= 4 && word.size() < kHasIncludeNext.size() && word != "__has_include" && word != "include" &&
           kHasIncludeNext.find(word) != std::string_view::npos &&
           std::string_view("_next").find(word) == std::string_view::npos;
}

// Whether a pragma's text begins one that looks a file up: GCC dependency, a clang module one.
bool names_file_pragma(std::string_view text) {
    for (const auto& [space, name] : {std::pair{"GCC", "dependency"}, std::pair{"clang", "module"}}) {
        for (size_t at = text.find(space); at != std::string_view::npos; at = text.find(space, at + 1)) {
            size_t i = at + std::string_view(space).size();
            while (i < text.size() && blank(text[i])) ++i;
            if (text.compare(i, std::string_view(name).size(), name) == 0) return true;
        }
    }
    return false;
}

class LookupReader {
public:
    explicit LookupReader(std::string_view text) : t_(text) {}

    std::optional<std::vector<std::string>> read() {
        bool line_start = true;
        for (;;) {
            if (skip_space(true)) line_start = true;
            if (at_ >= t_.size()) break;
            const bool ok = line_start && hash() ? directive() : scan(Context::code);
            if (!ok) return std::nullopt;
            line_start = false;
        }
        return std::vector<std::string>(names_.begin(), names_.end());
    }

private:
    enum class Context { code, test, names, body, other };

    bool at_line_end() const { return at_ >= t_.size() || line_end_char(t_[at_]); }

    // Blanks and comments (a block comment is one blank, also across lines); line ends too when
    // `lines`, which tells whether one was crossed.
    bool skip_space(bool lines) {
        bool crossed = false;
        while (at_ < t_.size()) {
            const char c = t_[at_];
            if (blank(c)) {
                ++at_;
            } else if (lines && line_end_char(c)) {
                ++at_;
                crossed = true;
            } else if (const size_t end = comment_end(t_, at_); end != std::string_view::npos) {
                at_ = end;
            } else {
                break;
            }
        }
        return crossed;
    }

    // A '#' (or "%:") that can begin a directive, taken; "##" and "%:%:" are no such thing.
    bool hash() {
        if (t_.compare(at_, 1, "#") == 0 && t_.compare(at_, 2, "##") != 0) {
            at_ += 1;
            return true;
        }
        if (t_.compare(at_, 2, "%:") == 0 && t_.compare(at_, 4, "%:%:") != 0) {
            at_ += 2;
            return true;
        }
        return false;
    }

    std::string_view identifier() {
        const size_t from = at_;
        if (at_ < t_.size() && ident_start(t_[at_]))
            while (at_ < t_.size() && ident_char(t_[at_])) ++at_;
        return t_.substr(from, at_ - from);
    }

    bool directive() {
        skip_space(false);
        const std::string_view name = identifier();
        if (name.empty()) return scan(Context::other);         // the null directive, a line marker
        if (at_ < t_.size() && t_[at_] == '\\') return false;  // a name going on in a character escape
        if (name == "include" || name == "include_next" || name == "import") {
            skip_space(false);
            if (!header_name(true)) return false;  // a name made by macros
            return scan(Context::other);
        }
        if (name == "__include_macros") return false;
        if (name == "if" || name == "elif") return scan(Context::test);
        if (name == "ifdef" || name == "ifndef" || name == "elifdef" || name == "elifndef" || name == "undef")
            return scan(Context::names);
        if (name == "define") {
            skip_space(false);
            identifier();  // the macro's own name may be anything
            return scan(Context::body);
        }
        if (name == "error" || name == "warning") return message_line();
        if (name == "pragma") {
            const size_t from = at_;
            skip_space(false);
            if (identifier() == "GCC") {
                skip_space(false);
                if (identifier() == "dependency") {
                    skip_space(false);
                    if (!header_name(true)) return false;
                    return scan(Context::other);
                }
            }
            at_ = from;
        }
        return scan(Context::other);
    }

    // A header name at `at_`, taken and kept; false when there is none written out in full.
    // `angled` allows the <...> form (a macro's <...> is made of tokens macros may replace).
    bool header_name(bool angled) {
        if (at_ >= t_.size()) return false;
        const char open = t_[at_];
        if (open != '"' && !(angled && open == '<')) return false;
        const char close = open == '<' ? '>' : '"';
        size_t i = at_ + 1;
        for (;;) {
            if (i >= t_.size() || line_end_char(t_[i])) return false;  // unterminated
            if (t_[i] == '\\') {
                if (++i >= t_.size() || line_end_char(t_[i])) return false;
            } else if (t_[i] == close) {
                break;
            }
            ++i;
        }
        const std::string_view name = t_.substr(at_ + 1, i - at_ - 1);
        // Where the line is skipped it is read as tokens: these would begin a comment or a
        // literal there and change what the following lines are.
        if (open == '<' && (name.find("/*") != std::string_view::npos || name.find("//") != std::string_view::npos ||
                            name.find_first_of("'\"") != std::string_view::npos))
            return false;
        at_ = i + 1;
        if (!name.empty()) names_.emplace(name);  // an empty one is looked up nowhere
        return true;
    }

    // A string or character literal, taken; it ends at its line's end when unterminated.
    std::string_view literal() {
        const char quote = t_[at_];
        const size_t from = ++at_;
        while (at_ < t_.size() && t_[at_] != quote && !line_end_char(t_[at_])) {
            if (t_[at_] == '\\' && at_ + 1 < t_.size() && !line_end_char(t_[at_ + 1])) ++at_;
            ++at_;
        }
        const std::string_view body = t_.substr(from, at_ - from);
        if (at_ < t_.size() && t_[at_] == quote) ++at_;
        return body;
    }

    // #error and #warning: their text is read raw where the line counts and as tokens where it
    // is skipped; a comment the tokens would open past the line's end is refused.
    bool message_line() {
        size_t end = t_.find_first_of("\n\r", at_);
        if (end == std::string_view::npos) end = t_.size();
        while (at_ < end) {
            const char c = t_[at_];
            if (c == '"' || c == '\'') {
                literal();
            } else if (t_.compare(at_, 2, "//") == 0) {
                break;
            } else if (t_.compare(at_, 2, "/*") == 0) {
                const size_t close = t_.find("*/", at_ + 2);
                if (close == std::string_view::npos || close + 2 > end) return false;
                at_ = close + 2;
            } else {
                ++at_;
            }
        }
        at_ = end;
        return true;
    }

    // The tokens up to the line's end, for what they could look up.
    bool scan(Context ctx) {
        enum { none, defined, defined_open } after = none;
        std::string_view previous_word;
        for (;;) {
            skip_space(false);
            if (at_line_end()) return true;
            const char c = t_[at_];
            if (c == '"' || c == '\'') {
                const std::string_view body = literal();
                if (names_file_pragma(body)) return false;  // _Pragma text
                after = none;
                previous_word = {};
                continue;
            }
            if ((c >= '0' && c <= '9') ||
                (c == '.' && at_ + 1 < t_.size() && t_[at_ + 1] >= '0' && t_[at_ + 1] <= '9')) {
                number();
                after = none;
                previous_word = {};
                continue;
            }
            if (!ident_start(c)) {
                after = c == '(' && after == defined ? defined_open : none;
                previous_word = {};
                ++at_;
                continue;
            }
            const std::string_view word = identifier();
            if (has_include_piece(word) || (previous_word == "GCC" && word == "dependency") ||
                (previous_word == "clang" && word == "module"))
                return false;
            if ((word == "__has_include" || word == "__has_include_next") && ctx != Context::names && after == none &&
                !has_include(ctx))
                return false;
            after = word == "defined" ? defined : none;
            previous_word = word;
        }
    }

    // After __has_include: its parenthesis and a name written out. In a test the name is read
    // as an include's; elsewhere (a macro's body) only a quoted one is not made of tokens.
    bool has_include(Context ctx) {
        skip_space(false);
        if (at_ >= t_.size() || t_[at_] != '(') return false;
        ++at_;
        skip_space(false);
        return header_name(ctx == Context::test);
    }

    void number() {
        while (at_ < t_.size()) {
            const char c = t_[at_];
            if ((c == '+' || c == '-') && at_ > 0 && ((t_[at_ - 1] | 0x20) == 'e' || (t_[at_ - 1] | 0x20) == 'p')) {
                ++at_;
            } else if (ident_char(c) || c == '.') {
                ++at_;
            } else {
                break;
            }
        }
    }

    std::string_view t_;
    size_t at_ = 0;
    std::set<std::string> names_;
};

}  // namespace

size_t comment_end(std::string_view t, size_t at) {
    if (t.compare(at, 2, "/*") == 0) {
        const size_t end = t.find("*/", at + 2);
        return end == std::string_view::npos ? t.size() : end + 2;
    }
    if (t.compare(at, 2, "//") == 0) {
        const size_t end = t.find_first_of("\n\r", at);
        return end == std::string_view::npos ? t.size() : end;
    }
    return std::string_view::npos;
}

std::string splice_lines(std::string_view bytes, bool trigraphs) {
    std::string decoded;
    if (trigraphs) {
        decoded.reserve(bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '?' && i + 2 < bytes.size() && bytes[i + 1] == '?') {
                if (const char c = trigraph(bytes[i + 2])) {
                    decoded += c;
                    i += 2;
                    continue;
                }
            }
            decoded += bytes[i];
        }
        bytes = decoded;
    }
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\\') {
            if (const size_t n = escaped_newline_size(bytes, i + 1)) {
                i += n;
                continue;
            }
        }
        out += bytes[i];
    }
    return out;
}

std::optional<std::vector<std::string>> include_lookups(std::string_view bytes) {
    // A NUL byte is a blank to the compiler but ends a name it reads.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text = splice_lines(bytes, true);
    return LookupReader(text).read();
}

}  // namespace executor::detail
