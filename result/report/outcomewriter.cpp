/*
 * Writes reports to disk as JSON, rendered HTML, CSV and a zip archive of a report folder. Every
 * file is built under a temporary name and takes its real one on commit; its path then goes into a
 * process-wide journal if a WrittenFiles object is alive. Through that object a run that is given
 * up can remove the files and folders it made. With a time name the JSON has to be written before
 * the page, because committing it settles the name both share.
 */
#include "result/report/outcomewriter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "result/report/zipwriter_internal.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/names.hpp"
#include "tool/process/interrupt.hpp"
#include "tool/process/reportname.hpp"

namespace result::report {

namespace {

// The journal of the run's report files; null when nobody keeps one.
struct Journal {
    std::vector<std::string> files;
    // Each writer adds its folders parent first.
    std::vector<std::string> folders;
};
std::mutex journal_mu;  // guards `journal` and what it holds
// Owned by the living WrittenFiles object, which creates it in its constructor and deletes it in
// its destructor.
Journal* journal = nullptr;

// Called after the commit, so the journal lists only files that did take their names.
void note_file(const std::string& path) {
    std::lock_guard lk(journal_mu);
    if (journal) journal->files.push_back(path);
}

// Makes `dir` with its missing parents, noting which of them it made.
void make_report_folder(const std::string& dir) {
    std::vector<std::string> missing;
    // Walks upwards until something exists: for "a/b/c" with only "a" present it collects "a/b/c"
    // and "a/b". A relative path ends the walk when its parent becomes empty.
    for (std::string d = dir; !d.empty() && d != "/" && !tool::ospath::lexists(d); d = tool::ospath::dirname(d)) {
        missing.push_back(d);
        // Stops at a path that is its own parent, which would otherwise keep the loop running
        // forever.
        if (tool::ospath::dirname(d) == d) break;
    }
    // Noted before they are made: a full disk can stop makedirs after it made the first of them.
    {
        // The lock covers only the noting, not the slower creation of the folders.
        std::lock_guard lk(journal_mu);
        if (journal)
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) journal->folders.push_back(*it);
    }
    // A folder another writer makes meanwhile is as good as one made here.
    tool::interrupt::makedirs(dir, 0777, true);
}

RenderObserver& render_observer() {
    // Built on first use, so an observer can be set at any point of the program's start.
    static RenderObserver observer;
    return observer;
}

}  // namespace

WrittenFiles::WrittenFiles() {
    std::lock_guard lk(journal_mu);
    // A throwing constructor means the destructor does not run, so the journal of the first object
    // survives the failed attempt.
    if (journal) throw std::logic_error("one journal of written report files at a time");
    journal = new Journal;
}

// Drops the notes only; the files stay on disk unless remove_all() was called before.
WrittenFiles::~WrittenFiles() {
    std::lock_guard lk(journal_mu);
    delete journal;
    journal = nullptr;
}

