/*
 * Does the work of Python's str methods, int() and UTF-8 decoding on byte strings that hold UTF-8.
 * Functions that need to know characters go through the decoder of utf8_internal.hpp; stripping,
 * splitting and measuring take bytes that do not decode as ordinary content, while the strict
 * decoder throws on them. Functions that look for ASCII characters or a given sequence work on the
 * bytes directly, which is sound because a multi-byte UTF-8 character contains no ASCII byte. The
 * functions keep no state between calls.
 */
#include "tool/base/pytext.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "tool/base/utf8_internal.hpp"
#include "tool/exception.hpp"

namespace tool {

// This is the same set that kPyWhitespaceClass in tool/base/pyregex.hpp spells out for patterns,
// so a change to one needs the same change to the other.
bool is_whitespace(char32_t c) {
    switch (c) {
        // clang-format off
        case '\t': case '\n': case 0x0B: case 0x0C: case '\r': case 0x1C: case 0x1D: case 0x1E:
        case 0x1F: case ' ': case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
            // clang-format on
    }
}

namespace {

// Narrower than is_whitespace: U+001F, for example, is whitespace but does not end a line.
bool is_line_break(char32_t c) {
    switch (c) {
        case '\n':
        case '\r':
        case 0x0B:
        case 0x0C:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029: return true;
        default: return false;
    }
}

}  // namespace

namespace {

// The part of `text` between the leading and the trailing run of code points `space` accepts.
template <typename Space>
std::string_view strip_view(std::string_view text, Space space, bool left, bool right) {
    // A side that is not to be stripped starts at its final value. A side that is to be stripped
    // starts at the opposite end and is moved by the first or the last code point that stays.
    size_t start = left ? text.size() : 0, end = right ? 0 : text.size();
    bool found = false;
    for_each_cp(text, [&](const CodePoint& c) {
        // Bytes that do not decode count as content, so they stop the stripping.
        if (c.valid && space(c.cp)) return;
        if (left && !found) start = c.begin;
        found = true;
        // Moved on at every code point that stays, so the last one wins. For "  ab " start becomes
        // 2 and end goes to 3, then 4; the last space changes nothing and "ab" is left.
        if (right) end = c.end;
    });
    // Without this an all-space text would leave start and end at values that no code point has
    // set.
    if (!found) return {};
    return text.substr(start, end - start);
}

}  // namespace

std::string py_lstrip(std::string_view text) { return std::string(strip_view(text, is_whitespace, true, false)); }

std::string py_rstrip(std::string_view text) { return std::string(strip_view(text, is_whitespace, false, true)); }

std::string py_strip(std::string_view text) { return std::string(strip_view(text, is_whitespace, true, true)); }

// `chars` is a set of bytes in any order, not a prefix or suffix: "xyax" with "yx" gives "a".
std::string py_strip(std::string_view text, std::string_view chars) {
    size_t b = text.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(chars);
    return std::string(text.substr(b, e - b + 1));
}

std::vector<std::string> py_split(std::string_view text, int maxsplit) {
    std::vector<std::string> out;
    std::string cur;
    bool in_word = false;
    size_t rest_from = std::string_view::npos;
    for_each_cp(text, [&](const CodePoint& c) {
        if (rest_from != std::string_view::npos) return;
        bool space = c.valid && is_whitespace(c.cp);
        if (space) {
            if (in_word) {
                out.push_back(cur);
                cur.clear();
                in_word = false;
            }
        } else {
            // The limit is tested only where a new word begins, so a word already begun is
            // finished first. For "a b c" with maxsplit 1, out holds one word when b is reached
            // and rest_from becomes 2. A negative maxsplit sets no limit.
            if (!in_word && maxsplit >= 0 && static_cast<int>(out.size()) == maxsplit) {
                rest_from = c.begin;
                return;
            }
            in_word = true;
            cur.append(text.substr(c.begin, c.end - c.begin));
        }
    });
    if (rest_from != std::string_view::npos) {
        out.push_back(py_rstrip(text.substr(rest_from)));
    } else if (in_word) {
        out.push_back(cur);
    }
    return out;
}

std::vector<std::string> py_split(std::string_view text, std::string_view sep, int maxsplit) {
    // An empty separator would be found at pos again and again without moving on.
    if (sep.empty()) throw ValueError("empty separator");
    std::vector<std::string> out;
    size_t pos = 0;
    while (maxsplit < 0 || static_cast<int>(out.size()) < maxsplit) {
        size_t hit = text.find(sep, pos);
        if (hit == std::string_view::npos) break;
        out.emplace_back(text.substr(pos, hit - pos));
        pos = hit + sep.size();
    }
    // The rest is added even when it is empty, so "a," split at "," gives "a" and "", and an empty
    // text gives one empty item, where splitting at whitespace gives none.
    out.emplace_back(text.substr(pos));
    return out;
}

std::vector<std::string> py_splitlines(std::string_view text, bool keepends) {
    std::vector<std::string> out;
    size_t line_start = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        size_t len = 1;
        bool ok = utf8_check(text, pos, cp, len) == Utf8Fault::none;
        // A byte that does not decode is stepped over alone, so that a line break right after it
        // is still seen.
        if (!ok) len = 1;
        if (ok && is_line_break(cp)) {
            size_t brk_end = pos + len;
            // CR LF is one break. In "a\r\nb" the "\r" at 1 moves brk_end from 2 to 3, so the line
            // is "a", or "a\r\n" with keepends, and the next one starts at b.
            if (cp == '\r' && brk_end < text.size() && text[brk_end] == '\n') ++brk_end;
            out.emplace_back(text.substr(line_start, (keepends ? brk_end : pos) - line_start));
            line_start = pos = brk_end;
            continue;
        }
        pos += len;
    }
    // Only a line with something in it is added here, so "a\n" gives one line and not a second,
    // empty one.
    if (line_start < text.size()) out.emplace_back(text.substr(line_start));
    return out;
}

