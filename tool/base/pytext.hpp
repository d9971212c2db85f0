#pragma once
// Python string semantics that messages and formats depend on: reprs (tool/base/pyrepr, which the
// error kinds use too), whitespace splitting, line splitting and strict UTF-8 decoding. Texts are
// UTF-8 byte strings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/base/pyrepr.hpp"
#include "tool/base/utf8_internal.hpp"

namespace tool {

/// Whether a code point is whitespace: Python's str.isspace() of one character.
bool is_whitespace(char32_t c);
/// str.strip() / lstrip() / rstrip() with no argument (Unicode whitespace of the ASCII range
/// plus the C1/Unicode spaces Python counts).
std::string py_strip(std::string_view text);
std::string py_lstrip(std::string_view text);
std::string py_rstrip(std::string_view text);
/// str.strip(chars).
std::string py_strip(std::string_view text, std::string_view chars);
/// str.split() with no argument: runs of whitespace separate, no empty fields.
std::vector<std::string> py_split(std::string_view text, int maxsplit = -1);
/// str.split(sep): every occurrence separates, empty fields kept.
std::vector<std::string> py_split(std::string_view text, std::string_view sep, int maxsplit = -1);
/// str.splitlines(): \n, \r\n, \r and the other Unicode line boundaries; no ends kept.
std::vector<std::string> py_splitlines(std::string_view text, bool keepends = false);
/// Universal newlines: "\r\n" and lone "\r" become "\n".
std::string universal_newlines(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
/// Strict decoding: throws UnicodeDecodeError with Python's message when not valid UTF-8.
std::string decode_utf8_strict(std::string_view bytes);
/// Strict decoding of text that arrives in pieces: the length of the longest prefix of `bytes`
/// that holds only whole valid characters. Unless `final`, an incomplete character at the end is
/// left for the next piece; anything else invalid throws decode_utf8_strict's UnicodeDecodeError,
/// its positions counted from `offset` (where `bytes` starts in the whole text).
size_t utf8_strict_prefix(std::string_view bytes, bool final, size_t offset);
/// Lossy decoding: invalid bytes are dropped (errors="ignore").
std::string decode_utf8_ignore(std::string_view bytes);
/// Lossy decoding: invalid bytes become U+FFFD (errors="replace").
std::string decode_utf8_replace(std::string_view bytes);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
/// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit(char c);
/// Lowers the ASCII letters, the other bytes kept: Python's str.lower() on ASCII text.
std::string ascii_lower(std::string_view text);
/// Raises the ASCII letters, the other bytes kept: Python's str.upper() on ASCII text.
std::string ascii_upper(std::string_view text);
/// str.replace(old, new).
std::string py_replace(std::string_view text, std::string_view from, std::string_view to);
std::string py_join(const std::vector<std::string>& items, std::string_view sep);

/// int(text) for base 10 as Python reads it: surrounding whitespace, a sign, single underscores
/// between digits and any Unicode decimal digits. Nothing when Python would raise ValueError or
/// the value does not fit in 64 bits.
std::optional<long long> py_int(std::string_view text);
/// The same, a value beyond 64 bits held at the nearest end of long long: for a number compared
/// with sizes, where no file or bound comes near either end, the answers are Python's.
std::optional<long long> py_int_clamped(std::string_view text);
/// Whether `cp` is a Unicode decimal digit (Python's \d and str.isdecimal()); its value in `value`.
bool unicode_decimal(char32_t cp, int* value = nullptr);
/// The number of code points of UTF-8 text (Python's len()); a stray byte counts as one.
size_t py_len(std::string_view text);

}  // namespace tool
