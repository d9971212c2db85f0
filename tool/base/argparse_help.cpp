// Help and usage texts laid out as Python 3.11's argparse.HelpFormatter and textwrap do; lengths
// are counted in code points as Python's len() counts them.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "tool/base/argparse.hpp"
#include "tool/base/pytext.hpp"

namespace tool::argparse {

namespace {

// ---- textwrap ----

bool is_wrap_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == 0x0b || c == 0x0c || c == '\r'; }

// Python's \w: letters, digits and "_". Outside ASCII everything but spaces and the common
// punctuation blocks counts as a letter, which is what the help texts need.
bool is_word(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (is_whitespace(c)) return false;
    // Leaves out Latin-1 punctuation and signs, and the multiplication and division signs that sit
    // among the letters.
    if ((c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7) return false;
    if ((c >= 0x2000 && c <= 0x206f) || (c >= 0x3000 && c <= 0x303f)) return false;
    // The gaps between these ranges are the full-width digits and letters, which stay word
    // characters.
    if ((c >= 0xff01 && c <= 0xff0f) || (c >= 0xff1a && c <= 0xff20) || (c >= 0xff3b && c <= 0xff40) ||
        (c >= 0xff5b && c <= 0xff65))
        return false;
    return true;
}
// Removing the digits leaves "_" in, so an underscore counts as a letter when hyphens are judged.
bool is_letter(char32_t c) { return is_word(c) && !unicode_decimal(c); }
// strchr also finds the terminating zero, so the last test keeps a NUL character from counting as
// punctuation.
bool is_word_punct(char32_t c) { return is_word(c) || (c < 0x80 && std::strchr("!\"'&.,?", static_cast<int>(c)) && c); }

using U32 = std::u32string;

U32 to_u32(std::string_view s) {
    U32 out;
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp;
        // A byte that does not decode becomes one code point, 0xFF turning into 0xDCFF. It counts
        // as one column, and to_utf8 turns it back into the same byte.
        if (!utf8_next(s, pos, cp)) cp = static_cast<unsigned char>(s[pos++]) | 0xDC00;
        out += cp;
    }
    return out;
}

std::string to_utf8(const U32& s) {
    std::string out;
    for (char32_t c : s) {
        if (c >= 0xDC80 && c <= 0xDCFF)
            out += static_cast<char>(c & 0xFF);
        else
            utf8_append(out, c);
    }
    return out;
}

// A run of two or more hyphens at `i` followed by a word character: its length, else 0.
size_t em_dash_at(const U32& t, size_t i) {
    size_t j = i;
    while (j < t.size() && t[j] == '-') ++j;
    // In "foo--bar" the run at 3 gives 2; in "foo-- bar" it gives 0, because a blank follows.
    return (j - i >= 2 && j < t.size() && is_word(t[j])) ? j - i : 0;
}

// A hyphen at `j` that ends a chunk: "goof-ball" breaks after "goof-".
bool breaking_hyphen(const U32& t, size_t j) {
    // Two letters must stand before the hyphen, or letter, hyphen, letter as in "a-b-c". "e-mail"
    // and "mp3-file" therefore stay whole: one has a single letter in front, the other a digit.
    bool behind = (j >= 2 && is_letter(t[j - 2]) && is_letter(t[j - 1])) ||
                  (j >= 3 && is_letter(t[j - 3]) && t[j - 2] == '-' && is_letter(t[j - 1]));
    if (!behind) return false;
    size_t k = j + 1;
    if (k >= t.size() || !is_letter(t[k])) return false;
    // The same test looking forward: two letters, or a letter, a hyphen and a letter.
    if (k + 1 < t.size() && is_letter(t[k + 1])) return true;
    return k + 2 < t.size() && t[k + 1] == '-' && is_letter(t[k + 2]);
}

// TextWrapper._split with break_on_hyphens.
std::vector<U32> split_chunks(const U32& t) {
    // The chunks joined together give back the whole text, blanks included; text_wrap decides
    // which blanks to drop.
    std::vector<U32> chunks;
    size_t i = 0, n = t.size();
    while (i < n) {
        if (is_wrap_space(t[i])) {
            size_t j = i;
            while (j < n && is_wrap_space(t[j])) ++j;
            chunks.push_back(t.substr(i, j - i));
            i = j;
            continue;
        }
        // A dash run between words is a chunk of its own, so "foo--bar" becomes "foo", "--",
        // "bar". In " --work" the blank before the hyphens rules this out.
        if (i > 0 && is_word_punct(t[i - 1])) {
            if (size_t len = em_dash_at(t, i)) {
                chunks.push_back(t.substr(i, len));
                i += len;
                continue;
            }
        }
        // Starting one past i gives each chunk at least one character, so the outer loop moves
        // forward.
        for (size_t j = i + 1;; ++j) {
            // The hyphen stays with the left part: "goof-ball" gives "goof-" and "ball".
            if (j < n && t[j] == '-' && breaking_hyphen(t, j)) {
                chunks.push_back(t.substr(i, j + 1 - i));
                i = j + 1;
                break;
            }
            if (j >= n || is_wrap_space(t[j]) || (is_word_punct(t[j - 1]) && em_dash_at(t, j))) {
                chunks.push_back(t.substr(i, j - i));
                i = j;
                break;
            }
        }
    }
    return chunks;
}

bool blank(const U32& s) {
    for (char32_t c : s)
        if (!is_whitespace(c)) return false;
    return true;
}

}  // namespace