std::string universal_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the "\n" of a pair so that it is not written twice: "a\r\nb\rc" becomes
            // "a\nb\nc". A pair cut in two between separate calls would give two line ends.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    // Almost every text met (package headers, paths, rows) is plain ASCII: skip it eight bytes at
    // a time and decode only what has the high bit set.
    const char* p = bytes.data();
    const size_t n = bytes.size();
    size_t pos = 0;
    while (pos < n) {
        for (uint64_t w; pos + 8 <= n; pos += 8) {
            // memcpy reads the eight bytes at any alignment, and as the mask is the same in each
            // byte, the byte order of the machine does not matter.
            std::memcpy(&w, p + pos, 8);
            if (w & 0x8080808080808080ULL) break;
        }
        while (pos < n && !(static_cast<unsigned char>(p[pos]) & 0x80)) ++pos;
        // The text may have ended in ASCII, and then there is nothing left to decode.
        if (pos == n) break;
        char32_t cp;
        if (!utf8_next(bytes, pos, cp)) return false;
    }
    return true;
}

// Returns how many bytes from the start form complete, valid characters, and throws at the first
// fault. With `final` false a character cut off at the end is no fault: "a" followed by the byte
// C3 gives 1, and the caller can put C3 before its next block. `offset` is added only to the
// positions in the message, for a block that starts further on in its source.
size_t utf8_strict_prefix(std::string_view bytes, bool final, size_t offset) {
    size_t pos = 0;
    const size_t n = bytes.size();
    while (pos < n) {
        // Scripts and metadata are mostly ASCII: eight bytes at a time while none has its top bit.
        while (pos + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + pos, 8);
            if (word & 0x8080808080808080ULL) break;
            pos += 8;
        }
        if (pos >= n) break;
        // Handles ASCII next to a non-ASCII byte, and the last bytes when fewer than eight are
        // left.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t cp = 0;
        size_t len = 1;
        Utf8Fault f = utf8_check(bytes, pos, cp, len);
        if (f == Utf8Fault::none) {
            pos += len;
            continue;
        }
        // Only a character that is cut off can be completed by later bytes; the other faults throw
        // even when more input is to come.
        if (f == Utf8Fault::end && !final) return pos;
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[pos]));
        std::string reason = f == Utf8Fault::start          ? "invalid start byte"
                             : f == Utf8Fault::continuation ? "invalid continuation byte"
                                                            : "unexpected end of data";
        // More than one byte read: Python names the whole run that failed.
        std::string where = len > 1 ? "bytes in position " + std::to_string(offset + pos) + "-" +
                                          std::to_string(offset + pos + len - 1)
                                    : "byte " + std::string(byte) + " in position " + std::to_string(offset + pos);
        throw UnicodeDecodeError("'utf-8' codec can't decode " + where + ": " + reason);
    }
    return n;
}

std::string decode_utf8_strict(std::string_view bytes) {
    // The returned length is not needed: with `final` true the call either accepts the whole text
    // or throws.
    utf8_strict_prefix(bytes, true, 0);
    return std::string(bytes);
}

std::string decode_utf8_ignore(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t start = pos;
        char32_t cp = 0;
        // After a failure only one byte is dropped. Continuation bytes left over from a broken
        // character cannot start a new one, so they are dropped in turn: E2 82 followed by "A"
        // leaves "A".
        if (utf8_next(bytes, pos, cp))
            out.append(bytes.substr(start, pos - start));
        else
            pos = start + 1;
    }
    return out;
}

