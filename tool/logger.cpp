/*
 * Formats log records and writes them to a set of descriptors, and decides which file the process
 * logs to. A record passes the logger's level, then write_mu_, then each sink's own level and
 * format, and is written straight to the descriptor. init_logger runs once: it works out the path,
 * opens the file through the checks of open_log_file and falls back to other names when the shared
 * default is refused. Loggers live in a registry by name, so repeated setup under one name works
 * on the same object and its sinks.
 */
#include "tool/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pyrepr.hpp"
#include "tool/config/conf.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/fs/filebeside.hpp"
#include "tool/fs/owners.hpp"

namespace tool {

namespace {

const char* level_name(LogLevel l) {
    switch (l) {
        case LogLevel::debug: return "DEBUG";
        case LogLevel::info: return "INFO";
        case LogLevel::warning: return "WARNING";
        case LogLevel::error: return "ERROR";
        case LogLevel::critical: return "CRITICAL";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "INFO";
}

}  // namespace

Logger::~Logger() = default;

// Inverts level_name by trying each level, so the two cannot drift apart. The match is exact:
// "INFO" is found, "info" throws ValueError.
LogLevel level_from_name(const std::string& name) {
    for (LogLevel l : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error, LogLevel::critical})
        if (name == level_name(l)) return l;
    throw ValueError("Unknown level: '" + name + "'");
}

// Expands a %(key) style format in one pass from left to right. Inserted values are not scanned
// again, so a message that contains "%(name)s" comes out as written.
std::string Logger::format_record(const std::string& fmt, const std::string& datefmt, const std::string& name,
                                  LogLevel level, std::string_view msg, const std::source_location& loc,
                                  std::time_t when, int msecs) {
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char date[128];
    // strftime returns 0 when the result does not fit in the buffer, and asctime is then empty;
    // the contents of date are not read in that case.
    size_t n = std::strftime(date, sizeof date, datefmt.c_str(), &tm);
    std::string asctime(date, n);
    std::string out;
    for (size_t i = 0; i < fmt.size();) {
        if (fmt.compare(i, 2, "%(") == 0) {
            size_t close = fmt.find(')', i);
            // A key needs its closing parenthesis and at least one character after it; otherwise
            // the text falls through and is copied character by character.
            if (close != std::string::npos && close + 1 < fmt.size()) {
                std::string key = fmt.substr(i + 2, close - i - 2);
                // printf-style flags and width between ")" and the conversion letter ("03d").
                size_t conv_at = close + 1;
                while (conv_at < fmt.size() && std::strchr("-0123456789.", fmt[conv_at])) ++conv_at;
                // With flags but no conversion letter, as in a format ending in "%(msecs)03",
                // nothing is expanded and the text stays literal.
                if (conv_at < fmt.size()) {
                    std::string spec = fmt.substr(close + 1, conv_at - close - 1);
                    std::string value;
                    bool known = true;
                    // clang-format off
                    if (key == "asctime") value = asctime;
                    else if (key == "name") value = name;
                    else if (key == "filename") value = ospath::basename(loc.file_name());
                    else if (key == "lineno") value = std::to_string(loc.line());
                    else if (key == "message") value = msg;
                    else if (key == "levelname") value = level_name(level);
                    else if (key == "funcName") value = loc.function_name();
                    else if (key == "msecs") value = std::to_string(msecs);
                    else known = false;
                    // clang-format on
                    if (!known) {
                        // An unknown key is copied whole, flags and letter included, so a mistake
                        // in a format shows up in the log instead of failing the call.
                        out += fmt.substr(i, conv_at + 1 - i);
                    } else {
                        // For "%(msecs)03d" and the value 7, spec is "03": zero is set, width is 3
                        // and the result is "007". For "%(levelname)-8s" and INFO, left is set and
                        // four spaces follow the name. A '-' overrides the zero, since zeros after
                        // a value would change how it reads.
                        bool left = spec.find('-') != std::string::npos;
                        bool zero = !left && !spec.empty() && spec[0] == '0';
                        size_t width = 0;
                        for (char c : spec)
                            if (c >= '0' && c <= '9') width = width * 10 + (c - '0');
                        // Width is a minimum: a longer value is written in full. The test also
                        // keeps the subtraction below from wrapping.
                        if (value.size() < width) {
                            std::string pad(width - value.size(), zero ? '0' : ' ');
                            value = left ? value + pad : pad + value;
                        }
                        out += value;
                    }
                    // Steps past the conversion letter, which is not otherwise looked at: 's' and
                    // 'd' give the same text.
                    i = conv_at + 1;
                    continue;
                }
            }
        }
        if (fmt.compare(i, 2, "%%") == 0) {
            out += '%';
            i += 2;
            continue;
        }
        // Everything else is literal, including a lone '%' that starts neither a key nor "%%".
        out += fmt[i++];
    }
    return out;
}

void Logger::log(LogLevel level, std::string_view msg, std::source_location loc) {
    // Tested before the lock, so a message below the level costs an atomic load and does not wait
    // for another thread's write.
    if (static_cast<int>(level) < static_cast<int>(level_.load())) return;
    std::lock_guard lk(write_mu_);
    // closed_ is read under the same mutex that log_last sets it under, so a thread that was
    // waiting while the last record was written finds it set and writes nothing.
    if (!closed_) write_record(level, msg, loc);
}

// Writes the record and closes the logger in one hold of the lock, so no other record can come
// between or after.
void Logger::log_last(LogLevel level, std::string_view msg, std::source_location loc) {
    std::lock_guard lk(write_mu_);
    if (closed_) return;
    if (static_cast<int>(level) >= static_cast<int>(level_.load())) write_record(level, msg, loc);
    // Set even when the level filtered the record out: the call ends logging either way.
    closed_ = true;
}

// The caller holds write_mu_, which keeps records whole and in the same order in every sink.
// sinks_mu_ is taken inside it, so code holding sinks_mu_ must not log to this logger.
void Logger::write_record(LogLevel level, std::string_view msg, const std::source_location& loc) {
    // One moment per record, so every sink shows the same time.
    auto now = std::chrono::system_clock::now();
    auto since = now.time_since_epoch();
    std::time_t when = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // The remainder within the second: 1700000000123 ms gives 123, to go with the whole seconds in
    // when.
    int msecs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
    // Messages carry texts of other processes and from outside: no control character of
    // theirs reaches a terminal or a log as it is.
    const std::string shown = escape_controls(msg, true);
    std::vector<std::shared_ptr<LogHandler>> sinks;
    {
        std::lock_guard lk(sinks_mu_);
        // Copying the shared pointers keeps each handler alive through the loop even if
        // set_handlers replaces it meanwhile, and lets sinks_mu_ go before any slow write.
        sinks = sinks_;
    }
    for (auto& s : sinks) {
        if (static_cast<int>(level) < static_cast<int>(s->level)) continue;
        std::string rec = format_record(s->fmt, s->datefmt, name_, level, shown, loc, when, msecs) + "\n";
        // A failed sink is reported on standard error and the loop goes on, so a full disk under
        // one log does not silence the others. The result of that second write is ignored, as
        // there is nowhere left to report it.
        if (!write_all(s->fd(), rec)) {
            std::string err = std::string("--- Logging error ---\n") + std::strerror(errno) + "\n";
            write_all(2, err);
        }
    }
}

// These wrappers pass loc on, so that filename, lineno and funcName name the place that logged and
// not the wrapper.
void Logger::info(std::string_view msg, std::source_location loc) { log(LogLevel::info, msg, loc); }
void Logger::error(std::string_view msg, std::source_location loc) { log(LogLevel::error, msg, loc); }
void Logger::debug(std::string_view msg, std::source_location loc) { log(LogLevel::debug, msg, loc); }
void Logger::warn(std::string_view msg, std::source_location loc) { log(LogLevel::warning, msg, loc); }
void Logger::warning(std::string_view msg, std::source_location loc) { log(LogLevel::warning, msg, loc); }

void Logger::add_sink(fs::Fd file, std::string fmt, std::string datefmt, LogLevel level) {
    add_handler(std::make_shared<LogHandler>(std::move(file), std::move(fmt), std::move(datefmt), level));
}

void Logger::add_sink(BorrowedFd stream, std::string fmt, std::string datefmt, LogLevel level) {
    add_handler(std::make_shared<LogHandler>(stream, std::move(fmt), std::move(datefmt), level));
}

void Logger::add_handler(std::shared_ptr<LogHandler> handler) {
    std::lock_guard lk(sinks_mu_);
    sinks_.push_back(std::move(handler));
}

// Replaces the whole set at once. Null entries are dropped and a handler listed twice is kept at
// its first place, so {a, null, b, a} becomes {a, b} and no record is written twice to one
// handler.
void Logger::set_handlers(const std::vector<std::shared_ptr<LogHandler>>& handlers) {
    std::vector<std::shared_ptr<LogHandler>> unique;
    for (auto& h : handlers)
        if (h && std::find(unique.begin(), unique.end(), h) == unique.end()) unique.push_back(h);
    std::lock_guard lk(sinks_mu_);
    // After the swap, unique holds the old handlers. It was declared before the lock, so they are
    // released only after the mutex is unlocked.
    sinks_.swap(unique);
}

// Makes the logger on first use of the name. Entries are not erased and each logger has its own
// allocation, so the returned reference stays valid as the map grows.
Logger& get_logger(const std::string& name) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<Logger>> registry;
    std::lock_guard lk(mu);
    auto& slot = registry[name];
    if (!slot) slot = std::make_unique<Logger>(name);
    return *slot;
}

