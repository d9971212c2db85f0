#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "result/report/zipwriter_internal.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/spillfile.hpp"
#include "tool/process/orderedtasks.hpp"

namespace result::report {

namespace {

void walk(const std::string& dir, const std::string& rel, const std::vector<std::string>& leave_out,
          std::vector<ZipMember>& out) {
    std::vector<std::string> names;
    try {
        names = tool::fs::list_dir(dir);
    } catch (const tool::OSError&) {
        return;  // an unreadable directory is skipped
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> subdirs;
    for (const auto& n : names) {
        std::string path = dir + "/" + n;
        struct stat st;
        bool is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (is_dir) {
            // Links to directories are not followed.
            if (!tool::ospath::islink(path)) subdirs.push_back(n);
            continue;
        }
        if (std::find(leave_out.begin(), leave_out.end(), n) != leave_out.end()) continue;
        out.push_back({path, rel.empty() ? n : rel + "/" + n});
    }
    for (const auto& n : subdirs) walk(dir + "/" + n, rel.empty() ? n : rel + "/" + n, leave_out, out);
}

/// The member's file opened for reading; nothing when it holds no report data (FIFOs, sockets
/// and device nodes; a FIFO would block the read). A link to a file stores its target's content;
/// a dangling one fails like an open does.
std::optional<tool::fs::Fd> open_member(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) tool::throw_errno(path);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    tool::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0) tool::throw_errno(path);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return fd;
}

constexpr size_t read_block = 1 << 18;

/// Reads the member's file to its end in blocks, handing each to `take`; stops early when `take`
/// returns false. A file whose size is not the `declared` one it had when opened (one that is
/// written meanwhile, or a link to a file of /proc) fails as a read error does: its records
/// would hold a cut or a wrong size.
template <typename Take>
void each_chunk(int fd, const std::string& path, uint64_t declared, Take&& take) {
    thread_local std::vector<char> buf(read_block);
    uint64_t got = 0;
    auto changed = [&] {
        return tool::ValueError(path + ": the file changed size while it was archived (" + std::to_string(declared) +
                                " bytes when opened)");
    };
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            tool::throw_errno(path);
        }
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
        if (got > declared) throw changed();
        if (!take(buf.data(), static_cast<size_t>(n))) return;
    }
    if (got != declared) throw changed();
}

void put16(std::string& b, uint32_t v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& b, uint32_t v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}
void put64(std::string& b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v));
    put32(b, static_cast<uint32_t>(v >> 32));
}

// ---- libarchive ----

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

/// libarchive marks a name that is not ASCII as UTF-8 when the thread's locale is UTF-8: the
/// locale that marks exactly the names that are UTF-8, for one member's header.
class NameLocale {
public:
    explicit NameLocale(const std::string& name) {
        static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        static const locale_t plain = ::newlocale(LC_CTYPE_MASK, "C", nullptr);
        const locale_t use = tool::is_valid_utf8(name) ? utf8 : plain;
        if (!use) throw std::runtime_error("no C locale for the zip member names");
        old_ = ::uselocale(use);
    }
    ~NameLocale() { ::uselocale(old_); }
    NameLocale(const NameLocale&) = delete;
    NameLocale& operator=(const NameLocale&) = delete;

private:
    locale_t old_;
};

class LibraryWriter {
public:
    LibraryWriter(int fd, std::string archive_path) : path_(std::move(archive_path)), a_(archive_write_new()) {
        if (!a_) throw std::bad_alloc();
        check(archive_write_set_format_zip(a_.get()));
        // No header charset: the UTF-8 flag then follows the thread's locale, set per member.
        check(archive_write_set_options(a_.get(), "zip:compression=deflate"));
        check(archive_write_set_bytes_per_block(a_.get(), 1 << 16));
        check(archive_write_set_bytes_in_last_block(a_.get(), 1));
        check(archive_write_open_fd(a_.get(), fd));
    }

