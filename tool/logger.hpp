#pragma once
// The process-wide logger "tarnixer": one record per line, written with one write(2) per sink,
// so threads and processes sharing the file never interleave inside a record.
#include <memory>
#include <mutex>
#include <ctime>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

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

    void set_level(LogLevel level) { level_ = level; }
    LogLevel level() const { return level_; }
    const std::string& name() const { return name_; }

    /// Attaches a sink writing to `fd` (owned when `owned`), with its record and date formats.
    void add_sink(int fd, bool owned, std::string fmt, std::string datefmt);

    /// The record text (without the line end) as the formats render it for a record made at `when`.
    static std::string format_record(const std::string& fmt, const std::string& datefmt, const std::string& name,
                                     LogLevel level, std::string_view msg, const std::source_location& loc,
                                     std::time_t when);

private:
    struct Sink {
        int fd;
        bool owned;
        std::string fmt, datefmt;
    };
    std::string name_;
    LogLevel level_ = LogLevel::debug;
    std::mutex sinks_mu_;
    std::vector<Sink> sinks_;
};

inline constexpr const char* kLogFormat = "%(asctime)s - %(name)s - %(filename)s[line:%(lineno)d] - %(message)s";
inline constexpr const char* kLogDateFormat = "%Y/%m/%d %X";

/// The process-wide logger registered under `name` (the same object for the same name).
Logger& get_logger(const std::string& name);

/// The builder of the logger.
class Log {
public:
    explicit Log(std::string path) : _logfile_path(std::move(path)) {}
    /// Configures the logger named "tarnixer": level INFO, a file sink on the path (opened at once,
    /// appending), then a standard-error sink when `stdout` is true. Throws OSError when the file
    /// cannot be opened.
    Logger& create_logger(bool stdout = true, const std::string& fmt = kLogFormat,
                          const std::string& datefmt = kLogDateFormat);

    std::string _logger_name = "tarnixer";
    std::string _logfile_path;
    std::string _log_encoding = "utf-8";
};

/// The log file's path from the configuration and the container-mode variables; creates the
/// per-task directory in container mode. Throws when that fails.
std::string log_path();

/// Makes the process-wide logger if it does not exist yet (start-up calls it first).
Logger& init_logger();
/// The process-wide logger of tarnixer and webconsole.
Logger& logger();

}  // namespace tool
