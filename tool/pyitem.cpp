/*
 * Reads Json values by Python's rules for lookup, equality and truth. The lookups all end in the
 * first json_getitem, whose callback words the TypeError, so a caller can supply its own message.
 */
#include "tool/pyitem.hpp"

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
    // The cast is sound because obj came in as non-const; sharing the const lookup keeps the
    // errors identical.
    return const_cast<Json&>(json_getitem(static_cast<const Json&>(obj), key));
}

bool plain_values_equal(const Json& a, const Json& b) {
    auto numeric = [](const Json& v) { return v.is_number() || v.is_boolean(); };
    if (!numeric(a) || !numeric(b)) return a == b;
    // Turns true into 1, so true equals 1 and 1.0. Only the two values themselves are converted;
    // elements inside containers are compared by Json's own ==.
    auto value = [](const Json& v) -> Json { return v.is_boolean() ? Json(v.get<bool>() ? 1 : 0) : v; };
    return value(a) == value(b);
}

bool py_truth(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
        // NaN differs from 0.0 and so counts as true, as in Python.
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::binary: return !v.get_binary().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        default: return true;
    }
}

}  // namespace tool
