#pragma once
// Read access to a repository's primary metadata database: repomd.xml is fetched on every
// entry, the database itself once per file name into a cache directory shared by processes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "tool/mapping.hpp"
#include "tool/net/http.hpp"

namespace hubdiff {

/// The "primary_db" entry of a repomd.xml.
struct PrimaryMetadata {
    bool success = false;
    std::optional<std::string> check_sum;
    std::optional<std::string> location;
    std::optional<std::string> size;
    std::optional<std::string> time_stamp;
    /// The checksum of the compressed file and its size, when the index gives them.
    std::optional<tool::http::Checksum> digest;
    std::optional<unsigned long long> file_size;
};

/// The first element of `datas` whose "type" is "primary_db"; `success` false when none is.
PrimaryMetadata get_primary_metadata(const std::vector<pugi::xml_node>& datas);

/// True when a GET of `repo_url` itself answers 200; transfer failures pass through.
bool is_repo_available(const std::string& repo_url);

/// The scoped acquisition of the cached primary database of `repo_url`: constructing it fetches
/// repomd.xml, fills the cache in `db_dir` when needed and opens the connection; destroying it
/// (or close()) closes the connection, also while an exception leaves the caller's scope.
/// Failures it detects itself are BaseCustomException "1012".
class mirrorkeeper {
public:
    mirrorkeeper(const std::string& repo_url, const std::string& db_dir);
    ~mirrorkeeper();
    mirrorkeeper(mirrorkeeper&&) noexcept;
    mirrorkeeper& operator=(mirrorkeeper&&) noexcept;
    mirrorkeeper(const mirrorkeeper&) = delete;
    mirrorkeeper& operator=(const mirrorkeeper&) = delete;

    /// The open connection; DatabaseMisuseError once closed.
    tool::repo::SqliteConnection& conn();
    /// The uncompressed database file in use.
    const std::string& local_db() const { return local_db_; }
    /// Closes the connection; a second call does nothing.
    void close();

private:
    std::unique_ptr<tool::repo::SqliteConnection> conn_;
    std::string local_db_;
};

}  // namespace hubdiff
