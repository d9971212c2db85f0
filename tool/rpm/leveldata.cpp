/*
 * Parses two JSON files of compatibility levels once per process and hands out references to the
 * results. Both accessors trigger the load themselves, so callers need no set-up call.
 */
#include "tool/rpm/leveldata.hpp"

#include <mutex>

#include "tool/config/settings.hpp"

namespace tool {

Json get_rpm_level_dict(const std::string& path) { return json_load_file(path); }

const std::map<int, std::string>& analyser_result() {
    static const std::map<int, std::string> m = {{0, "通过"}, {1, "需人工分析"}, {2, "不通过"}};
    return m;
}

namespace {
std::once_flag data_once;
Json level_data;
Json level_data_for_repo;
}  // namespace

void load_module_data() {
    // When either file throws, the flag stays unset and the next call reads both again.
    std::call_once(data_once, [] {
        level_data = get_rpm_level_dict(settings::data_file("compatibility_level.json"));
        level_data_for_repo = get_rpm_level_dict(settings::data_file("compatibility_level_for_repo.json"));
    });
}

const Json& rpm_level_data() {
    load_module_data();
    return level_data;
}

const Json& rpm_level_data_for_repo() {
    load_module_data();
    return level_data_for_repo;
}

}  // namespace tool
