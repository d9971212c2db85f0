#pragma once
// JSON text exactly as Python's json module writes it (ensure_ascii, insertion order).
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tool/base/json_object_internal.hpp"
#include "tool/base/pytext.hpp"

namespace tool {

/// Plain data in insertion order; objects hash their keys (tool/base/json_object_internal.hpp).
using Json = nlohmann::basic_json<JsonObjectMap>;

/// json.dumps(value) with no indent: ", " and ": " separators.
/// With `indent`: json.dumps(value, indent=N): "," at line ends, ": " after keys.
std::string json_dumps(const Json& value, std::optional<int> indent = std::nullopt);
/// json.dumps(value, ensure_ascii=False): non-ASCII text written as UTF-8.
std::string json_dumps_unicode(const Json& value, std::optional<int> indent = std::nullopt);
/// The compact json_dumps form with < > & ' written as \u003c \u003e \u0026 \u0027, so the text
/// can stand inside an HTML <script> block or attribute without ending it.
std::string json_dumps_script(const Json& value);
/// repr(float) as Python 3 writes it.
std::string py_float_repr(double value);
std::string py_repr_json(const Json& value);
/// What a value is, in a message's words: "null", "a truth value", "a number", "a text", "a list"
/// or "a mapping".
std::string json_kind_text(const Json& value);
/// repr() of a plain-data value: {'k': [1, 2.5, None, True]}; texts as py_repr(text) quotes
/// them. A template so that texts and string literals still pick py_repr(std::string_view).
template <std::same_as<Json> T>
std::string py_repr(const T& value) {
    return py_repr_json(value);
}
/// Parses JSON text the way json.loads does (NaN and Infinity accepted), keeping key order.
/// Text nested deeper than json_max_depth() levels is a ValueError, as any text that does not parse.
Json json_loads(const std::string& text);
/// json.loads(bytes): the encoding is found from the first bytes as json.detect_encoding finds it
/// (UTF-8, with or without a byte order mark, UTF-16 or UTF-32 by byte order mark or zero bytes),
/// the bytes are decoded as Python decodes them, then read as json_loads reads. A UTF-16/32
/// decoding error is Python's UnicodeDecodeError; a lone surrogate, which Python keeps, is refused.
Json json_loads_bytes(std::string_view bytes);
/// json.loads(str) of `text` that the caller decoded from UTF-8 already: as json_loads, except
/// that a leading byte order mark is refused with Python's "Unexpected UTF-8 BOM" error.
Json json_loads_text(std::string_view text);
/// How deep json_loads and json_load_file let arrays and objects nest.
size_t json_max_depth();
/// Reads and parses a whole file; errors name the file or the position of the fault.
Json json_load_file(const std::string& path);

}  // namespace tool
