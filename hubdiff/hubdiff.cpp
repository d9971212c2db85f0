/*
 * Reports the links of a package whose targets are not among the given file paths, by looking each
 * one up in a hash set.
 */
#include "hubdiff/hubdiff.hpp"

#include <unordered_set>

namespace hubdiff {

std::pair<tool::Json, int> analyse_links(collector::BinaryRpm& target_rpm,
                                         const std::vector<std::string>& rpms_filelists) {
    tool::Json dangling = tool::Json::object();
    try {
        target_rpm.run();
        const std::unordered_set<std::string> installed(rpms_filelists.begin(), rpms_filelists.end());
        // The inventory is read between run() and clean().
        for (const auto& [link, target] : target_rpm.get_link_files())
            if (!installed.contains(target)) dangling[link] = target;
    } catch (...) {
        // A failing clean replaces the error on its way out.
        target_rpm.clean();
        throw;
    }
    // Stands outside the try block, so an error thrown here does not trigger a second clean.
    target_rpm.clean();
    const int flag = dangling.empty() ? 0 : 1;
    return {tool::Json{{"link_file", std::move(dangling)}}, flag};
}

}  // namespace hubdiff
