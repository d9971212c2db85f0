#pragma once
// How a lock's holder is named when it is this test program or a child forked from it.
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "support/tempdir.hpp"
#include "tool/fs/owners.hpp"

namespace testsupport {

/// "pid N (<command>) of <user> (uid N)" for `pid`, a process running this program as this user.
inline std::string this_program_as_holder(pid_t pid) {
    std::string comm = read_file("/proc/self/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return "pid " + std::to_string(pid) + " (" + comm + ") of " + tool::fs::user_text(::geteuid());
}

}  // namespace testsupport
