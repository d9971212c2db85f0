/*
 * Decodes and encodes single UTF-8 code points. utf8_check does the strict decoding and reports
 * either a length to step over or a fault with its span, and utf8_next reduces that to success or
 * failure. utf8_append goes the other way and does not check that the value is a legal code point.
 */
#include "tool/base/utf8_internal.hpp"

namespace tool {

Utf8Fault utf8_check(std::string_view s, size_t pos, char32_t& cp, size_t& len) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        cp = b;
        len = 1;
        return Utf8Fault::none;
    }
    size_t need;
    // Bounds of the first continuation byte. The narrowed cases refuse overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        len = 1;
        return Utf8Fault::start;
    }
    for (size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size()) {
            // The span covers the bytes accepted so far: E2 82 at the end of the text gives 2.
            len = i;
            return Utf8Fault::end;
        }
        auto c = static_cast<unsigned char>(s[pos + i]);
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (c < l || c > h) {
            len = i;
            return Utf8Fault::continuation;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    len = need + 1;
    return Utf8Fault::none;
}

bool utf8_next(std::string_view s, size_t& pos, char32_t& cp) {
    size_t len = 1;
    // On a fault pos stays put, so the caller must step on itself.
    if (utf8_check(s, pos, cp, len) != Utf8Fault::none) return false;
    pos += len;
    return true;
}

void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace tool
