#pragma once
// The configuration file "/etc/tarnixer.conf" (through the settings seam): its values read
// with their defaults, and an existing key changed.
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "tool/base/pyjson.hpp"

namespace tool {

/// What the default-aware configuration read gives: a truth value or a text.
using ConfValue = std::variant<bool, std::string>;

/// "/etc/tarnixer.conf", through the settings seam.
std::string conf_file();

/// The value of `option2` in section `option1`, or nothing (Python's False) when the file,
/// section or key is missing. Reads the file anew on every call; a broken file throws.
std::optional<std::string> get_from_conf(const std::string& option1, const std::string& option2,
                                         const std::optional<std::string>& file = std::nullopt);
/// "True"/"False" become truth values; a missing value gives `default_value`.
ConfValue get_from_conf_with_default_value(const std::string& option1, const std::string& option2,
                                           const ConfValue& default_value);
/// Changes an existing key (never creates one); false when the file, section or key is missing.
bool set_to_conf(const std::string& option1, const std::string& option2, const std::string& option);
/// A literal is text: without this overload it would convert to bool and be written "True".
bool set_to_conf(const std::string& option1, const std::string& option2, const char* option);
bool set_to_conf(const std::string& option1, const std::string& option2, bool option);
/// A number is written as Python's str() shows it (5 as "5", 1.5 as "1.5").
template <class T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) bool set_to_conf(const std::string& option1, const std::string& option2, T option) {
    if constexpr (std::is_floating_point_v<T>)
        return set_to_conf(option1, option2, py_float_repr(static_cast<double>(option)));
    else
        return set_to_conf(option1, option2, std::to_string(option));
}

}  // namespace tool
