/*
 * Reads an INI file once, at construction, and answers lookups from the parsed copy, so later
 * edits of the file go unseen. Only the default path may be absent; a path given by the caller
 * goes straight to load. Integer lookups fetch the text first and convert it through parse_py_int.
 */
#include "ovdata/config.hpp"

#include <limits>

#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"

namespace ovdata {

std::string Config::default_path() { return tool::settings::system_path("/etc/ovdata.conf"); }

Config::Config() : path_(default_path()) {
    if (tool::ospath::lexists(path_)) load(path_);
}

Config::Config(const std::string& path) : path_(path) { load(path); }

void Config::load(const std::string& path) {
    std::string text = tool::read_file(path);
    // Called for its check alone: the result is dropped, and the text is parsed as it was read.
    tool::decode_utf8_strict(text);
    ini_ = tool::IniFile::parse(text, path);
}

bool Config::has_section(const std::string& section) const { return ini_.has_section(section); }

std::optional<std::string> Config::get(const std::string& section, const std::string& key) const {
    return ini_.get(section, key);
}

std::string Config::get(const std::string& section, const std::string& key, const std::string& fallback) const {
    return ini_.get(section, key).value_or(fallback);
}

std::optional<int64_t> Config::get_int(const std::string& section, const std::string& key) const {
    auto v = ini_.get(section, key);
    if (!v) return std::nullopt;
    try {
        return parse_py_int(*v);
    } catch (const tool::ValueError& e) {
        // parse_py_int knows only the text, so the section and key are put in front here.
        throw tool::ValueError("[" + section + "] " + key + " is " + e.what());
    }
}

int64_t parse_py_int(const std::string& text) {
    if (auto v = tool::py_int(text)) return *v;
    throw tool::ValueError("not a whole number: " + tool::py_repr(text));
}

}  // namespace ovdata
