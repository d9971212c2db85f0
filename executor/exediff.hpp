#pragma once
// The comparison of one package pair: the pair's check depth decides what is unpacked and which
// executors run (files, Requires/Provides, shared-object ABI, kernel kABI).
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/builtpkg.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/mapping.hpp"

namespace executor {

using RpmPtr = std::shared_ptr<collector::BinaryRpm>;

/// What a check depth unpacks before its steps; every present package is cleaned afterwards.
enum class Unpack {
    none,
    /// both packages, when either header file list names a command, unit, configuration file or
    /// shared object (the target is not asked when the origin does); else the light file check
    when_listed,
    both,
    origin,
};

/// One executor step of a depth, run in the order given.
enum class Step {
    end,          ///< no further step
    empty_files,  ///< "treediff" -> {}
    files,        ///< FileCompareExecutor -> "treediff"
    abi,          ///< AbiCompareExecutor -> "ifacediff" ({} and a log line when it fails)
    java,         ///< single-package mode: "java_compare" -> null
    kabi,         ///< KabiCompareExecutor on the origin -> "ksymdiff"
};

struct DepthPlan {
    int depth;
    std::string_view name;
    Unpack unpack;
    std::array<Step, 3> steps;
    /// Operating-system, attribute and parse errors of the block become BaseCustomException 1030.
    bool errors_as_1030;
};

/// The check depths and what each runs. Requires/Provides run before any depth in repository
/// mode; "source_rpm" closes every result.
inline constexpr DepthPlan kDepthPlans[] = {
    {0, "nothing to check", Unpack::none, {Step::empty_files}, false},
    {1, "light", Unpack::when_listed, {Step::files}, false},
    {2, "files and ABI", Unpack::both, {Step::files, Step::abi, Step::java}, true},
    {3, "kernel kABI", Unpack::origin, {Step::kabi}, false},
};

/// The errors a depth-2 block reports as 1030 and its ABI step only logs: operating-system errors
/// (tool::OSError and the library loader's), attribute errors (an unset package field) and JSON
/// parse errors. Everything else, BaseCustomException included, keeps its own form.
bool os_attribute_or_parse_error(const std::exception& e);

/// The plan of `depth`; depth 0's for any other value.
const DepthPlan& depth_plan(int depth);

/// What compare gives: the component results and the two packages as passed.
struct PairResult {
    tool::Json component_results;
    RpmPtr origin;
    RpmPtr target;
};

class BinCompare {
public:
    /// At least one package must be given (else an attribute error). `type` is
    /// CMP_TYPE_REPOSITORY or CMP_TYPE_RPM; origins up to level `abi_level` get depth 2.
    BinCompare(RpmPtr origin, RpmPtr target, std::string type, int abi_level);

    /// Sets the dist tags, version-releases, dependency lists, source package and the depth.
    void pre();

    /// Runs the pair's comparisons. `ov_release` selects the kABI reference list; the primary
    /// databases serve the Requires/Provides comparison of repository mode. Every package is
    /// cleaned when the depth's block ends, also by an error. After success a failing clean is
    /// raised; after an error that error is raised and a failing clean is only logged.
    PairResult compare(const std::string& ov_release = "q20sp3", tool::repo::PrimaryDb* origin_primary = nullptr,
                       tool::repo::PrimaryDb* target_primary = nullptr);

    RpmPtr origin_rpm;
    RpmPtr target_rpm;
    std::string cmp_type;
    int check_abi_level;
    int check_detail = 0;
    /// Null when the package has no source package in its header.
    std::optional<std::string> source_rpm = std::string();
    std::string origin_dist;
    std::string target_dist;
    std::vector<std::string> flag_vrd;
    std::vector<std::vector<std::string>> check_requires;
    std::vector<std::vector<std::string>> check_provides;

private:
    void run_plan(const DepthPlan& plan, tool::Json& results, const std::string& ov_release);
    void run_steps(const DepthPlan& plan, tool::Json& results, const std::string& ov_release);
    void clean_packages();
    void clean_after_failure(const RpmPtr& rpm);
};

}  // namespace executor
