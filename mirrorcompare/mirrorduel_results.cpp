/*
 * Connects the comparison driver to the repository report: an adapter turns each record into a
 * report row and passes it, with the shared API records, to one report object that lives as long
 * as the adapter. The driver obtains the adapter through a replaceable factory held in a single
 * mutex-guarded slot, which starts out with the default.
 */
#include <mutex>

#include "mirrorcompare/mirrorduel.hpp"
#include "result/mirrorset.hpp"
#include "tool/config/settings.hpp"
#include "tool/net/http.hpp"

namespace mirrorcompare {

namespace {

// The repository result records: one RepoPkgrecord per pair, the report and its archive.
class RepoDataResults : public RepoResultSink {
public:
    RepoDataResults(const std::string& output_path, const std::string& origin_data, const std::string& target_data,
                    const std::string& arch)
        // The report shows the repositories without a user name or password.
        : data_(output_path, tool::http::url_for_display(origin_data), tool::http::url_for_display(target_data), arch) {
        data_.write_details_on(tool::settings::jobs("REPORT_JOBS"));
    }
    void parse_result(const PkgRecordArgs& record, result::ApiRecords& apidiffs) override {
        // The row gets its own heap copy of the raw data, so it does not depend on the caller's
        // record staying alive.
        result::RepoPkgrecord row(record.name, record.category_level, record.origin_rpm, record.target_rpm,
                                  std::make_shared<tool::Json>(record.raw_data));
        // Stays empty for a pair whose comparison succeeded.
        row.failure = record.error;
        data_.parse_result(row, apidiffs);
    }
    void parse_mirrorset(bool software_ret, const std::optional<std::string>& software_path) override {
        data_.parse_mirrorset(software_ret, software_path);
    }
    void zip_repo_result() override { data_.zip_repo_result(); }
    // A second call replaces the error kept by the first.
    void set_run_error(const tool::Json& error) override { data_.run_error = error; }

private:
    result::RepoData data_;
};

std::unique_ptr<RepoResultSink> default_results(const std::string& output_path, const std::string& origin_data,
                                                const std::string& target_data, const std::string& arch) {
    return std::make_unique<RepoDataResults>(output_path, origin_data, target_data, arch);
}

std::mutex factory_mu;
RepoResultFactory& factory_slot() {
    // Built on the first call, so static initialisers elsewhere can use it; callers hold
    // factory_mu.
    static RepoResultFactory factory = default_results;
    return factory;
}

}  // namespace

void set_repo_result_factory(RepoResultFactory factory) {
    std::lock_guard lk(factory_mu);
    // Calling an empty std::function throws std::bad_function_call, so the slot never stores one.
    factory_slot() = factory ? std::move(factory) : RepoResultFactory(default_results);
}

const RepoResultFactory& repo_result_factory() {
    std::lock_guard lk(factory_mu);
    return factory_slot();
}

}  // namespace mirrorcompare
