/*
 * Reads an SQL script that arrives in pieces, dropping some of its lines and finding where its
 * statements end. ScriptLines holds back up to 14 bytes at the start of a line until the line can
 * be judged, then passes kept text out through its callbacks. StatementEnds runs two machines over
 * the bytes: a lexer state that survives the cut between two pieces, and a statement state that
 * moves by one table step per token. It counts bytes as it goes, so a completed statement becomes
 * an offset that drop_front can later shift. The two classes share no state and do not call each
 * other.
 */
#include <cstring>

#include "ovcheck/app_check/db_manage/sqlite_script_internal.hpp"

namespace ovcheck {

namespace {

// Token kinds and the statement states of sqlite3_complete(): state 1 is "complete".
enum { kSemi, kSpace, kOther, kExplain, kCreate, kTemp, kTrigger, kEnd };
// The row is the present state, the column the token kind. "SELECT 1;" goes 0, 2, 2, 2, 1. A
// trigger goes 0, 4, 5 and stays at 5 through its body; a ";" gives 6, "END" gives 7 and the last
// ";" gives 1.
constexpr unsigned char kNext[8][8] = {
    //            ;  ws other explain create temp trigger end
    /* 0 none */ {1, 0, 2, 3, 4, 2, 2, 2},
    /* 1 done */ {1, 1, 2, 3, 4, 2, 2, 2},
    /* 2 stmt */ {1, 2, 2, 2, 2, 2, 2, 2},
    /* 3 expl */ {1, 3, 3, 2, 4, 2, 2, 2},
    /* 4 crea */ {1, 4, 2, 2, 2, 4, 5, 2},
    /* 5 trig */ {6, 5, 5, 5, 5, 5, 5, 5},
    /* 6 t;   */ {6, 6, 5, 5, 5, 5, 5, 7},
    /* 7 end  */ {1, 7, 5, 5, 5, 5, 5, 5},
};

// Bytes that may go on a name: letters, digits, "_", "$" and every byte of a non-ASCII character.
bool id_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c >= 0x80;
}

// Used inside "$a(...)". It is wider than the blanks of the normal lexer state, where a vertical
// tab counts as an ordinary token.
bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The line breaks of str.splitlines(): 1 for the one-byte ones; the lead bytes of U+0085 (C2 85)
// and of U+2028 / U+2029 (E2 80 A8 / A9) are looked at with what follows.
struct BreakTable {
    unsigned char kind[256] = {};
    constexpr BreakTable() {
        for (int c : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E}) kind[c] = 1;
        // 2 and 3 are also the lengths of the breaks these lead bytes may start.
        kind[0xC2] = 2;
        kind[0xE2] = 3;
    }
};
constexpr BreakTable kBreaks;

// Where the next line break at or after `i` starts (text.size() when none) and its length.
size_t find_break(std::string_view text, size_t i, size_t& len) {
    // Read as unsigned, since a negative char could not index the table.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (; i < n; ++i) {
        unsigned char k = kBreaks.kind[s[i]];
        if (k == 0) continue;
        if (k == 1) {
            len = 1;
            return i;
        }
        // A lead byte whose followers lie beyond the end of the text is passed over as no break,
        // which is why a piece must hold whole characters.
        if (k == 2 && i + 1 < n && s[i + 1] == 0x85) {
            len = 2;
            return i;
        }
        if (k == 3 && i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
            len = 3;
            return i;
        }
    }
    len = 0;
    return n;
}

// The longest prefix that decides whether a line is dropped: "CREATE TRIGGER".
constexpr size_t kHead = 14;

}  // namespace

void StatementEnds::token(int kind) {
    state_ = kNext[state_][kind];
    // feed() moves pos_ after step(), so pos_ is still the index of the ";". In "a;" it is 1 and
    // the end becomes 2. A further ";" in state 1 moves the end on too.
    if (kind == kSemi && state_ == 1) last_end_ = pos_ + 1;
}

void StatementEnds::end_word() {
    std::string_view w(word_, word_len_ < sizeof word_ ? word_len_ : sizeof word_);
    int kind = kOther;
    // "temporary" has nine letters and is the longest keyword looked for; a longer word is kOther,
    // whatever its stored first bytes are.
    if (word_len_ <= 9) {
        if (w == "create")
            kind = kCreate;
        else if (w == "trigger")
            kind = kTrigger;
        else if (w == "temp" || w == "temporary")
            kind = kTemp;
        else if (w == "end")
            kind = kEnd;
        else if (w == "explain")
            kind = kExplain;
    }
    token(kind);
    lex_ = Lex::normal;
}

