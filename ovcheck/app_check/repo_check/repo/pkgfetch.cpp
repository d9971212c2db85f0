/*
 * Finds the packages that hold the wanted file names and points their file entries at unpacked
 * copies. async_run drives the steps in a fixed order: merge the records of all repositories,
 * filter them, download in parallel, unpack, then resolve the paths. The steps meet in temp_path,
 * where extract takes whatever packages the downloads left. The records are shared pointers, so
 * what filtering and resolving write to them shows in each dictionary that holds them.
 */
#include "ovcheck/app_check/repo_check/repo/pkgfetch.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "ovcheck/app_check/repo_check/repo/mirrorreader.hpp"
#include "ovcheck/utils/utils.hpp"
#include "tool/archive/extract.hpp"
#include "tool/base/ospath.hpp"
#include "tool/config/settings.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/net/http.hpp"
#include "tool/process/orderedtasks.hpp"

namespace ovcheck {

RpmDict Pkgfetch::async_run(const tool::Json& repo_url_list, const std::vector<std::string>& solist,
                            const std::string& temp_path) {
    // The emptiness test stands on its own because all_of is true for an empty list.
    bool usable = repo_url_list.is_array() && !repo_url_list.empty() &&
                  std::all_of(repo_url_list.begin(), repo_url_list.end(),
                              [](const tool::Json& u) { return u.is_string(); });
    if (!usable) throw ArgsError("参数repo_url_list无效:[]");
    Pkgfetch self(repo_url_list.get<std::vector<std::string>>(), temp_path);
    // Comes after the argument check, so a bad repository list is refused even when no library is
    // wanted; nothing has been fetched yet.
    if (solist.empty()) return {};
    RpmDict all = self.get_rpmdict();
    RpmDict kept = self.filter_rpm(all, solist);

    // Downloads run on a pool of one thread per processor (the setting TARNIXER_PKGFETCH_JOBS
    // bounds it; 1 downloads one after another); what a task raises is dropped. Unpacking waits
    // for all of them and goes in name order, so the result does not depend on the pool.
    std::vector<std::string> urls;
    // Parallel to urls: index k names the same package in both. The tasks only read them, so they
    // need no lock.
    std::vector<std::optional<unsigned long long>> sizes;
    for (auto& [key, record] : kept.items()) {
        urls.push_back(record->package_url);
        sizes.push_back(record->package_size);
    }
    tool::OrderedTasks::run(tool::settings::jobs("PKGFETCH_JOBS"), urls.size(), [&](size_t k) {
        try {
            self.download(urls[k], sizes[k]);
        } catch (...) {
        }
    });

    self.extract();
    return self.format_rpmdict(kept);
}

RpmDict Pkgfetch::get_rpmdict() const {
    RpmDict merged;
    for (const auto& url : repo_url_list) {
        RpmDict one = Mirrorreader::fetch(url);
        for (auto& [key, record] : one.items()) merged.put(key, record);
    }
    return merged;
}

RpmDict Pkgfetch::filter_rpm(const RpmDict& rpmdict, const std::vector<std::string>& solist) const {
    RpmDict kept;
    // has_file runs first and also notes its matches in the record, so even a package dropped here
    // for "-devel-" in its name, such as "zlib-devel-1.2-3.x86_64.rpm", has its used_filelists
    // filled.
    for (auto& [key, record] : rpmdict.items())
        if (record->has_file(solist) && key.find("-devel-") == std::string::npos) kept.put(key, record);
    return kept;
}

void Pkgfetch::download(const std::string& url, std::optional<unsigned long long> size) const {
    logger().debug("开始下载" + tool::http::url_for_display(url));
    auto path = Download::download(url, temp_path, size);
    logger().debug((path ? *path : std::string("None")) + "下载完成");
}

void Pkgfetch::extract() const {
    // The listing is taken once, before anything is unpacked, so an ".rpm" file that a payload
    // itself puts into temp_path is not unpacked in turn.
    std::vector<std::string> names = tool::fs::list_dir(temp_path);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (!name.ends_with(".rpm")) continue;
        std::string file = temp_path + "/" + name;
        try {
            tool::extract_rpm_payload(file, temp_path);
        } catch (const tool::ExtractError& e) {
            // The first package that fails ends the loop; those after it in name order stay
            // packed.
            throw ShellException(e.what());
        }
    }
}

std::vector<FileEntry> Pkgfetch::resolve(const std::vector<FileEntry>& items) const {
    const std::string root = tool::ospath::normpath(temp_path);
    std::vector<FileEntry> out;
    for (const auto& entry : items) {
        // The leading slash goes, since joining an absolute path would discard temp_path:
        // "/usr/lib64/libz.so.1" becomes "usr/lib64/libz.so.1".
        std::string rel = entry->file.empty() ? "" : entry->file.substr(1);
        std::string joined = tool::ospath::join(temp_path, rel);
        std::string norm = tool::ospath::normpath(joined);
        // Compares path text only. "/../x" normalises to a place outside, and "//etc/x" is still
        // absolute after losing one slash; both fail. The slash added to root keeps "/tmp/ab" from
        // counting as inside "/tmp/a", while a root of "/" already ends in one.
        bool inside = !tool::ospath::isabs(rel) && (norm == root || norm.starts_with(root == "/" ? root : root + "/"));
        // Links are invisible to the text comparison, so the path is also followed on disk. An
        // entry failing either test is still handed back, without a location.
        if (inside && resolve_within(temp_path, rel)) {
            entry->real_file = joined;
            entry->real_root = temp_path;
        }
        out.push_back(entry);
    }
    return out;
}

RpmDict Pkgfetch::format_rpmdict(const RpmDict& rpmdict) const {
    RpmDict out;
    for (auto& [key, record] : rpmdict.items()) {
        // Writes to the shared record itself, so the dictionary passed in sees the change too.
        record->filelists = resolve(record->filelists);
        out.put(key, record);
    }
    return out;
}

}  // namespace ovcheck
