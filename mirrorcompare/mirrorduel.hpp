#pragma once
// The comparison of two repositories: checks that they can be compared, compares their comps
// groups, kernel configurations and header APIs, pairs their packages by name, compares every
// pair on a bounded pool and hands the results to the repository report.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "executor/exediff.hpp"
#include "mirrorcompare/repo.hpp"
#include "result/apirecords.hpp"
#include "tool/base/argparse.hpp"
#include "tool/base/pyjson.hpp"
#include "tool/process/reportname.hpp"

namespace mirrorcompare {

/// (origin package, target package); either side may be null, never both.
using PkgPair = std::pair<RpmPtr, RpmPtr>;
using PairList = std::vector<PkgPair>;

/// The pairs that must run one after the other, as lists of indices in ascending order: pairs
/// that share a package object (a debug package attached to two packages of one source too)
/// fall in one list. The lists come largest first, so that the dearest comparisons do not start
/// last: by `work` (what each pair has to do, as the header files of its packages) when given,
/// then by the package sizes the metadata gives; equal weights keep index order.
std::vector<std::vector<size_t>> pair_groups(const PairList& pairs, const std::vector<std::uint64_t>& work = {});

/// The chains of one run of header pairs and package pairs on `jobs` workers, as indices into
/// the header pairs followed by the package pairs, grouped as pair_groups groups them (a
/// package's header comparisons before its own). The chains with header pairs come first, by
/// `headers` (one per header pair), as every row waits for all of them; then the others, by their
/// package sizes. Only chains whose package pairs weigh at least a `jobs`th of all package pairs
/// (more than a worker's share: started after the headers, they would end last) start early,
/// after the largest header chain, largest first and at most jobs - 1 of them.
std::vector<std::vector<size_t>> pool_chains(const PairList& header_pairs, const std::vector<std::uint64_t>& headers,
                                             const PairList& package_pairs, unsigned jobs);

/// The architectures a repository comparison supports, in the order they are tested.
inline constexpr const char* SUPPORTED_ARCHS[] = {"x86_64", "aarch64", "loongarch64", "sw_64", "mips64el"};

/// One row of the repository report, as the record of a package pair is built from it.
struct PkgRecordArgs {
    std::string name;
    tool::Json category_level;
    std::optional<std::string> origin_rpm;
    std::optional<std::string> target_rpm;
    tool::Json raw_data;
    /// Set when the pair's comparison failed: {"error_code", "error_msg"}.
    std::optional<tool::Json> error;
};

/// {"error_code": code, "error_msg": message} of a failure as the driver reports it: the code
/// and message of a BaseCustomException, "5000" and the text of a low-level error, no code and
/// the text of any other.
tool::Json failure_record(const std::exception_ptr& failure);
/// A failure code as reports and task states carry it: its text, its number or null.
tool::Json error_code_json(const tool::ErrorCode& code);
/// Operating-system, transfer, database and missing-member errors: the driver reports them with
/// "5000".
bool low_level_error(const std::exception& e);

/// What the comparison needs of the repository results: records, the report and its archive.
class RepoResultSink {
public:
    virtual ~RepoResultSink() = default;
    /// `apidiffs` is shared by every record of the run; linking may rewrite its records in place.
    virtual void parse_result(const PkgRecordArgs& record, result::ApiRecords& apidiffs) = 0;
    virtual void parse_mirrorset(bool software_ret, const std::optional<std::string>& software_path) = 0;
    virtual void zip_repo_result() = 0;
    /// The first failure of a run whose pairs did not all compare; the report carries it.
    virtual void set_run_error(const tool::Json& error) { (void)error; }
};

/// Makes the repository results of one run: (output path, origin URL, target URL, architecture).
using RepoResultFactory = std::function<std::unique_ptr<RepoResultSink>(const std::string&, const std::string&,
                                                                        const std::string&, const std::string&)>;

/// The factory every RepoCompare uses; tests replace it. An empty function restores the default.
void set_repo_result_factory(RepoResultFactory factory);
const RepoResultFactory& repo_result_factory();

class RepoCompare {
public:
    /// Keeps the arguments and runs the checks of `_pre`.
    RepoCompare(std::string work_dir, std::shared_ptr<Repo> repo_origin, std::shared_ptr<Repo> repo_target,
                std::string arch, int level = 2, int check_abi_level = 2,
                const tool::argparse::Namespace* args = nullptr);

