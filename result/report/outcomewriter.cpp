#include "result/report/outcomewriter.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tool/exception.hpp"
#include "tool/fileio.hpp"
#include "tool/interrupt.hpp"
#include "tool/ospath.hpp"
#include "tool/pytext.hpp"
#include "tool/reportname.hpp"
#include "tool/settings.hpp"

namespace result::report {

namespace {

// The journal of the run's report files; null when nobody keeps one.
struct Journal {
    std::vector<std::string> files;
    std::vector<std::string> folders;
};
std::mutex journal_mu;  // guards `journal` and what it holds
Journal* journal = nullptr;

void note_file(const std::string& path) {
    std::lock_guard lk(journal_mu);
    if (journal) journal->files.push_back(path);
}

// Makes `dir` with its missing parents, noting which of them it made.
void make_report_folder(const std::string& dir) {
    std::vector<std::string> missing;
    for (std::string d = dir; !d.empty() && d != "/" && !tool::ospath::lexists(d); d = tool::ospath::dirname(d)) {
        missing.push_back(d);
        if (tool::ospath::dirname(d) == d) break;
    }
    // A folder another writer makes meanwhile is as good as one made here.
    tool::interrupt::makedirs(dir, 0777, true);
    std::lock_guard lk(journal_mu);
    if (!journal) return;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) journal->folders.push_back(*it);
}

RenderObserver& render_observer() {
    static RenderObserver observer;
    return observer;
}

}  // namespace

WrittenFiles::WrittenFiles() {
    std::lock_guard lk(journal_mu);
    if (journal) throw std::logic_error("one journal of written report files at a time");
    journal = new Journal;
}

WrittenFiles::~WrittenFiles() {
    std::lock_guard lk(journal_mu);
    delete journal;
    journal = nullptr;
}

void WrittenFiles::remove_all() noexcept {
    std::lock_guard lk(journal_mu);
    if (!journal) return;
    for (auto it = journal->files.rbegin(); it != journal->files.rend(); ++it) ::unlink(it->c_str());
    for (auto it = journal->folders.rbegin(); it != journal->folders.rend(); ++it) ::rmdir(it->c_str());
    journal->files.clear();
    journal->folders.clear();
}

void set_render_observer(RenderObserver observer) { render_observer() = std::move(observer); }

std::string page_start_time() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buf, n);
}

ReportGenerator::ReportGenerator(tool::Json& raw_data_, std::string json_path_, std::string html_path_)
    : raw_data(raw_data_),
      report_dir(tool::ospath::dirname(json_path_)),
      json_path(std::move(json_path_)),
      html_path(std::move(html_path_)),
      flag(O_WRONLY | O_CREAT | O_TRUNC),
      mod(0640),
      work_dir(tool::settings::report_work_dir()) {}

ReportGenerator::ReportGenerator(tool::Json& raw_data_, tool::TimeName& name)
    : ReportGenerator(raw_data_, name.path(".json"), name.path(".html")) {
    time_name_ = &name;
}

void ReportGenerator::_write_whole(const std::string& path, std::string_view text, std::string_view suffix) const {
    tool::FileBeside file(path, mod);
    file.write(text);
    if (!time_name_) {
        file.commit();
        note_file(path);
        return;
    }
    // The JSON document takes the name; the page follows it under the same one.
    if (suffix == ".json") {
        tool::commit_time_named(file, *time_name_, ".json", ".html");
    } else if (!file.commit_new(time_name_->path(suffix))) {
        throw tool::OSError(EEXIST, time_name_->path(suffix));
    }
    note_file(time_name_->path(suffix));
}

void ReportGenerator::_check_param_valid() const {
    // Anything at all there (even a file) is left as it is.
    if (!tool::ospath::exists(report_dir)) make_report_folder(report_dir);
}

void ReportGenerator::_generate_json_file() const {
    std::string text = tool::json_dumps(raw_data, 2);
    _write_whole(json_path, text, ".json");
}

CssData ReportGenerator::_get_css_data(std::string_view css_path) const {
    CssData css;
    css.common = tool::read_file(tool::ospath::join(work_dir, common_css));
    if (!css_path.empty()) css.page = tool::read_file(tool::ospath::join(work_dir, css_path));
    return css;
}

std::string ReportGenerator::_load_template(const std::string& template_name) const {
    return tool::TemplateEnvironment(tool::ospath::join(work_dir, "template")).load(template_name);
}

