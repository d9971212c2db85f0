/*
 * Unpacks an archive through libarchive into a destination directory. Both entry points end in
 * unpack, which makes the destination, opens a SafeTree on it and then reads the members in order,
 * creating files, directories and links through that tree. The Journal runs alongside: it must see
 * a path before the tree writes it, since only then can it tell new from existing. When anything
 * throws during the loop, the tree is dropped, the journal removes what was new, and the caller
 * gets an error.
 */
#include "tool/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tool/exception.hpp"
#include "tool/ospath.hpp"
#include "tool/pytext.hpp"
#include "tool/safetree.hpp"

namespace tool {

namespace {

// cpio -d makes the directories a payload does not list with the process's umask applied.
mode_t implicit_dir_mode() {
    // Worked out once and kept, so a later change of the umask is not seen. Reading it from /proc
    // avoids umask(), which can only report the value by changing it for the whole process.
    static const mode_t mode = [] {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Umask:", 0) == 0) {
                try {
                    // The field is octal: "0022" gives 0777 & ~022 = 0755. stoul skips the blank
                    // after the colon.
                    return static_cast<mode_t>(0777 & ~std::stoul(line.substr(6), nullptr, 8));
                } catch (const std::exception&) {
                    break;
                }
            }
        }
        // Reached when the file, the line or a readable number is lacking.
        return static_cast<mode_t>(0755);
    }();
    return mode;
}

// archive_read_free also closes the input, so leaving unpack by return or by exception releases
// both.
struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// rpm reads cpio only and insists on libarchive's RPM filter in front of it; any takes the formats
// libarchive knows.
enum class Kind { rpm, any };

// Which paths this unpack created, so a failure can remove exactly those.
class Journal {
public:
    // `made` is the topmost directory created for the destination. When it is set, removing it
    // undoes the whole unpack, so single paths are not recorded.
    Journal(std::string dest, std::optional<std::string> made)
        : dest_(std::move(dest)), made_(std::move(made)), dest_created_(made_.has_value()) {}

    // Called before member `rel` is written: creates the directories on its way that do not exist
    // yet (with cpio's default mode) and records the first path that did not exist.
    void before(SafeTree& tree, const std::string& rel) {
        size_t pos = 0;
        bool under_new = false;
        // Visits the parents from the top down: "a/b/c" gives "a", then "a/b". The last piece is
        // the member itself and is handled after the loop.
        while ((pos = rel.find('/', pos)) != std::string::npos) {
            std::string prefix = rel.substr(0, pos++);
            if (dirs_.contains(prefix)) continue;
            struct stat st;
            // lstat, so that a symbolic link on the way is not taken for the directory it points
            // to.
            if (::lstat(path(prefix).c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) return;  // the tree refuses to go through it
                dirs_.insert(prefix);
                continue;
            }
            // Other errors are left for the tree to meet when it writes the member.
            if (errno != ENOENT) return;
            tree.make_dir(prefix, implicit_dir_mode());
            dirs_.insert(prefix);
            // Only the topmost new directory is recorded, because removing it takes everything
            // below along.
            if (!under_new) record(prefix);
            under_new = true;
        }
        if (under_new || dest_created_) return;
        struct stat st;
        // A name that already existed is not recorded, so rollback never deletes it, even if the
        // member replaced it.
        if (::lstat(path(rel).c_str(), &st) != 0 && errno == ENOENT) record(rel);
    }

    void directory_written(const std::string& rel) { dirs_.insert(rel); }
    // The name may have been a directory before. Forgetting it makes the next member below it look
    // at the disk again instead of trusting the cache.
    void not_a_directory(const std::string& rel) { dirs_.erase(rel); }

    // Errors are swallowed here because this runs while another failure is being reported, and
    // that one must reach the caller.
    void rollback() noexcept {
        try {
            if (made_) {
                remove_tree(*made_);
                return;
            }
            // Newest first, the reverse of the order of creation.
            for (auto it = created_.rbegin(); it != created_.rend(); ++it) remove_tree(path(*it));
        } catch (...) {
        }
    }

private:
    std::string path(const std::string& rel) const { return dest_ + "/" + rel; }
    void record(const std::string& rel) {
        if (!dest_created_) created_.push_back(rel);
    }

