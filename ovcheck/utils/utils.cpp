/*
 * Runs child processes and unpacks compressed buffers for the checks. Both command runners end in
 * run_shown, which takes the argv to execute apart from the argv to print, so that a substituted
 * descriptor path stays out of the messages. A refused package file, a failed start and a non-zero
 * status all become ShellException, while decompress translates nothing.
 */
#include "ovcheck/utils/utils.hpp"

#include <algorithm>
#include <cstring>

#include "tool/base/pyjson.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"
#include "tool/fs/fd.hpp"
#include "tool/rpm/rpmquery.hpp"

namespace ovcheck {

namespace {

std::string shown(const tool::Argv& argv) { return tool::py_repr_json(tool::Json(argv)); }

}  // namespace

namespace {

// `argv` run as `options` say; its messages show `shown_argv`, and `path` for kPassedFdPath.
std::string run_shown(const tool::Argv& argv, const tool::Argv& shown_argv, const tool::SpawnOptions& options,
                      const std::string* path = nullptr) {
    tool::ProcessResult result;
    try {
        result = tool::run_process(argv, options);
    } catch (const tool::OSError& e) {
        throw ShellException("命令" + shown(shown_argv) + "执行失败: " + e.what());
    }
    if (result.status != 0) {
        // A negative status carries a signal number: -9 is reported as signal 9, while 2 is
        // reported as exit code 2.
        std::string how = result.status > 0 ? "退出码" + std::to_string(result.status)
                                            : "信号" + std::to_string(-result.status);
        const std::string err = path ? tool::py_replace(result.err, tool::kPassedFdPath, *path) : result.err;
        throw ShellException("命令" + shown(shown_argv) + "执行失败(" + how + "): " + err);
    }
    return result.out;
}

}  // namespace

std::string run_command(const tool::Argv& argv, const std::optional<std::string>& cwd) {
    tool::SpawnOptions options;
    options.cwd = cwd;
    return run_shown(argv, argv, options);
}

std::string run_command_on_package(tool::Argv argv, size_t at, const std::string& path) {
    // Copied before argv[at] is overwritten below, so that messages keep the arguments the caller
    // passed.
    const tool::Argv shown_argv = argv;
    tool::fs::Fd file;
    try {
        file = tool::fs::Fd(tool::open_package_for_rpm(path));
    } catch (const tool::PyError& e) {
        throw ShellException("命令" + shown(shown_argv) + "执行失败: " + e.what());
    }
    argv.at(at) = tool::kPassedFdPath;
    tool::SpawnOptions options;
    // `file` lives until run_shown has returned, so the descriptor is open when the child starts.
    options.pass_fd = file.get();
    return run_shown(argv, shown_argv, options, &path);
}

std::string decompress(const std::string& data, tool::Compression format, size_t max_size) {
    return tool::decompress_bytes(format, data, max_size);
}

}  // namespace ovcheck
