#include "collector/pathglob.hpp"
#include "tool/ospath.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "tool/fs/chase.hpp"
#include "tool/pytext.hpp"
#include "tool/safetree.hpp"

namespace collector::pathglob {
namespace {

struct Entry {
    std::string name;
    unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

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
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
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
    Matcher(const std::string& root, std::vector<std::string> parts, Links links)
        : root_(root), shown_root_(tidy_root(root)), parts_(std::move(parts)), links_(links) {}

    std::vector<std::string> run() {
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
                bool exists = links_ == Links::package ? tool::stat_below(root_, next, st)
                                                       : ::stat(path.c_str(), &st) == 0;
                if (exists) emit(next);
                return;
            }
            unsigned char type = DT_UNKNOWN;
            if (enterable(next, type)) select(i + 1, next);
            return;
        }
        for (const Entry& e : list_dir(full(rel))) {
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
        for (const Entry& e : list_dir(full(rel))) {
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
    std::vector<std::string> out_;
    std::set<std::string> seen_;
};

/// `dir` + "/" + `name`, without a second "/" after a root of "/".
std::string child_of(const std::string& dir, const std::string& name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

/// Walks `dir`, which is `rel` below `root`.
void walk_dir(const std::string& root, const std::string& dir, const std::string& rel, Links links,
              const WalkVisitor& visit) {
    std::vector<std::string> files, dirs;
    for (const Entry& e : list_dir(dir)) {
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
    for (const std::string& d : dirs) walk_dir(root, child_of(dir, d), child(rel, d), links, visit);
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

std::vector<std::string> match(const std::string& root, const std::string& pattern, Links links) {
    std::vector<std::string> parts;
    for (auto& c : tool::py_split(pattern, "/"))
        if (!c.empty() && c != ".") parts.push_back(c);
    if (parts.empty()) return {};
    return Matcher(root, std::move(parts), links).run();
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

bool is_regular_file(const std::string& root, const std::string& path) {
    std::optional<std::string> rel = produced_rel(root, path);
    if (!rel) return false;
    // The directories of a produced path never lead out of the root, so only a link at its end
    // needs resolving.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode);
    return tool::stat_below(root, *rel, st) && S_ISREG(st.st_mode);
}

bool leads_out(const std::string& root, const std::string& path) {
    std::optional<std::string> rel = produced_rel(root, path);
    struct stat st;
    if (!rel || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return !tool::stat_below(root, *rel, st, tool::fs::chase_beneath) && errno == EXDEV;
}

void walk(const std::string& root, const WalkVisitor& visit, Links links) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    walk_dir(root, root, "", links, visit);
}

}  // namespace collector::pathglob