void ReportGenerator::_render_page(const std::string& template_name, tool::TemplateValues values,
                                   bool with_raw_data, const std::optional<std::string>& template_text) const {
    if (with_raw_data) {
        if (!raw_data.is_object()) throw tool::TypeError("the document handed to a page is not a mapping");
        for (auto it = raw_data.begin(); it != raw_data.end(); ++it) values.add(it.key(), it.value());
    }
    tool::TemplateEnvironment env(tool::ospath::join(work_dir, "template"));
    if (render_observer()) render_observer()(template_name, values);
    std::string page = template_text ? tool::TemplateEnvironment::render_text(template_name, *template_text, values)
                                     : env.render(template_name, values);
    _write_whole(html_path, page, ".html");
}

// ---- API table export ----

void ReportGenerator::generate_api_file(const std::vector<std::string>& header) const {
    _check_param_valid();
    _generate_json_file();
    _generate_api_csv_file(header);
}

namespace {

std::string cell_text(const tool::Json& v) {
    switch (v.type()) {
        case tool::Json::value_t::null:
        case tool::Json::value_t::discarded: return {};
        case tool::Json::value_t::string: return v.get<std::string>();
        case tool::Json::value_t::boolean: return tool::py_bool(v.get<bool>());
        case tool::Json::value_t::object:
        case tool::Json::value_t::array:
        case tool::Json::value_t::binary: return tool::py_repr(v);
        default: return tool::json_dumps(v);  // numbers: the JSON file's form
    }
}

void append_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// The CSV file, written as records come under a new name; it takes its name only once whole.
class CsvFile {
public:
    explicit CsvFile(const std::string& path) : path_(path), file_(path, 0666) {}

    void record(const std::vector<std::string>& fields) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i) buf_ += ',';
            append_field(buf_, fields[i]);
        }
        buf_ += "\r\n";
        if (buf_.size() >= (1u << 16)) flush();
    }
    void flush() {
        file_.write(buf_);
        buf_.clear();
    }
    void close() {
        flush();
        file_.commit();
        note_file(path_);
    }

private:
    std::string path_;
    tool::FileBeside file_;
    std::string buf_;
};

}  // namespace

void ReportGenerator::_generate_api_csv_file(const std::vector<std::string>& header) const {
    CsvFile csv(html_path);
    csv.record(header);
    if (!raw_data.is_array()) throw tool::TypeError("the API rows are not a list");
    std::vector<std::string> fields(header.size());
    for (const auto& row : raw_data) {
        if (!row.is_object()) throw tool::TypeError("an API row is not a mapping");
        std::vector<std::string> extra;
        for (auto it = row.begin(); it != row.end(); ++it)
            if (std::find(header.begin(), header.end(), it.key()) == header.end()) extra.push_back(it.key());
        if (!extra.empty()) {
            std::string msg = "dict contains fields not in fieldnames: ";
            for (size_t i = 0; i < extra.size(); ++i) msg += (i ? ", " : "") + tool::py_repr(extra[i]);
            throw tool::ValueError(msg);
        }
        for (size_t i = 0; i < header.size(); ++i) {
            auto it = row.find(header[i]);
            fields[i] = it == row.end() ? std::string() : cell_text(*it);
        }
        csv.record(fields);
    }
    csv.close();
}

// ---- Zip archive of a report directory ----

namespace {

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
struct FdClose {
    int fd;
    ~FdClose() {
        if (fd >= 0) ::close(fd);
    }
};

/// A file of the report and its name in the archive.
struct ZipMember {
    std::string path, name;
};

// Files first, then each subdirectory in turn; names sorted by bytes so the archive does not
// depend on the file system's listing order. `leave_out` are the archive's own names.
void zip_members(const std::string& dir, const std::string& rel, const std::vector<std::string>& leave_out,
                 std::vector<ZipMember>& out) {
    std::vector<std::string> names;
    try {
        names = tool::list_dir(dir);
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
    for (const auto& n : subdirs) zip_members(dir + "/" + n, rel.empty() ? n : rel + "/" + n, leave_out, out);
}

/// The member's file opened for reading; nothing when it holds no report data (FIFOs, sockets
/// and device nodes; a FIFO would block the read). A link to a file stores its target's content;
/// a dangling one fails like an open does.
std::optional<int> open_member(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) tool::throw_errno(path);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) tool::throw_errno(path);
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        throw tool::OSError(e, path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

/// Reads the member's file to its end in chunks of `buf`, handing each to `take`.
template <typename Take>
void each_chunk(int fd, const std::string& path, std::vector<char>& buf, Take&& take) {
    buf.resize(1 << 18);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            tool::throw_errno(path);
        }
        if (n == 0) return;
        take(buf.data(), static_cast<size_t>(n));
    }
}

