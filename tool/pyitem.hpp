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
/// Python's name of the type of a JSON value ("dict", "list", "str", "int", "NoneType", ...).
const char* py_type_name(const Json& value);
/// Python's `value == number` for a JSON value: numbers and truth values compare by value.
bool py_equals(const Json& value, long long number);
/// Python's truth of a plain value: None, False, 0, "", b"" and empty containers are false.
bool py_truth(const Json& v);

}  // namespace tool
