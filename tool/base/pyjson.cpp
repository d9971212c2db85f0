#include "tool/base/pyjson.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <vector>

#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

namespace tool {

std::string py_float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    size_t e = sci.find('e');
    std::string mant = sci.substr(0, e);
    int exp10 = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    int decpt = exp10 + 1;
    std::string out = negative ? "-" : "";
    if (decpt <= -4 || decpt > 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ebuf[32];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += ebuf;
    } else if (decpt <= 0) {
        out += "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
    }
    return out;
}

namespace {

void write_u_escape(std::string& out, unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
}

void write_string(std::string& out, const std::string& s, bool ascii) {
    out += '"';
    size_t pos = 0;
    while (pos < s.size()) {
        auto b = static_cast<unsigned char>(s[pos]);
        switch (b) {
            // clang-format off
            case '"': out += "\\\""; ++pos; continue;
            case '\\': out += "\\\\"; ++pos; continue;
            case '\n': out += "\\n"; ++pos; continue;
            case '\r': out += "\\r"; ++pos; continue;
            case '\t': out += "\\t"; ++pos; continue;
            case '\b': out += "\\b"; ++pos; continue;
            case '\f': out += "\\f"; ++pos; continue;
            // clang-format on
            default: break;
        }
        if (b < 0x20) {
            write_u_escape(out, b);
            ++pos;
            continue;
        }
        if (b < 0x7F) {
            out += static_cast<char>(b);
            ++pos;
            continue;
        }
        size_t start = pos;
        char32_t cp = 0;
        if (!utf8_next(s, pos, cp)) {
            // Undecodable byte: Python's surrogateescape form.
            write_u_escape(out, 0xDC00 + b);
            pos = start + 1;
            continue;
        }
        if (!ascii) {
            out.append(s, start, pos - start);
        } else if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            write_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            write_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            write_u_escape(out, static_cast<unsigned>(cp));
        }
    }
    out += '"';
}

std::string json_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return py_float_repr(v);
}

void write_value(std::string& out, const Json& v, std::optional<int> indent, int depth, bool ascii) {
    auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<size_t>(*indent) * static_cast<size_t>(d), ' ');
    };
    switch (v.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); return;
        case Json::value_t::number_float: out += json_float(v.get<double>()); return;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), ascii); return;
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += indent ? "," : ", ";
                first = false;
                if (indent) newline(depth + 1);
                write_value(out, item, indent, depth + 1, ascii);
            }
            if (indent) newline(depth);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += indent ? "," : ", ";
                first = false;
                if (indent) newline(depth + 1);
                write_string(out, it.key(), ascii);
                out += ": ";
                write_value(out, it.value(), indent, depth + 1, ascii);
            }
            if (indent) newline(depth);
            out += '}';
            return;
        }
        case Json::value_t::binary: throw TypeError("Object of type bytes is not JSON serializable");
        case Json::value_t::discarded: out += "null"; return;
    }
}

}  // namespace

std::string json_dumps(const Json& value, std::optional<int> indent) {
    std::string out;
    write_value(out, value, indent, 0, true);
    return out;
}

std::string json_dumps_unicode(const Json& value, std::optional<int> indent) {
    std::string out;
    write_value(out, value, indent, 0, false);
    return out;
}

std::string json_dumps_script(const Json& value) {
    std::string plain = json_dumps(value);
    std::string out;
    out.reserve(plain.size());
    // Outside strings the compact form holds none of these characters.
    for (char c : plain) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case '\'': out += "\\u0027"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

void write_repr(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: out += "None"; return;
        case Json::value_t::boolean: out += py_bool(v.get<bool>()); return;
        case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); return;
        case Json::value_t::number_float: out += py_float_repr(v.get<double>()); return;
        case Json::value_t::string: out += py_repr(std::string_view(v.get_ref<const std::string&>())); return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write_repr(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += py_repr(std::string_view(it.key()));
                out += ": ";
                write_repr(out, it.value());
            }
            out += '}';
            return;
        }
        case Json::value_t::binary:
            out += py_bytes_repr(std::string_view(reinterpret_cast<const char*>(v.get_binary().data()),
                                                  v.get_binary().size()));
            return;
        case Json::value_t::discarded: out += "None"; return;
    }
}

}  // namespace

