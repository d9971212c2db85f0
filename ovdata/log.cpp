/*
 * Builds the run's log from a path and a level name, then hands it out through the singleton
 * registry. Construction settles the level, the directory and the file in that order before a sink
 * is attached. Later lookups find the same object: the ordinary one throws when none is
 * registered, while the one for failure paths returns quietly.
 */
#include "ovdata/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "ovdata/singleton.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/logger.hpp"

namespace ovdata {

namespace {

// Only A-Z are folded, so "WARN" is looked up as "warn" and gives warning. The error text quotes
// the name as it was passed in.
tool::LogLevel level_of(const std::string& name) {
    static const std::map<std::string, tool::LogLevel> levels = {
        {"debug", tool::LogLevel::debug},  {"info", tool::LogLevel::info},   {"warning", tool::LogLevel::warning},
        {"warn", tool::LogLevel::warning}, {"error", tool::LogLevel::error}, {"critical", tool::LogLevel::critical}};
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    auto it = levels.find(lower);
    if (it == levels.end()) throw tool::ValueError("Unknown level: " + tool::py_repr(name));
    return it->second;
}

}  // namespace

Logger::Logger(const std::string& log_file, const std::string& log_level) : log_file_(log_file) {
    // Resolved first, so an unknown level throws before a directory or file is made.
    const tool::LogLevel level = level_of(log_level);
    const std::string dir = tool::ospath::dirname(log_file);
    // A bare file name such as "run.log" has no directory part to create.
    if (!dir.empty()) tool::fs::makedirs(dir, 0777, true);
    tool::fs::Fd file = tool::open_log_file(log_file, tool::LogOwner::me);
    // A logger of its own, outside the registry of the package checker's loggers.
    log_ = std::make_unique<tool::Logger>("ovdata");
    log_->set_level(level);
    log_->add_sink(std::move(file), kCollectionLogFormat, tool::kLogDateFormat);
}

tool::Logger& collection_log() {
    const Logger* made = get_singleton<Logger>();
    if (!made) throw LoggerMissingError();
    return made->get_logger();
}

void name_log_after_failure() noexcept {
    const Logger* made = get_singleton<Logger>();
    if (!made) return;
    const std::string line = "log file path: " + made->log_file();
    // A failing log write is swallowed so that the line still reaches standard error.
    try {
        made->get_logger().log_last(tool::LogLevel::info, line);
    } catch (...) {
    }
    (void)tool::write_all(2, line + "\n");
}

}  // namespace ovdata
