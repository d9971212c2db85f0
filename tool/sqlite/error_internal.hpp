#pragma once
// The errors of every SQLite database the programs use, as Python's sqlite3 module names them.
#include <string>

#include "tool/exception.hpp"

namespace tool::sqlite {

/// A database failure (missing table, damaged or refused file, a statement past its bound);
/// what() is SQLite's message or the refusal's.
class Error : public PyError {
public:
    /// `code`: SQLite's result code, 0 for a refusal of our own.
    explicit Error(const std::string& what, int code = 0) : PyError(what), code_(code) {}
    /// "OperationalError", as Python's sqlite3 names it.
    const char* kind() const noexcept override;
    /// SQLite's result code when SQLite failed (0 for the refusals of the core).
    int code() const noexcept { return code_; }
    /// SQLite's text for the code ("out of memory", "string or blob too big", ...).
    std::string code_text() const;

private:
    int code_;
};

/// A call that does not fit the connection or the statement: a closed handle, a value count
/// other than the placeholder count, a value that cannot be bound, a second statement in the text.
class MisuseError : public PyError {
public:
    using PyError::PyError;
    /// "ProgrammingError".
    const char* kind() const noexcept override;
};

}  // namespace tool::sqlite