// Fills lines greedily, adding chunks while they fit, with widths in code points. Empty or
// all-blank text gives no lines, so callers must not assume a first one.
std::vector<std::string> text_wrap(const std::string& text, int width, const std::string& initial_indent,
                                   const std::string& subsequent_indent) {
    std::vector<U32> chunks = split_chunks(to_u32(text));
    std::vector<std::string> lines;
    size_t next = 0;
    while (next < chunks.size()) {
        std::vector<U32> cur;
        long cur_len = 0;
        const std::string& indent = lines.empty() ? initial_indent : subsequent_indent;
        // The indent counts against the width: 20 columns with an indent of 4 leave 16 for words.
        long w = width - static_cast<long>(py_len(indent));
        // Blanks at a line break are dropped, but leading blanks of the first line are kept.
        if (blank(chunks[next]) && !lines.empty()) ++next;
        while (next < chunks.size()) {
            long l = static_cast<long>(chunks[next].size());
            if (cur_len + l > w) break;
            cur.push_back(chunks[next++]);
            cur_len += l;
        }
        // Applies when the chunk would not fit even an empty line; a chunk that is merely too long
        // for the room left waits for the next line.
        if (next < chunks.size() && static_cast<long>(chunks[next].size()) > w) {
            // A word longer than the line: as much as fits, at a hyphen when there is one.
            U32& chunk = chunks[next];
            // Can be 0 when the line is already full. An empty piece is then added and popped
            // below, and the word is cut on the next line. With no usable width one character is
            // taken, so the loop still ends.
            long space_left = w < 1 ? 1 : w - cur_len;
            size_t end = static_cast<size_t>(space_left);
            if (static_cast<long>(chunk.size()) > space_left) {
                size_t hyphen = chunk.substr(0, end).rfind(U'-');
                // Something other than hyphens must precede the cut, so the leading "--" of an
                // option is not split off alone. With 8 columns, "x1-234567890" yields "x1-" and
                // leaves "234567890".
                if (hyphen != U32::npos && hyphen > 0 && chunk.substr(0, hyphen).find_first_not_of(U'-') != U32::npos)
                    end = hyphen + 1;
            }
            cur.push_back(chunk.substr(0, end));
            // The rest replaces the chunk in place and opens the next line.
            chunk = chunk.substr(std::min(end, chunk.size()));
            if (chunk.empty()) ++next;
            cur_len = 0;
            for (auto& c : cur) cur_len += static_cast<long>(c.size());
        }
        if (!cur.empty() && blank(cur.back())) {
            cur_len -= static_cast<long>(cur.back().size());
            cur.pop_back();
        }
        // A line that held nothing but blanks is empty by now and is not written.
        if (!cur.empty()) {
            U32 line;
            for (auto& c : cur) line += c;
            lines.push_back(indent + to_utf8(line));
        }
    }
    return lines;
}