namespace {

constexpr const char* kNotOwn = "; a log is written only to a file of its own user";

// Whose and what an entry is, for a refusal: "a symbolic link of nobody (uid 65534)".
std::string entry_text(const struct stat& st) {
    const char* what = S_ISLNK(st.st_mode)    ? "a symbolic link"
                       : S_ISDIR(st.st_mode)  ? "a folder"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                                              : "a file";
    return std::string(what) + " of " + fs::user_text(st.st_uid);
}

// A failed open says what is at the name: a link refused by the kernel's sticky-folder rule is
// reported as the link it is, not as a missing right.
[[noreturn]] void open_refused(const std::string& path) {
    // Saved first, because lstat may overwrite errno.
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == EACCES) && ::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            throw fs::RefusedEntry(ELOOP, path, entry_text(st) + "; a log is never written through a link");
        if (err == EACCES) throw fs::RefusedEntry(err, path, entry_text(st));
    }
    // Other errors, and a name that lstat cannot look at, keep the error of the open itself.
    throw OSError(err, path);
}

}  // namespace

fs::Fd open_log_file(const std::string& path, LogOwner owner) {
    // O_NONBLOCK makes the open of a FIFO without a reader fail instead of hanging start-up.
    // O_NOFOLLOW refuses a link as the last component, and O_APPEND puts each write at the end
    // even when several processes share the log.
    fs::Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file) open_refused(path);
    const int fd = file.get();
    struct stat st {};
    // The checks below ask the descriptor, not the path, so they judge the very file that will be
    // written, even if the name is changed meanwhile.
    if (::fstat(fd, &st) != 0) throw_errno(path);
    if (!S_ISREG(st.st_mode)) throw fs::RefusedEntry(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path, entry_text(st));
    // A file of root passes only with me_or_root; for any other owner the two modes agree.
    if (st.st_uid != ::geteuid() && !(owner == LogOwner::me_or_root && st.st_uid == 0))
        throw fs::RefusedEntry(EACCES, path, entry_text(st) + kNotOwn);
    // A second name of the file may be one another user made of a file that is not theirs (a
    // host without fs.protected_hardlinks): appending would write into that file.
    if (st.st_nlink > 1)
        throw fs::RefusedEntry(EMLINK, path,
                               entry_text(st) + " with " + std::to_string(st.st_nlink) +
                                   " names; a log is never written through a hard link");
    // O_NONBLOCK has done its work at the open. Clearing only that bit keeps O_APPEND, which a
    // plain F_SETFL of 0 would drop.
    if (const int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) throw_errno(path);
    return file;
}

