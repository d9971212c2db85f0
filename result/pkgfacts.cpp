#include "result/pkgfacts.hpp"

#include "tool/constants.hpp"
#include "tool/exception.hpp"

namespace result {

namespace {

std::string key_of(const tool::TextMap& table, std::string_view component) {
    auto found = table.find(component);
    if (!found) throw tool::KeyError(std::string(component));
    return std::string(*found);
}

/// Inserts `value` under `key` of the inner mapping `section` of the raw results unless present.
/// Looked up afresh each time: an insertion into the raw mapping moves its members.
void put_section(tool::Json& raw, const char* section, const std::string& key, tool::Json value) {
    setdefault(setdefault(raw, section, tool::Json::object()), key, std::move(value));
}

long long py_len(const tool::Json& value) {
    if (value.is_array() || value.is_object()) return static_cast<long long>(value.size());
    if (value.is_string()) {
        // len() of a text counts characters, not bytes.
        long long n = 0;
        for (unsigned char c : value.get_ref<const std::string&>()) n += (c & 0xC0) != 0x80;
        return n;
    }
    throw tool::TypeError(std::string("object of type '") + py_type_name(value) +
                          "' has no len()");
}

/// A stored verdict read as the files rule does: "NA", 2 and 1 count, anything else acts as 0.
Verdict link_verdict(const tool::Json* value) {
    if (value == nullptr) return Verdict::na();
    if (value->is_string() && value->get_ref<const std::string&>() == "NA") return Verdict::na();
    if (py_equals(*value, 2)) return 2;
    if (py_equals(*value, 1)) return 1;
    return 0;
}

/// Python's `value > 0` for a count.
bool greater_than_zero(const tool::Json& value) {
    switch (value.type()) {
    case tool::Json::value_t::boolean: return value.get<bool>();
    case tool::Json::value_t::number_integer: return value.get<long long>() > 0;
    case tool::Json::value_t::number_unsigned: return value.get<unsigned long long>() > 0;
    case tool::Json::value_t::number_float: return value.get<double>() > 0;
    default:
        throw tool::TypeError(std::string("'>' not supported between instances of '") +
                              py_type_name(value) + "' and 'int'");
    }
}

}  // namespace

Pkgrecord::Pkgrecord(std::string name, tool::Json category_level, std::string origin_rpm,
                     std::string target_rpm, std::shared_ptr<tool::Json> raw_data)
    : BaseData(std::move(name), std::move(category_level), std::move(origin_rpm),
               std::move(target_rpm), std::move(raw_data)) {}

Verdict Pkgrecord::do_parse_rpm() const {
    const tool::Json* deps = py_get(*_raw_data, "pkgdiff");
    const tool::Json empty = tool::Json::object();
    if (deps == nullptr) deps = &empty;
    const tool::Json* req = py_get(*deps, "req_comp");
    const tool::Json* pro = py_get(*deps, "pro_comp");
    auto equals = [](const tool::Json* v, int n) { return v ? py_equals(*v, n) : n == 0; };
    if (equals(req, 2) || equals(pro, 2)) return 2;
    if (equals(pro, 1)) return 1;
    return 0;
}

std::pair<Verdict, tool::Json> Pkgrecord::do_parse_java_abi(std::string_view abi_type) {
    const tool::Json* java = py_get(*_raw_data, "java_compare");
    if (java == nullptr || !py_truthy(*java)) return {Verdict::na(), tool::Json::object()};
    if (java->is_array()) throw tool::TypeError("list indices must be integers or slices, not str");
    if (!java->is_object())
        throw tool::TypeError(std::string("'") + py_type_name(*java) +
                              "' object is not subscriptable");
    auto count = [&](const char* key) -> const tool::Json& {
        auto it = java->find(key);
        if (it == java->end()) throw tool::KeyError(key);
        return *it;
    };
    const tool::Json& unchanged = count("unchanged");
    const tool::Json& added = count("added");
    const tool::Json& changed = count("changed");
    const tool::Json& removed = count("removed");
    tool::Json counts = {{"same", unchanged}, {"add", added}, {"change", changed}, {"remove", removed}};
    const Verdict verdict = greater_than_zero(removed) ? 2 : greater_than_zero(changed) ? 1 : 0;
    const std::string& ret_key = key_of(tool::CMP_TYPE_RPM_RET, abi_type);
    (*_raw_data)["java_compare"][ret_key] = verdict.to_json();
    return {verdict, std::move(counts)};
}

Verdict Pkgrecord::caluc_rpm_abis_res(Verdict elf_comp, Verdict java_comp) {
    for (int v : {2, 1, 0})
        if (elf_comp == v || java_comp == v) return v;
    return Verdict::na();
}

Verdict Pkgrecord::is_compatibility(std::string_view compatibility_flag) {
    if (tool::pass_code.contains(compatibility_flag)) return 0;
    if (tool::analyser_code.contains(compatibility_flag)) return 1;
    if (tool::error_code.contains(compatibility_flag)) return 2;
    return Verdict::na();
}

std::string Pkgrecord::describe(std::string_view compatibility_flag) {
    if (auto desc = tool::tranfer_compatibility_dict.find(compatibility_flag))
        return std::string(*desc);
    return "未知兼容码";
}

char Pkgrecord::abi_char(Verdict abi_comp) const {
    if (abi_comp.is_na()) return 'X';
    if (abi_comp == 2) return '3';
    if (abi_comp == 1) {
        // A level that is no number ("NA") never has an ABI comparison; it reads as level 3.
        const bool low = _category_level.is_number() && _category_level.get<double>() <= 2;
        return low ? '2' : '1';
    }
    return '0';
}

PackageOutcome Pkgrecord::single_rpm_result(Verdict files_comp, Verdict dep_comp,
                                            Verdict abi_comp) const {
    auto character = [](Verdict v) { return v.is_na() ? 'X' : static_cast<char>('0' + v.value()); };
    PackageOutcome outcome;
    if (target_rpm && !target_rpm->empty())
        outcome.code = {character(files_comp), character(dep_comp), abi_char(abi_comp)};
    else
        outcome.code = "XXX";
    outcome.desc = describe(outcome.code);
    outcome.verdict = is_compatibility(outcome.code);
    return outcome;
}

void Pkgrecord::caluc_rpm_res() {
    tool::Json& raw = *_raw_data;
    auto store = [&](std::string_view component, const tool::Json& counts, Verdict verdict) {
        put_section(raw, "comp_info", key_of(tool::CMP_TYPE_RPM_RET, component), verdict.to_json());
        put_section(raw, "count_info", key_of(tool::CMP_TYPE_RPM_COUNT, component), counts);
    };

    Verdict file_verdicts[3] = {0, 0, 0};
    const char* file_components[3] = {tool::CMP_TYPE_RPM_CMDS, tool::CMP_TYPE_RPM_CONFIG,
                                      tool::CMP_TYPE_RPM_SERVICES};
    for (int i = 0; i < 3; ++i) {
        auto [counts, verdict] = do_parse_files(file_components[i]);
        store(file_components[i], counts, verdict);
        file_verdicts[i] = verdict;
    }

    // Pointers into the raw mapping last only until its next insertion: read both values first.
    long long static_count = 0;
    Verdict link_comp = Verdict::na();
    if (const tool::Json* tree = treediff()) {
        if (const tool::Json* list = py_get(*tree, tool::CMP_TYPE_RPM_STATIC))
            static_count = py_len(*list);
        link_comp = link_verdict(py_get(*tree, "ret link"));
    }
    const Verdict static_verdict = static_count == 0 ? 0 : 1;
    store(tool::CMP_TYPE_RPM_STATIC, static_count, static_verdict);

    const Verdict files_comp = caluc_rpm_files_res(file_verdicts[0], file_verdicts[1],
                                                   file_verdicts[2], static_verdict, link_comp);
    setdefault(raw, "file_comp", files_comp.to_json());

    const Verdict dep_comp = do_parse_rpm();
    setdefault(raw, "dep_comp", dep_comp.to_json());

    auto [elf_comp, elf_counts] = do_parse_abi(tool::CMP_TYPE_RPM_ABI);
    store(tool::CMP_TYPE_RPM_ABI, elf_counts, elf_comp);

    auto [java_comp, java_counts] = do_parse_java_abi(tool::CMP_TYPE_JAVA_ABI);
    store(tool::CMP_TYPE_JAVA_ABI, java_counts, java_comp);

    const Verdict abi_comp = caluc_rpm_abis_res(elf_comp, java_comp);
    setdefault(raw, "abi_comp", abi_comp.to_json());

    const PackageOutcome outcome = single_rpm_result(files_comp, dep_comp, abi_comp);
    _result = outcome.verdict;
    setdefault(*_component_result, "res", _result.to_json());
    setdefault(*_component_result, "res_code", outcome.code);
    setdefault(*_component_result, "res_desc", outcome.desc);
}

}  // namespace result
