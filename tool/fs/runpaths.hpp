#pragma once
// The paths a run made and removes again in the normal course: what an interrupt removes before
// the process ends. The registry lives here, below everything that makes such paths; the
// interrupt's cleanup (tool/process/interrupt) ends the registering and has them removed.
#include <functional>
#include <string>

namespace tool::fs {

/// A path the run made and removes again in the normal course: while the object lives, an
/// interrupt removes it, a whole tree. Made after an interrupt, it removes the path and parks.
class RemoveOnInterrupt {
public:
    explicit RemoveOnInterrupt(std::string path);
    /// The same for a path that other processes may share: removed only when `only_if`, asked
    /// on the cleanup thread at that moment, says so.
    RemoveOnInterrupt(std::string path, std::function<bool()> only_if);
    /// The same for a path that goes only after others (a lock file after the folder it
    /// claims): `ready` is asked again in each round of the cleanup until it says yes.
    struct AfterOthers {};
    RemoveOnInterrupt(std::string path, std::function<bool()> ready, AfterOthers);
    ~RemoveOnInterrupt();
    RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
    RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

private:
    RemoveOnInterrupt(std::string path, std::function<bool()> only_if, bool waits);
    unsigned long id_;
};

/// makedirs under the registry's lock: once the registering has ended nothing makes a folder
/// again (the calling thread parks instead), so a removed report folder stays removed.
void makedirs_while_running(const std::string& path, unsigned mode = 0777, bool exist_ok = false);

/// Parks the calling thread for good: the cleanup of an interrupted run ends the process.
[[noreturn]] void park_for_good();

/// For the cleanup only: ends the registering, so that a path registered from now on is removed
/// at once and its thread parks, and nothing makes a folder.
void stop_registering();
/// For the cleanup only, after stop_registering: removes what was registered then, in order of
/// registration and in rounds, as each entry's condition says.
void remove_registered();

}  // namespace tool::fs