    void add(const ZipMember& m) {
        struct stat st;
        const std::optional<tool::fs::Fd> in = open_member(m.path, st);
        if (!in) return;
        std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), m.name.c_str());  // the bytes as they are
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), st.st_mode & 07777);
        archive_entry_set_size(entry.get(), st.st_size);
        archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        {
            NameLocale as(m.name);
            check(archive_write_header(a_.get(), entry.get()));
        }

        each_chunk(in->get(), m.path, static_cast<uint64_t>(st.st_size), [&](const char* data, size_t n) {
            la_ssize_t w = archive_write_data(a_.get(), data, n);
            if (w < 0) check(static_cast<int>(w));
            return true;
        });
        check(archive_write_finish_entry(a_.get()));
    }

    void close() { check(archive_write_close(a_.get())); }

private:
    void check(int r) {
        if (r >= ARCHIVE_WARN) return;
        int e = archive_errno(a_.get());
        if (e > 0) throw tool::OSError(e, path_);
        const char* msg = archive_error_string(a_.get());
        throw tool::ValueError(path_ + ": " + (msg ? msg : "zip writer failed"));
    }

    std::string path_;
    std::unique_ptr<struct archive, ArchiveFree> a_;
};

// ---- The same archive with its members deflated on several threads ----
//
// A report has thousands of small members, and deflating them one after another is most of the
// end of a run. Workers deflate the members ahead and hand their data over in blocks; the
// caller's thread writes each member's records and data in order, as libarchive lays them out
// (the same local and central headers, extra fields and data descriptors, the same deflate
// stream from zlib). A worker ahead of the member being written waits while the blocks handed
// over pass the budget, so a few large members cannot fill the memory.

constexpr size_t out_block = 1 << 18;

/// One member between its worker and the writer.
struct Slot {
    bool opened = false, ended = false, skip = false;
    std::exception_ptr error;
    std::deque<std::string> data;              // deflated blocks not taken by the writer yet
    size_t bytes = 0;                          // their size
    std::optional<tool::fs::SpillFile> spill;  // the rest of the member's blocks, once they no longer fit
    uint64_t spilled = 0;
    uint32_t crc = 0;
    uint64_t declared = 0, compressed = 0;
    mode_t mode = 0;
    time_t mtime = 0;
};

/// What the writer may write of a member: the blocks taken, then its spilled bytes up to `spilled`.
struct Taken {
    bool ended = false;
    int spill = -1;
    uint64_t spilled = 0;
};

// Not a tool::HandOverQueue: that one hands items of one stream over first in, first out. Here
// every worker of the window hands over blocks of its own member at once, and the writer takes
// only those of the member it is writing, in member order, wherever the others stand; the byte
// budget counts the members ahead of it alone (the one being written is bounded by its own few
// blocks, so that it never waits for those behind it), and past the budget a member's blocks
// go to a spill file instead of stopping its worker. A queue per member would still need this
// one budget across all of them and the choice between waiting and spilling.
class Handover {
public:
    /// Blocks beyond `budget` bytes of members ahead of the one being written go to unnamed files
    /// in `spill_dir` (where the archive is made), so that large members still deflate side by
    /// side; where no such file can be made, their workers wait instead.
    Handover(size_t window, size_t budget, std::string spill_dir)
        : slots_(window), budget_(budget), spill_dir_(std::move(spill_dir)) {}
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

    Slot& slot(size_t i) { return slots_[i % slots_.size()]; }

    /// Makes member `i`'s slot ready for its worker; the member before it in the slot is done.
    void reset(size_t i) {
        std::lock_guard lk(mu_);
        Slot& s = slot(i);
        s = Slot{};
    }

    void opened(size_t i, mode_t mode, time_t mtime, uint64_t declared) {
        {
            std::lock_guard lk(mu_);
            Slot& s = slot(i);
            s.mode = mode;
            s.mtime = mtime;
            s.declared = declared;
            s.opened = true;
        }
        cv_.notify_all();
    }

