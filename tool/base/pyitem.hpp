#pragma once
// Python's reading of plain-data dictionaries: d[key] with its errors, and == across numbers.
#include <string>

#include "tool/base/pyjson.hpp"

namespace tool {

/// obj[key] as Python reads a dictionary: KeyError when absent, TypeError when `obj` is no object.
const Json& json_getitem(const Json& obj, const std::string& key);
Json& json_getitem(Json& obj, const std::string& key);
/// The text of the TypeError of a lookup in a value that is no object.
using NotObjectText = std::string (*)(const Json& obj, const std::string& key);
/// json_getitem with the reader's own TypeError text: each reader words it as the Python it
/// copies did.
const Json& json_getitem(const Json& obj, const std::string& key, NotObjectText not_object);
/// Whether two plain values are equal: numbers (truth values count as 0 and 1) by value, the
/// rest as JSON. Python's a == b.
bool plain_values_equal(const Json& a, const Json& b);
/// Python's name of the type of a JSON value ("dict", "list", "str", "int", "NoneType", ...).
const char* py_type_name(const Json& value);
/// Whether a JSON value is a number (or truth value) equal to `number`. Python's value == number.
bool equals_number(const Json& value, long long number);
/// Python's truth of a plain value: None, False, 0, "", b"" and empty containers are false.
bool py_truth(const Json& v);

}  // namespace tool
