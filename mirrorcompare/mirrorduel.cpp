#include "mirrorcompare/mirrorduel.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "collector/pkgcore.hpp"
#include "collector/unpackdir.hpp"
#include "executor/hdrdiff.hpp"
#include "result/report/outcomewriter.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyitem.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/jobbudget.hpp"
#include "tool/config/settings.hpp"
#include "tool/constants.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/names.hpp"
#include "tool/logger.hpp"
#include "tool/mapping.hpp"
#include "tool/net/http.hpp"
#include "tool/process/interrupt.hpp"
#include "tool/process/orderedtasks.hpp"
#include "tool/process/reportname.hpp"

namespace mirrorcompare {

namespace {

const std::vector<std::string> kApiHeader = {"source rpm",     "symbol",          "origin defined", "origin location",
                                             "target defined", "target location", "change type",    "change desc"};

std::string nevr_or_none(const RpmPtr& rpm) { return rpm ? rpm->nevr() : std::string("None"); }

// The packages whose unpacked trees the header comparisons keep for their own pair comparison;
// whatever no pair has used is removed when the run ends.
class KeptTrees {
public:
    KeptTrees() = default;
    KeptTrees(const KeptTrees&) = delete;
    KeptTrees& operator=(const KeptTrees&) = delete;
    ~KeptTrees() {
        stop_keeping();
        for (const auto& rpm : rpms_) rpm->release_kept_trees();
    }
    // Only packages that a pair comparison will see again.
    void keep(const PairList& pairs, const std::unordered_set<const collector::BinaryRpm*>& compared,
              collector::TreeRoom& room) {
        for (const auto& [origin, target] : pairs)
            for (const RpmPtr& rpm : {origin, target})
                if (rpm && compared.count(rpm.get())) {
                    rpm->keep_trees_in(&room);
                    rpms_.push_back(rpm);
                }
    }
    void stop_keeping() {
        for (const auto& rpm : rpms_) rpm->keep_trees_in(nullptr);
    }
    // Before a pair's own comparison, which its header comparisons came before: what it unpacks
    // now is removed as it ends.
    static void stop_keeping(const PkgPair& pair) {
        for (const RpmPtr& rpm : {pair.first, pair.second})
            if (rpm) rpm->keep_trees_in(nullptr);
    }

private:
    std::vector<RpmPtr> rpms_;
};

// The file behind a connection, for per-thread read-only connections; empty when there is none.
std::string database_file(const tool::repo::SqliteConnection* conn) {
    if (!conn || !conn->is_open()) return {};
    return conn->path();
}

std::vector<std::string> keys_of(const tool::OrderedMap<PackageReq>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

tool::Json text_list(const std::vector<std::string>& v) {
    tool::Json out = tool::Json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

// Removes `path` when it is a directory with nothing in it; anything else stays as it is.
void remove_empty_dir(const std::string& path) {
    if (::rmdir(path.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
        tool::logger().warning("report folder " + path + " not removed: " + std::strerror(errno));
}

}  // namespace

std::vector<std::vector<size_t>> pair_groups(const PairList& pairs, const std::vector<std::uint64_t>& work) {
    const size_t n = pairs.size();
    std::vector<size_t> parent(n);
    for (size_t i = 0; i < n; ++i) parent[i] = i;
    auto root = [&](size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::unordered_map<const void*, size_t> first_user;
    auto touch = [&](const void* object, size_t i) {
        if (!object) return;
        auto [it, fresh] = first_user.emplace(object, i);
        if (!fresh) {
            size_t a = root(it->second), b = root(i);
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
    };
    std::vector<std::uint64_t> size(n, 0);
    for (size_t i = 0; i < n; ++i) {
        for (const RpmPtr* side : {&pairs[i].first, &pairs[i].second}) {
            if (!*side) continue;
            touch(side->get(), i);
            touch((*side)->associate_symbolpkg().get(), i);
            size[i] += (*side)->package_size;
        }
    }
    std::vector<std::vector<size_t>> groups;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> weight;  // (work, bytes)
    std::unordered_map<size_t, size_t> group_of;
    for (size_t i = 0; i < n; ++i) {
        auto [it, fresh] = group_of.emplace(root(i), groups.size());
        if (fresh) {
            groups.emplace_back();
            weight.emplace_back(0, 0);
        }
        groups[it->second].push_back(i);
        if (i < work.size()) weight[it->second].first += work[i];
        weight[it->second].second += size[i];
    }
    std::vector<size_t> order(groups.size());
    for (size_t g = 0; g < order.size(); ++g) order[g] = g;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return weight[a] > weight[b]; });
    std::vector<std::vector<size_t>> out;
    out.reserve(order.size());
    for (size_t g : order) out.push_back(std::move(groups[g]));
    return out;
}

std::vector<std::vector<size_t>> pool_chains(const PairList& header_pairs, const std::vector<std::uint64_t>& headers,
                                             const PairList& package_pairs, unsigned jobs) {
    const size_t h = header_pairs.size();
    PairList all = header_pairs;
    all.insert(all.end(), package_pairs.begin(), package_pairs.end());
    std::vector<std::uint64_t> work(headers);
    work.resize(all.size(), 0);
    std::vector<std::vector<size_t>> groups = pair_groups(all, work);
    // What each group's package pairs weigh, and all of them.
    std::vector<std::uint64_t> bytes(groups.size(), 0);
    std::uint64_t package_bytes = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        for (size_t i : groups[g])
            if (i >= h)
                for (const RpmPtr& rpm : {all[i].first, all[i].second})
                    if (rpm) bytes[g] += rpm->package_size;
        package_bytes += bytes[g];
    }
    std::vector<size_t> by_bytes(groups.size());
    for (size_t g = 0; g < by_bytes.size(); ++g) by_bytes[g] = g;
    std::stable_sort(by_bytes.begin(), by_bytes.end(), [&](size_t a, size_t b) { return bytes[a] > bytes[b]; });

    std::vector<std::vector<size_t>> out;
    out.reserve(groups.size());
    std::vector<char> taken(groups.size(), 0);
    auto take = [&](size_t g) {
        if (taken[g]) return;
        taken[g] = 1;
        out.push_back(std::move(groups[g]));
    };
    std::vector<char> with_headers(groups.size(), 0);
    for (size_t g = 0; g < groups.size(); ++g) with_headers[g] = groups[g].front() < h;  // a group's indices ascend
    for (size_t g = 0; g < groups.size(); ++g)
        if (with_headers[g]) {
            take(g);
            break;
        }
    const unsigned workers = std::max(1u, jobs);
    for (size_t k = 0; k < by_bytes.size() && k + 1 < workers; ++k) {
        const size_t g = by_bytes[k];
        if (bytes[g] == 0 || bytes[g] * workers < package_bytes) break;
        take(g);
    }
    for (size_t g = 0; g < groups.size(); ++g)
        if (with_headers[g]) take(g);
    for (size_t g = 0; g < groups.size(); ++g) take(g);
    return out;
}

tool::Json failure_record(const std::exception_ptr& failure) {
    tool::Json record = tool::Json::object();
    try {
        std::rethrow_exception(failure);
    } catch (const tool::BaseCustomException& e) {
        record["error_code"] = error_code_json(e.code);
        record["error_msg"] = e.message;
    } catch (const std::exception& e) {
        record["error_code"] = low_level_error(e) ? tool::Json("5000") : tool::Json(nullptr);
        record["error_msg"] = e.what();
    } catch (...) {
        record["error_code"] = nullptr;
        record["error_msg"] = "unknown error";
    }
    return record;
}

tool::Json error_code_json(const tool::ErrorCode& code) {
    if (code.is_text()) return code.text();
    if (code.is_number()) return code.number();
    return nullptr;
}

bool low_level_error(const std::exception& e) {
    return dynamic_cast<const tool::OSError*>(&e) || dynamic_cast<const std::system_error*>(&e) ||
           dynamic_cast<const tool::http::TransferError*>(&e) || dynamic_cast<const collector::UnsetFieldError*>(&e) ||
           dynamic_cast<const tool::sqlite::Error*>(&e);
}

RepoCompare::RepoCompare(std::string work_dir, std::shared_ptr<Repo> origin, std::shared_ptr<Repo> target,
                         std::string arch_arg, int level_arg, int check_abi_level_arg,
                         const tool::argparse::Namespace* args_arg)
    : work_path(std::move(work_dir)),
      repo_origin(std::move(origin)),
      repo_target(std::move(target)),
      level(level_arg),
      arch(std::move(arch_arg)),
      check_abi_level(check_abi_level_arg),
      args(args_arg) {
    _pre();
}

void RepoCompare::_pre() {
    if (!repo_origin || !*repo_origin || !repo_target || !*repo_target)
        throw tool::BaseCustomException("1014", "input error , both the original and target warehouses require");
    // The two sides' metadata is fetched and read at once where the pair has jobs for it; the
    // origin's failure is the one reported, as when the target's reading would not have begun.
    std::string arch_of[2];
    const std::shared_ptr<Repo>* sides[2] = {&repo_origin, &repo_target};
    const std::vector<std::vector<size_t>> each_side = {{0}, {1}};
    if (auto failed = tool::OrderedTasks::run(tool::settings::jobs("PAIR_JOBS"), 2, each_side,
                                              [&](size_t i) { arch_of[i] = (*sides[i])->pre(arch); }))
        std::rethrow_exception(failed.error);
    const std::string& origin_arch = arch_of[0];
    const std::string& target_arch = arch_of[1];
    if (origin_arch != target_arch)
        throw tool::BaseCustomException("1015", "Data validation failed, origin arch: " + origin_arch +
                                                    ", target arch :" + target_arch + "  are not the same");
    if (std::find_if(std::begin(SUPPORTED_ARCHS), std::end(SUPPORTED_ARCHS),
                     [&](const char* a) { return origin_arch == a; }) == std::end(SUPPORTED_ARCHS))
        throw tool::BaseCustomException("1016", "Current arch does not support repo analyse");
    arch = origin_arch;
}

bool RepoCompare::check_api() const {
    if (!args || !args->has("check_api")) return false;
    const tool::Json& v = args->get("check_api");
    return tool::py_truth(v);
}

std::string RepoCompare::_env_check() const { return make_report_dir().path; }

RepoCompare::ReportDir RepoCompare::make_report_dir() const {
    ReportDir dir;
    const char* in_local = std::getenv("in_local");
    if (in_local && *in_local) {
        // A web task's folder is its own already: used as it is, made when missing.
        dir.path = work_path;
        dir.created = !tool::ospath::lexists(dir.path);
        if (dir.created) tool::interrupt::makedirs(dir.path, 0777, true);
        return dir;
    }
    // Runs into one output in the same second each take a folder of their own.
    dir.folder = std::make_unique<tool::ReportFolder>(tool::TimeName(work_path, "repo-compare-report-"));
    dir.path = dir.folder->path();
    dir.created = true;
    return dir;
}

template <class Fn>
void RepoCompare::writing(Fn&& fn) const {
    try {
        fn();
    } catch (...) {
        write_failed_ = true;
        throw;
    }
}

tool::Json RepoCompare::_group_comp() const {
    tool::Json result = tool::Json::array();
    const auto& origin = repo_origin->comps_groups;
    const auto& target = repo_target->comps_groups;
    for (const auto& [name, group] : origin) {
        const CompsGroup* other = target.find(name);
        if (!other) continue;
        std::vector<std::string> same, added, deleted;
        for (const auto& [pkg, req] : group.package_dict)
            (other->package_dict.contains(pkg) ? same : deleted).push_back(pkg);
        for (const auto& [pkg, req] : other->package_dict)
            if (!group.package_dict.contains(pkg)) added.push_back(pkg);
        tool::Json record = tool::Json::object();
        record["origin_group_name"] = name;
        record["target_group_name"] = name;
        if (!same.empty()) record["same_list"] = text_list(same);
        if (!added.empty()) record["add_list"] = text_list(added);
        if (!deleted.empty()) record["delete_list"] = text_list(deleted);
        result.push_back(std::move(record));
    }
    for (const auto& [name, group] : origin) {
        if (target.contains(name)) continue;
        result.push_back(tool::Json{{"origin_group_name", name},
                                    {"delete_list", text_list(keys_of(group.package_dict))}});
    }
    for (const auto& [name, group] : target) {
        if (origin.contains(name)) continue;
        result.push_back(tool::Json{{"target_group_name", name}, {"add_list", text_list(keys_of(group.package_dict))}});
    }
    return result;
}

tool::Json RepoCompare::_copm_kernel_configuration() const {
    const auto& origin = repo_origin->kernel_configuration;
    const auto& target = repo_target->kernel_configuration;
    if (origin.empty() || target.empty()) return false;
    tool::Json same = tool::Json::array(), changed = tool::Json::array(), removed = tool::Json::array(),
               added = tool::Json::array();
    for (const auto& [key, value] : origin) {
        if (const std::string* other = target.find(key))
            (value == *other ? same : changed).push_back(tool::Json::array({key, value, *other}));
        else
            removed.push_back(tool::Json::array({key, value, ""}));
    }
    for (const auto& [key, value] : target)
        if (!origin.contains(key)) added.push_back(tool::Json::array({key, value, ""}));
    return tool::Json::array({same, changed, removed, added});
}

RepoCompare::HeaderPairs::HeaderPairs(const RepoCompare& owner_arg, PairList pairs, std::string result_path)
    : owner(owner_arg),
      sub_rpm_pairs(std::move(pairs)),
      repo_result_path(std::move(result_path)),
      answers(sub_rpm_pairs.size()),
      compare_failed(sub_rpm_pairs.size(), 0),
      result(owner_arg.work_path) {}

void RepoCompare::HeaderPairs::announce(size_t i) const {
    const auto& [origin, target] = sub_rpm_pairs[i];
    tool::logger().info("compare devel package between " + nevr_or_none(origin) + " and " + nevr_or_none(target));
}

void RepoCompare::HeaderPairs::compare_one(size_t i) {
    // An interrupted run starts no comparison in trees the interrupt is removing.
    tool::interrupt::stop_point();
    if (!announced) announce(i);
    const auto& [origin, target] = sub_rpm_pairs[i];
    // Every comparison runs on a core of the process's budget; its further parse jobs take
    // the cores no other pair holds, so the last big pair gets the cores the others left.
    tool::JobBudget::Lease core(tool::JobBudget::process());
    executor::ApiCompareExecutor executor(origin.get(), target.get());
    answers[i] = executor.compare();
    compare_failed[i] = executor.compare_failed;
}

// Merges pair i's records into the result and writes its files; pairs in index order.
void RepoCompare::HeaderPairs::keep(size_t i) {
    const auto& [origin, target] = sub_rpm_pairs[i];
    const RpmPtr& side = origin ? origin : target;
    if (!side) throw tool::ValueError("a package pair without packages has no source package");
    const std::string src_name = side->source_rpm().value_or("");
    // A comparison that failed compared nothing: filing its empty answer would read as "no
    // API change" (0) where the package's rows must read "NA".
    if (compare_failed[i]) return;
    // The records go to the run's store; the pair's own are dropped once its files are written.
    tool::Json pair_map = std::move(answers[i]);
    answers[i] = tool::Json();
    if (!pair_map.is_object()) pair_map = tool::Json::object();
    result.add(src_name, pair_map);
    if (pair_map.empty()) return;
    if (!tool::fs::usable_file_name(src_name)) {
        tool::logger().error("api result of " + nevr_or_none(side) +
                             " not written, unusable source package name: " + tool::py_repr(src_name));
        return;
    }
    tool::Json records = tool::Json::array();
    for (auto it = pair_map.begin(); it != pair_map.end(); ++it) records.push_back(std::move(it.value()));
    result::report::ReportGenerator writer(records,
                                           tool::ospath::join(repo_result_path, "api_result/" + src_name + ".json"),
                                           tool::ospath::join(repo_result_path, "api_result/" + src_name + ".csv"));
    owner.writing([&] { writer.generate_api_file(kApiHeader); });
}

void RepoCompare::HeaderPairs::announce_all() {
    for (size_t i = 0; i < sub_rpm_pairs.size(); ++i) announce(i);
    announced = true;
}

std::vector<std::uint64_t> RepoCompare::header_work(const PairList& header_pairs) const {
    // A pair's parses grow with its headers far more than with its package's size (hundreds
    // of small generated headers outweigh one big library): the most headers start first,
    // so that no such pair is left to run alone at the end.
    const auto origin_headers = repo_origin->listed_header_counts();
    const auto target_headers = repo_target->listed_header_counts();
    std::vector<std::uint64_t> headers(header_pairs.size(), 0);
    for (size_t i = 0; i < header_pairs.size(); ++i) {
        const auto& [origin, target] = header_pairs[i];
        if (origin)
            if (auto it = origin_headers.find(origin->name()); it != origin_headers.end()) headers[i] += it->second;
        if (target)
            if (auto it = target_headers.find(target->name()); it != target_headers.end()) headers[i] += it->second;
    }
    return headers;
}

void RepoCompare::HeaderPairs::run(unsigned jobs) {
    const size_t n = sub_rpm_pairs.size();
    // One pair after the other, each logged as it starts; in parallel the lines come first, as
    // the comparisons then run side by side.
    std::vector<std::vector<size_t>> chains(1);
    for (size_t i = 0; i < n; ++i) chains[0].push_back(i);
    if (jobs > 1 && n > 1) {
        announce_all();
        chains = pair_groups(sub_rpm_pairs, owner.header_work(sub_rpm_pairs));
    }
    // Each pair's files are written as soon as the pairs before it ended, while later pairs are
    // still compared; what is written and the first failure stay those of one pair at a time.
    if (auto failed = tool::OrderedTasks::run(
            jobs, n, chains, [&](size_t i) { compare_one(i); }, [&](size_t i) { keep(i); }))
        std::rethrow_exception(failed.error);
}

result::ApiRecords RepoCompare::hdrdiff(const PairList& sub_rpm_pairs, const std::string& repo_result_path) const {
    HeaderPairs pairs(*this, sub_rpm_pairs, repo_result_path);
    pairs.run(tool::settings::jobs("PAIR_JOBS"));
    return std::move(pairs.result);
}

std::unordered_set<const collector::BinaryRpm*> RepoCompare::pair_packages() const {
    std::unordered_set<const collector::BinaryRpm*> out;
    auto add = [&](const PkgMap& map) {
        for (const auto& [name, rpm] : map) out.insert(rpm.get());
    };
    for (const Repo* repo : {repo_origin.get(), repo_target.get()}) {
        add(repo->kernel_bin_rpms);
        for (int n = 0; n <= std::min(level, 3); ++n) add(repo->level_bin_rpms(n));
    }
    return out;
}

PairList RepoCompare::_get_same_pairs(const PkgMap* origin_dict, const PkgMap* target_dict) {
    if (!origin_dict) throw tool::TypeError("origin_dict must be a package map, not None");
    if (!target_dict) throw tool::TypeError("target_dict must be a package map, not None");
    PairList pairs;
    for (const auto& [name, rpm] : *origin_dict)
        if (const RpmPtr* other = target_dict->find(name)) pairs.emplace_back(rpm, *other);
    for (const auto& [name, rpm] : *origin_dict)
        if (!target_dict->contains(name)) pairs.emplace_back(rpm, nullptr);
    for (const auto& [name, rpm] : *target_dict)
        if (!origin_dict->contains(name)) pairs.emplace_back(nullptr, rpm);
    return pairs;
}

void RepoCompare::_generate_builtpkg_pairs() {
    builtpkg_pairs = PairList();
    for (auto& p : _get_same_pairs(&repo_origin->kernel_bin_rpms, &repo_target->kernel_bin_rpms))
        builtpkg_pairs->push_back(std::move(p));
    for (int n = 0; n <= 3; ++n) {
        if (level < n) continue;
        const std::string lv = "levle" + std::to_string(n);
        const PkgMap& origin = repo_origin->level_bin_rpms(n);
        tool::logger().info("origin " + lv + " packages num: " + std::to_string(origin.size()));
        const PkgMap& target = repo_target->level_bin_rpms(n);
        tool::logger().info("target " + lv + " packages num: " + std::to_string(target.size()));
        PairList pairs = _get_same_pairs(&origin, &target);
        for (auto& p : pairs) builtpkg_pairs->push_back(p);
        tool::logger().info(lv + " package pair: " + std::to_string(pairs.size()));
    }
}

executor::PairResult RepoCompare::do_compare(const RpmPtr& origin_rpm, const RpmPtr& target_rpm,
                                             const std::string& cmp_type, tool::repo::PrimaryDb* origin_parimay,
                                             tool::repo::PrimaryDb* target_parimay, int check_abi_level,
                                             const std::string& ov_release) {
    executor::BinCompare comparison(origin_rpm, target_rpm, cmp_type, check_abi_level);
    return comparison.compare(ov_release, origin_parimay, target_parimay);
}

int RepoCompare::run_compare() {
    ReportDir dir = make_report_dir();
    const std::string& repo_result_path = dir.path;
    // Until the run ends, an interrupt removes the unfinished report folder.
    std::optional<tool::interrupt::RemoveOnInterrupt> unfinished;
    if (dir.created && !dir.folder) unfinished.emplace(repo_result_path);
    result::report::WrittenFiles written;
    write_failed_ = false;
    try {
        return compare_into(repo_result_path);
    } catch (...) {
        // A report that could not be written whole is taken back: a web task's folder loses
        // only the files of this run. A run that ends before it wrote anything leaves no empty
        // report folder behind. The run's own failure is the one that goes on.
        try {
            if (write_failed_ && dir.created && dir.folder)
                tool::fs::remove_tree(repo_result_path);
            else if (write_failed_)
                written.remove_all();
            if (dir.created) remove_empty_dir(repo_result_path);
        } catch (...) {
        }
        throw;
    }
}

int RepoCompare::compare_into(const std::string& repo_result_path) {
    tool::Json group_comp_data = _group_comp();
    tool::Json sysctl_comp_data = _copm_kernel_configuration();
    tool::Json kabi_comp_data = tool::Json::object();

    // What the header comparisons unpack of a package serves that package's own comparison
    // below, as far as the room allows: it is not fetched and unpacked twice.
    collector::TreeRoom room(collector::TreeRoom::for_folder(work_path));
    KeptTrees kept;
    const auto compared = pair_packages();
    const unsigned jobs = tool::settings::jobs("PAIR_JOBS");
    // With more than one job the header pairs and the package pairs are tasks of one pool, so
    // that the longest of either starts first (a big library's ABI comparison while headers are
    // parsed); with one every comparison runs in turn, the header pairs first.
    const bool one_pool = jobs > 1;
    PairList kernel_pair;
    if (!repo_origin->kernel_src && !repo_target->kernel_src)
        tool::logger().info("no kernel header package in either repository, kernel header comparison skipped");
    else
        kernel_pair = {{repo_origin->kernel_src, repo_target->kernel_src}};
    HeaderPairs kernel_headers(*this, kernel_pair, repo_result_path);
    kept.keep(kernel_pair, compared, room);
    if (!one_pool) kernel_headers.run(jobs);

    const PkgMap& origin_devel = repo_origin->get_devel_rpms();
    const PkgMap& target_devel = repo_target->get_devel_rpms();
    PairList devel_rpm_pairs = _get_same_pairs(&origin_devel, &target_devel);
    HeaderPairs devel_headers(*this, check_api() ? devel_rpm_pairs : PairList(), repo_result_path);
    // What the rows link to: the development pairs' records merged per source package.
    result::ApiRecords& apidiffs = devel_headers.result;
    kept.keep(devel_headers.sub_rpm_pairs, compared, room);
    if (one_pool) {
        kernel_headers.announce_all();
        devel_headers.announce_all();
    } else {
        devel_headers.run(jobs);
        kept.stop_keeping();
    }
    // Header pairs are the first indices of the run below: every one is kept before any row,
    // which links its source package's records, is written.
    const size_t kernel_n = one_pool ? kernel_headers.sub_rpm_pairs.size() : 0;
    const size_t headers_n = one_pool ? kernel_n + devel_headers.sub_rpm_pairs.size() : 0;

    _generate_builtpkg_pairs();
    const std::string origin_file = database_file(repo_origin->comps_repo);
    const std::string target_file = database_file(repo_target->comps_repo);
    std::unique_ptr<RepoResultSink> repo_result = repo_result_factory()(repo_result_path, repo_origin->_repo_url,
                                                                        repo_target->_repo_url, arch);

    const PairList& pairs = *builtpkg_pairs;
    for (const auto& [origin, target] : pairs)
        tool::logger().info("compare package between " + nevr_or_none(origin) + " and " + nevr_or_none(target));

    std::vector<std::vector<size_t>> chains;
    if (one_pool) {
        PairList header_pairs = kernel_headers.sub_rpm_pairs;
        header_pairs.insert(header_pairs.end(), devel_headers.sub_rpm_pairs.begin(), devel_headers.sub_rpm_pairs.end());
        chains = pool_chains(header_pairs, header_work(header_pairs), pairs, jobs);
    } else {
        chains = pair_groups(pairs);
    }
    const size_t workers = std::max<size_t>(1, std::min<size_t>(jobs, chains.size()));
    // SQLite handles stay on their thread: each worker opens the two primaries read-only.
    std::vector<std::unique_ptr<tool::repo::PrimaryDb>> origin_dbs(workers), target_dbs(workers);
    std::vector<std::optional<executor::PairResult>> results(pairs.size());
    auto compare_pair = [&](size_t i, size_t worker) {
        // A pair is a busy core of the run's budget; its ABI comparisons take further ones only
        // while some are free.
        tool::JobBudget::Lease core(tool::JobBudget::process());
        KeptTrees::stop_keeping(pairs[i]);
        if (!origin_file.empty() && !origin_dbs[worker])
            origin_dbs[worker] = std::make_unique<tool::repo::PrimaryDb>(origin_file);
        if (!target_file.empty() && !target_dbs[worker])
            target_dbs[worker] = std::make_unique<tool::repo::PrimaryDb>(target_file);
        results[i] = do_compare(pairs[i].first, pairs[i].second, tool::CMP_TYPE_REPOSITORY, origin_dbs[worker].get(),
                                target_dbs[worker].get(), check_abi_level, repo_target->ov_release);
    };
    std::vector<std::exception_ptr> errors(pairs.size());

    // A failed pair still gets its row: "NA" verdicts and the failure, so one bad package does
    // not cost the results of all the others. The run then fails with the first failure.
    auto write_row = [&](size_t i) {
        PkgRecordArgs record;
        const RpmPtr& origin = pairs[i].first;
        const RpmPtr& target = pairs[i].second;
        const RpmPtr& named = origin ? origin : target;
        record.name = named->name();
        record.category_level = named->category_level();
        if (origin) record.origin_rpm = origin->vrd();
        if (target) record.target_rpm = target->vrd();
        if (errors[i]) {
            const std::optional<std::string> source = named->source_rpm();
            record.raw_data = tool::Json{{"source_rpm", source ? tool::Json(*source) : tool::Json(nullptr)}};
            record.error = failure_record(errors[i]);
        } else {
            tool::Json& comp_data = results[i]->component_results;
            if (comp_data.is_object() && comp_data.contains("ksymdiff") && tool::py_truth(comp_data["ksymdiff"]))
                kabi_comp_data = comp_data["ksymdiff"];
            // A side compared without its debug package says why, as its ABI answer may differ.
            tool::Json debug_errors = tool::Json::object();
            if (origin && origin->debuginfo_error) debug_errors["origin"] = *origin->debuginfo_error;
            if (target && target->debuginfo_error) debug_errors["target"] = *target->debuginfo_error;
            if (!debug_errors.empty() && comp_data.is_object()) comp_data["debuginfo_error"] = std::move(debug_errors);
            // The row is written once: its document moves into the report.
            record.raw_data = std::move(comp_data);
        }
        results[i].reset();
        writing([&] { repo_result->parse_result(record, apidiffs); });
    };
    auto write_summary = [&](std::vector<std::exception_ptr>::const_iterator first_failure) {
        if (first_failure != errors.end()) repo_result->set_run_error(failure_record(*first_failure));
        writing([&] { repo_result->parse_mirrorset(true, std::nullopt); });

        tool::Json env = tool::Json::object();
        env["group_comp_data"] = std::move(group_comp_data);
        env["sysctl_comp_data"] = std::move(sysctl_comp_data);
        env["kabi_comp_data"] = std::move(kabi_comp_data);
        result::report::ReportGenerator env_writer(env, tool::ospath::join(repo_result_path, "repo_env.json"),
                                                   tool::ospath::join(repo_result_path, "repo_env.html"));
        writing([&] {
            env_writer.generate_repo_env_file(tool::Json(repo_origin->kernel_ver), tool::Json(repo_target->kernel_ver));
        });
        // Last, so the archive holds the whole report.
        writing([&] { repo_result->zip_repo_result(); });
    };

    // The first failure of writing the report, if any: rows after it are not written.
    std::exception_ptr write_error;
    auto try_write_row = [&](size_t i) {
        try {
            write_row(i);
        } catch (...) {
            write_error = std::current_exception();
        }
    };
    // Unpacked trees are removed beside the comparisons (and the summary), which would
    // otherwise wait on the disk for every file of every tree; all are gone when this returns.
    std::optional<collector::UnpackDir::BackgroundRemoval> removal;
    if (jobs > 1 && chains.size() > 1) removal.emplace(std::min(jobs, 8u));
    // Rows are written in index order as their pairs end, while later pairs are compared, so
    // the report is nearly done when the last comparison ends; what is written and the first
    // failure stay those of writing after all comparisons, which is what one job does.
    const tool::OrderedTasks::Failure failed = tool::OrderedTasks::run(
        jobs, headers_n + pairs.size(), chains,
        [&](size_t i) {
            if (i < kernel_n) return kernel_headers.compare_one(i);
            if (i < headers_n) return devel_headers.compare_one(i - kernel_n);
            i -= headers_n;
            tool::interrupt::stop_point();
            try {
                compare_pair(i, tool::OrderedTasks::worker());
            } catch (...) {
                errors[i] = std::current_exception();
            }
        },
        [&](size_t i) {
            if (i < kernel_n) return kernel_headers.keep(i);
            if (i < headers_n) return devel_headers.keep(i - kernel_n);
            // An interrupted run writes no report into a folder the interrupt is removing.
            tool::interrupt::stop_point();
            if (!write_error) try_write_row(i - headers_n);
        },
        /*work_first=*/true);
    // Only a header pair's failure comes out: the run ends with it and no row, as when the
    // header comparisons ran before every package pair.
    if (failed) std::rethrow_exception(failed.error);
    origin_dbs.clear();
    target_dbs.clear();
    const auto first_failure = std::find_if(errors.begin(), errors.end(), [](const auto& e) { return bool(e); });
    tool::interrupt::stop_point();
    if (first_failure == errors.end()) {
        if (write_error) std::rethrow_exception(write_error);
        write_summary(first_failure);
        tool::logger().info("scan arch: " + arch + ", report file dir: " + repo_result_path);
        return 0;
    }
    try {
        if (write_error) std::rethrow_exception(write_error);
        write_summary(first_failure);
    } catch (const std::exception& e) {
        // The pair's failure is the one the run reports; this one is only logged.
        tool::logger().error("repo report of the failed run not written: " + std::string(e.what()));
    }
    std::rethrow_exception(*first_failure);
}

}  // namespace mirrorcompare
