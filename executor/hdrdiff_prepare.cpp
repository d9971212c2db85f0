// Header preparation: which headers are parsed, which package directories they include from,
// and what libclang said about a parse.
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <uchardet/uchardet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "collector/magicfile.hpp"
#include "executor/clanglib_internal.hpp"
#include "executor/hdrdiff.hpp"
#include "executor/hdrdiff_internal.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/config/jobbudget.hpp"
#include "tool/exception.hpp"
#include "tool/formats/digest.hpp"
#include "tool/fs/regular.hpp"
#include "tool/logger.hpp"
#include "tool/process/orderedtasks.hpp"

namespace executor {

namespace {

/// The character set the detector names for the whole content; empty when it names none.
std::string detect_charset(const std::string& bytes) {
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> ud(uchardet_new(), uchardet_delete);
    if (!ud) throw tool::PyError("the character-set detector could not be started");
    if (!bytes.empty() && uchardet_handle_data(ud.get(), bytes.data(), bytes.size()) != 0)
        throw tool::PyError("the character-set detector failed");
    uchardet_data_end(ud.get());
    const char* name = uchardet_get_charset(ud.get());
    return name ? name : "";
}

std::string hex_byte(unsigned char c) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", c);
    return b;
}

}  // namespace

namespace detail {

std::string decode_text(const std::string& bytes, const std::string& charset) {
    std::string name = tool::ascii_lower(charset);
    // No name from the detector: the locale's encoding, UTF-8 on every supported system.
    if (name.empty() || name == "utf-8") return tool::decode_utf8_strict(bytes);
    if (name == "ascii") {
        for (size_t i = 0; i < bytes.size(); ++i)
            if (static_cast<unsigned char>(bytes[i]) >= 0x80)
                throw tool::UnicodeDecodeError("'ascii' codec can't decode byte " +
                                               hex_byte(static_cast<unsigned char>(bytes[i])) + " in position " +
                                               std::to_string(i) + ": ordinal not in range(128)");
        return bytes;
    }
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) throw tool::LookupError("unknown encoding: " + name);
    std::string out;
    out.resize(bytes.size() * 4 + 16);
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* op = out.data();
    size_t out_left = out.size();
    while (in_left > 0) {
        size_t r = ::iconv(cd, &in, &in_left, &op, &out_left);
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            size_t used = static_cast<size_t>(op - out.data());
            out.resize(out.size() * 2);
            op = out.data() + used;
            out_left = out.size() - used;
            continue;
        }
        size_t pos = bytes.size() - in_left;
        ::iconv_close(cd);
        std::string why = errno == EINVAL ? "incomplete multibyte sequence" : "illegal multibyte sequence";
        throw tool::UnicodeDecodeError("'" + name + "' codec can't decode byte " +
                                       hex_byte(static_cast<unsigned char>(bytes[pos])) + " in position " +
                                       std::to_string(pos) + ": " + why);
    }
    ::iconv_close(cd);
    out.resize(out.size() - out_left);
    return out;
}

