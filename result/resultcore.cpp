/*
 * Turns the JSON document of a package comparison into counts and verdicts, and writes identity
 * fields and sections back into such documents. BaseData shares its raw document through a
 * pointer; the parse methods look groups up in it with py_get, walk their entries, raise counters
 * and reduce the outcome to a Verdict of 0, 1, 2 or NA. A missing key means there is nothing to
 * count, whereas a value of the wrong kind throws, so a malformed document is not taken for an
 * empty one. Writes go through setdefault, which keeps a value that is already there.
 */
#include "result/resultcore.hpp"

#include "tool/base/pyjson.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"

namespace result {

namespace {

// `value` stands where the comparison data should hold `expected`.
[[noreturn]] void misplaced(const tool::Json& value, const std::string& expected) {
    throw tool::TypeError("the comparison data holds " + tool::json_kind_text(value) + " where " + expected +
                          " is expected");
}

[[noreturn]] void not_mapping(const tool::Json& value, std::string_view key) {
    misplaced(value, "a mapping with " + tool::py_repr(std::string(key)));
}

/// A value iterated as a sequence of groups or entries.
const tool::Json& as_list(const tool::Json& value) {
    if (!value.is_array()) misplaced(value, "a list");
    return value;
}

// The result sits at index 2, so an entry of two values throws an IndexError that quotes the
// entry.
const tool::Json& third_element(const tool::Json& entry) {
    if (!entry.is_array()) misplaced(entry, "a file entry (a list)");
    if (entry.size() < 3)
        throw tool::IndexError("a file entry of the comparison data has no third value (its result): " +
                               tool::json_dumps(entry));
    return entry[2];
}

// The key must already be in `counts`: a missing one throws instead of starting at zero, so
// callers lay out their counters first. A boolean counts as 0 or 1, so true becomes 2.
void raise_counter(tool::Json& counts, const char* key) {
    if (!counts.is_object()) not_mapping(counts, key);
    auto it = counts.find(key);
    if (it == counts.end()) throw tool::KeyError(key);
    if (it->is_number_integer() || it->is_boolean()) {
        *it = (it->is_boolean() ? (it->get<bool>() ? 1 : 0) : it->get<long long>()) + 1;
    } else if (it->is_number_float()) {
        *it = it->get<double>() + 1;
    } else {
        throw tool::TypeError(std::string("the count ") + tool::py_repr(std::string(key)) + " is " +
                              tool::json_kind_text(*it) + ", not a number");
    }
}

}  // namespace

Verdict::Verdict(int value) : value_(static_cast<std::int8_t>(value)) {
    // The test reads the int as passed, not the narrowed `value_`: 256 would shrink to 0 and look
    // valid.
    if (value < 0 || value > 2) throw tool::ValueError("invalid verdict: " + std::to_string(value));
}

Verdict Verdict::from_json(const tool::Json& value) {
    if (value.is_string() && value.get_ref<const std::string&>() == "NA") return na();
    if (value.is_number()) {
        // Trying the three allowed values by comparison means that a number such as 3 matches none
        // and falls through to the throw.
        for (int v = 0; v <= 2; ++v)
            if (equals_number(value, v)) return Verdict(v);
    }
    throw tool::ValueError("invalid verdict: " + tool::json_dumps(value));
}

tool::Json Verdict::to_json() const {
    if (is_na()) return "NA";
    return static_cast<int>(value_);
}

std::string Verdict::str() const { return is_na() ? "NA" : std::to_string(value_); }

// Returns null only when the key is absent; a stored JSON null comes back as a pointer to it. The
// pointer leads into `mapping`, so it must not outlive it.
const tool::Json* py_get(const tool::Json& mapping, std::string_view key) {
    if (!mapping.is_object()) not_mapping(mapping, key);
    auto it = mapping.find(key);
    return it == mapping.end() ? nullptr : &*it;
}

// The value is moved into the object; clang-tidy 14 does not see a move through the piecewise
// emplace of the object's map and takes it for a read.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
tool::Json& setdefault(tool::Json& object, const std::string& key, tool::Json value) {
    // Checked before the emplace, so that a document of another kind gets an error naming the key.
    if (!object.is_object()) not_mapping(object, key);
    auto [it, inserted] = object.emplace(key, std::move(value));
    return *it;
}

BaseData::BaseData(std::string name, tool::Json category_level, std::optional<std::string> origin_rpm,
                   std::optional<std::string> target_rpm, std::shared_ptr<tool::Json> raw_data)
    : name(std::move(name)),
      _category_level(std::move(category_level)),
      origin_rpm(std::move(origin_rpm)),
      target_rpm(std::move(target_rpm)),
      _raw_data(raw_data ? std::move(raw_data) : std::make_shared<tool::Json>()),
      _component_result(std::make_shared<tool::Json>(tool::Json::object())) {
    // A default-made document is null; it is the caller's empty mapping all the same.
    if (_raw_data->is_null()) *_raw_data = tool::Json::object();
}

// Grades that are not strings, or that belong to no group, are left uncounted without an error.
void BaseData::count_cmp_result(tool::Json& count_result, const tool::Json& cmp_result) {
    if (!cmp_result.is_string()) return;
    const std::string& grade = cmp_result.get_ref<const std::string&>();
    if (tool::CMP_SAME_FILES.contains(grade))
        raise_counter(count_result, "same");
    else if (grade == tool::CMP_RESULT_LESS)
        raise_counter(count_result, "remove");
    else if (grade == tool::CMP_RESULT_MORE)
        raise_counter(count_result, "add");
    else if (tool::CMP_DIFF_RESULT.contains(grade))
        raise_counter(count_result, "change");
}

const tool::Json* BaseData::treediff() const { return py_get(*_raw_data, "treediff"); }

std::pair<tool::Json, Verdict> BaseData::do_parse_files(std::string_view component_type) const {
    tool::Json counts = {{"same", 0}, {"add", 0}, {"remove", 0}, {"change", 0}};
    if (const tool::Json* tree = treediff()) {
        if (const tool::Json* groups = py_get(*tree, component_type)) {
            for (const tool::Json& group : as_list(*groups))
                for (const tool::Json& entry : as_list(group)) count_cmp_result(counts, third_element(entry));
        }
    }
    const long long same = counts["same"], add = counts["add"], remove = counts["remove"], change = counts["change"];
    Verdict verdict = Verdict::na();
    // Removal outweighs change, and additions alone still give 0: same 3, add 2, change 1 yields
    // 1, and one removal more yields 2. With no entry counted the verdict stays NA.
    if (same + add + remove + change != 0) verdict = remove != 0 ? 2 : change != 0 ? 1 : 0;
    return {std::move(counts), verdict};
}

std::pair<Verdict, tool::Json> BaseData::do_parse_abi(std::string_view abi_type) const {
    const tool::Json* abi = py_get(*_raw_data, "ifacediff");
    // This returns before `abi_type` is looked up, so an unknown type throws only when there is
    // interface data.
    if (abi == nullptr || !tool::py_truth(*abi)) return {Verdict::na(), tool::Json::object()};
    tool::Json counts = {{"same", 0}, {"change", 0}, {"remove", 0}};
    Verdict verdict = 0;
    const auto ret_key = tool::CMP_TYPE_RPM_RET.find(abi_type);
    if (!ret_key) throw tool::KeyError(std::string(abi_type));
    // The verdict is the stored one and is not derived from the counts below; without a stored one
    // it stays 0.
    if (const tool::Json* stored = py_get(*abi, *ret_key)) verdict = Verdict::from_json(*stored);
    if (const tool::Json* items = py_get(*abi, abi_type)) {
        for (const tool::Json& item : as_list(*items)) {
            const tool::Json* level = py_get(item, "abi_comp");
            // An item without a level counts as the same; a level that equals none of 0, 1 and 2
            // is not counted.
            if (level == nullptr || equals_number(*level, 0))
                raise_counter(counts, "same");
            else if (equals_number(*level, 1))
                raise_counter(counts, "change");
            else if (equals_number(*level, 2))
                raise_counter(counts, "remove");
        }
    }
    return {verdict, std::move(counts)};
}

Verdict BaseData::caluc_rpm_files_res(Verdict cmd_comp, Verdict config_comp, Verdict service_comp, Verdict static_comp,
                                      Verdict link_comp) {
    // `static_comp` is not asked here: with the other four NA the result is NA even if it is 1.
    if (cmd_comp.is_na() && config_comp.is_na() && service_comp.is_na() && link_comp.is_na()) return Verdict::na();
    if (cmd_comp == 2 || config_comp == 2 || service_comp == 2) return 2;
    for (Verdict v : {cmd_comp, config_comp, service_comp, link_comp, static_comp})
        if (v == 1) return 1;
    return 0;
}

// Fills in only the fields `document` lacks; an absent package name is stored as null, so the key
// is there either way.
void BaseData::add_identity(tool::Json& document) const {
    auto text_or_none = [](const std::optional<std::string>& text) {
        return text ? tool::Json(*text) : tool::Json(nullptr);
    };
    setdefault(document, "rpm_name", name);
    setdefault(document, "rpm_level", _category_level);
    setdefault(document, "origin_rpm_name", text_or_none(origin_rpm));
    setdefault(document, "target_rpm_name", text_or_none(target_rpm));
}

// Edits the raw document in place, so whoever shares it sees the added fields. A second call
// changes nothing.
tool::Json& BaseData::get_component_info() {
    add_identity(*_raw_data);
    return *_raw_data;
}

tool::Json& BaseData::get_component_result() {
    add_identity(*_component_result);
    return *_component_result;
}

// Keeps the leading run of letters, digits and underscores: "foo(int)" gives "foo". A name that
// starts with another character, such as "~Foo()", is returned whole rather than as an empty
// string.
std::string api_lookup_name(std::string_view func_name) {
    auto symbol_char = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    size_t n = 0;
    while (n < func_name.size() && symbol_char(static_cast<unsigned char>(func_name[n]))) ++n;
    return std::string(n == 0 ? func_name : func_name.substr(0, n));
}

std::string key_of(const tool::TextMap& table, std::string_view component) {
    auto found = table.find(component);
    if (!found) throw tool::KeyError(std::string(component));
    return std::string(*found);
}

void put_section(tool::Json& raw, const char* section, const std::string& key, tool::Json value) {
    // The inner call finds or makes the section and returns a reference into `raw`, which the
    // outer call then fills. A key already in the section keeps its old value.
    setdefault(setdefault(raw, section, tool::Json::object()), key, std::move(value));
}

}  // namespace result
