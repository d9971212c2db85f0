#pragma once
// The metadata of one RPM repository and of its debug-information repository: repomd.xml, local
// copies of the primary, filelists and other databases, the comps groups, and the debug package
// built from a source package.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector/symbolpkg.hpp"
#include "mirrorcompare/mirrormeta.hpp"
#include "tool/base/ordered_map.hpp"
#include "tool/config/conf.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"
#include "tool/mapping.hpp"
#include "tool/process/interrupt.hpp"
#include "tool/repo/cachefill.hpp"

namespace mirrorcompare {

/// A metadata file that came with another status than 200 or that its decoder refused: what()
/// is the text as before, `url` the file's URL as messages show it, so that the run can name it.
class MetadataFetchError : public tool::ValueError {
public:
    MetadataFetchError(std::string url, const std::string& text) : tool::ValueError(text), url(std::move(url)) {}
    std::string url;
};

/// File name of the repository index.
inline constexpr const char* REPOMD_STR = "repomd.xml";

class RepoDataManager {
public:
    /// Reads the index, the comps groups and the databases, and (outside ISO mode, `iso_arg`)
    /// the debug repository. `repo_url_arg` lies above the architecture folders, or in ISO mode
    /// is the local directory holding "repodata"; an empty `debug_repo` means
    /// `repo_url_arg`/`arch`/debug. The databases are cached in `work_dir_arg`.
    RepoDataManager(std::string repo_url_arg, const std::string& arch, std::string work_dir_arg, bool iso_arg = false,
                    const std::string& debug_repo = "");
    ~RepoDataManager();
    RepoDataManager(const RepoDataManager&) = delete;
    RepoDataManager& operator=(const RepoDataManager&) = delete;

    void init_meta_data();
    /// (status, body) of a URL; in ISO mode the local file's bytes with 200.
    std::pair<long, std::string> read_content(const std::string& uri);
    /// True when a GET of `url` (redirects followed) answers 200.
    bool is_repo_available(const std::string& url);
    /// True when a HEAD of `url` (redirects not followed) answers 200.
    bool is_remote_file_exists(const std::string& url);
    /// Closes the connections and removes the local files; lock files stay.
    void clean();

    void init_db_connections();
    /// Brings the database `local_db` into place: reused when present and large enough, else
    /// fetched from `download_url` and decompressed by `ext` under the lock `local_db_lock`.
    void init_db_file(const std::string& ext, const RepoMetaData& d, const std::string& local_db,
                      const std::string& local_db_lock, const std::string& local_file, const std::string& download_url);
    void init_comps_data();
    /// False when the debug index answers another status than 200.
    bool init_debug_meta_data();
    void init_debug_db_connections();
    /// The debug package built from the source package `src_rpm_name`, or nothing.
    std::unique_ptr<collector::DebugRpm> query_symbolpkg_by_src_name(const std::string& src_rpm_name);
    /// The debug package of the binary package `name` built from `src_rpm_name`: of that
    /// source's debug packages `<name>-debuginfo`, else `<source>-debuginfo`, else the one
    /// query_symbolpkg_by_src_name gives. The source's other debug packages become its
    /// companions, `<source>-debuginfo` first: they may ship the dwz files its objects refer
    /// to. A source with one debug package gets exactly that package, without companions.
    std::unique_ptr<collector::DebugRpm> query_symbolpkg_for_binary(const std::string& name,
                                                                    const std::string& src_rpm_name);

    tool::ConfValue verify_ssl;
    std::string repo_url;
    std::string repo_arch_url;
    std::string mirrorset_url;
    std::string mirrorset_md_url;
    tool::OrderedMap<RepoMetaData> mirrormetas;
    tool::OrderedMap<RepoMetaData> debug_mirrormetas;
    tool::OrderedMap<CompsGroup> comps_groups;
    std::string work_dir;
    tool::OrderedMap<std::unique_ptr<tool::repo::SqliteConnection>> connections;
    tool::OrderedMap<std::unique_ptr<tool::repo::SqliteConnection>> debug_connections;
    std::vector<std::string> local_files;
    std::vector<std::string> local_dbs;
    /// An interrupt removes the metadata files as clean() would.
    std::vector<std::unique_ptr<tool::interrupt::RemoveOnInterrupt>> interrupt_guards;
    /// The shared lock of each database in use (database path, lock), held until clean().
    std::vector<std::pair<std::string, std::shared_ptr<tool::fs::FileLock>>> db_locks;
    bool iso;
    std::string debug_repo_arch_url;
    std::string debug_mirrorset_url;
    std::string debug_mirrorset_md_url;

    /// The URL or path of a location read from metadata below `base`; BaseCustomException when
    /// it leads out of the repository.
    std::string location_url(const std::string& base, const std::string& location) const;
    /// The regular file `path` (repo_arch_url and a path below it) of a local repository, opened
    /// below the repository's folder: no link on the way leads out of it, a final one is never
    /// followed (any other path as must_open_regular opens it). OSError naming `path` otherwise.
    tool::fs::Fd open_local(const std::string& path);

private:
    // The database of each entry of local_files.
    std::vector<std::string> local_file_dbs_;
    // A local repository's folder, opened once as given; its files are read below it.
    tool::fs::Fd local_root_;
    // One database of `metas` into `target`; `suffix` is ".sqlite" or ".debug.sqlite".
    void open_databases(const tool::OrderedMap<RepoMetaData>& metas, const std::vector<std::string>& types,
                        const std::string& base_url, const std::string& suffix,
                        tool::OrderedMap<std::unique_ptr<tool::repo::SqliteConnection>>& target);
};

}  // namespace mirrorcompare