Logger& Log::create_logger(bool stdout, const std::string& fmt, const std::string& datefmt) {
    Logger& lg = get_logger(_logger_name);
    lg.set_level(LogLevel::info);
    // The file is opened before any sink is added. If that throws, the registered logger has
    // gained no sink, so init_logger can try again with another path without doubling the output.
    lg.add_sink(open_log_file(_logfile_path, _owner), fmt, datefmt);
    // Standard error is the process's, not the logger's: borrowed, never closed here.
    if (stdout) lg.add_sink(BorrowedFd{2}, fmt, datefmt);
    return lg;
}

namespace {

struct LogPlace {
    std::string path;
    bool built_in = false;  // neither configured nor moved by container mode
};

LogPlace log_place() {
    auto name = get_from_conf("tarnixer", "logfile_name");
    auto dir = get_from_conf("tarnixer", "logfile_dir");
    // A setting that is present but empty counts as not given.
    const bool name_given = name && !name->empty(), dir_given = dir && !dir->empty();
    std::string file_name = name_given ? *name : "orvane_tarnixer.log";
    std::string file_dir = dir_given ? *dir : settings::system_path("/tmp");
    const char* in_container = std::getenv("in_container");
    const char* task_id = std::getenv("task_id");
    const bool container = in_container && task_id;
    if (container) {
        // The task id keeps tasks that share the folder apart: id 42 puts "42_" before the file
        // name.
        file_name = std::string(task_id) + "_" + file_name;
        file_dir += "/tarnixer-container-log";
        // Has to come before the log is opened, since O_CREAT makes the file but not its folder.
        fs::make_missing_dir(file_dir, {.parents = false, .any_entry = true});
    }
    return {ospath::join(file_dir, file_name), !name_given && !dir_given && !container};
}

}  // namespace