    /// Hands a block of deflated bytes over; false when the writer stopped.
    bool hand(size_t i, std::string block) {
        std::unique_lock lk(mu_);
        Slot& s = slot(i);
        if (!s.spill && i != current_ && held_ + block.size() > budget_ && can_spill_) {
            try {
                s.spill.emplace(spill_dir_);
            } catch (const tool::OSError&) {
                can_spill_ = false;
            }
        }
        if (s.spill) {
            // Once spilling, the member's blocks all go there: the writer takes them in order.
            // Only this worker writes the member's file; the writer reads what `spilled` covers.
            tool::fs::SpillFile& file = *s.spill;
            lk.unlock();
            file.append(block);
            lk.lock();
            s.spilled += block.size();
            cv_.notify_all();
            return !stop_;
        }
        held_ += block.size();
        s.bytes += block.size();
        s.data.push_back(std::move(block));
        cv_.notify_all();
        // The member being written only waits for the writer to take its blocks.
        cv_.wait(lk, [&] { return stop_ || (i == current_ ? s.bytes <= 4 * out_block : held_ <= budget_); });
        return !stop_;
    }

    void end(size_t i, std::exception_ptr error, bool skip, uint32_t crc = 0, uint64_t compressed = 0) {
        {
            std::lock_guard lk(mu_);
            Slot& s = slot(i);
            s.error = std::move(error);
            s.skip = skip;
            s.crc = crc;
            s.compressed = compressed;
            s.ended = true;
        }
        cv_.notify_all();
    }

    bool stopped() {
        std::lock_guard lk(mu_);
        return stop_;
    }

    /// Waits until member `i` is opened or has ended.
    void wait_opened(size_t i) {
        std::unique_lock lk(mu_);
        Slot& s = slot(i);
        cv_.wait(lk, [&] { return s.opened || s.ended; });
    }

    /// Moves the blocks handed over for member `i` into `into` (emptied first), waiting for
    /// some, for spilled bytes beyond `spill_done`, or for its end.
    Taken take(size_t i, std::deque<std::string>& into, uint64_t spill_done) {
        into.clear();
        Taken t;
        {
            std::unique_lock lk(mu_);
            Slot& s = slot(i);
            cv_.wait(lk, [&] { return !s.data.empty() || s.spilled > spill_done || s.ended; });
            into.swap(s.data);
            held_ -= s.bytes;
            s.bytes = 0;
            t = {s.ended, s.spill ? s.spill->fd() : -1, s.spilled};
        }
        cv_.notify_all();
        return t;
    }

    /// Member `i` is written: the next one may fill its blocks freely.
    void written(size_t i) {
        {
            std::lock_guard lk(mu_);
            current_ = i + 1;
        }
        cv_.notify_all();
    }

    void stop() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Slot> slots_;
    size_t budget_;
    std::string spill_dir_;
    size_t held_ = 0;
    size_t current_ = 0;
    bool stop_ = false;
    bool can_spill_ = true;
};

