#include "result/report/outcomewriter.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>

#include "tool/exception.hpp"
#include "tool/fileio.hpp"
#include "tool/ospath.hpp"
#include "tool/pytext.hpp"
#include "tool/settings.hpp"

namespace result::report {

namespace {

// Opens `path` as the report files are opened, writes `text` in one piece and closes it.
void write_file_whole(const std::string& path, int flag, unsigned mode, std::string_view text) {
    int fd = ::open(path.c_str(), flag | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) tool::throw_errno(path);
    if (!tool::write_all(fd, text)) {
        int e = errno;
        ::close(fd);
        throw tool::OSError(e, path);
    }
    if (::close(fd) != 0) tool::throw_errno(path);
}

RenderObserver& render_observer() {
    static RenderObserver observer;
    return observer;
}

}  // namespace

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

void ReportGenerator::_check_param_valid() const {
    // Anything at all there (even a file) is left as it is.
    if (!tool::ospath::exists(report_dir)) tool::makedirs(report_dir);
}

void ReportGenerator::_generate_json_file() const {
    std::string text = tool::json_dumps(raw_data, 2);
    write_file_whole(json_path, flag, mod, text);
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
    write_file_whole(html_path, flag, mod, page);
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

// The CSV file, written as records come and flushed before an error leaves.
class CsvFile {
public:
    explicit CsvFile(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) tool::throw_errno(path);
    }
    ~CsvFile() {
        if (fd_ >= 0) {
            tool::write_all(fd_, buf_);
            ::close(fd_);
        }
    }
    CsvFile(const CsvFile&) = delete;
    CsvFile& operator=(const CsvFile&) = delete;

    void record(const std::vector<std::string>& fields) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i) buf_ += ',';
            append_field(buf_, fields[i]);
        }
        buf_ += "\r\n";
        if (buf_.size() >= (1u << 16)) flush();
    }
    void flush() {
        if (!tool::write_all(fd_, buf_)) tool::throw_errno(path_);
        buf_.clear();
    }
    void close() {
        flush();
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) tool::throw_errno(path_);
    }

private:
    std::string path_;
    int fd_ = -1;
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

class ZipWriter {
public:
    ZipWriter(std::string archive_path, std::string archive_name)
        : path_(std::move(archive_path)), name_(std::move(archive_name)), a_(archive_write_new()) {
        if (!a_) throw std::bad_alloc();
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) tool::throw_errno(path_);
        check(archive_write_set_format_zip(a_.get()));
        check(archive_write_set_options(a_.get(), "zip:compression=deflate,zip:hdrcharset=UTF-8"));
        check(archive_write_set_bytes_per_block(a_.get(), 1 << 16));
        check(archive_write_set_bytes_in_last_block(a_.get(), 1));
        check(archive_write_open_fd(a_.get(), fd_));
    }
    ~ZipWriter() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Files first, then each subdirectory in turn; names sorted by bytes so the archive does not
    // depend on the file system's listing order.
    void walk(const std::string& dir, const std::string& rel) {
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
            if (n == name_) continue;
            add_file(path, rel.empty() ? n : rel + "/" + n);
        }
        for (const auto& n : subdirs) walk(dir + "/" + n, rel.empty() ? n : rel + "/" + n);
    }

    void close() {
        check(archive_write_close(a_.get()));
        if (::close(fd_) != 0) {
            fd_ = -1;
            tool::throw_errno(path_);
        }
        fd_ = -1;
    }

private:
    void check(int r) {
        if (r >= ARCHIVE_WARN) return;
        int e = archive_errno(a_.get());
        if (e > 0) throw tool::OSError(e, path_);
        const char* msg = archive_error_string(a_.get());
        throw tool::ValueError(path_ + ": " + (msg ? msg : "zip writer failed"));
    }

    void add_file(const std::string& path, const std::string& member) {
        struct stat st;
        // A link to a file stores its target's content; a dangling one fails like an open does.
        if (::stat(path.c_str(), &st) != 0) tool::throw_errno(path);
        // FIFOs, sockets and device nodes hold no report data (and a FIFO would block the read).
        if (!S_ISREG(st.st_mode)) return;
        FdClose in{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        if (in.fd < 0) tool::throw_errno(path);
        if (::fstat(in.fd, &st) != 0) tool::throw_errno(path);
        if (!S_ISREG(st.st_mode)) return;

        std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname_utf8(entry.get(), member.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), st.st_mode & 07777);
        archive_entry_set_size(entry.get(), st.st_size);
        archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        check(archive_write_header(a_.get(), entry.get()));

        buf_.resize(1 << 18);
        for (;;) {
            ssize_t n = ::read(in.fd, buf_.data(), buf_.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                tool::throw_errno(path);
            }
            if (n == 0) break;
            la_ssize_t w = archive_write_data(a_.get(), buf_.data(), static_cast<size_t>(n));
            if (w < 0) check(static_cast<int>(w));
        }
        check(archive_write_finish_entry(a_.get()));
    }

    std::string path_;
    std::string name_;
    std::unique_ptr<struct archive, ArchiveFree> a_;
    int fd_ = -1;
    std::vector<char> buf_;
};

}  // namespace

void ReportGenerator::zip_repo_report(const std::string& zip_dir) {
    std::string dir = zip_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string name = tool::ospath::basename(dir) + ".zip";
    ZipWriter zip(tool::ospath::join(dir, name), name);
    std::exception_ptr failure;
    try {
        zip.walk(dir, "");
    } catch (...) {
        failure = std::current_exception();
    }
    // The central directory is written also after a failed member, so the archive stays valid.
    try {
        zip.close();
    } catch (...) {
        if (!failure) throw;
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace result::report
