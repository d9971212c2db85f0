#include "tool/utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "tool/exception.hpp"
#include "tool/ini.hpp"
#include "tool/ospath.hpp"
#include "tool/settings.hpp"

namespace tool {

std::string conf_file() { return settings::conf_file(); }

std::optional<std::string> get_from_conf(const std::string& option1, const std::string& option2,
                                         const std::optional<std::string>& file) {
    std::string path = file ? *file : conf_file();
    if (!ospath::exists(path)) return std::nullopt;
    return IniFile::read(path).get(option1, option2);
}

ConfValue get_from_conf_with_default_value(const std::string& option1, const std::string& option2,
                                           const ConfValue& default_value) {
    auto value = get_from_conf(option1, option2);
    if (!value) return default_value;
    if (*value == "False") return false;
    if (*value == "True") return true;
    return *value;
}

bool set_to_conf(const std::string& option1, const std::string& option2, const std::string& option) {
    std::string path = conf_file();
    if (!ospath::exists(path)) return false;
    IniFile ini = IniFile::read(path);
    if (!ini.get(option1, option2)) return false;
    ini.set(option1, option2, option);
    std::string text = ini.write();
    // Rewritten in place so the file keeps its owner and permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw_errno(path);
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = ::write(fd, text.data() + off, text.size() - off);
        if (w < 0) {
            int e = errno;
            ::close(fd);
            throw OSError(e, path);
        }
        off += static_cast<size_t>(w);
    }
    ::close(fd);
    return true;
}

bool set_to_conf(const std::string& option1, const std::string& option2, bool option) {
    return set_to_conf(option1, option2, std::string(option ? "True" : "False"));
}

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
