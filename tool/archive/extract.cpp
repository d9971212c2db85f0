#include "tool/archive/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tool/archive/decompress.hpp"
#include "tool/archive/safetree.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/regular.hpp"
#include "tool/process/workerpool.hpp"

namespace tool {

namespace {

// cpio -d makes the directories a payload does not list with the process's umask applied.
mode_t implicit_dir_mode() {
    static const mode_t mode = [] {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Umask:", 0) == 0) {
                try {
                    return static_cast<mode_t>(0777 & ~std::stoul(line.substr(6), nullptr, 8));
                } catch (const std::exception&) {
                    break;
                }
            }
        }
        return static_cast<mode_t>(0755);
    }();
    return mode;
}

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

enum class Kind { rpm, any };

// Which paths this unpack created, so a failure can remove exactly those.
class Journal {
public:
    Journal(std::string dest, std::optional<std::string> made)
        : dest_(std::move(dest)), made_(std::move(made)), dest_created_(made_.has_value()) {}

    // Called before member `rel` is written: creates the directories on its way that do not exist
    // yet (with cpio's default mode) and records the first path that did not exist.
    void before(SafeTree& tree, const std::string& rel) {
        size_t pos = 0;
        bool under_new = false;
        while ((pos = rel.find('/', pos)) != std::string::npos) {
            std::string prefix = rel.substr(0, pos++);
            if (dirs_.contains(prefix)) continue;
            struct stat st;
            if (::lstat(path(prefix).c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) return;  // the tree refuses to go through it
                dirs_.insert(prefix);
                continue;
            }
            if (errno != ENOENT) return;
            tree.make_dir(prefix, implicit_dir_mode());
            dirs_.insert(prefix);
            if (!under_new) record(prefix);
            under_new = true;
        }
        if (under_new || dest_created_) return;
        struct stat st;
        if (::lstat(path(rel).c_str(), &st) != 0 && errno == ENOENT) record(rel);
    }

    void directory_written(const std::string& rel) { dirs_.insert(rel); }
    void not_a_directory(const std::string& rel) { dirs_.erase(rel); }