std::string py_repr_json(const Json& value) {
    std::string out;
    write_repr(out, value);
    return out;
}

namespace {

// Python's json module gives up near 1000 levels, so no document it wrote or read is deeper;
// real data stays below 20. The bound keeps recursive copies, frees and writers off the stack's end.
constexpr size_t kMaxJsonDepth = 1000;

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For a number outside a double's range: whether it is too large rather than too small. The power
// of ten of its first non-zero digit then tells, being at least 308 or at most -324.
bool overflows(std::string_view number) {
    if (number.starts_with('-')) number.remove_prefix(1);
    size_t e = number.find_first_of("eE");
    std::string_view mantissa = number.substr(0, e);
    size_t point = std::min(mantissa.find('.'), mantissa.size());
    size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return false;
    long long power = static_cast<long long>(point) - static_cast<long long>(first) - (first < point ? 1 : 0);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        bool negative = digits.starts_with('-');
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        // Far past any text's length, so the sum keeps its sign.
        for (char d : digits) exponent = std::min(exponent * 10 + (d - '0'), 1LL << 50);
        if (negative) exponent = -exponent;
    }
    return power + exponent >= 0;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// What the reader is given, which decides the byte order mark and the decoding errors.
enum class JsonSource {
    utf8_bytes,  // bytes taken as UTF-8: one byte order mark is dropped, undecodable bytes refused
    wide_text,   // a UTF-16/32 codec's text: a surrogate Python keeps as a character is in its 3-byte form
    text,        // text decoded already (json.loads of a str): a byte order mark is refused
};

// Reads JSON text as Python's json.loads reads bytes: the values it makes, the texts it refuses and
// its error messages ("Expecting value: line 1 column 1 (char 0)"). Where the value cannot be held
// here it differs on purpose: integers beyond 64 bits become floats as they always have (and one
// beyond a float's range is refused), and a lone surrogate, escaped or decoded, is refused.
class JsonReader {
public:
    JsonReader(std::string_view text, std::string where, JsonSource source = JsonSource::utf8_bytes)
        : text_(text), where_(std::move(where)), source_(source) {
        // A byte order mark is dropped, as json.loads drops it from bytes.
        if (source_ == JsonSource::utf8_bytes && text_.starts_with(kUtf8Bom)) {
            text_.remove_prefix(3);
            skipped_ = 3;
        }
    }

    Json read() {
        if (source_ == JsonSource::text && text_.starts_with(kUtf8Bom))
            fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        Json root;
        // The arrays and objects being filled, innermost last; none changes while a deeper one fills,
        // so pointers into them hold.
        std::vector<Json*> open;
        Json* slot = &root;
        size_t i = skip(0);
        for (;;) {
            bool opened = false;
            i = value(i, *slot, opened);
            if (opened) {
                if (open.size() == kMaxJsonDepth) {
                    refuse_undecodable();
                    throw ValueError(where_ + "JSON nested deeper than " + std::to_string(kMaxJsonDepth) +
                                     " levels at byte " + std::to_string(skipped_ + i - 1));
                }
                open.push_back(slot);
                i = skip(i);
                if (i < text_.size() && text_[i] == (slot->is_object() ? '}' : ']')) {
                    ++i;
                    open.pop_back();
                } else {
                    slot = member(*slot, i);
                    continue;
                }
            }
            // A value is complete: close what ends here, or go on to the next member.
            slot = nullptr;
            while (!open.empty() && !slot) {
                Json& container = *open.back();
                i = skip(i);
                if (i < text_.size() && text_[i] == (container.is_object() ? '}' : ']')) {
                    ++i;
                    open.pop_back();
                    continue;
                }
                if (i >= text_.size() || text_[i] != ',') fail("Expecting ',' delimiter", i);
                i = skip(i + 1);
                slot = member(container, i);
            }
            if (!slot) break;
        }
        i = skip(i);
        if (i != text_.size()) fail("Extra data", i);
        if (lone_surrogate_) fail(("Unpaired surrogate " + lone_text_).c_str(), *lone_surrogate_);
        return root;
    }

private:
    size_t skip(size_t i) const {
        while (i < text_.size() && is_json_blank(text_[i])) ++i;
        return i;
    }