std::optional<std::string> find_include(std::string_view line) {
    // #\s*include\s*[<"]([^">]+)[">], searched anywhere in the line, first match only.
    auto skip_space = [&](size_t pos) {
        while (pos < line.size()) {
            size_t next = pos;
            char32_t cp;
            if (!tool::utf8_next(line, next, cp) || !tool::is_whitespace(cp)) break;
            pos = next;
        }
        return pos;
    };
    for (size_t hash = line.find('#'); hash != std::string_view::npos; hash = line.find('#', hash + 1)) {
        size_t p = skip_space(hash + 1);
        if (line.compare(p, 7, "include") != 0) continue;
        p = skip_space(p + 7);
        if (p >= line.size() || (line[p] != '<' && line[p] != '"')) continue;
        size_t start = p + 1;
        size_t end = line.find_first_of("\">", start);
        if (end == std::string_view::npos || end == start) continue;
        return std::string(line.substr(start, end - start));
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<std::vector<std::string>> ApiCompareExecutor::get_file_type(const std::string& file_path,
                                                                          collector::magicfile::TypeCache* types) {
    // libmagic reads the file itself; an unreadable file fails here with the system's reason.
    // A symbolic link is not followed (libmagic names it a link), even when it dangles.
    const tool::fs::Fd fd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd && errno != ELOOP) tool::throw_errno(file_path);
    const std::string type = types ? types->mime_type(file_path) : collector::magicfile::mime_type(file_path);
    if (type == "text/x-c") return std::vector<std::string>{"-x", "c"};
    return std::nullopt;
}

namespace {

// get_search_header_path of a header whose bytes are read already.
std::vector<std::string> search_dirs(const std::string& bytes, const std::vector<std::string>& headers) {
    std::string text = detail::decode_text(bytes, detect_charset(bytes));
    text = tool::universal_newlines(text);

    std::vector<std::string> includes;
    std::unordered_set<std::string> seen_includes;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
        if (auto name = detail::find_include(line); name && seen_includes.insert(*name).second)
            includes.push_back(*name);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }

    std::vector<std::string> search_headers;
    std::unordered_set<std::string> seen_dirs;
    for (const auto& name : includes) {
        for (const auto& header : headers) {
            if (!tool::ends_with(header, name)) continue;
            std::string dir = header.substr(0, header.find(name));
            if (seen_dirs.insert(dir).second) search_headers.push_back(dir);
            break;
        }
    }
    return search_headers;
}

// The bytes of a regular file that is no link, read through one descriptor; nothing when the
// path is something else or cannot be read whole (the callers then ask as they always did).
std::optional<std::string> regular_file_bytes(const std::string& path) {
    tool::fs::Fd fd = tool::fs::open_regular(path);
    if (!fd) return std::nullopt;
    try {
        return tool::read_fd(std::move(fd), path);
    } catch (const tool::OSError&) {
        return std::nullopt;
    }
}

}  // namespace

std::vector<std::string> ApiCompareExecutor::get_search_header_path(const std::string& file_path,
                                                                    const std::vector<std::string>& headers) {
    return search_dirs(tool::read_file(file_path), headers);
}

void ApiCompareExecutor::print_diagnostics(CXTranslationUnit translation_unit) const {
    detail::LogSink sink;
    detail::print_diagnostics(translation_unit, sink);
}

