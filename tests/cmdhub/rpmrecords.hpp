#pragma once
// The records of the reports "tarnixer rpm" and "tarnixer koji" write, and the fixture builds they
// compare.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.hpp"
#include "tool/base/pyjson.hpp"

namespace cmdhubtest {

using Strings = std::vector<std::string>;

inline Strings fixtures(const Strings& files) {
    Strings out;
    for (auto& f : files) out.push_back(testsupport::fixture_rpm(f, "localbuild"));
    return out;
}

// Names of the entries of `dir`, sorted.
inline Strings entries(const std::string& dir) {
    Strings out;
    if (!std::filesystem::exists(dir)) return out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline bool any_unpack_dir(const std::string& root) {
    if (!std::filesystem::exists(root)) return false;
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.path().filename().string().ends_with("__rpm__")) return true;
    return false;
}

// The report of the one architecture: (json path, document).
inline std::pair<std::string, tool::Json> report(const std::string& output) {
    for (auto& name : entries(output))
        if (name.ends_with(".json")) return {output + "/" + name, tool::json_load_file(output + "/" + name)};
    return {};
}

// The records' raw results by package name.
inline tool::Json info_by_name(const tool::Json& document) {
    tool::Json out = tool::Json::object();
    for (auto& rec : document.at("rpm_analyser_info_list")) out[rec.at("rpm_name").get<std::string>()] = rec;
    return out;
}

inline Strings record_names(const tool::Json& document) {
    Strings out;
    for (auto& rec : document.at("rpm_analyser_info_list")) out.push_back(rec.at("rpm_name").get<std::string>());
    return out;
}

inline Strings compare_lines(const Strings& messages) {
    Strings out;
    for (auto& m : messages)
        if (m.starts_with("compare package between ")) out.push_back(m);
    return out;
}

}  // namespace cmdhubtest
