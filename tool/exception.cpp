#include "tool/exception.hpp"

#include <cerrno>
#include <cstring>

#include "tool/pyrepr.hpp"

namespace tool {

std::string ErrorCode::str() const {
    if (is_none()) return "None";
    if (is_number()) return std::to_string(number());
    return text();
}

BaseCustomException::BaseCustomException(ErrorCode c, std::string m)
    : code(std::move(c)), message(std::move(m)) {
    text_ = "Abnormal exit, error_code: " + code.str() + ", error_msg: " + message;
}

OSCommandError::OSCommandError(ErrorCode c, std::string m)
    : BaseCustomException(c, m, "Abnormal exit, System command execution error: " + m) {}

KeyError::KeyError(const std::string& k) : LookupError(py_repr(k)), key(k) {}

namespace {
std::string os_error_text(int err, const std::optional<std::string>& p1,
                          const std::optional<std::string>& p2) {
    std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
    if (p1) text += ": " + py_repr(*p1);
    if (p1 && p2) text += " -> " + py_repr(*p2);
    return text;
}
}  // namespace

OSError::OSError(int e, std::optional<std::string> p, std::optional<std::string> p2)
    : PyError(os_error_text(e, p, p2)), err(e), path(std::move(p)) {}

const char* OSError::kind() const noexcept {
    switch (err) {
        case ENOENT: return "FileNotFoundError";
        case EEXIST: return "FileExistsError";
        case EACCES:
        case EPERM: return "PermissionError";
        case EISDIR: return "IsADirectoryError";
        case ENOTDIR: return "NotADirectoryError";
        case ETIMEDOUT: return "TimeoutError";
        default: return "OSError";
    }
}

void throw_errno(const std::optional<std::string>& path) { throw OSError(errno, path); }

}  // namespace tool