    bool at(size_t i, std::string_view word) const { return text_.substr(i).starts_with(word); }

    // Python decodes the whole text before it parses any of it, so bytes that are not UTF-8 anywhere
    // in it are the error it meets first, whatever else is wrong. Checked only once the text is
    // refused, which keeps the scan off the way of good text.
    void refuse_undecodable() const {
        if (source_ != JsonSource::utf8_bytes) return;
        try {
            utf8_strict_prefix(text_, true, 0);
        } catch (const UnicodeDecodeError& e) {
            throw UnicodeDecodeError(where_ + e.what());
        }
    }

    // Python's message for a fault at byte `pos`, counted in characters as Python counts them.
    [[noreturn]] void fail(const char* message, size_t pos) const {
        refuse_undecodable();
        size_t chars = 0, line = 1, line_start = 0;
        for (size_t k = 0; k < pos; ++k) {
            if ((static_cast<unsigned char>(text_[k]) & 0xC0) == 0x80) continue;
            ++chars;
            if (text_[k] == '\n') {
                ++line;
                line_start = chars;
            }
        }
        throw ValueError(where_ + message + ": line " + std::to_string(line) + " column " +
                         std::to_string(chars - line_start + 1) + " (char " + std::to_string(chars) + ")");
    }

    // The place for the next member of `container`; for an object, after reading its key and ":".
    Json* member(Json& container, size_t& i) {
        if (container.is_array()) {
            container.push_back(nullptr);
            return &container.back();
        }
        if (i >= text_.size() || text_[i] != '"') fail("Expecting property name enclosed in double quotes", i);
        std::string key;
        i = skip(string(i + 1, key));
        if (i >= text_.size() || text_[i] != ':') fail("Expecting ':' delimiter", i);
        i = skip(i + 1);
        // A repeated key keeps its first place and takes the last value, as in a Python dict.
        return &container[std::move(key)];
    }

    // Reads the value at `i` into `slot`; an array or object is only begun (`opened`).
    size_t value(size_t i, Json& slot, bool& opened) {
        if (i >= text_.size()) fail("Expecting value", i);
        switch (text_[i]) {
            case '"': {
                std::string s;
                size_t end = string(i + 1, s);
                slot = std::move(s);
                return end;
            }
            // clang-format off
            case '{': slot = Json::object(); opened = true; return i + 1;
            case '[': slot = Json::array(); opened = true; return i + 1;
            case 'n': if (at(i, "null")) { slot = nullptr; return i + 4; } break;
            case 't': if (at(i, "true")) { slot = true; return i + 4; } break;
            case 'f': if (at(i, "false")) { slot = false; return i + 5; } break;
            case 'N': if (at(i, "NaN")) { slot = std::numeric_limits<double>::quiet_NaN(); return i + 3; } break;
            case 'I': if (at(i, "Infinity")) { slot = std::numeric_limits<double>::infinity(); return i + 8; } break;
            case '-': if (at(i, "-Infinity")) { slot = -std::numeric_limits<double>::infinity(); return i + 9; } break;
            // clang-format on
            default: break;
        }
        return number(i, slot);
    }

