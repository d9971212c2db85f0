#pragma once
// Runs a built program as an ordinary user next to root, as a team's machine does. Only a root
// test run can switch users; tests skip otherwise.
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tool/command.hpp"
#include "tool/fs/fd.hpp"

namespace testsupport {

/// The user the tests switch to ("nobody" on Debian).
inline constexpr uid_t kOtherUser = 65534;

/// Whether this run can switch users at all.
bool can_switch_user();

/// Gives others search rights on every folder from the test root down to `path` (the test root
/// is private to root), and read rights on `path` itself.
void open_to_others(const std::string& path);

/// The program `program` where kOtherUser can run it, laid out as an installation below the test
/// root (bin/<name>, and share/orvane-tarnixer/ with the data, report and assessment template
/// folders this process uses, and lib/ with the ABI library of the build tree), so a checkout that
/// other users cannot enter serves too. Made once per program; linked where the file system
/// allows, else copied.
std::string reachable_program(const std::string& program);

/// `argv` run as kOtherUser (its group, no supplementary groups) with exactly `env`, both
/// streams collected; status as tool::run_process gives it. The program is reachable_program's,
/// and TARNIXER_VIDADIZURUVU names its copy of the ABI library unless `given_env` names one.
/// A child that has not ended after `hang_seconds` is ended by SIGALRM (status -14): a hang
/// ends the test instead of the suite.
tool::ProcessResult run_as_other_user(const tool::Argv& given, const tool::EnvList& given_env,
                                      unsigned hang_seconds = 120);

/// `body` run in a forked child as kOtherUser (its group, no supplementary groups): the child's
/// exit status is `body`'s result (125 when it could not switch). Only async-signal-safe calls
/// (open, write, mkdir, ...) belong in `body`: the test process may have threads.
int as_other_user(const std::function<int()>& body);

/// Closes what `fd` holds and says whether the close went well, with no exception to allocate:
/// for `body` of as_other_user, which reports in its exit code.
inline bool close_succeeds(tool::fs::Fd& fd) { return ::close(fd.release()) == 0; }

/// kOtherUser holding an flock(2) on `path` (opened read-only, never through a link) from a
/// child process, until the object goes. The lock is held once the constructor returns;
/// std::runtime_error when the child could not take it.
class HeldByOtherUser {
public:
    explicit HeldByOtherUser(const std::string& path);
    ~HeldByOtherUser();
    HeldByOtherUser(const HeldByOtherUser&) = delete;
    HeldByOtherUser& operator=(const HeldByOtherUser&) = delete;

private:
    pid_t pid_ = -1;
    tool::fs::Fd release_;  ///< its end lets the holder go
};

}  // namespace testsupport