    /// 1014 when a repository is missing, 1015 for two architectures, 1016 for an unsupported one.
    void _pre();
    /// Runs the whole comparison into one report directory; returns 0.
    int run_compare();
    /// One pair's comparison; the primaries serve its Requires/Provides comparison.
    static executor::PairResult do_compare(const RpmPtr& origin_rpm, const RpmPtr& target_rpm,
                                           const std::string& cmp_type, tool::repo::PrimaryDb* origin_parimay,
                                           tool::repo::PrimaryDb* target_parimay, int check_abi_level,
                                           const std::string& ov_release);

    /// The report directory, created when missing.
    std::string _env_check() const;
    /// The comps group comparison records.
    tool::Json _group_comp() const;
    /// false, or [same, changed, origin only, target only] lists of [key, value, value].
    tool::Json _copm_kernel_configuration() const;
    /// Header API comparison of every pair; writes "api_result/<source rpm>.json|.csv" for each
    /// pair with changes and returns the records merged per source package, kept in a file of
    /// the work folder.
    result::ApiRecords hdrdiff(const PairList& sub_rpm_pairs, const std::string& repo_result_path) const;
    /// Pairs two maps by name: shared names, then origin-only, then target-only. A null map is
    /// a tool::TypeError naming the argument.
    static PairList _get_same_pairs(const PkgMap* origin_dict, const PkgMap* target_dict);
    /// Kernel pairs, then the pairs of levels 0 up to `level`, into builtpkg_pairs.
    void _generate_builtpkg_pairs();
    /// Every package of those pairs, before they are made.
    std::unordered_set<const collector::BinaryRpm*> pair_packages() const;

    std::string work_path;
    std::shared_ptr<Repo> repo_origin;
    std::shared_ptr<Repo> repo_target;
    std::optional<PairList> builtpkg_pairs;
    int level;
    std::string arch;
    int check_abi_level;
    const tool::argparse::Namespace* args;

private:
    bool check_api() const;
    // The header files each pair's packages list, as the work of its header comparison.
    std::vector<std::uint64_t> header_work(const PairList& header_pairs) const;
    // The header comparisons of a list of pairs as steps of a run: compare_one(i) on any worker,
    // keep(i) in index order on the caller's thread; `result` is what hdrdiff returns.
    struct HeaderPairs {
        HeaderPairs(const RepoCompare& owner, PairList pairs, std::string repo_result_path);
        void announce(size_t i) const;
        // Logs every pair's line now, for a run in which they compare side by side.
        void announce_all();
        void compare_one(size_t i);
        void keep(size_t i);
        // The pairs on `jobs` workers, as hdrdiff runs them.
        void run(unsigned jobs);

        const RepoCompare& owner;
        const PairList sub_rpm_pairs;
        const std::string repo_result_path;
        bool announced = false;
        std::vector<tool::Json> answers;
        std::vector<char> compare_failed;
        result::ApiRecords result;
    };
    // The report directory of a run: its own time-named folder, held by its lock while the
    // object lives (none under in_local); `created` tells whether this run made the folder.
    struct ReportDir {
        std::string path;
        bool created = false;
        std::unique_ptr<tool::ReportFolder> folder;
    };
    ReportDir make_report_dir() const;
    // Steps after the report directory exists.
    int compare_into(const std::string& repo_result_path);
    // Runs one step that writes report files; a failure of it marks the report unfinishable.
    template <class Fn>
    void writing(Fn&& fn) const;
    mutable bool write_failed_ = false;
};

}  // namespace mirrorcompare
