#pragma once
// The data collection's logger: one log file per run, written by every thread of the collection.
// The data driver makes the one Logger first; the store, repository and handler modules look it
// up when first used and fail while it does not exist.
#include <memory>
#include <string>

#include "tool/exception.hpp"
#include "tool/logger.hpp"

namespace ovdata {

/// A module looked the logger up before the driver made it.
class LoggerMissingError : public tool::PyError {
public:
    LoggerMissingError() : PyError("the collection's logger is looked up before the data driver made it") {}
    const char* kind() const noexcept override { return "AttributeError"; }
};

/// Built through singleton<Logger>(log_file, log_level), once per process.
class Logger {
public:
    /// Creates the log file's directory when missing and opens the file for appending.
    /// `log_level` is one of debug, info, warning (warn), error, critical in any case;
    /// tool::ValueError "Unknown level: 'x'" for anything else.
    Logger(const std::string& log_file, const std::string& log_level = "debug");
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    /// The collection's log object: debug/info/warning/error with one finished text each.
    tool::Logger& get_logger() const { return *log_; }
    const std::string& log_file() const { return log_file_; }

private:
    std::string log_file_;
    std::unique_ptr<tool::Logger> log_;
};

/// The log object of the registered Logger; LoggerMissingError while there is none.
tool::Logger& collection_log();

/// After a failure once the log exists: "log file path: <file>" as the log's last record and on
/// standard error, so the terminal names where the rest of the run is told. Nothing while there is
/// no log.
void name_log_after_failure() noexcept;

/// Layout of one record in the log file.
inline constexpr const char* kCollectionLogFormat =
    "%(asctime)s - %(levelname)s - %(filename)s[line:%(lineno)d] - %(message)s";

}  // namespace ovdata
