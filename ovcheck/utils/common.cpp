/*
 * Reads file types, writes results as JSON, gathers package names and takes paths and RPM names
 * apart. Type questions all end in get_filetype, which asks collector::magicfile by path or by
 * open descriptor. The functions share no state, so they can be called in any order.
 */
#include "ovcheck/utils/common.hpp"

#include <algorithm>

#include "collector/magicfile.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/filekind.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyitem.hpp"
#include "tool/base/pyregex.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/filebeside.hpp"

namespace ovcheck {

bool is_check_provide_require(const std::string& inpath, bool is_installed_rpm) {
    // A file that exists is judged by its type alone; the flag counts only when there is no such
    // file.
    if (tool::ospath::isfile(inpath)) return get_filetype(inpath) == "application/x-rpm";
    return is_installed_rpm;
}

bool check_filetype(const std::string& inpath, const std::vector<std::string>& mine_type_list) {
    return mime_in(get_filetype(inpath), mine_type_list);
}

std::string get_filetype(const std::string& path) { return collector::magicfile::mime_type(path); }

std::string get_filetype(int fd, const std::string& path) { return collector::magicfile::mime_type(fd, path); }

void save_as_json(const std::string& outpath, const tool::Json& result) {
    tool::fs::write_replacing(outpath, tool::json_dumps(result), 0666);
}

std::vector<std::string> get_all_pkgs(const tool::Json& app_check_result) {
    std::vector<std::string> pkgs;
    for (const auto& record : app_check_result) {
        if (record.is_null() || record.empty()) continue;
        for (const auto& item : tool::json_getitem(record, "pkg_deps_list")) {
            const auto& infos = tool::json_getitem(item, "infos");
            // One origin entry among the infos is enough to drop the item. An item with empty
            // infos is kept, and a name found twice is listed twice.
            bool from_origin = std::any_of(infos.begin(), infos.end(), [](const tool::Json& info) {
                auto it = info.find("pkg_type");
                return it != info.end() && *it == "src_os";
            });
            if (!from_origin) pkgs.push_back(tool::json_getitem(item, "pkg_name").get<std::string>());
        }
    }
    return pkgs;
}

std::string pruge_elf_path(const std::string& path) {
    // The check driver makes its unpack directories in this temporary directory.
    const std::string tmp = tool::settings::system_path("/tmp");
    if (!path.starts_with(tmp)) return path;
    size_t cut = std::string::npos;
    int seen = 0;
    // Cuts behind the third slash, or behind the last one if there are fewer: "/tmp/a1/usr/bin/x"
    // becomes "./usr/bin/x" and "/tmp/x" becomes "./x".
    for (size_t i = 0; i < path.size() && seen < 3; ++i)
        if (path[i] == '/') {
            cut = i;
            ++seen;
        }
    return "./" + (cut == std::string::npos ? path : path.substr(cut + 1));
}

std::optional<tool::Json> parse_rpm_name(const std::string& rpm_name) {
    // Version and release hold no dash, so the last two dashes split the text and the name keeps
    // the rest: "foo-bar-1.2-3.el8.x86_64" gives foo-bar, 1.2, 3.el8 and x86_64.
    static const tool::PyRegex pattern(
        R"(^(?P<name>[^-]+(?:-[^-]+)*)-(?P<version>[^-]+)-(?P<release>[^-]+)\.(?P<arch>[^.-]+)$)");
    if (std::count(rpm_name.begin(), rpm_name.end(), '-') < 2) throw ArgsError("无效的rpm包名" + rpm_name);
    std::string text = rpm_name;
    if (text.ends_with(".rpm")) text.resize(text.size() - 4);
    // The pattern needs an architecture, so "foo-1-2" is read as "foo-1-2.noarch". Text with a dot
    // anywhere is left as it is.
    if (text.find('.') == std::string::npos) text += ".noarch";
    auto m = pattern.match(text);
    if (!m) return std::nullopt;
    tool::Json parts = tool::Json::object();
    parts["name"] = (*m)[1];
    parts["version"] = (*m)[2];
    parts["release"] = (*m)[3];
    parts["arch"] = (*m)[4];
    return parts;
}

}  // namespace ovcheck
