#pragma once
// Fetches, from the configured repositories, the packages that ship the shared objects an
// application needs: downloads them in parallel, unpacks them and tells every file entry where
// its unpacked copy lies.
#include <optional>
#include <string>
#include <vector>

#include "ovcheck/app_check/repo_check/repo/pkgrecord.hpp"
#include "tool/base/pyjson.hpp"

namespace ovcheck {

/// The packages of a list of repositories, downloaded into and unpacked below one folder.
class Pkgfetch {
public:
    /// `temp_path`: the folder the packages go to, which the caller owns and removes.
    Pkgfetch(std::vector<std::string> repo_url_list, std::string temp_path)
        : repo_url_list(std::move(repo_url_list)), temp_path(std::move(temp_path)) {}

    /// `repo_url_list` must be a non-empty list of URL texts (ArgsError otherwise). The kept
    /// records, in repository order, with their files resolved. A failed download is dropped;
    /// a package that cannot be unpacked ends the call with ShellException.
    static RpmDict async_run(const tool::Json& repo_url_list, const std::vector<std::string>& solist,
                             const std::string& temp_path);

    /// The records of every repository of the list, a later repository's record replacing an
    /// earlier one of the same file name (it keeps the first one's place). Errors as
    /// Mirrorreader::fetch's.
    RpmDict get_rpmdict() const;
    /// The records holding a needed name, packages named "-devel-" left out.
    RpmDict filter_rpm(const RpmDict& rpmdict, const std::vector<std::string>& solist) const;
    /// Stops past `size` bytes when the primary gives the package's size.
    void download(const std::string& url, std::optional<unsigned long long> size = std::nullopt) const;
    /// Unpacks every "*.rpm" file of temp_path into temp_path, in name order.
    void extract() const;
    /// `items` with the unpacked copy (real_file, real_root) set on each entry whose path stays
    /// inside temp_path, links followed inside it only; the others are left unset. The entries
    /// are changed in place and handed back.
    std::vector<FileEntry> resolve(const std::vector<FileEntry>& items) const;
    /// Every record with its file entries resolved (resolve), in the same order.
    RpmDict format_rpmdict(const RpmDict& rpmdict) const;

    /// The repositories' addresses, in the order they are read.
    std::vector<std::string> repo_url_list;
    /// The folder the packages are downloaded into and unpacked in.
    std::string temp_path;
};

}  // namespace ovcheck
