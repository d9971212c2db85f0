#pragma once
// Python's reading of plain-data dictionaries: d[key] with its errors, and == across numbers.
#include <string>

#include "tool/pyjson.hpp"

namespace tool {

/// obj[key] as Python reads a dictionary: KeyError when absent, TypeError when `obj` is no object.
const Json& json_getitem(const Json& obj, const std::string& key);
Json& json_getitem(Json& obj, const std::string& key);
/// Python's == on plain data: numbers (truth values count as 0 and 1) by value, the rest as JSON.
bool py_equal(const Json& a, const Json& b);
/// Python's truth of a plain value: None, False, 0, "", b"" and empty containers are false.
bool py_truth(const Json& v);

}  // namespace tool