    size_t number(size_t start, Json& slot) {
        const size_t n = text_.size();
        size_t i = start;
        if (i < n && text_[i] == '-') ++i;
        if (i < n && text_[i] >= '1' && text_[i] <= '9') {
            while (i < n && is_digit(text_[i])) ++i;
        } else if (i < n && text_[i] == '0') {
            ++i;
        } else {
            fail("Expecting value", start);
        }
        bool fraction = false;
        if (i + 1 < n && text_[i] == '.' && is_digit(text_[i + 1])) {
            fraction = true;
            i += 2;
            while (i < n && is_digit(text_[i])) ++i;
        }
        if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
            size_t e = i++;
            if (i < n && (text_[i] == '-' || text_[i] == '+')) ++i;
            size_t digits = i;
            while (i < n && is_digit(text_[i])) ++i;
            if (i > digits)
                fraction = true;
            else
                i = e;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + i;
        if (!fraction) {
            // The integer kinds nlohmann's reader gave and every caller sees: unsigned unless negative.
            if (*first == '-') {
                Json::number_integer_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc()) {
                    slot = v;
                    return i;
                }
            } else {
                Json::number_unsigned_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc()) {
                    slot = v;
                    return i;
                }
            }
        }
        double v = 0;
        if (std::from_chars(first, last, v).ec == std::errc::result_out_of_range) {
            // float() gives inf or 0.0 past the range; an integer so large has no value here at all.
            if (!fraction) fail("Integer too large", start);
            bool negative = *first == '-';
            v = overflows(std::string_view(first, static_cast<size_t>(last - first)))
                    ? std::numeric_limits<double>::infinity()
                    : 0.0;
            if (negative) v = -v;
        }
        slot = v;
        return i;
    }

    static int hex4(std::string_view digits) {
        int v = 0;
        for (char d : digits) {
            int x = hex_digit(d);
            if (x < 0) return -1;
            v = v * 16 + x;
        }
        return v;
    }

    // The text whose opening quote is at `i - 1` appended to `out`; returns the index past its end.
    size_t string(size_t i, std::string& out) {
        const size_t n = text_.size();
        const size_t begin = i - 1;
        for (;;) {
            size_t j = i;
            bool wide = false;
            for (; j < n; ++j) {
                auto c = static_cast<unsigned char>(text_[j]);
                if (c == '"' || c == '\\') break;
                if (c < 0x20) fail("Invalid control character at", j);
                wide |= c >= 0x80;
            }
            if (j >= n) fail("Unterminated string starting at", begin);
            std::string_view chunk = text_.substr(i, j - i);
            // Outside texts a byte above ASCII is a fault anyway, so this is where decoding is checked.
            if (wide && !is_valid_utf8(chunk)) {
                if (source_ != JsonSource::wide_text) fail("Invalid UTF-8", i);
                note_decoded_surrogate(chunk, i);
            }
            out.append(chunk);
            if (text_[j] == '"') return j + 1;
            if (++j >= n) fail("Unterminated string starting at", begin);
            const char e = text_[j];
            if (e != 'u') {
                switch (e) {
                    case '"':
                    case '\\':
                    case '/': out += e; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    default: fail("Invalid \\escape", j - 1);
                }
                i = j + 1;
                continue;
            }
            size_t end = j + 5;
            if (end >= n) fail("Invalid \\uXXXX escape", j);
            int c = hex4(text_.substr(j + 1, 4));
            if (c < 0) fail("Invalid \\uXXXX escape", j);
            if (c >= 0xD800 && c <= 0xDBFF && end + 6 < n && text_[end] == '\\' && text_[end + 1] == 'u') {
                int low = hex4(text_.substr(end + 2, 4));
                if (low < 0) fail("Invalid \\uXXXX escape", end + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    end += 6;
                }
            }
            if (c >= 0xD800 && c <= 0xDFFF) {
                // Python reads on and holds it; UTF-8 text cannot, so it is refused once the rest is read.
                if (!lone_surrogate_) {
                    lone_surrogate_ = j - 1;
                    lone_text_ = std::string(text_.substr(j - 1, 6));
                }
            } else {
                utf8_append(out, static_cast<char32_t>(c));
            }
            i = end;
        }
    }

    // A codec's text is UTF-8 but for surrogates (ED A0-BF xx), which Python holds and this text
    // cannot: the first is refused once the rest is read, as an escaped one is.
    void note_decoded_surrogate(std::string_view chunk, size_t at) {
        if (lone_surrogate_) return;
        for (size_t k = 0; k + 2 < chunk.size(); ++k) {
            const auto b0 = static_cast<unsigned char>(chunk[k]), b1 = static_cast<unsigned char>(chunk[k + 1]);
            if (b0 != 0xED || b1 < 0xA0) continue;
            const unsigned c = 0xD000 | ((b1 & 0x3Fu) << 6) | (static_cast<unsigned char>(chunk[k + 2]) & 0x3Fu);
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            lone_surrogate_ = at + k;
            lone_text_ = buf;
            return;
        }
    }

    std::string_view text_;
    size_t skipped_ = 0;
    std::string where_;
    JsonSource source_;
    std::optional<size_t> lone_surrogate_;
    std::string lone_text_;
};

