/*
 * Gives JSON values the lookup, truth, type names and equality of Python. The lookups share one
 * checked reader that returns a reference into the object, so the result holds only while that
 * member does. The other functions bridge JSON's separate boolean, signed, unsigned and float
 * kinds and Python's view, where True equals 1 and int is one type.
 */
#include "tool/base/pyitem.hpp"

#include "tool/exception.hpp"

namespace tool {

const Json& json_getitem(const Json& obj, const std::string& key, NotObjectText not_object) {
    if (!obj.is_object()) throw TypeError(not_object(obj, key));
    auto it = obj.find(key);
    if (it == obj.end()) throw KeyError(key);
    return *it;
}

const Json& json_getitem(const Json& obj, const std::string& key) {
    return json_getitem(obj, key, [](const Json& o, const std::string& k) {
        return "a " + std::string(o.type_name()) + " has no key " + py_repr(k);
    });
}

Json& json_getitem(Json& obj, const std::string& key) {
    // The cast only takes back the const added for the shared reader; `obj` itself came in
    // mutable.
    return const_cast<Json&>(json_getitem(static_cast<const Json&>(obj), key));
}

bool plain_values_equal(const Json& a, const Json& b) {
    auto numeric = [](const Json& v) { return v.is_number() || v.is_boolean(); };
    // JSON equality never matches a boolean with a number, so when both sides are numeric, truth
    // values first become 0 or 1: true against 1.0 is compared as 1 against 1.0, which is equal.
    if (!numeric(a) || !numeric(b)) return a == b;
    auto value = [](const Json& v) -> Json { return v.is_boolean() ? Json(v.get<bool>() ? 1 : 0) : v; };
    return value(a) == value(b);
}

bool py_truth(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
        // NaN differs from 0.0, so it counts as true, as in Python.
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::binary: return !v.get_binary().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        default: return true;
    }
}

const char* py_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        case Json::value_t::binary: return "bytes";
        default: return "object";
    }
}

bool equals_number(const Json& value, long long number) {
    switch (value.type()) {
        case Json::value_t::boolean: return (value.get<bool>() ? 1 : 0) == number;
        case Json::value_t::number_integer: return value.get<long long>() == number;
        case Json::value_t::number_unsigned:
            // A negative `number` is ruled out before the cast, which would turn -1 into the
            // largest unsigned value and match it.
            return number >= 0 && value.get<unsigned long long>() == static_cast<unsigned long long>(number);
        case Json::value_t::number_float: return value.get<double>() == static_cast<double>(number);
        default: return false;
    }
}

}  // namespace tool
