/*
 * Builds the HTML report from three inputs: the host facts, the snapshot files and the check
 * records. assessment_render drives the work; the helpers bring each input into the shape the
 * template takes, mappings as sorted pairs and check records as navigation names beside content
 * items. Facts or records that cannot be read are reported and count as empty, while malformed
 * data throws. The page is rendered in memory and written last, so such a failure leaves the
 * report path untouched.
 */
#include "ovcheck/report/render.hpp"

#include <algorithm>
#include <iostream>
#include <vector>

#include "ovcheck/utils/common.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyitem.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/formats/pagetemplate.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"

namespace ovcheck {

using tool::Json;

namespace {

/// Height of one entry of the page's application list, in pixels.
constexpr long long kNavItemHeight = 56;

/// A JSON document read from a UTF-8 file; only the OSError of opening or reading is the
/// caller's to handle, the rest are faults of the document.
Json read_json_document(const std::string& path) {
    std::string bytes = tool::read_file(path);
    return tool::json_loads(tool::decode_utf8_strict(bytes));
}

void print_read_error(const std::string& path, const tool::OSError& e) {
    std::cout << path << "数据读取错误:" << e.what() << std::endl;
}

const Json& member(const Json& obj, const std::string& key) {
    return tool::json_getitem(obj, key, [](const Json& o, const std::string& k) {
        return "the report data holds " + tool::json_kind_text(o) + " where a mapping with " + tool::py_repr(k) +
               " is expected";
    });
}

// Passes the same reference through, so callers loop over the list without copying it; the
// argument must outlive that loop.
const Json& list_of(const Json& v) {
    if (!v.is_array())
        throw tool::TypeError("the report data holds " + tool::json_kind_text(v) + " where a list is expected");
    return v;
}

using tool::equals_number;

/// The check name of a snapshot file: the text before the first "before", less its separator.
std::string check_name_of(const std::string& file_name) {
    // For "card_info_before.json" the head is "card_info_", and dropping its last character,
    // whatever it is, gives "card_info". A name that begins with "before" gives an empty check
    // name.
    std::string head = file_name.substr(0, file_name.find("before"));
    if (!head.empty()) head.pop_back();
    return head;
}

Json read_snapshot(const std::string& dir) {
    Json check_data = Json::object();
    if (!tool::ospath::exists(dir)) return check_data;
    for (const auto& name : tool::fs::list_dir(dir)) {
        // The results and base_info.json lie in the same folder; this test keeps them out of the
        // snapshot data.
        if (name.find("before.json") == std::string::npos) continue;
        std::string check_name = check_name_of(name);
        const std::string path = tool::ospath::join(dir, name);
        Json doc;
        // Only a ValueError is reworded with the path. An OSError passes on to the caller, so an
        // unreadable snapshot file ends the rendering, unlike unreadable facts or records.
        try {
            doc = read_json_document(path);
        } catch (const tool::ValueError& e) {
            // A file left by an earlier run (empty, cut short): the error says which one.
            throw tool::ValueError("snapshot " + tool::py_repr(path) + " does not read as JSON: " + e.what());
        }
        if (!doc.is_object())
            throw tool::TypeError(std::string("snapshot ") + tool::py_repr(name) + " is a " + tool::py_type_name(doc) +
                                  ", not a dict");
        // card_info stays a mapping and only its pci_info becomes sorted pairs, so that key must
        // be present. The other checks become pair lists as a whole.
        if (check_name == "card_info") {
            doc["pci_info"] = sort_dict_data(member(doc, "pci_info"));
            check_data[check_name] = std::move(doc);
        } else {
            // When two file names give the same check name, the one listed later replaces the
            // earlier.
            check_data[check_name] = sort_dict_data(doc);
        }
    }
    return check_data;
}

Json check_run_value(const CheckOutcome& outcome, size_t record_count) {
    const bool failed = outcome.state == -1;
    Json run = {{"state", outcome.state},
                {"failed", failed},
                {"error", outcome.error},
                {"unchecked_apps", Json::array()},
                {"first_unchecked", nullptr}};
    if (failed) {
        // Records of the items finished before, then the error record of the item in progress.
        const size_t first = record_count == 0 ? 0 : record_count - 1;
        // With items a, b, c and two records, a is finished and the second record is b's error:
        // first is 1 and b and c are listed. Without records first is 0 and every item is listed;
        // the guard above keeps the unsigned subtraction from wrapping. A first beyond the items
        // adds nothing.
        for (size_t i = first; i < outcome.items.size(); ++i) run["unchecked_apps"].push_back(outcome.items[i]);
        run["first_unchecked"] = first;
    }
    return run;
}

// Both keys exist from the start, so assessment_render can take the size of either list even when
// no records were read.
Json empty_business_data() {
    Json data = Json::object();
    data["nav_data"] = Json::array();
    data["content_data"] = Json::array();
    return data;
}

}  // namespace

Json sort_dict_data(const Json& dict_data) {
    if (!dict_data.is_object())
        throw tool::TypeError("the data to sort is " + tool::json_kind_text(dict_data) + ", not a mapping");
    // Sorting iterators moves no values; each entry is copied just once, into its pair. They point
    // into dict_data, which must stay unchanged until the pairs are built.
    std::vector<Json::const_iterator> entries;
    entries.reserve(dict_data.size());
    for (auto it = dict_data.begin(); it != dict_data.end(); ++it) entries.push_back(it);
    // std::string compares its chars as unsigned: UTF-8 byte order, which is code-point order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
    Json pairs = Json::array();
    for (const auto& it : entries) pairs.push_back(Json::array({it.key(), it.value()}));
    return pairs;
}

// For example, "/opt/demo-1.2.tar.gz/" loses its closing slash, is cut to "demo-1.2.tar.gz" and
// ends as "demo-1.2".
std::string Parse::_parse_app_path(const std::string& app_path) const {
    std::string path = app_path;
    if (tool::ends_with(path, "/")) path.pop_back();
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    // Only a package file's name goes to the package-name parser; "myrpm" or an installed
    // package called "rpm" is a plain name.
    if (tool::ends_with(name, ".rpm")) {
        // A name the parser rejects, by ArgsError or by an empty result, falls back to the file
        // name without its four characters ".rpm".
        try {
            if (auto parts = parse_rpm_name(name)) return (*parts)["name"].get<std::string>();
        } catch (const ArgsError&) {
        }
        return name.substr(0, name.size() - 4);
    }
    // The tails are tried in this order and match anywhere in the name, so "a.zip.tar" gives
    // "a.zip". Cutting at ".tar" also removes a compression suffix behind it.
    for (const char* tail : {".tar", ".tgz", ".zip"}) {
        size_t at = name.find(tail);
        if (at != std::string::npos) return name.substr(0, at);
    }
    return name;
}

// The first group with result 0 decides and later groups are not looked at. An empty list counts
// as compatible.
int Parse::_parse_pkg_dep_result(const Json& pkg_deps_list) const {
    for (const auto& group : list_of(pkg_deps_list))
        if (equals_number(member(group, "result"), 0)) return 0;
    return 1;
}

// An item whose result is neither 0 nor 1 lands in neither list, so the two can hold fewer items
// than the input.
std::pair<Json, Json> Parse::_parse_func_deps_list(const Json& func_deps_list) const {
    Json incompatible = Json::array();
    Json compatible = Json::array();
    for (const auto& item : list_of(func_deps_list)) {
        const Json& result = member(item, "result");
        if (equals_number(result, 0))
            incompatible.push_back(item);
        else if (equals_number(result, 1))
            compatible.push_back(item);
    }
    return {std::move(incompatible), std::move(compatible)};
}

Json Parse::parse_business_data(const std::string& path) {
    Parse parse;
    Json data = empty_business_data();
    Json records;
    // Only a failure to read the file is absorbed here; text that does not decode or parse passes
    // to the caller.
    try {
        records = read_json_document(path);
    } catch (const tool::OSError& e) {
        print_read_error(path, e);
        return data;
    }
    // Each record adds one name and one content item, so the two lists share their indexes. A
    // malformed record throws and the partly filled data is dropped with it.
    for (const auto& record : list_of(records)) {
        const Json& app_path = member(record, "app_path");
        if (!app_path.is_string())
            throw tool::TypeError("app_path is " + tool::json_kind_text(app_path) + ", not a text");
        data["nav_data"].push_back(parse._parse_app_path(app_path.get<std::string>()));
        const Json& func_deps_result = member(record, "func_deps_result");
        const Json& func_deps_list = member(record, "func_deps_list");
        const Json& pkg_deps_list = member(record, "pkg_deps_list");
        int pkg_deps_result = parse._parse_pkg_dep_result(pkg_deps_list);
        auto [incompatible, compatible] = parse._parse_func_deps_list(func_deps_list);
        Json item = Json::object();
        // The item keeps the path as recorded, while nav_data holds only the shortened name.
        item["app_path"] = app_path;
        item["pkg_deps_result"] = pkg_deps_result;
        item["func_deps_result"] = func_deps_result;
        item["interface_num"] = member(record, "interface_num");
        item["pkg_deps_list"] = pkg_deps_list;
        item["incompatible_func_list"] = std::move(incompatible);
        item["compatible_func_list"] = std::move(compatible);
        data["content_data"].push_back(std::move(item));
    }
    return data;
}

void assessment_render(const std::string& assessment_data_path, const std::string& generate_report_path,
                       const std::string& report_format_path, const std::string& sys_collection_data_dir,
                       const std::string& business_data_path, const std::optional<CheckOutcome>& outcome) {
    // The template first: without it nothing is read and nothing is written.
    tool::TemplateEnvironment env(report_format_path);
    const std::string template_text = env.load(kAssessmentTemplate);

    Json summary_info = Json::object();
    Json business_data = empty_business_data();
    long long sub_len = 0;

    try {
        Json doc = read_json_document(assessment_data_path);
        if (!doc.is_object())
            throw tool::TypeError("the assessment data is " + tool::json_kind_text(doc) + ", not a mapping");
        // Facts without a summary_info key leave the empty mapping in place instead of failing.
        if (auto it = doc.find("summary_info"); it != doc.end()) summary_info = *it;
    } catch (const tool::OSError& e) {
        print_read_error(assessment_data_path, e);
    }

    Json check_data = read_snapshot(sys_collection_data_dir);

    // Testing for existence first keeps a missing result file silent; parse_business_data would
    // print a read error for it.
    if (!business_data_path.empty() && tool::ospath::exists(business_data_path)) {
        business_data = Parse::parse_business_data(business_data_path);
        // Three applications give 3 * 56 = 168 pixels.
        sub_len = kNavItemHeight * static_cast<long long>(business_data["nav_data"].size());
    }

    // The record count must be taken before business_data is moved into the template values below.
    Json check_run = outcome ? check_run_value(*outcome, business_data["content_data"].size()) : Json();

    tool::TemplateValues values;
    values.add("summary_info", std::move(summary_info));
    values.add("check_data", std::move(check_data));
    values.add("version_flag", true);
    values.add("business_data", std::move(business_data));
    values.add("sub_len", sub_len);
    // Without an outcome the name check_run is not defined for the template at all, rather than
    // being null.
    if (outcome) values.add("check_run", std::move(check_run));
    std::string html = tool::TemplateEnvironment::render_text(kAssessmentTemplate, template_text, values);

    // Not readable by others: the snapshot carries the host's environment and command lines.
    tool::fs::write_replacing(generate_report_path, html, 0640);
}

}  // namespace ovcheck
