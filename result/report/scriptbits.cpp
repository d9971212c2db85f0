/*
 * Keeps one table pairing each text with its template name; the list function returns a view of it
 * and the lookup searches that view, so a new entry serves both.
 */
#include "result/report/scriptbits.hpp"

#include <array>

namespace result::report {

std::span<const Scriptbit> scriptbits() {
    // Static storage keeps the returned span valid after the call.
    static const std::array<Scriptbit, 9> all = {{
        {"ele_and_backtop_common_js", ele_and_backtop_common_js},
        {"anchor_common_js", anchor_common_js},
        {"switchrpm_and_abi_common_js", switchrpm_and_abi_common_js},
        {"repo_js", repo_js},
        {"repo_file_and_rpm", repo_file_and_rpm},
        {"env_js", env_js},
        {"module_js", module_js},
        {"table_pagination_common_js", table_pagination_common_js},
        {"module_html", module_html},
    }};
    return all;
}

std::optional<std::string_view> scriptbit(std::string_view name) {
    for (const Scriptbit& bit : scriptbits())
        if (bit.name == name) return bit.text;
    // Names match exactly, including case.
    return std::nullopt;
}

}  // namespace result::report
