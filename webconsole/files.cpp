/*
 * Serves the web interface's pages and the downloads from the report directory by streaming files
 * from disk. The handlers index, assets and get_file_web each pick a folder and a file name, open
 * the file through open_regular and pass the result to send_file, which gives the library a
 * callback instead of a loaded body. Names taken from a request must pass plain_name before they
 * are opened, so a request can't choose another folder. An open descriptor, not a path, travels
 * from the check to the streaming, so renaming or replacing the file meanwhile doesn't change what
 * is sent.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>

#include "tool/archive/safetree.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/settings.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/regular.hpp"
#include "webconsole/files_internal.hpp"

#ifndef WEBCONSOLE_SOURCE_GUI_DIR
#define WEBCONSOLE_SOURCE_GUI_DIR ""
#endif

namespace webconsole {

namespace {

struct OpenFile {
    // Shared because both callbacks in send_file hold it and std::function needs copyable
    // captures; the descriptor lives until the last copy goes.
    std::shared_ptr<tool::fs::Fd> fd;
    size_t size = 0;
};

// The regular file `name` in the folder `dir`, opened without following a link at its last
// component and only when it is the very file looked at; nothing otherwise.
std::optional<OpenFile> open_regular(const std::string& dir, const std::string& name) {
    // O_PATH gives a handle that serves only as the base for the lookup of the name; O_DIRECTORY
    // makes the open fail when the path is no directory.
    const tool::fs::Fd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    struct stat st {};
    auto fd = std::make_shared<tool::fs::Fd>(tool::fs::open_regular_at(folder.get(), name, tool::fs::FinalLink::refused,
                                                                       &st));
    if (!*fd) return std::nullopt;
    return OpenFile{std::move(fd), static_cast<size_t>(st.st_size)};
}

// Streams the file as the body; the descriptor is closed when the answer is done.
void send_file(Response& res, const OpenFile& file, const std::string& type) {
    res.status = 200;
    // The size taken at opening becomes the announced length, so bytes appended to the file later
    // aren't sent.
    res.set_content_provider(
        file.size, type,
        [fd = file.fd](size_t offset, size_t length, httplib::DataSink& sink) {
            char buf[64 * 1024];
            // The library calls again with a new offset until the length is reached: a 150000-byte
            // file goes out as 65536, 65536 and 18928 bytes when the reads are full. pread takes
            // that offset directly, so no file position has to be kept.
            size_t want = std::min(length, sizeof buf);
            ssize_t n = ::pread(fd->get(), buf, want, static_cast<off_t>(offset));
            // Zero means the file became shorter than the announced length; false ends the
            // transfer, as the promised bytes can't be delivered.
            if (n <= 0) return false;
            return sink.write(buf, static_cast<size_t>(n));
        },
        [fd = file.fd](bool) {});
}

// Accepts a single path component only. A NUL is refused because C calls end the name there while
// std::string carries on, so the opened name and the one typed by its extension could differ.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Content-Disposition of a download: an ASCII fallback name plus the exact name percent-encoded.
std::string attachment(const std::string& name) {
    std::string ascii, encoded;
    static const char* hex = "0123456789ABCDEF";
    // Unsigned, so that bytes from 0x80 up give valid indexes into hex. The name "é 1.csv" in
    // UTF-8 yields "__ 1.csv" as the fallback, one underscore for each byte of the é, and
    // "%C3%A9%201.csv" as the exact form.
    for (unsigned char c : name) {
        ascii += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
        if (std::isalnum(c) || std::strchr("-._~", c))
            encoded += static_cast<char>(c);
        else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

// The setting wins without a check that the folder exists; the installed folder counts only if it
// is there, and the compiled-in path comes last.
std::string web_gui_dir() {
    std::string dir = tool::settings::value("WEB_GUI_DIR", "");
    if (!dir.empty()) return dir;
    std::string installed = tool::ospath::normpath(tool::settings::program_dir() +
                                                   "/../share/orvane-tarnixer/web-gui/dist");
    if (tool::ospath::isdir(installed)) return installed;
    return WEBCONSOLE_SOURCE_GUI_DIR;
}

std::string report_dir() { return tool::settings::system_path("/temp/orvane-tarnixer"); }

std::string content_type_of(const std::string& file_name) {
    static const std::map<std::string, std::string> types = {
        // clang-format off
        {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},  {".csv", "text/csv; charset=utf-8"},
        {".svg", "image/svg+xml"},              {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},   {".gif", "image/gif"},
        {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
        {".woff", "font/woff"},                 {".woff2", "font/woff2"},
        {".zip", "application/zip"},            {".map", "application/json"},
        // clang-format on
    };
    // Keys in the table must be lower case with their dot, since "INDEX.HTML" is looked up as
    // ".html".
    auto it = types.find(tool::ascii_lower(tool::ospath::splitext(file_name).second));
    return it == types.end() ? "application/octet-stream" : it->second;
}

void index(const Request&, Response& res) {
    auto file = open_regular(web_gui_dir(), "index.html");
    if (!file) {
        // The body stays empty, so the error handler set in register_app fills in the reason text.
        res.status = 404;
        return;
    }
    send_file(res, *file, "text/html; charset=utf-8");
}

void assets(const Request& req, Response& res) {
    std::string name = req.matches[1];
    std::optional<OpenFile> file;
    // A refused name and a missing file both leave the optional empty and get the same 404.
    if (plain_name(name)) file = open_regular(web_gui_dir() + "/assets", name);
    if (!file) {
        res.status = 404;
        return;
    }
    send_file(res, *file, content_type_of(name));
}

void get_file_web(const Request& req, Response& res) {
    std::string name = tool::ospath::basename(std::string(req.matches[1]));
    std::optional<OpenFile> file;
    // Only a regular file directly in the report directory: no directory, no link, no device.
    if (plain_name(name)) file = open_regular(report_dir(), name);
    // Thrown before any header is set, so the download header goes only with a file that was
    // opened.
    if (!file) throw UserException("file not found", 602);
    res.set_header("Content-Disposition", attachment(name));
    send_file(res, *file, content_type_of(name));
}

}  // namespace webconsole
