// The five page writers of the report writer and the chart and list data their pages need.
#include <string>

#include "result/report/outcomewriter.hpp"
#include "result/report/scriptbits.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"
#include "tool/pyitem.hpp"
#include "tool/pyjson.hpp"

namespace result::report {

namespace {

using tool::equals_number;
using tool::Json;
using tool::py_type_name;

// The order here fixes chart positions, since the version chart's row n belongs to the nth key.
// "levelNA" is absent on purpose of the sums: code that loops over this array leaves that level
// out.
const char* const kLevels[] = {"level0", "level1", "level2", "level3"};

// mapping[key] as a dict lookup does it: a missing key is a KeyError, a value that is not a
// mapping a TypeError.
const Json& item(const Json& mapping, const std::string& key) {
    return tool::json_getitem(mapping, key, [](const Json& m, const std::string& k) {
        return "the report data holds " + tool::json_kind_text(m) + " where a mapping with " + tool::py_repr(k) +
               " is expected";
    });
}

Json& item(Json& mapping, const std::string& key) {
    // Casting const away is allowed because the mapping came in as non-const; a change made
    // through the result lands in the caller's document.
    return const_cast<Json&>(item(static_cast<const Json&>(mapping), key));
}

const Json& items_of(const Json& value, const char* what) {
    // Hands back the same reference, so the check can wrap a lookup. Null is refused too, not
    // taken as an empty list.
    if (!value.is_array())
        throw tool::TypeError(std::string(what) + " is " + tool::json_kind_text(value) + ", not a list");
    return value;
}

// a + b on two counts: integers stay integers, a float makes the sum a float.
Json add(const Json& a, const Json& b) {
    auto numeric = [](const Json& v) { return v.is_number() || v.is_boolean(); };
    // Booleans pass as numbers. When both operands are bad, the message tells of the first one.
    if (!numeric(a) || !numeric(b))
        throw tool::TypeError("a count of the report data is " + tool::json_kind_text(numeric(a) ? b : a) +
                              ", not a number");
    auto as_int = [](const Json& v) -> long long {
        return v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<long long>();
    };
    // One float operand is enough to switch to double: 2 + 0.5 gives 2.5, while 2 + true stays an
    // integer and gives 3.
    if (a.is_number_float() || b.is_number_float()) {
        double x = a.is_boolean() ? as_int(a) : a.get<double>();
        double y = b.is_boolean() ? as_int(b) : b.get<double>();
        return x + y;
    }
    return as_int(a) + as_int(b);
}

// The counter position of a row's category level: 0 to 3, nothing for "NA".
std::optional<std::size_t> level_position(const Json& level) {
    // Nothing returned means "skip this row" and is no error. Any other text, even "2", falls
    // through to the TypeError at the end.
    if (level.is_string() && level.get_ref<const std::string&>() == "NA") return std::nullopt;
    if (level.is_number_integer() || level.is_boolean()) {
        long long n = level.is_boolean() ? (level.get<bool>() ? 1 : 0) : level.get<long long>();
        // Checked before the cast, as the result indexes an array of four counters. -1 becomes 3
        // and -4 becomes 0, while 4 and -5 throw.
        if (n < -4 || n > 3)
            throw tool::IndexError("the category level " + std::to_string(n) + " is not one of 0 to 3");
        return static_cast<std::size_t>(n < 0 ? n + 4 : n);  // a negative index counts from the end
    }
    throw tool::TypeError("the category level is " + tool::json_kind_text(level) + ", neither a number nor \"NA\"");
}

// Replaces an entry already held under that name, so adding the same snippet twice leaves one
// entry.
void add_snippet(Json& document, std::string_view name, std::string_view text) {
    document[std::string(name)] = std::string(text);
}

}  // namespace

// ---- Repository package detail ----

void ReportGenerator::generate_repo_package_file() const {
    _check_param_valid();
    // Must run before the page step, which adds the scripts to raw_data; in the other order they
    // would end up in the JSON file.
    _generate_json_file();
    CssData css = _get_css_data(repo_css);
    // The page style is dereferenced without a test because a non-empty style path was asked for
    // just above.
    _generate_repo_package_html_file(css.common, *css.page);
}

void ReportGenerator::_generate_repo_package_html_file(const std::string& common_css_str,
                                                       const std::string& single_css_str) const {
    std::string start_time = page_start_time();
    std::string text = _load_template("repo_package.html");
    // Refuses a list or a text before the first snippet is added, since entries can only be set by
    // key on a mapping.
    if (!raw_data.is_object()) throw tool::TypeError("the detail document is not a mapping");
    add_snippet(raw_data, "ele_and_backtop_common_js", ele_and_backtop_common_js);
    add_snippet(raw_data, "repo_file_and_rpm", repo_file_and_rpm);
    add_snippet(raw_data, "switchrpm_and_abi_common_js", switchrpm_and_abi_common_js);
    tool::TemplateValues values;
    values.add("start_time", start_time);
    values.add("common_css_str", common_css_str);
    values.add("single_css_str", single_css_str);
    // Every top-level entry of raw_data is passed along with these values, so the document must
    // not itself hold "start_time", "common_css_str" or "single_css_str": a name given twice
    // fails.
    _render_page("repo_package.html", std::move(values), true, text);
}

// ---- Repository report ----

void ReportGenerator::generate_repo_file(bool upgrade_ret, const std::optional<std::string>& software_path) const {
    _check_param_valid();
    _generate_json_file();
    _generate_repo_html_file(upgrade_ret, software_path);
}

void ReportGenerator::_generate_repo_html_file(bool upgrade_ret,
                                               const std::optional<std::string>& software_path) const {
    std::string start_time = page_start_time();
    // The three charts are computed before the template is loaded, so a missing key or a wrong
    // type in the document stops the run before any page work. They only read raw_data.
    Json chart_version_data = _format_repo_change_data();
    Json chart_count_data = _format_repo_count_data();
    Json type_comp_data = _format_mirrorduel_data();
    std::string text = _load_template("mirrorset.html");
    tool::TemplateValues values;
    values.add("ugrade_ret", upgrade_ret);
    // A missing path is passed as null and not left out, so the name is defined for the template
    // either way.
    values.add("software_path", software_path ? Json(*software_path) : Json(nullptr));
    values.add("summary_data", item(raw_data, "summary_data"));
    values.add("sheetrows", item(raw_data, "mirrorset"));
    values.add("chart_version_data", std::move(chart_version_data));
    values.add("chart_count_data", std::move(chart_count_data));
    values.add("type_comp_data", std::move(type_comp_data));
    values.add("startTime", start_time);
    // A failed run says so in its verdict; a successful one gets the eight values alone.
    if (raw_data.contains("error")) values.add("run_error", raw_data["error"]);
    // With false, raw_data's entries are not passed on; whatever the page needs from the document
    // has to be added by name above.
    _render_page("mirrorset.html", std::move(values), false, text);
}

// Turns the source around: it is keyed by kind and then level, the chart by level and then kind.
// The VERSION_UP count of "level2" therefore lands at chart[2][1].
Json ReportGenerator::_format_repo_change_data() const {
    const Json& versions = item(raw_data, "pkg_version_ret");
    const char* const kinds[] = {tool::VERSION_SAME, tool::VERSION_UP, tool::VERSION_DOWN, tool::VERSION_ADD,
                                 tool::VERSION_DEl};
    Json chart = Json::array();
    for (const char* level : kLevels) {
        Json counts = Json::array();
        // Counts are copied as they are, with no check that they are numbers; a missing kind or
        // level is a KeyError.
        for (const char* kind : kinds) counts.push_back(item(item(versions, kind), level));
        chart.push_back(std::move(counts));
    }
    return chart;
}

Json ReportGenerator::_format_repo_count_data() const {
    const Json& counts = item(raw_data, "pkg_count_ret");
    // Paired by index with the output names below: "origin" goes out as "repo1" and
    // "incompatible_count" as "incompatible". Change both arrays together.
    const char* const fields[] = {"origin", "target", "incompatible_count", "match_count"};
    const char* const names[] = {"repo1", "repo2", "incompatible", "match"};
    auto record = [&](const char* type, const Json(&values)[4]) {
        Json r = Json::object();
        r["type"] = type;
        for (int i = 0; i < 4; ++i) r[names[i]] = values[i];
        return r;
    };
    Json sums[4];
    for (int i = 0; i < 4; ++i) {
        Json sum = 0;
        // Sums one field over the four numbered levels. Origins of 5, 3, 2 and 1 give 11 in the
        // "all" record, and a "levelNA" origin of 7 is not added.
        for (const char* level : kLevels) sum = add(sum, item(item(counts, level), fields[i]));
        sums[i] = std::move(sum);
    }
    Json chart = Json::array();
    chart.push_back(record("all", sums));
    // "levelNA" gets its own record although the sums skip it, so the chart has six records in a
    // fixed order and the key must be present.
    for (const char* level : {"level0", "level1", "level2", "level3", "levelNA"}) {
        const Json& of_level = item(counts, level);
        Json values[4];
        for (int i = 0; i < 4; ++i) values[i] = item(of_level, fields[i]);
        chart.push_back(record(level, values));
    }
    return chart;
}

Json ReportGenerator::_format_mirrorduel_data() const {
    const Json& rows = items_of(item(raw_data, "mirrorset"), "mirrorset");
    Json chart = Json::object();
    // Each kind starts with four integer zeros, so a kind without hits still has a full row and
    // the increment below always finds an integer.
    for (const char* key : {"cmdRet", "configRet", "serviceRet", "incompatible_abiRet", "analyzed_abiRet"})
        chart[key] = Json::array({0, 0, 0, 0});
    for (const Json& row : rows) {
        // A verdict of 2 counts for the first four kinds. The last one counts an abiRet of 1, so a
        // row raises at most one of the two ABI counters. All four verdict keys must exist in
        // every row.
        const bool tests[] = {equals_number(item(row, "cmdRet"), 2), equals_number(item(row, "configRet"), 2),
                              equals_number(item(row, "serviceRet"), 2), equals_number(item(row, "abiRet"), 2),
                              equals_number(item(row, "abiRet"), 1)};
        const char* const lists[] = {"cmdRet", "configRet", "serviceRet", "incompatible_abiRet", "analyzed_abiRet"};
        bool any = false;
        for (bool t : tests) any = any || t;
        // Rows that raise no counter leave before their level is read, so a missing or odd
        // "rpmLevel" there does no harm.
        if (!any) continue;
        std::optional<std::size_t> at = level_position(item(row, "rpmLevel"));
        if (!at) continue;  // a level-"NA" row has no counter in the chart
        for (int i = 0; i < 5; ++i)
            if (tests[i]) {
                // One row can raise several counters, all at its level. With cmdRet 2, abiRet 1,
                // the other verdicts 0 and rpmLevel 1, "cmdRet" and "analyzed_abiRet" both go from
                // [0,0,0,0] to [0,1,0,0].
                Json& counter = chart[lists[i]][*at];
                counter = counter.get<long long>() + 1;
            }
    }
    return chart;
}

// ---- Single package ----

void ReportGenerator::generate_src_file() const {
    _check_param_valid();
    // Written before the page step puts the start time and scripts into raw_data, so the file
    // holds the document as the caller passed it.
    _generate_json_file();
    CssData css = _get_css_data(src_css);
    _generate_src_package_html_file(css.common, *css.page);
}

void ReportGenerator::_generate_src_package_html_file(const std::string& common_css_str,
                                                      const std::string& single_css_str) const {
    std::string start_time = page_start_time();
    Json& summary = item(raw_data, "summary_info");
    if (!summary.is_object())
        throw tool::TypeError("summary_info is " + tool::json_kind_text(summary) + ", not a mapping");
    // The time reaches the page inside "summary_info", which is why it is not among the values
    // added below.
    summary["start_time"] = start_time;
    std::string text = _load_template("src_package.html");
    add_snippet(raw_data, "ele_and_backtop_common_js", ele_and_backtop_common_js);
    add_snippet(raw_data, "anchor_common_js", anchor_common_js);
    add_snippet(raw_data, "switchrpm_and_abi_common_js", switchrpm_and_abi_common_js);
    tool::TemplateValues values;
    values.add("common_css_str", common_css_str);
    values.add("single_css_str", single_css_str);
    _render_page("src_package.html", std::move(values), true, text);
}

// ---- Repository environment ----

void ReportGenerator::generate_repo_env_file(const Json& origin_kerner_ver, const Json& target_kerner_ver) const {
    std::string start_time = page_start_time();
    // Read before the JSON file is written, so a failure here leaves no new JSON document behind.
    CssData css = _get_css_data(env_css);
    _generate_json_file();
    // Has to follow the JSON step: the file keeps the flat package lists, and only the page sees
    // them chunked.
    _format_repo_group_data();
    add_snippet(raw_data, "ele_and_backtop_common_js", ele_and_backtop_common_js);
    add_snippet(raw_data, "table_pagination_common_js", table_pagination_common_js);
    add_snippet(raw_data, "anchor_common_js", anchor_common_js);
    add_snippet(raw_data, "env_js", env_js);
    // Both versions reach the page as entries of raw_data, replacing any entries already there
    // under these names.
    raw_data["origin_kerner_ver"] = origin_kerner_ver;
    raw_data["target_kerner_ver"] = target_kerner_ver;
    std::string text = _load_template("repo_env.html");
    tool::TemplateValues values;
    values.add("common_css_str", css.common);
    values.add("env_css_str", *css.page);
    values.add("start_time", start_time);
    _render_page("repo_env.html", std::move(values), true, text);
}

// Run this once per document. A second pass would chunk the chunks: four names become
// [[a,b,c],[d]] with count 4, and another pass would report a count of 2.
void ReportGenerator::_format_repo_group_data() const {
    Json& groups = item(raw_data, "group_comp_data");
    items_of(groups, "group_comp_data");
    // Every item is checked before any is changed, so a bad item leaves the list as it was.
    for (const Json& group : groups)
        if (!group.is_object())
            throw tool::TypeError("a group of group_comp_data is " + tool::json_kind_text(group) + ", not a mapping");
    for (Json& group : groups) {
        const char* const keys[] = {"same_list", "add_list", "delete_list"};
        // All three lists are chunked before the group is written, so a bad list leaves its own
        // group unchanged; groups earlier in the list are already converted by then.
        std::pair<std::size_t, Json> chunked[3];
        for (int i = 0; i < 3; ++i) {
            // A missing list is treated like an empty one: the group gains the key with [] and a
            // count of 0.
            auto it = group.find(keys[i]);
            chunked[i] = calc_change_count(it == group.end() ? nullptr : &*it);
        }
        // The number of packages is stored separately because the chunked list's size no longer
        // tells it: seven names give a count of 7 but three chunks.
        for (int i = 0; i < 3; ++i) group[std::string(keys[i]) + "_count"] = chunked[i].first;
        for (int i = 0; i < 3; ++i) group[keys[i]] = std::move(chunked[i].second);
    }
}

std::pair<std::size_t, Json> ReportGenerator::calc_change_count(const Json* change_list, std::size_t step) {
    // A zero step would never advance the loop below. It is refused first, even when there is no
    // list to slice.
    if (step == 0) throw tool::ValueError("slice step cannot be zero");
    Json chunks = Json::array();
    // Runs before the type check, so a value that is false in the Python sense, such as 0 or an
    // empty text, also gives (0, []) and does not throw.
    if (change_list == nullptr || !tool::py_truth(*change_list)) return {0, chunks};
    // A text would slice into pieces of a name: refused like any other non-list.
    if (!change_list->is_array())
        throw tool::TypeError("a package list of a group is " + tool::json_kind_text(*change_list) + ", not a list");
    const std::size_t count = change_list->size();
    // Seven elements with a step of 3 start chunks at 0, 3 and 6, of sizes 3, 3 and 1; the test
    // against count cuts the last one short.
    for (std::size_t start = 0; start < count; start += step) {
        Json chunk = Json::array();
        for (std::size_t i = start; i < count && i < start + step; ++i) chunk.push_back((*change_list)[i]);
        chunks.push_back(std::move(chunk));
    }
    return {count, chunks};
}

void ReportGenerator::_format_kabi_data() const {
    Json& kabi = item(raw_data, "kabi_comp_data");
    // An empty or null entry is left as it is, without the two count keys.
    if (!tool::py_truth(kabi)) return;
    // Both lists are chunked before either is stored, so a failure leaves the entry unchanged.
    // Unlike the group lists, both keys must exist. Thirteen elements become chunks of 6, 6 and 1
    // with a count of 13.
    auto compat = calc_change_count(&item(kabi, "compat_data"), 6);
    auto uncontroll = calc_change_count(&item(kabi, "uncontroll_data"), 6);
    kabi["compat_data"] = std::move(compat.second);
    kabi["uncontroll_data"] = std::move(uncontroll.second);
    kabi["compat_data_count"] = compat.first;
    kabi["uncontroll_data_count"] = uncontroll.first;
}

// ---- Kernel-module kABI ----

void ReportGenerator::generate_module_kabi_file() const {
    _generate_json_file();
    _generate_module_kabi_html_file();
}

void ReportGenerator::_generate_module_kabi_html_file() const {
    std::string start_time = page_start_time();
    CssData css = _get_css_data(module_css);
    std::string text = _load_template("module_data.html");
    tool::TemplateValues values;
    values.add("common_css_str", css.common);
    values.add("module_css_str", *css.page);
    values.add("start_time", start_time);
    // The whole document goes under one name, so its own keys cannot clash with the other values.
    // The scripts are passed as values too, which leaves raw_data unchanged here.
    values.add("allData", raw_data);
    values.add("module_js", std::string(module_js));
    values.add("module_html", std::string(module_html));
    values.add("table_pagination_common_js", std::string(table_pagination_common_js));
    values.add("ele_and_backtop_common_js", std::string(ele_and_backtop_common_js));
    _render_page("module_data.html", std::move(values), false, text);
}

}  // namespace result::report
