#pragma once
// UTF-8 code points: one decoded with the kind of fault Python's decoder names, one appended,
// and a text walked code point by code point.
#include <cstddef>
#include <string>
#include <string_view>

namespace tool {

/// Error kinds of one UTF-8 sequence, as Python's decoder names them.
enum class Utf8Fault { none, start, continuation, end };

/// The sequence at `pos`: its code point and length, or the fault and the bytes it spans.
Utf8Fault utf8_check(std::string_view s, size_t pos, char32_t& cp, size_t& len);

/// One code point decoded from UTF-8 at `pos`; returns false on an invalid sequence.
bool utf8_next(std::string_view s, size_t& pos, char32_t& cp);
void utf8_append(std::string& out, char32_t cp);

/// One code point of a text as for_each_cp walks it: an invalid byte stands alone as U+DC00 plus
/// the byte, as Python's surrogateescape has it.
struct CodePoint {
    char32_t cp;
    size_t begin, end;
    bool valid;
};

template <class F>
void for_each_cp(std::string_view s, F&& f) {
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = 0;
        size_t len = 1;
        bool ok = utf8_check(s, pos, cp, len) == Utf8Fault::none;
        if (!ok) {
            cp = 0xDC00 + static_cast<unsigned char>(s[pos]);
            len = 1;
        }
        f(CodePoint{cp, pos, pos + len, ok});
        pos += len;
    }
}

}  // namespace tool
