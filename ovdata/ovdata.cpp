#include "ovdata/ovdata.hpp"

#include <exception>
#include <optional>
#include <string>

#include "ovdata/config.hpp"
#include "ovdata/const.hpp"
#include "ovdata/database.hpp"
#include "ovdata/handler.hpp"
#include "ovdata/handler_abi_internal.hpp"
#include "ovdata/handler_internal.hpp"
#include "ovdata/log.hpp"
#include "ovdata/opt.hpp"
#include "ovdata/repo.hpp"
#include "ovdata/singleton.hpp"
#include "ovdata/taskgang.hpp"
#include "tool/base/ospath.hpp"
#include "tool/base/pytext.hpp"
#include "tool/command.hpp"
#include "tool/exception.hpp"
#include "tool/fs/names.hpp"
#include "tool/process/interrupt.hpp"

namespace ovdata {

namespace {

/// What the Ctrl+C reaction reads; filled before the reaction is installed and never changed
/// afterwards, kept for the process's life (the interrupt's cleanup thread outlives data()).
struct RunState {
    std::string log_file;
    tool::Logger* log = nullptr;
};

RunState& run_state() {
    static RunState* state = new RunState;
    return *state;
}

/// A value a path is built from: unset or empty stops the run before any file is opened, where
/// a path would otherwise hold a directory named "None" or start at the working directory.
const std::string& required(const std::optional<std::string>& value, const char* file_key) {
    if (!value || value->empty()) throw OptionError(std::string("option: missing value for option '") + file_key + "'");
    return *value;
}

/// The four values every database path of a phase is built from, checked before the phase
/// opens anything. Equal release names would put both sides into the same files.
struct PhaseNames {
    std::string output_dir, src_os_name, dst_os_name, arch;
};

/// A release folder that is missing or no folder would be collected as an empty release: a typo
/// in the configuration must not pass for a successful collection of nothing.
void check_repo_folder(const std::optional<std::string>& value, const char* file_key) {
    if (!value || value->empty()) return;
    const char* why = nullptr;
    if (!tool::ospath::exists(*value))
        why = " does not exist";
    else if (!tool::ospath::isdir(*value))
        why = " is not a folder";
    if (why)
        throw OptionError(std::string("option: invalid value for option '") + file_key + "', " + tool::py_repr(*value) +
                          why);
}

PhaseNames phase_names() {
    PhaseNames n{required(Option::output_dir, "output"), required(Option::src_os_name, "src-os-name"),
                 required(Option::dst_os_name, "dst-os-name"), required(Option::arch, "arch")};
    if (n.src_os_name == n.dst_os_name)
        throw OptionError("option: invalid value for option 'dst-os-name', it should differ from 'src-os-name'");
    check_repo_folder(Option::src_repo, "src-repo");
    check_repo_folder(Option::dst_repo, "dst-repo");
    return n;
}

/// Closes a ready store when its phase fails before its own close, so that the store's writer
/// ends and no worker waits for good. A failure of that close is logged; the phase's first
/// error is the one that goes on.
template <class Store>
class CloseOnFailure {
public:
    CloseOnFailure(Store& store, tool::Logger& log) : store_(store), log_(log) {}
    CloseOnFailure(const CloseOnFailure&) = delete;
    CloseOnFailure& operator=(const CloseOnFailure&) = delete;

    /// The phase's own close; its errors propagate.
    void close() {
        armed_ = false;
        store_.close();
    }

