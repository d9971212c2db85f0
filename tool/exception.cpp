/*
 * Builds the texts that the error types show through what(). Each text is composed once, in the
 * constructor, so what() only hands out a stored string; for system errors kind() then maps the
 * kept errno to Python's class name.
 */
#include "tool/exception.hpp"

#include <cerrno>
#include <cstring>

#include "tool/base/pyrepr.hpp"

namespace tool {

std::string ErrorCode::str() const {
    if (is_none()) return "None";
    if (is_number()) return std::to_string(number());
    return text();
}

BaseCustomException::BaseCustomException(ErrorCode code, std::string message)
    : code(std::move(code)), message(std::move(message)) {
    // The parameters were moved from above, so the text must be built from the members, hence
    // this->.
    text_ = "Abnormal exit, error_code: " + this->code.str() + ", error_msg: " + this->message;
}

OSCommandError::OSCommandError(ErrorCode code, const std::string& message)
    : BaseCustomException(std::move(code), message, "Abnormal exit, System command execution error: " + message) {}

// The base gets the quoted form for what(), while the key field keeps the plain text.
KeyError::KeyError(const std::string& key) : LookupError(py_repr(key)), key(key) {}

namespace {
std::string os_error_text(int err, const std::optional<std::string>& p1, const std::optional<std::string>& p2) {
    std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
    if (p1) text += ": " + py_repr(*p1);
    if (p1 && p2) text += " -> " + py_repr(*p2);
    return text;
}
}  // namespace

// The base is built first, so the text is made before path is moved into the member.
OSError::OSError(int err, std::optional<std::string> path, const std::optional<std::string>& path2)
    : PyError(os_error_text(err, path, path2)), err(err), path(std::move(path)) {}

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

// Call it right after the failed call, before other work can change errno.
void throw_errno(const std::optional<std::string>& path) { throw OSError(errno, path); }

}  // namespace tool
