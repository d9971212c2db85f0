#pragma once
// The result record of one package pair of a single-package check (a Koji build or local RPMs
// against a target repository): component verdicts, counts and the package compatibility code.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "result/resultcore.hpp"

namespace result {

/// What a package's three verdicts make of it.
struct PackageOutcome {
    std::string code;  // three characters: files, dependencies, ABI ("XXX": no target package)
    std::string desc;
    Verdict verdict = 0;
};

class Pkgrecord : public BaseData {
public:
    /// `origin_rpm`/`target_rpm` are version-release texts, empty for a missing package.
    Pkgrecord(std::string name, tool::Json category_level, std::string origin_rpm,
              std::string target_rpm, std::shared_ptr<tool::Json> raw_data);

    /// Computes every verdict, count and the code into the raw results and the component result.
    /// Entries already present keep their values; only the Java verdict and the package verdict
    /// are replaced on a second run.
    void caluc_rpm_res() override;
    /// The package verdict; 0 before caluc_rpm_res.
    Verdict get_result() const { return _result; }

    /// The dependencies verdict from "pkgdiff" (Requires 2 or Provides 2 -> 2, Provides 1 -> 1).
    Verdict do_parse_rpm() const;
    /// (verdict, counts) of the Java comparison; also stores the verdict into that mapping.
    std::pair<Verdict, tool::Json> do_parse_java_abi(std::string_view abi_type);
    /// The worst of the shared-object and Java verdicts, "NA" only when both are.
    static Verdict caluc_rpm_abis_res(Verdict elf_comp, Verdict java_comp);
    PackageOutcome single_rpm_result(Verdict files_comp, Verdict dep_comp, Verdict abi_comp) const;
    /// The verdict class of a compatibility code; "NA" for a code in none of the classes.
    static Verdict is_compatibility(std::string_view compatibility_flag);
    /// The description of a compatibility code, "未知兼容码" for one without.
    static std::string describe(std::string_view compatibility_flag);

private:
    /// The ABI character: a change of a package of level 0 to 2 weighs more than of level 3.
    char abi_char(Verdict abi_comp) const;

    Verdict _result = 0;
};

}  // namespace result
