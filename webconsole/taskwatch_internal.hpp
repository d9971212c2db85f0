#pragma once
// Every task ends. A check child holds its task's lock file for its whole life; the service
// reads each child's end (SIGCHLD only wakes tool/process/interrupt's thread through its pipe) and, after a
// restart, takes the locks the children left. A task whose check went without posting its end
// becomes "fail" with code "5000" and a reason saying how the check ended.
#include <sys/types.h>

#include <functional>
#include <string>

#include "tool/fs/filelock.hpp"

namespace webconsole {

/// "<store folder>/tasks/<task_id>.lock".
std::string task_lock_path(const std::string& task_id);

/// A new task's lock: the file made exclusively and locked. This process's descriptor goes with
/// the object; the child it is handed to (fd()) keeps the lock until it ends.
class TaskLock {
public:
    /// OSError when the folder or the file cannot be made, or the lock cannot be taken.
    explicit TaskLock(const std::string& task_id);
    int fd() const { return lock_.fd(); }
    /// Removes the file: the task was never stored, or no child holds the lock.
    void discard();

private:
    tool::fs::FileLock lock_;
};

/// The reason of a child's end before it posted one: "the check process ended with status 2
/// before reporting", "the check process was killed by signal 9".
std::string exit_reason(int wait_status);
extern const char* const kRestartReason;

/// Sets the task "fail", fail_code "5000", with `reason`, unless it is "success" or "fail"
/// already; whether the row changed.
bool end_task(const std::string& task_id, const std::string& reason);

/// Runs `start`, which starts the check child of `task_id` and gives its pid, and watches that
/// child: its end is read only after it is listed.
pid_t start_watched(const std::string& task_id, const std::function<pid_t()>& start);

/// Wakes the watch as SIGCHLD does (async-signal-safe, errno kept).
void wait_child(int num);
/// Has tool/process/interrupt's thread run the watch at each SIGCHLD; later calls do nothing.
void install_wait_child();

/// At start-up: every task left "pending" or "running" whose lock can be taken (or which has no
/// lock file: made by older code) ends with kRestartReason; the others belong to checks that
/// outlived the restart and are watched through their locks until these are free.
void recover_tasks();

}  // namespace webconsole
