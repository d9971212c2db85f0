#pragma once
// The process-wide logger "tarnixer": one record per line, written with one write(2) per sink,
// so threads and processes sharing the file never interleave inside a record.
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "tool/fs/fd.hpp"

namespace tool {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

/// A stream the process has from its start (1, 2): a sink writes to it and never closes it.
struct BorrowedFd {
    int fd;
};

/// One destination with its own level and layout. Loggers that list the same handler share the
/// object; a file of its own is closed with the last of them, a borrowed stream never.
class LogHandler {
public:
    LogHandler(fs::Fd file, std::string fmt, std::string datefmt, LogLevel level = LogLevel::debug)
        : fmt(std::move(fmt)), datefmt(std::move(datefmt)), level(level), file_(std::move(file)), fd_(file_.get()) {}
    LogHandler(BorrowedFd stream, std::string fmt, std::string datefmt, LogLevel level = LogLevel::debug)
        : fmt(std::move(fmt)), datefmt(std::move(datefmt)), level(level), fd_(stream.fd) {}
    LogHandler(const LogHandler&) = delete;
    LogHandler& operator=(const LogHandler&) = delete;
    int fd() const { return fd_; }
    const std::string fmt, datefmt;
    const LogLevel level;

private:
    const fs::Fd file_;
    const int fd_;
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();

    void info(std::string_view msg, std::source_location loc = std::source_location::current());
    void error(std::string_view msg, std::source_location loc = std::source_location::current());
    void debug(std::string_view msg, std::source_location loc = std::source_location::current());
    void warn(std::string_view msg, std::source_location loc = std::source_location::current());
    void warning(std::string_view msg, std::source_location loc = std::source_location::current());
    void log(LogLevel level, std::string_view msg, std::source_location loc);
    /// Writes `msg` as the last record: threads still running log nothing after it.
    void log_last(LogLevel level, std::string_view msg, std::source_location loc = std::source_location::current());

    void set_level(LogLevel level) { level_ = level; }
    LogLevel level() const { return level_; }
    const std::string& name() const { return name_; }

    /// Attaches a sink writing to `file` or to the borrowed `stream`, with its record and date
    /// formats; records below `level` are left out by this sink.
    void add_sink(fs::Fd file, std::string fmt, std::string datefmt, LogLevel level = LogLevel::debug);
    void add_sink(BorrowedFd stream, std::string fmt, std::string datefmt, LogLevel level = LogLevel::debug);

    /// Replaces every sink by `handlers`; a handler listed twice is attached once.
    void set_handlers(const std::vector<std::shared_ptr<LogHandler>>& handlers);

    /// The record text (without the line end) as the formats render it for a record made at `when`
    /// (`msecs`: the milliseconds within that second, for "%(msecs)03d").
    static std::string format_record(const std::string& fmt, const std::string& datefmt, const std::string& name,
                                     LogLevel level, std::string_view msg, const std::source_location& loc,
                                     std::time_t when, int msecs = 0);

private:
    std::string name_;
    std::atomic<LogLevel> level_ = LogLevel::debug;
    std::mutex sinks_mu_;
    std::vector<std::shared_ptr<LogHandler>> sinks_;
    // One record at a time, so that nothing lands after the last one.
    std::mutex write_mu_;
    bool closed_ = false;
    void write_record(LogLevel level, std::string_view msg, const std::source_location& loc);
    void add_handler(std::shared_ptr<LogHandler> handler);
};

inline constexpr const char* kLogFormat = "%(asctime)s - %(name)s - %(filename)s[line:%(lineno)d] - %(message)s";
inline constexpr const char* kLogDateFormat = "%Y/%m/%d %X";

/// The level named "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL"; tool::ValueError otherwise.
LogLevel level_from_name(const std::string& name);

/// The process-wide logger registered under `name` (the same object for the same name).
Logger& get_logger(const std::string& name);

/// Whose log file may be appended to.
enum class LogOwner {
    me,          ///< the running user's own file
    me_or_root,  ///< the shared default log in the system temporary folder: root's or the user's
};

/// Opens the log file `path` for appending, made (0666 less the umask) when missing, as no other
/// user can turn against it: O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
/// (never through a link, never blocking on a FIFO), then used only when it is a regular file
/// owned as `owner` says and with no other name (a hard link another user made of a file that
/// is not theirs), then made blocking again. OSError naming the path otherwise: the open's own
/// error, IsADirectoryError or [Errno 22] for what is no regular file, [Errno 40] for a link,
/// PermissionError for another user's file, [Errno 31] for a file with more than one name; those
/// that are there are named with their owner (fs::RefusedEntry).
fs::Fd open_log_file(const std::string& path, LogOwner owner);

/// The builder of the logger.
class Log {
public:
    explicit Log(std::string path) : _logfile_path(std::move(path)) {}
    /// Configures the logger named "tarnixer": level INFO, a file sink on the path (opened at once,
    /// appending, by open_log_file with `_owner`), then a standard-error sink when `stdout` is
    /// true. Throws OSError when the file cannot be opened or used.
    Logger& create_logger(bool stdout = true, const std::string& fmt = kLogFormat,
                          const std::string& datefmt = kLogDateFormat);

    std::string _logger_name = "tarnixer";
    std::string _logfile_path;
    std::string _log_encoding = "utf-8";
    LogOwner _owner = LogOwner::me;
};

/// The log file's path from the configuration and the container-mode variables; creates the
/// per-task directory in container mode. Throws when that fails.
std::string log_path();

/// Makes the process-wide logger if it does not exist yet (start-up calls it first). When the
/// built-in default file cannot be used (another user's, a link, a FIFO, a folder), the user's
/// own "orvane_tarnixer-<uid>.log" beside it is used instead, and when that cannot be used
/// either, a private file made new beside them; said once on standard error.
Logger& init_logger();
/// The process-wide logger of tarnixer and webconsole.
Logger& logger();

}  // namespace tool