    void rollback() noexcept {
        try {
            if (made_) {
                fs::remove_tree(*made_);
                return;
            }
            for (auto it = created_.rbegin(); it != created_.rend(); ++it) fs::remove_tree(path(*it));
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

// The member's name below the root; nothing for the root itself; refuses names that leave it,
// unless the caller asked for ".." components to be dropped.
std::optional<std::string> member_name(const char* raw, bool drop_parent = false) {
    std::string name = raw ? raw : "";
    if (drop_parent) {
        std::vector<std::string> kept;
        for (auto& comp : py_split(name, "/"))
            if (!comp.empty() && comp != "." && comp != "..") kept.push_back(comp);
        if (kept.empty()) return std::nullopt;
        return py_join(kept, "/");
    }
    auto clean = SafeTree::clean_name(name);
    if (clean) return clean;
    for (auto& comp : py_split(name, "/"))
        if (comp == "..")
            throw UnsafeEntryError("refused archive member " + py_repr(name) + ": it leaves the destination");
    return std::nullopt;
}

// What the reading thread hands to the writing one, in archive order.
struct Event {
    enum Kind { entry, data, data_end, end, error } kind = end;
    // entry
    std::optional<std::string> pathname, hardlink, symlink;
    mode_t mode = 0;
    std::optional<int64_t> mtime;
    bool size_set = false;
    int64_t size = 0;
    // data
    std::string bytes;
    int64_t offset = 0;
    // error: the message of the failure at this point of the archive
    std::string message;
};

// Events in order, bounded by the bytes of data they hold: decoding runs ahead of writing by at
// most that much, whatever the size of the payload.
class EventQueue {
public:
    static constexpr size_t kMaxBytes = 32u << 20;

    /// False once the writer has stopped listening.
    bool push(Event ev) {
        const size_t n = ev.bytes.size();
        return q_.put(std::move(ev), n);
    }
    Event pop() {
        std::optional<Event> ev = q_.take();
        if (!ev) throw std::bad_alloc();
        return std::move(*ev);
    }
    /// A buffer the writer is done with, or an empty one: data blocks are copied into buffers
    /// that go round, so a payload costs a few allocations, not one (and its page faults) a block.
    std::string spare() {
        std::lock_guard lk(mu_);
        if (spares_.empty()) return {};
        std::string b = std::move(spares_.back());
        spares_.pop_back();
        spare_bytes_ -= b.capacity();
        return b;
    }
    void recycle(std::string&& b) {
        std::lock_guard lk(mu_);
        if (closed_ || spare_bytes_ + b.capacity() > kMaxSpareBytes) return;
        b.clear();
        spare_bytes_ += b.capacity();
        spares_.push_back(std::move(b));
    }
    /// The reader could not even report its failure.
    void fail_hard() { q_.end(); }
    /// The writer stops: the reader's next push fails and it ends.
    void close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        q_.close();
    }

private:
    HandOverQueue<Event> q_{kMaxBytes};
    std::mutex mu_;  // the spares'
    static constexpr size_t kMaxSpareBytes = 4u << 20;
    std::vector<std::string> spares_;
    size_t spare_bytes_ = 0;
    bool closed_ = false;
};

bool has_rpm_filter(struct archive* a) {
    for (int i = 0; i < archive_filter_count(a); ++i)
        if (archive_filter_code(a, i) == ARCHIVE_FILTER_RPM) return true;
    return false;
}

Event error_event(struct archive* a, const char* fallback) {
    Event ev;
    ev.kind = Event::error;
    const char* s = archive_error_string(a);
    ev.message = s ? s : fallback;
    return ev;
}

// The reading thread: decodes the archive with libarchive and queues its members and their data.
// Libarchive's own failures are queued where they happen, so the writer meets them in the order
// a single thread would.
void read_archive_events(struct archive* a, bool rpm, EventQueue& q);

void read_archive(struct archive* a, bool rpm, EventQueue& q) {
    try {
        read_archive_events(a, rpm, q);
    } catch (const std::exception& e) {
        // Out of memory while copying a block: the writer fails there, as one thread would.
        try {
            Event ev;
            ev.kind = Event::error;
            ev.message = e.what();
            q.push(std::move(ev));
        } catch (...) {
            q.fail_hard();
        }
    }
}

void read_archive_events(struct archive* a, bool rpm, EventQueue& q) {
    bool first = true;
    for (;;) {
        struct archive_entry* entry;
        int r = archive_read_next_header(a, &entry);
        if (first && rpm && r >= ARCHIVE_WARN && !has_rpm_filter(a)) {
            Event ev;
            ev.kind = Event::error;
            ev.message = "not an RPM package";
            q.push(std::move(ev));
            return;
        }
        first = false;
        if (r == ARCHIVE_EOF) {
            q.push(Event{});
            return;
        }
        if (r < ARCHIVE_WARN) {
            q.push(error_event(a, "unreadable archive"));
            return;
        }
        Event ev;
        ev.kind = Event::entry;
        if (const char* p = archive_entry_pathname(entry)) ev.pathname = p;
        if (const char* h = archive_entry_hardlink(entry)) ev.hardlink = h;
        if (const char* l = archive_entry_symlink(entry)) ev.symlink = l;
        ev.mode = archive_entry_mode(entry);
        if (archive_entry_mtime_is_set(entry)) ev.mtime = archive_entry_mtime(entry);
        ev.size_set = archive_entry_size_is_set(entry);
        ev.size = archive_entry_size(entry);
        // The data the writer reads: a regular file's, or that of the hard-link name carrying it.
        const bool with_data = ev.hardlink ? ev.size_set && ev.size > 0 : (ev.mode & AE_IFMT) == AE_IFREG;
        if (!q.push(std::move(ev))) return;
        if (!with_data) continue;
        for (;;) {
            const void* buf;
            size_t size;
            la_int64_t offset;
            r = archive_read_data_block(a, &buf, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) {
                q.push(error_event(a, "read error"));
                return;
            }
            Event d;
            d.kind = Event::data;
            d.bytes = q.spare();
            d.bytes.assign(static_cast<const char*>(buf), size);
            d.offset = offset;
            if (!q.push(std::move(d))) return;
        }
        Event done;
        done.kind = Event::data_end;
        if (!q.push(std::move(done))) return;
    }
}

// Returns the end of the data written (a sparse member's holes included).
uint64_t write_data(EventQueue& q, int fd, const std::string& name) {
    uint64_t end = 0;
    for (;;) {
        Event ev = q.pop();
        if (ev.kind == Event::data_end) return end;
        if (ev.kind == Event::error) throw std::runtime_error(ev.message);
        if (!pwrite_all(fd, ev.bytes, ev.offset)) throw OSError(errno, name);
        end = std::max<uint64_t>(end, static_cast<uint64_t>(ev.offset) + ev.bytes.size());
        q.recycle(std::move(ev.bytes));
    }
}

// What a member of `bytes` takes on disk, as most file systems give it: whole 4 KiB blocks, one
// at least (an inode's worth for an empty file or a directory).
uint64_t disk_room(uint64_t bytes) { return std::max<uint64_t>(1, (bytes + 4095) / 4096) * 4096; }

// Drops the data of a member the writer leaves out; a failure in it is still reported here.
void skip_data(EventQueue& q, const Event& entry) {
    const bool with_data = entry.hardlink ? entry.size_set && entry.size > 0 : (entry.mode & AE_IFMT) == AE_IFREG;
    if (!with_data) return;
    for (;;) {
        Event ev = q.pop();
        if (ev.kind == Event::data_end) return;
        if (ev.kind == Event::error) throw std::runtime_error(ev.message);
        q.recycle(std::move(ev.bytes));
    }
}

// --- xz payloads decoded on several threads --------------------------------------------------
//
// libarchive decodes xz in one thread. A payload whose xz stream is whole (its footer and index
// check out and end the file) is decoded here instead, by several threads where it has several
// blocks, and handed to libarchive as a plain cpio archive. Anything else goes through
// libarchive's own decoder as before; the failures of this decoder read as libarchive's.

struct XzPayload {
    int64_t start;
};

uint32_t be32_at(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The end of the header at `at`, or nothing when there is no header there.
std::optional<int64_t> header_end(int fd, int64_t at, int64_t file_size) {
    unsigned char h[16];
    if (!pread_all(fd, h, sizeof h, at)) return std::nullopt;
    if (h[0] != 0x8e || h[1] != 0xad || h[2] != 0xe8 || h[3] != 0x01) return std::nullopt;
    const uint32_t entries = be32_at(h + 8), store = be32_at(h + 12);
    if (entries > 0xffff || store > 0x0fffffff) return std::nullopt;
    const int64_t end = at + 16 + 16 * int64_t{entries} + store;
    if (end > file_size) return std::nullopt;
    return end;
}

std::optional<XzPayload> whole_xz_payload(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int64_t size = st.st_size;
    unsigned char lead[96];
    if (!pread_all(fd, lead, sizeof lead, 0) || lead[0] != 0xed || lead[1] != 0xab || lead[2] != 0xee ||
        lead[3] != 0xdb)
        return std::nullopt;
    auto sig_end = header_end(fd, 96, size);
    if (!sig_end) return std::nullopt;
    auto start = header_end(fd, (*sig_end + 7) / 8 * 8, size);
    if (!start || !whole_xz_stream(fd, *start, size)) return std::nullopt;
    return XzPayload{*start};
}

// How the payload decodes: the XZ_JOBS setting's threads (by default the cores), only as far as
// a few tens of MB allow (a stream of huge blocks decodes in one), and no more than libarchive's
// decoder allows.
XzThreads payload_threads() { return XzThreads{settings::jobs("XZ_JOBS", 64), 64u << 20, 1u << 30}; }

// libarchive's own texts for the xz decoder's failures.
const char* libarchive_text(const DecompressFailure& f) {
    switch (f.reason) {
        case DecompressFailure::Reason::memory_limit: return "Lzma library error: Out of memory";
        case DecompressFailure::Reason::not_format: return "Lzma library error: format not recognized";
        case DecompressFailure::Reason::truncated: return "Lzma library error:  No progress is possible";
        case DecompressFailure::Reason::corrupt:
            if (f.code == xz_code::options) return "Lzma library error: Invalid options";
            if (f.code == xz_code::data) return "Lzma library error: Corrupted input data";
            break;
        case DecompressFailure::Reason::too_large: break;
    }
    return "Lzma decompression failed:  Unknown error";
}

// The decoded payload as libarchive's client: it reads whole decoded buffers from here.
class XzClient {
public:
    XzClient(fs::Fd fd, int64_t start) : fd_(std::move(fd)), pos_(start), out_(1 << 20) {}
    XzClient(const XzClient&) = delete;
    XzClient& operator=(const XzClient&) = delete;

    static la_ssize_t read(struct archive* a, void* self, const void** buf) {
        return static_cast<XzClient*>(self)->next(a, buf);
    }

private:
    // Nothing leaves here into libarchive: a failure is the archive's error.
    la_ssize_t next(struct archive* a, const void** buf) {
        try {
            if (!xz_) xz_ = std::make_unique<Decompressor>(payload(), payload_threads());
            const size_t n = xz_->read(out_.data(), out_.size());
            *buf = out_.data();
            return static_cast<la_ssize_t>(n);
        } catch (const OSError& e) {
            archive_set_error(a, e.err, "Read error");
        } catch (const DecompressFailure& f) {
            archive_set_error(a, f.reason == DecompressFailure::Reason::memory_limit ? ENOMEM : -1, "%s",
                              libarchive_text(f));
        } catch (const std::bad_alloc&) {
            archive_set_error(a, ENOMEM, "Lzma library error: Cannot allocate memory");
        } catch (...) {
            archive_set_error(a, -1, "Lzma decompression failed:  Unknown error");
        }
        return -1;
    }

    // The payload's bytes from its start on.
    ByteSource payload() {
        return [this](char* buf, size_t n) -> size_t {
            for (;;) {
                const ssize_t r = ::pread(fd_.get(), buf, n, pos_);
                if (r >= 0) {
                    pos_ += r;
                    return static_cast<size_t>(r);
                }
                if (errno != EINTR) throw OSError(errno);
            }
        };
    }

    fs::Fd fd_;
    int64_t pos_;
    std::unique_ptr<Decompressor> xz_;
    std::vector<char> out_;
};

// Creates `dest` and its missing parents, as cpio -D does; returns the topmost directory made.
std::optional<std::string> make_dest(const std::string& dest) {
    std::vector<std::string> missing;
    std::string p = dest;
    while (!p.empty() && p != "/" && p != "." && !ospath::lexists(p)) {
        missing.push_back(p);
        std::string parent = ospath::dirname(p);
        if (parent == p) break;
        p = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), implicit_dir_mode()) != 0 && errno != EEXIST) {
            int e = errno;
            if (it != missing.rbegin()) fs::remove_tree(missing.back());
            throw OSError(e, *it);
        }
    }
    if (missing.empty()) return std::nullopt;
    return missing.back();
}