int terminal_columns() {
    if (const char* env = std::getenv("COLUMNS")) {
        auto n = py_int(env);
        // Zero, negative, huge or non-numeric values are ignored, and the terminal is asked
        // instead.
        if (n && *n > 0 && *n < 1000000) return static_cast<int>(*n);
    }
    struct winsize ws {};
    // The call fails when standard output is a file or a pipe, and a terminal may report 0
    // columns; both give 80.
    if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// ---- HelpFormatter ----

using Action = ArgumentParser::Action;

namespace {

// A negative count gives no blanks, so pad leaves text that is already too long as it is.
std::string spaces(long n) { return std::string(n > 0 ? static_cast<size_t>(n) : 0, ' '); }
long len(const std::string& s) { return static_cast<long>(py_len(s)); }

// "%-*s": left-aligned in `width` code points.
std::string pad(const std::string& s, long width) { return s + spaces(width - len(s)); }

// The whitespace of help texts collapsed to single blanks, then stripped.
std::string collapse(const std::string& text) {
    std::string out;
    bool in_space = false;
    for (char c : text) {
        // Just these ASCII characters collapse; a no-break space inside the text stays.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            in_space = true;
            continue;
        }
        if (in_space) out += ' ';
        in_space = false;
        out += c;
    }
    if (in_space) out += ' ';
    return py_strip(out);
}

// Explicit names come first, then choices as {a,b}, then sub-command names. Otherwise an option
// shows its dest in capitals, work_dir becoming WORK_DIR.
std::string metavar(const Action* a) {
    if (a->metavar) return *a->metavar;
    if (a->choices) return "{" + py_join(*a->choices, ",") + "}";
    if (a->sub) return "{" + py_join(a->sub->names(), ",") + "}";
    return a->option_strings.empty() ? a->dest : ascii_upper(a->dest);
}

std::string format_args(const Action* a) {
    if (a->kind == Action::Kind::parsers) return metavar(a) + " ...";
    return metavar(a);
}

// Builds the left column of the help: "-w WORK_DIR, --work-dir WORK_DIR" for an option with a
// value, "-h, --help" for one without, and the bare name for a sub-command.
std::string invocation(const Action* a) {
    if (a->option_strings.empty()) return metavar(a);
    if (a->kind != Action::Kind::store) return py_join(a->option_strings, ", ");
    std::vector<std::string> parts;
    std::string args = format_args(a);
    for (auto& s : a->option_strings) parts.push_back(s + " " + args);
    return py_join(parts, ", ");
}

}  // namespace

// Works in two phases: the add calls queue closures in the current section and measure the left
// column, then format_help runs them. All adds must come first, because the help column depends on
// the longest entry of all groups. The closures hold this and pointers to actions, so the
// formatter must stay in place and the actions must outlive it.
class Formatter {
public:
    // The help column starts at 24 at most and moves left on narrow screens: width 78 gives 24,
    // width 30 gives 10, and 4 is the least.
    Formatter(std::string prog, int width)
        : prog_(std::move(prog)), width_(width), max_help_position_(std::min(24, std::max(width - 20, 4))) {
        // The root section has no parent and no heading, so its items print without indent.
        sections_.push_back(std::make_unique<Section>(Section{nullptr, std::nullopt, {}}));
        current_ = sections_.back().get();
    }

    void start_section(const std::string& heading) {
        // Must precede the add_argument calls of the section, which add the current indent to the
        // length they measure.
        indent();
        sections_.push_back(std::make_unique<Section>(Section{current_, heading, {}}));
        Section* s = sections_.back().get();
        // The child is queued among the parent's items, so it prints where it was started.
        current_->items.push_back([this, s] { return format_section(s); });
        current_ = s;
    }
    // Must pair with start_section: the root has no parent to return to.
    void end_section() {
        current_ = current_->parent;
        dedent();
    }
    void add_text(const std::optional<std::string>& text) {
        if (!text) return;
        current_->items.push_back([this, t = *text] { return format_text(t); });
    }
    void add_usage(const std::optional<std::string>& usage, const std::vector<const Action*>& actions,
                   const std::string& prefix = "usage: ") {
        // Copies the strings and the list of pointers, since the caller's arguments are
        // temporaries that are gone when this runs.
        current_->items.push_back([=, this] { return format_usage(usage, actions, prefix); });
    }
    void add_argument(const Action* a) {
        // Sub-command names count with the section's indent, as argparse measures them.
        long length = len(invocation(a));
        if (a->sub)
            for (auto& sub : a->sub->choices_actions_) length = std::max(length, len(invocation(sub.get())));
        // At indent 2, "-h, --help" counts as 12. The maximum spans all groups, so their help
        // texts line up.
        action_max_length_ = std::max(action_max_length_, length + indent_);
        current_->items.push_back([this, a] { return format_action(a); });
    }

