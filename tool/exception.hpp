#pragma once
// The error types every module of the package checker shares.
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace tool {

/// A failure code as raisers give it: a text ("1002"), a number (1031) or nothing.
class ErrorCode {
public:
    ErrorCode() = default;
    ErrorCode(std::nullopt_t) {}
    ErrorCode(const char* text) : value_(std::string(text)) {}
    ErrorCode(std::string text) : value_(std::move(text)) {}
    ErrorCode(long long number) : value_(number) {}
    ErrorCode(int number) : value_(static_cast<long long>(number)) {}

    bool is_none() const { return std::holds_alternative<std::monostate>(value_); }
    bool is_text() const { return std::holds_alternative<std::string>(value_); }
    bool is_number() const { return std::holds_alternative<long long>(value_); }
    const std::string& text() const { return std::get<std::string>(value_); }
    long long number() const { return std::get<long long>(value_); }
    /// Text as Python's str() shows it: the text, the decimal number, or "None".
    std::string str() const;

    friend bool operator==(const ErrorCode&, const ErrorCode&) = default;

private:
    std::variant<std::monostate, std::string, long long> value_;
};

/// The one error type of tarnixer: a code naming the failure site and a message for people.
class BaseCustomException : public std::exception {
public:
    BaseCustomException(ErrorCode code, std::string message);
    const char* what() const noexcept override { return text_.c_str(); }

    ErrorCode code;
    std::string message;

protected:
    BaseCustomException(ErrorCode code, std::string message, std::string text)
        : code(std::move(code)), message(std::move(message)), text_(std::move(text)) {}

private:
    std::string text_;
};

/// A failed system command; its text form leaves the code out.
class OSCommandError : public BaseCustomException {
public:
    OSCommandError(ErrorCode code, const std::string& message);
};

// Python's built-in error kinds that the formats name. what() is the text Python's str() shows.
class PyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    /// Python's class name ("KeyError", "ValueError", ...), for messages that show it.
    virtual const char* kind() const noexcept { return "Exception"; }
};

class ValueError : public PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "ValueError"; }
};

class TypeError : public PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "TypeError"; }
};

class LookupError : public PyError {
public:
    using PyError::PyError;
    const char* kind() const noexcept override { return "LookupError"; }
};

/// str(KeyError(k)) is repr(k): the key in quotes.
class KeyError : public LookupError {
public:
    explicit KeyError(const std::string& key);
    const char* kind() const noexcept override { return "KeyError"; }
    std::string key;
};

/// A position past the end of a sequence.
class IndexError : public LookupError {
public:
    using LookupError::LookupError;
    const char* kind() const noexcept override { return "IndexError"; }
};

class UnicodeDecodeError : public ValueError {
public:
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "UnicodeDecodeError"; }
};

/// An operating-system failure, shown as "[Errno N] description: 'path'".
class OSError : public PyError {
public:
    OSError(int err, std::optional<std::string> path = std::nullopt,
            const std::optional<std::string>& path2 = std::nullopt);
    const char* kind() const noexcept override;
    int err;
    std::optional<std::string> path;
};

/// Ends the program with `code`, as Python's SystemExit does. Deliberately no std::exception, so
/// that handlers of errors never swallow it; tool::run_program turns it into the exit status.
class SystemExit {
public:
    explicit SystemExit(int code) : code(code) {}
    int code;
};

/// Throws OSError for the current errno.
[[noreturn]] void throw_errno(const std::optional<std::string>& path = std::nullopt);

}  // namespace tool
