#pragma once
// Makes sure the release-pair data file is present before the database-mode checks run: fetched
// from the application-check repository when missing.
#include <optional>
#include <string>

#include "tool/base/argparse.hpp"

namespace ovcheck {

class DBManage {
public:
    DBManage();
    /// Whether an entry exists at conf().db_path; logs the finding.
    bool check() const;
    /// conf().db_path when present, else the path the download stored (nothing when its length
    /// check failed). An HTTPError becomes a logged DownloadError "db {} download error:{}".
    static std::optional<std::string> run();

    std::string db_name;
};

/// Adds `dbfetch` (release options as `appcheck`): runs DBManage::run and prints the path or
/// "None". On `ovcheck`'s own parser only.
void add_dbfetch_command(tool::argparse::SubParsers& subparser);
/// The options naming the release pair (target, origin, architecture) that every command
/// reading the release-pair data file takes.
void add_release_pair_arguments(tool::argparse::ArgumentParser& p);
/// The option naming where the release-pair data file is downloaded from.
void add_db_url_argument(tool::argparse::ArgumentParser& p);

}  // namespace ovcheck
