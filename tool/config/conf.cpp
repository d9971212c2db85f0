/*
 * Configuration values are looked up in an INI file by section and key, with nothing cached
 * between calls. Reads and changes both go through IniFile, and a change writes the whole file
 * back. The bool and literal overloads turn their argument into text and call the string one, so
 * its checks hold for them too.
 */
#include "tool/config/conf.hpp"

#include "tool/base/ospath.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/formats/ini.hpp"
#include "tool/fs/filebeside.hpp"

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
    // The match is exact: "true" or "1" stays text.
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
    // Replaced whole: the new file takes the old one's owner and permissions.
    fs::write_replacing(path, ini.write(), 0666);
    return true;
}

bool set_to_conf(const std::string& option1, const std::string& option2, const char* option) {
    return set_to_conf(option1, option2, std::string(option));
}

bool set_to_conf(const std::string& option1, const std::string& option2, bool option) {
    // These are the spellings that get_from_conf_with_default_value turns back into truth values.
    return set_to_conf(option1, option2, std::string(option ? "True" : "False"));
}

}  // namespace tool
