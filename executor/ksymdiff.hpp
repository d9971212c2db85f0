#pragma once
// The kABI check of a kernel development package: its Module.symvers against the reference kABI
// list of the target release, compared by ksymcheck's list mode.
#include <optional>
#include <string>
#include <string_view>

#include "collector/builtpkg.hpp"
#include "executor/base.hpp"
#include "tool/base/pyjson.hpp"

namespace executor {

/// Number of the reference list of a target release key (exact match); nothing for a key
/// outside the table.
std::optional<std::string_view> kabi_list_number(std::string_view ov_release);
/// Directory name of the reference lists of an architecture; nothing for one without lists.
std::optional<std::string_view> kabi_arch_alias(std::string_view arch);
/// The reference list below the data directory for an alias, architecture and list number.
std::string kabi_reference_list(std::string_view arch_alias, std::string_view arch, std::string_view number);

class KabiCompareExecutor : public CompareExecutor {
public:
    /// `origin` must be unpacked and stay alive while the executor is used; `target` takes no
    /// part (the target release is its reference list).
    KabiCompareExecutor(collector::BinaryRpm& origin, collector::BinaryRpm* target);

    /// The kABI result of the origin's Module.symvers against the list of `ov_release`:
    /// {"result": -1} for a key outside the table; nothing (after one error line) when the
    /// architecture has no lists, Module.symvers leads out of the package, or ksymcheck fails.
    /// The package's lack of Module.symvers passes on as the collector's error.
    std::optional<tool::Json> compare(const std::string& ov_release);

    collector::BinaryRpm& origin_rpm;
    collector::BinaryRpm* target_rpm;
};

}  // namespace executor