    std::string format_help() {
        std::string help = format_section(sections_.front().get());
        if (help.empty()) return help;
        // "\n\n\n+" -> "\n\n"
        std::string out;
        // Sections put newlines on both sides of themselves, so runs pile up; three or more become
        // two, which is one blank line.
        size_t run = 0;
        for (char c : help) {
            if (c == '\n') {
                ++run;
                continue;
            }
            out.append(run >= 3 ? 2 : run, '\n');
            run = 0;
            out += c;
        }
        out.append(run >= 3 ? 2 : run, '\n');
        // Newlines at both ends are trimmed and a single one is put back, so usage alone ends in
        // one newline and the error line follows directly.
        size_t b = out.find_first_not_of('\n');
        if (b == std::string::npos) return "\n";
        size_t e = out.find_last_not_of('\n');
        return out.substr(b, e - b + 1) + "\n";
    }

private:
    struct Section {
        Section* parent;
        std::optional<std::string> heading;
        std::vector<std::function<std::string()>> items;
    };

    void indent() { indent_ += 2; }
    void dedent() { indent_ -= 2; }

    std::string format_section(Section* s) {
        // Repeats the indent that start_section applied while measuring, so the columns agree in
        // both phases.
        if (s->parent) indent();
        std::string item_help;
        for (auto& item : s->items) item_help += item();
        if (s->parent) dedent();
        // A section without content prints nothing, not even its heading; "positional arguments"
        // vanishes this way when it has no entries.
        if (item_help.empty()) return "";
        // The indent is already back by one step here, so "options:" stands two columns left of
        // its entries.
        std::string heading = s->heading ? spaces(indent_) + *s->heading + ":\n" : "";
        return "\n" + heading + item_help + "\n";
    }

    std::string format_text(std::string text) {
        // Substituted before wrapping, because the length of prog affects the line breaks.
        text = py_replace(text, "%(prog)s", prog_);
        // text_wrap takes the indent off once more: width 78 at indent 2 passes 76 and leaves 74
        // columns for words.
        long text_width = std::max<long>(width_ - indent_, 11);
        std::string ind = spaces(indent_);
        return py_join(text_wrap(collapse(text), static_cast<int>(text_width), ind, ind), "\n") + "\n\n";
    }

    std::string actions_usage(const std::vector<const Action*>& actions) const {
        std::vector<std::string> parts;
        for (const Action* a : actions) {
            std::string part;
            if (a->option_strings.empty()) {
                part = format_args(a);
            } else {
                // Usage shows the first flag alone. Brackets mark an option that may be left out,
                // giving for example "[-h] -w WORK_DIR {repo,data} ...".
                part = a->kind == Action::Kind::store ? a->option_strings[0] + " " + format_args(a)
                                                      : a->option_strings[0];
                if (!a->required) part = "[" + part + "]";
            }
            parts.push_back(part);
        }
        return py_strip(py_join(parts, " "));
    }

    // re.findall(r'\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+', text)
    static std::vector<std::string> usage_parts(const std::string& text) {
        // Keeps "[-w WORK_DIR]" in one part, so wrapping does not separate the flag from its
        // value. A required "-w WORK_DIR" has no brackets and gives two parts.
        std::vector<std::string> parts;
        size_t i = 0, n = text.size();
        auto space = [&](size_t k) { return k >= n || text[k] == ' '; };
        while (i < n) {
            if (text[i] == ' ') {
                ++i;
                continue;
            }
            size_t end = 0;
            if (text[i] == '(' || text[i] == '[') {
                char close = text[i] == '(' ? ')' : ']';
                // e is the position after the closing bracket, so the shortest match is "[]". A
                // bracket with more text right behind it does not end the part.
                for (size_t e = i + 2; e <= n; ++e)
                    if (text[e - 1] == close && space(e)) {
                        end = e;
                        break;
                    }
            }
            // Zero means no bracketed match was found, since a match ends at 2 or later; the part
            // is then a plain word.
            if (!end) {
                end = i;
                while (end < n && text[end] != ' ') ++end;
            }
            parts.push_back(text.substr(i, end - i));
            i = end;
        }
        return parts;
    }

