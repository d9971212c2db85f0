#include "tool/pyitem.hpp"

#include "tool/exception.hpp"

namespace tool {

const Json& json_getitem(const Json& obj, const std::string& key) {
    if (!obj.is_object()) throw TypeError("a " + std::string(obj.type_name()) + " has no key " + py_repr(key));
    auto it = obj.find(key);
    if (it == obj.end()) throw KeyError(key);
    return *it;
}

Json& json_getitem(Json& obj, const std::string& key) {
    return const_cast<Json&>(json_getitem(static_cast<const Json&>(obj), key));
}

bool py_equal(const Json& a, const Json& b) {
    auto numeric = [](const Json& v) { return v.is_number() || v.is_boolean(); };
    if (!numeric(a) || !numeric(b)) return a == b;
    auto value = [](const Json& v) -> Json { return v.is_boolean() ? Json(v.get<bool>() ? 1 : 0) : v; };
    return value(a) == value(b);
}

bool py_truth(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return !py_equal(v, 0);
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

}  // namespace tool