void StatementEnds::end_var() {
    token(kOther);
    lex_ = Lex::normal;
}

// Takes one byte. When the byte turns out to belong to the next token, the pending token is
// reported and the same byte is stepped again. The normal state does not call step() again, so
// this ends after at most two inner calls.
void StatementEnds::step(unsigned char c) {
    switch (lex_) {
        case Lex::normal:
            switch (c) {
                case ';': token(kSemi); return;
                case ' ':
                case '\r':
                case '\t':
                case '\n':
                case '\f': token(kSpace); return;
                case '-': lex_ = Lex::dash; return;
                case '/': lex_ = Lex::slash; return;
                // clang-format off
                case '[': lex_ = Lex::quoted; close_ = ']'; return;
                case '\'': case '"': case '`': lex_ = Lex::quoted; close_ = static_cast<char>(c); return;
                case '$': case '@': case ':': case '#': lex_ = Lex::var; var_len_ = 0; return;
                // clang-format on
                case 0xEF: lex_ = Lex::bom1; return;
                default: break;
            }
            if (id_char(c)) {
                lex_ = Lex::word;
                word_len_ = 1;
                word_[0] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            } else {
                // One token per punctuation byte is enough: a second kOther in a row leaves the
                // statement state where the first one put it, so "<=" may count twice.
                token(kOther);
            }
            return;
        case Lex::dash:
            if (c == '-') {
                lex_ = Lex::line_comment;
                return;
            }
            token(kOther);
            lex_ = Lex::normal;
            // The byte after a lone "-" may itself open something, such as a quote, so it goes
            // through the normal state.
            step(c);
            return;
        case Lex::slash:
            if (c == '*') {
                lex_ = Lex::block_comment;
                return;
            }
            token(kOther);
            lex_ = Lex::normal;
            step(c);
            return;
        case Lex::line_comment:
            if (c == '\n') {
                token(kSpace);
                lex_ = Lex::normal;
            }
            return;
        case Lex::block_comment:
            if (c == '*') lex_ = Lex::block_star;
            return;
        case Lex::block_star:
            if (c == '/') {
                token(kSpace);
                lex_ = Lex::normal;
            } else if (c != '*') {
                lex_ = Lex::block_comment;
            }
            return;
        case Lex::quoted:
            if (c == static_cast<unsigned char>(close_)) {
                // A doubled quote, as in 'it''s', closes here and opens again at the next byte.
                // That makes two kOther tokens, which the table treats like one.
                token(kOther);
                lex_ = Lex::normal;
            }
            return;
        case Lex::word:
            if (id_char(c)) {
                if (word_len_ < sizeof word_) word_[word_len_] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
                // The count stops at 11, one past the buffer, so a long word cannot pass for a
                // short one.
                if (word_len_ <= sizeof word_) ++word_len_;
                return;
            }
            end_word();
            step(c);
            return;
        case Lex::var:
            // As the tokenizer reads "$name", "@name", ":name", "#name", "$a::b" and "$a(...)".
            if (id_char(c)) {
                ++var_len_;
            } else if (c == '(' && var_len_ > 0) {
                lex_ = Lex::var_paren;
            } else if (c == ':') {
                // The second ":" may come in the next piece, so the decision waits in a state of
                // its own.
                lex_ = Lex::var_colon;
            } else {
                end_var();
                step(c);
            }
            return;
        case Lex::var_colon:
            if (c == ':') {
                lex_ = Lex::var;
                return;
            }
            // A single ":" ends the name and starts a variable of its own.
            end_var();
            // ":a:b" counts as ":a" and then ":b"; c is the byte after the second colon.
            lex_ = Lex::var;
            var_len_ = 0;
            step(c);
            return;
        case Lex::bom1:
        case Lex::bom2:
            if (c == (lex_ == Lex::bom1 ? 0xBB : 0xBF)) {
                if (lex_ == Lex::bom1) {
                    lex_ = Lex::bom2;
                } else {
                    token(kSpace);
                    lex_ = Lex::normal;
                }
                return;
            }
            // Not a mark: those bytes begin a name.
            word_len_ = lex_ == Lex::bom1 ? 1 : 2;
            word_[0] = static_cast<char>(0xEF);
            // With one byte held the length is 1, so this slot is spare and the next name byte
            // overwrites it.
            word_[1] = static_cast<char>(0xBB);
            lex_ = Lex::word;
            step(c);
            return;
        case Lex::var_paren:
            if (c == ')') {
                end_var();
            } else if (space(c)) {
                end_var();
                // The blank is not part of the variable and is stepped again, whereas a ")"
                // belongs to it.
                step(c);
            }
            return;
    }
}

