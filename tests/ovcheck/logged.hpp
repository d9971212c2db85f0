/*
 * Captures log output by pointing the shared logger at a file in a temporary directory, running
 * the callback, then reading the file back as lines.
 */
#pragma once
// The checker's root-logger records written while a piece of code runs, as "LEVEL message".
#include <fcntl.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ovcheck/utils/log.hpp"
#include "support/tempdir.hpp"
#include "tool/base/fileio.hpp"
#include "tool/base/pytext.hpp"
#include "tool/fs/fd.hpp"

namespace ovchecktest {

inline std::vector<std::string> logged(const std::function<void()>& f) {
    testsupport::TempDir d("ovlogged");
    tool::fs::Fd fd(::open((d / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    auto& log = ovcheck::logger();
    log.set_level(tool::LogLevel::debug);
    log.add_sink(std::move(fd), "%(levelname)s %(message)s", "%Y");
    try {
        f();
    } catch (...) {
        // The logger outlives this call, so the sink is detached on the throwing path too.
        log.set_handlers({});
        throw;
    }
    log.set_handlers({});
    // A message that itself contains a newline comes back as several entries.
    return tool::py_splitlines(tool::read_file(d / "log"));
}

}  // namespace ovchecktest