std::string decode_utf8_replace(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t cp = 0;
        size_t len = 1;
        if (utf8_check(bytes, pos, cp, len) == Utf8Fault::none) {
            out.append(bytes.substr(pos, len));
            pos += len;
        } else {
            out += "\xEF\xBF\xBD";
            pos += std::max<size_t>(1, len == 1 ? 1 : len - 1);
        }
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Changes only A to Z, whatever the locale, so the bytes of non-ASCII characters stay intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string py_replace(std::string_view text, std::string_view from, std::string_view to) {
    // An empty `from` would be found at pos each time without moving on, and the loop would not
    // end.
    if (from.empty()) return std::string(text);
    std::string out;
    size_t pos = 0;
    // The search goes on behind the replaced part in the source text, so what `to` brings in is
    // not searched again: "aa" with "a" to "aa" gives "aaaa".
    for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
        out.append(text.substr(pos, hit - pos));
        out.append(to);
    }
    out.append(text.substr(pos));
    return out;
}

std::string py_join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(sep);
        out += items[i];
    }
    return out;
}

namespace {
// The zero of every run of ten Unicode decimal digits (Unicode 14, as Python 3.11 has it).
constexpr char32_t kDecimalZeros[] = {0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,
                                      0xBE6,   0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,
                                      0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,
                                      0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
                                      0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450,
                                      0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0,
                                      0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140,
                                      0x1E2F0, 0x1E950, 0x1FBF0};
}  // namespace

// Each run is ten consecutive code points, so the distance from its zero is the digit's value:
// U+0663 minus 0x660 is 3. `value` may be null when only the yes or no is wanted.
bool unicode_decimal(char32_t cp, int* value) {
    for (char32_t zero : kDecimalZeros) {
        if (cp >= zero && cp < zero + 10) {
            if (value) *value = static_cast<int>(cp - zero);
            return true;
        }
    }
    return false;
}

size_t py_len(std::string_view text) {
    size_t n = 0, pos = 0;
    while (pos < text.size()) {
        char32_t cp;
        // A byte that does not decode counts as one character: é followed by the byte FF has
        // length 2.
        if (!utf8_next(text, pos, cp)) ++pos;
        ++n;
    }
    return n;
}

namespace {

// int(text) for base 10; past 64 bits nothing, or with `clamp` the nearest end of long long.
std::optional<long long> scan_int(std::string_view text, bool clamp) {
    // int() strips an all-ASCII text with C's isspace(), which leaves out U+001C..U+001F that
    // str.strip() removes, and refuses those four in any text.
    std::string_view s = strip_view(
        text, [](char32_t c) { return is_whitespace(c) && (c < 0x1C || c > 0x1F); }, true, true);
    bool negative = false;
    // One sign at most is taken, and only right before the digits: "+-5" and "- 5" fail below,
    // where the next character is no digit.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    constexpr long long kMin = std::numeric_limits<long long>::min();
    // Accumulated as a negative number so that the smallest value fits too.
    long long value = 0;
    bool any = false, after_underscore = false, beyond = false;
    size_t pos = 0;
    while (pos < s.size()) {
        if (s[pos] == '_') {
            // An underscore must stand between two digits: "1_000" is read as 1000, while "_1" and
            // "1__0" are refused here and "1_" after the loop.
            if (!any || after_underscore) return std::nullopt;
            after_underscore = true;
            ++pos;
            continue;
        }
        char32_t cp;
        int digit;
        if (!utf8_next(s, pos, cp) || !unicode_decimal(cp, &digit)) return std::nullopt;
        // Tests before multiplying, as signed overflow is undefined. The division rounds toward
        // zero, which makes the bound exact: at value -922337203685477580 the digit 8 still fits
        // and gives kMin, while for 9 the bound is -922337203685477579 and the number is beyond.
        if (beyond || value < (kMin + digit) / 10) {
            if (!clamp) return std::nullopt;
            beyond = true;  // the rest is still read: int() refuses a later stray character
        } else {
            value = value * 10 - digit;
        }
        any = true;
        after_underscore = false;
    }
    // Refuses an empty text and a sign on its own, since no digit was read.
    if (!any || after_underscore) return std::nullopt;
    if (beyond) return negative ? kMin : std::numeric_limits<long long>::max();
    if (!negative) {
        // kMin has no positive counterpart in long long, so negating it would overflow:
        // 9223372036854775808 is one too large, although it passed the test in the loop.
        if (value == kMin)
            return clamp ? std::optional<long long>(std::numeric_limits<long long>::max()) : std::nullopt;
        value = -value;
    }
    return value;
}

}  // namespace

// Gives nothing both for a text that is no integer and for one that does not fit; a caller cannot
// tell the two apart.
std::optional<long long> py_int(std::string_view text) { return scan_int(text, false); }

// Here nothing means only that the text is no integer: twenty nines give the largest long long,
// and with a minus sign the smallest.
std::optional<long long> py_int_clamped(std::string_view text) { return scan_int(text, true); }

}  // namespace tool
