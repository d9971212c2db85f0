#pragma once
// JSON text exactly as Python's json module writes it (ensure_ascii, insertion order).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tool {

using Json = nlohmann::ordered_json;

/// json.dumps(value) with no indent: ", " and ": " separators.
/// With `indent`: json.dumps(value, indent=N): "," at line ends, ": " after keys.
std::string json_dumps(const Json& value, std::optional<int> indent = std::nullopt);
/// json.dumps(value, ensure_ascii=False): non-ASCII text written as UTF-8.
std::string json_dumps_unicode(const Json& value, std::optional<int> indent = std::nullopt);
/// repr(float) as Python 3 writes it.
std::string py_float_repr(double value);
/// Parses JSON text the way json.loads does (NaN and Infinity accepted), keeping key order.
Json json_loads(const std::string& text);
/// Reads and parses a whole file; errors name the file or the position of the fault.
Json json_load_file(const std::string& path);

}  // namespace tool
