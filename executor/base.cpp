#include "executor/base.hpp"

namespace executor {

CompareExecutor::CompareExecutor(std::optional<std::string> origin_dist, std::optional<std::string> target_dist,
                                 std::optional<std::vector<std::string>> vrds)
    : origin_dist(std::move(origin_dist)), target_dist(std::move(target_dist)), vrds(std::move(vrds)) {}

std::string CompareExecutor::in_package_path(const std::string& full_path) const {
    size_t at = full_path.rfind(split_flag);
    return at == std::string::npos ? full_path : full_path.substr(at + split_flag.size());
}

}  // namespace executor
