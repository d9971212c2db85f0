#pragma once
// SIGINT and SIGTERM for a run that must not leave its work behind: the running children are
// killed (with their process groups: they lead sessions of their own and never see the
// terminal's signal), what the run registered is removed (unpack trees, downloads, an
// unfinished report), and the process then ends by the same signal, so a calling shell sees the
// end it always saw. The handler only writes to a pipe; the work runs on a thread of its own.
#include <sys/types.h>

#include <functional>
#include <string>

#include "tool/fs/runpaths.hpp"

namespace tool::interrupt {

/// Installs the handling for this process; later calls (of either install) do nothing. Programs
/// that keep a handler of their own never call it.
void install();
/// Installs the handling of SIGINT alone for a run that ends its own way: `reaction` runs on the
/// cleanup thread in place of the cleanup above (nothing is killed or removed, no hook runs) and
/// ends the process itself; should it return, the process ends by the signal. SIGTERM keeps
/// its default. SIGINT is blocked in the calling thread and so in the threads it starts later:
/// it interrupts no call of the run's, the cleanup thread alone takes it.
void install_reaction(std::function<void(int)> reaction);
/// True once a signal was taken: the process is about to end.
bool interrupted();
/// Parks the calling thread for good once the run is interrupted, so it neither writes results
/// nor ends the process while the cleanup runs; the cleanup ends the process itself.
void stop_point();

/// Runs in the cleanup once the children are killed and the paths removed, just before the
/// process ends by the signal (its number is the argument): how a run tells the one who started
/// it that it was stopped. A later call replaces the hook; what it throws is dropped.
void set_cleanup_hook(std::function<void(int)> hook);

/// A signal that only wakes: `work` runs on the cleanup thread after `sig` came (several comings
/// may make one run) and gives, in milliseconds, when it wants to run again without one (-1:
/// only when the signal comes again). An interrupt waits for a run under way. The handler is
/// installed here (for SIGCHLD, stopped children are no end); a later call replaces `work`.
void watch_signal(int sig, std::function<int()> work);
/// Runs the work of `sig` as if the signal came; async-signal-safe, errno kept.
void wake_watcher(int sig);

/// tool::fs::makedirs while the run goes on: once the cleanup has begun nothing makes a folder
/// again (the calling thread parks instead), so a removed report folder stays removed.
inline void makedirs(const std::string& path, unsigned mode = 0777, bool exist_ok = false) {
    fs::makedirs_while_running(path, mode, exist_ok);
}

/// A path the run made and removes again in the normal course (tool/fs/runpaths keeps them):
/// while the object lives, an interrupt removes it.
using fs::RemoveOnInterrupt;

/// The command runner's children while they run: `own_group` when the child leads a session
/// (its process group is killed). A child tracked after an interrupt is killed at once.
void track_child(pid_t pid, bool own_group);
/// Called once the child has ended and before it is reaped, so its pid cannot be reused while
/// it is still listed.
void untrack_child(pid_t pid);

/// A library that carries a copy of this module of its own (the ABI library, whose tool/ is
/// hidden inside it) hands its children to the program that loaded it: given the program's
/// track_child and untrack_child, this copy passes every child to them instead of keeping it.
using TrackFn = void (*)(pid_t pid, int own_group);
using UntrackFn = void (*)(pid_t pid);
void forward_children(TrackFn track, UntrackFn untrack);
/// The pair to give forward_children in another copy: this copy's own registry.
TrackFn track_fn();
UntrackFn untrack_fn();

}  // namespace tool::interrupt