    std::string dest_;
    std::optional<std::string> made_;
    bool dest_created_;
    std::vector<std::string> created_;
    std::unordered_set<std::string> dirs_;
};

// The member's name below the root; nothing for the root itself; refuses names that leave it.
std::optional<std::string> member_name(const char* raw) {
    std::string name = raw ? raw : "";
    auto clean = SafeTree::clean_name(name);
    if (clean) return clean;
    // clean_name gives nothing both for the root and for a refused name; a ".." piece tells them
    // apart. "./" passes as the root.
    for (auto& comp : py_split(name, "/"))
        if (comp == "..") throw UnsafeEntryError("refused archive member " + py_repr(name) + ": it leaves the destination");
    return std::nullopt;
}

// Blocks carry their own offsets, and pwrite puts them there, so gaps between the blocks of a
// sparse file stay holes. Warnings still deliver data and are accepted; only worse results throw.
void write_data(struct archive* a, int fd, const std::string& name) {
    const void* buf;
    size_t size;
    la_int64_t offset;
    for (;;) {
        int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return;
        if (r < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a) ? archive_error_string(a) : "read error");
        const char* p = static_cast<const char*>(buf);
        while (size > 0) {
            ssize_t w = ::pwrite(fd, p, size, offset);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw OSError(errno, name);
            }
            // After a short write the pointer, the rest and the offset move together, so the next
            // call goes on where this one stopped.
            p += w;
            size -= static_cast<size_t>(w);
            offset += w;
        }
    }
}

