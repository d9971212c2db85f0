#include "collector/pathglob.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "tool/archive/safetree.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/regular.hpp"

namespace collector::pathglob {
namespace {

using Entry = TreeView::Entry;  // its type: d_type; DT_UNKNOWN when the file system does not say

bool by_name(const Entry& a, const Entry& b) { return a.name < b.name; }

/// The entries of `dir` in byte order of their names; nothing when it cannot be listed.
std::vector<Entry> list_dir(const std::string& dir) {
    std::vector<Entry> entries;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return entries;
    while (const dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), e->d_type});
    }
    std::sort(entries.begin(), entries.end(), by_name);
    return entries;
}

/// `view` when it is one of `root`.
const TreeView* of_root(const TreeView* view, const std::string& root) {
    return view && view->root() == root ? view : nullptr;
}

/// A listing from a view, or read from the file system where the view has none.
class Listing {
public:
    Listing(const TreeView* view, std::string_view rel, const std::string& path) {
        if (view) shared_ = view->dir(rel);
        if (!shared_) own_ = list_dir(path);
    }
    const std::vector<Entry>& entries() const { return shared_ ? *shared_ : own_; }

private:
    const std::vector<Entry>* shared_ = nullptr;
    std::vector<Entry> own_;
};

/// What a view says of the entry `rel`: its type (0 when there is no such entry), or nothing
/// when the view cannot tell (no view, a folder behind a link) or the entry is a link, whose
/// target only the file system can resolve.
std::optional<unsigned char> plain_type(const TreeView* view, std::string_view rel) {
    if (!view) return std::nullopt;
    bool known = false;
    const Entry* e = view->entry(rel, known);
    if (!known) return std::nullopt;
    if (!e) return 0;
    if (e->type == DT_LNK || e->type == DT_UNKNOWN) return std::nullopt;
    return e->type;
}

std::optional<std::string> physical_path(const std::string& path) {
    return tool::fs::real_path(path, tool::fs::RealPath::strict);
}

