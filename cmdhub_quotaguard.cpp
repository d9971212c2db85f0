/*
 * Confines a process to a memory and a CPU control group of its own while the work runs. The
 * constructor makes both group directories, writes the process id into their task lists and the
 * limits into their control files. leave() moves the process back to the root groups and removes
 * the directories; if it was not reached, the destructor does the same, logging errors instead of
 * throwing them. The flag active_ decides whether there is anything to undo. Without the
 * environment variable in_local, or without version-1 control groups, no group is made and the
 * work runs unlimited.
 */
#include "cmdhub_quotaguard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tool/base/fileio.hpp"
#include "tool/base/ospath.hpp"
#include "tool/command.hpp"
#include "tool/config/settings.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/fd.hpp"
#include "tool/logger.hpp"

namespace cmdhub {

namespace {

// The type statfs reports for a version-1 control-group file system; remove_group uses it to
// recognise a real one.
constexpr long kCgroupSuperMagic = 0x27e0eb;

std::string memory_root() { return tool::settings::system_path("/sys/fs/cgroup/memory"); }
std::string cpu_root() { return tool::settings::system_path("/sys/fs/cgroup/cpu"); }

// A control file: the kernel makes them with their group and takes a value written whole, so
// one is never emptied or made in place. Only a stand-in tree (tests) lacks the files of a
// group the run made: such a file is made new there. The root group's task list is appended to.
enum class Control { in_group, root_tasks };

// One control file, opened on construction and written once. Opening and writing are separate so
// that callers can open several files before changing anything.
class File {
public:
    File(const std::string& path, Control which) : path_(path) {
        const int append = which == Control::root_tasks ? O_APPEND : 0;
        // Neither O_CREAT nor O_TRUNC is given, so an existing control file is used as it is.
        // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
        fd_.reset(::open(path.c_str(), O_WRONLY | append | O_NOFOLLOW | O_CLOEXEC));
        // Only a missing file inside a group is created; a missing root task list stays an error.
        // O_EXCL makes the call fail if the file has appeared in the meantime.
        if (!fd_ && errno == ENOENT && which == Control::in_group)
            fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd_) tool::throw_errno(path_);
    }
    // Writes `value` and closes: a control file takes the value when it is closed.
    void write_and_close(const std::string& value) {
        if (!tool::write_all(fd_.get(), value)) tool::throw_errno(path_);
        fd_.close(path_);
    }

private:
    std::string path_;
    tool::fs::Fd fd_;
};

// Removes a group directory. On a real control-group file system the kernel drops the control
// files with it; on a stand-in tree (tests) they are ordinary files, removed first.
void remove_group(const std::string& path, const std::vector<const char*>& control_files) {
    // If statfs fails, no file is unlinked and rmdir reports the problem.
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) != kCgroupSuperMagic)
        for (const char* f : control_files) ::unlink((path + "/" + f).c_str());
    // The kernel refuses to remove a group that still holds a process, so the process must have
    // left it first.
    if (::rmdir(path.c_str()) != 0) tool::throw_errno(path);
}

const std::vector<const char*> kMemoryFiles = {"memory.limit_in_bytes", "tasks"};
const std::vector<const char*> kCpuFiles = {"cpu.cfs_period_us", "cpu.cfs_quota_us", "tasks"};

// Looks for the root task lists because leave() needs both of them; version-2 groups have no file
// of that name.
bool v1_mounted() {
    return tool::ospath::isfile(memory_root() + "/tasks") && tool::ospath::isfile(cpu_root() + "/tasks");
}

// Names the offending argument, which the std::bad_variant_access thrown by std::get would not do.
void check_text(const tool::ConfValue& value, const char* name) {
    if (std::holds_alternative<bool>(value))
        throw tool::TypeError(std::string("type of argument \"") + name + "\" must be str; got bool instead");
}

}  // namespace

// Quota comes before period here and in the constructor. Both are text, so the compiler would not
// notice a swap. The returned object is built directly in the caller's storage, so its destructor
// runs once.
LimitResource limit_resource(long long pid, const tool::ConfValue& memory_size, const tool::ConfValue& cfs_quota_us,
                             const tool::ConfValue& cfs_period_us) {
    check_text(memory_size, "memory_size");
    check_text(cfs_quota_us, "cfs_quota_us");
    check_text(cfs_period_us, "cfs_period_us");
    return LimitResource(pid, std::get<std::string>(memory_size), std::get<std::string>(cfs_quota_us),
                         std::get<std::string>(cfs_period_us));
}