    std::string format_usage(const std::optional<std::string>& given, const std::vector<const Action*>& actions,
                             const std::string& prefix) {
        std::string usage;
        if (given) {
            // A usage text given by the caller is used as it stands and is not wrapped.
            usage = py_replace(*given, "%(prog)s", prog_);
        } else if (actions.empty()) {
            usage = prog_;
        } else {
            std::vector<const Action*> optionals, positionals;
            for (const Action* a : actions) (a->option_strings.empty() ? positionals : optionals).push_back(a);
            // Options come before the sub-command names whatever the order they were added in.
            std::vector<const Action*> all = optionals;
            all.insert(all.end(), positionals.begin(), positionals.end());
            std::string action_usage = actions_usage(all);
            usage = action_usage.empty() ? prog_ : prog_ + " " + action_usage;

            long text_width = width_ - indent_;
            if (len(prefix) + len(usage) > text_width) {
                auto opt_parts = usage_parts(actions_usage(optionals));
                auto pos_parts = usage_parts(actions_usage(positionals));
                auto get_lines = [&](const std::vector<std::string>& parts, const std::string& ind,
                                     const std::optional<std::string>& pre) {
                    std::vector<std::string> lines, line;
                    // Starts one short because each part adds a blank before itself: for "usage: "
                    // and "prog", 6 + 1 + 4 gives the true length 11.
                    long line_len = pre ? len(*pre) - 1 : len(ind) - 1;
                    for (auto& part : parts) {
                        // A part too long for any line still gets a line to itself instead of
                        // leaving an empty one.
                        if (line_len + 1 + len(part) > text_width && !line.empty()) {
                            lines.push_back(ind + py_join(line, " "));
                            line.clear();
                            line_len = len(ind) - 1;
                        }
                        line.push_back(part);
                        line_len += len(part) + 1;
                    }
                    if (!line.empty()) lines.push_back(ind + py_join(line, " "));
                    // The prefix is written in front of the first line later and takes the place
                    // of its indent.
                    if (pre && !lines.empty()) lines[0] = lines[0].substr(ind.size());
                    return lines;
                };
                std::vector<std::string> lines;
                // A short prog lets the following lines align under the first option: "usage: prog
                // " indents them by 12. A prog that takes more than three quarters of the width
                // goes on a line of its own.
                if (len(prefix) + len(prog_) <= 0.75 * static_cast<double>(text_width)) {
                    std::string ind = spaces(len(prefix) + len(prog_) + 1);
                    if (!opt_parts.empty()) {
                        std::vector<std::string> first = {prog_};
                        first.insert(first.end(), opt_parts.begin(), opt_parts.end());
                        lines = get_lines(first, ind, prefix);
                        // Called separately, so the positional parts begin a new line instead of
                        // filling up the last option line.
                        auto more = get_lines(pos_parts, ind, std::nullopt);
                        lines.insert(lines.end(), more.begin(), more.end());
                    } else if (!pos_parts.empty()) {
                        std::vector<std::string> first = {prog_};
                        first.insert(first.end(), pos_parts.begin(), pos_parts.end());
                        lines = get_lines(first, ind, prefix);
                    } else {
                        lines = {prog_};
                    }
                } else {
                    std::string ind = spaces(len(prefix));
                    std::vector<std::string> parts = opt_parts;
                    parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
                    lines = get_lines(parts, ind, std::nullopt);
                    // Options and positionals share a line if they fit on one; otherwise both are
                    // laid out again, starting on separate lines.
                    if (lines.size() > 1) {
                        lines = get_lines(opt_parts, ind, std::nullopt);
                        auto more = get_lines(pos_parts, ind, std::nullopt);
                        lines.insert(lines.end(), more.begin(), more.end());
                    }
                    lines.insert(lines.begin(), prog_);
                }
                usage = py_join(lines, "\n");
            }
        }
        return prefix + usage + "\n\n";
    }

