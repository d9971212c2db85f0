#pragma once
// A script as the engine runs it, taken in pieces as it inflates: its lines without those that
// begin with "CREATE INDEX" or "CREATE TRIGGER", joined by "\n", handed on a statement at a time
// once a statement is known to be complete, so that no whole copy of the script is ever held.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ovcheck {

/// Follows SQL text as SQLite's tokenizer cuts it into tokens and tells whether the text ends
/// with a complete statement, as sqlite3_complete() does (a CREATE TRIGGER ends only at its
/// "END;"); unlike it, a Tcl-style variable such as `$a(x;y)` is one token and a byte-order
/// mark (U+FEFF) that starts a token is a blank, as the tokenizer takes them. Fed any number of
/// pieces; the text is never kept.
class StatementEnds {
public:
    void feed(std::string_view text);
    /// The text fed so far ends with a complete statement (and blanks or comments after it).
    bool complete() const;
    /// How many of the bytes fed end with the last statement found complete; 0 when none.
    size_t last_end() const { return last_end_; }
    /// The first `n` bytes fed (no more than last_end()) are gone: positions move back.
    void drop_front(size_t n);

private:
    enum class Lex : unsigned char {
        // clang-format off
        normal, dash, slash, line_comment, block_comment, block_star, quoted, word, var, var_colon, var_paren,
        bom1, bom2  // after the first one or two bytes of a byte-order mark that starts a token
        // clang-format on
    };
    void token(int kind);
    void end_word();
    void end_var();
    void step(unsigned char c);

    Lex lex_ = Lex::normal;
    char close_ = 0;      // the byte that ends the quoted token
    int state_ = 0;       // where the statement stands: 1 is complete
    char word_[10] = {};  // the current word's first bytes, lower case
    size_t word_len_ = 0;
    size_t var_len_ = 0;  // name bytes of the current variable
    size_t pos_ = 0;      // bytes fed
    size_t last_end_ = 0;
};

/// Cuts inflating script text into lines, drops the lines the engine drops and joins the rest
/// with "\n". `kept` receives the kept text as it comes; `line_end` is called after each kept
/// line, once its text has gone to `kept`. A NUL byte in a kept line is reported through
/// `kept` like any other byte.
class ScriptLines {
public:
    ScriptLines(std::function<void(std::string_view)> kept, std::function<void()> line_end);
    /// One piece of text of whole characters.
    void feed(std::string_view piece);
    /// The text has ended.
    void finish();

private:
    void decide();
    void end_line();

    std::function<void(std::string_view)> kept_;
    std::function<void()> line_end_;
    enum class Mode : unsigned char { start, keep, drop } mode_ = Mode::start;
    std::string head_;       // the start of the current line while it is not known whether it stays
    bool after_cr_ = false;  // the last piece ended with "\r": a "\n" first in the next one goes with it
    bool any_kept_ = false;
};

}  // namespace ovcheck