std::string child(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

/// `path` without "." components, doubled or trailing "/" (".." stays, as no link is read);
/// a leading "//" is kept. The empty text and "." give the empty text: children then carry no
/// "./" in front.
std::string tidy_root(const std::string& path) {
    std::string out;
    if (path.starts_with('/')) out = path.starts_with("//") && !path.starts_with("///") ? "//" : "/";
    bool first = true;
    for (const auto& comp : tool::py_split(path, "/")) {
        if (comp.empty() || comp == ".") continue;
        if (!first) out += "/";
        out += comp;
        first = false;
    }
    return out;
}

/// Whether `rel` (relative to `root`) names a directory once its links are followed as `links`
/// says; `path` is the same entry as the system names it.
bool is_dir_below(const std::string& root, const std::string& rel, const std::string& path, Links links) {
    struct stat st;
    if (links == Links::package) return tool::stat_below(root, rel, st) && S_ISDIR(st.st_mode);
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Matcher {
public:
    Matcher(const std::string& root, std::vector<std::string> parts, Links links, const TreeView* view)
        : root_(root), shown_root_(tidy_root(root)), parts_(std::move(parts)), links_(links), view_(view) {}

    std::vector<std::string> run() {
        if (view_) {
            // A view holds real folders only: no link on the way leaves the root to ask about.
            if (!view_->listed()) return {};
            select(0, "");
            return std::move(out_);
        }
        auto real = physical_path(root_);
        if (!real || !tool::ospath::isdir(root_)) return {};
        root_real_ = *real;
        select(0, "");
        return std::move(out_);
    }

private:
    std::string full(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

    /// A directory the match may descend into: a directory, and when reached through a link,
    /// one that stays inside the root.
    bool enterable(const std::string& rel, unsigned char type) {
        if (type == DT_DIR) return true;
        if (type != DT_LNK && type != DT_UNKNOWN) return false;
        if (links_ == Links::package) {
            if (auto known = plain_type(view_, rel)) return *known == DT_DIR;
            // Read below the root as the host reads it, without a look at anything outside.
            struct stat st;
            return tool::stat_below(root_, rel, st, tool::fs::chase_beneath) && S_ISDIR(st.st_mode);
        }
        std::string path = full(rel);
        if (!tool::ospath::isdir(path)) return false;
        if (type == DT_UNKNOWN && !tool::ospath::islink(path)) return true;
        auto real = physical_path(path);
        if (!real) return false;
        return *real == root_real_ || real->starts_with(root_real_ == "/" ? "/" : root_real_ + "/");
    }

    void emit(const std::string& rel) {
        // Produced paths carry the root in its tidy form; the file system is asked through root_.
        std::string path = shown_root_.empty()          ? (rel.empty() ? "." : rel)
                           : rel.empty()                ? shown_root_
                           : shown_root_.ends_with('/') ? shown_root_ + rel
                                                        : shown_root_ + "/" + rel;
        if (seen_.insert(path).second) out_.push_back(std::move(path));
    }

    /// Matches parts_[i..] inside the directory `rel` (relative to the root).
    void select(size_t i, const std::string& rel) {
        const std::string& part = parts_[i];
        bool last = i + 1 == parts_.size();
        if (part == "**") {
            if (last) {
                // A trailing "**" yields the directories themselves.
                each_dir(rel, [&](const std::string& d) { emit(d); });
            } else {
                each_dir(rel, [&](const std::string& d) { select(i + 1, d); });
            }
            return;
        }
        if (part.find('*') == std::string::npos) {
            std::string next = child(rel, part);
            std::string path = full(next);
            if (last) {
                struct stat st;
                std::optional<unsigned char> known = plain_type(view_, next);
                bool exists = known                      ? *known != 0
                              : links_ == Links::package ? tool::stat_below(root_, next, st)
                                                         : ::stat(path.c_str(), &st) == 0;
                if (exists) emit(next);
                return;
            }
            unsigned char type = DT_UNKNOWN;
            if (enterable(next, type)) select(i + 1, next);
            return;
        }
        const Listing listing(view_, rel, full(rel));
        for (const Entry& e : listing.entries()) {
            if (!wildcard_match(part, e.name)) continue;
            std::string next = child(rel, e.name);
            if (last)
                emit(next);
            else if (enterable(next, e.type))
                select(i + 1, next);
        }
    }

    /// `rel` itself, then every real subdirectory below it, pre-order.
    template <class F>
    void each_dir(const std::string& rel, F&& f) {
        f(rel);
        const Listing listing(view_, rel, full(rel));
        for (const Entry& e : listing.entries()) {
            std::string next = child(rel, e.name);
            bool is_dir = e.type == DT_DIR;
            if (e.type == DT_UNKNOWN) {
                struct stat st;
                is_dir = ::lstat(full(next).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir) each_dir(next, f);
        }
    }

    const std::string& root_;
    std::string shown_root_;
    std::string root_real_;
    std::vector<std::string> parts_;
    Links links_;
    const TreeView* view_;
    std::vector<std::string> out_;
    std::set<std::string> seen_;
};

/// `dir` + "/" + `name`, without a second "/" after a root of "/".
std::string child_of(const std::string& dir, const std::string& name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

/// Walks `dir`, which is `rel` below `root`.
void walk_dir(const std::string& root, const std::string& dir, const std::string& rel, Links links,
              const WalkVisitor& visit, const TreeView* view) {
    std::vector<std::string> files, dirs;
    const Listing listing(view, rel, dir);
    for (const Entry& e : listing.entries()) {
        std::string path = child_of(dir, e.name);
        if (e.type == DT_DIR) {
            dirs.push_back(e.name);
        } else if (e.type == DT_LNK || e.type == DT_UNKNOWN) {
            struct stat st;
            bool is_dir = is_dir_below(root, child(rel, e.name), path, links);
            if (!is_dir) {
                files.push_back(e.name);
            } else if (e.type == DT_UNKNOWN) {
                // Links to directories are directories of the listing but are never entered.
                if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(e.name);
            }
        } else {
            files.push_back(e.name);
        }
    }
    visit(dir, files);
    for (const std::string& d : dirs) walk_dir(root, child_of(dir, d), child(rel, d), links, visit, view);
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
    // Greedy "*" matching with one backtrack point: linear enough for file names.
    size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<std::string> match(const std::string& root, const std::string& pattern, Links links, const TreeView* view) {
    std::vector<std::string> parts;
    for (auto& c : tool::py_split(pattern, "/"))
        if (!c.empty() && c != ".") parts.push_back(c);
    if (parts.empty()) return {};
    return Matcher(root, std::move(parts), links, links == Links::package ? of_root(view, root) : nullptr).run();
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

/// `path` (a path `match` produced from `root`) relative to `root`; nothing when it is none.
std::optional<std::string> produced_rel(const std::string& root, const std::string& path) {
    std::string shown = tidy_root(root);
    if (shown.empty()) return path;
    if (path == shown) return std::string();
    std::string prefix = shown.ends_with('/') ? shown : shown + "/";
    if (!path.starts_with(prefix)) return std::nullopt;
    return path.substr(prefix.size());
}

}  // namespace

bool is_regular_file(const std::string& root, const std::string& path, const TreeView* view) {
    std::optional<std::string> rel = produced_rel(root, path);
    if (!rel) return false;
    if (auto known = plain_type(of_root(view, root), *rel)) return *known == DT_REG;
    // The directories of a produced path never lead out of the root, so only a link at its end
    // needs resolving.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode);
    return tool::stat_below(root, *rel, st) && S_ISREG(st.st_mode);
}

bool leads_out(const std::string& root, const std::string& path, const TreeView* view) {
    std::optional<std::string> rel = produced_rel(root, path);
    if (rel && plain_type(of_root(view, root), *rel)) return false;  // no link
    struct stat st;
    if (!rel || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return !tool::stat_below(root, *rel, st, tool::fs::chase_beneath) && errno == EXDEV;
}

bool is_link(const std::string& root, const std::string& path, const TreeView* view) {
    if ((view = of_root(view, root))) {
        if (std::optional<std::string> rel = produced_rel(root, path)) {
            bool known = false;
            const Entry* e = view->entry(*rel, known);
            if (known && (!e || e->type != DT_UNKNOWN)) return e && e->type == DT_LNK;
        }
    }
    return tool::ospath::islink(path);
}

std::string link_target(const std::string& root, const std::string& path, const TreeView* view) {
    if ((view = of_root(view, root))) {
        if (std::optional<std::string> rel = produced_rel(root, path))
            if (const std::string* target = view->link_target(*rel)) return *target;
    }
    return tool::fs::read_link(path);
}

void walk(const std::string& root, const WalkVisitor& visit, Links links, const TreeView* view) {
    view = links == Links::package ? of_root(view, root) : nullptr;
    if (view) {
        if (!view->listed()) return;
    } else {
        struct stat st;
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    }
    walk_dir(root, root, "", links, visit, view);
}

namespace {

// Deeper than any path the system takes ("a/" per level): a hostile tree ends here, and what
// lies deeper is asked of the file system.
constexpr size_t kMaxViewDepth = PATH_MAX / 2;

}  // namespace

TreeView::TreeView(const std::string& root) : root_(root) {
    const tool::fs::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) read(fd.get(), "", 0);
}

void TreeView::read(int fd, const std::string& rel, size_t depth) {
    std::vector<tool::fs::DirEntry> listed;
    tool::fs::list_dir_at(fd, listed);  // what could be read counts, as for a listing by name
    std::vector<Entry>& entries = dirs_[rel];
    entries.reserve(listed.size());
    for (auto& e : listed) {
        unsigned char type = e.type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
        }
        if (type == DT_LNK) {
            std::string target;
            if (tool::fs::read_link_at(fd, e.name.c_str(), target) == 0)
                links_.emplace(child(rel, e.name), std::move(target));
        }
        entries.push_back({std::move(e.name), type});
    }
    std::sort(entries.begin(), entries.end(), by_name);
    if (depth >= kMaxViewDepth) return;
    for (const Entry& e : entries) {
        if (e.type != DT_DIR) continue;
        const tool::fs::Fd sub(::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) read(sub.get(), child(rel, e.name), depth + 1);
    }
}

const std::vector<Entry>* TreeView::dir(std::string_view rel) const {
    auto it = dirs_.find(std::string(rel));
    return it == dirs_.end() ? nullptr : &it->second;
}

const Entry* TreeView::entry(std::string_view rel, bool& known) const {
    known = false;
    const size_t slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return nullptr;
    const std::vector<Entry>* d = dir(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
    if (!d) return nullptr;
    known = true;
    auto it = std::lower_bound(d->begin(), d->end(), name,
                               [](const Entry& e, std::string_view n) { return e.name < n; });
    return it != d->end() && it->name == name ? &*it : nullptr;
}

const std::string* TreeView::link_target(std::string_view rel) const {
    auto it = links_.find(std::string(rel));
    return it == links_.end() ? nullptr : &it->second;
}

}  // namespace collector::pathglob
