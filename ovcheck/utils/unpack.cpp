/*
 * Lists the ELF and jar files of an application given as a package or archive file, a directory,
 * or the name of an installed package. UnPackApp::get picks the route, and each route fills one
 * list per entry of check_form in a JSON object. The file route extracts into temp_dir and then
 * walks it with get_type_list, as the directory route does with its input; the installed route
 * takes its paths from rpm's file list instead.
 */
#include "ovcheck/utils/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "collector/pathglob.hpp"
#include "ovcheck/utils/common.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/filekind.hpp"
#include "ovcheck/utils/utils.hpp"
#include "tool/archive/extract.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/regular.hpp"

namespace ovcheck {

namespace {

// lstat does not follow links, so a link is no plain file and the walk lists targets under their
// own names alone.
bool is_plain_file(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The walk root as results show it: "." components dropped, "" for a path of "." only.
std::string shown_root(const std::string& path) {
    // "./a//b/." becomes "a/b" and "/" stays "/". ".." components are kept, as dropping them could
    // name another folder.
    std::vector<std::string> kept;
    for (auto& comp : tool::py_split(path, "/"))
        if (!comp.empty() && comp != ".") kept.push_back(comp);
    std::string joined = tool::py_join(kept, "/");
    return path.starts_with("/") ? "/" + joined : joined;
}

// The set answers whether a path was seen, the vector keeps the order of first appearance.
class UniqueList {
public:
    void add(const std::string& path) {
        if (seen_.insert(path).second) items_.push_back(path);
    }
    tool::Json json() const { return tool::Json(items_); }

private:
    std::unordered_set<std::string> seen_;
    std::vector<std::string> items_;
};

std::vector<std::string> lines_of(const std::string& out) { return tool::py_split(out, "\n"); }

std::vector<std::string> output_lines(const std::string& out) {
    // Splitting "a\nb\n" leaves an empty third element, and empty output leaves a single empty
    // one; dropping it gives two lines and none.
    auto lines = lines_of(out);
    if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final line break
    return lines;
}

}  // namespace

// The keys become the keys of the result. For "jar" the MIME type alone decides, without a look at
// the name, and mime_in lets "application/java-archive" through as zip.
UnPackBase::UnPackBase(std::string temp_dir_) : temp_dir(std::move(temp_dir_)) {
    check_form = {{"elf", {"application/x-sharedlib", "application/x-executable", "application/x-pie-executable"}},
                  {"jar", {"application/zip"}}};
}

// The reference points into check_form, so it is valid as long as this object lives and the table
// is unchanged. An unlisted kind throws KeyError.
const std::vector<std::string>& UnPackBase::types_of(const std::string& check_type) const {
    for (auto& [key, types] : check_form)
        if (key == check_type) return types;
    throw tool::KeyError(check_type);
}

std::vector<std::string> UnPackBase::get_type_list(const std::string& path, const std::string& check_type) const {
    const auto& types = types_of(check_type);
    std::string root = shown_root(path);
    // An empty root stands for the current directory, which needs a real name to be opened and
    // walked.
    std::string walk_root = root.empty() ? std::string(".") : root;
    UniqueList found;
    // Each file is typed through a descriptor opened below the folder given: a folder inside
    // exchanged for a link meanwhile never leads the typing elsewhere.
    const tool::fs::Fd top(::open(walk_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // "/" already ends in a slash; adding another would make the prefix "//".
    const std::string lead = walk_root == "/" ? walk_root : walk_root + "/";
    collector::pathglob::walk(walk_root, [&](const std::string& dir, const std::vector<std::string>& files) {
        for (const auto& name : files) {
            std::string full = dir + "/" + name;
            if (!is_plain_file(full)) continue;
            // If the folder could not be opened, each file is passed over and the result is an
            // empty list, not an error.
            if (!top || !full.starts_with(lead)) continue;
            std::string_view rel = std::string_view(full).substr(lead.size());
            // The lookup below top needs a relative name. For the root "/" and the directory "/",
            // full is "//a" and the rest "/a", which becomes "a"; min covers a rest without any
            // other character.
            rel.remove_prefix(std::min(rel.find_first_not_of('/'), rel.size()));
            const tool::fs::Fd fd = tool::fs::open_regular_below(top.get(), rel,
                                                                 tool::fs::chase_beneath | tool::fs::chase_no_symlinks);
            if (!fd || !mime_in(get_filetype(fd.get(), full), types)) continue;
            // Walking "." yields "./lib/a.so"; cutting two characters shows it as "lib/a.so", in
            // line with the root the caller gave.
            found.add(root.empty() ? full.substr(2) : full);
        }
    });
    return found.json().get<std::vector<std::string>>();
}

// Nothing is extracted on this route; temp_dir is merely handed to the base.
CheckObjDict UnPackDir::get(const std::string& inpath, const std::string& temp_dir) {
    UnPackDir self(temp_dir);
    CheckObjDict result = CheckObjDict::object();
    for (auto& [key, types] : self.check_form) result[key] = self.get_type_list(inpath, key);
    return result;
}

// Maps a MIME type to the member function that unpacks it. _unpack_app compares types exactly, so
// a new format needs its own entry here.
UnPackFile::UnPackFile(std::string temp_dir_) : UnPackBase(std::move(temp_dir_)) {
    mime_type_dict = {{"application/x-rpm", &UnPackFile::rpm},
                      {"application/gzip", &UnPackFile::tar},
                      {"application/x-tar", &UnPackFile::tar},
                      {"application/zip", &UnPackFile::zip_},
                      // What libmagic reports for archives made by `jar`.
                      {"application/java-archive", &UnPackFile::zip_}};
}

std::optional<std::string> UnPackFile::_unpack_app(const std::string& inpath) {
    // The file is opened once, and both typing and unpacking use this descriptor, so a file
    // swapped in at the path meanwhile is not mixed in.
    const tool::fs::Fd fd = tool::fs::open_regular(inpath);
    // libmagic types a link as a link, which no unpacker takes.
    if (!fd && errno == ELOOP) throw NotSuppordError("无法识别或不支持的文件类型" + inpath);
    // errno has to be read straight after the open, before another call can change it. Other
    // failures give nothing, which get turns into a TypeError.
    if (!fd) return std::nullopt;
    std::string mime = get_filetype(fd.get(), inpath);
    auto it = std::find_if(mime_type_dict.begin(), mime_type_dict.end(),
                           [&](const auto& entry) { return entry.first == mime; });
    if (mime.empty() || it == mime_type_dict.end()) throw NotSuppordError("无法识别或不支持的文件类型" + inpath);
    (this->*(it->second))(fd.get(), inpath);
    return temp_dir;
}

void UnPackFile::rpm(int fd, const std::string& inpath) {
    try {
        tool::extract_rpm_payload(fd, inpath, temp_dir);
    } catch (const tool::ExtractError& e) {
        // Rethrown as a CheckError kind, since that is what the check driver catches.
        throw ShellException(e.what());
    }
}

void UnPackFile::tar(int fd, const std::string& inpath) {
    // Member names come from the archive, so the extractor is asked to drop parent components and
    // skip links leading outward; get_type_list later looks for results below temp_dir.
    tool::extract_archive(fd, inpath, temp_dir, {.drop_parent_components = true, .skip_outward_links = true});
}

void UnPackFile::zip_(int fd, const std::string& inpath) {
    tool::extract_archive(fd, inpath, temp_dir, {.drop_parent_components = true, .skip_outward_links = true});
}

CheckObjDict UnPackFile::get(const std::string& inpath, const std::string& temp_dir) {
    UnPackFile self(temp_dir);
    auto unpacked = self._unpack_app(inpath);
    if (!unpacked) throw tool::TypeError("no application file to unpack: " + inpath);
    CheckObjDict result = CheckObjDict::object();
    // The tree is walked once per kind, so files are opened and typed again for each.
    for (auto& [key, types] : self.check_form) result[key] = self.get_type_list(*unpacked, key);
    return result;
}

bool UnPackInstalledRPM::is_installed_rpm(const std::string& pkg_name) const {
    auto lines = output_lines(run_command({"rpm", "-qa"}));
    // rpm -qa prints name, version, release and architecture, and the whole line must match:
    // "bash-5.1-2.x86_64" can be found, "bash" alone cannot.
    return std::find(lines.begin(), lines.end(), pkg_name) != lines.end();
}

std::vector<std::string> UnPackInstalledRPM::get_installed_rpm_file_list(const std::string& inpath,
                                                                         const std::string& check_type) const {
    const auto& types = types_of(check_type);
    UniqueList found;
    // "--" keeps a name starting with a dash from being read as an option. The list also holds
    // directories and files since deleted, which isfile drops.
    for (auto& line : output_lines(run_command({"rpm", "-ql", "--", inpath})))
        if (tool::ospath::isfile(line) && check_filetype(line, types)) found.add(line);
    return found.json().get<std::vector<std::string>>();
}

CheckObjDict UnPackInstalledRPM::get(const std::string& inpath, const std::string& temp_dir) {
    UnPackInstalledRPM self(temp_dir);
    // Checked first, so that an unknown name is an error and not an empty result.
    if (!self.is_installed_rpm(inpath)) throw NotInstalledError("rpm package " + inpath + " dose not installed");
    CheckObjDict result = CheckObjDict::object();
    for (auto& [key, types] : self.check_form) result[key] = self.get_installed_rpm_file_list(inpath, key);
    return result;
}

CheckObjDict UnPackApp::get(const std::string& inpath, const std::string& outfile) {
    // What exists on disk goes first: a package name that is also a file or folder in the current
    // directory is taken as that path.
    if (tool::ospath::isfile(inpath)) return UnPackFile::get(inpath, outfile);
    if (tool::ospath::isdir(inpath)) return UnPackDir::get(inpath, outfile);
    return UnPackInstalledRPM::get(inpath, outfile);
}

}  // namespace ovcheck
