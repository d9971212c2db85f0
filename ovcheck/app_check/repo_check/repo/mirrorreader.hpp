#pragma once
// Reads one repository's metadata (repodata/repomd.xml, primary, filelists) into package
// records keyed by package file name.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "ovcheck/app_check/repo_check/repo/markuptree.hpp"
#include "ovcheck/app_check/repo_check/repo/pkgrecord.hpp"
#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// One repository's reader; its records gather in `rpmdict`.
class Mirrorreader {
public:
    /// `repo_url` ends in "/"; nothing is fetched yet.
    explicit Mirrorreader(std::string repo_url) : repo_url(std::move(repo_url)) {}

    /// The records of the repository at `repo_url` (ending in "/"). Download, XML and missing-value
    /// errors (tool::KeyError) end it.
    static RpmDict fetch(const std::string& repo_url);

    /// The absolute URL of the data file of type `_type`, or nothing.
    std::optional<std::string> fetch_url_from_repomd(const std::optional<std::string>& _type = std::nullopt) const;
    /// The same with what the index says of the file's bytes (digest, size).
    std::optional<std::pair<std::string, Announced>> fetch_entry_from_repomd(const std::string& _type) const;
    /// Calls `visit` with each package mapping of the primary, in document order.
    void fetch_pkg_from_primary(const std::function<void(const tool::Json&)>& visit) const;
    /// Adds a record to `rpmdict` for each package of the primary (name, version, capabilities,
    /// location, size, source package); tool::KeyError for a missing value.
    void fetch_info_from_primary();
    /// Calls `visit` with each package mapping of the file lists, in document order.
    void fetch_pkg_from_filelists(const std::function<void(const tool::Json&)>& visit) const;
    /// Adds each listed file (folders left out) to its package's record: after
    /// fetch_info_from_primary, and tool::KeyError for a package the primary does not hold.
    void fetch_files_from_filelists();

    /// The repository's address.
    std::string repo_url;
    /// The records read so far, keyed by package file name.
    RpmDict rpmdict;

private:
    void walk_packages(const std::string& type, const char* root_key,
                       const std::function<void(const tool::Json&)>& visit) const;
};

}  // namespace ovcheck