void StatementEnds::feed(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        // Most of a dump is inside quotes: jump to the closing one.
        if (lex_ == Lex::quoted || lex_ == Lex::line_comment) {
            const char want = lex_ == Lex::quoted ? close_ : '\n';
            const auto* q = static_cast<const char*>(std::memchr(p, want, static_cast<size_t>(end - p)));
            if (!q) {
                // The rest of the piece lies inside the token: it moves the count, and lex_
                // carries the open token into the next piece.
                pos_ += static_cast<size_t>(end - p);
                return;
            }
            pos_ += static_cast<size_t>(q - p);
            p = q;
        }
        step(static_cast<unsigned char>(*p));
        ++pos_;
        ++p;
    }
}

// A token begun after the last ";" leaves another lexer state, so "a; b" is not complete. An open
// line comment holds no token, so "a; --x" is; an open block comment is not accepted.
bool StatementEnds::complete() const { return (lex_ == Lex::normal || lex_ == Lex::line_comment) && state_ == 1; }

void StatementEnds::drop_front(size_t n) {
    // Needs n to be no more than pos_, or the unsigned count wraps. With pos_ 30 and last_end_ 20,
    // dropping 20 leaves 10 and 0.
    pos_ -= n;
    last_end_ = last_end_ > n ? last_end_ - n : 0;
}

ScriptLines::ScriptLines(std::function<void(std::string_view)> kept, std::function<void()> line_end)
    : kept_(std::move(kept)), line_end_(std::move(line_end)) {}

void ScriptLines::decide() {
    std::string_view head(head_);
    if (head.starts_with("CREATE INDEX") || head.starts_with("CREATE TRIGGER")) {
        mode_ = Mode::drop;
    } else {
        mode_ = Mode::keep;
        // The "\n" goes before a later kept line, not after each one, so dropped lines leave no
        // gap: "A", "CREATE INDEX x", "B" gives "A\nB".
        if (any_kept_) kept_("\n");
        any_kept_ = true;
        if (!head.empty()) kept_(head);
    }
    head_.clear();
}

void ScriptLines::end_line() {
    // A line shorter than kHead is still undecided here; an empty one is kept and still adds its
    // "\n".
    if (mode_ == Mode::start) decide();
    if (mode_ == Mode::keep) line_end_();
    mode_ = Mode::start;
}

void ScriptLines::feed(std::string_view piece) {
    size_t i = 0;
    if (after_cr_) {
        after_cr_ = false;
        // The "\r" has already ended the line; this "\n" would add an empty one.
        if (!piece.empty() && piece[0] == '\n') i = 1;
    }
    while (i < piece.size()) {
        size_t len = 0;
        size_t j = find_break(piece, i, len);
        std::string_view seg = piece.substr(i, j - i);
        if (mode_ == Mode::start) {
            size_t take = std::min(seg.size(), kHead - head_.size());
            // With "CREATE IN" held (9 bytes), a piece "DEX i ON t" gives 5 more; the 14 bytes
            // then decide for dropping and the rest is skipped.
            head_.append(seg.substr(0, take));
            seg.remove_prefix(take);
            if (head_.size() >= kHead) decide();
        }
        if (mode_ == Mode::keep && !seg.empty()) kept_(seg);
        if (j >= piece.size()) break;
        if (piece[j] == '\r') {
            if (j + 1 < piece.size()) {
                if (piece[j + 1] == '\n') len = 2;
            } else {
                after_cr_ = true;
            }
        }
        end_line();
        i = j + len;
    }
}

void ScriptLines::finish() {
    // A short last line without a break is still held and goes out here, with no line_end_ call.
    // An empty rest adds nothing, so a final break leaves no trailing "\n".
    if (mode_ == Mode::start && !head_.empty()) decide();
}

}  // namespace ovcheck
