/*
 * Writes texts and bytes as Python's repr does, and makes foreign text fit to show by escaping its
 * control characters. Text functions walk code points with for_each_cp, while py_bytes_repr goes
 * byte by byte; both leave numeric escapes to append_escape. What py_repr escapes beyond quotes,
 * backslashes and line characters is decided by a table of ranges, whereas escape_controls uses
 * fixed bounds.
 */
#include "tool/base/pyrepr.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "tool/base/utf8_internal.hpp"

namespace tool {

namespace {

struct CpRange {
    char32_t first, last;
};
// The ranges must be in ascending order and must not overlap, since is_printable finds its range
// by binary search.
constexpr CpRange kNotPrintable[] = {
#include "tool/base/pyrepr_printable.inc"
};

// Python's str.isprintable() for one code point.
bool is_printable(char32_t c) {
    const CpRange* end = std::end(kNotPrintable);
    // Finds the first range that starts after c, so only the one before it can hold c. With ranges
    // 10-19 and 30-39, c = 25 gives the second; one step back is 10-19, and 25 > 19 means
    // printable.
    const CpRange* it = std::upper_bound(std::begin(kNotPrintable), end, c,
                                         [](char32_t v, const CpRange& r) { return v < r.first; });
    if (it == std::begin(kNotPrintable)) return true;
    --it;
    return c > it->last;
}

void append_escape(std::string& out, char32_t c) {
    char buf[16];
    if (c <= 0xFF)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    else if (c <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    out += buf;
}

}  // namespace

std::string py_repr(std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    // Only the chosen quote is escaped later: it's becomes "it's" with nothing escaped, but a text
    // holding both kinds gets single quotes and \' inside.
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for_each_cp(text, [&](const CodePoint& c) {
        if (c.cp == static_cast<char32_t>(quote) || c.cp == '\\') {
            out += '\\';
            out += static_cast<char>(c.cp);
        } else if (c.cp == '\t') {
            out += "\\t";
        } else if (c.cp == '\n') {
            out += "\\n";
        } else if (c.cp == '\r') {
            out += "\\r";
        } else if (!c.valid || !is_printable(c.cp)) {
            append_escape(out, c.cp);
        } else {
            out.append(text.substr(c.begin, c.end - c.begin));
        }
    });
    out += quote;
    return out;
}

std::string escape_controls(std::string_view text, bool keep_lines) {
    auto plain = [](unsigned char b) { return b >= 0x20 && b != 0x7F && b < 0x80; };
    auto kept = [&](size_t i) {
        char b = text[i];
        // A lone "\r" is not kept, as it could overwrite a line on a terminal: in "a\r\nb\rc" the
        // first "\r" stays and the second is written as \r.
        return keep_lines && (b == '\n' || b == '\t' || (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n'));
    };
    size_t i = 0;
    while (i < text.size() && (plain(static_cast<unsigned char>(text[i])) || kept(i))) ++i;
    // Text with nothing to escape is returned without being decoded.
    if (i == text.size()) return std::string(text);
    std::string out(text.substr(0, i));
    for_each_cp(text.substr(i), [&](const CodePoint& c) {
        // The walk starts at i, so c.begin is relative to it, while kept and text need the
        // position in the whole text.
        const size_t at = i + c.begin;
        if (c.cp == '\t' || c.cp == '\n' || c.cp == '\r') {
            if (kept(at))
                out += static_cast<char>(c.cp);
            else
                out += c.cp == '\t' ? "\\t" : c.cp == '\n' ? "\\n" : "\\r";
        } else if (!c.valid) {
            // The cast matters: where char is signed, a byte such as 0xFF would otherwise widen to
            // 0xFFFFFFFF and be written in the eight-digit form.
            append_escape(out, static_cast<unsigned char>(text[at]));
        } else if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) {
            // C1 controls are tested as code points, not bytes: U+0085 is stored as C2 85 and
            // comes out as the single escape \x85.
            append_escape(out, c.cp);
        } else {
            out.append(text.substr(at, c.end - c.begin));
        }
    });
    return out;
}

std::string py_repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += py_repr(items[i]);
    }
    return out + "]";
}

std::string py_bytes_repr(std::string_view bytes) {
    bool has_single = bytes.find('\'') != std::string_view::npos;
    bool has_double = bytes.find('"') != std::string_view::npos;
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out = "b";
    out += quote;
    for (unsigned char b : bytes) {
        if (b == static_cast<unsigned char>(quote) || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b >= 0x7F) {
            // A byte is at most 0xFF, so append_escape picks the \x form: the two UTF-8 bytes of é
            // come out as \xc3\xa9.
            append_escape(out, b);
        } else {
            out += static_cast<char>(b);
        }
    }
    out += quote;
    return out;
}

}  // namespace tool
