#include "ovcheck/utils/utils.hpp"

#include <algorithm>
#include <cstring>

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
    size_t pos = 0;
    tool::Decompressor d(format, [&](char* buf, size_t n) {
        size_t k = std::min(n, data.size() - pos);
        std::memcpy(buf, data.data() + pos, k);
        pos += k;
        return k;
    });
    std::string out;
    char buf[64 * 1024];
    while (size_t got = d.read(buf, sizeof buf)) {
        if (got > max_size - out.size())
            throw tool::DecompressFailure(format, tool::DecompressFailure::Reason::too_large, 0,
                                          "decompressed data exceeds " + std::to_string(max_size) + " bytes");
        out.append(buf, got);
    }
    return out;
}

}  // namespace ovcheck