    std::string format_action(const Action* a) {
        // Two columns separate the longest entry from the help, up to the limit: a longest entry
        // of 12 puts the help at 14.
        long help_position = std::min(action_max_length_ + 2, max_help_position_);
        long help_width = std::max(width_ - help_position, 11L);
        long action_width = help_position - indent_ - 2;
        std::string header = invocation(a);
        long indent_first = 0;
        bool has_help = a->help && !a->help->empty();
        if (!has_help) {
            header = spaces(indent_) + header + "\n";
        } else if (len(header) <= action_width) {
            // Indent, padded entry and two blanks add up to help_position, so the first help line
            // needs no indent of its own.
            header = spaces(indent_) + pad(header, action_width) + "  ";
        } else {
            header = spaces(indent_) + header + "\n";
            // The entry is too long for its column, so the help starts on the next line, at the
            // common position.
            indent_first = help_position;
        }
        std::string out = header;
        if (has_help && !py_strip(*a->help).empty()) {
            auto lines = text_wrap(collapse(expand_help(a)), static_cast<int>(help_width));
            if (!lines.empty()) {
                out += spaces(indent_first) + lines[0] + "\n";
                for (size_t i = 1; i < lines.size(); ++i) out += spaces(help_position) + lines[i] + "\n";
            }
        } else if (header.back() != '\n') {
            // Help made up of blanks alone leaves the padded entry without a line end; this closes
            // it.
            out += "\n";
        }
        if (a->sub) {
            indent();
            // The names print one step deeper than their collection. Their actions have no sub of
            // their own, so the recursion stops after one level.
            for (auto& sub : a->sub->choices_actions_) out += format_action(sub.get());
            dedent();
        }
        return out;
    }

    std::string expand_help(const Action* a) const {
        std::string text = *a->help;
        if (text.find('%') == std::string::npos) return text;
        // Text defaults appear without quotes, null as None, and a switch's false as False.
        std::string dflt = a->default_value.is_string() ? a->default_value.get<std::string>()
                           : a->default_value.is_null() ? "None"
                                                        : value_repr(a->default_value);
        text = py_replace(text, "%(prog)s", prog_);
        text = py_replace(text, "%(default)s", dflt);
        text = py_replace(text, "%(dest)s", a->dest);
        // Without choices the placeholder stays in the text as written.
        if (a->choices) text = py_replace(text, "%(choices)s", py_join(*a->choices, ", "));
        return py_replace(text, "%%", "%");
    }

    std::string prog_;
    long width_;
    long max_help_position_;
    long indent_ = 0;
    // Final once the last add_argument has run; format_action reads it while rendering.
    long action_max_length_ = 0;
    // Sections are held by pointer, so current_ and the queued closures stay valid as the vector
    // grows.
    std::vector<std::unique_ptr<Section>> sections_;
    Section* current_ = nullptr;
};

namespace {
std::vector<const Action*> all_actions(const std::vector<std::unique_ptr<Action>>& actions) {
    std::vector<const Action*> out;
    for (auto& a : actions) out.push_back(a.get());
    return out;
}
}  // namespace

std::string ArgumentParser::format_usage() const {
    // Two columns of the terminal stay unused, as in Python's formatter. The width is read anew on
    // each call.
    Formatter f(prog_, terminal_columns() - 2);
    f.add_usage(usage_, all_actions(actions_));
    return f.format_help();
}

std::string ArgumentParser::format_help() const {
    Formatter f(prog_, terminal_columns() - 2);
    f.add_usage(usage_, all_actions(actions_));
    f.add_text(description_);
    // Groups print in the order they were created, so a described sub-command list comes after the
    // options.
    for (auto& g : groups_) {
        f.start_section(g->title);
        f.add_text(g->description);
        for (const Action* a : g->actions) f.add_argument(a);
        f.end_section();
    }
    return f.format_help();
}

}  // namespace tool::argparse