// The encoding json.detect_encoding finds from the first bytes: a byte order mark, else the
// pattern of zero bytes that ASCII text leaves in UTF-16 or UTF-32.
struct WideEncoding {
    size_t unit = 1;  // 1: UTF-8
    bool big = false;
    size_t bom = 0;
};

WideEncoding detect_encoding(std::string_view b) {
    using namespace std::string_view_literals;
    if (b.starts_with("\x00\x00\xFE\xFF"sv)) return {4, true, 4};
    if (b.starts_with("\xFF\xFE\x00\x00"sv)) return {4, false, 4};
    if (b.starts_with("\xFE\xFF"sv)) return {2, true, 2};
    if (b.starts_with("\xFF\xFE"sv)) return {2, false, 2};
    if (b.starts_with(kUtf8Bom)) return {};
    if (b.size() >= 4) {
        if (!b[0]) return {b[1] ? size_t{2} : size_t{4}, true, 0};
        if (!b[1]) return {b[2] || b[3] ? size_t{2} : size_t{4}, false, 0};
    } else if (b.size() == 2) {
        if (!b[0]) return {2, true, 0};
        if (!b[1]) return {2, false, 0};
    }
    return {};
}

[[noreturn]] void refuse_wide(std::string_view b, const WideEncoding& e, size_t from, size_t to, const char* reason) {
    char where[64];
    if (to - from == 1)
        std::snprintf(where, sizeof where, "byte 0x%02x in position %zu", static_cast<unsigned char>(b[from]), from);
    else
        std::snprintf(where, sizeof where, "bytes in position %zu-%zu", from, to - 1);
    throw UnicodeDecodeError(std::string("'utf-") + (e.unit == 2 ? "16" : "32") + (e.big ? "-be" : "-le") +
                             "' codec can't decode " + where + ": " + reason);
}

// `b` decoded as Python decodes it with errors="surrogatepass", as UTF-8 text; a surrogate that is
// not half of a pair keeps its own 3-byte form. Only a cut last unit and, in UTF-32, a number past
// Unicode stay errors.
std::string decode_wide(std::string_view b, const WideEncoding& e) {
    const size_t whole = e.bom + (b.size() - e.bom) / e.unit * e.unit;
    auto unit = [&](size_t i) {
        char32_t v = 0;
        for (size_t k = 0; k < e.unit; ++k)
            v |= static_cast<char32_t>(static_cast<unsigned char>(b[i + (e.big ? e.unit - 1 - k : k)])) << (8 * k);
        return v;
    };
    std::string out;
    out.reserve((whole - e.bom) / e.unit * (e.unit == 2 ? 3 : 4));
    for (size_t i = e.bom; i < whole; i += e.unit) {
        char32_t c = unit(i);
        if (e.unit == 4 && c > 0x10FFFF) refuse_wide(b, e, i, i + 4, "code point not in range(0x110000)");
        if (e.unit == 2 && c >= 0xD800 && c <= 0xDBFF && i + 2 < whole) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        utf8_append(out, c);
    }
    if (whole < b.size()) refuse_wide(b, e, whole, b.size(), "truncated data");
    return out;
}

}  // namespace

size_t json_max_depth() { return kMaxJsonDepth; }

Json json_loads(const std::string& text) { return JsonReader(text, "").read(); }

Json json_loads_bytes(std::string_view bytes) {
    const WideEncoding e = detect_encoding(bytes);
    if (e.unit == 1) return JsonReader(bytes, "").read();
    const std::string text = decode_wide(bytes, e);
    return JsonReader(text, "", JsonSource::wide_text).read();
}

Json json_loads_text(std::string_view text) { return JsonReader(text, "", JsonSource::text).read(); }

Json json_load_file(const std::string& path) {
    const std::string text = read_file(path);
    return JsonReader(text, path + ": ").read();
}

std::string json_kind_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a truth value";
        case Json::value_t::string: return "a text";
        case Json::value_t::array: return "a list";
        case Json::value_t::object: return "a mapping";
        default: return "a number";
    }
}

}  // namespace tool
