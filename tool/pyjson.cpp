/*
 * Converts Json values to text as Python would print them, and parses text back into Json. Two
 * recursive writers append to one string passed down the tree: write_value for JSON and write_repr
 * for Python's repr. Both take finite floats from py_float_repr but spell NaN and infinity
 * differently. On the reading side, json_loads and json_load_file measure the nesting before they
 * parse, and turn parse errors into ValueError.
 */
#include "tool/pyjson.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tool/exception.hpp"
#include "tool/pytext.hpp"

namespace tool {

// Gets the shortest digits that read back as the same double from to_chars, then places the point
// itself. For 1234.5 to_chars gives "1.2345e+03": digits becomes "12345", exp10 is 3, and decpt,
// the count of digits before the point, is 4, which yields "1234.5".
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
    // Python's limits for the exponent form: 0.0001 has decpt -3 and stays plain, 0.00001 has -4
    // and becomes "1e-05"; 1e16 has decpt 17 and becomes "1e+16".
    if (decpt <= -4 || decpt > 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ebuf[32];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += ebuf;
    } else if (decpt <= 0) {
        // For 0.001 decpt is -2, so two zeros go between "0." and the digit.
        out += "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
        // Whole numbers are padded with zeros up to the point and keep ".0" to show they are
        // floats: 100.0 has the digit "1" and decpt 3. Zero also lands here, as "0.0" or "-0.0".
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
            case '"': out += "\\\""; ++pos; continue;
            case '\\': out += "\\\\"; ++pos; continue;
            case '\n': out += "\\n"; ++pos; continue;
            case '\r': out += "\\r"; ++pos; continue;
            case '\t': out += "\\t"; ++pos; continue;
            case '\b': out += "\\b"; ++pos; continue;
            case '\f': out += "\\f"; ++pos; continue;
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
            // Only one byte is given up, wherever utf8_next left pos, so a valid character right
            // after a bad byte is still decoded.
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

// Uses the words of Python's json module for the values that standard JSON has no way to write.
std::string json_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return py_float_repr(v);
}

void write_value(std::string& out, const Json& v, std::optional<int> indent, int depth, bool ascii) {
    // Dereferences indent, so it may be called only when indent is set. An indent of 0 still
    // breaks lines, just without spaces.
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
            // Empty containers stay on one line even when indent is set.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                // With indent the line break follows the comma directly, so no trailing space is
                // written.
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
        // The throw abandons the partly built text, which is local to the calling function, so no
        // caller receives half a document.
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

// Unlike write_value it has no indentation and accepts binary values, which become a bytes
// literal. Empty containers need no case of their own, since the loops add nothing between the
// brackets.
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
        case Json::value_t::binary: out += py_bytes_repr(std::string_view(
                                        reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size()));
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

// Refuses text whose arrays and objects nest deeper than kMaxJsonDepth. Strings are skipped as
// JSON defines them, so for valid text this is exactly the nesting the parser would build.
void check_json_depth(const std::string& text, const std::string& where) {
    // A plain loop with a counter, so measuring very deep text uses no extra stack.
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Counts before comparing: level 1000 passes and the bracket that would open level
            // 1001 throws.
            if (++depth > kMaxJsonDepth)
                throw ValueError(where + "JSON nested deeper than " + std::to_string(kMaxJsonDepth) +
                                 " levels at byte " + std::to_string(i));
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The test for depth above zero keeps a stray closing bracket from wrapping the
            // unsigned counter; such text, like mismatched brackets, is left for the parser to
            // reject.
            --depth;
        }
    }
}

}  // namespace

size_t json_max_depth() { return kMaxJsonDepth; }

Json json_loads(const std::string& text) {
    // Must come before Json::parse, because the limit is meant to stop a deep value from being
    // built at all.
    check_json_depth(text, "");
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw ValueError(e.what());
    }
}

Json json_load_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_errno(path);
    std::stringstream ss;
    // An empty file leaves text empty, which the parser rejects, so it ends as a ValueError naming
    // the path.
    ss << in.rdbuf();
    const std::string text = ss.str();
    check_json_depth(text, path + ": ");
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw ValueError(path + ": " + e.what());
    }
}

}  // namespace tool