// Creates `dest` and its missing parents, as cpio -D does; returns the topmost directory made.
std::optional<std::string> make_dest(const std::string& dest) {
    // Filled from the deepest path upwards: for "/srv/a/b" with only "/srv" present it holds
    // "/srv/a/b", "/srv/a". Creation runs backwards through it, and the last element, "/srv/a", is
    // the topmost one made.
    std::vector<std::string> missing;
    std::string p = dest;
    while (!p.empty() && p != "/" && p != "." && !ospath::lexists(p)) {
        missing.push_back(p);
        std::string parent = ospath::dirname(p);
        if (parent == p) break;
        p = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted, as the directory may have appeared since the check.
        if (::mkdir(it->c_str(), implicit_dir_mode()) != 0 && errno != EEXIST) {
            int e = errno;
            // When the first mkdir fails nothing was made yet; later on, the topmost directory
            // made here has to go again.
            if (it != missing.rbegin()) remove_tree(missing.back());
            throw OSError(e, *it);
        }
    }
    if (missing.empty()) return std::nullopt;
    return missing.back();
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    int get() const { return fd_; }
    // Resets the number, so the destructor does not close a descriptor twice after an explicit
    // close.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A bare cpio file, compressed or not, would be read just as well as a package; only the filter
// chain shows that an RPM header was stripped in front of it.
bool has_rpm_filter(struct archive* a) {
    for (int i = 0; i < archive_filter_count(a); ++i)
        if (archive_filter_code(a, i) == ARCHIVE_FILTER_RPM) return true;
    return false;
}

ExtractSummary unpack(const std::string& file, const std::string& dest, Kind kind) {
    ArchivePtr a(archive_read_new());
    if (!a) throw ExtractError(file + ": out of memory");
    archive_read_support_filter_all(a.get());
    if (kind == Kind::rpm) {
        archive_read_support_format_cpio(a.get());
    } else {
        archive_read_support_format_all(a.get());
    }
    // fail and archive_error only build the exception; the caller throws it.
    auto fail = [&](const std::string& why) { return ExtractError(file + ": " + why); };
    auto archive_error = [&] {
        const char* s = archive_error_string(a.get());
        return fail(s ? s : "unreadable archive");
    };
    // Opened before the destination is touched, so an unreadable file leaves no directories
    // behind.
    if (archive_read_open_filename(a.get(), file.c_str(), 128 * 1024) != ARCHIVE_OK) throw archive_error();

    const std::string root = dest.empty() ? "." : dest;
    std::optional<std::string> made;
    std::optional<SafeTree> tree;
    try {
        made = make_dest(root);
        tree.emplace(root);
    } catch (const std::exception& e) {
        // The journal does not exist yet, so this step cleans up for itself. `made` is set here
        // only if make_dest succeeded and opening the tree failed.
        if (made) remove_tree(*made);
        throw fail(e.what());
    }
    Journal journal(root, made);
    ExtractSummary summary;
    // Hard-link sets: first name -> the names linked to it so far.
    std::unordered_map<std::string, std::vector<std::string>> links;
    bool first = true;
    try {
        for (;;) {
            struct archive_entry* entry;
            int r = archive_read_next_header(a.get(), &entry);
            // The end of the archive also passes r >= ARCHIVE_WARN, so an empty file that is no
            // package is refused too. A failed read skips this test and reports libarchive's own
            // message below.
            if (first && kind == Kind::rpm && r >= ARCHIVE_WARN && !has_rpm_filter(a.get()))
                throw fail("not an RPM package");
            first = false;
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) throw archive_error();

            auto name = member_name(archive_entry_pathname(entry));
            mode_t mode = archive_entry_mode(entry);
            std::optional<int64_t> mtime;
            if (archive_entry_mtime_is_set(entry)) mtime = archive_entry_mtime(entry);

            if (const char* target = archive_entry_hardlink(entry)) {
                if (!name) continue;
                auto first_name = member_name(target);
                if (!first_name) throw UnsafeEntryError("refused archive member " + py_repr(*name) + ": bad link target");
                // The order matters: the journal has to look before the tree creates the name.
                journal.before(*tree, *name);
                journal.not_a_directory(*name);
                if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
                    // cpio keeps the data with the last name of a set: write it there and link
                    // the earlier names to it.
                    Fd fd(tree->create_file(*name, mode));
                    write_data(a.get(), fd.get(), *name);
                    fd.close();
                    // Names a, b, c of one file with the data at c: a came as an empty file and b
                    // was linked to it. Now c is written, a is linked to c, and the loop does the
                    // same for b, found in links[a].
                    tree->make_hardlink(*first_name, *name);
                    for (auto& other : links[*first_name]) tree->make_hardlink(other, *name);
                    // Set after the data, since writing changes the time. The linked names share
                    // the inode and so the time.
                    if (mtime) tree->set_mtime(*name, *mtime);
                } else {
                    tree->make_hardlink(*name, *first_name);
                }
                links[*first_name].push_back(*name);
                ++summary.written;
                continue;
            }

            switch (mode & AE_IFMT) {
            case AE_IFDIR:
                // The root entry is passed over: it changes nothing on the destination and is not
                // counted.
                if (!name) continue;
                journal.before(*tree, *name);
                tree->make_dir(*name, mode & 07777, mtime);
                journal.directory_written(*name);
                break;
            case AE_IFLNK: {
                if (!name) continue;
                const char* target = archive_entry_symlink(entry);
                journal.before(*tree, *name);
                journal.not_a_directory(*name);
                tree->make_symlink(*name, target ? target : "", mtime);
                break;
            }
            case AE_IFREG: {
                if (!name) continue;
                journal.before(*tree, *name);
                journal.not_a_directory(*name);
                Fd fd(tree->create_file(*name, mode & 07777));
                write_data(a.get(), fd.get(), *name);
                // Closed first, so that no write through this descriptor can follow the time set
                // next.
                fd.close();
                if (mtime) tree->set_mtime(*name, *mtime);
                break;
            }
            default:
                ++summary.skipped;  // devices, FIFOs, sockets
                continue;
            }
            ++summary.written;
        }
        // Inside the try block, so that a failure here is rolled back as well.
        tree->finish();
    } catch (const ExtractError&) {
        // The tree goes first, so its destructor has run before its paths are removed.
        tree.reset();
        journal.rollback();
        throw;
    } catch (const std::exception& e) {
        tree.reset();
        journal.rollback();
        // Errors of other types, such as an OSError from write_data, gain the archive's name here.
        throw fail(e.what());
    }
    return summary;
}

}  // namespace

ExtractSummary extract_rpm_payload(const std::string& package, const std::string& dest) {
    return unpack(package, dest, Kind::rpm);
}

ExtractSummary extract_archive(const std::string& archive, const std::string& dest) {
    return unpack(archive, dest, Kind::any);
}

}  // namespace tool
