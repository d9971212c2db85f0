#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tool/base/ospath.hpp"
#include "tool/exception.hpp"
#include "tool/fs/dirs.hpp"
#include "tool/fs/names.hpp"
#include "tool/logger.hpp"
#include "tool/process/interrupt.hpp"
#include "tool/start/startup.hpp"
#include "webconsole/service_internal.hpp"
#include "webconsole/taskwatch_internal.hpp"

namespace webconsole {

const char* const kRestartReason = "the service restarted while the check ran";

namespace {

// How often the locks of checks that outlived a restart are tried.
constexpr int kOutlivedPollMs = 500;

struct Watch {
    std::mutex mu;
    std::map<pid_t, std::string> children;  // this service's check children -> their task ids
    std::vector<std::string> outlived;      // tasks of checks started before the restart
};

Watch& watch() {
    static Watch* w = new Watch;  // never destroyed: the watch thread runs until the process ends
    return *w;
}

std::string tasks_dir() {
    std::string folder = tool::ospath::dirname(db::engine().path());
    return tool::ospath::join(folder.empty() ? "." : folder, "tasks");
}

enum class Lock { held, free, missing };

// Whether a check still holds the task's lock. Taking it only tells: it is let go at once.
Lock probe_lock(const std::string& task_id) {
    if (!tool::fs::usable_file_name(task_id)) return Lock::missing;
    const std::string path = task_lock_path(task_id);
    if (!tool::ospath::lexists(path)) return Lock::missing;
    try {
        return tool::fs::FileLock::existing(path).try_lock() ? Lock::free : Lock::held;
    } catch (const std::exception& e) {
        // A lock file that cannot be opened can tell nothing: its task counts as ended.
        tool::logger().warning("task lock " + path + ": " + tool::describe_error(e));
        return Lock::free;
    }
}

// Ends the task (when it has not ended) and removes its lock file; on a store error the file
// stays, so the next start of the service ends the task.
void finish(const std::string& task_id, const std::string& reason) {
    try {
        if (end_task(task_id, reason)) tool::logger().info("task " + task_id + " failed: " + reason);
    } catch (const std::exception& e) {
        tool::logger().error("task " + task_id + " could not be ended: " + tool::describe_error(e));
        return;
    }
    if (tool::fs::usable_file_name(task_id)) ::unlink(task_lock_path(task_id).c_str());
}

void reap_ended() {
    std::vector<std::pair<std::string, std::optional<int>>> ended;
    {
        Watch& w = watch();
        std::lock_guard lk(w.mu);
        for (auto it = w.children.begin(); it != w.children.end();) {
            int status = 0;
            pid_t r = ::waitpid(it->first, &status, WNOHANG);
            if (r == 0 || (r < 0 && errno == EINTR)) {
                ++it;
                continue;
            }
            ended.emplace_back(it->second, r == it->first ? std::optional<int>(status) : std::nullopt);
            it = w.children.erase(it);
        }
    }
    for (const auto& [id, status] : ended)
        finish(id, status ? exit_reason(*status) : "the check process ended before reporting");
}

void check_outlived() {
    std::vector<std::string> ids;
    {
        std::lock_guard lk(watch().mu);
        ids = watch().outlived;
    }
    for (const std::string& id : ids) {
        if (probe_lock(id) == Lock::held) continue;
        finish(id, kRestartReason);
        std::lock_guard lk(watch().mu);
        std::erase(watch().outlived, id);
    }
}

// One run of the watch: reads the ends of the children and, while checks that outlived a
// restart remain, tries their locks; the wait before the next run when nothing wakes it.
int watch_once() {
    reap_ended();
    bool polling;
    {
        std::lock_guard lk(watch().mu);
        polling = !watch().outlived.empty();
    }
    if (!polling) return -1;
    check_outlived();
    return kOutlivedPollMs;
}

}  // namespace

std::string task_lock_path(const std::string& task_id) { return tool::ospath::join(tasks_dir(), task_id + ".lock"); }

namespace {

tool::fs::FileLock new_task_lock(const std::string& task_id) {
    if (!tool::fs::usable_file_name(task_id)) throw tool::ValueError("no usable task id: " + task_id);
    tool::fs::makedirs(tasks_dir(), 0755, true);
    tool::fs::FileLock lock = tool::fs::FileLock::create_new(task_lock_path(task_id));
    if (!lock.try_lock()) {
        ::unlink(lock.path().c_str());
        tool::throw_errno(lock.path());
    }
    return lock;
}

}  // namespace

TaskLock::TaskLock(const std::string& task_id) : lock_(new_task_lock(task_id)) {}

void TaskLock::discard() { ::unlink(lock_.path().c_str()); }

std::string exit_reason(int wait_status) {
    if (WIFEXITED(wait_status))
        return "the check process ended with status " + std::to_string(WEXITSTATUS(wait_status)) + " before reporting";
    if (WIFSIGNALED(wait_status))
        return "the check process was killed by signal " + std::to_string(WTERMSIG(wait_status));
    return "the check process ended before reporting";
}

bool end_task(const std::string& task_id, const std::string& reason) {
    db::Session session(db::engine());
    return session_maker(
        [&](db::Session& s) {
            return s.execute("UPDATE task SET state = 'fail', fail_code = '5000', fail_reason = ?, updated_at = ? "
                             "WHERE id = ? AND state NOT IN ('success', 'fail')",
                             {reason, db::now_text(), task_id}) > 0;
        },
        session);
}

pid_t start_watched(const std::string& task_id, const std::function<pid_t()>& start) {
    // Held while the child starts: the watch thread cannot reap it before it is listed.
    std::lock_guard lk(watch().mu);
    pid_t pid = start();
    watch().children[pid] = task_id;
    return pid;
}

void wait_child(int /*num*/) { tool::interrupt::wake_watcher(SIGCHLD); }

void install_wait_child() {
    static std::once_flag once;
    std::call_once(once, [] {
        watch();
        tool::interrupt::watch_signal(SIGCHLD, watch_once);
    });
}

void recover_tasks() {
    std::vector<std::string> ids;
    db::Session session(db::engine());
    session_maker(
        [&](db::Session& s) {
            auto st = s.prepare("SELECT id FROM task WHERE state IN ('pending', 'running')");
            while (st->step()) {
                Json id = st->column(0);
                if (id.is_string()) ids.push_back(id.get<std::string>());
            }
        },
        session);
    size_t ended = 0;
    for (const std::string& id : ids) {
        if (probe_lock(id) == Lock::held) {
            std::lock_guard lk(watch().mu);
            watch().outlived.push_back(id);
            continue;
        }
        finish(id, kRestartReason);
        ++ended;
    }
    if (ids.empty()) return;
    tool::logger().info("start-up: " + std::to_string(ended) + " unfinished tasks failed, " +
                        std::to_string(ids.size() - ended) + " checks still running");
    tool::interrupt::wake_watcher(SIGCHLD);
}

}  // namespace webconsole