void pack(const ZipMember& m, size_t i, Handover& h) {
    if (h.stopped()) return;
    try {
        struct stat st;
        const std::optional<tool::fs::Fd> in = open_member(m.path, st);
        if (!in) {
            h.end(i, nullptr, true);
            return;
        }
        h.opened(i, S_IFREG | (st.st_mode & 07777), st.st_mtim.tv_sec, static_cast<uint64_t>(st.st_size));
        z_stream zs{};
        if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
        struct End {
            z_stream& zs;
            ~End() { deflateEnd(&zs); }
        } end{zs};
        thread_local std::string block;
        size_t used = 0;
        bool going = true;
        auto run = [&](int flush) {
            int r;
            do {
                // A moved-from string is valid but unspecified: its size says whether it still
                // holds a block to write into, else a fresh one is made.
                if (block.size() != out_block)  // NOLINT(bugprone-use-after-move)
                    block.assign(out_block, '\0');
                zs.next_out = reinterpret_cast<Bytef*>(block.data() + used);
                zs.avail_out = static_cast<uInt>(out_block - used);
                r = deflate(&zs, flush);
                if (r == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
                used = out_block - zs.avail_out;
                if (used == out_block) {
                    going = h.hand(i, std::move(block));
                    used = 0;
                    if (!going) return;
                }
            } while (zs.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
        };
        uLong crc = crc32(0, nullptr, 0);
        each_chunk(in->get(), m.path, static_cast<uint64_t>(st.st_size), [&](const char* data, size_t n) {
            crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
            zs.avail_in = static_cast<uInt>(n);
            run(Z_NO_FLUSH);
            return going;
        });
        if (going) run(Z_FINISH);
        if (!going) return;
        if (used && !h.hand(i, std::string(block.data(), used))) return;
        h.end(i, nullptr, false, static_cast<uint32_t>(crc), zs.total_out);
    } catch (...) {
        h.end(i, std::current_exception(), false);
    }
}

// The extra fields libarchive gives every member: its modification time, and owner 0:0.
void put_extra(std::string& b, const ZipHeader& h) {
    put16(b, 0x5455);
    put16(b, 5);
    b += '\x01';
    put32(b, static_cast<uint32_t>(h.mtime));
    put16(b, 0x7875);
    put16(b, 11);
    b += '\x01';
    b += '\x04';
    put32(b, 0);
    b += '\x04';
    put32(b, 0);
}
constexpr size_t extra_size = 9 + 15;

}  // namespace

std::vector<ZipMember> zip_members(const std::string& dir, const std::vector<std::string>& leave_out) {
    std::vector<ZipMember> out;
    walk(dir, "", leave_out, out);
    return out;
}

void write_zip_library(const std::vector<ZipMember>& members, int fd, const std::string& archive_path) {
    LibraryWriter zip(fd, archive_path);
    for (const ZipMember& m : members) zip.add(m);
    zip.close();
}

bool zip_member_is_zip64(uint64_t size) { return size > 0xff000000u; }

void encode_zip_header(std::string& out, const ZipHeader& h, bool central) {
    const bool ascii = std::all_of(h.name.begin(), h.name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Data descriptor; a name that is not ASCII is marked UTF-8 only when it is.
    const uint32_t flags = 0x0008 | (!ascii && tool::is_valid_utf8(h.name) ? 0x0800 : 0);
    const bool zip64 = zip_member_is_zip64(h.size);
    const uint32_t version = zip64 ? 45 : 20;
    // Only the local record carries the ZIP64 sizes; the central one holds 32-bit sizes as they fit.
    const bool local64 = zip64 && !central;
    put32(out, central ? 0x02014b50 : 0x04034b50);
    if (central) put16(out, 0x0300 | version);  // made on Unix
    put16(out, version);
    put16(out, flags);
    put16(out, 8);
    put16(out, h.dos_time);
    put16(out, h.dos_date);
    // The local record knows the size only; CRC and deflated size follow the data.
    put32(out, central ? h.crc : 0);
    put32(out, central ? static_cast<uint32_t>(h.compressed) : local64 ? 0xffffffffu : 0);
    put32(out, local64 ? 0xffffffffu : static_cast<uint32_t>(h.size));
    put16(out, static_cast<uint32_t>(h.name.size()));
    put16(out, static_cast<uint32_t>(extra_size + (local64 ? 20 : 0)));
    if (central) {
        put16(out, 0);  // comment, disk, internal attributes
        put16(out, 0);
        put16(out, 0);
        put32(out, h.mode << 16);
        put32(out, static_cast<uint32_t>(h.offset));
    }
    out += h.name;
    put_extra(out, h);
    if (local64) {
        put16(out, 0x0001);
        put16(out, 16);
        put64(out, h.size);
        put64(out, 0);  // the deflated size follows the data
    }
}

void encode_zip_descriptor(std::string& out, const ZipHeader& h) {
    put32(out, 0x08074b50);
    put32(out, h.crc);
    if (zip_member_is_zip64(h.size)) {
        put64(out, h.compressed);
        put64(out, h.size);
    } else {
        put32(out, static_cast<uint32_t>(h.compressed));
        put32(out, static_cast<uint32_t>(h.size));
    }
}

ZipOutcome write_zip_threaded(const std::vector<ZipMember>& members, int fd, const std::string& archive_path,
                              unsigned threads) {
    const size_t n = members.size();
    if (n == 0xffff) return ZipOutcome::needs_library;
    threads = std::max(1u, threads);
    const size_t window = 4 * static_cast<size_t>(threads);
    Handover h(window, threads * 8 * out_block, tool::ospath::dirname(archive_path));
    tool::OrderedTasks tasks(threads, window);
    struct Stop {
        Handover& h;
        ~Stop() { h.stop(); }  // before the tasks are waited for: a waiting worker gives up
    } stop{h};

    std::string out, central, spill_buf;
    std::deque<std::string> got;
    uint64_t offset = 0;
    size_t entries = 0, submitted = 0;
    auto flush = [&] {
        if (!tool::write_all(fd, out)) throw tool::OSError(errno, archive_path);
        out.clear();
    };
    for (size_t i = 0; i < n; ++i) {
        for (; submitted < n && submitted < i + window; ++submitted) {
            h.reset(submitted);
            tasks.submit([&members, &h, k = submitted] { pack(members[k], k, h); });
        }
        h.wait_opened(i);
        Slot& s = h.slot(i);
        if (!s.opened) {
            if (s.error) std::rethrow_exception(s.error);
            h.written(i);
            continue;  // not a regular file
        }
        ZipHeader head;
        head.name = members[i].name;
        head.mode = static_cast<uint32_t>(s.mode);
        head.mtime = s.mtime;
        head.size = s.declared;
        head.offset = offset;
        struct tm t {};
        if (s.mtime < 0 || s.mtime > 0x7fffffff || !::localtime_r(&s.mtime, &t)) return ZipOutcome::needs_library;
        const int year = t.tm_year + 1900;
        if (year < 1980 || year > 2107) return ZipOutcome::needs_library;
        if (head.size >= 0xffffffffu || head.name.size() > 0xffff) return ZipOutcome::needs_library;
        head.dos_time = (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2);
        head.dos_date = ((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday;
        encode_zip_header(out, head, false);
        auto put = [&](std::string_view block) {
            if (block.size() >= (1u << 16)) {
                flush();
                if (!tool::write_all(fd, block)) throw tool::OSError(errno, archive_path);
            } else {
                out += block;
                if (out.size() >= (1u << 16)) flush();
            }
        };
        for (uint64_t spill_done = 0;;) {
            const Taken t = h.take(i, got, spill_done);
            for (const std::string& block : got) put(block);
            for (; spill_done < t.spilled;) {
                spill_buf.resize(out_block);
                const size_t want = static_cast<size_t>(std::min<uint64_t>(out_block, t.spilled - spill_done));
                ssize_t n = ::pread(t.spill, spill_buf.data(), want, static_cast<off_t>(spill_done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) throw tool::OSError(n < 0 ? errno : EIO, archive_path);
                put(std::string_view(spill_buf.data(), static_cast<size_t>(n)));
                spill_done += static_cast<uint64_t>(n);
            }
            if (t.ended) break;
        }
        if (s.error) std::rethrow_exception(s.error);
        head.crc = s.crc;
        head.compressed = s.compressed;
        if (head.compressed >= 0xffffffffu) return ZipOutcome::needs_library;
        const bool zip64 = zip_member_is_zip64(head.size);
        const uint64_t local = 30 + head.name.size() + extra_size + head.compressed + (zip64 ? 20 + 24 : 16);
        if (offset + local >= 0xffffffffu) return ZipOutcome::needs_library;
        encode_zip_descriptor(out, head);
        if (out.size() >= (1u << 16)) flush();
        encode_zip_header(central, head, true);
        offset += local;
        ++entries;
        h.written(i);
    }
    tasks.finish();
    if (offset + central.size() >= 0xffffffffu) return ZipOutcome::needs_library;
    const uint64_t central_at = offset;
    out += central;
    if (entries > 0xffff) {
        const uint64_t record_at = offset + central.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries);
        put64(out, entries);
        put64(out, central.size());
        put64(out, central_at);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record_at);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(std::min<size_t>(entries, 0xffff)));
    put16(out, static_cast<uint32_t>(std::min<size_t>(entries, 0xffff)));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, static_cast<uint32_t>(central_at));
    put16(out, 0);
    flush();
    return ZipOutcome::written;
}

}  // namespace result::report
