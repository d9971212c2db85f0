#include "ovcheck/utils/utils.hpp"

#include "tool/pyjson.hpp"

namespace ovcheck {

namespace {

std::string shown(const tool::Argv& argv) { return tool::py_repr_json(tool::Json(argv)); }

}  // namespace

std::string run_command(const tool::Argv& argv, const std::optional<std::string>& cwd) {
    tool::SpawnOptions options;
    options.cwd = cwd;
    tool::ProcessResult result;
    try {
        result = tool::run_process(argv, options);
    } catch (const tool::OSError& e) {
        throw ShellException("命令" + shown(argv) + "执行失败: " + e.what());
    }
    if (result.status != 0) {
        std::string how = result.status > 0 ? "退出码" + std::to_string(result.status)
                                            : "信号" + std::to_string(-result.status);
        throw ShellException("命令" + shown(argv) + "执行失败(" + how + "): " + result.err);
    }
    return result.out;
}

std::string decompress(const std::string& data, tool::Compression format, size_t max_size) {
    return tool::decompress_bytes(format, data, max_size);
}

}  // namespace ovcheck
