// Writing chosen payload entries below a directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <unordered_set>

#include "ovdata/pkgreader.hpp"
#include "ovdata/pkgreader_internal.hpp"
#include "tool/archive/safetree.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/fs/chase.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/filebeside.hpp"

namespace ovdata {

namespace ospath = tool::ospath;
using detail::last_component;

namespace {

// Whether `candidate` (a real path) lies at or below `root` (a real path), component by component.
bool contained(const std::string& candidate, const std::string& root) {
    auto comps = [](const std::string& p) {
        std::vector<std::string> out;
        for (auto& c : tool::py_split(p, "/"))
            if (!c.empty()) out.push_back(c);
        return out;
    };
    auto c = comps(candidate), r = comps(root);
    return r.size() <= c.size() && std::equal(r.begin(), r.end(), c.begin());
}

[[noreturn]] void bad_path(const std::string& shown) { throw tool::ValueError("错误路径: " + shown); }

struct ExtractContext {
    std::string root;       // normalised absolute destination
    std::string root_real;  // its real path
    tool::SafeTree& tree;
    mode_t dir_mode;
    std::vector<std::string>* created;  // what this run made, for removal after a failure
};

std::optional<std::string> parent_dir(ExtractContext& ctx, const std::string& path) {
    auto pieces = tool::py_split(path, "/");
    pieces.pop_back();
    if (pieces.empty()) return std::nullopt;
    std::string parent = ctx.root;
    for (auto& p : pieces) parent = ospath::join(parent, p);
    parent = ospath::abspath(parent);
    if (!contained(tool::fs::real_path_lenient(parent), ctx.root_real)) bad_path(parent);
    if (!ospath::isdir(parent)) {
        std::string rel = ospath::relpath(parent, ctx.root);
        if (rel == ".." || rel.starts_with("../")) bad_path(parent);
        std::string sub;
        const auto comps = tool::py_split(rel, "/");
        for (size_t i = 0; i < comps.size(); ++i) {
            sub = sub.empty() ? comps[i] : sub + "/" + comps[i];
            const std::string abs = ctx.root + (ctx.root == "/" ? "" : "/") + sub;
            struct stat st;
            if (::lstat(abs.c_str(), &st) == 0) {
                // Links are left to the tree writer, which never follows them. Anything else
                // that is no directory fails as creating the directories would.
                if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
                if (i + 1 == comps.size()) throw tool::OSError(EEXIST, parent);
                throw tool::OSError(ENOTDIR, abs + "/" + comps[i + 1]);
            }
            ctx.tree.make_dir(sub, ctx.dir_mode);
            if (ctx.created) ctx.created->push_back(abs);
        }
    }
    return parent;
}

}  // namespace

std::optional<std::string> Pkgreader::make_parent_dirs(const std::string& root_dir, const std::string& path) {
    const std::string root = ospath::abspath(root_dir);
    tool::SafeTree tree(root);
    ExtractContext ctx{root, tool::fs::real_path_lenient(root), tree,
                       static_cast<mode_t>(0777 & ~tool::fs::process_umask()), nullptr};
    auto parent = parent_dir(ctx, path);
    tree.finish();
    return parent;
}

std::vector<std::string> Pkgreader::extract(const std::string& dest_dir,
                                            const std::optional<std::vector<std::string>>& paths) {
    const std::string dest = ospath::abspath(dest_dir);
    if (!ospath::isdir(dest)) throw FileNotFoundError(dest + " is not a directory");
    const std::vector<std::string> names = paths ? *paths : file_list();
    std::vector<std::string> result;
    if (names.empty()) return result;
    // Membership is decided by the listing itself (which a caller may have shortened), never
    // by walking the payload again.
    std::unordered_set<std::string> listed;
    for (const auto& h : file_holders()) listed.insert(h->name());

    tool::SafeTree tree(dest);
    std::vector<std::string> created;
    ExtractContext ctx{dest, tool::fs::real_path_lenient(dest), tree,
                       static_cast<mode_t>(0777 & ~tool::fs::process_umask()), &created};
    std::map<int64_t, std::string> group_written;  // hard-link group -> member written in this run
    try {
        for (const auto& name : names) {
            if (!listed.count(name)) continue;
            FileHolderPtr h = get_file_holder(name);
            if (!h) continue;
            // Devices and FIFOs are never made, so they get no parent directories either.
            if (tool::SafeTree::is_special(static_cast<mode_t>(h->mode()))) continue;
            auto parent = parent_dir(ctx, name);
            if (!parent) continue;  // no "/": the name has no place below the destination
            const std::string leaf = last_component(name);
            const std::string out = ospath::abspath(ospath::join(*parent, leaf));
            const bool link = h->is_symbol_link();
            const std::string real = link ? ospath::normpath(ospath::join(tool::fs::real_path_lenient(*parent), leaf))
                                          : tool::fs::real_path_lenient(out);
            if (!contained(real, ctx.root_real)) bad_path(out);
            const std::string rel = ospath::relpath(out, dest);
            if (rel == ".." || rel.starts_with("../")) bad_path(out);

            if (link) {
                if (!ospath::lexists(out)) {
                    tree.make_symlink(rel, *h->link_to());
                    created.push_back(out);
                    result.push_back(out);
                }
                continue;
            }
            const bool existed = ospath::lexists(out);
            auto written = h->link_group() >= 0 ? group_written.find(h->link_group()) : group_written.end();
            if (written != group_written.end()) {
                // Another member of the group was written in this run: link it, as cpio does,
                // instead of decoding the shared data a second time.
                tree.make_hardlink(rel, written->second);
                if (!existed) created.push_back(out);
            } else {
                tool::fs::Fd fd = tree.create_file(rel, static_cast<mode_t>(h->mode() & 07777));
                if (!existed) created.push_back(out);
                h->write_to_fd(fd.get(), out);
                fd.close(out);
                if (h->link_group() >= 0) group_written[h->link_group()] = rel;
            }
            result.push_back(out);
        }
        tree.finish();
    } catch (...) {
        for (auto it = created.rbegin(); it != created.rend(); ++it) tool::fs::remove_tree(*it);
        throw;
    }
    return result;
}

}  // namespace ovdata
