#pragma once
// The fixed texts the report writer hands to its page templates under their own names: eight
// browser scripts and the body of the kernel-module kABI page. The texts live as files under
// result/report/scripts and are compiled in unchanged.
#include <optional>
#include <span>
#include <string_view>

namespace result::report {

/// Shared names `contentEl` and `fileType`, back-to-top; runs before the other snippets.
extern const std::string_view ele_and_backtop_common_js;
/// Jump from a result row to its detail section.
extern const std::string_view anchor_common_js;
/// Paired tabs, expanders and filters of the function lists.
extern const std::string_view switchrpm_and_abi_common_js;
/// The function-list filter alone; handed to no page.
extern const std::string_view repo_js;
/// Filters of the file and Requires/Provides lists; file expanders.
extern const std::string_view repo_file_and_rpm;
/// Filters of the kernel-configuration lists; jump from a kABI result to its detail.
extern const std::string_view env_js;
/// Edition tabs, summary values and list state of the kernel-module kABI page.
extern const std::string_view module_js;
/// Type filter, search, pagination and rendering of the kABI interface list; after module_js.
extern const std::string_view table_pagination_common_js;
/// The body of the kernel-module kABI page.
extern const std::string_view module_html;

struct Scriptbit {
    std::string_view name;
    std::string_view text;
};

/// The nine snippets under their template names, in the order above.
std::span<const Scriptbit> scriptbits();
/// The snippet of that template name, nothing for another name.
std::optional<std::string_view> scriptbit(std::string_view name);

}  // namespace result::report