/// The archive written by libarchive, member by member.
class ZipWriter {
public:
    ZipWriter(int fd, std::string archive_path) : path_(std::move(archive_path)), a_(archive_write_new()) {
        if (!a_) throw std::bad_alloc();
        check(archive_write_set_format_zip(a_.get()));
        check(archive_write_set_options(a_.get(), "zip:compression=deflate,zip:hdrcharset=UTF-8"));
        check(archive_write_set_bytes_per_block(a_.get(), 1 << 16));
        check(archive_write_set_bytes_in_last_block(a_.get(), 1));
        check(archive_write_open_fd(a_.get(), fd));
    }

    void add(const ZipMember& m) {
        struct stat st;
        std::optional<int> fd = open_member(m.path, st);
        if (!fd) return;
        FdClose in{*fd};
        std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname_utf8(entry.get(), m.name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), st.st_mode & 07777);
        archive_entry_set_size(entry.get(), st.st_size);
        archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        check(archive_write_header(a_.get(), entry.get()));

        each_chunk(in.fd, m.path, buf_, [&](const char* data, size_t n) {
            la_ssize_t w = archive_write_data(a_.get(), data, n);
            if (w < 0) check(static_cast<int>(w));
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
    std::vector<char> buf_;
};

// ---- The same archive with its members deflated on several threads ----
//
// A report has thousands of small members, and deflating them one after another is most of the
// end of a run. Here they are deflated ahead on a few threads and written in order, with the
// bytes libarchive writes for them (the same local and central headers, extra fields and data
// descriptors, the same deflate stream from zlib). What that layout cannot hold exactly (ZIP64
// sizes or offsets, times outside the DOS range, names that are not UTF-8, exactly 65,535
// members) sends the whole archive to libarchive instead.

struct NotPlain {};  // the archive needs what only libarchive writes

/// One member's deflated data, made ahead of its writing.
struct Packed {
    bool ended = false, skip = false;
    std::exception_ptr error;
    std::string data;
    uint32_t crc = 0;
    uint64_t size = 0, declared = 0;
    mode_t mode = 0;
    time_t mtime = 0;
};

void pack(const ZipMember& m, Packed& p) {
    struct stat st;
    std::optional<int> fd = open_member(m.path, st);
    if (!fd) {
        p.skip = true;
        return;
    }
    FdClose in{*fd};
    p.mode = S_IFREG | (st.st_mode & 07777);
    p.mtime = st.st_mtim.tv_sec;
    p.declared = static_cast<uint64_t>(st.st_size);
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream& zs;
        ~End() { deflateEnd(&zs); }
    } end{zs};
    std::vector<char> buf;
    uLong crc = crc32(0, nullptr, 0);
    auto run = [&](int flush) {
        do {
            if (p.data.size() - zs.total_out < (1u << 16)) p.data.resize(zs.total_out + (1u << 17));
            zs.next_out = reinterpret_cast<Bytef*>(p.data.data() + zs.total_out);
            zs.avail_out = static_cast<uInt>(p.data.size() - zs.total_out);
            const int r = deflate(&zs, flush);
            if (r == Z_STREAM_END) return;
            if (r != Z_OK && r != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
        } while (zs.avail_in > 0 || zs.avail_out == 0 || flush == Z_FINISH);
    };
    each_chunk(in.fd, m.path, buf, [&](const char* data, size_t n) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
        p.size += n;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zs.avail_in = static_cast<uInt>(n);
        run(Z_NO_FLUSH);
    });
    run(Z_FINISH);
    p.data.resize(zs.total_out);
    p.crc = static_cast<uint32_t>(crc);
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

/// Writes `members` to `fd` as libarchive would; NotPlain when it cannot.
void write_zip_plain(const std::vector<ZipMember>& members, int fd, const std::string& archive_path, unsigned threads) {
    const size_t n = members.size();
    if (n == 0xffff) throw NotPlain{};
    std::vector<Packed> packed(n);
    std::mutex mu;
    std::condition_variable cv;
    size_t next = 0, written = 0;
    bool stop = false;
    const size_t window = 4 * static_cast<size_t>(threads);
    auto work = [&] {
        std::unique_lock lk(mu);
        for (;;) {
            cv.wait(lk, [&] { return stop || next >= n || next < written + window; });
            if (stop || next >= n) return;
            const size_t i = next++;
            lk.unlock();
            try {
                pack(members[i], packed[i]);
            } catch (...) {
                packed[i].error = std::current_exception();
            }
            lk.lock();
            packed[i].ended = true;
            cv.notify_all();
        }
    };
    std::vector<std::thread> pool;
    struct Join {
        std::vector<std::thread>& pool;
        std::mutex& mu;
        std::condition_variable& cv;
        bool& stop;
        ~Join() {
            {
                std::lock_guard lk(mu);
                stop = true;
            }
            cv.notify_all();
            for (auto& t : pool) t.join();
        }
    } join{pool, mu, cv, stop};
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);

    std::string out, central;
    uint64_t offset = 0;
    size_t entries = 0;
    auto flush = [&](bool all) {
        if (out.size() < (1u << 16) && !all) return;
        if (!tool::write_all(fd, out)) throw tool::OSError(errno, archive_path);
        out.clear();
    };
    for (size_t i = 0; i < n; ++i) {
        Packed p;
        {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return packed[i].ended; });
            p = std::move(packed[i]);
            packed[i] = Packed{};
            written = i + 1;
        }
        cv.notify_all();
        if (p.error) std::rethrow_exception(p.error);
        if (p.skip) continue;
        const std::string& name = members[i].name;
        struct tm t {};
        if (p.mtime < 0 || p.mtime > 0x7fffffff || !::localtime_r(&p.mtime, &t)) throw NotPlain{};
        const int year = t.tm_year + 1900;
        if (year < 1980 || year > 2107) throw NotPlain{};
        if (p.size != p.declared || p.size >= 0xffffffffu || p.data.size() >= 0xffffffffu || name.size() > 0xffff ||
            !tool::is_valid_utf8(name))
            throw NotPlain{};
        const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const uint32_t flags = 0x0008 | (ascii ? 0 : 0x0800);  // data descriptor; UTF-8 name
        const uint32_t dos_time = (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2);
        const uint32_t dos_date = ((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday;
        std::string extra;
        put16(extra, 0x5455);  // extended time stamp: the modification time
        put16(extra, 5);
        extra += '\x01';
        put32(extra, static_cast<uint32_t>(p.mtime));
        put16(extra, 0x7875);  // owner: uid and gid 0
        put16(extra, 11);
        extra += '\x01';
        extra += '\x04';
        put32(extra, 0);
        extra += '\x04';
        put32(extra, 0);

        const uint64_t local = 30 + name.size() + extra.size() + p.data.size() + 16;
        if (offset + local >= 0xffffffffu) throw NotPlain{};
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, flags);
        put16(out, 8);
        put16(out, dos_time);
        put16(out, dos_date);
        put32(out, 0);  // CRC and deflated size follow the data; the size is known before
        put32(out, 0);
        put32(out, static_cast<uint32_t>(p.size));
        put16(out, static_cast<uint32_t>(name.size()));
        put16(out, static_cast<uint32_t>(extra.size()));
        out += name;
        out += extra;
        flush(false);
        if (p.data.size() >= (1u << 16)) {
            flush(true);
            if (!tool::write_all(fd, p.data)) throw tool::OSError(errno, archive_path);
        } else {
            out += p.data;
        }
        put32(out, 0x08074b50);
        put32(out, p.crc);
        put32(out, static_cast<uint32_t>(p.data.size()));
        put32(out, static_cast<uint32_t>(p.size));
        flush(false);

        put32(central, 0x02014b50);
        put16(central, 0x0314);  // made on Unix, version 2.0
        put16(central, 20);
        put16(central, flags);
        put16(central, 8);
        put16(central, dos_time);
        put16(central, dos_date);
        put32(central, p.crc);
        put32(central, static_cast<uint32_t>(p.data.size()));
        put32(central, static_cast<uint32_t>(p.size));
        put16(central, static_cast<uint32_t>(name.size()));
        put16(central, static_cast<uint32_t>(extra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, static_cast<uint32_t>(p.mode) << 16);
        put32(central, static_cast<uint32_t>(offset));
        central += name;
        central += extra;
        offset += local;
        ++entries;
    }
    if (offset + central.size() >= 0xffffffffu) throw NotPlain{};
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
    flush(true);
}

}  // namespace

void ReportGenerator::zip_repo_report(const std::string& zip_dir) { zip_report_folder(zip_dir, ZipWay::automatic); }

void ReportGenerator::zip_report_folder(const std::string& zip_dir, ZipWay way) {
    std::string dir = zip_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string name = tool::ospath::basename(dir) + ".zip";
    const std::string path = tool::ospath::join(dir, name);
    // A failed member leaves no archive: the temporary goes with the writer.
    tool::FileBeside file(path, 0666);
    std::vector<ZipMember> members;
    zip_members(dir, "", {name, tool::ospath::basename(file.temp_path())}, members);
    bool written = false;
    if (way == ZipWay::automatic) {
        try {
            write_zip_plain(members, file.fd(), path, tool::settings::jobs("REPORT_JOBS"));
            written = true;
        } catch (const NotPlain&) {
            if (::ftruncate(file.fd(), 0) != 0 || ::lseek(file.fd(), 0, SEEK_SET) != 0) tool::throw_errno(path);
        }
    }
    if (!written) {
        ZipWriter zip(file.fd(), path);
        for (const ZipMember& m : members) zip.add(m);
        zip.close();
    }
    file.commit();
    note_file(path);
}

}  // namespace result::report
