/*
 * Compares one package pair at a depth derived from the packages themselves. The constructor fills
 * the shared fields through pre(), which also picks the depth number; compare() then builds one
 * JSON object, first the dependency part in repository mode, then the steps of the plan that
 * depth_plan() finds for that number. run_plan() wraps run_steps() so that errors are translated
 * and both packages are cleaned before anything is returned or rethrown. The steps write their
 * results straight into the shared JSON object.
 */
#include "executor/exediff.hpp"

#include <exception>

#include "executor/ifacediff.hpp"
#include "executor/ksymdiff.hpp"
#include "executor/pkgdiff.hpp"
#include "executor/treediff.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"

namespace executor {

bool os_attribute_or_parse_error(const std::exception& e) {
    // The dynamic casts also match classes derived from these three; anything unmatched falls
    // through to the kind test below.
    if (dynamic_cast<const tool::OSError*>(&e) || dynamic_cast<const collector::UnsetFieldError*>(&e) ||
        dynamic_cast<const tool::Json::parse_error*>(&e))
        return true;
    // A PyError carries its category as text, so the kind string decides here instead of the C++
    // type.
    if (auto* py = dynamic_cast<const tool::PyError*>(&e)) {
        const std::string_view kind = py->kind();
        return kind == "OSError" || kind == "AttributeError";
    }
    return false;
}

const DepthPlan& depth_plan(int depth) {
    for (const DepthPlan& plan : kDepthPlans)
        if (plan.depth == depth) return plan;
    return kDepthPlans[0];
}

// pre() runs in the body because it reads both packages and check_abi_level, which must be set by
// then.
BinCompare::BinCompare(RpmPtr origin, RpmPtr target, std::string type, int abi_level)
    : origin_rpm(std::move(origin)),
      target_rpm(std::move(target)),
      cmp_type(std::move(type)),
      check_abi_level(abi_level) {
    pre();
}

void BinCompare::pre() {
    if (origin_rpm && target_rpm) {
        origin_dist = origin_rpm->dist();
        target_dist = target_rpm->dist();
        flag_vrd = {origin_rpm->vrd(), target_rpm->vrd()};
        check_requires = {origin_rpm->requires_(), target_rpm->requires_()};
        check_provides = {origin_rpm->provides(), target_rpm->provides()};
        const tool::Json level = origin_rpm->category_level();
        // A level of "NA" has to leave before the numeric read below, which would throw on a
        // string. On this path source_rpm keeps its initial empty string, and the depth stays 0
        // unless the package is kernel-devel.
        if (level.is_string() && level.get_ref<const std::string&>() == "NA") {
            if (origin_rpm->name() == "kernel-devel") check_detail = 3;
            return;
        }
        // With check_abi_level 2, a level 1 or 2 origin gets depth 2 and a level 3 origin gets
        // depth 1. These two depths use both packages, and pre() assigns them only in this branch,
        // where both are present.
        check_detail = level.get<long long>() <= check_abi_level ? 2 : 1;
        source_rpm = origin_rpm->source_rpm();
    } else if (origin_rpm) {
        origin_dist = origin_rpm->dist();
        target_dist = "";
        flag_vrd = {origin_rpm->vrd(), ""};
        check_requires = {origin_rpm->requires_(), {}};
        check_provides = {origin_rpm->provides(), {}};
        source_rpm = origin_rpm->source_rpm();
        // Depth 3 is possible without a target because its plan unpacks and reads the origin
        // alone. A lone target stays at depth 0 for the same reason.
        if (origin_rpm->name() == "kernel-devel") check_detail = 3;
    } else if (target_rpm) {
        origin_dist = "";
        target_dist = target_rpm->dist();
        flag_vrd = {"", target_rpm->vrd()};
        check_requires = {{}, target_rpm->requires_()};
        check_provides = {{}, target_rpm->provides()};
        source_rpm = target_rpm->source_rpm();
    } else {
        throw collector::UnsetFieldError("neither an origin nor a target package to compare");
    }
}

PairResult BinCompare::compare(const std::string& ov_release, tool::repo::PrimaryDb* origin_primary,
                               tool::repo::PrimaryDb* target_primary) {
    tool::Json results = tool::Json::object();
    if (cmp_type == tool::CMP_TYPE_REPOSITORY) {
        RPMCompareExecutor deps({check_requires[0], check_requires[1]}, {check_provides[0], check_provides[1]},
                                origin_dist, target_dist, flag_vrd);
        auto [requires_result, provides_result] = deps.compare_result(origin_primary, target_primary);
        results["pkgdiff"] = tool::Json{{tool::CMP_TYPE_RPM_REQUIRES, std::move(requires_result)},
                                        {tool::CMP_TYPE_RPM_PROVIDES, std::move(provides_result)}};
    }
    run_plan(depth_plan(check_detail), results, ov_release);
    // An unset source_rpm becomes JSON null, while the empty string left by the "NA" path is
    // written as "".
    results["source_rpm"] = source_rpm ? tool::Json(*source_rpm) : tool::Json(nullptr);
    return {std::move(results), origin_rpm, target_rpm};
}

void BinCompare::run_plan(const DepthPlan& plan, tool::Json& results, const std::string& ov_release) {
    // The error is parked here so that the clean-up below runs once for every outcome, outside the
    // handlers.
    std::exception_ptr error;
    try {
        if (!plan.errors_as_1030) {
            run_steps(plan, results, ov_release);
        } else {
            try {
                run_steps(plan, results, ov_release);
            } catch (const tool::BaseCustomException&) {
                // This handler stands before the general one so that an error which already has
                // its own code is not rewrapped as 1030.
                throw;
            } catch (const std::exception& e) {
                if (!os_attribute_or_parse_error(e)) throw;
                throw tool::BaseCustomException("1030", e.what());
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Unpack directories are released at every depth, else a repository run fills the work
    // directory. After success a failing clean is the pair's error (the origin's stops there);
    // after a failure the block's own error is the cause to report, so both are still cleaned
    // and a clean-up failure is only logged.
    if (!error) {
        // This runs outside the try block, so a failing clean goes directly to the caller.
        clean_packages();
        return;
    }
    clean_after_failure(origin_rpm);
    clean_after_failure(target_rpm);
    std::rethrow_exception(error);
}

// Swallows whatever clean() throws, so the second package still gets its turn and run_plan() can
// rethrow the first error.
void BinCompare::clean_after_failure(const RpmPtr& rpm) {
    if (!rpm) return;
    try {
        rpm->clean();
    } catch (const std::exception& e) {
        tool::logger().error(std::string("package clean failed after an earlier error: ") + e.what());
    } catch (...) {
        tool::logger().error("package clean failed after an earlier error");
    }
}

void BinCompare::run_steps(const DepthPlan& plan, tool::Json& results, const std::string& ov_release) {
    bool detail = true;
    switch (plan.unpack) {
        case Unpack::none: break;
        case Unpack::when_listed:
            // The flag is handed on to FileCompareExecutor: false means that neither package was
            // unpacked.
            detail = origin_rpm->dispatch_files() || target_rpm->dispatch_files();
            if (detail) {
                origin_rpm->run();
                target_rpm->run();
            }
            break;
        case Unpack::both:
            origin_rpm->run();
            target_rpm->run();
            break;
        case Unpack::origin: origin_rpm->run(); break;
    }

    // Plans with fewer than three steps are padded with Step::end, the enumerator of value zero.
    // Depth 0 thus runs empty_files and returns at the second entry, while depth 2 uses all three
    // entries and ends with the loop.
    for (Step step : plan.steps) {
        switch (step) {
                // clang-format off
        case Step::end: return;
        case Step::empty_files: results["treediff"] = tool::Json::object(); break;
        case Step::files: results["treediff"] = FileCompareExecutor(*origin_rpm, *target_rpm, detail).compare(); break;
        case Step::abi: {
            AbiCompareExecutor abi(*origin_rpm, *target_rpm);
            // Caught inside the step so that an ABI failure costs only this component: the files
            // result stays and the java step still runs.
            try {
                results["ifacediff"] = abi.process_builtpkg_abi();
            } catch (const std::exception& e) {
                // Errors outside these groups leave the step and end the whole plan.
                if (!dynamic_cast<const tool::BaseCustomException*>(&e) && !os_attribute_or_parse_error(e)) throw;
                tool::logger().error(std::string("abi parse error: ") + e.what());
                results["ifacediff"] = tool::Json::object();
                    // clang-format on
                }
                break;
            }
            case Step::java:
                if (cmp_type == tool::CMP_TYPE_RPM) results["java_compare"] = nullptr;
                break;
            case Step::kabi: {
                // An empty optional is written as null, so the key is present whenever this step
                // completes.
                std::optional<tool::Json> kabi = KabiCompareExecutor(*origin_rpm, nullptr).compare(ov_release);
                results["ksymdiff"] = kabi ? std::move(*kabi) : tool::Json(nullptr);
                break;
            }
        }
    }
}

void BinCompare::clean_packages() {
    if (origin_rpm) origin_rpm->clean();
    if (target_rpm) target_rpm->clean();
}

}  // namespace executor
