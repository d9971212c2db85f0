#pragma once
// Relative path patterns and the top-down directory walk the package collectors use.
//
// Pattern components are plain names, names with "*" wildcards, or "**" (the directory itself
// and every directory below it, pre-order, symbolic links to directories not entered). Plain
// and wildcard components before the last must name directories, following symbolic links,
// but never out of the root (see Links). Directory listings are read in byte order of the names
// so results do not depend on the file system. Unlistable directories contribute nothing.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace collector::pathglob {

/// Whether `name` fits `pattern`, where "*" stands for any run of characters (case-sensitive).
bool wildcard_match(std::string_view pattern, std::string_view name);

/// How the file tests read links below the root. `contained`: as the system does (host trees).
/// `package`: the root is the "/" of an unpacked package, so absolute targets resolve below it
/// and nothing of the host is looked at: what a package holds must not depend on the machine
/// that checks it. Either way a directory link is entered only when its real target stays inside
/// the root, so every produced path reads the same through the system as below the root; for a
/// package that is asked below the root alone (a link with an absolute target, or one that
/// climbs above the root, is not entered, whatever the host has there).
enum class Links { contained, package };

/// One reading of a tree: every real directory below `root` listed once (links are not entered),
/// each entry with its type as lstat gives it and, for a link, its target text. The queries below
/// that are given one answer from it for every path whose directories are real ones, and ask the
/// file system as without it for what lies behind a link: a package's inventories walk its tree
/// a dozen times, and each walk costs a listing per folder and a status per file. Valid while the
/// tree stays as it was read.
class TreeView {
public:
    struct Entry {
        std::string name;
        unsigned char type;  // DT_REG, DT_DIR, DT_LNK, ...; DT_UNKNOWN when it could not be read
    };
    explicit TreeView(const std::string& root);

    const std::string& root() const { return root_; }
    /// Whether `root` was a directory that could be opened.
    bool listed() const { return !dirs_.empty(); }
    /// The entries of the real directory `rel` ("" for the root) in byte order of their names;
    /// nullptr when `rel` is no directory reached through real directories alone.
    const std::vector<Entry>* dir(std::string_view rel) const;
    /// The entry `rel` names; nullptr when its folder is not one of dir()'s. `known` is set when
    /// its folder is one (so nullptr then means there is no such entry).
    const Entry* entry(std::string_view rel, bool& known) const;
    /// The target text of the link `rel` (an entry of type DT_LNK).
    const std::string* link_target(std::string_view rel) const;

private:
    void read(int fd, const std::string& rel, size_t depth);
    std::string root_;
    std::unordered_map<std::string, std::vector<Entry>> dirs_;
    std::unordered_map<std::string, std::string> links_;
};

/// Every path below `root` that `pattern` (relative, "/"-separated) produces, each once, as
/// `root` + "/" + the matched components, with "." components and doubled or trailing "/"
/// dropped from `root` (".." kept). Nothing when `root` is not a directory.
/// With a `view` of `root` (Links::package only), the listings and statuses come from it.
std::vector<std::string> match(const std::string& root, const std::string& pattern, Links links = Links::contained,
                               const TreeView* view = nullptr);

/// The file test: after following symbolic links as the system does, a regular file.
bool is_regular_file(const std::string& path);
/// The file test inside a package unpacked at `root`: `path` (a path `match` produced from
/// `root`) is a regular file with its links resolved below `root`.
bool is_regular_file(const std::string& root, const std::string& path, const TreeView* view = nullptr);
/// Whether `path` (a path `match` produced from `root`) is a link that the host would follow out
/// of `root` (an absolute target, or one that climbs above it), whatever lies there.
bool leads_out(const std::string& root, const std::string& path, const TreeView* view = nullptr);
/// Whether `path` (below `root`) is a symbolic link itself (os.path.islink).
bool is_link(const std::string& root, const std::string& path, const TreeView* view = nullptr);
/// The target text of the link `path` (below `root`); OSError when it is none.
std::string link_target(const std::string& root, const std::string& path, const TreeView* view = nullptr);

/// The entries of one walked directory: `dir` is the walk root joined with the relative
/// directory path; `files` are the names of its non-directory entries in listing order.
using WalkVisitor = std::function<void(const std::string& dir, const std::vector<std::string>& files)>;

/// Walks `root` top-down: each directory's non-directory entries (regular files, links to
/// files, dangling links, special files), then its subdirectories in listing order. Entries
/// that are directories when links are followed are never reported as files; links to
/// directories are not entered. A directory that cannot be listed is skipped. `links` decides
/// where a link's target is looked up when it is sorted into files and directories.
void walk(const std::string& root, const WalkVisitor& visit, Links links = Links::contained,
          const TreeView* view = nullptr);

}  // namespace collector::pathglob
