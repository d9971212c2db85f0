/*
 * Compares the latest builds of one tag on two Koji hubs and writes the outcome as JSON. execute
 * calls compare, which has _get_repo_pkgs reduce each hub's answer to small package records, then
 * matches them by name and compares their nvr texts after _fmt_loongarch has evened them out. A
 * hub failure travels as KojiHubError up to compare, which turns it into exit status 2. Other
 * errors pass through both methods, so nothing is written after a failed comparison.
 */
#include "origin_compare/compare.hpp"

#include <unordered_map>

#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyitem.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/logger.hpp"
#include "tool/net/http.hpp"
#include "tool/net/xmlrpc.hpp"

namespace origin_compare {

using tool::Json;

namespace {

constexpr long kHubTimeout = 5;  // seconds without progress, and for connecting

std::string str(const Text& text) { return text ? *text : "None"; }
// A hub URL as messages and the result show it: without a user name or password.
Text shown(const Text& url) { return url ? Text(tool::http::url_for_display(*url)) : url; }
// An unset text becomes JSON null here, both in the calls to the hub and in the summary, whereas
// str gives the word "None" for messages.
Json value(const Text& text) { return text ? Json(*text) : Json(nullptr); }

// Any false value of the hub's answer means "no such tag".
bool is_empty(const Json& answer) {
    switch (answer.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !answer.get<bool>();
        case Json::value_t::number_integer: return answer.get<long long>() == 0;
        case Json::value_t::number_unsigned: return answer.get<unsigned long long>() == 0;
        case Json::value_t::number_float: return answer.get<double>() == 0.0;
        case Json::value_t::string: return answer.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return answer.empty();
        default: return false;
    }
}

// Copies five fields and drops the rest, which keeps the written result small. A missing field
// throws KeyError, so code that receives a record can read "name" and "nvr" without testing for
// them.
Json package_record(const Json& build) {
    if (!build.is_object())
        throw tool::TypeError("a build the hub lists is " + tool::json_kind_text(build) + ", not a record");
    Json record = Json::object();
    for (const char* key : {"name", "version", "release", "nvr", "tag_name"}) {
        auto it = build.find(key);
        if (it == build.end()) throw tool::KeyError(key);
        record[key] = *it;
    }
    return record;
}

}  // namespace

// Asks for the tag first, so that an unknown tag gets its own message, and then for the latest
// packages. The shape of the second answer is checked step by step, and a mismatch throws
// TypeError or ValueError, which the handlers below do not catch.
std::pair<Json, long long> OriginCompare::_get_repo_pkgs(const Text& base_url, const Text& tag) {
    try {
        tool::logger().info("开始获取仓库" + str(shown(base_url)) + "对应tag " + str(tag) + "的包信息");
        // No slash is added or removed: a base ending in "/" gives "//kojihub".
        const std::string endpoint = str(base_url) + "/kojihub";
        const tool::http::Options options = tool::xmlrpc::call_options(kHubTimeout);

        Json tag_info = tool::xmlrpc::call(endpoint, "getTag", Json::array({value(tag)}), options);
        // This error is thrown inside the try block, so the first handler below logs it and wraps
        // its text in the "data error" message.
        if (is_empty(tag_info))
            throw KojiHubError("koji repo \"" + str(shown(base_url)) + "\" does not include tag \"" + str(tag) + "\"");

        Json latest = tool::xmlrpc::call(endpoint, "getLatestRPMS", Json::array({value(tag)}), options);
        if (!latest.is_array())
            throw tool::TypeError("getLatestRPMS answered " + tool::json_kind_text(latest) +
                                  ", not the list of packages and builds");
        if (latest.size() != 2)
            throw tool::ValueError("getLatestRPMS answered " + std::to_string(latest.size()) +
                                   " values, not the two of packages and builds");
        // The answer is a pair: the RPM entries, which are only counted, and the builds, which
        // become the records.
        const Json& rpms = latest[0];
        const Json& builds = latest[1];
        // Objects and texts pass too, because only a length is needed from this part; the builds
        // must be a real list as they are walked one by one.
        if (!rpms.is_array() && !rpms.is_object() && !rpms.is_string())
            throw tool::TypeError("the packages getLatestRPMS answered are " + tool::json_kind_text(rpms) +
                                  ", not a list");
        if (!builds.is_array())
            throw tool::TypeError("the builds getLatestRPMS answered are " + tool::json_kind_text(builds) +
                                  ", not a list");

        Json packages = Json::array();
        for (const Json& build : builds) packages.push_back(package_record(build));
        tool::logger().info("获取仓库" + str(shown(base_url)) + "对应tag " + str(tag) + "的包信息成功！");
        // A text is measured with py_len, and a list or object by its number of entries.
        long long rpm_num = rpms.is_string() ? static_cast<long long>(tool::py_len(rpms.get<std::string>()))
                                             : static_cast<long long>(rpms.size());
        return {std::move(packages), rpm_num};
    } catch (const KojiHubError& e) {
        tool::logger().error("获取仓库" + str(shown(base_url)) + "对应tag " + str(tag) + "的包信息失败: " + e.what());
        throw KojiHubError("get koji repo \"" + str(shown(base_url)) + "\" data error: " + e.what() + " ");
    } catch (const tool::http::TransferError& e) {
        // Only a timeout becomes a KojiHubError and so leads to exit status 2. Other transfer
        // failures, such as a refused connection, are rethrown with their own type.
        if (e.kind != tool::http::TransferError::Kind::timeout) throw;
        tool::logger().error("获取仓库" + str(shown(base_url)) + "对应tag " + str(tag) + "的包信息失败: " + e.what());
        throw KojiHubError("get koji repo \"" + str(shown(base_url)) + "\" data error: " + e.what() + " ");
    }
}

// A scan from the front, used by compare for names that are not texts. The pointer refers into
// data and is valid only while that array is unchanged.
const Json* OriginCompare::_get_pkg(const Json& data, const Json& name) {
    for (const Json& pkg : data)
        if (pkg.at("name") == name) return &pkg;
    return nullptr;
}

std::optional<std::string> OriginCompare::_fmt_loongarch(const Json* pkg) {
    if (!pkg || pkg->empty()) return std::nullopt;
    const Json& nvr = pkg->at("nvr");
    if (!nvr.is_string())
        throw tool::TypeError("the nvr of a build the hub lists is " + tool::json_kind_text(nvr) + ", not a text");
    // Makes builds that differ only by an ".a." part compare equal: "bash-5.1-2.a.oe1" becomes
    // "bash-5.1-2.oe1". Replaced text is not scanned again, so "x-1.a.a.b" becomes "x-1.a.b".
    return tool::py_replace(nvr.get<std::string>(), ".a.", ".");
}

// Hub one's records are only tested for presence on hub two, while the walk over hub two sorts
// each of its records into exactly one of the other three lists.
CompareResult OriginCompare::compare(const Text& url_one, const Text& url_two, const Text& tag) {
    // The four lists exist from the start, so the written file has all four keys even when some
    // stay empty.
    Json result = {{"same_version", Json::array()},
                   {"diff_version", Json::array()},
                   {"only_in_one", Json::array()},
                   {"only_in_two", Json::array()}};
    try {
        tool::logger().info("开始执行仓库" + str(shown(url_one)) + "和" + str(shown(url_two)) + "对应tag " + str(tag) +
                            "的同源包对比！");
        auto [one, rpm_num_one] = _get_repo_pkgs(url_one, tag);
        auto [two, rpm_num_two] = _get_repo_pkgs(url_two, tag);

        // The first record of a name wins, as a scan from the front would find it; names that
        // are not texts (never sent by a hub) are scanned for.
        auto index = [](const Json& data) {
            // The index holds pointers into the record arrays, so those must not change while it
            // is in use; results are therefore copied out. emplace leaves an existing entry alone,
            // which keeps the first record of a name.
            std::unordered_map<std::string, const Json*> first;
            for (const Json& pkg : data)
                if (pkg["name"].is_string()) first.emplace(pkg["name"].get<std::string>(), &pkg);
            return first;
        };
        const auto one_index = index(one), two_index = index(two);
        auto lookup = [](const Json& data, const auto& first, const Json& name) -> const Json* {
            if (!name.is_string()) return _get_pkg(data, name);
            auto it = first.find(name.get<std::string>());
            return it == first.end() ? nullptr : it->second;
        };

        for (const Json& pkg : one)
            if (!lookup(two, two_index, pkg["name"])) result["only_in_one"].push_back(pkg);
        for (const Json& pkg : two) {
            // The evened-out texts serve only for this comparison; the records put into the result
            // keep the nvr the hub sent.
            std::optional<std::string> nvr_two = _fmt_loongarch(&pkg);
            const Json* counterpart = lookup(one, one_index, pkg["name"]);
            std::optional<std::string> nvr_one = _fmt_loongarch(counterpart);
            if (!pkg.empty() && counterpart && nvr_two == nvr_one)
                result["same_version"].push_back(pkg);
            else if (!pkg.empty() && counterpart)
                result["diff_version"].push_back(Json::array({*counterpart, pkg}));
            else
                result["only_in_two"].push_back(pkg);
        }
        return {std::move(result), rpm_num_one, rpm_num_two};
    } catch (const KojiHubError& e) {
        tool::logger().error("执行仓库" + str(shown(url_one)) + "和" + str(shown(url_two)) + "对应tag " + str(tag) +
                             "的同源包对比失败: " + e.what());
        throw tool::SystemExit(2);
    }
}

void OriginCompare::execute(const Text& url_one, const Text& url_two, const Text& tag, const Text& output_path) {
    OriginCompare origin_compare;
    // Runs before any output, so a failed comparison leaves an earlier result file as it was.
    CompareResult r = origin_compare.compare(url_one, url_two, tag);
    const std::string file_path = output_path && !output_path->empty()
                                      ? tool::ospath::join(*output_path, "origin_compare.json")
                                      : std::string("origin_compare.json");

    const long long same = static_cast<long long>(r.result["same_version"].size());
    const long long diff = static_cast<long long>(r.result["diff_version"].size());
    const long long only_one = static_cast<long long>(r.result["only_in_one"].size());
    const long long only_two = static_cast<long long>(r.result["only_in_two"].size());
    // The source numbers are sums of the lists: 10 same, 2 different, 3 only on one and 1 only on
    // two give 15 and 13. The RPM numbers come from the hubs' answers instead.
    Json summary = {{"url_one", value(shown(url_one))},
                    {"url_two", value(shown(url_two))},
                    {"tag_name", value(tag)},
                    {"url_one_source_num", same + diff + only_one},
                    {"url_two_source_num", same + diff + only_two},
                    {"url_one_rpm_num", r.rpm_num_one},
                    {"url_two_rpm_num", r.rpm_num_two},
                    {"output_path", file_path},
                    {"same_version_num", same},
                    {"diff_version_num", diff},
                    {"only_in_one_num", only_one},
                    {"only_in_two_num", only_two}};
    tool::logger().info(tool::json_dumps_unicode(summary, 4));

    // The file receives only the four lists; the summary with its counts goes to the log alone.
    tool::fs::write_replacing(file_path, tool::json_dumps(r.result), 0666);
    tool::logger().info("开仓库" + str(shown(url_one)) + "和" + str(shown(url_two)) + "对应tag" + str(tag) +
                        "的同源包对比完成！！！");
}

}  // namespace origin_compare
