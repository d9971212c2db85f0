/*
 * Turns the raw comparison results of a package pair into verdicts, counts and a three-character
 * compatibility code, then gathers the packages of one architecture into a report. caluc_rpm_res
 * drives a record: files, static libraries and links, dependencies, then ABI, each stored in the
 * raw mapping before the code is built from the three combined verdicts. SrcData holds shared
 * pointers to those same mappings; combine_report_data sees only what parse_result has collected,
 * so parse_result has to run first. It copies the collected mappings into one document and hands
 * that to the report writer.
 */
#include "result/pkgfacts.hpp"

#include <algorithm>

#include "result/report/outcomewriter.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"
#include "tool/fs/names.hpp"
#include "tool/process/reportname.hpp"

namespace result {

namespace {

// Lists and mappings give their number of entries. Numbers, booleans and null throw, and `what`
// tells the reader of the error which part of the data was at fault.
long long py_len(const tool::Json& value, const char* what) {
    if (value.is_array() || value.is_object()) return static_cast<long long>(value.size());
    if (value.is_string()) {
        // len() of a text counts characters, not bytes.
        long long n = 0;
        // UTF-8 continuation bytes have the bit form 10xxxxxx, so counting the other bytes counts
        // characters: "é" is C3 A9, of which only C3 counts, giving 1.
        for (unsigned char c : value.get_ref<const std::string&>()) n += (c & 0xC0) != 0x80;
        return n;
    }
    throw tool::TypeError(std::string("the comparison data's ") + what + " is " + tool::json_kind_text(value) +
                          ", which has no length");
}

/// A stored verdict read as the files rule does: "NA", 2 and 1 count, anything else acts as 0.
Verdict link_verdict(const tool::Json* value) {
    // An absent verdict stays "NA" and is kept apart from a stored 0.
    if (value == nullptr) return Verdict::na();
    if (value->is_string() && value->get_ref<const std::string&>() == "NA") return Verdict::na();
    if (equals_number(*value, 2)) return 2;
    if (equals_number(*value, 1)) return 1;
    return 0;
}

/// Python's `value > 0` for a count.
bool greater_than_zero(const tool::Json& value, const char* what) {
    // Each number kind is read in its own type, so a large unsigned count cannot turn negative on
    // the way. A boolean counts as in Python, where True is greater than 0.
    switch (value.type()) {
        case tool::Json::value_t::boolean: return value.get<bool>();
        case tool::Json::value_t::number_integer: return value.get<long long>() > 0;
        case tool::Json::value_t::number_unsigned: return value.get<unsigned long long>() > 0;
        case tool::Json::value_t::number_float: return value.get<double>() > 0;
        default:
            throw tool::TypeError(std::string("the Java comparison's count ") + tool::py_repr(std::string(what)) +
                                  " is " + tool::json_kind_text(value) + ", not a number");
    }
}

}  // namespace

Pkgrecord::Pkgrecord(std::string name, tool::Json category_level, std::string origin_rpm, std::string target_rpm,
                     std::shared_ptr<tool::Json> raw_data)
    : BaseData(std::move(name), std::move(category_level), std::move(origin_rpm), std::move(target_rpm),
               std::move(raw_data)) {}

// An absent "pkgdiff" or an absent verdict in it reads as 0, so the result is a number and never
// "NA". A Requires verdict of 1 has no effect by itself: Requires 1 with Provides 0 gives 0, while
// Requires 1 with Provides 1 gives 1.
Verdict Pkgrecord::do_parse_rpm() const {
    const tool::Json* deps = py_get(*_raw_data, "pkgdiff");
    // Declared outside the condition because `deps` may point at it until the function ends.
    const tool::Json empty = tool::Json::object();
    if (deps == nullptr) deps = &empty;
    const tool::Json* req = py_get(*deps, "req_comp");
    const tool::Json* pro = py_get(*deps, "pro_comp");
    auto equals = [](const tool::Json* v, int n) { return v ? equals_number(*v, n) : n == 0; };
    if (equals(req, 2) || equals(pro, 2)) return 2;
    if (equals(pro, 1)) return 1;
    return 0;
}

// No Java comparison, or an empty one, gives "NA" with empty counts and stores nothing. Otherwise
// all four counts are looked up before the verdict is written, so a missing one throws and leaves
// the mapping as it was.
std::pair<Verdict, tool::Json> Pkgrecord::do_parse_java_abi(std::string_view abi_type) {
    const tool::Json* java = py_get(*_raw_data, "java_compare");
    if (java == nullptr || !tool::py_truth(*java)) return {Verdict::na(), tool::Json::object()};
    if (!java->is_object())
        throw tool::TypeError("the Java comparison result is " + tool::json_kind_text(*java) +
                              ", not a mapping of counts");
    auto count = [&](const char* key) -> const tool::Json& {
        auto it = java->find(key);
        if (it == java->end()) throw tool::KeyError(key);
        return *it;
    };
    const tool::Json& unchanged = count("unchanged");
    const tool::Json& added = count("added");
    const tool::Json& changed = count("changed");
    const tool::Json& removed = count("removed");
    // The counts are copied here and the verdict is computed next, both before the store below:
    // that store may insert a key, after which the references into the mapping may no longer hold.
    tool::Json counts = {{"same", unchanged}, {"add", added}, {"change", changed}, {"remove", removed}};
    // Removals outweigh changes: removed 1 gives 2 whatever "changed" says, removed 0 with changed
    // 3 gives 1. Additions do not touch the verdict.
    const Verdict verdict = greater_than_zero(removed, "removed") ? 2 : greater_than_zero(changed, "changed") ? 1 : 0;
    const std::string& ret_key = key_of(tool::CMP_TYPE_RPM_RET, abi_type);
    (*_raw_data)["java_compare"][ret_key] = verdict.to_json();
    return {verdict, std::move(counts)};
}

// The numbers are tried from worst to best, and "NA" matches none of them. So "NA" with 1 gives 1,
// and "NA" with 0 gives 0.
Verdict Pkgrecord::caluc_rpm_abis_res(Verdict elf_comp, Verdict java_comp) {
    for (int v : {2, 1, 0})
        if (elf_comp == v || java_comp == v) return v;
    return Verdict::na();
}

// The tables are asked in the order pass, analyser, error, and the first one that holds the code
// decides.
Verdict Pkgrecord::is_compatibility(std::string_view compatibility_flag) {
    if (tool::pass_code.contains(compatibility_flag)) return 0;
    if (tool::analyser_code.contains(compatibility_flag)) return 1;
    if (tool::error_code.contains(compatibility_flag)) return 2;
    return Verdict::na();
}

std::string Pkgrecord::describe(std::string_view compatibility_flag) {
    if (auto desc = tool::tranfer_compatibility_dict.find(compatibility_flag)) return std::string(*desc);
    return "未知兼容码";
}

// The character is not the verdict's own digit. Verdict 2 gives '3' at every level; verdict 1
// gives '2' for a package of level 1 and '1' for one of level 3. That leaves '1' and '2' free to
// tell the two weights of a change apart.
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

// Files 1, dependencies 0 and ABI 2 make the code "103". Description and verdict are both looked
// up from the finished code, so the package verdict follows the code tables and is not the maximum
// of the three arguments. Without a target package the arguments are ignored.
PackageOutcome Pkgrecord::single_rpm_result(Verdict files_comp, Verdict dep_comp, Verdict abi_comp) const {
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

// The combined verdicts are built from the values returned in this run, not read back from the
// stored entries. An entry kept from before therefore does not feed into the file, ABI or package
// verdict.
void Pkgrecord::caluc_rpm_res() {
    tool::Json& raw = *_raw_data;
    // Files a component's verdict under "comp_info" and its counts under "count_info"; the two key
    // names come from separate tables indexed by the same component.
    auto store = [&](std::string_view component, const tool::Json& counts, Verdict verdict) {
        put_section(raw, "comp_info", key_of(tool::CMP_TYPE_RPM_RET, component), verdict.to_json());
        put_section(raw, "count_info", key_of(tool::CMP_TYPE_RPM_COUNT, component), counts);
    };

    // The three slots follow the order commands, configuration, services, which the call to
    // caluc_rpm_files_res below relies on. Reordering the component list means reordering those
    // arguments too.
    Verdict file_verdicts[3] = {0, 0, 0};
    const char* file_components[3] = {tool::CMP_TYPE_RPM_CMDS, tool::CMP_TYPE_RPM_CONFIG, tool::CMP_TYPE_RPM_SERVICES};
    for (int i = 0; i < 3; ++i) {
        auto [counts, verdict] = do_parse_files(file_components[i]);
        store(file_components[i], counts, verdict);
        file_verdicts[i] = verdict;
    }

    // Pointers into the raw mapping last only until its next insertion: read both values first.
    long long static_count = 0;
    // Without a tree comparison the link verdict stays "NA" and the static library count stays 0.
    Verdict link_comp = Verdict::na();
    if (const tool::Json* tree = treediff()) {
        if (const tool::Json* list = py_get(*tree, tool::CMP_TYPE_RPM_STATIC))
            static_count = py_len(*list, "static library list");
        link_comp = link_verdict(py_get(*tree, "ret link"));
    }
    // Static libraries can raise the verdict to 1 at most: a list of 5 gives count 5 and verdict
    // 1.
    const Verdict static_verdict = static_count == 0 ? 0 : 1;
    store(tool::CMP_TYPE_RPM_STATIC, static_count, static_verdict);

    const Verdict files_comp = caluc_rpm_files_res(file_verdicts[0], file_verdicts[1], file_verdicts[2], static_verdict,
                                                   link_comp);
    setdefault(raw, "file_comp", files_comp.to_json());

    const Verdict dep_comp = do_parse_rpm();
    setdefault(raw, "dep_comp", dep_comp.to_json());

    auto [elf_comp, elf_counts] = do_parse_abi(tool::CMP_TYPE_RPM_ABI);
    store(tool::CMP_TYPE_RPM_ABI, elf_counts, elf_comp);

    auto [java_comp, java_counts] = do_parse_java_abi(tool::CMP_TYPE_JAVA_ABI);
    store(tool::CMP_TYPE_JAVA_ABI, java_counts, java_comp);

    const Verdict abi_comp = caluc_rpm_abis_res(elf_comp, java_comp);
    setdefault(raw, "abi_comp", abi_comp.to_json());

    // For a package without a target this yields "XXX", although the component verdicts computed
    // above stay stored in the raw mapping.
    const PackageOutcome outcome = single_rpm_result(files_comp, dep_comp, abi_comp);
    _result = outcome.verdict;
    setdefault(*_component_result, "res", _result.to_json());
    setdefault(*_component_result, "res_code", outcome.code);
    setdefault(*_component_result, "res_desc", outcome.desc);
}

// ---------------------------------------------------------------- the result of one architecture

namespace {

// An absent text becomes a JSON null, so its key still appears in the summary; an empty text stays
// a text.
tool::Json text_or_none(const std::optional<std::string>& text) {
    return text ? tool::Json(*text) : tool::Json(nullptr);
}

// The reference points into `change` and holds only as long as that value is neither altered nor
// moved. A missing or non-text name throws, as nothing can be sorted or linked without it.
const std::string& func_name_of(const tool::Json& change) {
    const tool::Json* name = py_get(change, "func_name");
    if (name == nullptr) throw tool::KeyError("func_name");
    if (!name->is_string())
        throw tool::TypeError(std::string("expected a text as func_name, not '") + py_type_name(*name) + "'");
    return name->get_ref<const std::string&>();
}

}  // namespace

// The writer gets the time name itself instead of fixed paths, because the final name is settled
// only while the files are written; the caller then reads it from `name`.
void write_src_report(tool::Json& document, tool::TimeName& name) {
    report::ReportGenerator writer(document, name);
    writer.generate_src_file();
}

SrcData::SrcData(std::string output, const std::string& input_data, const std::string& rpm_name,
                 const std::optional<std::string>& origin_data, const std::optional<std::string>& target_data,
                 const std::string& arch, std::optional<std::string> tag, const std::optional<std::string>& repo)
    : output_dir(std::move(output)), tag_action(std::move(tag)) {
    // The member tag_action is passed, since the parameter `tag` has already been moved from.
    pre_parse_data(input_data, rpm_name, origin_data, target_data, arch, repo, tag_action);
}

void SrcData::pre_parse_data(const std::string& input_data, const std::string& rpm_name,
                             const std::optional<std::string>& origin_data,
                             const std::optional<std::string>& target_data, const std::string& arch,
                             const std::optional<std::string>& repo, const std::optional<std::string>& tag) {
    setdefault(summary_data, "input_data", input_data);
    setdefault(summary_data, "rpm_name", rpm_name);
    setdefault(summary_data, "sys_arch", arch);
    setdefault(summary_data, "origin_srpm", text_or_none(origin_data));
    setdefault(summary_data, "target_srpm", text_or_none(target_data));
    setdefault(summary_data, "koji_repo", text_or_none(repo));
    setdefault(summary_data, "tag_action", text_or_none(tag));
}

void SrcData::add_component(std::shared_ptr<Pkgrecord> component_obj) {
    components_data.push_back(std::move(component_obj));
}

// Both steps change `abi_diffs` in place. Records without changes are skipped, and the API records
// are only read, so several packages can be linked against the same ones.
void SrcData::connect_abi_and_api_data(tool::Json& abi_diffs, const tool::Json& api_diffs) {
    for (tool::Json& record : abi_diffs) {
        const tool::Json* found_details = py_get(record, "changed_detail");
        if (found_details == nullptr || !tool::py_truth(*found_details)) continue;
        // The key is known to exist here, so this inserts nothing and only gives writable access.
        tool::Json* details = &record["changed_detail"];
        if (!details->is_array())
            throw tool::TypeError(std::string("expected a list of changes, not '") + py_type_name(*details) + "'");
        // Sorting and linking work on a copy that replaces the list at the end, so a malformed
        // change throws while this record's list is still untouched.
        std::vector<tool::Json> sorted(details->begin(), details->end());
        // Checks every name up front: a list with a single entry would never reach the comparison
        // below, and its bad name would go unnoticed until later.
        for (const tool::Json& change : sorted) func_name_of(change);
        std::stable_sort(sorted.begin(), sorted.end(), [](const tool::Json& a, const tool::Json& b) {
            return func_name_of(a) < func_name_of(b);  // char_traits<char> compares as unsigned bytes
        });
        for (tool::Json& change : sorted) {
            // Without a mapping of API records the list is still sorted, but no change is marked.
            if (!api_diffs.is_object()) break;
            // The search uses the name api_lookup_name derives, while the change keeps its own
            // "func_name".
            auto found = api_diffs.find(api_lookup_name(func_name_of(change)));
            if (found == api_diffs.end()) continue;
            change["is_api"] = "true";
            change["change_api"] = *found;
        }
        *details = tool::Json(std::move(sorted));
    }
}

void SrcData::parse_result(const tool::Json& api_diffs) {
    for (const std::shared_ptr<Pkgrecord>& record : components_data) {
        record->caluc_rpm_res();
        record->get_component_result();
        component_res_list.push_back(record->component_result());

        tool::Json& info = record->get_component_info();
        // Both levels are checked for content first, so the writable access below adds no empty
        // section to a package without ABI results.
        if (const tool::Json* abi = py_get(info, "ifacediff"); abi != nullptr && tool::py_truth(*abi)) {
            if (const tool::Json* diffs = py_get(*abi, tool::CMP_TYPE_RPM_ABI);
                diffs != nullptr && tool::py_truth(*diffs))
                connect_abi_and_api_data(info["ifacediff"][tool::CMP_TYPE_RPM_ABI], api_diffs);
        }
        component_info_list.push_back(record->raw_data());

        const Verdict verdict = record->get_result();
        // "NA" has no number to compare and leaves the result alone: verdicts 0, 2, "NA" and 1 end
        // in 2.
        if (!verdict.is_na() && verdict.value() > result) result = verdict.value();
    }
}

tool::Json SrcData::combine_report_data() {
    setdefault(summary_data, "result", result);
    const tool::Json* target = py_get(summary_data, "target_srpm");
    if (target == nullptr) throw tool::KeyError("target_srpm");
    // An absent target was put into the summary as null; it cannot get past these checks, since
    // the report files are named after it.
    if (!target->is_string()) throw tool::TypeError("target_srpm is " + tool::json_kind_text(*target) + ", not a text");
    const std::string target_srpm = target->get<std::string>();
    // The name comes from package metadata: it must not lead the report anywhere else.
    if (!tool::fs::usable_file_name(target_srpm))
        throw tool::ValueError("target_srpm " + tool::py_repr(target_srpm) + " cannot name a report file");

    tool::TimeName name(output_dir, target_srpm + "-");

    tool::Json document = tool::Json::object();
    // This list is filled before the next key is added to the document, because an insertion may
    // move the values and leave the reference dangling.
    tool::Json& res_list = document["rpm_analyser_res_list"] = tool::Json::array();
    for (const auto& doc : component_res_list) res_list.push_back(*doc);
    tool::Json& info_list = document["rpm_analyser_info_list"] = tool::Json::array();
    for (const auto& doc : component_info_list) info_list.push_back(*doc);
    // The summary itself goes into the document and comes back with what the writer added.
    document["summary_info"] = std::move(summary_data);
    // The summary was moved into the document, so it has to be moved back on failure as well;
    // otherwise this object would be left without it.
    try {
        report_writer(document, name);
    } catch (...) {
        summary_data = std::move(document["summary_info"]);
        throw;
    }
    summary_data = std::move(document["summary_info"]);
    // The paths are read only after the writer has returned, because a name already taken makes it
    // go on to a later time.
    const std::string json_path = name.path(".json");
    const std::string html_path = name.path(".html");

    const tool::Json* arch = py_get(summary_data, "sys_arch");
    // The return code doubles as the index into RET_DESC, so each value `result` can take needs an
    // entry there; at() throws for one without.
    return tool::Json{{"arch", arch ? *arch : tool::Json("")},
                      {"json_file", json_path},
                      {"html_file", html_path},
                      {"ret_code", result},
                      {"ret_desc", std::string(tool::RET_DESC.at(static_cast<size_t>(result)))}};
}

}  // namespace result