namespace detail {

LogSink::LogSink(bool buffered) : buffered_(buffered), wants_debug_(tool::logger().level() <= tool::LogLevel::debug) {}

void LogSink::debug(std::string msg, std::source_location loc) {
    // A kept line the logger drops anyway costs memory for every declaration of a big package.
    if (wants_debug_) add(tool::LogLevel::debug, std::move(msg), loc);
}
void LogSink::warn(std::string msg, std::source_location loc) { add(tool::LogLevel::warning, std::move(msg), loc); }

void LogSink::add(tool::LogLevel level, std::string msg, std::source_location loc) {
    if (!buffered_) {
        tool::logger().log(level, msg, loc);
        return;
    }
    lines_.push_back({level, std::move(msg), loc});
}

void LogSink::flush() {
    for (auto& l : lines_) tool::logger().log(l.level, l.msg, l.loc);
    lines_.clear();
}

void print_diagnostics(CXTranslationUnit tu, LogSink& log) {
    if (!log.wants_debug()) return;
    const clanglib::Api& a = clanglib::api();
    bool found_error = false;
    unsigned n = a.clang_getNumDiagnostics(tu);
    for (unsigned i = 0; i < n; ++i) {
        CXDiagnostic d = a.clang_getDiagnostic(tu, i);
        std::string text = a.text(a.clang_getDiagnosticSpelling(d));
        a.clang_disposeDiagnostic(d);
        log.debug(text);
        if (text.find("error:") != std::string::npos) found_error = true;
    }
    if (found_error) log.debug("Please resolve these issues and try again.");
}

std::optional<std::vector<std::string>> looked_up_names(const std::string& file) {
    std::string body;
    try {
        body = tool::read_file(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return include_lookups(body);
}

std::vector<std::string> inclusions(const clanglib::Api& a, CXTranslationUnit tu) {
    std::vector<std::string> files;
    a.clang_getInclusions(
        tu,
        [](CXFile file, CXSourceLocation*, unsigned, CXClientData data) {
            static_cast<std::vector<std::string>*>(data)->push_back(
                clanglib::api().text(clanglib::api().clang_getFileName(file)));
        },
        &files);
    return files;
}

}  // namespace detail

}  // namespace executor

namespace executor::detail {

namespace {

// What one header gives its parse, read on any thread: its type, the folders its includes name,
// its head; or the failure that ends the list there.
struct Prepared {
    std::optional<std::vector<std::string>> file_type;
    std::vector<std::string> dirs;
    std::optional<HeaderHead> head;
    std::string digest;  // of bytes typed by libmagic here, for the memo
    std::exception_ptr error;
};

Prepared prepare(const std::string& file_path, const std::vector<std::string>& headers,
                 collector::magicfile::TypeCache* types, const TypeMemo* seen) {
    Prepared out;
    try {
        // libmagic types a regular file by its bytes alone: a header whose bytes were typed
        // before (on the other side of the pair, mostly) takes that answer. A package that holds
        // its own answers is asked instead.
        std::optional<std::string> bytes = regular_file_bytes(file_path);
        if (bytes && seen && !types) {
            tool::Hasher hash("sha256");
            hash.update(*bytes);
            std::string digest = hash.hex_digest();
            if (auto at = seen->find(digest); at != seen->end()) {
                if (at->second) out.file_type = std::vector<std::string>{"-x", "c"};
            } else {
                out.file_type = ApiCompareExecutor::get_file_type(file_path, types);
                out.digest = std::move(digest);
            }
        } else {
            out.file_type = ApiCompareExecutor::get_file_type(file_path, types);
        }
        if (!out.file_type) return out;
        out.dirs = bytes ? search_dirs(*bytes, headers)
                         : ApiCompareExecutor::get_search_header_path(file_path, headers);
        if (bytes) out.head = read_head(*bytes);
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

}  // namespace

std::vector<ParseJob> parse_jobs(const std::vector<std::string>& headers, collector::magicfile::TypeCache* types,
                                 std::exception_ptr& error, TypeMemo* seen, tool::JobBudget* budget, unsigned helpers) {
    // Each header is read on its own, side by side where a budget lends cores (a package's own
    // answers are kept for one thread at a time); the argument vectors depend on every header
    // prepared before, so they are made in list order, up to the first failure.
    std::vector<Prepared> prepared(headers.size());
    std::vector<size_t> order(headers.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A failed header ends the reading (its error stays in its place for the loop below).
    auto read = [&](size_t i) {
        prepared[i] = prepare(headers[i], headers, types, seen);
        if (prepared[i].error) std::rethrow_exception(prepared[i].error);
    };
    const bool lent = budget && !types && headers.size() > 1;
    tool::JobBudget unused(1);  // with no helper the run never leaves this thread
    tool::OrderedTasks::run(lent ? *budget : unused, lent ? helpers : 0, headers.size(), order, read);
    std::vector<ParseJob> jobs;
    std::vector<std::string> search_headers;
    std::unordered_set<std::string> known_dirs;
    for (size_t i = 0; i < headers.size(); ++i) {
        Prepared& p = prepared[i];
        if (p.error) {
            error = p.error;
            break;
        }
        if (seen && !p.digest.empty()) seen->emplace(std::move(p.digest), p.file_type.has_value());
        if (!p.file_type) continue;
        std::vector<std::string> options{"-I" + clanglib::builtin_include_dir() + "/", "-std=c99"};
        options.insert(options.end(), p.file_type->begin(), p.file_type->end());
        for (const char* inc :
             {"stddef.h", "stdint.h", "stdarg.h", "stdbool.h", "unistd.h", "sys/stat.h", "sys/types.h"}) {
            options.push_back("-include");
            options.push_back(inc);
        }
        options.push_back("-nostdinc");
        for (auto& dir : p.dirs)
            if (known_dirs.insert(dir).second) search_headers.push_back(dir);
        ParseJob job{headers[i], {options[0]}, std::move(p.head)};
        for (const auto& dir : search_headers) job.args.push_back("-I" + dir);
        job.args.insert(job.args.end(), options.begin() + 1, options.end());
        jobs.push_back(std::move(job));
    }
    return jobs;
}

}  // namespace executor::detail
