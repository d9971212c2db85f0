#pragma once
// Logging of the application checker: the default configuration, its application to the
// process's loggers, and the root logger the checker's modules write through.
#include <optional>
#include <string>

#include "tool/base/pyjson.hpp"
#include "tool/logger.hpp"

namespace ovcheck {

/// The default configuration (a file handler "default" and a console handler "console"); shared
/// and modified in place by update_log_config.
tool::Json& LOGGING_CONFIG_DEFAULTS();

/// Applies `log_config`, or when it is empty or null the defaults adjusted by `log_path` (the
/// log file's directory) and `output_stream` (only the boolean true adds the console). Each
/// named logger's handlers are replaced; a handler listed twice is attached once. File and
/// configuration errors reach the caller (tool::OSError, tool::ValueError, tool::KeyError).
void update_log_config(const tool::Json& log_config, const std::optional<std::string>& log_path,
                       const tool::Json& output_stream = true);
/// The same with the log directory "/var/log" (through the system-path seam).
void update_log_config(const tool::Json& log_config = tool::Json::object());

/// The root logger, shown as "root".
tool::Logger& logger();

}  // namespace ovcheck