    ~CloseOnFailure() {
        if (!armed_) return;
        try {
            store_.close();
        } catch (...) {
            try {
                log_.error("close after a failed phase: " + detail::describe_failure(std::current_exception()));
            } catch (...) {
            }
        }
    }

private:
    Store& store_;
    tool::Logger& log_;
    bool armed_ = true;
};

/// The SIGINT reaction: two log lines, the pool let go without waiting, status 1 at once.
[[noreturn]] void signal_handler(const RunState& state) noexcept {
    try {
        state.log->info("received Ctrl+C, ready to exit...");
        // The pool is let go by _exit below. Shutting it down here would make the main thread's
        // next submit fail while the stores settle, and its failure path would log and close a
        // store after these lines.
        state.log->info("log file path: " + state.log_file);
    } catch (...) {
    }
    // A record being stored lands in all its files or none; the stores stay unclosed, yet each
    // database file alone holds every stored row.
    exit_with_stores_settled(1);
}

/// One phase's course: its database made by `open` and made ready, the repositories walked with
/// `work`, the database closed (on a failure too), each step between its log lines.
template <class Open>
void run_phase(tool::Logger& log, RepoManager& keeper, const std::string& database, Open open, const std::string& walk,
               const std::string& task, const WorkItem& work, const std::string& finished) {
    log.info("initialize " + database + " database doing...");
    database_log();
    auto& store = open();
    store.ready();
    CloseOnFailure guard(store, log);
    log.info("initialize " + database + " database done");
    log.info(walk + " doing...");
    load_handler();
    keeper.travel(task, work);
    log.info(walk + " done");
    log.info("close " + database + " database doing...");
    guard.close();
    log.info("close " + database + " database done");
    log.info(finished);
}

void repodata_phase(tool::Logger& log, RepoManager& keeper) {
    const PhaseNames n = phase_names();
    auto open = [&]() -> auto& {
        return singleton<DataBaseForRepoData>(n.output_dir, n.src_os_name, n.dst_os_name, n.arch);
    };
    run_phase(log, keeper, "repodata", open, "repo manager's work for repodata", TASK::REPO, RepoWork(handle_repodata),
              "repodata finished");
}

void abi_phase(tool::Logger& log, RepoManager& keeper) {
    const PhaseNames n = phase_names();
    auto open = [&]() -> auto& {
        const std::string pair = n.src_os_name + "-" + n.dst_os_name;
        const std::string db1_path = tool::ospath::join(n.output_dir, pair, n.arch, n.src_os_name + ".sqlite");
        const std::string db2_path = tool::ospath::join(n.output_dir, pair, n.arch, n.dst_os_name + ".sqlite");
        const std::string db_diff_path = tool::ospath::join(n.output_dir, pair, n.arch, pair + ".sqlite");
        return singleton<DataBase>(db1_path, db2_path, db_diff_path);
    };
    run_phase(log, keeper, "ABI", open, "repo manager's work", TASK::ABI, AbiWork(handle_diff), " ABI finished");
}

std::optional<std::string> config_file(const tool::Json& args) {
    auto it = args.find("config_file");
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw tool::TypeError("option field 'config_file' should be a text");
    const auto& path = it->get_ref<const std::string&>();
    if (path.empty()) return std::nullopt;
    return path;
}

/// From the pool on: the phases the options name, then the log's last line.
void run_phases(RunState& state, tool::Logger& log) {
    log.info("initialize thread pool doing...");
    thread_pool();
    log.info("initialize thread pool done");

    tool::interrupt::install_reaction([&state](int) { signal_handler(state); });

    log.info("initialize repo manager doing...");
    repo_log();
    RepoManager& keeper = mirrorkeeper();
    log.info("initialize repo manager done");

    const std::string task = Option::task.value_or("");
    if (task == TASK::ALL || task == TASK::REPO) repodata_phase(log, keeper);
    if (task == TASK::ALL || task == TASK::ABI) abi_phase(log, keeper);

    log.info("log file path: " + state.log_file);
}

}  // namespace

void data(const tool::Json& args) {
    tool::print_line("config loading...");
    const std::optional<std::string> path = config_file(args);
    const Config config = path ? Config(*path) : Config();
    tool::print_line("config loaded...");

    tool::print_line("global option initializing...");
    Option::load(config, args);
    tool::print_line("global option initialized");

    tool::print_line("log initializing...");
    const std::string current_time = tool::fs::local_time_text("%Y-%m-%d_%H-%M-%S");
    RunState& state = run_state();
    state.log_file = tool::ospath::join(required(Option::log_dir, "log-dir"), "ovdata_" + current_time + ".log");
    state.log = &singleton<Logger>(state.log_file, Option::log_level.value_or("debug")).get_logger();
    tool::Logger& log = *state.log;
    try {
        run_phases(state, log);
    } catch (...) {
        name_log_after_failure();
        throw;
    }
}

}  // namespace ovdata
