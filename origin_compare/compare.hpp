#pragma once
// The origin comparison: the latest builds of one tag on two Koji hubs, matched by package name
// and sorted into same version, different versions, only on hub one and only on hub two.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "tool/base/pyjson.hpp"

namespace origin_compare {

/// A failed read of a hub: only a message, and it never leaves OriginCompare.
class KojiHubError : public std::exception {
public:
    explicit KojiHubError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

/// Unset texts stand for options the command line left out; they show as "None".
using Text = std::optional<std::string>;

struct CompareResult {
    tool::Json result;  // "same_version", "diff_version", "only_in_one", "only_in_two"
    long long rpm_num_one = 0;
    long long rpm_num_two = 0;
};

class OriginCompare {
public:
    /// Reads both hubs, logs the summary and writes "origin_compare.json" into `output_path`
    /// (the working directory when empty). A hub without the tag or a timed-out hub call ends
    /// the process with status 2 (tool::SystemExit); other errors pass out unchanged.
    static void execute(const Text& url_one, const Text& url_two, const Text& tag, const Text& output_path);

    /// Hub one is read completely before hub two is contacted.
    CompareResult compare(const Text& url_one, const Text& url_two, const Text& tag);

private:
    /// The package records of the hub at `base_url` for `tag`, in the hub's order, and the
    /// number of RPM entries it reported. Throws KojiHubError.
    std::pair<tool::Json, long long> _get_repo_pkgs(const Text& base_url, const Text& tag);
    /// The first record of `data` whose "name" equals `name`; nothing when there is none.
    static const tool::Json* _get_pkg(const tool::Json& data, const tool::Json& name);
    /// The record's "nvr" with ".a." made "." in one left-to-right pass; nothing for no record.
    static std::optional<std::string> _fmt_loongarch(const tool::Json* pkg);
};

}  // namespace origin_compare
