#include "ovdata/config.hpp"

#include <limits>

#include "tool/fileio.hpp"
#include "tool/ospath.hpp"
#include "tool/pytext.hpp"
#include "tool/settings.hpp"

namespace ovdata {

std::string Config::default_path() { return tool::settings::system_path("/etc/ovdata.conf"); }

Config::Config() : path_(default_path()) {
    if (tool::ospath::lexists(path_)) load(path_);
}

Config::Config(const std::string& path) : path_(path) { load(path); }

void Config::load(const std::string& path) {
    std::string text = tool::read_file(path);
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
    return parse_py_int(*v);
}

int64_t parse_py_int(const std::string& text) {
    auto fail = [&]() -> int64_t {
        throw tool::ValueError("invalid literal for int() with base 10: " + tool::py_repr(text));
    };
    const std::string s = tool::py_strip(text);
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size()) return fail();
    // Magnitude kept negative so that the smallest value fits too.
    int64_t value = 0;
    bool prev_digit = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            if (!prev_digit || i + 1 >= s.size()) return fail();
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return fail();
        const int d = c - '0';
        if (value < (std::numeric_limits<int64_t>::min() + d) / 10) return fail();
        value = value * 10 - d;
        prev_digit = true;
    }
    if (!negative) {
        if (value == std::numeric_limits<int64_t>::min()) return fail();
        value = -value;
    }
    return value;
}

}  // namespace ovdata
