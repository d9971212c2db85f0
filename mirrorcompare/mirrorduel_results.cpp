#include <mutex>
#include <stdexcept>

#include "mirrorcompare/mirrorduel.hpp"

namespace mirrorcompare {

namespace {

// The repository result records are bound here once they are part of the build.
std::unique_ptr<RepoResultSink> unavailable_results(const std::string&, const std::string&, const std::string&,
                                                    const std::string&) {
    throw std::logic_error("repository result records are not part of this build");
}

std::mutex factory_mu;
RepoResultFactory& factory_slot() {
    static RepoResultFactory factory = unavailable_results;
    return factory;
}

}  // namespace

void set_repo_result_factory(RepoResultFactory factory) {
    std::lock_guard lk(factory_mu);
    factory_slot() = factory ? std::move(factory) : RepoResultFactory(unavailable_results);
}

const RepoResultFactory& repo_result_factory() {
    std::lock_guard lk(factory_mu);
    return factory_slot();
}

}  // namespace mirrorcompare