// Files go first, since a folder can be removed only once it is empty. Failures are ignored, and
// the lock keeps other threads from adding notes meanwhile.
void WrittenFiles::remove_all() noexcept {
    std::lock_guard lk(journal_mu);
    if (!journal) return;
    for (auto it = journal->files.rbegin(); it != journal->files.rend(); ++it) ::unlink(it->c_str());
    // Deepest first: writers on other threads note a shared parent in either order.
    std::stable_sort(journal->folders.begin(), journal->folders.end(), [](const std::string& a, const std::string& b) {
        // Depth is the number of slashes: "out/detail/a" has two and goes before "out/detail" with
        // one.
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    // rmdir leaves a folder that still holds something, so files from elsewhere survive, and a
    // folder noted but never made does no harm.
    for (const std::string& folder : journal->folders) ::rmdir(folder.c_str());
    journal->files.clear();
    journal->folders.clear();
}

void set_render_observer(RenderObserver observer) { render_observer() = std::move(observer); }

std::string page_start_time() { return tool::fs::local_time_text("%Y-%m-%d %H:%M:%S"); }

// report_dir is taken from the parameter that json_path then moves away, so it must stay declared
// before json_path in the class.
ReportGenerator::ReportGenerator(tool::Json& raw_data_, std::string json_path_, std::string html_path_)
    : raw_data(raw_data_),
      report_dir(tool::ospath::dirname(json_path_)),
      json_path(std::move(json_path_)),
      html_path(std::move(html_path_)),
      mod(kReportFileMode),
      work_dir(tool::settings::report_work_dir()) {}

// The two paths are those of the name as it stands now; the commit may move on to another one,
// which _write_whole then reads from the time name.
ReportGenerator::ReportGenerator(tool::Json& raw_data_, tool::TimeName& name)
    : ReportGenerator(raw_data_, name.path(".json"), name.path(".html")) {
    time_name_ = &name;
}

// A plain path is committed directly under its own name. With a time name, `suffix` selects the
// rule: the JSON may move to a later name, the page may not.
void ReportGenerator::_write_whole(const std::string& path, std::string_view text, std::string_view suffix) const {
    tool::fs::FileBeside file(path, mod);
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
        // The page neither replaces an existing file nor picks another name, which would separate
        // it from its JSON; it fails instead.
        throw tool::OSError(EEXIST, time_name_->path(suffix));
    }
    // Asked again after the commit, because the name may have changed since `path` was built.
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
    // An empty `css_path` leaves the page part empty; the common part is read in either case.
    if (!css_path.empty()) css.page = tool::read_file(tool::ospath::join(work_dir, css_path));
    return css;
}

std::string ReportGenerator::_load_template(const std::string& template_name) const {
    return tool::TemplateEnvironment(tool::ospath::join(work_dir, "template")).load(template_name);
}

void ReportGenerator::_render_page(const std::string& template_name, tool::TemplateValues values, bool with_raw_data,
                                   const std::optional<std::string>& template_text) const {
    if (with_raw_data) {
        if (!raw_data.is_object()) throw tool::TypeError("the document handed to a page is not a mapping");
        for (auto it = raw_data.begin(); it != raw_data.end(); ++it) values.add(it.key(), it.value());
    }
    tool::TemplateEnvironment env(tool::ospath::join(work_dir, "template"));
    // The observer runs after the raw data has been merged in and before rendering, so it sees the
    // complete values even if rendering fails.
    if (render_observer()) render_observer()(template_name, values);
    std::string page = template_text ? tool::TemplateEnvironment::render_text(template_name, *template_text, values)
                                     : env.render(template_name, values);
    _write_whole(html_path, page, ".html");
}

// ---- API table export ----

void ReportGenerator::generate_api_file(const std::vector<std::string>& header) const {
    // The folder has to exist first, since the files' temporaries are created beside their
    // targets.
    _check_param_valid();
    _generate_json_file();
    _generate_api_csv_file(header);
}

namespace {

// Null gives an empty cell, booleans take Python's spelling, and nested lists or mappings are
// written as their Python repr.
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

// Quotes only a field that holds a comma, a quote or a line break, and doubles the quotes inside:
// a"b becomes "a""b".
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
    CsvFile(const std::string& path, unsigned mode) : path_(path), file_(path, mode) {}

    void record(const std::vector<std::string>& fields) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i) buf_ += ',';
            append_field(buf_, fields[i]);
        }
        buf_ += "\r\n";
        // Keeps memory small on a long export: the buffer is written out once it reaches 65536
        // bytes, checked after each whole record.
        if (buf_.size() >= (1u << 16)) flush();
    }
    void flush() {
        file_.write(buf_);
        buf_.clear();
    }
    // Must be called at the end: it writes the rest of the buffer and gives the file its name. A
    // row that throws never gets here, so no partial table appears.
    void close() {
        flush();
        file_.commit();
        note_file(path_);
    }

private:
    std::string path_;
    tool::fs::FileBeside file_;
    std::string buf_;
};

}  // namespace

// html_path names the CSV file in this mode. A key missing from a row gives an empty cell, while a
// key outside the header stops the export.
void ReportGenerator::_generate_api_csv_file(const std::vector<std::string>& header) const {
    CsvFile csv(html_path, mod);
    csv.record(header);
    if (!raw_data.is_array()) throw tool::TypeError("the API rows are not a list");
    // Reused for all rows; every slot is assigned each time, so nothing carries over from the row
    // before.
    std::vector<std::string> fields(header.size());
    for (const auto& row : raw_data) {
        if (!row.is_object()) throw tool::TypeError("an API row is not a mapping");
        // Collects all unknown keys of the row, so that one error names them together.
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

void ReportGenerator::zip_repo_report(const std::string& zip_dir) { zip_report_folder(zip_dir, ZipWay::automatic); }

void ReportGenerator::zip_report_folder(const std::string& zip_dir, ZipWay way) {
    // Trailing slashes have to go first: the base name of "out/repo/" would be empty and the
    // archive would be called ".zip". A lone "/" is kept.
    std::string dir = zip_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string name = tool::ospath::basename(dir) + ".zip";
    const std::string path = tool::ospath::join(dir, name);
    // A failed member leaves no archive: the temporary goes with the writer. The archive holds
    // the whole report, so no one reads it who may not read the report's own files.
    tool::fs::FileBeside file(path, kReportFileMode);
    // Both names lie in the folder being packed: an archive from an earlier run and the temporary
    // now being written. Neither may become a member of the new archive.
    const std::vector<ZipMember> members = zip_members(dir, {name, tool::ospath::basename(file.temp_path())});
    const bool threaded = way == ZipWay::automatic;
    if (!threaded || write_zip_threaded(members, file.fd(), path, tool::settings::jobs("REPORT_JOBS")) ==
                         ZipOutcome::needs_library) {
        // The threaded attempt may have left bytes behind. Truncating does not move the file
        // offset, so the descriptor is also set back to the start before the library writes from
        // scratch.
        if (threaded && (::ftruncate(file.fd(), 0) != 0 || ::lseek(file.fd(), 0, SEEK_SET) != 0))
            tool::throw_errno(path);
        write_zip_library(members, file.fd(), path);
    }
    file.commit();
    note_file(path);
}

}  // namespace result::report
