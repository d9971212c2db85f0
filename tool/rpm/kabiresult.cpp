/*
 * Names the result files of a kABI comparison and turns one of them into a JSON record. The parser
 * collects the verdict and two symbol lists line by line, then derives the description from the
 * verdict and joins the lists.
 */
#include "tool/rpm/kabiresult.hpp"

#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"

namespace tool {

std::string kabi_result_dir() { return settings::system_path("/usr/share/orvane-tarnixer/output/"); }

std::string kabi_module_result_file(int index) {
    return kabi_result_dir() + std::to_string(index) + "_module_compare.txt";
}

std::string kabi_sys_result_file() { return kabi_result_dir() + "sys_comapre.txt"; }

Json parse_compat_kabi_data(const std::string& path) {
    // Starts as a number while parsed verdicts are strings, so a file without a verdict line
    // matches no comparison below and gets the last description.
    Json result = 0;
    Json not_com_data = Json::array();
    Json uncontroll_data = Json::array();
    std::string text = universal_newlines(decode_utf8_strict(read_file(path)));
    for (auto& raw : py_split(text, "\n")) {
        std::string line = py_strip(raw);
        // Splits at the first ": ", so "not_com: a: b" yields the value "a: b". Stripping came
        // first, so a key with an empty value is skipped.
        size_t sep = line.find(": ");
        if (line.empty() || sep == std::string::npos) continue;
        std::string key = line.substr(0, sep);
        std::string value = line.substr(sep + 2);
        if (key == "compare_restult") {
            result = value;
        } else if (key == "not_com") {
            not_com_data.push_back(Json{{"name", value}, {"type", "2"}});
        } else if (key == "out_inline") {
            uncontroll_data.push_back(Json{{"name", value}, {"type", "1"}});
        }
    }
    std::string desc;
    if (result == "0")
        desc = "KABI兼容";
    else if (result == "1")
        desc = "存在不在管控范围内的符号无法判断";
    else if (result == "2")
        desc = "KABI不兼容";
    else if (result == "-1" && uncontroll_data.empty())
        desc = "符号都不兼容, 请检查";
    else
        desc = "符号都不在管控范围内, 请检查";
    Json record = Json::object();
    record["result"] = result;
    record["not_com_count"] = not_com_data.size();
    record["uncontroll_count"] = uncontroll_data.size();
    record["desc"] = desc;
    // The not_com entries come first, then the out_inline ones.
    Json compat = not_com_data;
    for (auto& item : uncontroll_data) compat.push_back(item);
    record["compat_data"] = compat;
    return record;
}

}  // namespace tool