LimitResource::LimitResource(long long pid, const std::string& memory_size, const std::string& cfs_quota_us,
                             const std::string& cfs_period_us)
    : pid_(std::to_string(pid)) {
    const char* in_local = std::getenv("in_local");
    tool::logger().info(std::string("in local::: ") + (in_local ? in_local : "None"));
    // Unset and empty both mean no limits; active_ is not set, so there is nothing to undo later.
    if (!in_local || !*in_local) return;
    if (!v1_mounted()) {
        tool::logger().error("no version-1 control groups at " + memory_root() + " and " + cpu_root() +
                             ": the work runs without memory and CPU limits");
        return;
    }
    // The process id keeps concurrent runs apart: process 4321 gets the directory __limit__4321
    // under each root.
    memory_resource_path_ = memory_root() + "/__limit__" + pid_;
    cpu_resource_path_ = cpu_root() + "/__limit__" + pid_;
    std::string cgdelete = tool::settings::value("CGDELETE", "cgdelete");

    // A group of this name can be left over from an earlier process that had the same id; it is
    // deleted so that the run starts with a new one.
    if (tool::ospath::exists(memory_resource_path_))
        tool::Command::run_signle_cmd({cgdelete, "memory:__limit__" + pid_}, std::nullopt, false, "1013",
                                      "cgdelete memory error");
    tool::fs::make_missing_dir(memory_resource_path_);
    if (tool::ospath::exists(cpu_resource_path_))
        tool::Command::run_signle_cmd({cgdelete, "cpu:__limit__" + pid_}, std::nullopt, true, "1013",
                                      "cgdelete cpu error");
    tool::fs::make_missing_dir(cpu_resource_path_);

    {
        // Both files are opened before the process moves, so a failed open leaves it outside the
        // memory group.
        File limit(memory_resource_path_ + "/memory.limit_in_bytes", Control::in_group);
        File tasks(memory_resource_path_ + "/tasks", Control::in_group);
        tasks.write_and_close(pid_);
        limit.write_and_close(memory_size);
    }
    // Quota divided by period is the share of one CPU: the defaults of 10000 and 50000
    // microseconds allow 20 percent.
    File(cpu_resource_path_ + "/cpu.cfs_period_us", Control::in_group).write_and_close(cfs_period_us);
    {
        File quota(cpu_resource_path_ + "/cpu.cfs_quota_us", Control::in_group);
        File tasks(cpu_resource_path_ + "/tasks", Control::in_group);
        tasks.write_and_close(pid_);
        quota.write_and_close(cfs_quota_us);
    }
    // Set last, when both groups are in force.
    active_ = true;
}

void LimitResource::leave() {
    // Makes the call harmless when no limits were applied or when it is repeated.
    if (!active_) return;
    active_ = false;  // whatever happens below, the destructor has nothing left to do
    {
        // Both root lists are opened before either is written, so a failed open leaves the process
        // in both groups rather than in one.
        File memory_tasks(memory_root() + "/tasks", Control::root_tasks);
        File cpu_tasks(cpu_root() + "/tasks", Control::root_tasks);
        cpu_tasks.write_and_close(pid_);
        memory_tasks.write_and_close(pid_);
    }
    remove_group(memory_resource_path_, kMemoryFiles);
    remove_group(cpu_resource_path_, kCpuFiles);
    tool::logger().info("removed dir " + memory_resource_path_);
    tool::logger().info("removed dir " + cpu_resource_path_);
}

// Each step runs on its own, so one failure does not stop the others: if leaving the memory group
// fails, the CPU group is still left and removed.
void LimitResource::clean_up_after_error() noexcept {
    auto step = [](const char* what, auto&& body) {
        try {
            body();
        } catch (const std::exception& e) {
            // Logging can throw as well, and an exception escaping this noexcept function would
            // end the program.
            try {
                tool::logger().error(std::string("resource limit clean-up: ") + what + " failed: " + e.what());
            } catch (...) {
            }
        }
    };
    auto leave_group = [&](const std::string& root) {
        File(root + "/tasks", Control::root_tasks).write_and_close(pid_);
    };
    step("leaving the CPU group", [&] { leave_group(cpu_root()); });
    step("leaving the memory group", [&] { leave_group(memory_root()); });
    step("removing the memory group", [&] {
        remove_group(memory_resource_path_, kMemoryFiles);
        tool::logger().info("removed dir " + memory_resource_path_);
    });
    step("removing the CPU group", [&] {
        remove_group(cpu_resource_path_, kCpuFiles);
        tool::logger().info("removed dir " + cpu_resource_path_);
    });
}

// May run while another exception is unwinding the stack, so it uses the logging clean-up instead
// of leave(), which throws.
LimitResource::~LimitResource() {
    // Still active: the work ended by an error (or the caller never reached leave()).
    if (active_) clean_up_after_error();
}

}  // namespace cmdhub