// Whether a link stored as `name` with `target` would point outside the destination: an
// absolute target, or one whose ".." components climb above the root.
bool leads_outside(const std::string& name, const std::string& target) {
    if (target.empty() || target[0] == '/') return true;
    auto parts = py_split(name, "/");
    long depth = static_cast<long>(parts.size()) - 1;  // directories above the link
    for (auto& comp : py_split(target, "/")) {
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            if (--depth < 0) return true;
        } else {
            ++depth;
        }
    }
    return false;
}

// The archive `in` (not valid: its open failed with `open_error`), named `file`.
ExtractSummary unpack_from(fs::Fd in, int open_error, const std::string& file, const std::string& dest, Kind kind,
                           const ExtractOptions& options) {
    std::unique_ptr<XzClient> xz;  // both outlive the archive that reads from them
    ArchivePtr a(archive_read_new());
    if (!a) throw ExtractError(file + ": out of memory");
    auto fail = [&](const std::string& why) { return ExtractError(file + ": " + why); };
    auto archive_error = [&] {
        const char* s = archive_error_string(a.get());
        return fail(s ? s : "unreadable archive");
    };
    if (!in) {
        // In libarchive's words where it would have opened it; why it is refused where not.
        const bool refused = open_error == ELOOP || open_error == EINVAL || open_error == EISDIR;
        throw fail("Failed to open '" + file + "'" + (refused ? std::string(": ") + std::strerror(open_error) : ""));
    }
    if (kind == Kind::rpm) {
        if (std::optional<XzPayload> payload = whole_xz_payload(in.get()))
            xz = std::make_unique<XzClient>(fs::Fd(in.release()), payload->start);
    }
    if (xz) {
        // The lead and both headers have been checked: what libarchive gets is the cpio archive.
        archive_read_support_format_cpio(a.get());
        if (archive_read_open(a.get(), xz.get(), nullptr, &XzClient::read, nullptr) != ARCHIVE_OK)
            throw archive_error();
    } else {
        archive_read_support_filter_all(a.get());
        if (kind == Kind::rpm) {
            archive_read_support_format_cpio(a.get());
        } else {
            archive_read_support_format_all(a.get());
        }
        if (archive_read_open_fd(a.get(), in.get(), 128 * 1024) != ARCHIVE_OK) throw archive_error();
    }

    const std::string root = dest.empty() ? "." : dest;
    std::optional<std::string> made;
    std::optional<SafeTree> tree;
    try {
        made = make_dest(root);
        tree.emplace(root);
    } catch (const std::exception& e) {
        if (made) fs::remove_tree(*made);
        throw fail(e.what());
    }
    Journal journal(root, made);
    ExtractSummary summary;
    // Hard-link sets: first name -> the names linked to it so far.
    std::unordered_map<std::string, std::vector<std::string>> links;
    // Decoding runs on a thread of its own while this one writes; what is written, and the
    // first failure, are those of reading and writing one after the other.
    EventQueue queue;
    std::thread reader(read_archive, a.get(), kind == Kind::rpm && !xz, std::ref(queue));
    auto stop_reader = [&] {
        queue.close();
        reader.join();
    };
    try {
        for (;;) {
            Event entry = queue.pop();
            if (entry.kind == Event::end) break;
            if (entry.kind == Event::error) throw fail(entry.message);

            auto name = member_name(entry.pathname ? entry.pathname->c_str() : nullptr, options.drop_parent_components);
            mode_t mode = entry.mode;
            const std::optional<int64_t>& mtime = entry.mtime;

            if (entry.hardlink) {
                if (!name) {
                    skip_data(queue, entry);
                    continue;
                }
                auto first_name = member_name(entry.hardlink->c_str(), options.drop_parent_components);
                if (!first_name)
                    throw UnsafeEntryError("refused archive member " + py_repr(*name) + ": bad link target");
                journal.before(*tree, *name);
                journal.not_a_directory(*name);
                if (entry.size_set && entry.size > 0) {
                    // cpio keeps the data with the last name of a set: write it there and link
                    // the earlier names to it.
                    fs::Fd fd(tree->create_file(*name, mode));
                    summary.room += disk_room(write_data(queue, fd.get(), *name));
                    fd.close(tree->root() + "/" + *name);
                    tree->make_hardlink(*first_name, *name);
                    for (auto& other : links[*first_name]) tree->make_hardlink(other, *name);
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
                    if (!name) continue;
                    journal.before(*tree, *name);
                    tree->make_dir(*name, mode & 07777, mtime);
                    journal.directory_written(*name);
                    summary.room += disk_room(0);
                    break;
                case AE_IFLNK: {
                    if (!name) continue;
                    if (options.skip_outward_links && leads_outside(*name, entry.symlink ? *entry.symlink : "")) {
                        ++summary.skipped;
                        continue;
                    }
                    journal.before(*tree, *name);
                    journal.not_a_directory(*name);
                    tree->make_symlink(*name, entry.symlink ? *entry.symlink : "", mtime);
                    break;
                }
                case AE_IFREG: {
                    if (!name) {
                        skip_data(queue, entry);
                        continue;
                    }
                    journal.before(*tree, *name);
                    journal.not_a_directory(*name);
                    fs::Fd fd(tree->create_file(*name, mode & 07777));
                    summary.room += disk_room(write_data(queue, fd.get(), *name));
                    fd.close(tree->root() + "/" + *name);
                    if (mtime) tree->set_mtime(*name, *mtime);
                    break;
                }
                default:
                    ++summary.skipped;  // devices, FIFOs, sockets
                    continue;
            }
            ++summary.written;
        }
        stop_reader();
        tree->finish();
    } catch (const ExtractError&) {
        if (reader.joinable()) stop_reader();
        tree.reset();
        journal.rollback();
        throw;
    } catch (const std::exception& e) {
        if (reader.joinable()) stop_reader();
        tree.reset();
        journal.rollback();
        throw fail(e.what());
    }
    return summary;
}

ExtractSummary unpack(const std::string& file, const std::string& dest, Kind kind, const ExtractOptions& options = {}) {
    // The archive is opened once, as a regular file only, and read through that descriptor; a
    // link leads to it only where the link's owner owns it.
    fs::Fd in = fs::open_regular(file, fs::FinalLink::owner_matched);
    const int open_error = errno;
    return unpack_from(std::move(in), open_error, file, dest, kind, options);
}

// The caller's open file, read from its start through a descriptor of its own.
ExtractSummary unpack(int fd, const std::string& file, const std::string& dest, Kind kind,
                      const ExtractOptions& options = {}) {
    fs::Fd in(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (in && (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        in.reset();
    }
    if (in && ::lseek(in.get(), 0, SEEK_SET) != 0) in.reset();
    const int open_error = errno;
    return unpack_from(std::move(in), open_error, file, dest, kind, options);
}

}  // namespace

ExtractSummary extract_rpm_payload(int fd, const std::string& package, const std::string& dest) {
    return unpack(fd, package, dest, Kind::rpm);
}

ExtractSummary extract_archive(int fd, const std::string& archive, const std::string& dest,
                               const ExtractOptions& options) {
    return unpack(fd, archive, dest, Kind::any, options);
}

ExtractSummary extract_rpm_payload(const std::string& package, const std::string& dest) {
    return unpack(package, dest, Kind::rpm);
}

ExtractSummary extract_archive(const std::string& archive, const std::string& dest) {
    return unpack(archive, dest, Kind::any);
}

ExtractSummary extract_archive(const std::string& archive, const std::string& dest, const ExtractOptions& options) {
    return unpack(archive, dest, Kind::any, options);
}

}  // namespace tool
