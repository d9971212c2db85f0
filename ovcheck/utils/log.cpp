/*
 * Turns a JSON description of formatters, handlers and loggers into live handlers and attaches
 * them to the process's loggers. update_log_config chooses between the caller's description and
 * the defaults, apply has make_handlers build the handlers, and configure then links the root and
 * the named loggers to them by handler name. The defaults are one static object that is edited in
 * place, so what one call changes is the starting point of the next.
 */
#include "ovcheck/utils/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "tool/base/ospath.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"

namespace ovcheck {

namespace {

// The handler kinds a configuration's "class" entries may name.
constexpr const char* kRotatingFile = "logging.handlers.RotatingFileHandler";
constexpr const char* kFile = "logging.FileHandler";
constexpr const char* kStream = "logging.StreamHandler";

// No logger lists "console" here; update_log_config adds it on request. The console handler starts
// at INFO, so DEBUG records reach the file alone.
tool::Json make_defaults() {
    using tool::Json;
    Json c = Json::object();
    c["version"] = 1;
    c["disable_existing_loggers"] = false;
    c["root"] = {{"level", "DEBUG"}, {"handlers", Json::array({"default"})}};
    c["loggers"] = Json::object();
    c["loggers"]["ovcheck.CollectSystemState"] = {{"level", "DEBUG"}, {"handlers", Json::array({"default"})}};
    c["handlers"] = Json::object();
    c["handlers"]["default"] = {
        {"level", "DEBUG"}, {"class", kRotatingFile}, {"formatter", "default_fmt"}, {"filename", "ovcheck.log"}};
    c["handlers"]["console"] = {
        {"level", "INFO"}, {"class", kStream}, {"formatter", "default_fmt"}, {"stream", "ext://sys.stdout"}};
    c["formatters"] = Json::object();
    c["formatters"]["default_fmt"] = {
        {"format", "[%(asctime)s.%(msecs)03d] %(levelname)s %(name)s %(filename)s:%(lineno)s  %(message)s"},
        {"datefmt", "%Y-%m-%d %H:%M:%S"}};
    return c;
}

// A missing key and an explicit null both give the fallback. Any other kind is refused, not
// converted, so a numeric "level" such as 10 is a ValueError.
std::string text_of(const tool::Json& obj, const char* key, const std::string& fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw tool::ValueError(std::string("'") + key + "' must be a text");
    return it->get<std::string>();
}

using Handlers = std::map<std::string, std::shared_ptr<tool::LogHandler>>;

// Builds the handlers by name. They are shared pointers because several loggers may list the same
// name and then write through one handler and one open file.
Handlers make_handlers(const tool::Json& config) {
    Handlers made;
    auto hs = config.find("handlers");
    // Without a "handlers" object the map stays empty, and a logger that lists a handler then
    // fails in configure.
    if (hs == config.end() || !hs->is_object()) return made;
    const tool::Json formatters = config.value("formatters", tool::Json::object());
    for (auto& [name, spec] : hs->items()) {
        if (!spec.is_object()) throw tool::ValueError("Unable to configure handler '" + name + "'");
        std::string fmt = "%(message)s", datefmt = "%Y-%m-%d %H:%M:%S";
        std::string fmt_name = text_of(spec, "formatter", "");
        // A handler without a formatter keeps the two formats above, and a formatter lacking one
        // of the keys keeps that one. Naming a formatter that does not exist is an error.
        if (!fmt_name.empty()) {
            auto f = formatters.find(fmt_name);
            if (f == formatters.end()) throw tool::ValueError("Unable to configure handler '" + name + "'");
            fmt = text_of(*f, "format", fmt);
            datefmt = text_of(*f, "datefmt", datefmt);
        }
        tool::LogLevel level = tool::LogLevel::debug;
        std::string level_name = text_of(spec, "level", "NOTSET");
        // "NOTSET" is not looked up as a level; the handler then stays at debug.
        if (level_name != "NOTSET") level = tool::level_from_name(level_name);
        std::string kind = text_of(spec, "class", "");
        // Both file kinds are opened the same way. Opening happens here, so a path that cannot be
        // opened fails before apply reaches a logger.
        if (kind == kRotatingFile || kind == kFile) {
            std::string file = text_of(spec, "filename", "");
            made[name] = std::make_shared<tool::LogHandler>(tool::open_log_file(file, tool::LogOwner::me), fmt, datefmt,
                                                            level);
        } else if (kind == kStream) {
            // The standard streams stay the process's: borrowed, never closed by the handler.
            std::string stream = text_of(spec, "stream", "ext://sys.stderr");
            int fd = -1;
            if (stream == "ext://sys.stdout")
                fd = 1;
            else if (stream == "ext://sys.stderr")
                fd = 2;
            else
                throw tool::ValueError("Unable to configure handler '" + name + "'");
            made[name] = std::make_shared<tool::LogHandler>(tool::BorrowedFd{fd}, fmt, datefmt, level);
        } else {
            throw tool::ValueError("Unable to configure handler '" + name + "'");
        }
    }
    return made;
}

void configure(tool::Logger& lg, const tool::Json& spec, const Handlers& handlers) {
    std::string level_name = text_of(spec, "level", "");
    // An absent level or "NOTSET" leaves the logger at the level it already has.
    if (!level_name.empty() && level_name != "NOTSET") lg.set_level(tool::level_from_name(level_name));
    std::vector<std::shared_ptr<tool::LogHandler>> list;
    auto hs = spec.find("handlers");
    if (hs != spec.end() && hs->is_array()) {
        for (auto& h : *hs) {
            // An entry that is not a text is treated like an unknown name: 3 and "nosuch" both
            // throw, with the entry's JSON form in the message.
            auto found = h.is_string() ? handlers.find(h.get<std::string>()) : handlers.end();
            if (found == handlers.end()) throw tool::ValueError("Unable to add handler " + tool::json_dumps(h));
            list.push_back(found->second);
        }
    }
    // Runs without a "handlers" array too, with an empty list then, so a spec holding just a level
    // still replaces the logger's handlers.
    lg.set_handlers(list);
}

void apply(const tool::Json& config) {
    if (!config.is_object()) throw tool::ValueError("dictionary doesn't specify a version");
    // Every handler is made before any logger changes, so a bad file leaves the loggers as they were.
    Handlers handlers = make_handlers(config);
    if (auto root = config.find("root"); root != config.end() && root->is_object())
        configure(logger(), *root, handlers);
    if (auto loggers = config.find("loggers"); loggers != config.end() && loggers->is_object())
        for (auto& [name, spec] : loggers->items()) configure(tool::get_logger(name), spec, handlers);
}

}  // namespace

// Built at the first call and returned by reference, so an edit by a caller is seen by later
// update_log_config calls that use the defaults.
tool::Json& LOGGING_CONFIG_DEFAULTS() {
    static tool::Json defaults = make_defaults();
    return defaults;
}

void update_log_config(const tool::Json& log_config, const std::optional<std::string>& log_path,
                       const tool::Json& output_stream) {
    bool use_defaults = log_config.is_null() || log_config.empty();
    tool::Json& dict_config = LOGGING_CONFIG_DEFAULTS();
    if (use_defaults) {
        if (log_path && !log_path->empty()) {
            auto& file = dict_config["handlers"]["default"]["filename"];
            // The joined path is stored back: "ovcheck.log" with "/var/log" becomes
            // "/var/log/ovcheck.log", and the next call joins onto that value, not onto the bare
            // name.
            file = tool::ospath::join(*log_path, file.get<std::string>());
        }
        // The kind is tested first because get<bool> throws on a number or a text.
        if (output_stream.is_boolean() && output_stream.get<bool>()) {
            // The name is appended on each call with true, so the stored lists grow; repeats refer
            // to the same handler object.
            for (auto& [name, spec] : dict_config["loggers"].items())
                if (spec.contains("handlers")) spec["handlers"].push_back("console");
            dict_config["root"]["handlers"].push_back("console");
        }
        apply(dict_config);
    } else {
        apply(log_config);
    }
}

void update_log_config(const tool::Json& log_config) {
    update_log_config(log_config, tool::settings::system_path("/var/log"), true);
}

tool::Logger& logger() { return tool::get_logger("root"); }

}  // namespace ovcheck
