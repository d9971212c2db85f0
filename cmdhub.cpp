/*
 * Turns a command line into one driver call. Constructing a Command declares the global options
 * and the sub-commands and binds a driver to each; exec_func then parses the arguments, checks and
 * makes the folders, turns the work and output paths absolute and calls the bound driver. Replaced
 * drivers and added front ends live in process-wide lists that are read while a Command is
 * constructed, so they must be registered before that. Drivers report failure by throwing, and
 * main turns such an error into a printed line and the exit value 1.
 */
#include "cmdhub.hpp"

#include <map>
#include <stdexcept>

#include "collector/magicfile.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/command.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/trusteddir.hpp"
#include "tool/logger.hpp"
#include "tool/net/http.hpp"
#include "tool/process/interrupt.hpp"

namespace cmdhub {

using tool::argparse::Argument;

std::string default_work_dir() { return tool::settings::system_path("/usr/share/orvane-tarnixer/workdir"); }
std::string default_output_dir() { return tool::settings::system_path("/usr/share/orvane-tarnixer/output"); }

namespace {

/// Every sub-command of tarnixer, in the order its help lists them, and the driver it runs; the
/// application checker's front end adds its own sub-commands right after "repo".
struct SubCommand {
    const char* name;
    const char* help;
    // Label that set_func pairs with `run` when it builds the Driver.
    const char* driver;
    void (*run)(const tool::argparse::Namespace&);
};
// clang-format off
constexpr SubCommand kSubCommands[] = {
    {"repo",   "repo rpms analyse",       "run_repo",   run_repo},
    {"data",   "repo sqlite data parser", "run_data",   run_data},
    {"kabi",   " module kabi parser",     "run_kabi",   run_kabi},
    {"koji",   "koji rpm analyse",        "run_koji",   run_koji},
    {"rpm",    "local rpm analyse",       "run_rpm",    run_rpm},
    {"origin", "origin repo compare",     "run_origin", run_origin},
};
// clang-format on

const SubCommand& sub_command(const std::string& name) {
    // The comparison is by text, not by pointer. The reference returned points into the constant
    // table, so callers may keep it.
    for (const SubCommand& command : kSubCommands)
        if (name == command.name) return command;
    // Also guards override_driver: a misspelt name is refused there instead of being stored under
    // a key that set_func would not look up.
    throw tool::ValueError("no sub-command '" + name + "'");
}

// The help text comes from the table, so a name missing there throws while the Command is being
// constructed.
tool::argparse::ArgumentParser& add_sub_command(tool::argparse::SubParsers& subparser, const char* name) {
    return subparser.add_parser(name, sub_command(name).help);
}

// A function-local static is built on first use, so registering is possible whatever order the
// program's other static objects are initialised in.
std::map<std::string, Driver>& overridden() {
    static std::map<std::string, Driver> drivers;
    return drivers;
}

// Kept in insertion order, because that is the order in which run_frontends calls them.
std::vector<Frontend>& frontends() {
    static std::vector<Frontend> added;
    return added;
}

// The application checker's front end registers its sub-commands right after "repo".
tool::argparse::SubParsers& run_frontends(tool::argparse::SubParsers& subparser) {
    // Runs again for each Command constructed. The arguments are not parsed yet at this point, so
    // a front end gets the default output folder and not the one typed by the user.
    for (auto& frontend : frontends()) frontend(subparser, default_output_dir());
    // Handing the same collection back lets the call sit inside the initialiser of data_parser.
    return subparser;
}

}  // namespace

// The name is looked up before anything is stored. A second override of the same name replaces the
// first, and a Command that already exists keeps its driver, since set_func took a copy.
void override_driver(const std::string& subcommand, Driver driver) {
    overridden()[sub_command(subcommand).name] = std::move(driver);
}

void add_frontend(Frontend frontend) { frontends().push_back(std::move(frontend)); }

// Members are initialised in the order the class declares them, and that order decides how the
// sub-commands are registered: "repo" first, then those of the front ends, which run inside the
// initialiser of data_parser, then "data" and the rest. Reordering the fields in the class would
// therefore reorder the sub-commands. The parser has to come first because the other members refer
// to what it creates.
Command::Command()
    : parser("tarnixer", "tarnixer", "rpm package checker for koji, local and repo"),
      subparser(parser.add_subparsers("subcommand parser")),
      repo_parser(add_sub_command(subparser, "repo")),
      data_parser(add_sub_command(run_frontends(subparser), "data")),
      kabi_parser(add_sub_command(subparser, "kabi")),
      hubreaderr(add_sub_command(subparser, "koji")),
      rpm_parser(add_sub_command(subparser, "rpm")),
      origin_parser(add_sub_command(subparser, "origin")) {
    add_args();
    set_func();
}

// Each `dest` is the key under which a driver reads the value from the namespace, so renaming one
// means changing its driver too.
void Command::add_args() {
    parser.add_argument({.flags = {"-w", "--work-dir"},
                         .dest = "work_dir",
                         .help = "work root dir",
                         .default_value = default_work_dir()});
    parser.add_argument({.flags = {"-output", "--output-dir"},
                         .dest = "output_dir",
                         .help = "result output path",
                         .default_value = default_output_dir()});

    // Not marked as required: the koji driver refuses an unset path itself, at a point where the
    // failure is also posted as the state of the task.
    hubreaderr.add_argument({.flags = {"-p", "--path"}, .dest = "path", .help = "Specify the taskid_url of scan"});
    hubreaderr.add_argument({.flags = {"-v", "--version"},
                             .dest = "version",
                             .help = "compare version of rpm, eg: systemd-249-52.p03.ov10h"});
    hubreaderr.add_argument(
        {.flags = {"-tag", "--tag"}, .dest = "tag", .help = "compare tag of rpm, eg: q20-sp2-updates"});
    hubreaderr.add_argument({.flags = {"-tag-action", "--tag_action"},
                             .dest = "tag_action",
                             .help = "the type of operation tag: add or remove",
                             .choices = std::vector<std::string>{"add", "remove"},
                             .default_value = "add"});
    // Has no default here, unlike the same option of "repo" and "kabi": when it is left out, the
    // koji driver hands an unset value to the checker.
    hubreaderr.add_argument({.flags = {"-a", "--arch"},
                             .dest = "arch",
                             .help = "compare arch of rpm (default: depending on the compiled architecture)"});

    // Checked by the rpm driver, which throws a TypeError when it is unset.
    rpm_parser.add_argument({.flags = {"-p", "--path"}, .dest = "path", .help = "Specify the local path of scan"});

    // Both URLs are optional for the parser. The origin driver refuses one that is unset or not
    // http or https before it makes its folder or starts the comparison.
    origin_parser.add_argument(
        {.flags = {"-o", "--origin_repo_url"}, .dest = "origin_repo_url", .help = "original repo base url"});
    origin_parser.add_argument(
        {.flags = {"-t", "--target_repo_url"}, .dest = "target_repo_url", .help = "target repo base url"});
    origin_parser.add_argument({.flags = {"-tag"}, .dest = "tag", .help = "compare repo tag,eg: q20-sp3"});

    // Unlike the URLs of "origin", both repositories are enforced by the parser, so a command line
    // without them is rejected before any folder is made.
    repo_parser.add_argument({.flags = {"-o", "--origin_repo"},
                              .dest = "origin_repo",
                              .help = "original repo, eg: http://update.orvane.org/ov/10.0/os/",
                              .required = true});
    repo_parser.add_argument({.flags = {"-t", "--target_repo"},
                              .dest = "target_repo",
                              .help = "target repo, eg: http://update.orvane.org/ov/11.0/os/",
                              .required = true});
    repo_parser.add_argument({.flags = {"-a", "--arch"},
                              .dest = "arch",
                              .help = "x86_64 | aarch64 | loongarch64",
                              .default_value = "x86_64"});
    repo_parser.add_argument(
        {.flags = {"-l", "--level"}, .dest = "level", .help = "rpm level", .is_int = true, .default_value = 2});
    repo_parser.add_argument({.flags = {"-od", "--origin_debug_repo"},
                              .dest = "origin_debug_repo",
                              .help = "origin debug repo, eg: http://update.orvane.org/ov/10.0/os/x86_64/debug/",
                              .default_value = ""});
    repo_parser.add_argument({.flags = {"-td", "--target_debug_repo"},
                              .dest = "target_debug_repo",
                              .help = "target debug repo, eg: http://update.orvane.org/ov/11.0/os/x86_64/debug/",
                              .default_value = ""});
    repo_parser.add_argument({.flags = {"-abi-l", "--check_abi_level"},
                              .dest = "check_abi_level",
                              .help = "check  rpm abi level. eg: 1,2,3",
                              .is_int = true,
                              .default_value = 99});
    repo_parser.add_argument({.flags = {"-api", "--check_api"},
                              .dest = "check_api",
                              .help = "API analysis capabilities for C language programs",
                              .store_true = true});

    // The data driver passes the whole set of fields on to the data collection, so these `dest`
    // names are the keys it receives.
    data_parser.add_argument({.flags = {"-f", "--config-file"}, .dest = "config_file", .help = "配置文件路径"});
    data_parser.add_argument({.flags = {"--src-os-name"}, .dest = "src_os_name", .help = "源操作系统名称"});
    data_parser.add_argument({.flags = {"--dst-os-name"}, .dest = "dst_os_name", .help = "目标操作系统名称"});
    data_parser.add_argument({.flags = {"--src-repo"}, .dest = "src_repo", .help = "源操作系统仓库路径"});
    data_parser.add_argument({.flags = {"--dst-repo"}, .dest = "dst_repo", .help = "目标操作系统仓库路径"});
    data_parser.add_argument(
        {.flags = {"--src-debug-repo"}, .dest = "src_debug_repo", .help = "源操作系统debug仓库路径"});
    data_parser.add_argument(
        {.flags = {"--dst-debug-repo"}, .dest = "dst_debug_repo", .help = "目标操作系统debug仓库路径"});
    data_parser.add_argument({.flags = {"--arch"}, .dest = "arch", .help = "架构"});
    data_parser.add_argument({.flags = {"--log-level"}, .dest = "log_level", .help = "日志等级"});
    data_parser.add_argument({.flags = {"--log-dir"}, .dest = "log_dir", .help = "日志文件夹"});
    // Shares its field with the global output directory: with "data" this one alone counts.
    data_parser.add_argument({.flags = {"--output-dir"}, .dest = "output_dir", .help = "输出的结果文件夹"});
    data_parser.add_argument({.flags = {"--tmp-dir"}, .dest = "tmp_dir", .help = "临时文件夹"});
    data_parser.add_argument(
        {.flags = {"--thread-pool-size"}, .dest = "thread_pool_size", .help = "线程池最大线程数量", .is_int = true});
    data_parser.add_argument(
        {.flags = {"--skip-src-rpms"}, .dest = "skip_src_rpms", .help = "需要跳过的rpm包的源码包名"});
    data_parser.add_argument(
        {.flags = {"--task"}, .dest = "task", .help = "任务名称, 可选abi,repodata或all, 默认为all"});

    // An unset path is refused by the kabi driver, because the path becomes part of an argument
    // vector.
    kabi_parser.add_argument({.flags = {"-m", "--module-path"},
                              .dest = "module_path",
                              .help = "Please input the module name, add \".ko\", eg: -m module.ko"});
    kabi_parser.add_argument({.flags = {"-a", "--arch"},
                              .dest = "arch",
                              .help = "x86_64 | aarch64 | loongarch64",
                              .default_value = "x86_64"});
}

// Touches only the sub-commands of the table; front ends bind their own. For example, after
// override_driver("repo", recorder) the lookup succeeds for "repo" and binds recorder, while
// "data" is not found and gets run_data.
void Command::set_func() {
    for (const SubCommand& command : kSubCommands) {
        auto it = overridden().find(command.name);
        // The result of find is used without a test: the constructor has already added a parser
        // for every name in the table.
        subparser.find(command.name)
            ->set_func(it != overridden().end() ? it->second : Driver{command.driver, command.run});
    }
}

namespace {

// The folder options of the sub-commands: the global work and output folders, the log and
// temporary folders that "data" makes itself, and the application checker's output folder.
constexpr const char* kFolderOptions[] = {"work_dir", "output_dir", "log_dir", "tmp_dir", "output"};

// The options as the log shows them: a URL's user name and password stay out of it.
tool::argparse::Namespace shown_args(const tool::argparse::Namespace& ns) {
    // Works on a copy, so the driver still receives the URLs with their credentials.
    tool::argparse::Namespace shown = ns;
    for (auto& [key, value] : shown.fields.items())
        if (value.is_string()) value = tool::http::url_for_display(value.get<std::string>());
    return shown;
}

}  // namespace

void Command::exec_func(const std::vector<std::string>& args) {
    // Does not return: it ends in SystemExit(1), so the code after a call to it can rely on the
    // condition that was tested.
    auto parsing_error = [this]() {
        tool::write_all(1, parser.format_help());
        tool::logger().error("Parameter parsing error");
        throw tool::SystemExit(1);
    };
    // Declared outside the try block because the driver call after it needs the parsed values.
    tool::argparse::Namespace ns;
    try {
        ns = parser.parse_args(args);
        // Logged before the folders are judged, so the log shows the arguments of a run that is
        // then refused.
        tool::logger().info("args: " + shown_args(ns).repr());
        // Every folder the run is given is judged before any is made: a refused one leaves no
        // other behind.
        std::vector<std::optional<std::string>> given;
        // Fields differ between sub-commands: "kabi" declares no log_dir, for instance, so an
        // option that is absent is skipped instead of being read.
        for (const char* dest : kFolderOptions)
            if (ns.fields.contains(dest)) given.push_back(ns.text(dest));
        judge_folders(given);
        // Only these two are made here; the other folders of the list are merely judged.
        path_check({ns.text("work_dir"), ns.text("output_dir")});
    } catch (const std::out_of_range&) {
        // Only std::out_of_range counts as a parsing error. A refused folder or a failed creation
        // is passed on to main with its own message.
        parsing_error();
    }
    // No bound driver means that no sub-command was chosen.
    if (!ns.func) parsing_error();
    // Logged and created as typed; from here on the folders name the same place for every
    // process they reach, the ABI worker among them, wherever it runs.
    for (const char* dest : {"work_dir", "output_dir"})
        if (auto dir = ns.text(dest)) ns.fields[dest] = tool::ospath::make_absolute(*dir);
    // Files typed once per run by their bytes: both sides of a pair ship most of theirs alike.
    const collector::magicfile::SharedAnswers shared_types;
    // The shared answers above live until the driver returns or throws.
    ns.func->call(ns);
}

// Stops at the first refused path, because check_dir_path reports it by throwing. Unset entries
// are skipped.
void judge_folders(const std::vector<std::optional<std::string>>& paths) {
    for (const auto& path : paths)
        if (path) tool::fs::check_dir_path(*path);
}

void path_check(const std::vector<std::optional<std::string>>& paths) {
    // The whole list is judged before the loop below starts: given {a, b} with b refused, a is not
    // made either. Callers such as the origin driver use this function directly, so it does not
    // rely on an earlier check.
    judge_folders(paths);
    for (const auto& path : paths)
        if (path) tool::fs::make_missing_dir(*path, {.any_entry = true});
}

// Example: "origin" without -o makes the driver throw a ValueError, whose text is printed, and the
// result is 1.
int main(const std::vector<std::string>& args) {
    try {
        // Built inside the try block, so an error while options or front ends are registered is
        // reported the same way as one from a driver.
        Command command;
        command.exec_func(args);
        return 0;
    } catch (const std::exception& e) {
        // An interrupted run ends by its signal, not with a printed error.
        tool::interrupt::stop_point();
        tool::print_line(e.what());
        return 1;
    }
}

}  // namespace cmdhub
