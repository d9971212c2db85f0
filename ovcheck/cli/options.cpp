/*
 * Turns command-line arguments into configuration entries and then starts the bound check driver.
 * Building the parser only records run_appcheck as the action of appcheck; whichever parser
 * carries the sub-command calls it later with the parsed namespace. The driver is one process-wide
 * slot, so it must be bound before that call, or the run ends once conf and logging are set.
 */
#include "ovcheck/cli/options.hpp"

#include "ovcheck/app_check/db_manage/storekeeper.hpp"
#include "ovcheck/utils/config.hpp"
#include "ovcheck/utils/log.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/exception.hpp"

namespace ovcheck {

using tool::argparse::Argument;

namespace {

// The function-local static is built on first use, so the slot exists however early a driver is
// bound.
CheckDriver& driver() {
    static CheckDriver bound;
    return bound;
}

}  // namespace

void set_check_driver(CheckDriver check) { driver() = std::move(check); }

Options::Options(const std::vector<std::string>& args) {
    tool::argparse::ArgumentParser parser("ovcheck", std::nullopt, "application compatibility checker");
    auto& sub = parser.add_subparsers("subcommand parser");
    subcommand(sub, "");
    add_dbfetch_command(sub);
    auto ns = parser.parse_args(args);
    // Naming no sub-command leaves func unset: the help goes to standard output and the exit
    // status is 1.
    if (!ns.func) {
        tool::write_all(1, parser.format_help());
        throw tool::SystemExit(1);
    }
    ns.func->call(ns);
}

Options::Options(tool::argparse::SubParsers& subparser, const std::string& output) { subcommand(subparser, output); }

void Options::subcommand(tool::argparse::SubParsers& subparser, const std::string& output) {
    auto& p = subparser.add_parser("appcheck", "application compatibility check");
    p.add_argument(
        {.flags = {"--app"}, .dest = "app", .help = "applications to check, separated by ','", .required = true});
    add_release_pair_arguments(p);
    p.add_argument({.flags = {"--repo-url"}, .dest = "repo_url", .help = "target repositories, separated by ','"});
    add_db_url_argument(p);
    Argument out{.flags = {"--output"}, .dest = "output", .help = "output directory"};
    // An empty output sets no default, so run_appcheck can leave conf's own output entry alone.
    if (!output.empty()) out.default_value = output;
    p.add_argument(out);
    p.add_argument({.flags = {"--installed"},
                    .dest = "installed",
                    .help = "the applications are installed packages",
                    .store_true = true});
    p.add_argument({.flags = {"--snapshot"},
                    .dest = "snapshot",
                    .help = "record the host state before the migration into the JSON output directory",
                    .store_true = true});
    p.add_argument(
        {.flags = {"--console-log"}, .dest = "console_log", .help = "log to the console as well", .store_true = true});
    p.set_func({"run_appcheck", &Options::run_appcheck});
}

void Options::run_appcheck(const tool::argparse::Namespace& ns) {
    auto& c = conf();
    // Writes only options that carry a value, so an omitted one keeps the entry already in rwconf.
    auto copy = [&](const char* dest, const char* key) {
        if (auto v = ns.text(dest)) c.rwconf[key] = *v;
    };
    copy("origin_os", "origin_os");
    copy("origin_version", "origin_version");
    copy("target_os", "target_os");
    copy("target_version", "target_version");
    copy("app", "app_check_path");
    copy("arch", "arch");
    copy("repo_url", "repo_url");
    copy("app_check_repo", "app_check_repo");
    // The results name the applications as typed; the folder they are written to is fixed once.
    if (auto v = ns.text("output")) c.rwconf["output"] = tool::ospath::make_absolute(*v);
    c.rwconf["console_log"] = ns.get("console_log").get<bool>();
    c.rwconf["installed"] = ns.get("installed").get<bool>();
    c.rwconf["snapshot"] = ns.get("snapshot").get<bool>();
    // Has to follow the writes above, because the log directory and the console switch are read
    // back from conf.
    update_log_config(tool::Json::object(), c.output_logdir(), c.console_log());
    // An --app value of "a,b" reaches the driver as the two items a and b.
    if (driver()) driver()(tool::py_split(c.app_check_path().value_or(""), ","));
}

}  // namespace ovcheck
