#pragma once
// The error kinds of the application checker. Each is raised with a message of its own, which is
// its text form; the class says what kind of failure it is. Every kind derives directly from
// CheckError, which the check driver catches.
#include "tool/exception.hpp"

namespace ovcheck {

class CheckError : public tool::PyError {
public:
    using tool::PyError::PyError;
    static constexpr const char* description = "兼容性检查基类";
    const char* kind() const noexcept override { return "CheckError"; }
};

#define OVCHECK_ERROR(Name, Description)                             \
    class Name : public CheckError {                                 \
    public:                                                          \
        using CheckError::CheckError;                                \
        static constexpr const char* description = Description;      \
        const char* kind() const noexcept override { return #Name; } \
    };

OVCHECK_ERROR(HTTPError, "HTTP请求异常")
OVCHECK_ERROR(GetFileError, "获取文件异常")
OVCHECK_ERROR(GetConfigError, "获取配置文件数据异常")
OVCHECK_ERROR(ParseELFError, "解析elf文件失败")
OVCHECK_ERROR(ArgsError, "参数错误")
OVCHECK_ERROR(ShellException, "shell命令执行异常")
OVCHECK_ERROR(NotSuppordError, "未支持异常")
OVCHECK_ERROR(ValidateError, "校验异常")
OVCHECK_ERROR(ConfigError, "ovreplace.conf配置数据异常")
// Not the operating system's missing-file error (tool::OSError): the two never catch each other.
OVCHECK_ERROR(FileNotFoundError, "文件找不到异常,与系统的同名异常无关")
OVCHECK_ERROR(DownloadError, "数据下载错误")
OVCHECK_ERROR(FileTypeError, "文件格式错误")
OVCHECK_ERROR(NotInstalledError, "rpm包未安装异常")
OVCHECK_ERROR(XMLParseError, "xml解析异常")

#undef OVCHECK_ERROR

/// `bound_hit` when the query ended at one of the engine's bounds (time, memory, length): the
/// data is too big or hostile, not merely unmatched, and no check may read it as "nothing found".
class SQLException : public CheckError {
public:
    explicit SQLException(const std::string& message, bool bound_hit = false)
        : CheckError(message), bound_hit(bound_hit) {}
    static constexpr const char* description = "SQL执行异常";
    const char* kind() const noexcept override { return "SQLException"; }
    bool bound_hit;
};

}  // namespace ovcheck