std::string log_path() { return log_place().path; }

Logger& init_logger() {
    static std::once_flag once;
    static Logger* made = nullptr;
    // If an exception leaves this function the flag stays unset, so the next call to init_logger
    // tries again; made is therefore set whenever call_once returns normally.
    std::call_once(once, [] {
        const LogPlace place = log_place();
        Log shared(place.path);
        // Only the shared default may be a file of root, which an earlier run as root can have
        // left there.
        shared._owner = place.built_in ? LogOwner::me_or_root : LogOwner::me;
        try {
            made = &shared.create_logger();
            return;
        } catch (const OSError& e) {
            // A configured place that fails ends start-up. The shared default belongs to whoever
            // ran first, and another user may have put anything there: this user then logs to a
            // file of their own beside it rather than not run at all.
            if (!place.built_in) throw;
            std::string told = std::string("cannot write the log: ") + e.what();
            // The effective uid in the name gives each user a separate file in the same folder:
            // uid 1000 gets a name ending in "-1000.log".
            Log own(ospath::join(ospath::dirname(place.path),
                                 "orvane_tarnixer-" + std::to_string(::geteuid()) + ".log"));
            try {
                made = &own.create_logger();
            } catch (const OSError& own_error) {
                // That name too is taken by someone else: a private file no other user can write.
                own._logfile_path = fs::create_beside(place.path, std::to_string(::geteuid()), 0600).second;
                made = &own.create_logger();
                told += std::string("; cannot write its own either: ") + own_error.what();
            }
            // Sent to standard error once a replacement is open, so the user learns both the
            // reason and where the log went.
            write_all(2, told + "; logging to '" + own._logfile_path + "' instead\n");
        }
    });
    return *made;
}

Logger& logger() { return init_logger(); }

}  // namespace tool
