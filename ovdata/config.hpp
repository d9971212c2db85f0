#pragma once
// The data collection's configuration file: an INI file in the configparser dialect whose
// section "global" holds the run's settings.
#include <cstdint>
#include <optional>
#include <string>

#include "tool/formats/ini.hpp"

namespace ovdata {

class Config {
public:
    /// The default file, "/etc/ovdata.conf" through the settings seam; it may be missing.
    Config();
    /// A named file that cannot be read raises tool::OSError; a broken one tool::IniParseError.
    explicit Config(const std::string& path);

    const std::string& path() const { return path_; }
    bool has_section(const std::string& section) const;
    /// The key's value, or nothing when the section or key is absent.
    std::optional<std::string> get(const std::string& section, const std::string& key) const;
    std::string get(const std::string& section, const std::string& key, const std::string& fallback) const;
    /// The value read as Python's int() reads a text; nothing when absent. tool::ValueError
    /// "[section] key is not a whole number: 'x'" for anything else.
    std::optional<int64_t> get_int(const std::string& section, const std::string& key) const;

    /// The default file's path.
    static std::string default_path();

private:
    void load(const std::string& path);
    std::string path_;
    tool::IniFile ini_;
};

/// Python's int(text) in base 10: blanks around, one sign, "_" between digits.
int64_t parse_py_int(const std::string& text);

}  // namespace ovdata
